#pragma once

// A client library folder loaded as a whole. An Instant Client is several
// libraries found through each other's names (libclntsh.so needs
// libclntshcore.so.N and libnnz*.so); the loader looks for those on the
// system's search path, never beside the library that needs them. Loading each
// one the folder holds by its full path first lets a folder unpacked anywhere
// work without LD_LIBRARY_PATH or ldconfig.

#include <optional>
#include <string>
#include <vector>

namespace zv::engines::oracle {

/// What a shared library file says of itself.
struct LibraryFile {
  std::string soname;               // empty when it names none
  std::vector<std::string> needed;  // its DT_NEEDED entries, in order
};

/// Reads the dynamic section of the 64-bit x86 shared library at `path`.
/// Fails, with a sentence naming the file, for a file that cannot be read, is no
/// shared library (a text file, say) or is built for another processor.
/// Reads only the headers and the names, a few kilobytes, never the whole file.
std::optional<std::string> read_library_file(const std::string& path, LibraryFile& out);

/// Why `path` may not be loaded from, or nullopt: it must be owned by root or
/// this user and be writable by neither group nor others, and so must every
/// folder above it, where a sticky folder (/tmp) may be writable by others.
/// `what` names it in the sentence ("folder", "library").
std::optional<std::string> refuse_shared_path(const std::string& path, const char* what);

/// Whether `name` is found on the system's library path (LD_LIBRARY_PATH, the
/// folders of /etc/ld.so.conf.d and the standard ones), where the loader finds it.
bool on_system_library_path(const std::string& name);

/// Loads, by full path, every library that `library` in `folder` needs and the
/// folder holds (their own needs first), each checked as the library itself is
/// (owned by root or this user, writable by neither group nor others), and
/// logs each path loaded. The loaded libraries stay for the process. Answers why
/// not when a needed library is neither in the folder nor on the system path,
/// or one cannot be loaded; nullopt when `library` may now be loaded.
/// Thread-safe.
std::optional<std::string> load_client_folder(const std::string& folder,
                                              const std::string& library);

}  // namespace zv::engines::oracle

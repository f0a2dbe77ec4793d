/*
 * Decides whether the libraries an Oracle client needs may be loaded from its folder, and loads
 * them by full path. load_client_folder takes one process-wide lock and drives a FolderLoader,
 * which resolves each library's links, checks who owns and may write the file and the folders
 * above it, and reads its ELF dynamic section for the names it needs. Names present in the folder
 * are loaded the same way before the library itself; others must exist on the system path. The
 * checks and loads answer nullopt for success and a sentence for a refusal, and the first refusal
 * is passed straight up.
 */
#include "engines/oracle/client_folder.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/unique_fd.h"

namespace zv::engines::oracle {

namespace fs = std::filesystem;

namespace {

// Bounds on what a library's headers may claim, far above any real client's.
constexpr std::size_t kMaxProgramHeaders = 256;
// The size comes from the file and is allocated before the read, so the bound caps memory. 1 MiB
// holds 65,536 dynamic entries of 16 bytes.
constexpr std::size_t kMaxDynamicBytes = 1 << 20;
constexpr std::size_t kMaxStringTableBytes = 16 << 20;
// A library's needs nest a few levels at most; a cycle stops at the first repeat.
constexpr int kMaxNeedDepth = 8;

// pread may give fewer bytes than asked, so the loop goes on from where it stopped. End of file
// counts as failure: true means all n bytes were filled.
bool read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Serves only the refusal sentence; read_library_file has ruled out x86-64 before it asks.
std::string_view machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_386:
      return "32-bit x86";
    case EM_ARM:
      return "32-bit ARM";
    case EM_AARCH64:
      return "64-bit ARM";
    case EM_PPC64:
      return "POWER";
    case EM_S390:
      return "IBM Z";
    case EM_SPARCV9:
      return "SPARC";
    case EM_RISCV:
      return "RISC-V";
    default:
      return "another processor";
  }
}

// The file offset of the virtual address `addr`, through the loadable segments.
std::optional<std::uint64_t> file_offset(const std::vector<Elf64_Phdr>& phdrs, std::uint64_t addr) {
  for (const Elf64_Phdr& ph : phdrs) {
    // The address is compared by subtraction, since p_vaddr + p_filesz could wrap on a made-up
    // header. With p_vaddr 0x2000, p_offset 0x1000 and p_filesz 0x500, address 0x2100 gives offset
    // 0x1100 and 0x2500 lies outside.
    if (ph.p_type == PT_LOAD && addr >= ph.p_vaddr && addr - ph.p_vaddr < ph.p_filesz)
      return ph.p_offset + (addr - ph.p_vaddr);
  }
  return std::nullopt;
}

std::vector<std::string> system_library_folders() {
  std::vector<std::string> out;
  if (const char* p = std::getenv("LD_LIBRARY_PATH")) {
    std::string_view rest = p;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) out.emplace_back(dir);
      // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
      // not end. "/a::/b" gives "/a" and "/b"; the empty piece is skipped.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::error_code ec;
  // With the error_code overloads a missing or unreadable folder ends the loop instead of
  // throwing.
  for (fs::directory_iterator it("/etc/ld.so.conf.d", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".conf") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      // Comment and include lines do not start with a slash and are passed over.
      if (!line.empty() && line.front() == '/') out.push_back(line);
    }
  }
  for (const char* dir : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                          "/usr/lib64", "/lib", "/usr/lib", "/usr/local/lib"})
    out.emplace_back(dir);
  return out;
}

class FolderLoader {
 public:
  explicit FolderLoader(fs::path folder) : folder_(std::move(folder)) {}

  // Loads what `name` (a file of the folder) needs, then `name` itself unless `load_self` is false.
  std::optional<std::string> load(const std::string& name, bool load_self, int depth) {
    // The name is recorded before its needs are followed, so when A needs B and B needs A, the
    // inner visit to A returns at once and A is loaded after B.
    if (!seen_.insert(name).second) return std::nullopt;
    if (depth > kMaxNeedDepth)
      return fmt::format("the libraries in {} need each other more than {} levels deep",
                         folder_.string(), kMaxNeedDepth);
    const fs::path path = folder_ / name;
    std::error_code ec;
    // Links are resolved first so that the checks, the header read and dlopen all work on the same
    // real path. Needed names are still looked up in folder_, not beside the link's target.
    const fs::path real = fs::canonical(path, ec);
    if (ec) return fmt::format("{} cannot be resolved", path.string());
    if (auto why = refuse_shared_path(real.string(), "library")) return why;
    LibraryFile file;
    if (auto why = read_library_file(real.string(), file)) return why;
    for (const std::string& needed : file.needed) {
      if (needed.find('/') != std::string::npos) continue;  // a path the loader takes as it is
      if (fs::exists(folder_ / needed, ec)) {
        if (auto why = load(needed, true, depth + 1)) return why;
      } else if (!on_system_library_path(needed)) {
        return fmt::format("{} needs {}, which is neither in {} nor on the system's library path",
                           name, needed, folder_.string());
      }
    }
    if (!load_self) return std::nullopt;
    // RTLD_NOW makes a missing symbol fail here, with a reason, rather than at a later call.
    // RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fmt::format("{} could not be loaded: {}", real.string(), why ? why : "unknown error");
    }
    // Kept for the process: the client resolves its own needs against it by name.
    spdlog::info("loaded {} for the Oracle client", real.string());
    return std::nullopt;
  }

 private:
  fs::path folder_;
  // Names as they were asked for, kept across all load calls of one loader, so a library needed
  // twice is visited once.
  std::set<std::string> seen_;
};

}  // namespace

std::optional<std::string> refuse_shared_path(const std::string& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fmt::format("the {} {} cannot be read", what, path);
  if (st.st_uid != 0 && st.st_uid != ::getuid())
    return fmt::format("the {} {} belongs to another user", what, path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("the {} {} is writable by other users", what, path);
  // Whoever can rename a folder above can put another folder in its place.
  // A sticky folder (/tmp) lets nobody rename what is not theirs.
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return fmt::format("the {} {} cannot be resolved", what, path);
  // The path must be absolute for the walk to reach the root. For /opt/oracle/libclntsh.so it
  // checks /opt/oracle, /opt and /, then stops, because "/" has no relative part.
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    struct stat up {};
    if (::stat(dir.c_str(), &up) != 0)
      return fmt::format("the folder {} above {} cannot be read", dir.string(), path);
    if (up.st_uid != 0 && up.st_uid != ::getuid())
      return fmt::format("the folder {} above {} belongs to another user", dir.string(), path);
    // Mode 1777 passes because of the sticky bit; 0777 and 0775 are refused.
    if ((up.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (up.st_mode & S_ISVTX) == 0)
      return fmt::format("the folder {} above {} is writable by other users", dir.string(), path);
  }
  return std::nullopt;
}

// Works from the identification bytes to the full header, the program headers, the dynamic section
// and the string table, each step checking the sizes the next one relies on. `out` has meaning
// only when the answer is nullopt, since a bad name can stop it half filled.
std::optional<std::string> read_library_file(const std::string& path, LibraryFile& out) {
  // Non-blocking, so that a FIFO named like a library is refused rather than waited on.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fmt::format("{} cannot be read", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fmt::format("{} is not a regular file", path);
  const std::string not_a_library = fmt::format("{} is not a shared library", path);
  Elf64_Ehdr eh{};
  // The first 16 bytes have the same layout in 32-bit and 64-bit files, so class and byte order
  // are judged before the 64-bit header is read.
  if (!read_at(fd.get(), eh.e_ident, EI_NIDENT, 0) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return not_a_library;
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return fmt::format("{} is built for {}, and this program runs on 64-bit x86", path,
                       eh.e_ident[EI_CLASS] == ELFCLASS32 ? "a 32-bit processor"
                                                          : "another processor");
  }
  if (!read_at(fd.get(), &eh, sizeof eh, 0)) return not_a_library;
  if (eh.e_machine != EM_X86_64) {
    return fmt::format("{} is built for {}, and this program runs on 64-bit x86", path,
                       machine_name(eh.e_machine));
  }
  if (eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum > kMaxProgramHeaders)
    return not_a_library;
  std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
  if (!read_at(fd.get(), phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr), eh.e_phoff))
    return not_a_library;
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& ph : phdrs)
    if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
  // `dynamic` points into phdrs, which must not be resized while it is in use.
  if (dynamic == nullptr || dynamic->p_filesz > kMaxDynamicBytes) return not_a_library;
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (!read_at(fd.get(), entries.data(), entries.size() * sizeof(Elf64_Dyn), dynamic->p_offset))
    return not_a_library;
  std::uint64_t strtab = 0, strsz = 0;
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> soname;
  // Names are stored as offsets into a string table whose address may come in a later entry, so
  // offsets are collected here and turned into names afterwards.
  for (const Elf64_Dyn& d : entries) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_SONAME) soname = d.d_un.d_val;
  }
  if (needed.empty() && !soname) {
    out = {};
    return std::nullopt;
  }
  const auto at = file_offset(phdrs, strtab);
  if (!at || strsz == 0 || strsz > kMaxStringTableBytes) return not_a_library;
  std::string table(strsz, '\0');
  if (!read_at(fd.get(), table.data(), table.size(), *at)) return not_a_library;
  auto name_at = [&](std::uint64_t i) -> std::optional<std::string> {
    // In a table of "\0libc.so.6\0", index 1 gives "libc.so.6". An index past the end, or a name
    // without its closing NUL, gives nullopt.
    if (i >= table.size()) return std::nullopt;
    const std::size_t end = table.find('\0', i);
    if (end == std::string::npos) return std::nullopt;
    return table.substr(i, end - i);
  };
  out = {};
  for (std::uint64_t i : needed) {
    auto name = name_at(i);
    if (!name) return not_a_library;
    out.needed.push_back(std::move(*name));
  }
  if (soname) {
    auto name = name_at(*soname);
    if (!name) return not_a_library;
    out.soname = std::move(*name);
  }
  return std::nullopt;
}

// Tests existence alone; whether the file found suits this processor is left to the loader.
bool on_system_library_path(const std::string& name) {
  std::error_code ec;
  for (const std::string& dir : system_library_folders())
    if (fs::exists(fs::path(dir) / name, ec)) return true;
  return false;
}

std::optional<std::string> load_client_folder(const std::string& folder,
                                              const std::string& library) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  FolderLoader loader{fs::path(folder)};
  // libclntsh itself is loaded by the caller, which then reads its calls.
  if (auto why = loader.load(library, false, 0)) return why;
  // The client opens its message and character-set data libraries by name
  // when it starts; where the folder holds them, they are the folder's.
  for (const char* data : {"libociei.so", "libociicus.so"}) {
    std::error_code ec;
    if (!fs::exists(fs::path(folder) / data, ec)) continue;
    // A failure here is only logged: the needs of `library` itself are already met, so the answer
    // stays nullopt.
    if (auto why = loader.load(data, true, 0))
      spdlog::warn("Oracle client data library not loaded ahead: {}", *why);
  }
  return std::nullopt;
}

}  // namespace zv::engines::oracle

#pragma once

// Files the user picked: the path check, a bounded reader that only ever reads
// a regular file, and a writer that replaces a file atomically so that a failed
// save never destroys what was there.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace zv::core {

inline constexpr std::string_view kChooseFileMessage = "Choose a file with the file dialog.";
inline constexpr std::string_view kChooseFolderMessage = "Choose a folder with the folder dialog.";
/// The longest folder text the folder check reads, in bytes.
inline constexpr std::size_t kMaxChosenFolderBytes = 4096;

/// A path from the file dialog: non-empty, starting with "/", without NUL or
/// any other control character (a NUL would cut the path at the C call).
/// Relative and "~" paths are refused with `invalid_input` kChooseFileMessage.
/// Nothing else is checked (length, existence, extension).
Status check_dialog_path(std::string_view path);

/// A folder the user picked, trimmed of Unicode white space. `invalid_input`
/// kChooseFolderMessage for a text over 4096 bytes, a control character
/// anywhere (ends included), a trimmed path that is not absolute or is the
/// root. Then the path's own entry is read without following links: only a
/// directory passes; a file, a symbolic link or a path that cannot be read
/// fails with `invalid_input` "{} is not a folder." with the trimmed path.
/// Trailing slashes do not make a link pass. Blocking; any thread.
Result<std::string> check_chosen_folder(std::string_view text);

/// True when `bytes` is strict UTF-8: no overlong forms, no surrogates, nothing
/// above U+10FFFF, no cut sequence at the end.
bool is_valid_utf8(std::string_view bytes);

/// A regular file that a profile, a request or an import named, open for reading.
struct UserFile {
  UniqueFd fd;
  /// The file's metadata when it was opened.
  struct stat info {};
};

/// Opens a file that a profile, a request or an import names (a key, a
/// certificate, a database file): `walk_path` with `PathEnd::file` and
/// kOpenCopyAdvice, so anything but a regular file (a FIFO, a device such as
/// /dev/zero, a socket, a folder) is refused at once and never read from:
/// `invalid_input` "Cannot read {name}: Not a regular file" ("...: Is a
/// directory" for a folder). {name} is the path, after `what` when given
/// ("the CA file /x"). The descriptor returned blocks, for streaming.
/// Blocking; any thread.
Result<UserFile> open_user_file(const std::string& path, std::string_view what = {});

/// Reads the whole of an open user file of at most `limit` bytes: a size over
/// `limit` in the metadata, or more than `limit` bytes arriving while reading
/// (a growing file), fails with `invalid_input` `too_large_message` after at
/// most `limit` + 1 bytes. Read failures as `open_user_file`.
Result<std::string> read_user_file(UserFile& file, const std::string& path, std::uint64_t limit,
                                   std::string_view too_large_message, std::string_view what = {});

/// `open_user_file`, then `read_user_file`.
Result<std::string> read_bounded_file(const std::string& path, std::uint64_t limit,
                                      std::string_view too_large_message,
                                      std::string_view what = {});

/// Where a path leads once the links at its last name are followed, as a
/// save follows them.
struct LinkWalk {
  /// What the last link names (relative links taken from their own folder);
  /// the path itself when it is not a link.
  std::string target;
  /// The target's own entry (not followed), when it exists.
  struct stat info {};
  bool exists = false;
  /// Each link on the way, in order, with its own entry.
  std::vector<std::pair<std::string, struct stat>> links;
};

/// Follows the links at the last name of `path`, at most 40 of them, calling
/// `on_link` with each before it is followed: its failure ends the walk. A
/// target that does not exist is not an error. `failure` makes the error of
/// a system call that failed (its errno; ELOOP past 40 links). Only the last
/// name is looked at: links among the folders on the way are the kernel's.
/// Blocking; any thread.
Result<LinkWalk> walk_links(
    const std::string& path,
    const std::function<Status(const std::string& link, const struct stat& link_info)>& on_link,
    const std::function<Error(int err)>& failure);

// ---------------------------------------------------------------------------
// The walk: how every path the user gives, or a file kept beside one, is
// opened. The path is walked one name at a time from a held descriptor of
// "/", each folder opened with O_PATH|O_NOFOLLOW from the one before, so no
// name is ever resolved by the kernel past a link it did not show us. Each
// link met, wherever it stands, is judged, then followed by the walk itself:
//  - the user's and root's links are followed;
//  - another user's link is refused when what the walk reaches through it is
//    borrowed (`link_borrows_file`: a file or folder of the user's, or one
//    the link's owner cannot read), so that such a user cannot make this
//    program read, restore or send the user's files for them, while their
//    links to their own shared files stay usable;
//  - for a name to create (`PathEnd::name`), another user's link in a sticky
//    folder that others may write is refused wherever it stands, as the
//    kernel's fs.protected_symlinks would; elsewhere their link at the last
//    name is followed, as the kernel would, and their folder link in the
//    middle is judged as above by the folder it reaches (and the file at
//    the name, when there is one).
// What the walk ends on is held open and is the only thing used after: it is
// read, written or handed on as "/proc/self/fd/N" (a tool must inherit N), and
// its folder's descriptor is where names beside it are opened, created or
// renamed (openat, renameat, linkat). A name never goes back to the kernel,
// so a folder above renamed or swapped after the walk changes nothing.
//
// A path is `shared` when any folder the walk went through (those left by a
// link included) is another user's (not root's), or its group or others may
// write it without the sticky bit: OpenSSH's rule for the files it trusts.
// In such a path someone else may change what the names mean later, so a
// caller that must give a tool names beside the held descriptors (a dump
// folder's entries, DuckDB's NAME.wal) copies or refuses instead.
// ---------------------------------------------------------------------------

/// What a walk ends on.
enum class PathEnd {
  /// A regular file, opened for reading (a FIFO, device or folder refused).
  file,
  /// A folder, opened for reading its entries.
  folder,
  /// The folder in which the last name is to be created or replaced; the
  /// entry at the name, when there is one, is looked at but not opened.
  name,
};

/// A path walked and held. Move-only; the descriptors close with it.
struct HeldPath {
  /// `file`: the file, O_RDONLY (blocking). `folder`: the folder, O_RDONLY |
  /// O_DIRECTORY. `name`: not set.
  UniqueFd fd;
  /// What `fd` is (`file`, `folder`), or the entry at the name (`name`, when
  /// `exists`; links at the name followed).
  struct stat info {};
  /// Always true for `file` and `folder`; for `name`, whether an entry is
  /// there. A name that is not there is not an error.
  bool exists = false;
  /// The folder that holds the last name, O_PATH: the folder descriptor of
  /// openat, fstatat, renameat, linkat and unlinkat; reopen "." through it
  /// to read or sync it. For `folder`, the folder above the one held.
  UniqueFd parent;
  /// `parent`'s metadata when it was walked.
  struct stat parent_info {};
  /// The last name within `parent`, links at it followed ("." never).
  std::string name;
  /// The link-free path the walk reached, for messages and logs only: never
  /// open it again.
  std::string reached;
  /// See the comment above `PathEnd`.
  bool shared = false;
  /// True when `parent` is sticky and its group or others may write it (as
  /// /tmp): names there may be another user's, which only they can remove.
  bool parent_sticky_shared = false;

  /// "/proc/self/fd/N" of `fd`: how a tool or library is handed the file or
  /// folder itself.
  std::string fd_path() const;
  /// "/proc/self/fd/N" of `parent`.
  std::string parent_fd_path() const;
};

/// Walks `path` as the comment above says and holds what it ends on.
/// A relative path is taken from the current folder. Errors: a NUL in the
/// path, a FIFO, device or socket where a file is wanted, a file where a
/// folder is wanted, and a folder where a file is wanted are `invalid_input`
/// "Cannot read {path}: {why}"; a borrowing link is `invalid_input` "{Path}
/// is another user's link to a file of yours; {advice}" (the first letter
/// raised when `what` leads). For `name`: another user's link in a sticky
/// folder others may write is `invalid_input` "Cannot write {path}: {link} is
/// a link owned by another user; choose another name.", their folder link
/// in the middle that borrows (the folder reached, or the file at the name)
/// "Cannot write {path}: the path goes through another user's link to a file
/// or folder of yours; choose another name.", and a folder at the name is
/// storage EISDIR. Every other failure, a name missing on the way included,
/// is storage "Cannot read {path}: {system text}" ("Cannot write" for
/// `name`); more than 40 links is ELOOP's text. `what` goes before the path
/// in messages when given ("the CA file /x"). Blocking; any thread.
Result<HeldPath> walk_path(const std::string& path, PathEnd end, std::string_view advice = {},
                           std::string_view what = {});

/// What follows the path in the refusal of `open_source_file`, one per road.
inline constexpr std::string_view kRestoreCopyAdvice =
    "copy the dump itself and restore the copy. Nothing was restored.";
inline constexpr std::string_view kImportCopyAdvice =
    "copy the file itself and import the copy. Nothing was imported.";
inline constexpr std::string_view kOpenCopyAdvice =
    "copy the file itself and open the copy. Nothing was opened.";

/// True when another user (not root) who owns a link on the way to a file
/// could have used that link to make this user read the file for them: the
/// file is this user's, or `link_owner` cannot read it (its mode and the
/// search bits of the folders of `target` judged for that user and their
/// groups). `target` is the path the link walk reached, `file` what was opened.
bool link_borrows_file(uid_t link_owner, const std::string& target, const struct stat& file);

/// Opens a file that the program reads on the user's behalf and sends on (a
/// restore's dump, an import, a script to run, another client's connection
/// list): `walk_path` with `PathEnd::file`, `advice` ending the refusal of a
/// borrowing link ("{path} is another user's link to a file of yours;
/// {advice}"). Blocking; any thread.
Result<UserFile> open_source_file(const std::string& path, std::string_view advice);

/// Where a path leads once its symbolic links are followed.
struct LinkEnd {
  /// The first name on the way that is not a link; a relative link is read
  /// from its own link's folder.
  std::string path;
  /// That name's metadata; nullopt when nothing is there (a dangling link,
  /// or a path that does not exist): that is not an error.
  std::optional<struct stat> info;
};

/// Called with each link met and its own metadata (lstat); an error stops
/// the walk and is its answer.
using LinkCheck = std::function<Status(const std::string& link, const struct stat& info)>;

/// `walk_links` for callers that need only the end: follows the links at
/// `path`, one by one as the saves below do, calling `each_link` (when set)
/// before following each. More than 40 links, or a
/// name that cannot be read, fail with storage "Cannot write {path}: {system
/// text}". The answer can be stale the moment it is made: callers that open
/// what it names must hold the folders they trust. Blocking; any thread.
Result<LinkEnd> follow_links(const std::string& path, const LinkCheck& each_link = {});

struct WriteOptions {
  /// The mode of a file that did not exist; absent: 0666 less the umask, as a
  /// plain create would give. An existing file keeps its mode, unless it is
  /// another account's (root's included) and this mode is given: then the
  /// saved file is made as a new one, this process's own with this mode.
  std::optional<unsigned> new_file_mode;
};

/// Replaces a file atomically: the path is walked by `walk_path` with
/// `PathEnd::name` (its link rules and refusals apply), and the bytes go to
/// a temporary ".{name}.{uuid}.tmp" in the folder the walk holds (created
/// exclusively, mode 0600 while written), which is synced and renamed over
/// the name in that same folder; then the folder is synced. Until `commit`
/// succeeds the target is untouched, and a writer that is dropped or fails
/// removes its temporary. A symbolic link is followed to the file it names,
/// which is replaced while the link stays. Another account's file at the
/// name in a sticky folder, which only its owner may replace, is refused
/// with `invalid_input` "Cannot write {path}: {file} is another user's file,
/// which only they can replace here; choose another name."; elsewhere it is
/// replaced and `notice` says so. A replaced file keeps its mode and, where
/// the system allows, its owner and group; its set-user-ID, set-group-ID
/// and sticky bits only when it keeps both. A target that exists and is not
/// a regular file is refused. Every other failure is storage "Cannot write
/// {path}: {system text}" with the path as given, never the temporary's
/// name. Not thread-safe; move-only.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> create(const std::string& path, WriteOptions options = {});

  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  /// Appends all of `bytes` (interrupted writes are repeated). After a failure
  /// the writer is discarded and later calls fail.
  Status write(std::string_view bytes);
  /// Syncs, renames over the target and syncs the folder. Once only.
  Status commit();
  /// Removes the temporary; the target stays as it was. Idempotent.
  void discard();
  /// What the answer to a save should tell the user, once created: a file of
  /// another account at the name (in a folder others may write) is replaced
  /// by a new file of this user's. nullopt otherwise, the common case.
  std::optional<std::string> notice() const;

 private:
  AtomicFileWriter() = default;
  Error failure(int err) const;

  std::string path_;     // as the caller gave it, for messages
  std::string reached_;  // where the walk led, for the notice
  std::string name_;     // the file that is replaced, in folder_ (links resolved)
  UniqueFd folder_;      // held by the walk; every name below is taken in it
  std::string temp_;     // in folder_
  unsigned mode_ = 0600;
  std::optional<std::pair<unsigned, unsigned>> owner_;  // uid, gid to keep
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool replaced_other_ = false;
};

/// `AtomicFileWriter` in one call: create, write `contents`, commit.
Status write_file_atomic(const std::string& path, std::string_view contents,
                         WriteOptions options = {});

/// Test hook: while set, each write of every AtomicFileWriter first calls
/// `fault` with the bytes that writer has written so far; a non-zero answer
/// fails that write with that errno value. An empty function clears it.
/// Process-wide, for tests only.
using WriteFault = std::function<int(std::uint64_t written)>;
void set_write_fault(WriteFault fault);

}  // namespace zv::core

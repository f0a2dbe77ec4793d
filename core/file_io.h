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

/// Opens a file that a profile, a request or an import names: the one way
/// such a path is opened for reading. The open never waits (a FIFO without a
/// writer) and the open descriptor is checked, so anything but a regular file
/// (a FIFO, a device such as /dev/zero, a socket, a folder) is refused at once
/// and never read from: `invalid_input` "Cannot read {name}: Not a regular
/// file" ("...: Is a directory" for a folder). A path holding a NUL is refused
/// the same way. Other failures are storage "Cannot read {name}: {system
/// text}". {name} is the path, after `what` when given ("the CA file /x").
/// The descriptor returned blocks again, for streaming. Blocking; any thread.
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
/// list): the links at its last name are walked as a save walks them, the
/// file they reach is opened once without following a link at its last
/// name, and checked as `open_user_file` checks it (same errors). A link on
/// the way that belongs to another user (not root) and leads to a file that
/// `link_borrows_file` finds borrowed is refused with invalid_input "{path} is
/// another user's link to a file of yours; {advice}". Another user's link to
/// a file of their own that they can read is followed. Blocking; any thread.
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

/// Replaces a file atomically: the bytes go to a temporary ".{name}.{uuid}.tmp"
/// in the target's folder (created exclusively, mode 0600 while written),
/// which is synced and renamed over the target; then the folder is synced.
/// Until `commit` succeeds the target is untouched, and a writer that is
/// dropped or fails removes its temporary. A symbolic link is followed to the
/// file it names, which is replaced while the link stays, unless the link
/// belongs to another user (not root) and sits in a sticky folder that its
/// group or everyone may write: that is refused with `invalid_input` "Cannot write {path}: {link}
/// is a link owned by another user; choose another name." and nothing is
/// written. A replaced file keeps its mode and, where the system allows,
/// its owner and group; its set-user-ID, set-group-ID and sticky bits only
/// when it keeps both. A target that exists and is not a regular file is
/// refused. Every other failure is storage "Cannot write {path}: {system
/// text}" with the path as given, never the temporary's name. Not
/// thread-safe; move-only.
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

 private:
  AtomicFileWriter() = default;
  Error failure(int err) const;

  std::string path_;    // as the caller gave it, for messages
  std::string target_;  // the file that is replaced (links resolved)
  std::string temp_;
  unsigned mode_ = 0600;
  std::optional<std::pair<unsigned, unsigned>> owner_;  // uid, gid to keep
  int fd_ = -1;
  std::uint64_t written_ = 0;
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

#pragma once

// The compare journal: every difference a data compare finds, one JSON line
// each, in a private folder of the user's cache (never the shared temporary
// folder, nor the memory-backed runtime folder). The file lives exactly as
// long as its owner: a compare that fails, is discarded or evicted deletes it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sync_change.h"

namespace zv::app {

/// The write buffer of a journal.
inline constexpr std::size_t kJournalWriteBuffer = 256 * 1024;

/// `$XDG_CACHE_HOME/<app id>/compare` (an absolute XDG_CACHE_HOME only, else
/// `$HOME/.cache/<app id>/compare`), created when missing; the compare folder
/// is made 0700 and must be a real directory of this user (a symbolic link
/// or another owner's folder is refused). storage "File error: {}" otherwise.
/// Blocking.
core::Result<std::filesystem::path> compare_journal_folder();

/// One journal file, open for writing. The file is created exclusively
/// (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) and locked while its owner lives, so
/// that a second instance's start-up clean-up leaves it alone. Dropping the
/// owner closes and deletes the file (a failure to delete is ignored).
/// Move-only; one thread at a time.
class CompareJournal {
 public:
  /// "zorvantis-compare-{id}.jsonl" in `folder`; storage "File error: {}".
  static core::Result<CompareJournal> create(const std::filesystem::path& folder, std::string_view compare_id);

  /// Owns no file.
  CompareJournal() = default;

  CompareJournal(CompareJournal&& other) noexcept;
  CompareJournal& operator=(CompareJournal&& other) noexcept;
  CompareJournal(const CompareJournal&) = delete;
  CompareJournal& operator=(const CompareJournal&) = delete;
  ~CompareJournal();

  /// Appends one line; written out whenever 256 KiB are buffered.
  core::Status append(const core::SyncChange& change);
  /// Writes out what is buffered. The file stays open (and locked) for reading
  /// by path until the owner goes.
  core::Status finish();
  const std::string& path() const { return path_; }
  std::uint64_t lines() const { return lines_; }

 private:
  core::Status flush();
  void remove();

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t lines_ = 0;
};

/// Deletes the journals in `folder` that no running instance holds (left by
/// a crash). Never fails; answers how many went. Blocking.
std::size_t remove_compare_leftovers(const std::filesystem::path& folder);

}  // namespace zv::app

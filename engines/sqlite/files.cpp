// File backup and restore through SQLite's online backup interface.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/sqlite/query_thread_internal.h"
#include "engines/sqlite/session.h"
#include "engines/sqlite/session_internal.h"

namespace zv::engines::sqlite {
namespace {

using Clock = std::chrono::steady_clock;

// Cancelling and progress are handled between steps, so this bounds the work between two looks: 1
// MiB with pages of 4096 bytes.
constexpr int kPagesPerStep = 256;
constexpr auto kBusyPause = std::chrono::milliseconds(50);
// Limits one unbroken stretch of waiting, not the whole copy: a step that succeeds starts the
// count afresh.
constexpr auto kBusyLimit = std::chrono::seconds(30);

// Finishing a backup that has not reached its end rolls back the destination's write transaction.
// An early return from the copy thus leaves an existing database with its old content.
struct BackupFinisher {
  void operator()(sqlite3_backup* b) const { sqlite3_backup_finish(b); }
};
using Backup = std::unique_ptr<sqlite3_backup, BackupFinisher>;

// Only a blank name becomes "main"; any other is passed on untrimmed, so " main" is looked up with
// its blank.
std::string schema_or_main(std::string_view database) {
  return core::trim_unicode_space(database).empty() ? std::string("main") : std::string(database);
}

core::Result<std::int64_t> database_page_size(sqlite3* db, std::string_view name) {
  const std::string sql = fmt::format("PRAGMA {}.page_size", core::quote_identifier_double(name));
  ZV_ASSIGN_OR_RETURN(auto rows, query_rows_text(db, sql, {}));
  if (rows.empty()) return code_error(SQLITE_ERROR);
  const auto size = core::row_i64(rows[0], 0);
  if (!size) return code_error(SQLITE_MISMATCH);
  // A size of 0 only makes the byte counts 0; a negative one would turn huge in the unsigned
  // products of copy_pages.
  return *size > 0 ? *size : 0;
}

// The files behind the databases open on `db` (attached ones included).
core::Result<std::vector<std::string>> database_files(sqlite3* db) {
  ZV_ASSIGN_OR_RETURN(auto rows, query_rows_text(db, "SELECT file FROM pragma_database_list", {}));
  std::vector<std::string> files;
  for (const auto& row : rows) {
    std::string f = core::row_text(row, 0);
    // In-memory and temporary databases have an empty file name and cannot clash with a path.
    if (!f.empty()) files.push_back(std::move(f));
  }
  return files;
}

// Compares the files themselves, so two spellings of a path or a link to the same file match. A
// failed lookup, such as a missing file, counts as different.
bool same_file(std::string_view a, std::string_view b) {
  std::error_code ec;
  return std::filesystem::equivalent(std::filesystem::path(a), std::filesystem::path(b), ec) && !ec;
}

// Copies until SQLite reports the end and answers the size of the whole database in bytes.
// `page_size` must be the source's, and `dest` is the connection on which SQLite leaves the error
// text of a failed step.
core::Result<std::uint64_t> copy_pages(sqlite3_backup* backup, sqlite3* dest, std::int64_t page_size,
                                       const TransferControl& control) {
  std::optional<Clock::time_point> busy_since;
  const auto report = [&](std::uint64_t copied, std::uint64_t total) {
    if (!control.progress) return;
    TransferProgress p;
    p.bytes = copied * static_cast<std::uint64_t>(page_size);
    p.total_bytes = total * static_cast<std::uint64_t>(page_size);
    p.detail = fmt::format("Page {} of {}", copied, total);
    control.progress(p);
  };
  for (;;) {
    // Checked before the step, so a flag set before the call stops the copy with no page written
    // and no report made.
    if (control.cancel && control.cancel->load()) {
      return core::Error::cancelled("The transfer was cancelled.");
    }
    const int rc = sqlite3_backup_step(backup, kPagesPerStep);
    // SQLite updates both counts only during a step, so they are read after it. With 420 pages,
    // the first step leaves 164 remaining: 256 copied, reported as 1048576 bytes.
    const std::uint64_t total = static_cast<std::uint64_t>(std::max(sqlite3_backup_pagecount(backup), 0));
    const std::int64_t remaining = std::max(sqlite3_backup_remaining(backup), 0);
    const std::uint64_t copied =
        total >= static_cast<std::uint64_t>(remaining) ? total - static_cast<std::uint64_t>(remaining) : 0;
    if (rc == SQLITE_DONE) {
      report(copied, total);
      return total * static_cast<std::uint64_t>(page_size);
    }
    if (rc == SQLITE_OK) {
      report(copied, total);
      busy_since.reset();
      continue;
    }
    // The low byte is the primary code, so extended forms such as SQLITE_BUSY_SNAPSHOT (517 = 5 +
    // 2 * 256) are retried too. Progress is still reported while waiting, and each retry passes
    // the cancel check again.
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
      report(copied, total);
      if (!busy_since) busy_since = Clock::now();
      if (Clock::now() - *busy_since > kBusyLimit) {
        core::Error e = core::Error::timeout("The database stayed locked by another connection.");
        e.action = "Commit or roll back open transactions, then try again.";
        return e;
      }
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    return failure_error(dest, rc);
  }
}

core::Result<Db> open_plain(const std::string& path, int flags) {
  // SQLite takes a C string, so a path with a NUL inside would silently name a different, shorter
  // file.
  if (path.find('\0') != std::string::npos || valid_utf8(path) != path) {
    return binding_error(fmt::format("Invalid path: {}", core::message_excerpt(valid_utf8(path))));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before `rc` is looked at: SQLite usually hands out a handle even when opening fails, and
  // it must be closed after its error text is read.
  Db db(raw);
  if (rc != SQLITE_OK) return failure_error(db.get(), rc);
  ZV_TRY(harden(db.get()));
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

}  // namespace

core::Result<std::uint64_t> SqliteSession::backup(std::string_view database,
                                                     std::string_view path,
                                                     const TransferControl& control) {
  const std::string name = schema_or_main(database);
  ZV_ASSIGN_OR_RETURN(auto fresh, open_fresh_connection());
  return with_connection(*fresh, [&](sqlite3* src) -> core::Result<std::uint64_t> {
    // Asked before the destination is touched, so an unknown schema name fails without creating a
    // file.
    ZV_ASSIGN_OR_RETURN(const std::int64_t page_size, database_page_size(src, name));
    const std::string dest_path(path);
    std::error_code ec;
    const bool plain = !dest_path.starts_with("file:");
    // A "file:" URI counts as existing, so it is neither created nor removed here. The link itself
    // is looked at, not its target: a dangling link also counts as existing.
    const bool existed = !plain || std::filesystem::exists(std::filesystem::symlink_status(dest_path, ec));
    if (!existed) {
      // SQLite would make the file readable by every local user; a backup is
      // this user's alone, and its journal takes the file's mode.
      const int fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // O_EXCL makes this fail if something appeared at the path since the check, so the removal
      // further down only concerns a file that this call created.
      if (fd < 0) {
        return core::Error::storage(fmt::format("Cannot write {}: {}", dest_path,
                                                std::error_code(errno, std::generic_category()).message()));
      }
      ::close(fd);
    }
    // The inner function gathers every failure in `copied` instead of leaving the backup at once,
    // and it closes the destination before the clean-up below runs.
    core::Result<std::uint64_t> copied = [&]() -> core::Result<std::uint64_t> {
      ZV_ASSIGN_OR_RETURN(Db dest, open_plain(dest_path, kFlagsReadWrite));
      const char* dest_file = sqlite3_db_filename(dest.get(), "main");
      ZV_ASSIGN_OR_RETURN(auto own_files, database_files(src));
      for (const std::string& f : own_files) {
        if (dest_file != nullptr && *dest_file != '\0' && same_file(dest_file, f)) {
          return core::Error::invalid_input(
              "Choose another file: the backup cannot overwrite a database this connection has open.");
        }
      }
      // Declared after `dest`, so it is finished before the connection it writes to is closed.
      Backup backup(sqlite3_backup_init(dest.get(), "main", src, name.c_str()));
      if (!backup) return failure_error(dest.get(), sqlite3_errcode(dest.get()));
      return copy_pages(backup.get(), dest.get(), page_size, control);
    }();
    if (!copied && !existed) {
      // The file was ours alone; an unfinished copy leaves nothing behind.
      std::filesystem::remove(dest_path, ec);
      std::filesystem::remove(dest_path + "-journal", ec);
    }
    return copied;
  });
}

core::Result<std::uint64_t> SqliteSession::restore(std::string_view database,
                                                        std::string_view path,
                                                        const TransferControl& control) {
  if (read_only_) return core::Error::read_only();
  const std::string name = schema_or_main(database);
  ZV_ASSIGN_OR_RETURN(Db src, open_plain(std::string(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  // Opening does not yet read the file; this query does. Something that is not a database
  // therefore fails here, before the editor's result is closed or the target is written.
  ZV_TRY(query_rows_text(src.get(), "SELECT count(*) FROM sqlite_master", {}));
  ZV_ASSIGN_OR_RETURN(const std::int64_t page_size, database_page_size(src.get(), "main"));
  // The editor's open result holds a read lock that the copy would wait on.
  ZV_TRY(worker_->release_result());
  return with_connection(*write_conn_, [&](sqlite3* dest) -> core::Result<std::uint64_t> {
    const char* target = sqlite3_db_filename(dest, name.c_str());
    const char* source = sqlite3_db_filename(src.get(), "main");
    // An empty target name means a database without a file, which cannot be the source.
    if (target != nullptr && source != nullptr && *target != '\0' && same_file(target, source)) {
      return core::Error::invalid_input("Choose another file: this database cannot be restored from itself.");
    }
    Backup backup(sqlite3_backup_init(dest, name.c_str(), src.get(), "main"));
    if (!backup) return failure_error(dest, sqlite3_errcode(dest));
    return copy_pages(backup.get(), dest, page_size, control);
  });
}

}  // namespace zv::engines::sqlite

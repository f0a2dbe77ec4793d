/*
 * Opens the application's SQLite database, brings its schema up to date and provides the helpers
 * for names, ids, times and statements. `Store::open` prepares the folder and a private file
 * before SQLite connects, then applies the settings and runs the outstanding migrations in order.
 * Statements come either from the `Impl` cache, which lends them out and resets them after use, or
 * from `fresh`, which hands over ownership. SQLite failures are turned into storage errors from
 * the connection's latest message, so that message has to be read before another call on the
 * connection replaces it.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "store/internal/db.h"
#include "store/internal/log.h"
#include "store/internal/text.h"

namespace zv::store {

using core::Error;
using core::Result;
using core::Status;

namespace {

// Step i brings the schema from version i to i + 1.
constexpr std::array<std::string_view, 3> kMigrations = {
    R"(
    CREATE TABLE folders (
        id       TEXT PRIMARY KEY,
        name     TEXT NOT NULL,
        position INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE connections (
        id           TEXT PRIMARY KEY,
        name         TEXT NOT NULL,
        folder_id    TEXT REFERENCES folders(id) ON DELETE SET NULL,
        environment  TEXT NOT NULL,
        favorite     INTEGER NOT NULL DEFAULT 0,
        config       TEXT NOT NULL,
        has_password INTEGER NOT NULL DEFAULT 0,
        created_at   INTEGER NOT NULL,
        last_used_at INTEGER
    );
    CREATE TABLE history (
        id              INTEGER PRIMARY KEY AUTOINCREMENT,
        connection_id   TEXT,
        connection_name TEXT NOT NULL,
        database        TEXT NOT NULL,
        sql             TEXT NOT NULL,
        executed_at     INTEGER NOT NULL,
        duration_ms     INTEGER NOT NULL,
        status          TEXT NOT NULL,
        rows            INTEGER,
        error           TEXT
    );
    CREATE INDEX history_executed_at ON history (executed_at DESC);
    CREATE TABLE scripts (
        id            TEXT PRIMARY KEY,
        name          TEXT NOT NULL,
        sql           TEXT NOT NULL,
        connection_id TEXT,
        created_at    INTEGER NOT NULL,
        updated_at    INTEGER NOT NULL
    );
    CREATE TABLE kv (
        key   TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
)",
    R"(
    ALTER TABLE connections ADD COLUMN ssh_secrets TEXT NOT NULL DEFAULT '[]';
)",
    R"(
    ALTER TABLE scripts ADD COLUMN folder TEXT;
    ALTER TABLE scripts ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';
    ALTER TABLE scripts ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
    CREATE TABLE snippets (
        id         TEXT PRIMARY KEY,
        name       TEXT NOT NULL,
        prefix     TEXT NOT NULL,
        body       TEXT NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE INDEX history_connection ON history (connection_id, id DESC);
)",
};

// Foreign keys are off by default in SQLite and are set per connection; without them, deleting a
// folder would not clear `folder_id` in its connections. The busy timeout lets a statement wait up
// to 2 seconds for another connection's lock.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
    "PRAGMA busy_timeout = 2000;";

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// mkdir -p for the parent folders of `path`, each new one 0700.
Status create_parent_folders(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // A bare file name, or a file directly under the root, has no folder to create.
  if (slash == std::string::npos || slash == 0) return core::ok();
  const std::string dir = path.substr(0, slash);
  // Starting at 1 skips a leading slash, and running to `dir.size()` includes the last folder. For
  // "/a/b/x.db", `dir` is "/a/b": i = 2 creates "/a" and i = 4 creates "/a/b".
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    // Existing folders are accepted and keep their mode.
    if (::mkdir(part.c_str(), kFolderMode) == 0 || errno == EEXIST) continue;
    return Error::storage(fmt::format("Cannot create data directory: {}", std::strerror(errno)));
  }
  // EEXIST is also reported when a plain file has the folder's name, so the final path is checked.
  // stat follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::storage(fmt::format("Cannot create data directory: {}", std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error::storage(
        fmt::format("Cannot create data directory: {}", std::strerror(ENOTDIR)));
  }
  return core::ok();
}

// SQLite gives a new file the process umask; the database (and, following it,
// its -wal and -shm files) must be the user's alone.
void make_private_file(const std::string& path) {
  // Creating the file here with its final mode means it never exists with wider permissions.
  // SQLite accepts the empty file as a new database.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return;  // SQLite's open reports the reason
  struct stat st {};
  // Narrows a regular file that already existed with group or other access: 0644 & 077 is 044, so
  // it becomes 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd, kFileMode);
  }
  ::close(fd);
}

}  // namespace

// ---- Errors, names, ids, times ----------------------------------------------

Error storage_error(std::string_view what) {
  return Error::storage(fmt::format("Local storage error: {}", what));
}

Error data_error(std::string_view what) {
  return Error::storage(fmt::format("Local storage data is invalid: {}", what));
}

// The limits apply to characters after trimming, not to bytes, and the trimmed text is what the
// caller gets back. The 200 in the message is written out, so it has to follow `kMaxNameChars`.
Result<std::string> validate_name(std::string_view name, std::string_view label) {
  const std::string_view trimmed = core::trim_unicode_space(name);
  const std::size_t n = internal::count_chars(trimmed);
  if (n < 1 || n > kMaxNameChars) {
    return Error::invalid_input(fmt::format("{} name must be 1\u2013200 characters.", label));
  }
  return std::string(trimmed);
}

// Cleans text instead of rejecting it: the result may be empty, and `max` counts kept characters
// only. With max = 2, "a", a control character, "b" and "c" give "ab".
std::string sanitize_name(std::string_view text, std::size_t max) {
  const std::string_view trimmed = core::trim_unicode_space(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < trimmed.size() && kept < max;) {
    const std::size_t start = i;
    // `next_char` moves `i` past the character, so the bytes from `start` to `i` are copied
    // unchanged.
    const char32_t c = internal::next_char(trimmed, i);
    if (internal::is_control(c)) continue;
    out.append(trimmed.substr(start, i - start));
    ++kept;
  }
  return out;
}

// Makes a random version 4 UUID in lower-case text form.
Result<std::string> new_id() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop continues from
  // what it already has.
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::internal("The system's random source failed; nothing was saved.");
    }
    got += static_cast<std::size_t>(n);
  }
  // Byte 6 carries the version in its high half and byte 8 the variant in its top two bits: 0xAB
  // becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes group the 32 digits as 8-4-4-4-12, which makes the 36 characters
    // reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::string> default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value is passed over, as a relative one would make the location depend on
  // the working directory.
  if (xdg != nullptr && xdg[0] == '/') return fmt::format("{}/{}", xdg, kAppIdentifier);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return fmt::format("{}/.local/share/{}", home, kAppIdentifier);
  }
  return Error::invalid_input(
      "Set XDG_DATA_HOME or HOME to an absolute folder so that Zorvantis can keep its data.");
}

// ---- SQLite helpers -------------------------------------------------------------

namespace internal {

// A null handle is what sqlite3_open_v2 leaves when it cannot allocate the connection.
Error sqlite_error(sqlite3* db) {
  return storage_error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

Stmt::~Stmt() {
  // A borrowed statement goes back to the cache ready for its next user: the reset ends its read,
  // and clearing the bindings keeps old values out of the next run. An owned one is left to its
  // handle.
  if (!owned_ && s_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Status Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end after this call. Parameter
  // indexes start at 1, while the column indexes below start at 0.
  if (sqlite3_bind_text64(s_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return sqlite_error(db_);
  }
  return core::ok();
}

Status Stmt::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(s_, index, value) != SQLITE_OK) return sqlite_error(db_);
  return core::ok();
}

Status Stmt::bind_null(int index) {
  if (sqlite3_bind_null(s_, index) != SQLITE_OK) return sqlite_error(db_);
  return core::ok();
}

Status Stmt::bind(int index, const std::optional<std::string>& text) {
  // The explicit view selects the text overload; a std::string would convert equally well to the
  // view and to the optional, making the call ambiguous.
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Stmt::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

// True means a row is ready to be read, false that the statement has finished.
Result<bool> Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_);
}

// Steps to the end and discards any rows, because a statement's work is complete only at
// SQLITE_DONE.
Status Stmt::run() {
  for (;;) {
    ZV_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return core::ok();
  }
}

Error Stmt::column_type_error(int col) const {
  const char* type = "Unknown";
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_NULL: type = "Null"; break;
    case SQLITE_INTEGER: type = "Integer"; break;
    case SQLITE_FLOAT: type = "Real"; break;
    case SQLITE_TEXT: type = "Text"; break;
    case SQLITE_BLOB: type = "Blob"; break;
    default: break;
  }
  const char* name = sqlite3_column_name(s_, col);
  return storage_error(fmt::format("Invalid column type {} at index: {}, name: {}", type, col,
                                   name != nullptr ? name : "?"));
}

Result<std::string> Stmt::text(int col) const {
  // Checked before reading, since SQLite would otherwise convert silently, for instance the
  // integer 12 to the text "12".
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return column_type_error(col);
  // The text is fetched before its size, so that the size belongs to the UTF-8 form. It is copied
  // because the pointer is valid only until the statement is stepped, reset or finalized.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  const int n = sqlite3_column_bytes(s_, col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Stmt::opt_text(int col) const {
  // Only NULL reads as nullopt; another wrong type is still an error from `text`.
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string t, text(col));
  return std::optional<std::string>(std::move(t));
}

Result<std::int64_t> Stmt::integer(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return column_type_error(col);
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, col));
}

Result<std::optional<std::int64_t>> Stmt::opt_integer(int col) const {
  if (sqlite3_column_type(s_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  ZV_ASSIGN_OR_RETURN(std::int64_t v, integer(col));
  return std::optional<std::int64_t>(v);
}

}  // namespace internal

Store::Impl::~Impl() {
  // Members are destroyed after this body, so the cached statements are finalized here, ahead of
  // the close. sqlite3_close_v2 delays the real close while a statement from `fresh` is still
  // alive.
  cache.clear();
  if (db != nullptr) sqlite3_close_v2(db);
}

// Compiles each SQL text once and lends the statement out. Two live `Stmt` objects for the same
// text would share one cursor and its bindings, so the first must be gone before the text is
// requested again.
Result<internal::Stmt> Store::Impl::cached(std::string_view sql) {
  auto it = cache.find(std::string(sql));
  if (it == cache.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &s, nullptr) != SQLITE_OK) {
      return internal::sqlite_error(db);
    }
    it = cache.emplace(std::string(sql), internal::StmtHandle(s)).first;
  }
  // The null handle marks the statement as borrowed; the cache keeps ownership.
  return internal::Stmt(db, it->second.get(), nullptr);
}

Result<internal::Stmt> Store::Impl::fresh(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    return internal::sqlite_error(db);
  }
  return internal::Stmt(db, s, internal::StmtHandle(s));
}

// Runs a list of statements and stops at the first failure. Earlier ones are not undone, and a
// transaction begun in the list stays open.
Status Store::Impl::exec(const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return internal::sqlite_error(db);
  return core::ok();
}

// ---- Opening ------------------------------------------------------------------

Store::Store(std::unique_ptr<Impl> impl, StoreOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {}

// Defaulted here, where `Impl` is complete, as destroying the unique_ptr requires.
Store::~Store() = default;

std::int64_t Store::now() const { return options_.clock ? options_.clock() : now_ms(); }

Store::Impl& store_impl(Store& s) { return *s.impl_; }

Result<std::unique_ptr<Store>> Store::open(const std::string& path, StoreOptions options) {
  // The order matters: the file needs its folder, and it must be private before SQLite puts data
  // in it.
  ZV_TRY(create_parent_folders(path));
  make_private_file(path);

  auto impl = std::make_unique<Impl>();
  // Closing the connection (the Impl's destructor) on any failure below rolls
  // back an unfinished step, so the file keeps the version it had.
  const int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
  // SQLite normally sets the handle even when opening fails, so the message can be read from it
  // and `Impl` still closes it.
  if (rc != SQLITE_OK) return internal::sqlite_error(impl->db);
  sqlite3_extended_result_codes(impl->db, 1);
  ZV_TRY(impl->exec(kConnectionSettings));

  // A new database reports version 0, so every migration runs. The block finalizes the query
  // before the schema changes begin.
  std::int64_t version = 0;
  {
    ZV_ASSIGN_OR_RETURN(auto stmt, impl->fresh("PRAGMA user_version"));
    ZV_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return storage_error("PRAGMA user_version returned no row");
    ZV_ASSIGN_OR_RETURN(version, stmt.integer(0));
  }
  // A negative number would become a huge index in the cast below, and the loop would skip the
  // migrations without a word.
  if (version < 0) return storage_error(fmt::format("negative schema version {}", version));
  if (version > kSchemaVersion) {
    internal::log_info("database schema version {} is newer than this program's {}; opened as it is",
                       version, kSchemaVersion);
  }
  // At version 1, steps 1 and 2 run and leave versions 2 and 3. At version 3 or above the loop
  // does nothing.
  for (auto i = static_cast<std::size_t>(version); i < kMigrations.size(); ++i) {
    const std::string batch =
        fmt::format("BEGIN; {}; PRAGMA user_version = {}; COMMIT;", kMigrations[i], i + 1);
    ZV_TRY(impl->exec(batch.c_str()));
  }
  return std::unique_ptr<Store>(new Store(std::move(impl), std::move(options)));
}

}  // namespace zv::store

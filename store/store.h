#pragma once

// The application database: one SQLite file in the per-user data folder with
// folders, saved connections, query history, saved scripts, snippets and
// key-value entries. Secrets never go into it; they live in a `SecretStore`.
//
// Every operation blocks (run it on the blocking pool, one operation per call)
// and takes the one storage lock for its statements. Failures answer kind
// `storage` ("Local storage error: ...", "Local storage data is invalid: ..."),
// `internal` ("storage lock poisoned") or the operation's own refusals.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::store {

class SecretStore;

/// The application identifier: names the data folder and the credential entries.
inline constexpr std::string_view kAppIdentifier = "com.zorvantis.app";
inline constexpr std::string_view kDatabaseFileName = "zorvantis.db";
/// The schema version this program writes (`PRAGMA user_version`).
inline constexpr std::int64_t kSchemaVersion = 3;

inline constexpr std::size_t kMaxNameChars = 200;
/// Statement texts are cut to this many bytes before masking ...
inline constexpr std::size_t kMaxHistoryInputBytes = 1'114'112;  // 1 MiB + 64 KiB
/// ... and the masked text to this many before it is stored.
inline constexpr std::size_t kMaxHistorySqlBytes = 1'048'576;  // 1 MiB
inline constexpr std::uint32_t kMaxHistoryPage = 500;
inline constexpr std::size_t kMaxScriptBytes = 1'048'576;  // "1 MB"
inline constexpr std::size_t kMaxScriptTags = 20;
inline constexpr std::size_t kMaxTagChars = 40;
inline constexpr std::size_t kMaxPrefixChars = 40;
inline constexpr std::size_t kMaxSnippetBodyBytes = 65'536;  // "64 KB"
inline constexpr std::size_t kMaxKvValueBytes = 4'194'304;    // 4 MiB
inline constexpr std::size_t kMaxKvKeyBytes = 200;

/// The settings entry and the bookkeeping entries of other areas.
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kSyncStateKey = "sync:state";
inline constexpr std::string_view kScriptsIndexKey = "scripts_folder:index";
/// The scripts folder's owner as it was when the user set the folder, apart
/// from the index so that the index keeps its form.
inline constexpr std::string_view kScriptsOwnerKey = "scripts_folder:owner";

// ---- Names, ids and times --------------------------------------------------

/// The trimmed name when it has 1 to 200 characters after trimming Unicode
/// white space; else `invalid_input` "{label} name must be 1–200 characters.".
core::Result<std::string> validate_name(std::string_view name, std::string_view label);

/// Trims Unicode white space, drops control characters (U+0000..U+001F,
/// U+007F..U+009F) and keeps at most `max` characters. Never fails.
std::string sanitize_name(std::string_view text, std::size_t max);

/// A random version-4 UUID (36 lower-case characters). Fails with `internal`
/// only when the system's random source does.
core::Result<std::string> new_id();

/// Milliseconds since 1970 by the system clock; 0 before 1970.
std::int64_t now_ms();

/// "Local storage error: {}" (kind `storage`).
core::Error storage_error(std::string_view what);
/// "Local storage data is invalid: {}" (kind `storage`).
core::Error data_error(std::string_view what);

/// `$XDG_DATA_HOME/com.zorvantis.app`, or `~/.local/share/com.zorvantis.app`
/// when the variable is unset or not absolute. `invalid_input` when neither it
/// nor HOME gives an absolute folder. Creates nothing.
core::Result<std::string> default_data_dir();

// ---- Folders and saved connections ------------------------------------------

struct Folder {
  std::string id;
  std::string name;

  bool operator==(const Folder&) const = default;
};

/// One saved connection as stored. `has_password` and `ssh_secrets` only say
/// which secrets the credential store holds (its password under `id`, hop i's
/// secret under "{id}:ssh:{i}").
struct ConnectionSummary {
  std::string id;
  std::string name;
  std::optional<std::string> folder_id;
  core::Environment environment = core::Environment::Local;
  bool favorite = false;
  core::ConnConfig config;
  bool has_password = false;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;
  std::vector<bool> ssh_secrets;

  bool operator==(const ConnectionSummary&) const = default;
};

/// What a save writes. The secrets of the save command are the caller's to
/// apply to the credential store; the store never sees them.
struct ConnectionDraft {
  std::optional<std::string> id;  // absent: a new connection
  std::string name;
  std::optional<std::string> folder_id;
  core::Environment environment = core::Environment::Local;
  bool favorite = false;
  core::ConnConfig config;
};

/// One connection to import, with the secrets that travel with it.
struct ConnectionImport {
  std::string name;
  std::optional<std::string> folder;  // a folder name, not an id
  core::Environment environment = core::Environment::Local;
  bool favorite = false;
  core::ConnConfig config;
  core::ImportSecrets secrets;
};
/// An object with `name`, `folder` (may be absent), `environment`, `favorite`,
/// `config` and `secrets` (may be absent).
core::json::Read<void> read_json(const core::json::Value& v, ConnectionImport& out);

struct ConnectionImportReport {
  std::uint32_t imported = 0;
  std::uint32_t with_password = 0;
  /// "{name}: {message}" per record not added, in record order.
  std::vector<std::string> skipped;
};

/// Hops of a profile's tunnel: 0 without one, else its jumps plus one.
std::size_t ssh_hop_count(const core::ConnConfig& config);
/// The credential entry of hop `hop` of connection `id`: "{id}:ssh:{hop}".
std::string hop_secret_key(std::string_view id, std::size_t hop);

// ---- Query history ---------------------------------------------------------

enum class HistoryStatus : std::uint8_t { ok, error, cancelled };
std::string_view history_status_name(HistoryStatus s);
/// "error" and "cancelled" give theirs; any other text gives ok.
HistoryStatus history_status_from_text(std::string_view text);

struct HistoryEntry {
  std::int64_t id = 0;  // assigned by the table; ignored when recording
  std::optional<std::string> connection_id;
  std::string connection_name;
  std::string database;
  std::string sql;
  std::int64_t executed_at = 0;
  std::int64_t duration_ms = 0;
  HistoryStatus status = HistoryStatus::ok;
  std::optional<std::int64_t> rows;
  std::optional<std::string> error;

  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryQuery {
  std::optional<std::string> search;
  std::optional<std::string> connection_id;
  std::optional<HistoryStatus> status;
  std::optional<std::int64_t> from_ms;  // executed_at >= from_ms
  std::optional<std::int64_t> to_ms;    // executed_at < to_ms
  std::optional<std::int64_t> before_id;
  std::uint32_t limit = 100;  // 0 counts as 1, above 500 as 500
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;  // greatest id first
  std::int64_t total = 0;             // every match, without before_id and limit
};

/// The statement text as history keeps it: cut to 1,114,112 bytes, secrets
/// masked (`redact_secrets` plus Redis AUTH, ACL SETUSER passwords, CONFIG SET
/// requirepass/masterauth and MongoDB auth calls), cut to 1,048,576 bytes. Cuts
/// fall on character boundaries.
std::string prepare_history_sql(std::string_view sql);
/// The masking of `prepare_history_sql` without the cuts; used for error texts too.
std::string mask_history_text(std::string_view text);

// ---- Saved scripts and snippets ---------------------------------------------

struct SavedScript {
  std::string id;
  std::string name;
  std::string sql;
  std::optional<std::string> connection_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> folder;
  std::vector<std::string> tags;
  bool pinned = false;

  bool operator==(const SavedScript&) const = default;
};

struct ScriptDraft {
  std::optional<std::string> id;
  std::string name;
  std::string sql;
  std::optional<std::string> connection_id;
  std::optional<std::string> folder;
  std::vector<std::string> tags;
  bool pinned = false;
};

struct Snippet {
  std::string id;
  std::string name;
  std::string prefix;
  std::string body;
  std::int64_t updated_at = 0;

  bool operator==(const Snippet&) const = default;
};

struct SnippetDraft {
  std::optional<std::string> id;
  std::string name;
  std::string prefix;
  std::string body;
};

// ---- The store ---------------------------------------------------------------

struct StoreOptions {
  /// The clock of stored times and of history pruning; `now_ms` when empty.
  std::function<std::int64_t()> clock;
};

/// The application database handle: one SQLite connection behind one lock,
/// shared by every thread for the life of the process. Thread-safe.
class Store {
 public:
  /// Creates the file's folder (0700, with missing parents), opens or creates
  /// the file (0600), applies the connection settings and migrates it to
  /// `kSchemaVersion`. A file of a newer schema opens unchanged. Fails with
  /// "Cannot create data directory: {}" or "Local storage error: {}".
  static core::Result<std::unique_ptr<Store>> open(const std::string& path,
                                                   StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Folders: listed by position (new ones go last), then name ignoring ASCII case.
  core::Result<std::vector<Folder>> list_folders();
  core::Result<Folder> create_folder(std::string_view name);
  /// Inserts the folder with its own id at the end, or renames it.
  core::Status upsert_folder(const Folder& folder);
  /// An id no row has is not an error (nothing changes), here and below.
  core::Status rename_folder(std::string_view id, std::string_view name);
  /// Its connections stay, without a folder.
  core::Status delete_folder(std::string_view id);

  /// `not_found` "This connection no longer exists." when no row has the id.
  core::Result<ConnectionSummary> connection(std::string_view id);
  /// Ordered by name ignoring ASCII case. One unreadable row fails the list
  /// with an error that names its id, so that it can be deleted.
  core::Result<std::vector<ConnectionSummary>> list_connections();
  /// Validates the profile and the name, writes the row (a new id when the
  /// draft has none; `created_at` and `last_used_at` kept on update) and
  /// answers it as stored.
  core::Result<ConnectionSummary> save_connection(const ConnectionDraft& draft, bool has_password,
                                                  const std::vector<bool>& ssh_secrets);
  core::Status set_favorite(std::string_view id, bool favorite);
  /// Records a connect now.
  core::Status touch_connection(std::string_view id);
  /// Touches neither the credential store nor history and scripts.
  core::Status delete_connection(std::string_view id);
  /// Adds each record as a new connection, its secrets written to `secrets`
  /// under the new id. A record that fails validation, a secret write or the
  /// save is listed in `skipped` and the secrets written for it are deleted;
  /// failing to list or create a folder ends the import (earlier records stay).
  /// With `secrets` null nothing is kept: no secret is written and every mark
  /// is false (an export file's secrets have nowhere to live).
  core::Result<ConnectionImportReport> import_connections(std::span<const ConnectionImport> records,
                                                          SecretStore* secrets);

  /// Stores the entries (masked and cut) in order in one transaction, all or
  /// none; prunes by the two limits (0 = no limit) when the new ids cross a
  /// multiple of 100. An empty list touches nothing.
  core::Status record_history(std::span<const HistoryEntry> entries, std::uint32_t max_entries,
                              std::uint32_t max_days);
  /// Prunes now, counting from the greatest id.
  core::Status apply_history_retention(std::uint32_t max_entries, std::uint32_t max_days);
  core::Result<HistoryPage> search_history(const HistoryQuery& query);
  /// Every row of that connection, or every row when no id is given.
  core::Status clear_history(const std::optional<std::string>& connection_id);

  /// Pinned first, then most recently updated first.
  core::Result<std::vector<SavedScript>> list_scripts();
  core::Result<SavedScript> save_script(const ScriptDraft& draft);
  /// Replaces the text when no base is given or the stored text equals `base`.
  /// `invalid_input` with code "script_conflict" when the stored text differs;
  /// `not_found` "The script no longer exists." when the id has no row.
  core::Status update_script_sql(std::string_view id, std::string_view sql,
                                 const std::optional<std::string>& base);
  core::Status delete_script(std::string_view id);
  /// Ordered by prefix ignoring ASCII case.
  core::Result<std::vector<Snippet>> list_snippets();
  core::Result<Snippet> save_snippet(const SnippetDraft& draft);
  core::Status delete_snippet(std::string_view id);

  /// The JSON value under `key`; nullopt when there is none (not an error).
  core::Result<std::optional<core::json::Value>> kv_get(std::string_view key);
  /// Stores `value` as compact JSON text. `invalid_input` "UI state is too
  /// large to save." for a text over 4 MiB or a key not of 1 to 200 bytes.
  core::Status kv_set(std::string_view key, const core::json::Value& value);

  /// The stored settings record as its JSON value; nullopt when none has been
  /// saved yet (the caller then uses the defaults). Never normalises, and
  /// keeps repeated keys as stored: the record's reader (which refuses them)
  /// and normaliser belong to its owner.
  core::Result<std::optional<core::json::Value>> load_settings();
  /// Stores an already normalised settings record (its JSON object).
  core::Status save_settings(const core::json::Value& settings);

  /// Moves on after every write of the settings record or of a saved
  /// connection's row, so that a reader that keeps either knows when to read
  /// it again. Lock-free.
  std::uint64_t profile_generation() const {
    return profile_generation_.load(std::memory_order_acquire);
  }

  struct Impl;

 private:
  Store(std::unique_ptr<Impl> impl, StoreOptions options);
  std::int64_t now() const;

  void profile_changed() { profile_generation_.fetch_add(1, std::memory_order_acq_rel); }

  std::unique_ptr<Impl> impl_;
  StoreOptions options_;
  std::atomic<std::uint64_t> profile_generation_{0};

  friend Impl& store_impl(Store& s);
};

}  // namespace zv::store

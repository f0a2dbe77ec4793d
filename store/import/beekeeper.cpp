/*
 * Imports saved connections from Beekeeper Studio, either from its SQLite database or from a JSON
 * export. Both sources are turned into lists of dictionaries with the same keys, so one loop in
 * read_beekeeper_connections converts them. Folders are resolved to full paths first, then each
 * connection is either appended to the batch or left out with a note. A failure to read the source
 * ends the import, while a connection that cannot be used only skips itself.
 */
#include "store/import/readers.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/profile/text.h"
#include "store/import/detect.h"
#include "store/import/engine_names.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using Kind = PropertyValue::Kind;

constexpr std::string_view kNotDb = "This is not a Beekeeper Studio app.db file.";
constexpr std::string_view kNotExport = "This is not a Beekeeper Studio app.db file or connection export.";
constexpr std::size_t kMaxRows = 5001;
constexpr std::size_t kMaxFolderDepth = 16;
// A hostile database could make a statement run for ever.
constexpr std::chrono::seconds kDeadline{5};

// The keys read later must appear here, or database rows would lack them while export objects
// still had them. The list is matched against the actual table, so a column it does not have is
// simply treated as missing.
constexpr std::string_view kColumns[] = {
    "name", "connectionType", "host", "port", "username", "defaultDatabase", "socketPathEnabled", "options", "ssl",
    "sslCaFile", "sslCertFile", "sslKeyFile", "sslRejectUnauthorized", "trustServerCertificate", "sshEnabled",
    "sshHost", "sshPort", "sshUsername", "sshMode", "sshKeyfile", "sshBastionHost", "sshBastionHostPort",
    "sshBastionUsername", "sshBastionMode", "sshBastionKeyfile", "readOnlyMode", "connectionFolderId"};

core::Error db_error(std::string_view text) {
  return core::Error::storage(fmt::format("Cannot read the Beekeeper Studio database: {}", text));
}

// This close accepts a null handle and waits for statements that are not yet finalized.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

struct Deadline {
  std::chrono::steady_clock::time_point until;
};
// SQLite calls this during long statements. A nonzero result interrupts the statement, and its
// step then returns an error.
int past_deadline(void* p) { return std::chrono::steady_clock::now() > static_cast<Deadline*>(p)->until ? 1 : 0; }

// Turns each row into a dictionary keyed by column name, the same shape an export has. An error in
// any step drops the rows read so far and returns the error alone.
core::Result<std::vector<PropertyValue>> query_value_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return db_error(sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  const int n = sqlite3_column_count(raw);
  std::vector<PropertyValue> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_error(sqlite3_errmsg(db));
    PropertyValue row;
    row.kind = Kind::dictionary;
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(raw, i);
      // Goes by the type of the stored value, not the declared column type, so an id stored as
      // text arrives as a string.
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER: row.members.push_back({name, PropertyValue::integer_value(sqlite3_column_int64(raw, i))}); break;
        case SQLITE_FLOAT: row.members.push_back({name, PropertyValue::real_value(sqlite3_column_double(raw, i))}); break;
        case SQLITE_TEXT: {
          // The text must be fetched before its byte count, because fetching may convert the value
          // and change its length.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
          row.members.push_back(
              {name, PropertyValue::string_value(core::ptext::utf8_lossy(std::string_view(t, sqlite3_column_bytes(raw, i))))});
          break;
        }
        default: break;  // NULL and BLOB read as missing
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct Source {
  std::vector<PropertyValue> connections;
  std::vector<PropertyValue> folders;
};

// The database is read from the bytes already checked, never from the path
// again: no -shm or -wal file appears beside the user's file, and nothing in
// it can run (no triggers, no views, an untrusted schema, a deadline).
core::Result<Source> read_database(std::string bytes, const std::string& path, ImportBatch& batch) {
  // Bytes 18 and 19 of the header hold the write and read format versions, where 2 means
  // write-ahead logging. An in-memory database cannot use that mode, so both are set to 1 in this
  // copy before it is loaded.
  if (bytes.size() > 19 && (bytes[18] == 2 || bytes[19] == 2)) {
    bytes[18] = bytes[19] = 1;  // read the WAL database as a plain one
    std::error_code ec;
    // For a missing file the size call returns a huge value and sets the error code, so the second
    // test is needed to avoid a false note.
    if (fs::file_size(path + "-wal", ec) > 0 && !ec) {
      batch.skipped.push_back("app.db: changes Beekeeper Studio has not yet written into app.db (in app.db-wal) are not read.");
    }
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle. Its message is copied before the handle is closed,
    // as closing frees it.
    std::string text = raw ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close_v2(raw);
    return db_error(text);
  }
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  // These settings come before the bytes are loaded, so the schema is never read under looser
  // rules.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  // SQLite uses the buffer in place and does not free it. The parameter holding it outlives the
  // handle, which is closed first when the function returns.
  if (sqlite3_deserialize(raw, "main", reinterpret_cast<unsigned char*>(bytes.data()),
                          static_cast<sqlite3_int64>(bytes.size()), static_cast<sqlite3_int64>(bytes.size()),
                          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return db_error(sqlite3_errmsg(raw));
  }
  // One budget of five seconds covers all the statements below together. It is checked about every
  // 1000 virtual machine instructions.
  Deadline deadline{std::chrono::steady_clock::now() + kDeadline};
  sqlite3_progress_handler(raw, 1000, past_deadline, &deadline);

  // For a table that does not exist this query gives no rows instead of an error, which is how
  // another application's database is recognised.
  ZV_ASSIGN_OR_RETURN(std::vector<PropertyValue> info,
                      query_value_rows(raw, "SELECT name FROM pragma_table_info('saved_connection')"));
  if (info.empty()) return core::Error::invalid_input(kNotDb);
  std::vector<std::string> present;
  for (const PropertyValue& r : info) present.push_back(property_text(property_get(r, "name")));
  std::string columns;
  for (std::string_view c : kColumns) {
    // Selecting an absent column would make the entire query fail, so only columns found in the
    // table are named.
    if (std::find(present.begin(), present.end(), c) == present.end()) continue;
    if (!columns.empty()) columns += ", ";
    columns += fmt::format("\"{}\"", c);
  }
  // Keeps the statement valid when none of the known columns exist. Each row then becomes an empty
  // dictionary.
  if (columns.empty()) columns = "NULL";
  Source out;
  ZV_ASSIGN_OR_RETURN(out.connections,
                      query_value_rows(raw, fmt::format("SELECT {} FROM saved_connection ORDER BY id LIMIT {}", columns,
                                                        kMaxRows)));
  // Folders are optional: if their table cannot be read, the connections are still imported
  // without them.
  if (auto folders = query_value_rows(raw, "SELECT id, name, parentId FROM connection_folder")) out.folders = std::move(*folders);
  return out;
}

core::Result<Source> read_export(std::string_view bytes) {
  auto root = read_property_list(bytes);
  if (!root) return core::Error::invalid_input(kNotExport);
  Source out;
  // An export may be a bare array of connections or an object holding them under "connections".
  // Only the object form can carry folders, and lists found under both spellings are joined.
  if (root->kind == Kind::array) {
    out.connections = root->items;
  } else if (root->kind == Kind::dictionary) {
    for (std::string_view key : {"connection_folders", "connectionFolders"}) {
      if (const PropertyValue* f = property_get(*root, key); f && f->kind == Kind::array) {
        out.folders.insert(out.folders.end(), f->items.begin(), f->items.end());
      }
    }
    const PropertyValue* c = property_get(*root, "connections");
    if (!c || c->kind != Kind::array) return core::Error::invalid_input(kNotExport);
    out.connections = c->items;
  } else {
    return core::Error::invalid_input(kNotExport);
  }
  // One entry with a connection type is enough to accept the file. Without this test any JSON
  // array would pass; an empty list is refused for the same reason.
  const bool any = std::any_of(out.connections.begin(), out.connections.end(), [](const PropertyValue& c) {
    return c.kind == Kind::dictionary && !property_text(property_get(c, "connectionType")).empty();
  });
  if (!any) return core::Error::invalid_input(kNotExport);
  return out;
}

// Maps each folder id to its path from the top. With folder 1 "Work" and folder 2 "Prod" under it,
// id 2 gives "Work / Prod".
std::unordered_map<std::int64_t, std::string> folder_paths(const std::vector<PropertyValue>& folders) {
  struct Folder {
    std::string name;
    std::optional<std::int64_t> parent;
  };
  std::unordered_map<std::int64_t, Folder> by_id;
  for (const PropertyValue& f : folders) {
    if (f.kind != Kind::dictionary) continue;
    const PropertyValue* id = property_get(f, "id");
    if (!id || id->kind != Kind::integer) continue;
    auto i = property_integer(id);
    if (!i) continue;
    const PropertyValue* parent = property_get(f, "parentId");
    // If an id occurs twice, the later folder replaces the earlier one.
    by_id[*i] = {property_text(property_get(f, "name")),
                 parent && parent->kind == Kind::integer ? property_integer(parent) : std::nullopt};
  }
  std::unordered_map<std::int64_t, std::string> out;
  for (const auto& [id, folder] : by_id) {
    std::vector<std::string> names;
    std::optional<std::int64_t> at = id;
    // The depth limit also ends the walk when folders name each other as parents. A parent that is
    // not in the list ends it too, and the path starts at the last folder found.
    while (at && names.size() < kMaxFolderDepth) {
      auto it = by_id.find(*at);
      if (it == by_id.end()) break;
      names.push_back(it->second.name);
      at = it->second.parent;
    }
    std::string path;
    // The walk went from the folder up to the top, so the names are joined in reverse.
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += (path.empty() ? "" : " / ") + *n;
    out[id] = std::move(path);
  }
  return out;
}

std::optional<std::string> path_of(const PropertyValue& c, std::string_view key, const std::string& home) {
  const std::string t = property_text(property_get(c, key));
  // An empty text counts as no path, so a file field that is set holds a path the user entered.
  if (t.empty()) return std::nullopt;
  return expand_import_path(home, t, std::nullopt);
}

}  // namespace

// Reads either the main SSH server or the bastion, depending on the prefix. The port key is passed
// separately because the names do not follow one pattern: "sshPort" but "sshBastionHostPort".
std::optional<core::SshHop> read_beekeeper_ssh_hop(const PropertyValue& c, const std::string& home,
                                                   const std::string& prefix, std::string_view port_key,
                                                   std::string_view mode_key) {
  const std::string mode = property_text(property_get(c, mode_key));
  std::optional<std::string> key;
  // The key path is used only in keyfile mode, so one left over from an earlier choice has no
  // effect in other modes.
  if (mode == "keyfile") key = resolve_ssh_key_path(home, property_text(property_get(c, prefix + "Keyfile")), std::nullopt);
  return build_ssh_hop(property_text(property_get(c, prefix + "Host")), property_port(property_get(c, port_key)),
                       property_text(property_get(c, prefix + "Username")),
                       key ? std::optional<std::string_view>(*key) : std::nullopt, mode == "agent");
}

core::Status read_beekeeper_connections(const std::string& chosen, const std::string& home, ImportBatch& batch) {
  const std::string_view names[] = {"app.db"};
  const std::string path = resolve_source_path(chosen, names);
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(path));
  // The signature is 16 bytes including its final zero byte, hence the explicit length. A file
  // without it is tried as an export.
  const bool database = bytes.size() >= 16 && bytes.compare(0, 16, std::string_view("SQLite format 3\0", 16)) == 0;
  Source source;
  if (database) {
    ZV_ASSIGN_OR_RETURN(source, read_database(std::move(bytes), path, batch));
  } else {
    ZV_ASSIGN_OR_RETURN(source, read_export(bytes));
  }
  const auto folders = folder_paths(source.folders);
  for (const PropertyValue& c : source.connections) {
    if (c.kind != Kind::dictionary) continue;
    const std::string name = property_text(property_get(c, "name"));
    if (property_flag(property_get(c, "socketPathEnabled"))) {
      push_skip_note(batch, name, kSocketReason);
      continue;
    }
    if (const PropertyValue* options = property_get(c, "options")) {
      std::optional<PropertyValue> parsed;
      // The options may be JSON text or an already nested object, and both end up in the same
      // form. Text that does not parse is ignored, and the connection is imported from its other
      // fields.
      if (options->kind == Kind::string) {
        if (auto v = core::json::parse(options->text)) parsed = json_to_property_list(*v);
      } else {
        parsed = *options;
      }
      if (parsed && parsed->kind == Kind::dictionary &&
          property_text(property_get(*parsed, "connectionMethod")) == "connectionString") {
        push_skip_note(batch, name, "uses a connection string, which Beekeeper Studio keeps encrypted.");
        continue;
      }
    }
    ImportedConnection r;
    r.name = name;
    r.driver = property_text(property_get(c, "connectionType"));
    r.engine = engine_from_name(r.driver);
    r.host = property_text(property_get(c, "host"));
    r.port = property_port(property_get(c, "port"));
    // For these two engines the database field is a file path, so it is expanded against the home
    // folder; for others it is a plain name.
    const bool file = r.engine == core::EngineKind::sqlite || r.engine == core::EngineKind::duckdb;
    const std::string db = property_text(property_get(c, "defaultDatabase"));
    r.database = file ? expand_import_path(home, db, std::nullopt) : db;
    r.username = property_text(property_get(c, "username"));
    r.read_only = property_flag(property_get(c, "readOnlyMode"));
    if (const PropertyValue* f = property_get(c, "connectionFolderId")) {
      if (auto id = f->kind == Kind::integer ? property_integer(f) : std::nullopt) {
        // An id that no folder has leaves the connection without a folder.
        if (auto it = folders.find(*id); it != folders.end()) r.folder = it->second;
      }
    }
    if (property_flag(property_get(c, "sshEnabled"))) {
      r.ssh = read_beekeeper_ssh_hop(c, home, "ssh", "sshPort", "sshMode");
      // The bastion is looked at only when SSH is enabled, and becomes a jump host beside the main
      // server.
      if (auto bastion = read_beekeeper_ssh_hop(c, home, "sshBastion", "sshBastionHostPort", "sshBastionMode")) {
        r.ssh_jumps.push_back(std::move(*bastion));
      }
    }
    // With SSL off, the certificate paths and the mode keep their defaults, even if the source
    // still holds file names.
    if (property_flag(property_get(c, "ssl"))) {
      r.ca_file = path_of(c, "sslCaFile", home);
      r.client_cert_file = path_of(c, "sslCertFile", home);
      r.client_key_file = path_of(c, "sslKeyFile", home);
      const bool reject = property_flag(property_get(c, "sslRejectUnauthorized"));
      const bool trust = property_flag(property_get(c, "trustServerCertificate"));
      // Without rejection the link is encrypted but unverified. With rejection on, a CA file leads
      // to verify_full for any engine. With no CA file, only SQL Server without the trust flag
      // gets verify_full, and the rest get require.
      if (!reject) {
        r.ssl_mode = core::SslMode::require;
      } else if (r.ca_file) {
        r.ssl_mode = core::SslMode::verify_full;
      } else if (r.engine == core::EngineKind::sqlserver && !trust) {
        r.ssl_mode = core::SslMode::verify_full;
      } else {
        r.ssl_mode = core::SslMode::require;
      }
    }
    batch.connections.push_back(std::move(r));
  }
  return core::ok();
}

}  // namespace zv::store::import

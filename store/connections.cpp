// Folders and saved connections.

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/json/read.h"
#include "core/profile/validate.h"
#include "core/text.h"
#include "store/internal/db.h"
#include "store/internal/log.h"
#include "store/secrets.h"
#include "store/store.h"

namespace zv::store {

using core::Error;
using core::Result;
using core::Status;
using internal::Stmt;

namespace {

// read_row takes these columns by index, 0 for id up to 9 for ssh_secrets, and both connection
// queries splice in this list. A column added in the middle shifts the indexes there, as well as
// the "index: 5" written into its config error.
constexpr std::string_view kConnectionColumns =
    "id, name, folder_id, environment, favorite, config, has_password, created_at, last_used_at, "
    "ssh_secrets";

constexpr std::string_view kNoConnection = "This connection no longer exists.";

// Matches the exact spelling, so "production" in lower case reads as Local. An unknown value never
// makes the row unreadable.
core::Environment environment_from_text(std::string_view t) {
  if (t == "Development") return core::Environment::Development;
  if (t == "Staging") return core::Environment::Staging;
  if (t == "Production") return core::Environment::Production;
  return core::Environment::Local;
}

// A list that is not an array of booleans reads as empty: the marks only
// decide whether a secret is looked up.
std::vector<bool> ssh_secrets_from_text(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<bool> out;
  for (const auto& item : v->items()) {
    // One wrong element empties the whole list instead of being dropped, because a position is a
    // hop number. Dropping the 5 from [5,true] would move the mark of hop 1 to hop 0.
    if (!item.is_bool()) return {};
    out.push_back(item.as_bool());
  }
  return out;
}

// Writes the JSON that ssh_secrets_from_text reads back: {false, true} becomes [false,true], and
// no marks become [].
std::string ssh_secrets_to_text(const std::vector<bool>& marks) {
  std::string out = "[";
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += marks[i] ? "true" : "false";
  }
  out.push_back(']');
  return out;
}

// Converts the row the statement stands on and stops at the first column that fails. The statement
// is not stepped here, so the caller can still read the id from the same row for its error.
Result<ConnectionSummary> read_row(const Stmt& s) {
  ConnectionSummary c;
  ZV_ASSIGN_OR_RETURN(c.id, s.text(0));
  ZV_ASSIGN_OR_RETURN(c.name, s.text(1));
  ZV_ASSIGN_OR_RETURN(c.folder_id, s.opt_text(2));
  ZV_ASSIGN_OR_RETURN(const std::string env, s.text(3));
  c.environment = environment_from_text(env);
  ZV_ASSIGN_OR_RETURN(const std::int64_t fav, s.integer(4));
  c.favorite = fav != 0;
  ZV_ASSIGN_OR_RETURN(const std::string config_text, s.text(5));
  auto config = core::ConnConfig::from_text(config_text);
  // A config that cannot be parsed fails the row, while an odd environment or odd marks fall back
  // to a default.
  if (!config) {
    return storage_error(
        fmt::format("Conversion error from type Text at index: 5, {}", config.error()));
  }
  c.config = std::move(*config);
  ZV_ASSIGN_OR_RETURN(const std::int64_t has_pw, s.integer(6));
  c.has_password = has_pw != 0;
  ZV_ASSIGN_OR_RETURN(c.created_at, s.integer(7));
  // Stays NULL until touch_connection first writes it, since the insert in save_connection leaves
  // this column out.
  ZV_ASSIGN_OR_RETURN(c.last_used_at, s.opt_integer(8));
  ZV_ASSIGN_OR_RETURN(const std::string marks, s.text(9));
  c.ssh_secrets = ssh_secrets_from_text(marks);
  return c;
}

// Names the row, so that the user can delete the one that cannot be read.
Error row_error(const Stmt& s, Error e) {
  // An id that is not text cannot name the row, so the error goes back unchanged.
  if (sqlite3_column_type(s.raw(), 0) != SQLITE_TEXT) return e;
  const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), 0));
  const std::string_view prefix = "Local storage error: ";
  std::string_view rest = e.message;
  // storage_error puts this prefix in front again, so leaving it in would show it twice, once
  // before and once after the connection id.
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return storage_error(fmt::format("connection {}: {}", id != nullptr ? id : "", rest));
}

}  // namespace

// The SSH host counts as a hop after its jumps: two jumps give 3 and a tunnel without jumps gives
// 1. Without a tunnel there are none.
std::size_t ssh_hop_count(const core::ConnConfig& config) {
  return config.ssh ? config.ssh->jumps.size() + 1 : 0;
}

// Hop 1 of connection "abc" gets the key "abc:ssh:1". The database password is stored under the
// bare id, so the two kinds of entry do not collide.
std::string hop_secret_key(std::string_view id, std::size_t hop) {
  return fmt::format("{}:ssh:{}", id, hop);
}

Result<std::vector<Folder>> Store::list_folders() {
  return impl_->locked([](Impl& db) -> Result<std::vector<Folder>> {
    ZV_ASSIGN_OR_RETURN(
        auto s, db.cached("SELECT id, name FROM folders ORDER BY position, name COLLATE NOCASE"));
    std::vector<Folder> out;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      Folder f;
      ZV_ASSIGN_OR_RETURN(f.id, s.text(0));
      ZV_ASSIGN_OR_RETURN(f.name, s.text(1));
      out.push_back(std::move(f));
    }
    return out;
  });
}

// Names need not be unique; each call makes a new folder with its own id. The result is built from
// the values that were written, with the name already trimmed, and is not read back.
Result<Folder> Store::create_folder(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(std::string trimmed, validate_name(name, "Folder"));
  ZV_ASSIGN_OR_RETURN(std::string id, new_id());
  Folder f{std::move(id), std::move(trimmed)};
  ZV_TRY(impl_->locked([&f](Impl& db) -> Status {
    // max() over an empty table is NULL, which coalesce turns into 0, so the first folder gets
    // position 1. Gaps are not filled: after positions 1 and 3 comes 4.
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("INSERT INTO folders (id, name, position) VALUES (?1, ?2, "
                                          "(SELECT coalesce(max(position), 0) + 1 FROM folders))"));
    ZV_TRY(s.bind(1, f.id));
    ZV_TRY(s.bind(2, f.name));
    return s.run();
  }));
  return f;
}

// Takes the id from the caller instead of making one. A known id changes only its name and keeps
// its place in the list, while an unknown id is added at the end.
Status Store::upsert_folder(const Folder& folder) {
  ZV_ASSIGN_OR_RETURN(const std::string name, validate_name(folder.name, "Folder"));
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("INSERT INTO folders (id, name, position) VALUES (?1, ?2, "
                                          "(SELECT coalesce(max(position), 0) + 1 FROM folders)) "
                                          "ON CONFLICT (id) DO UPDATE SET name = ?2"));
    ZV_TRY(s.bind(1, folder.id));
    ZV_TRY(s.bind(2, name));
    return s.run();
  });
}

// An id that matches no folder updates no row and still returns ok.
Status Store::rename_folder(std::string_view id, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(const std::string trimmed, validate_name(name, "Folder"));
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("UPDATE folders SET name = ?2 WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, trimmed));
    return s.run();
  });
}

// Connections in the folder are not deleted by this statement. They remain and read back with no
// folder.
Status Store::delete_folder(std::string_view id) {
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("DELETE FROM folders WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    return s.run();
  });
}

Result<ConnectionSummary> Store::connection(std::string_view id) {
  return impl_->locked([&](Impl& db) -> Result<ConnectionSummary> {
    ZV_ASSIGN_OR_RETURN(
        auto s, db.cached(fmt::format("SELECT {} FROM connections WHERE id = ?1", kConnectionColumns)));
    ZV_TRY(s.bind(1, id));
    ZV_ASSIGN_OR_RETURN(const bool row, s.step());
    // A missing row is its own error kind, so callers can tell a deleted connection from one that
    // cannot be read.
    if (!row) return Error::not_found(kNoConnection);
    auto c = read_row(s);
    // Must run before the statement is stepped again, because row_error reads the id from the
    // current row.
    if (!c) return row_error(s, std::move(c).error());
    return c;
  });
}

Result<std::vector<ConnectionSummary>> Store::list_connections() {
  return impl_->locked([](Impl& db) -> Result<std::vector<ConnectionSummary>> {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached(fmt::format(
                                    "SELECT {} FROM connections ORDER BY name COLLATE NOCASE",
                                    kConnectionColumns)));
    std::vector<ConnectionSummary> out;
    for (;;) {
      ZV_ASSIGN_OR_RETURN(const bool row, s.step());
      if (!row) break;
      auto c = read_row(s);
      // One unreadable row fails the whole list and no partial list is returned. The id in the
      // message is what lets the user remove that row.
      if (!c) return row_error(s, std::move(c).error());
      out.push_back(std::move(*c));
    }
    return out;
  });
}

// Inserts or updates by id, after the config and name have passed their checks. The secrets are
// not handed in: has_password and ssh_secrets only record what the caller has stored, and on an
// update they replace the old values, so an empty list clears the marks.
Result<ConnectionSummary> Store::save_connection(const ConnectionDraft& draft, bool has_password,
                                                 const std::vector<bool>& ssh_secrets) {
  ZV_TRY(core::validate_conn_config(draft.config));
  ZV_ASSIGN_OR_RETURN(const std::string name, validate_name(draft.name, "Connection"));
  const std::string config = draft.config.to_compact_json();
  const std::string marks = ssh_secrets_to_text(ssh_secrets);
  std::string id;
  // A given id need not exist yet, in which case the row is inserted under it. import_connections
  // depends on this, as it stores secrets under an id before there is a row.
  if (draft.id) {
    id = *draft.id;
  } else {
    ZV_ASSIGN_OR_RETURN(id, new_id());
  }
  const std::int64_t now_time = now();
  ZV_TRY(impl_->locked([&](Impl& db) -> Status {
    // created_at is bound as ?8 but missing from the update list, so a second save at time 3000 of
    // a row made at 1000 keeps 1000. last_used_at is in neither list.
    ZV_ASSIGN_OR_RETURN(
        auto s,
        db.cached("INSERT INTO connections (id, name, folder_id, environment, favorite, config, "
                  "has_password, created_at, ssh_secrets) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                  "ON CONFLICT (id) DO UPDATE SET name = ?2, folder_id = ?3, environment = ?4, "
                  "favorite = ?5, config = ?6, has_password = ?7, ssh_secrets = ?9"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, name));
    ZV_TRY(s.bind(3, draft.folder_id));
    ZV_TRY(s.bind(4, core::environment_name(draft.environment)));
    ZV_TRY(s.bind(5, std::int64_t{draft.favorite ? 1 : 0}));
    ZV_TRY(s.bind(6, config));
    ZV_TRY(s.bind(7, std::int64_t{has_password ? 1 : 0}));
    ZV_TRY(s.bind(8, now_time));
    ZV_TRY(s.bind(9, marks));
    return s.run();
  }));
  // Reached only after a successful write, since ZV_TRY returns earlier on an error.
  profile_changed();
  // Reads the stored row back so that the result has the trimmed name and, for an update, the
  // times kept from before.
  return connection(id);
}

Status Store::set_favorite(std::string_view id, bool favorite) {
  // The status is held back so that profile_changed runs before it is returned, whether or not the
  // write worked. An unknown id counts as a successful write of no rows.
  Status written = impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("UPDATE connections SET favorite = ?2 WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, std::int64_t{favorite ? 1 : 0}));
    return s.run();
  });
  profile_changed();
  return written;
}

Status Store::touch_connection(std::string_view id) {
  // The time is taken before waiting for the lock, so a wait does not make the use look later than
  // it was.
  const std::int64_t t = now();
  return impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("UPDATE connections SET last_used_at = ?2 WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    ZV_TRY(s.bind(2, t));
    return s.run();
  });
}

// Deletes by id without reading the config, so a row that list_connections refuses can still be
// removed.
Status Store::delete_connection(std::string_view id) {
  Status written = impl_->locked([&](Impl& db) -> Status {
    ZV_ASSIGN_OR_RETURN(auto s, db.cached("DELETE FROM connections WHERE id = ?1"));
    ZV_TRY(s.bind(1, id));
    return s.run();
  });
  profile_changed();
  return written;
}

namespace {

// An empty string counts as no secret, so no entry is written for it and its mark stays false.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Secrets written for a record that is then skipped are removed again; a
// removal that fails is logged (by entry name, never the secret) and left.
void forget_secrets(SecretStore& secrets, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto r = secrets.remove(key);
    if (!r) {
      internal::log_warn("could not delete the secret {} of a skipped import: {}", key,
                         r.error().message);
    }
  }
}

}  // namespace

core::json::Read<void> read_json(const core::json::Value& v, ConnectionImport& out) {
  namespace json = core::json;
  // Fields are read into a local value first, so out keeps its old content when reading fails.
  ConnectionImport c;
  auto r = json::read_struct(
      v, "ConnectionImport",
      {json::field("name", c.name), json::field_or("folder", c.folder),
       json::field("environment", c.environment), json::field("favorite", c.favorite),
       json::field("config", c.config), json::field_or("secrets", c.secrets)});
  if (!r) return r;
  out = std::move(c);
  return {};
}

// A bad record is skipped and reported, while a failure to list or create folders ends the import
// with an error. No transaction spans the records, so those saved before such an error stay saved.
// With a null secrets pointer records are imported with no password flag and no marks.
Result<ConnectionImportReport> Store::import_connections(std::span<const ConnectionImport> records,
                                                         SecretStore* secrets) {
  ZV_ASSIGN_OR_RETURN(std::vector<Folder> folders, list_folders());
  ConnectionImportReport report;
  auto skip = [&report](const ConnectionImport& rec, const Error& e) {
    report.skipped.push_back(fmt::format("{}: {}", core::message_excerpt(rec.name), e.message));
  };

  for (const ConnectionImport& rec : records) {
    // save_connection makes the same checks, but by then a folder and secrets could already exist
    // for a record that is refused.
    if (auto v = core::validate_conn_config(rec.config); !v) {
      skip(rec, v.error());
      continue;
    }
    // Before any folder or secret is written for it.
    if (auto n = validate_name(rec.name, "Connection"); !n) {
      skip(rec, n.error());
      continue;
    }

    std::optional<std::string> folder_id;
    if (rec.folder) {
      // A blank folder name means no folder. The comparison is exact after trimming, so "  Team  "
      // joins "Team" but "team" gets a folder of its own.
      const std::string_view wanted = core::trim_unicode_space(*rec.folder);
      if (!wanted.empty()) {
        for (const Folder& f : folders) {
          if (f.name == wanted) {
            folder_id = f.id;
            break;
          }
        }
        if (!folder_id) {
          // An error here leaves the whole import, unlike the other failures in this loop.
          ZV_ASSIGN_OR_RETURN(Folder created, create_folder(wanted));
          folder_id = created.id;
          // Later records search this list too; without the new entry two records for "Team" would
          // create two folders.
          folders.push_back(std::move(created));
        }
      }
    }

    // The id is needed before the row exists, because the secret keys are built from it.
    auto id = new_id();
    if (!id) {
      skip(rec, id.error());
      continue;
    }

    std::vector<std::string> written;
    bool has_password = false;
    // One mark per hop of the config, whatever the number of secrets in the record. Extra secrets
    // are ignored and missing ones leave their mark false.
    std::vector<bool> marks(ssh_hop_count(rec.config), false);
    std::optional<Error> failed;
    // Secrets go in before the row, so a saved row marks only those whose write succeeded. The
    // keys in written are what must be undone if a later step fails.
    if (secrets != nullptr) {
      if (present(rec.secrets.password)) {
        if (auto r = secrets->set(*id, *rec.secrets.password); r) {
          written.push_back(*id);
          has_password = true;
        } else {
          failed = r.error();
        }
      }
      // The first failed write, of the password or of a hop, ends the loop, as the record will be
      // skipped anyway.
      for (std::size_t hop = 0; !failed && hop < marks.size(); ++hop) {
        if (hop >= rec.secrets.ssh.size() || !present(rec.secrets.ssh[hop])) continue;
        const std::string key = hop_secret_key(*id, hop);
        if (auto r = secrets->set(key, *rec.secrets.ssh[hop]); r) {
          written.push_back(key);
          marks[hop] = true;
        } else {
          failed = r.error();
        }
      }
    }

    if (!failed) {
      ConnectionDraft draft{*id, rec.name, folder_id, rec.environment, rec.favorite, rec.config};
      auto saved = save_connection(draft, has_password, marks);
      if (saved) {
        ++report.imported;
        if (saved->has_password) ++report.with_password;
        continue;
      }
      failed = saved.error();
    }
    // Only failures arrive here, as a successful save has continued with the next record. Each
    // path to this point has set failed, so reading it below is valid.
    if (secrets != nullptr) forget_secrets(*secrets, written);
    skip(rec, *failed);
  }
  return report;
}

}  // namespace zv::store

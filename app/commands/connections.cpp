#include "app/commands/connections.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "app/connector.h"
#include "app/log.h"
#include "app/state.h"
#include "core/engine.h"
#include "core/file_io.h"
#include "core/profile/validate.h"
#include "core/redact.h"
#include "store/memory_secret_store.h"
#include "store/secrets.h"
#include "store/store.h"

namespace zv::app {
namespace {

constexpr std::string_view kLog = "zorvantis_lib::commands::connections";

using core::PasswordChange;

template <class T>
Reply answer_or_error(const core::Result<T>& r, std::string (*write)(const T&)) {
  if (!r) return Reply::error(r.error());
  return Reply::answer(write(*r));
}

Reply null_or_error(const core::Status& s) {
  if (!s) return Reply::error(s.error());
  return Reply::answer("null");
}

std::string summary_json(const ConnectionSummary& s) { return to_json(s); }

std::string folder_json(const Folder& f) {
  std::string out;
  core::json::Writer w(out);
  write_json(w, f);
  return out;
}

// One credential entry the save touched, with what it held before where that
// is known, so that a failed save can put it back.
struct Touched {
  std::string entry;
  bool written = false;               // set, else deleted
  bool before_known = false;          // `before` was read successfully
  std::optional<std::string> before;  // the secret it held
};

// Puts the touched entries back in reverse order. Best effort: a failure is
// logged (without the secret) and the next entry is tried.
void undo_secret_changes(store::SecretStore& secrets, const std::vector<Touched>& touched) {
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    core::Status s = core::ok();
    if (it->before_known && it->before) {
      s = secrets.set(it->entry, *it->before);
    } else if (it->written) {
      s = secrets.remove(it->entry);
    } else {
      continue;  // deleted, and nothing is known to restore
    }
    if (!s) {
      log(kLog, LogLevel::warn, "could not undo a secret change of a failed save: {}",
          s.error().message);
    }
  }
}

bool keeps(const PasswordChange& c) { return c.action == PasswordChange::Action::keep; }

bool writes(const PasswordChange& c) {
  return c.action == PasswordChange::Action::set && !c.value.empty();
}

// The row's flags say which entries exist: removing one it does not flag
// needs no credential store, so such a connection works without a keyring.
bool touches_secret_store(const PasswordChange& change, bool stored_before) {
  if (keeps(change)) return false;
  return writes(change) || stored_before;
}

}  // namespace

core::Result<std::shared_ptr<store::Store>> require_store(App& app) {
  if (!app.state || !app.state->store()) {
    return core::Error::storage("Local storage error: the application database is not open.");
  }
  return app.state->store();
}

core::Result<std::shared_ptr<store::SecretStore>> require_secrets(App& app) {
  if (!app.state || !app.state->secrets()) {
    return core::Error::keychain("No credential store is available in this build.");
  }
  return app.state->secrets();
}

core::Result<ConnectionSummary> saved_connection(App& app, std::string_view id) {
  ZV_ASSIGN_OR_RETURN(auto st, require_store(app));
  std::string key(id);
  return blocking<ConnectionSummary>(app, [st, key] { return st->connection(key); });
}

core::Result<bool> store_secret_change(App& app, const std::string& entry,
                                       const PasswordChange& change, bool stored_before) {
  if (keeps(change)) return stored_before;
  if (!touches_secret_store(change, stored_before)) return false;  // nothing stored to remove
  ZV_ASSIGN_OR_RETURN(auto secrets, require_secrets(app));
  if (change.action == PasswordChange::Action::set && !change.value.empty()) {
    std::string value = change.value;
    ZV_TRY(blocking<void>(app, [secrets, entry, value] { return secrets->set(entry, value); }));
    return true;
  }
  ZV_TRY(blocking<void>(app, [secrets, entry] { return secrets->remove(entry); }));
  return false;
}

// The secrets a draft types: those a save would store.
static ConnectionSecrets typed_secrets(const ConnectionDraft& draft) {
  auto typed = [](const PasswordChange& c) {
    return c.action == PasswordChange::Action::set ? std::optional<std::string>(c.value)
                                                   : std::optional<std::string>();
  };
  ConnectionSecrets out;
  out.password = typed(draft.password);
  for (std::size_t i = 0; i < draft.hop_count(); ++i) out.ssh.push_back(typed(draft.hop_secret(i)));
  return out;
}

core::Result<ConnectionSummary> save_draft(App& app, const ConnectionDraft& draft) {
  // Every refusal comes before the first secret changes.
  ZV_TRY(core::validate_conn_config(draft.config));
  // A secret that connecting refuses is not stored: Save says what Test and connect would.
  ZV_TRY(check_connection_secrets(draft.config, typed_secrets(draft)));
  ZV_TRY(store::validate_name(draft.name, "Connection"));
  ZV_ASSIGN_OR_RETURN(auto st, require_store(app));
  std::optional<ConnectionSummary> before;
  std::string id;
  if (draft.id) {
    ZV_ASSIGN_OR_RETURN(before, saved_connection(app, *draft.id));
    id = *draft.id;
  } else {
    ZV_ASSIGN_OR_RETURN(id, store::new_id());
  }
  if (draft.folder_id) {
    ZV_ASSIGN_OR_RETURN(auto folders, blocking<std::vector<store::Folder>>(
                                          app, [st] { return st->list_folders(); }));
    bool found = std::any_of(folders.begin(), folders.end(),
                             [&](const store::Folder& f) { return f.id == *draft.folder_id; });
    if (!found) return core::Error::not_found("This folder no longer exists.");
  }

  const std::size_t hops = draft.hop_count();
  const std::size_t hops_before = before ? before->ssh_secrets.size() : 0;
  auto hop_flag_before = [&](std::size_t i) {
    return before && i < before->ssh_secrets.size() && before->ssh_secrets[i];
  };
  bool secrets_touched = touches_secret_store(draft.password, before && before->has_password);
  for (std::size_t i = 0; i < hops; ++i) {
    secrets_touched =
        secrets_touched || touches_secret_store(draft.hop_secret(i), hop_flag_before(i));
  }
  for (std::size_t i = hops; i < hops_before; ++i)
    secrets_touched = secrets_touched || hop_flag_before(i);
  std::shared_ptr<store::SecretStore> secrets;
  if (secrets_touched) {
    ZV_ASSIGN_OR_RETURN(secrets, require_secrets(app));
  }

  std::vector<Touched> touched;
  auto undo = [&] {
    if (secrets && !touched.empty()) undo_secret_changes(*secrets, touched);
  };
  // Applies one change, first reading what an existing connection kept there.
  auto change = [&](const std::string& entry, const PasswordChange& c,
                    bool flag_before) -> core::Result<bool> {
    if (!touches_secret_store(c, flag_before)) return keeps(c) && flag_before;
    Touched t{entry, writes(c), false, std::nullopt};
    if (flag_before) {
      auto old = read_secret(app, entry);
      if (old) {
        t.before_known = true;
        t.before = std::move(*old);
      } else {
        log(kLog, LogLevel::warn, "could not read a secret before replacing it: {}",
            old.error().message);
      }
    }
    auto r = store_secret_change(app, entry, c, flag_before);
    // A failed write may still have changed the entry: undo it too.
    touched.push_back(std::move(t));
    return r;
  };

  auto applied = [&]() -> core::Result<store::ConnectionSummary> {
    ZV_ASSIGN_OR_RETURN(bool has_password,
                        change(id, draft.password, before && before->has_password));
    std::vector<bool> flags;
    for (std::size_t i = 0; i < hops; ++i) {
      ZV_ASSIGN_OR_RETURN(
          bool f, change(store::hop_secret_key(id, i), draft.hop_secret(i), hop_flag_before(i)));
      flags.push_back(f);
    }
    for (std::size_t i = hops; i < hops_before; ++i) {
      ZV_TRY(change(store::hop_secret_key(id, i), PasswordChange{PasswordChange::Action::clear, {}},
                    before->ssh_secrets[i]));
    }
    // The stored part of the draft, under the id the save settled on.
    store::ConnectionDraft row = draft;
    row.id = id;
    return blocking<store::ConnectionSummary>(app, [st, row, has_password, flags] {
      return st->save_connection(row, has_password, flags);
    });
  }();
  if (!applied) {
    undo();
    return std::move(applied).error();
  }
  return std::move(*applied);
}

std::string engine_list_json(const AppState& state) {
  std::string out = "[";
  bool first = true;
  for (const core::EngineDescriptor& d : core::engine_descriptors()) {
    if (!first) out += ',';
    first = false;
    auto adapter = state.adapter(d.kind);
    core::write_engine_list_entry(out, d.kind, adapter != nullptr,
                                  adapter ? adapter->features() : core::EngineFeatures{});
  }
  out += ']';
  return out;
}

namespace commands {

Reply list_connections(CommandContext& ctx) {
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto store = *st;
  auto list = blocking<ConnectionList>(ctx.app, [store]() -> core::Result<ConnectionList> {
    ZV_ASSIGN_OR_RETURN(auto rows, store->list_connections());
    ZV_ASSIGN_OR_RETURN(auto folders, store->list_folders());
    ConnectionList out;
    out.connections = std::move(rows);
    out.folders = std::move(folders);
    return out;
  });
  if (!list) return Reply::error(list.error());
  return Reply::answer(list->to_json());
}

Reply save_connection(CommandContext& ctx) {
  auto draft = ctx.args.required<ConnectionDraft>("draft");
  if (!draft) return Reply::text(draft.error());
  return answer_or_error<ConnectionSummary>(save_draft(ctx.app, *draft), &summary_json);
}

Reply duplicate_connection(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto source = saved_connection(ctx.app, *id);
  if (!source) return Reply::error(source.error());
  auto secrets = load_connection_secrets(ctx.app, *source);
  if (!secrets) return Reply::error(secrets.error());
  auto set_or_clear = [](const std::optional<std::string>& s) {
    if (s && !s->empty()) return PasswordChange{PasswordChange::Action::set, *s};
    return PasswordChange{PasswordChange::Action::clear, {}};
  };
  ConnectionDraft copy;
  copy.name = fmt::format("{} copy", source->name);
  copy.folder_id = source->folder_id;
  copy.environment = source->environment;
  copy.favorite = false;
  copy.config = source->config;
  copy.password = set_or_clear(secrets->password);
  for (const auto& s : secrets->ssh) copy.ssh_secrets.push_back(set_or_clear(s));
  return answer_or_error<ConnectionSummary>(save_draft(ctx.app, copy), &summary_json);
}

Reply delete_connection(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto saved = saved_connection(ctx.app, *id);
  if (!saved) return Reply::error(saved.error());
  // Only the entries the row flags: one that holds no secret is deleted
  // without a keyring.
  std::vector<std::string> entries;
  if (saved->has_password) entries.push_back(*id);
  for (std::size_t i = 0; i < saved->ssh_secrets.size(); ++i) {
    if (saved->ssh_secrets[i]) entries.push_back(store::hop_secret_key(*id, i));
  }
  if (!entries.empty()) {
    auto secrets = require_secrets(ctx.app);
    if (!secrets) return Reply::error(secrets.error());
    auto s = *secrets;
    auto removed = blocking<void>(ctx.app, [s, entries]() -> core::Status {
      for (const std::string& e : entries) ZV_TRY(s->remove(e));
      return core::ok();
    });
    if (!removed) return Reply::error(removed.error());
  }
  auto st = *require_store(ctx.app);
  std::string key = *id;
  return null_or_error(blocking<void>(ctx.app, [st, key] { return st->delete_connection(key); }));
}

Reply set_favorite(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto favorite = ctx.args.required<bool>("favorite");
  if (!favorite) return Reply::text(favorite.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  return null_or_error(blocking<void>(
      ctx.app, [s = *st, key = *id, f = *favorite] { return s->set_favorite(key, f); }));
}

Reply create_folder(CommandContext& ctx) {
  auto name = ctx.args.required<std::string>("name");
  if (!name) return Reply::text(name.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto f = blocking<store::Folder>(ctx.app, [s = *st, n = *name] { return s->create_folder(n); });
  if (!f) return Reply::error(f.error());
  return Reply::answer(folder_json(*f));
}

Reply rename_folder(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto name = ctx.args.required<std::string>("name");
  if (!name) return Reply::text(name.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  return null_or_error(blocking<void>(
      ctx.app, [s = *st, key = *id, n = *name] { return s->rename_folder(key, n); }));
}

Reply delete_folder(CommandContext& ctx) {
  auto id = ctx.args.required<std::string>("id");
  if (!id) return Reply::text(id.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  return null_or_error(
      blocking<void>(ctx.app, [s = *st, key = *id] { return s->delete_folder(key); }));
}

Reply list_engines(CommandContext& ctx) {
  if (!ctx.app.state)
    return Reply::error(core::Error::internal("The application state is not set up."));
  return Reply::answer(engine_list_json(*ctx.app.state));
}

Reply app_info(CommandContext&) {
  // The platform this binary was built for.
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  std::string out;
  core::json::Writer w(out);
  w.begin_object()
      .member("name", kAppName)
      .member("version", kAppVersion)
      .member("os", os)
      .member("arch", arch)
      .end_object();
  return Reply::answer(out);
}

Reply keychain_status(CommandContext& ctx) {
  auto secrets = require_secrets(ctx.app);
  store::KeychainStatus status;
  if (!secrets) {
    status.backend = "none";
    status.detail = secrets.error().message;
  } else {
    auto probed = blocking<store::KeychainStatus>(
        ctx.app, [s = *secrets]() -> core::Result<store::KeychainStatus> { return s->probe(); });
    if (!probed) return Reply::error(probed.error());
    status = *probed;
  }
  std::string out;
  core::json::Writer w(out);
  w.begin_object()
      .member("available", status.available)
      .member("backend", std::string_view(status.backend));
  w.key("detail");
  if (status.detail) {
    w.string(*status.detail);
  } else {
    w.null();
  }
  w.end_object();
  return Reply::answer(out);
}

}  // namespace commands
}  // namespace zv::app

// Connection export file.
namespace zv::app {
namespace {

constexpr std::string_view kExportFormat = "zorvantis-connections";
constexpr std::uint32_t kExportVersion = 1;
constexpr std::string_view kExportTooLarge = "The file is too large to be a connection export.";

// The folder name and profile of one saved connection as the file holds them:
// no id, times or secret flags, and no secret-like property.
ConnectionImport export_entry(const store::ConnectionSummary& c,
                              const std::vector<store::Folder>& folders) {
  ConnectionImport out;
  out.name = c.name;
  if (c.folder_id) {
    auto f = std::find_if(folders.begin(), folders.end(),
                          [&](const store::Folder& x) { return x.id == *c.folder_id; });
    if (f != folders.end()) out.folder = f->name;
  }
  out.environment = c.environment;
  out.favorite = c.favorite;
  out.config = c.config;
  for (auto it = out.config.properties.begin(); it != out.config.properties.end();) {
    if (core::is_secret_name(it->first)) {
      log(kLog, LogLevel::info, "left the secret-like property {} out of the export", it->first);
      it = out.config.properties.erase(it);
      continue;
    }
    // A value can carry a secret of its own, as a URL with a password or an
    // option list with "sslpassword=..." does; the names that count are the
    // ones that count for properties.
    std::string masked = core::redact_secrets(core::redact_secret_pairs(it->second));
    if (masked != it->second) {
      log(kLog, LogLevel::info, "masked a secret inside the property {} of the export", it->first);
      it->second = std::move(masked);
    }
    ++it;
  }
  return out;
}

}  // namespace

core::Result<std::vector<ConnectionImport>> read_connection_export(std::string_view text) {
  auto refused = [](std::string_view why) {
    return core::Error::invalid_input(
        fmt::format("This is not a Zorvantis connection export: {}", why));
  };
  auto parsed = core::json::parse(text);
  if (!parsed) return refused(parsed.error().text(text));
  std::string format;
  std::uint32_t version = 0;
  std::vector<ConnectionImport> connections;
  core::json::StructOptions opts;
  opts.allow_array = false;
  auto r = core::json::read_struct(
      *parsed, "ExportFile",
      {core::json::field("format", format), core::json::field("version", version),
       core::json::field("connections", connections)},
      opts);
  if (!r) return refused(r.error().text(text));
  if (format != kExportFormat || version != kExportVersion) {
    return core::Error::invalid_input("This is not a Zorvantis connection export (version 1).");
  }
  // A file never brings secrets in, whatever it holds.
  for (auto& c : connections) c.secrets = core::ImportSecrets{};
  return connections;
}

namespace commands {

Reply export_connections(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  auto ids = ctx.args.optional<std::vector<std::string>>("ids");
  if (!ids) return Reply::text(ids.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto written = blocking<std::uint64_t>(
      ctx.app, [store = *st, p = *path, ids = *ids]() -> core::Result<std::uint64_t> {
        ZV_ASSIGN_OR_RETURN(auto folders, store->list_folders());
        ZV_ASSIGN_OR_RETURN(auto rows, store->list_connections());
        std::vector<ConnectionImport> entries;
        for (const auto& c : rows) {
          if (ids && std::find(ids->begin(), ids->end(), c.id) == ids->end()) continue;
          entries.push_back(export_entry(c, folders));
        }
        core::WriteOptions options;
        options.new_file_mode = 0600;
        ZV_TRY(core::write_file_atomic(p, serialize_connection_export(entries), options));
        return entries.size();
      });
  if (!written) return Reply::error(written.error());
  return Reply::answer(std::to_string(*written));
}

Reply import_connections(CommandContext& ctx) {
  auto path = ctx.args.required<std::string>("path");
  if (!path) return Reply::text(path.error());
  if (auto s = core::check_dialog_path(*path); !s) return Reply::error(s.error());
  auto st = require_store(ctx.app);
  if (!st) return Reply::error(st.error());
  auto report = blocking<store::ConnectionImportReport>(
      ctx.app, [store = *st, p = *path]() -> core::Result<store::ConnectionImportReport> {
        ZV_ASSIGN_OR_RETURN(core::UserFile file,
                            core::open_source_file(p, core::kImportCopyAdvice));
        ZV_ASSIGN_OR_RETURN(std::string text,
                            core::read_user_file(file, p, kMaxExportFileBytes, kExportTooLarge));
        ZV_ASSIGN_OR_RETURN(auto entries, read_connection_export(text));
        std::vector<store::ConnectionImport> records;
        records.reserve(entries.size());
        for (auto& e : entries) {
          records.push_back(store::ConnectionImport{std::move(e.name), std::move(e.folder),
                                                    e.environment, e.favorite, std::move(e.config),
                                                    core::ImportSecrets{}});
        }
        // A store of its own that dies with this call: nothing can reach the
        // credential store, even if a record still carried a secret.
        store::MemorySecretStore scratch;
        return store->import_connections(records, &scratch);
      });
  if (!report) return Reply::error(report.error());
  return Reply::answer(to_json(*report));
}

}  // namespace commands
}  // namespace zv::app

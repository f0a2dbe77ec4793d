#include "app/commands/session.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/commands/connections.h"
#include "app/commands/query.h"
#include "app/connector.h"
#include "app/log.h"
#include "app/records/accounts.h"
#include "app/records/keys.h"
#include "app/records/schema.h"
#include "app/state.h"
#include "core/accounts.h"
#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/file_io.h"
#include "core/key_store.h"
#include "core/profile/text.h"
#include "core/table_actions.h"
#include "core/text.h"
#include "ssh/known_hosts.h"
#include "store/store.h"

namespace zv::app {
namespace {

std::string table_actions_json(core::SqlFlavor flavor, core::EngineKind engine) {
  return to_json(core::table_actions(flavor, engine));
}

core::Error no_state() { return core::Error::internal("The application state is not set up."); }

bool mentions_password(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("password") != std::string::npos;
}

// How long disconnect waits for the session's other holders to let go: a
// command unwinding after its answer takes microseconds, and one that ignores
// the close (a statement its server cannot stop) is not waited for.
constexpr auto kLastHoldWait = std::chrono::milliseconds(250);

void close_quietly(const std::shared_ptr<SessionEntry>& entry) {
  if (!entry || !entry->session()) return;
  auto s = entry->session()->close();
  if (!s)
    log(kSessionLog, LogLevel::debug, "closing a replaced session failed: {}", s.error().message);
}

}  // namespace

core::Error missing_password_error(core::Error e) {
  if (e.kind != core::ErrorKind::auth && !mentions_password(e.message)) return e;
  core::Error out;
  out.kind = e.kind;
  out.code = std::move(e.code);
  out.hint = std::move(e.hint);
  out.position = e.position;
  out.message = "No password is saved for this connection.";
  out.with_detail(e.message);
  out.action = "Edit the connection and enter its password.";
  return out;
}

std::optional<std::string> tls_warning(const core::ConnConfig& p,
                                       const std::optional<core::TlsInfo>& tls) {
  if (p.engine == core::EngineKind::sqlite || p.engine == core::EngineKind::duckdb)
    return std::nullopt;
  // The session checked the server's certificate whatever the mode asked (a
  // public cloud endpoint): nothing to warn about.
  if (tls && tls->verified) return std::nullopt;
  const bool tunnel = p.ssh.has_value();
  if ((p.host == "localhost" || p.host == "127.0.0.1" || p.host == "::1") && !tunnel)
    return std::nullopt;
  switch (p.ssl_mode) {
    case core::SslMode::disable:
      if (tunnel) return std::nullopt;
      return "TLS is off: passwords and data cross the network unencrypted.";
    case core::SslMode::prefer:
      return "TLS is optional: the connection may fall back to plain text.";
    case core::SslMode::require:
      return "The server certificate is not verified, so the server's identity is not checked.";
    case core::SslMode::verify_ca:
    case core::SslMode::verify_full:
      return std::nullopt;
  }
  return std::nullopt;
}

// A DuckDB file open for writing keeps its log and spill folder beside it
// (NAME.wal, NAME.tmp): where another user can create names beside it, or
// change a folder on the way to it (one of theirs, or one open to writers
// without the sticky bit), they can put files where DuckDB keeps its log.
static std::optional<std::string> shared_folder_warning(const core::ConnConfig& p) {
  if (p.engine != core::EngineKind::duckdb || p.read_only) return std::nullopt;
  const std::string path(core::ptext::trim_unicode(p.database));
  if (path.empty() || path == ":memory:") return std::nullopt;
  auto held = core::walk_path(path, core::PathEnd::name);
  if (!held || !held->shared) return std::nullopt;
  const std::string folder = std::filesystem::path(held->reached).parent_path().string();
  const struct stat& st = held->parent_info;
  const bool own_folder_open =
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (own_folder_open) {
    return fmt::format(
        "Other users can create files in {}, beside this database: they could put files where "
        "DuckDB keeps its log. Keep the database in a folder only you can write.",
        core::message_excerpt(folder));
  }
  return fmt::format(
      "Other users can change a folder on the way to {}: they could move it and put files "
      "where DuckDB keeps its log. Keep the database in a folder only you can write.",
      core::message_excerpt(folder));
}

core::Result<SessionOpened> open_session(App& app, std::string session_id,
                                         std::string_view connection_id) {
  ZV_ASSIGN_OR_RETURN(ConnectionSummary saved, saved_connection(app, connection_id));
  ZV_ASSIGN_OR_RETURN(ConnectionSecrets secrets, load_connection_secrets(app, saved));
  const bool no_password = !secrets.password.has_value();
  auto opened = connect_with_retry(app, saved.config, secrets);
  if (!opened) {
    if (no_password) return missing_password_error(std::move(opened).error());
    return std::move(opened).error();
  }

  SessionOpened answer;
  answer.session_id = session_id;
  const core::Session& session = *opened->session;
  answer.server = session.info();
  auto adapter = find_adapter(*app.state, saved.config.engine);
  if (!adapter) {
    (void)opened->session->close();
    if (opened->tunnel) opened->tunnel->close();
    return std::move(adapter).error();
  }
  answer.capabilities = (*adapter)->features();
  answer.capabilities.transactions = session_has_transactions(adapter->get(), *opened->session);
  answer.flavor = session.dialect().flavor();
  if (core::DocumentStore* documents = opened->session->documents()) {
    answer.documents_json = documents_to_json(&documents->profile());
  }
  if (core::UserAdmin* users = opened->session->users()) answer.users_json = users_to_json(users->profile());
  if (core::KeyStore* keys = opened->session->keys()) answer.keys_json = keys_to_json(keys->profile());
  answer.tunneled = opened->tunnel != nullptr;
  answer.insecure = tls_warning(saved.config, answer.server.tls);
  if (!answer.insecure) answer.insecure = shared_folder_warning(saved.config);
  answer.table_actions_json = table_actions_json(answer.flavor, saved.config.engine);

  auto entry =
      std::make_shared<SessionEntry>(std::string(connection_id), opened->session, opened->tunnel,
                                     saved.config.options.idle_timeout_mins, app.state->clock());
  // The replaced session is closed only after the new one is in the table,
  // so commands never find the id empty during a reconnect.
  std::shared_ptr<SessionEntry> old =
      app.state->insert_session(std::move(session_id), std::move(entry));
  close_quietly(old);
  old.reset();

  // The session is registered: answering an error now would leave it open
  // under an id the front end never learns, so a failed stamp is only logged.
  auto st = require_store(app);
  core::Status touched =
      st ? blocking<void>(
               app, [s = *st, id = std::string(connection_id)] { return s->touch_connection(id); })
         : core::Status(st.error());
  if (!touched)
    log(kSessionLog, LogLevel::warn, "could not record the connection's last use: {}",
        touched.error().message);

  answer.connection = std::move(saved);
  return answer;
}

namespace commands {

Reply connect(CommandContext& ctx) {
  auto connection_id = ctx.args.required<std::string>("connectionId");
  if (!connection_id) return Reply::text(connection_id.error());
  auto session_id = store::new_id();
  if (!session_id) return Reply::error(session_id.error());
  auto opened = open_session(ctx.app, std::move(*session_id), *connection_id);
  if (!opened) return Reply::error(opened.error());
  return Reply::answer(opened->to_json());
}

Reply reconnect(CommandContext& ctx) {
  auto session_id = ctx.args.required<std::string>("sessionId");
  if (!session_id) return Reply::text(session_id.error());
  auto connection_id = ctx.args.required<std::string>("connectionId");
  if (!connection_id) return Reply::text(connection_id.error());
  if (!ctx.app.state) return Reply::error(no_state());
  // Read past the tunnel check: a session whose tunnel died still belongs to
  // its connection, and only that connection may replace it.
  std::optional<std::string> owner = ctx.app.state->session_connection_id(*session_id);
  if (owner && *owner != *connection_id) {
    return Reply::error(core::Error::invalid_input("This session belongs to another connection."));
  }
  auto opened = open_session(ctx.app, *session_id, *connection_id);
  if (!opened) return Reply::error(opened.error());
  return Reply::answer(opened->to_json());
}

Reply test_connection(CommandContext& ctx) {
  auto draft = ctx.args.required<ConnectionDraft>("draft");
  if (!draft) return Reply::text(draft.error());
  auto secrets = resolve_draft_secrets(ctx.app, *draft);
  if (!secrets) return Reply::error(secrets.error());
  auto info = test_with_retry(ctx.app, draft->config, *secrets);
  if (!info) {
    core::Error e = std::move(info).error();
    // A DuckDB file the test found missing is made by the connect, which then
    // warns about its folder: the test says so now.
    if (e.kind == core::ErrorKind::storage && !e.hint) {
      e.hint = shared_folder_warning(draft->config);
    }
    return Reply::error(e);
  }
  std::string out;
  core::json::Writer w(out);
  core::write_server_info(w, *info);
  return Reply::answer(out);
}

Reply trust_host_key(CommandContext& ctx) {
  auto host = ctx.args.required<std::string>("host");
  if (!host) return Reply::text(host.error());
  auto port = ctx.args.required<std::uint16_t>("port");
  if (!port) return Reply::text(port.error());
  auto fingerprint = ctx.args.required<std::string>("fingerprint");
  if (!fingerprint) return Reply::text(fingerprint.error());
  if (!ctx.app.state) return Reply::error(no_state());
  std::shared_ptr<ssh::KnownHosts> known = ctx.app.state->host_keys();
  if (!known) return Reply::error(core::Error::internal("The SSH host-key store is not set up."));
  auto trusted = blocking<void>(ctx.app, [known, h = *host, p = *port, f = *fingerprint] {
    return known->trust(h, p, f);
  });
  if (!trusted) return Reply::error(trusted.error());
  return Reply::answer("null");
}

Reply draft_databases(CommandContext& ctx) {
  auto draft = ctx.args.required<ConnectionDraft>("draft");
  if (!draft) return Reply::text(draft.error());
  if (!ctx.app.state) return Reply::error(no_state());
  auto secrets = resolve_draft_secrets(ctx.app, *draft);
  if (!secrets) return Reply::error(secrets.error());
  auto adapter = find_adapter(*ctx.app.state, draft->config.engine);
  if (!adapter) return Reply::error(adapter.error());
  core::ConnectionRequest request;
  request.profile = std::make_shared<const core::ConnConfig>(draft->config);
  request.password = secrets->password.value_or("");
  auto names = (*adapter)->list_databases(request);
  if (!names) return Reply::error(names.error());
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const std::string& n : *names) w.string(n);
  w.end_array();
  return Reply::answer(out);
}

Reply disconnect(CommandContext& ctx) {
  auto session_id = ctx.args.required<std::string>("sessionId");
  if (!session_id) return Reply::text(session_id.error());
  if (!ctx.app.state) return Reply::error(no_state());
  std::shared_ptr<SessionEntry> entry = ctx.app.state->remove_session(*session_id);
  close_quietly(entry);
  // A command of the session that is still unwinding holds the entry, and
  // with it the session, whose last holder frees what close leaves to its
  // destructor (an embedded engine's files): the answer waits, a while at
  // most, until this is the last hold, so that it goes first.
  const auto give_up = std::chrono::steady_clock::now() + kLastHoldWait;
  while (entry && entry.use_count() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  entry.reset();
  return Reply::answer("null");
}

}  // namespace commands
}  // namespace zv::app

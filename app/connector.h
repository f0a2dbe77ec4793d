#pragma once

// The one road from a connection profile to an open engine session: profile
// check, TLS file check, the engine's adapter, then attempts (cloud sign-in
// token, SSH tunnel, the engine's connect), repeated after network and
// time-out failures with growing waits. Also the secrets a connect needs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/cloud_auth.h"
#include "app/records/connection.h"
#include "app/state.h"
#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::app {

inline constexpr std::string_view kConnectorLog = "zorvantis_lib::connector";

/// The secrets of one connection: the password and one entry per SSH hop
/// (an entry past the end counts as none).
struct ConnectionSecrets {
  std::optional<std::string> password;
  std::vector<std::optional<std::string>> ssh;
};

/// An open session and the tunnel it runs through (null without SSH). The
/// tunnel must live as long as the session.
struct OpenedSession {
  std::shared_ptr<core::Session> session;
  std::shared_ptr<Tunnel> tunnel;
};

/// What the connector takes from its surroundings; tests replace it.
struct ConnectorEnv {
  /// Waits between attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Where cloud tools are found and how long they may run.
  CloudToolSettings tools;
};

/// The environment of the run: a real sleep and the tools of PATH.
ConnectorEnv default_connector_env();
/// A copy of the environment in force.
ConnectorEnv connector_env();
/// Replaces the environment in force (tests; not for use while connects run).
void set_connector_env(ConnectorEnv env);

/// Refuses, as `invalid_input` naming the field (never showing the secret), a
/// password, token or SSH hop secret that holds a NUL character: the drivers
/// and sign-in messages that carry them read C strings, which end there, so
/// the rest would be cut off and a different secret sent.
core::Status check_connection_secrets(const core::ConnConfig& profile,
                                      const ConnectionSecrets& secrets);

/// The wait after failed attempt `n` (from 1): 500 ms doubled per attempt, at
/// most 8000 ms.
std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt);

/// The adapter registered for `kind`, or unsupported "{} is not available in
/// this build yet." with the engine's display name.
core::Result<std::shared_ptr<core::Adapter>> find_adapter(const AppState& state,
                                                          core::EngineKind kind);

/// Opens a session for `profile`: up to `connect_retries` + 1 attempts, the
/// failures of kind network and timeout retried after `retry_delay` (each
/// logged as "connect failed, retrying" with `attempt` and `delay`), any other
/// failure answered at once. Every attempt starts from scratch.
core::Result<OpenedSession> connect_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets,
                                               const ConnectorEnv& env);
core::Result<OpenedSession> connect_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets);

/// Tests `profile` with the checks, sign-in token, tunnel and retries of
/// `connect_with_retry`, but through the engine's `Adapter::test`, which
/// keeps nothing open and creates nothing (a missing SQLite file stays
/// missing). The attempt's tunnel is closed before this returns.
core::Result<core::ServerInfo> test_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets,
                                               const ConnectorEnv& env);
core::Result<core::ServerInfo> test_with_retry(App& app, const core::ConnConfig& profile,
                                               const ConnectionSecrets& secrets);

/// The entry's text, or nullopt when there is none; read on the blocking pool.
core::Result<std::optional<std::string>> read_secret(App& app, std::string_view entry);

/// The secrets a saved connection's flags say exist; a false flag gives none
/// without a read. The first failing read is answered.
core::Result<ConnectionSecrets> load_connection_secrets(App& app,
                                                        const ConnectionSummary& connection);

/// The secrets of an unsaved draft: what it sets, none where it clears, and
/// for "keep" the stored secret of the draft's saved connection, but only
/// while the draft still sends it where it belongs (the rules of
/// `ssh::plan_draft_secrets`: the same engine, host, port, user name and hop
/// chain for the password; the same hop and hops before it for a hop's
/// secret). Otherwise "keep" gives none, as for a draft never saved. Exactly
/// one hop entry per hop.
core::Result<ConnectionSecrets> resolve_draft_secrets(App& app, const ConnectionDraft& draft);

}  // namespace zv::app

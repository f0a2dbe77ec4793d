#pragma once

// The session-opening commands: connect, reconnect, test_connection and
// disconnect, and their shared body `open_session`.

#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/records/answers.h"
#include "app/router.h"
#include "core/error.h"
#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::app {

inline constexpr std::string_view kSessionLog = "zorvantis_lib::commands::session";

/// Opens a session for the saved connection and registers it under
/// `session_id`, replacing (and then closing) any session registered there
/// before. The old session stays usable until the new one is registered. A
/// failed last-use stamp after registering is logged and the session still
/// answered, so that its id reaches the front end.
core::Result<SessionOpened> open_session(App& app, std::string session_id,
                                         std::string_view connection_id);

/// The warning shown for a profile whose traffic may cross the network in the
/// clear or to an unverified server; none otherwise, and none when the session
/// reports (`tls`) that it verified the server whatever the mode.
std::optional<std::string> tls_warning(const core::ConnConfig& profile,
                                       const std::optional<core::TlsInfo>& tls = std::nullopt);

/// For a connect without a saved password: an auth failure, or one whose
/// message mentions a password, becomes "No password is saved for this
/// connection." with the original message as detail. Others are unchanged.
core::Error missing_password_error(core::Error e);

namespace commands {

Reply connect(CommandContext& ctx);
Reply reconnect(CommandContext& ctx);
Reply test_connection(CommandContext& ctx);
Reply disconnect(CommandContext& ctx);
/// Trusts the host key the last failed connect showed for `host`/`port`
/// when its fingerprint is the one the user accepted; answers null.
Reply trust_host_key(CommandContext& ctx);
/// The databases a connection being edited could use, from its engine's
/// adapter; no tunnel is opened and nothing is saved.
Reply draft_databases(CommandContext& ctx);

}  // namespace commands
}  // namespace zv::app

#pragma once

// The workspace command frame (blocking steps, the shared saved-connection
// load) and the connection-list commands: listing, folders, favourites,
// saving, duplicating and deleting connections with their secrets, and the
// engine, application and credential-store information.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/records/connection.h"
#include "app/router.h"
#include "app/runtime.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "core/version.h"

namespace zv::store {
class Store;
class SecretStore;
struct ConnectionSummary;
}  // namespace zv::store

namespace zv::app {

inline constexpr std::string_view kAppName = "Zorvantis";
inline constexpr std::string_view kAppVersion = core::kProgramVersion;

/// Runs `f` on the blocking pool and waits for it; a throw inside becomes
/// internal "background task failed: {}". Without a runtime (unit tests that
/// build an App by hand) `f` runs on the calling thread.
template <class T>
core::Result<T> blocking(App& app, std::function<core::Result<T>()> f) {
  if (app.runtime) return app.runtime->blocking<T>(std::move(f));
  try {
    return f();
  } catch (const std::exception& e) {
    return Runtime::background_failure(e.what());
  }
}

/// The application database and the credential store of the run, or the
/// error a command answers when the build has none.
core::Result<std::shared_ptr<store::Store>> require_store(App& app);
core::Result<std::shared_ptr<store::SecretStore>> require_secrets(App& app);

/// The stored connection, loaded on the blocking pool; not_found "This
/// connection no longer exists." when no row has the id.
core::Result<ConnectionSummary> saved_connection(App& app, std::string_view id);

/// One credential-store change of a save: keep answers `stored_before` and
/// touches nothing; set with a non-empty text writes it and answers true; set
/// with an empty text and clear delete the entry (a missing entry is no
/// failure) and answer false, touching nothing when `stored_before` is false,
/// so that a connection without secrets needs no credential store.
core::Result<bool> store_secret_change(App& app, const std::string& entry,
                                       const core::PasswordChange& change, bool stored_before);

/// The body of save_connection and duplicate_connection. Everything that can
/// refuse the draft (profile, a typed secret that connecting would refuse, as
/// `check_connection_secrets` words it, name, id, folder) is checked before any secret
/// is touched; then the secrets are written or deleted and the row is saved.
/// When a later step fails, the secret changes of this call are undone as far
/// as they can be: entries written for a new connection are deleted, and a
/// secret that an existing connection held before is written back when it
/// could be read first. Undo failures are logged, not answered.
core::Result<ConnectionSummary> save_draft(App& app, const ConnectionDraft& draft);

/// The largest connection export file that import reads (4 MiB).
inline constexpr std::uint64_t kMaxExportFileBytes = 4 * 1024 * 1024;

/// Reads a connection export file's text: an object with `format`, `version`
/// and `connections`, each once. invalid_input "This is not a Zorvantis
/// connection export: {}" (the reader's text with line and column) for any
/// fault of shape, and "... (version 1)." for another format or version. The
/// secrets the file carries are dropped.
core::Result<std::vector<ConnectionImport>> read_connection_export(std::string_view text);

/// The `list_engines` answer: one entry per engine kind, in kind order.
std::string engine_list_json(const AppState& state);

namespace commands {

Reply list_connections(CommandContext& ctx);
Reply save_connection(CommandContext& ctx);
Reply duplicate_connection(CommandContext& ctx);
Reply delete_connection(CommandContext& ctx);
Reply set_favorite(CommandContext& ctx);
Reply create_folder(CommandContext& ctx);
Reply rename_folder(CommandContext& ctx);
Reply delete_folder(CommandContext& ctx);
Reply list_engines(CommandContext& ctx);
Reply app_info(CommandContext& ctx);
Reply keychain_status(CommandContext& ctx);
/// Writes the export file (mode 0600 when new, replaced atomically) without
/// any secret, and answers how many connections it holds.
Reply export_connections(CommandContext& ctx);
/// Adds the file's connections as new ones; never writes a secret anywhere.
Reply import_connections(CommandContext& ctx);

}  // namespace commands
}  // namespace zv::app

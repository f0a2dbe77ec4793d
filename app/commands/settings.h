#pragma once

// The settings record and the front end's saved UI state: get_settings,
// save_settings, get_ui_state and set_ui_state. Each runs one store step on
// the blocking pool; the limits and the normalisation live in the record and
// the store, so every caller gets them.

#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/records/settings.h"
#include "app/router.h"
#include "core/result.h"

namespace zv::store {
class Store;
}  // namespace zv::store

namespace zv::app {

/// The key-value entry of one UI state key: "ui:" and the key as sent.
inline constexpr std::string_view kUiStatePrefix = "ui:";

/// The stored record as it was saved (not normalised), the defaults when
/// none is stored; storage "Local storage data is invalid: ..." when the
/// stored text does not read as the record. Blocking.
core::Result<Settings> stored_settings(store::Store& store);

/// Held across a load-change-save of the settings record by every command
/// that changes it, so that a save sent with an older copy cannot undo a
/// folder another command has just chosen.
std::mutex& settings_write_lock();

/// The save step: a `sync_folder` or `scripts_folder` that differs from the
/// stored record (any non-empty one when that record does not read) must pass
/// the chosen-folder check first, and is saved as the check gives it; then
/// the record is normalised and replaces the stored one whole. Answers the
/// record as saved. Nothing is written on a failure. Blocking.
core::Result<Settings> save_settings_record(store::Store& store, Settings settings);

namespace commands {

Reply get_settings(CommandContext& ctx);
Reply save_settings(CommandContext& ctx);
Reply get_ui_state(CommandContext& ctx);
Reply set_ui_state(CommandContext& ctx);

}  // namespace commands
}  // namespace zv::app

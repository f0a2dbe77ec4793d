#pragma once

// The data grid's commands on one table or view: table_structure, table_ddl,
// key_roles, table_page, row_count, cell_value, save_cell, preview_changes
// and apply_changes. Each reads its arguments, looks the session up and asks
// the engine through `Session`; the statements come from the grid builders
// and the structure from the session's structure cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/settings.h"
#include "app/router.h"
#include "core/cell.h"
#include "core/result.h"
#include "store/store.h"

namespace zv::app {

class AppState;

/// Pages are clamped to 1..kMaxPageRows rows.
inline constexpr std::uint32_t kMaxPageRows = 5000;
/// The deepest offset where the engine cannot skip rows itself.
inline constexpr std::uint64_t kMaxClientOffset = 100'000;
/// Unfiltered estimates below this are replaced by an exact count.
inline constexpr std::int64_t kMinEstimateShown = 500'001;
/// `cell_value` keeps this much of a text or binary value.
inline constexpr std::size_t kCellTextLimit = 4'194'304;
inline constexpr std::size_t kCellBinaryLimit = 65'536;

/// What the grid commands reach besides the session table.
struct TableEnv {
  AppState* state = nullptr;
  /// The saved connection of a session (awaited).
  std::function<core::Result<store::ConnectionSummary>(const std::string& connection_id)>
      saved_connection;
  /// The settings record, defaults when none is stored (awaited).
  std::function<core::Result<Settings>()> settings;
  /// Runs file work on the blocking pool and awaits it; unset runs it in place.
  std::function<core::Status(std::function<core::Status()>)> blocking;
};

/// The environment of the running application.
TableEnv table_env(App& app);

// Command bodies, as the command table holds them.
Reply table_structure(CommandContext& c);
Reply table_ddl(CommandContext& c);
Reply key_roles(CommandContext& c);
Reply table_page(CommandContext& c);
Reply row_count(CommandContext& c);
Reply cell_value(CommandContext& c);
Reply save_cell(CommandContext& c);
Reply preview_changes(CommandContext& c);
Reply apply_changes(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply table_structure_in(TableEnv& env, const Args& args);
Reply table_ddl_in(TableEnv& env, const Args& args);
Reply key_roles_in(TableEnv& env, const Args& args);
Reply table_page_in(TableEnv& env, const Args& args);
Reply row_count_in(TableEnv& env, const Args& args);
Reply cell_value_in(TableEnv& env, const Args& args);
Reply save_cell_in(TableEnv& env, const Args& args);
Reply preview_changes_in(TableEnv& env, const Args& args);
Reply apply_changes_in(TableEnv& env, const Args& args);

/// A count cell's text as a signed decimal: an optional sign and at least one
/// digit, nothing else, no overflow.
std::optional<std::int64_t> parse_count_text(std::string_view text);

/// The bytes a saved cell holds: nothing for NULL, a binary cell's bytes, the
/// display text of any other cell. internal "invalid hex" for a bad head.
core::Result<std::string> cell_file_bytes(const core::Cell& cell);

}  // namespace zv::app

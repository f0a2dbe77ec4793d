#pragma once

// The object explorer's catalog commands: list_children, search_objects,
// qualified_name, generate_sql, schema_model and object_dependencies. Each
// reads its arguments, looks the session up and asks the engine through one
// Session operation; the engine decides what the tree and the matches are.

#include <cstddef>

#include "app/router.h"

namespace zv::app {

class AppState;

/// Search texts longer than this (bytes, after trimming) find nothing.
inline constexpr std::size_t kMaxSearchBytes = 200;
inline constexpr std::uint32_t kSearchLimit = 50;

Reply list_children(CommandContext& c);
Reply search_objects(CommandContext& c);
Reply qualified_name(CommandContext& c);
/// A starting statement for a table in the session's query language, from a
/// fresh read of its structure (never the cache): a JSON string.
Reply generate_sql(CommandContext& c);
Reply schema_model(CommandContext& c);
Reply object_dependencies(CommandContext& c);

// The same bodies on a state of the caller's.
Reply list_children_in(AppState& state, const Args& args);
Reply search_objects_in(AppState& state, const Args& args);
Reply qualified_name_in(AppState& state, const Args& args);
Reply generate_sql_in(AppState& state, const Args& args);
Reply schema_model_in(AppState& state, const Args& args);
Reply object_dependencies_in(AppState& state, const Args& args);

}  // namespace zv::app

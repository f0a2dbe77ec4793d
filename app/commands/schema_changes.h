#pragma once

// The structure editor's commands: schema_change_preview and
// apply_schema_changes (the editor's edits as one script, run as one batch
// behind the write gate), and framework_migrations (the bookkeeping tables of
// migration tools found in one schema, with their newest records).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/query.h"
#include "app/router.h"
#include "core/adapter.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::app {

inline constexpr std::size_t kMaxSchemaChanges = 200;
/// The newest records read of each bookkeeping table.
inline constexpr std::uint64_t kMaxMigrationEntries = 500;

/// The planned statements of a change list, in running order.
struct SchemaPlan {
  std::vector<core::BatchStatement> statements;
  /// The position of the change each statement belongs to.
  std::vector<std::size_t> change_of;

  std::vector<std::string> texts() const;
};

/// The statements of 1 to kMaxSchemaChanges changes that all name one
/// database: each change checked against the engine's table actions, then
/// built, reading the table's structure or definition from the session where
/// the change needs it (one read at a time, in change order). All statements
/// or the first error: invalid_input for the count and the database, the
/// builders' refusals, the engine's read errors unchanged.
core::Result<SchemaPlan> plan_schema_changes(core::Session& session,
                                             std::span<const core::SchemaChange> changes);

/// True where the engine commits each schema statement at once, so that a
/// batch cannot undo the statements before a failure: the MySQL family,
/// Oracle, Snowflake and Vertica, and Redshift when a TRUNCATE is among them.
bool schema_changes_commit_at_once(const core::Session& session,
                                   std::span<const core::SchemaChange> changes);

/// One migration tool's bookkeeping table and how its records read.
struct MigrationFramework {
  std::string_view framework;
  std::string_view table;
  /// Every column the expressions and the ordering read, so that a table
  /// lacking one is not taken for the tool's.
  std::vector<std::string_view> signature;
  /// Each a column name, NULL, a literal, or a template whose `{column}`
  /// stands for the quoted column and `{true}` for the dialect's true.
  std::string_view version, name, applied_at, status, batch;
  std::string_view order;
};

/// The ten tools, in the order they are tried.
std::span<const MigrationFramework> migration_frameworks();

/// The table's name and every signature column are the table's, compared
/// ASCII case-insensitively.
bool table_matches_signature(const core::SchemaTable& table, const MigrationFramework& framework);

/// The SELECT of a matched table's newest records, every value as text. A
/// column is quoted as the table spells it.
std::string migration_query(const core::SqlDialect& dialect, const core::SchemaTable& table,
                            const MigrationFramework& framework);

// Command bodies, as the command table holds them.
Reply schema_change_preview(CommandContext& c);
Reply apply_schema_changes(CommandContext& c);
Reply framework_migrations(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply schema_change_preview_in(QueryEnv& env, const Args& args);
Reply apply_schema_changes_in(QueryEnv& env, const Args& args);
Reply framework_migrations_in(QueryEnv& env, const Args& args);

}  // namespace zv::app

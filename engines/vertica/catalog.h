#pragma once

// The catalog reads a Vertica session shares: the relation query and its tree
// nodes, the projection-storage row estimate, and the error for an object
// that has gone. Caller values always travel as statement values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "engines/vertica/conn.h"

namespace zv::engines::vertica {

/// Tables and views outside the system ones, with their comments: columns
/// name, kind ("TABLE" or "VIEW"), comment, schema.
extern const std::string_view kRelationQuery;

core::TreeNode relation_node(std::string_view database, const TextRow& row);

/// The smallest summed row count over the object's projections; nullopt when
/// it has none or the estimate cannot be read.
core::Result<std::optional<std::int64_t>> vertica_row_estimate(VerticaConnection& conn,
                                                               const core::ObjectRef& object);

core::Error vertica_gone_error(const core::ObjectRef& object);

/// One constraint as the constraint query lists it, its key columns in order.
struct ConstraintGroup {
  std::string table_name, constraint_name, constraint_type;
  std::vector<std::string> columns;
  /// The referenced schema (empty when NULL) and table, for a foreign key.
  std::optional<std::pair<std::string, std::string>> reference;
  std::vector<std::string> reference_columns;
  std::optional<std::string> predicate;
  bool operator==(const ConstraintGroup&) const = default;
};

/// The primary, foreign, unique and check constraints of a schema, or of one
/// table of it: table, constraint, type, column, referenced schema, table and
/// column, check predicate.
core::Result<std::vector<TextRow>> vertica_constraint_rows(VerticaConnection& conn,
                                                           const std::string& schema,
                                                           const std::optional<std::string>& table);
/// Adjacent rows of one table and constraint name make one group.
std::vector<ConstraintGroup> group_constraint_rows(const std::vector<TextRow>& rows);
std::optional<core::ForeignKey> constraint_foreign_key(const std::string& database,
                                                       const std::string& schema,
                                                       const ConstraintGroup& group);

core::Result<std::vector<core::TreeNode>> vertica_children(
    VerticaConnection& conn, const std::string& session_database,
    const std::optional<core::ObjectRef>& parent);
core::Result<std::vector<core::TreeNode>> vertica_search(VerticaConnection& conn,
                                                         const std::string& session_database,
                                                         std::string_view text,
                                                         std::uint32_t limit);

}  // namespace zv::engines::vertica

#pragma once

// The Oracle explorer: the tree, the object search, one object's lookup, its
// definition, its dependencies, the schema model and row estimates, all read
// from the ALL_ dictionary views the connected user can see. Each routine runs
// on a pooled session the caller holds; the row readers are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// An Oracle object type ("VIEW", "MATERIALIZED VIEW", ...) as a kind; any
/// other text, "TABLE" and the empty one included, is a table.
core::ObjectKind object_kind_of_type(std::string_view type);

/// A tree node from a row of the object query (owner, name, type, num_rows,
/// comments).
core::TreeNode object_row_node(std::string_view database, const core::TextRow& row);

/// "{} no longer exists." with the qualified name (not_found).
core::Error object_gone_error(const core::ObjectRef& ref);

/// invalid_input "A schema is required.".
core::Error schema_required();

struct ObjectSummary {
  core::ObjectKind kind = core::ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};

/// Kind, estimate and comment of one table, view or materialized view, names
/// compared as stored; anything else (or nothing) is gone.
core::Result<ObjectSummary> lookup_object(Connection& conn, const core::ObjectRef& ref);

/// The children of a schema, table, materialized view or group node (the
/// root and the database level are the session's).
core::Result<std::vector<core::TreeNode>> list_children_of(Connection& conn,
                                                           const core::ObjectRef& parent);
/// The schemas under the database node, the connected user's first.
core::Result<std::vector<core::TreeNode>> list_schemas(Connection& conn,
                                                       const core::ObjectRef& database);

/// Relations whose name holds `text` in any letter case, shortest first.
core::Result<std::vector<core::TreeNode>> search_relations(Connection& conn,
                                                           std::string_view database,
                                                           std::string_view text,
                                                           std::uint32_t limit);

/// The DBMS_METADATA definition, trimmed, PL/SQL ending in one "/" line,
/// and one final line break.
core::Result<std::string> read_definition(Connection& conn, const core::ObjectRef& ref);
/// The DBMS_METADATA type name of a kind; nullopt when it has no definition.
std::optional<std::string_view> metadata_type_name(core::ObjectKind kind);
/// The definition text as answered from the server's text.
std::string finish_definition(std::string_view text, core::ObjectKind kind);

core::Result<core::ObjectDependencies> read_dependencies(Connection& conn,
                                                         const core::ObjectRef& ref);

/// Every relation of `schema` with its columns, and every foreign key.
core::Result<core::SchemaModel> read_schema_model(Connection& conn, std::string_view database,
                                                  std::string_view schema);
/// The model's tables from the rows of its statement: at most 2,000 tables;
/// `truncated` when more were read or the statement hit its row limit.
core::SchemaModel schema_model_from_rows(std::string_view database, std::string_view schema,
                                         const std::vector<core::TextRow>& rows);

/// The optimizer's estimate, none when never gathered (and for a view).
core::Result<core::RowCount> read_row_count(Connection& conn, const core::ObjectRef& ref);

}  // namespace zv::engines::oracle

#pragma once

// Pure readers of the PostgreSQL catalog: rows of the catalog statements
// (as optional texts) into the shared records, the statement fragments chosen
// by server version and variant, definition texts and their parsing. None of
// them talks to the server; none keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/postgres/variant.h"

namespace zv::engines::postgres {

/// One row of a catalog statement in the text format; SQL NULL is nullopt.
using CatalogRow = std::vector<std::optional<std::string>>;

/// What decides the catalog statements' fragments, fixed per connection.
struct CatalogFlags {
  PgVariant variant = PgVariant::Postgres;
  /// The server is older than PostgreSQL 10.
  bool legacy = false;
  /// server_version_num (150004 for 15.4).
  int server_version = 150000;
};

/// The relation kinds the explorer shows: tables, partitioned and foreign
/// tables, views and materialized views.
inline constexpr std::string_view kRelkinds = "('r','p','f','v','m')";

/// Hides partitions so that only their parent shows.
std::string_view partition_filter(const CatalogFlags& flags);
/// pg_proc filters: prokind exists from 11; before it aggregates are left out
/// (their definition cannot be printed) and there are no procedures.
std::string_view function_filter(const CatalogFlags& flags);
std::string_view procedure_filter(const CatalogFlags& flags);
/// The number of sequences of namespace `n`: from pg_sequence where the
/// server has it (pg_class has no index on the namespace alone, and scanning
/// it costs as much as listing a large schema), else from pg_class.
std::string_view sequence_count(const CatalogFlags& flags);
/// The identity and generation code columns of pg_attribute `a`:
/// attidentity from 10, attgenerated from 12, empty texts before.
std::string column_codes_fragment(const CatalogFlags& flags);

/// "v" view, "m" materialized view, anything else table.
core::ObjectKind kind_from_relkind(std::string_view relkind);

/// The signed integer of a text column; nullopt for NULL or a malformed text.
std::optional<std::int64_t> parse_i64(const std::optional<std::string>& text);

/// The rows of a statement's answer as texts, read where they are.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::size_t rows() const = 0;
  /// Column `j` of row `i`; nullopt for NULL or a column the answer lacks.
  virtual std::optional<std::string_view> text(std::size_t i, std::size_t j) const = 0;
};

/// A relation row (schema, name, relkind, row estimate, comment) as a tree
/// node of `database`. Fails with `internal` when a required column is NULL.
core::Result<core::TreeNode> tree_node_from_row(std::string_view database, const CatalogRow& row);
/// Every relation row of `rows` as tree_node_from_row makes it, in order,
/// with room for `spare` more; the first malformed row fails them all.
core::Result<std::vector<core::TreeNode>> tree_nodes_from_rows(std::string_view database,
                                                               const RowSource& rows,
                                                               std::size_t spare = 0);

/// "c" CASCADE, "d" SET DEFAULT, "n" SET NULL, "r" RESTRICT; none otherwise.
std::optional<std::string> foreign_key_action(std::string_view code);

/// A row of the foreign-key statement (name, source schema, source table,
/// source columns, target schema, target table, target columns, update and
/// delete codes; column lists as text arrays) as a ForeignKey of `database`.
core::Result<core::ForeignKey> foreign_key_from_row(std::string_view database,
                                                    const CatalogRow& row);

/// A constraint row (name, type letter, definition); nullopt for letters
/// outside p, f, u, c, x (constraint triggers, not-null constraints).
core::Result<std::optional<core::ConstraintInfo>> constraint_from_row(const CatalogRow& row);
/// The same for Redshift, which has no exclusion constraints: x is skipped too.
core::Result<std::optional<core::ConstraintInfo>> redshift_constraint_from_row(
    const CatalogRow& row);

/// A row of the column statement (twelve columns) as a ColumnInfo.
core::Result<core::ColumnInfo> column_from_row(const CatalogRow& row);

/// The elements of a one-dimensional array in PostgreSQL's text output
/// ({a,"b c","x\"y"}); NULL elements are left out.
std::vector<std::string> parse_text_array(std::string_view text);

/// A column list as the server prints it ((a, "B,c", "d""e")) as bare names.
std::vector<std::string> parse_column_list(std::string_view text);

/// A definition "FOREIGN KEY (cols) REFERENCES [schema.]table(cols) ..." as a
/// ForeignKey from `source`; none when the text is not of that form. Dots and
/// parentheses inside double-quoted names are part of the names. The actions
/// are not read.
std::optional<core::ForeignKey> parse_foreign_key_definition(std::string_view database,
                                                             const core::ObjectRef& source,
                                                             std::string name,
                                                             std::string_view definition);

/// The object's name for messages and definitions: schema and name joined by
/// ".", each double-quoted only where PostgreSQL would not read it back.
std::string pg_display_name(const core::ObjectRef& object);
/// The same with every part double-quoted, for names spliced into statements.
std::string pg_quoted_name(const core::ObjectRef& object);

/// not_found "{} no longer exists." with the display name.
core::Error object_gone(const core::ObjectRef& object);
/// invalid_input "A schema is required.".
core::Error schema_required();

/// The text as a LIKE pattern that matches it literally (backslash escape).
std::string escape_like_pattern(std::string_view text);

/// Trailing white space removed, one line feed appended.
std::string finish_definition(std::string_view text);

/// The identity ("", "a", "d") and generation ("", "s") codes of one column.
struct ColumnCodes {
  std::string identity;
  std::string generated;
};

/// What a table's definition adds beyond its columns and constraints.
struct TableExtras {
  /// pg_get_partkeydef of a partitioned table ("RANGE (created)").
  std::optional<std::string> partition_key;
  /// The foreign server of a foreign table, and its options as key=value.
  std::optional<std::string> foreign_server;
  std::vector<std::string> foreign_options;
};

/// The CREATE TABLE (or CREATE FOREIGN TABLE) text of a table, its indexes
/// that back no constraint, and its comments; finished.
std::string render_table_definition(const core::ObjectRef& object,
                                    const core::TableStructure& structure,
                                    std::span<const ColumnCodes> codes, const TableExtras& extras);

/// A row of the sequence statement (data type, start, min, max, increment,
/// cycle, cache, owning column) as CREATE SEQUENCE; finished.
core::Result<std::string> render_sequence_definition(const core::ObjectRef& object,
                                                     const CatalogRow& row);

/// invalid_input "A trigger needs its table." without one.
core::Result<core::ObjectRef> require_trigger_table(const std::optional<core::ObjectRef>& table);

/// Schema model limits: tables kept, relations read, column rows read.
inline constexpr std::size_t kModelTables = 2000;
inline constexpr std::int64_t kModelRelations = 2001;
inline constexpr std::int64_t kModelColumnRows = 40000;

/// Groups the column rows (schema, relation, relkind, column, type, nullable,
/// in primary key) into tables and applies the limits.
core::Result<core::SchemaModel> schema_model_from_rows(std::string_view database,
                                                       std::span<const CatalogRow> rows);

}  // namespace zv::engines::postgres

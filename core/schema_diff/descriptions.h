#pragma once

// The comparable forms of a schema diff: each side's tables indexed by name,
// a primary key as one text, SQL text in its comparison form, and each
// constraint as a signature with the change that adds it to the target. All
// functions are pure and safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/adapter.h"
#include "core/requests.h"

namespace zv::core {

/// One table of a side: its structure as `load_table_structure` gives it and
/// its key roles (empty for every engine but the CQL ones).
struct DiffTable {
  TableStructure structure;
  std::vector<KeyRole> key_roles;
};

/// Where one side's tables live.
struct SideLocation {
  std::string database;
  std::optional<std::string> schema;
};

/// A constraint reduced for comparison: equal signatures mean equal
/// constraints; `change` adds the constraint to the target.
struct ConstraintDescription {
  std::string signature;
  SchemaChange change;
};

/// The names of the entries that are tables, in list order.
std::vector<std::string> table_names(std::span<const DiffTable> tables);

/// The tables by exact name; of two entries with one name the first stays.
/// The views point into `tables`, which must outlive the map.
std::unordered_map<std::string_view, const DiffTable*> index_tables_by_name(
    std::span<const DiffTable> tables);

/// With key roles "(partition, ...), clustering[ desc], ..."; otherwise the
/// columns of the first primary index joined by ", " (empty without one).
std::string index_columns_text(const DiffTable& table);

/// Words split at Unicode white space, joined by one space, ASCII letters
/// lower-cased; every other byte is kept.
std::string normalize_sql_text(std::string_view text);

/// True for an index that is compared as an index: not primary, and not
/// named like one of the table's constraints (those are compared as
/// constraints).
bool is_comparable_index(const TableStructure& table, const IndexInfo& index);

/// True when the index must be compared and created by hand: it has no
/// column list, or its columns alone do not rebuild it (expression keys,
/// a predicate, descending keys, another method).
bool is_expression_index(const IndexInfo& index);

/// The names of a "UNIQUE (a, "b c")" definition, double-quoted names
/// unquoted; nullopt for any other text.
std::optional<std::vector<std::string>> unique_definition_columns(std::string_view definition);

/// The description of the table's first constraint named `name`, planned
/// against `table_ref`; a foreign key into the origin's own database and
/// schema is pointed at the table of that name in the destination. Nullopt
/// for primary keys, exclusions, an unknown name, a foreign key without its
/// key entry, and a unique constraint whose columns are found neither in an
/// index of its name nor in its definition.
std::optional<ConstraintDescription> describe_constraint(const DiffTable& table,
                                                         std::string_view name,
                                                         const ObjectRef& table_ref,
                                                         const SideLocation& origin,
                                                         const SideLocation& destination);

/// The sequences a default draws from: the name text of each
/// nextval('...') call, as written (qualifier included).
std::vector<std::string> default_sequences(std::string_view default_text);

/// Two defaults compare equal when their normalised texts are equal, or
/// when they are once each side's own schema qualifier is taken off the
/// sequence names of its nextval('...') calls.
bool same_default(std::string_view source, const std::optional<std::string>& source_schema,
                  std::string_view target, const std::optional<std::string>& target_schema);

}  // namespace zv::core

#pragma once

// The schema diff: what would have to change in the target's tables to make
// them look like the source's, as a list of differences, one script planned
// against the target and warnings for what statements cannot carry over.
// Nothing runs here and no server is asked; the functions are pure.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/requests.h"
#include "core/result.h"
#include "core/schema_diff/descriptions.h"

namespace zv::core {

class SqlDialect;

enum class DiffChange : std::uint8_t { added, removed, changed };
std::string_view diff_change_name(DiffChange change);

/// One difference; `kind` is "table", "column", "constraint" or "index".
struct SchemaDiffItem {
  std::string table;
  std::string kind;
  std::string name;
  DiffChange change = DiffChange::added;
  std::string detail;
  /// What the item's statements need that the target lacks (a type, a
  /// sequence); the script alone does not carry such an item over.
  std::vector<std::string> warnings;
  bool operator==(const SchemaDiffItem&) const = default;
};

/// How a user type is made, as its side's catalog describes it. Texts are
/// the server's own (a formatted type, a default, "CHECK (...)").
struct DiffTypeDefinition {
  enum class Kind : std::uint8_t { enumeration, composite, domain };
  Kind kind = Kind::enumeration;
  std::vector<std::string> labels;  // an enumeration's, in order
  std::vector<std::pair<std::string, std::string>> attributes;  // a composite's: name, type
  std::string base_type;                                         // a domain's
  std::optional<std::string> default_value;
  bool not_null = false;
  std::vector<std::pair<std::string, std::string>> checks;  // name, "CHECK (...)"
  bool operator==(const DiffTypeDefinition&) const = default;
};

/// How a sequence is made; the numbers as the catalog writes them.
struct DiffSequenceDefinition {
  std::string data_type;
  std::string start;
  std::string minimum;
  std::string maximum;
  std::string increment;
  bool cycle = false;
  bool operator==(const DiffSequenceDefinition&) const = default;
};

/// A named object of a side that tables draw on, by schema and name, with
/// what makes it where the catalog could tell.
struct DiffObjectName {
  std::string schema;
  std::string name;
  std::optional<DiffTypeDefinition> type = std::nullopt;
  std::optional<DiffSequenceDefinition> sequence = std::nullopt;
  bool operator==(const DiffObjectName&) const = default;
};

/// The user types and sequences of one side's database; nullopt where the
/// engine could not list them, and nothing is then checked against them.
struct DiffCatalog {
  std::optional<std::vector<DiffObjectName>> types;
  std::optional<std::vector<DiffObjectName>> sequences;
};

struct SchemaDiff {
  std::vector<SchemaDiffItem> items;
  /// The script of every planned statement; empty when there is none.
  std::string sql;
  std::vector<std::string> warnings;
};

/// {"items":[{"table","kind","name","change","detail"}...],"sql","warnings"}; an item
/// with warnings gets them as a last key "warnings".
void write_json(json::Writer& w, const SchemaDiff& diff);

/// Compares the two sides' tables (each in its schema model's order) and
/// plans every change against the target's database and schema with
/// `dialect`. What the engine cannot do by statements becomes a warning;
/// any other refusal of the statement builders fails the whole build, and
/// nothing partial is returned.
Result<SchemaDiff> build_schema_diff(const SqlDialect& dialect, std::span<const DiffTable> source,
                                     const std::string& source_database,
                                     const std::optional<std::string>& source_schema,
                                     std::span<const DiffTable> target,
                                     const std::string& target_database,
                                     const std::optional<std::string>& target_schema);

/// The same, checking the types and sequences the planned tables and
/// columns use against the catalogs: one the target lacks is created by the
/// script, before anything else, when the source's catalog describes it
/// (with the types it draws on in turn); otherwise it is a warning on its
/// item, in the warnings and as a comment over its statement.
///
/// The script creates first, then changes, and drops columns and tables
/// last. Where the engine changes structure inside a transaction
/// (PostgreSQL, SQLite, DuckDB) the script is one transaction, so a failed
/// statement leaves the target as it was once rolled back; elsewhere a
/// warning says that the statements before a failure stay done.
Result<SchemaDiff> build_schema_diff(const SqlDialect& dialect, std::span<const DiffTable> source,
                                     const std::string& source_database,
                                     const std::optional<std::string>& source_schema,
                                     std::span<const DiffTable> target,
                                     const std::string& target_database,
                                     const std::optional<std::string>& target_schema,
                                     const DiffCatalog& source_catalog,
                                     const DiffCatalog& target_catalog);

/// Appends the change's statements; an unsupported refusal instead appends
/// the warning "{table}: {reason} Change it manually." (the reason without
/// its final periods). A default that draws from a sequence adds the
/// warning that names it. Any other refusal is returned.
Status plan_schema_change_or_manual(const SqlDialect& dialect, const SchemaChange& change,
                                    const std::optional<TableStructure>& existing,
                                    std::vector<std::string>& statements,
                                    std::vector<std::string>& warnings);

void push_schema_diff_item(std::vector<SchemaDiffItem>& items, std::string_view table,
                           std::string_view kind, std::string_view name, DiffChange change,
                           std::string detail);

}  // namespace zv::core

/*
 * Renders the starter statements as text by switching on the dialect's flavor: languages with a
 * syntax of their own return from the switch, and the others share one SQL form below it.
 * Identifiers, placeholders and paging come from the dialect. Placeholders are numbered from 1
 * through the whole statement, so the update has to build its SET list before its WHERE. Nothing
 * is executed and no state is kept between calls.
 */
#include "core/sql/templates.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/sql/column_items.h"

namespace zv::core {
namespace {

// Written as TOP, limit, size or LIMIT, or handed to the dialect's paging clause. The partiql
// select carries no limit.
constexpr std::uint64_t kTemplateRows = 100;
constexpr std::string_view kMongoId = "_id";

// Keeps the order of the names, which the insert relies on to match each column with its
// placeholder.
std::string joined_quoted(const SqlDialect& d, std::span<const std::string> names,
                          std::string_view separator) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += separator;
    out += d.quote_identifier_if_needed(n);
  }
  return out;
}

// An empty result is meaningful: insert_template_sql then switches to a default-row insert.
std::vector<std::string> insertable_columns(const TableStructure& s) {
  std::vector<std::string> out;
  for (const ColumnInfo& c : s.columns) {
    if (c.editable && !c.generated) out.push_back(c.name);
  }
  return out;
}

// MongoDB fills in a missing _id on insert and refuses to change it on update, so neither template
// should list it. The match is exact and case-sensitive.
std::vector<std::string> without_mongo_id(std::vector<std::string> names) {
  std::erase(names, kMongoId);
  return names;
}

// Unlike insertable_columns this filters nothing, so the MongoDB update lists read-only and
// generated fields too.
std::vector<std::string> column_names(const TableStructure& s) {
  std::vector<std::string> out;
  out.reserve(s.columns.size());
  for (const ColumnInfo& c : s.columns) out.push_back(c.name);
  return out;
}

}  // namespace

// With names a and b, first = 3 and a dialect that writes $n, the result is "a = $3 AND b = $4".
// Without names, the comment leaves WHERE with no condition, so the statement is a syntax error
// until completed instead of touching every row.
std::string template_where(const SqlDialect& d, std::span<const std::string> names,
                           std::size_t first) {
  if (names.empty()) return "/* condition */";
  std::string out;
  std::size_t position = first;
  for (const std::string& n : names) {
    if (!out.empty()) out += " AND ";
    out += fmt::format("{} = {}", d.quote_identifier_if_needed(n), d.placeholder(position++));
  }
  return out;
}

// No newline follows the last field, so callers add their own. With no names the result is empty,
// and the template shows a blank line between its braces.
std::string document_field_lines(const SqlDialect& d, std::span<const std::string> names,
                                 std::size_t indent) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",\n";
    out.append(indent, ' ');
    out += d.quote_identifier_if_needed(n);
    out += ": null";
  }
  return out;
}

std::string select_template_sql(const SqlDialect& d, const ObjectRef& object,
                                std::span<const std::string> names) {
  const std::string name = d.qualified_name(object);
  // Used by the SQL-like branches only; mongodb builds its own projection, while query_dsl and
  // cypher ignore the names.
  const std::string cols = names.empty() ? std::string("*") : joined_quoted(d, names, ", ");
  switch (d.flavor()) {
    case SqlFlavor::sqlserver:
      // TOP stands before the column list, so this flavor cannot use the trailing paging clause
      // below.
      return fmt::format("SELECT TOP ({}) {}\nFROM {};", kTemplateRows, cols, name);
    case SqlFlavor::mongodb: {
      // Doubled braces are fmt escapes: for a collection t this prints t.find({}).limit(100).
      if (names.empty()) return fmt::format("{}.find({{}}).limit({})", name, kTemplateRows);
      std::string projection;
      for (const std::string& n : names) {
        if (!projection.empty()) projection += ", ";
        projection += d.quote_identifier_if_needed(n);
        projection += ": 1";
      }
      return fmt::format("{}.find({{}}, {{ {} }}).limit({})", name, projection, kTemplateRows);
    }
    case SqlFlavor::partiql:
      return fmt::format("SELECT {}\nFROM {};", cols, name);
    case SqlFlavor::query_dsl:
      return fmt::format(
          "GET {}/_search\n{{\n  \"query\": {{ \"match_all\": {{}} }},\n  \"size\": {}\n}}", name,
          kTemplateRows);
    case SqlFlavor::cypher:
      // A graph's "views" are its relationship types.
      if (object.kind == ObjectKind::view) {
        return fmt::format("MATCH ()-[r:{}]->()\nRETURN r\nLIMIT {};", name, kTemplateRows);
      }
      return fmt::format("MATCH (n:{})\nRETURN n\nLIMIT {};", name, kTemplateRows);
    default:
      break;
  }
  std::string paging = d.paging_clause("", true, 0, kTemplateRows);
  // The format string already puts a newline before the clause, so leading blanks are cut to avoid
  // an empty line: "\nLIMIT 100" would become "LIMIT 100". A clause of nothing but blanks is
  // erased entirely.
  const std::size_t start = paging.find_first_not_of(" \t\r\n");
  paging.erase(0, start == std::string::npos ? paging.size() : start);
  return fmt::format("SELECT {}\nFROM {}\n{};", cols, name, paging);
}

std::string insert_template_sql(const SqlDialect& d, const TableStructure& s) {
  const std::string name = d.qualified_name(s.object);
  const std::vector<std::string> cols = insertable_columns(s);
  // Comes before the flavor switch, so the document languages take this path too when no column
  // can be written.
  if (cols.empty()) {
    // The first column of any kind, even a generated one; it stays empty when the structure has no
    // columns.
    std::optional<std::string> first;
    if (!s.columns.empty()) first = d.quote_identifier_if_needed(s.columns.front().name);
    // ClickHouse has no DEFAULT VALUES; DEFAULT in a column's place it has.
    if (d.flavor() == SqlFlavor::clickhouse && first)
      return fmt::format("INSERT INTO {} ({}) VALUES (DEFAULT);", name, *first);
    return d.default_row_insert(name, first) + ";";
  }
  switch (d.flavor()) {
    case SqlFlavor::mongodb:
      return fmt::format("{}.insertOne({{\n{}\n}})", name,
                         document_field_lines(d, without_mongo_id(cols), 2));
    case SqlFlavor::partiql: {
      std::string fields;
      // Field names are string literals here, not quoted identifiers, each paired with a bare
      // question mark.
      for (const std::string& c : cols) {
        if (!fields.empty()) fields += ", ";
        fields += d.string_literal(c);
        fields += ": ?";
      }
      // In the triple braces, the outer pairs print literal braces and the inner pair is the slot.
      return fmt::format("INSERT INTO {}\nVALUE {{{}}};", name, fields);
    }
    case SqlFlavor::query_dsl:
      return fmt::format("POST {}/_doc\n{{\n}}", d.qualified_table(s.object));
    case SqlFlavor::cypher: {
      std::string props;
      for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i > 0) props += ", ";
        // Parameters are named by position, so name and age become {name: $p1, age: $p2}.
        props += fmt::format("{}: $p{}", d.quote_identifier_if_needed(cols[i]), i + 1);
      }
      return fmt::format("CREATE (n:{} {{{}}})\nRETURN n;", name, props);
    }
    default:
      break;
  }
  std::string values;
  // Counts from 1 because placeholders do. Three columns with a $n dialect give VALUES ($1, $2,
  // $3), in the order of the column list.
  for (std::size_t i = 1; i <= cols.size(); ++i) {
    if (i > 1) values += ", ";
    values += d.placeholder(i);
  }
  return fmt::format("INSERT INTO {} ({})\nVALUES ({});", name, joined_quoted(d, cols, ", "),
                     values);
}

Result<std::string> update_template_sql(const SqlDialect& d, const TableStructure& s) {
  const std::string name = d.qualified_name(s.object);
  switch (d.flavor()) {
    case SqlFlavor::query_dsl:
      return fmt::format("POST {}/_update/<id>\n{{\n  \"doc\": {{ }}\n}}",
                         d.qualified_table(s.object));
    case SqlFlavor::cypher:
      // The += merges the map into the node: properties absent from $props keep their values,
      // where a plain = would remove them.
      return fmt::format("MATCH (n:{})\nWHERE elementId(n) = $id\nSET n += $props\nRETURN n;",
                         name);
    case SqlFlavor::mongodb:
      return fmt::format("{}.updateOne(\n  {{ _id: null }},\n  {{ $set: {{\n{}\n  }} }}\n)", name,
                         document_field_lines(d, without_mongo_id(column_names(s)), 4));
    default:
      break;
  }
  // update_set_items advances the counter by reference, and the WHERE continues from counter + 1.
  // Two assignments and one key column give $1 and $2 in SET and $3 in WHERE.
  std::size_t counter = 0;
  const std::vector<std::string> sets = update_set_items(s.columns, s.row_identity, d, counter);
  if (sets.empty()) {
    return Error::invalid_input(
        "This table has no column to update: every column is part of its key, generated or "
        "read-only.");
  }
  // The four spaces in the separator match the width of "SET ", so each further assignment lines
  // up under the first.
  return fmt::format("UPDATE {}\nSET {}\nWHERE {};", name, fmt::join(sets, ",\n    "),
                     template_where(d, s.row_identity, counter + 1));
}

std::string delete_template_sql(const SqlDialect& d, const TableStructure& s) {
  const std::string name = d.qualified_name(s.object);
  switch (d.flavor()) {
    case SqlFlavor::query_dsl:
      return fmt::format("DELETE {}/_doc/<id>", d.qualified_table(s.object));
    case SqlFlavor::cypher:
      // DETACH removes the node's relationships along with it; a plain DELETE fails on a node that
      // still has some.
      return fmt::format("MATCH (n:{})\nWHERE elementId(n) = $id\nDETACH DELETE n;", name);
    case SqlFlavor::mongodb:
      return fmt::format("{}.deleteOne({{ _id: null }})", name);
    default:
      break;
  }
  // Numbering starts at 1 since no placeholder precedes the WHERE.
  return fmt::format("DELETE FROM {}\nWHERE {};", name, template_where(d, s.row_identity, 1));
}

}  // namespace zv::core

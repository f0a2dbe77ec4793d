/*
 * Turns text rows from the MySQL or MariaDB catalog into the tree nodes, columns, constraints,
 * indexes and foreign keys of the core model, and renders their SQL text through the dialect.
 * Cells are read by position, so the column order of a query and the indexes used here must change
 * together. Two join steps build wide rows in the layout that the constraint and foreign key
 * builders read. Those builders and the index code group neighbouring rows, so rows of one key
 * must arrive adjacent and in key order. Two text helpers at the end scan definitions without a
 * full SQL parser. No state is kept between calls.
 */
#include "engines/mysql/catalog_rows.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/dialect/dialect.h"

namespace zv::engines::mysql {

namespace {

// Changes only the bytes A to Z, so the result does not depend on the locale and multi-byte UTF-8
// characters pass through intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The match is exact and case-sensitive, so a value must already be in the case used by the set.
template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Folds an empty string into "no value", so callers have one way to see that a comment is absent.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Names are lower case because column_info lowers the type before the lookup. A type not listed
// here counts as editable.
constexpr std::array<std::string_view, 17> kNotEditableTypes = {"bit",
                                                                "blob",
                                                                "point",
                                                                "binary",
                                                                "vector",
                                                                "polygon",
                                                                "tinyblob",
                                                                "longblob",
                                                                "geometry",
                                                                "varbinary",
                                                                "mediumblob",
                                                                "linestring",
                                                                "multipoint",
                                                                "multipolygon",
                                                                "geomcollection",
                                                                "multilinestring",
                                                                "geometrycollection"};

// These are bare type names: "int" matches, while a full type such as "int(11) unsigned" would
// not.
constexpr std::array<std::string_view, 12> kNumericTypes = {
    "int",     "real",    "year",    "float",   "bigint",   "double",
    "tinyint", "integer", "decimal", "numeric", "smallint", "mediumint"};

// Upper-case prefixes, not whole values: CURRENT_TIMESTAMP also covers CURRENT_TIMESTAMP(6), and
// "NOW(" keeps its bracket so that a longer name starting with NOW does not match.
constexpr std::array<std::string_view, 5> kTimeDefaults = {"CURRENT_TIMESTAMP", "NOW(", "LOCALTIME",
                                                           "CURRENT_DATE", "CURRENT_TIME"};

// A rule that means "nothing happens" is left out.
std::optional<std::string> referential_action(const std::optional<std::string>& rule) {
  if (!rule || *rule == "NO ACTION" || *rule == "RESTRICT") return std::nullopt;
  return rule;
}

core::ObjectRef table_ref(std::string database, std::string name) {
  core::ObjectRef r;
  r.kind = core::ObjectKind::table;
  r.database = std::move(database);
  r.name = std::move(name);
  return r;
}

}  // namespace

// Strict decimal parse of one cell. A missing cell, SQL NULL, a lone sign, any non-digit (spaces
// included) and a value outside the 64-bit range all give nullopt, so callers cannot mistake bad
// text for zero.
std::optional<std::int64_t> cell_i64(const core::TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return std::nullopt;
  std::string_view t = *row[i];
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest value fits.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests the limit before multiplying, since signed overflow is undefined. With v at
    // -922337203685477580, the digit 8 passes and gives exactly INT64_MIN, while 9 makes the bound
    // -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range and must not reach the negation.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// A substring test lets "SYSTEM VIEW" count as a view as well as "VIEW". A null or unknown type,
// "BASE TABLE" among them, falls back to table.
core::ObjectKind kind_for_table_type(const std::optional<std::string>& type) {
  if (!type) return core::ObjectKind::table;
  if (contains(*type, "VIEW")) return core::ObjectKind::view;
  if (*type == "SEQUENCE") return core::ObjectKind::sequence;
  return core::ObjectKind::table;
}

// Cells are database, name, table type, row estimate and comment. The last two are read for tables
// alone, so views and sequences carry neither and are not marked expandable.
core::TreeNode table_node(const core::TextRow& row) {
  core::TreeNode n;
  n.object.kind = kind_for_table_type(core::row_opt_text(row, 2));
  n.object.database = core::row_text(row, 0);
  n.object.name = core::row_text(row, 1);
  if (n.object.kind == core::ObjectKind::table) {
    n.expandable = true;
    n.row_estimate = cell_i64(row, 3);
    n.comment = non_empty(core::row_opt_text(row, 4));
  }
  return n;
}

// Returns the default as SQL text that can stand after DEFAULT, or nullopt when there is none. The
// extra text must already be in lower case, as column_info passes it, or the "default_generated"
// test fails.
std::optional<std::string> column_default_text(const std::optional<std::string>& value,
                                               std::string_view extra, Flavour flavour) {
  if (!value) return std::nullopt;
  // MariaDB already reports defaults as SQL expressions, with strings in quotes, so the text is
  // passed on as is. The bare word NULL there means a default of null, which is treated as no
  // default.
  if (flavour == Flavour::mariadb) {
    if (*value == "NULL") return std::nullopt;
    return value;
  }
  // MySQL marks expression defaults in the extra text; without that mark the value is plain data
  // and has to be quoted. Time functions may stand bare, but other expressions need brackets:
  // uuid() becomes (uuid()). The upper-case copy serves the comparison only, and the returned text
  // keeps its case.
  if (contains(extra, "default_generated")) {
    const std::string upper = upper_ascii(*value);
    for (std::string_view f : kTimeDefaults) {
      if (upper.starts_with(f)) return value;
    }
    return fmt::format("({})", *value);
  }
  // The value as a literal with backslashes doubled, whatever the session's mode.
  return core::mysql_dialect(core::MysqlBackslashes::escape).string_literal(*value);
}

// Cells are name, full type, nullable flag, default, key flag, extra, bare type name and comment.
// The full type is kept for display as data_type, while the bare name drives the editable and
// numeric lookups.
core::ColumnInfo column_info(const core::TextRow& row, Flavour flavour) {
  const std::string extra = lower_ascii(core::row_text(row, 5));
  const std::string type = lower_ascii(core::row_text(row, 6));
  // Matches the full phrases because the extra text of MySQL may also hold "default_generated",
  // which marks an ordinary column with an expression default.
  const bool generated_column = contains(extra, "virtual generated") ||
                                contains(extra, "stored generated") ||
                                contains(extra, "persistent generated");
  const bool auto_increment = contains(extra, "auto_increment");
  core::ColumnInfo c;
  c.name = core::row_text(row, 0);
  c.data_type = core::row_text(row, 1);
  c.nullable = core::row_text(row, 2) == "YES";
  c.default_value = column_default_text(core::row_opt_text(row, 3), extra, flavour);
  c.primary_key = core::row_text(row, 4) == "PRI";
  // An auto_increment column counts as generated because the server can supply its value, yet it
  // stays editable below, unlike a computed column.
  c.generated = generated_column || auto_increment;
  c.identity = auto_increment;
  c.editable = !generated_column && !one_of(type, kNotEditableTypes);
  c.numeric = one_of(type, kNumericTypes);
  c.comment = non_empty(core::row_opt_text(row, 7));
  c.display = false;
  return c;
}

// Joins cell i of the given rows, quoting names where needed. Null cells are skipped and leave no
// stray comma.
std::string key_column_list(std::span<const core::TextRow> rows, std::size_t i,
                            const core::SqlDialect& dialect) {
  std::string out;
  for (const core::TextRow& r : rows) {
    const std::optional<std::string> v = core::row_opt_text(r, i);
    if (!v) continue;
    if (!out.empty()) out += ", ";
    out += dialect.quote_identifier_if_needed(*v);
  }
  return out;
}

// Builds one constraint per run of rows with the same name. Cells are name, type, column, then the
// referenced schema, table and column, then the update and delete rules, which is the layout
// join_key_rows produces. A type that is neither primary nor unique is rendered as a foreign key.
std::vector<core::ConstraintInfo> key_constraints(std::span<const core::TextRow> rows,
                                                  std::string_view database,
                                                  const core::SqlDialect& dialect) {
  std::vector<core::ConstraintInfo> out;
  std::size_t start = 0;
  while (start < rows.size()) {
    const std::string name = core::row_text(rows[start], 0);
    // The run ends at the first different name, so rows of one constraint that are split by
    // another would yield two entries.
    std::size_t end = start + 1;
    while (end < rows.size() && core::row_text(rows[end], 0) == name) ++end;
    const std::span<const core::TextRow> group = rows.subspan(start, end - start);
    const core::TextRow& first = group.front();
    const std::string type = core::row_text(first, 1);
    core::ConstraintInfo c;
    c.name = name;
    // A unique constraint named PRIMARY is also taken as the primary key, since MySQL reserves
    // that name for it.
    if (type == "PRIMARY KEY" || (type == "UNIQUE" && name == "PRIMARY")) {
      c.kind = core::ConstraintKind::primary_key;
      c.definition = fmt::format("PRIMARY KEY ({})", key_column_list(group, 2, dialect));
    } else if (type == "UNIQUE") {
      c.kind = core::ConstraintKind::unique;
      c.definition = fmt::format("UNIQUE ({})", key_column_list(group, 2, dialect));
    } else {
      c.kind = core::ConstraintKind::foreign_key;
      const std::string schema = core::row_text(first, 3);
      const std::string table = core::row_text(first, 4);
      // The schema is written only when the target lies outside the current database, which keeps
      // the common case short.
      const std::string target = schema == database
                                     ? dialect.quote_identifier_if_needed(table)
                                     : dialect.qualified_name(table_ref(schema, table));
      c.definition =
          fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", key_column_list(group, 2, dialect),
                      target, key_column_list(group, 5, dialect));
      // The rules repeat on each row of a constraint, so the first row is enough. NO ACTION and
      // RESTRICT add no clause.
      if (auto rule = referential_action(core::row_opt_text(first, 6))) {
        c.definition += fmt::format(" {} {}", "ON UPDATE", *rule);
      }
      if (auto rule = referential_action(core::row_opt_text(first, 7))) {
        c.definition += fmt::format(" {} {}", "ON DELETE", *rule);
      }
    }
    out.push_back(std::move(c));
    start = end;
  }
  return out;
}

// Cell 1 is a non-unique flag, so "0" means unique. A null column name marks an expression part,
// and a sub_part value is the prefix length in a partly indexed column.
IndexColumnRow index_column_row(const core::TextRow& row) {
  IndexColumnRow r;
  r.index_name = core::row_text(row, 0);
  r.unique = core::row_text(row, 1) == "0";
  r.column = core::row_opt_text(row, 2);
  r.sub_part = cell_i64(row, 3);
  r.descending = core::row_text(row, 4) == "D";
  r.index_type = core::row_text(row, 5);
  return r;
}

// Folds adjacent rows of one index into a single entry with its SQL definition. Rows must all
// belong to the given table, since only the index name separates groups. Index-wide facts come
// from the first row and the key parts from each row in turn.
std::vector<core::IndexInfo> index_definitions(const core::ObjectRef& table,
                                               std::span<const IndexColumnRow> rows,
                                               const core::SqlDialect& dialect) {
  std::vector<core::IndexInfo> out;
  std::size_t start = 0;
  while (start < rows.size()) {
    const IndexColumnRow& first = rows[start];
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].index_name == first.index_name) ++end;
    core::IndexInfo info;
    info.name = first.index_name;
    info.unique = first.unique;
    // Only a B-tree of whole ascending columns is rebuilt by its column names:
    // a prefix length, DESC, an expression part or another method (FULLTEXT,
    // SPATIAL, HASH, a long-unique hash, a columnstore key) would be lost.
    info.plain = first.index_type == "BTREE";
    std::string parts;
    for (std::size_t i = start; i < end; ++i) {
      const IndexColumnRow& r = rows[i];
      // One unusual part is enough to clear the flag for the whole index, and nothing sets it
      // again.
      if (!r.column || r.sub_part || r.descending) info.plain = false;
      if (!r.column) info.whole_key = false;
      if (!parts.empty()) parts += ", ";
      if (r.column) {
        parts += dialect.quote_identifier_if_needed(*r.column);
        info.columns.push_back(*r.column);
      } else {
        // A placeholder, because the row holds no expression text. Such a definition is for
        // reading and cannot be run, and info.columns then has fewer entries than the index has
        // parts.
        parts += "(expression)";
      }
      // The length comes before the direction, as in MySQL syntax: a prefix of 10 on a descending
      // column a gives a(10) DESC.
      if (r.sub_part) parts += fmt::format("({})", *r.sub_part);
      if (r.descending) parts += " DESC";
    }
    if (first.index_name == "PRIMARY") {
      info.primary = true;
      info.definition = fmt::format("PRIMARY KEY ({})", parts);
    } else if (first.index_type == "CLUSTERED COLUMNSTORE") {
      info.definition = fmt::format("SORT KEY {} ({})",
                                    dialect.quote_identifier_if_needed(first.index_name), parts);
    } else {
      std::string_view prefix;
      // The index method is tested before uniqueness, as SPATIAL, FULLTEXT and UNIQUE exclude each
      // other in CREATE INDEX.
      if (first.index_type == "SPATIAL") {
        prefix = "SPATIAL ";
      } else if (first.index_type == "FULLTEXT") {
        prefix = "FULLTEXT ";
      } else if (first.unique) {
        prefix = "UNIQUE ";
      }
      // A suffix test, so that a longer method name ending in HASH gets the clause too.
      const bool hash = std::string_view(first.index_type).ends_with("HASH");
      info.definition =
          fmt::format("CREATE {}INDEX {} ON {} ({}){}", prefix,
                      dialect.quote_identifier_if_needed(first.index_name),
                      dialect.qualified_name(table), parts, hash ? " USING HASH" : "");
    }
    out.push_back(std::move(info));
    start = end;
  }
  return out;
}

// Picks columns whose values identify one row: the first unique index, in row order, whose parts
// are all whole, non-null columns. An empty result means there is no such key. The primary key is
// preferred only if its rows come first.
std::vector<std::string> row_identity_key(std::span<const IndexColumnRow> rows,
                                          std::span<const core::ColumnInfo> columns) {
  const auto whole_not_null = [&](const IndexColumnRow& r) {
    // A prefix or an expression does not give the full column value, and a unique index accepts
    // several NULLs, so neither can pin down a single row. A column absent from the list is
    // refused as well, because its nullability is unknown.
    if (r.sub_part || !r.column) return false;
    for (const core::ColumnInfo& c : columns) {
      if (c.name == *r.column) return !c.nullable;
    }
    return false;
  };
  std::size_t start = 0;
  while (start < rows.size()) {
    std::size_t end = start + 1;
    while (end < rows.size() && rows[end].index_name == rows[start].index_name) ++end;
    const bool fits = rows[start].unique &&
                      std::all_of(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                  rows.begin() + static_cast<std::ptrdiff_t>(end), whole_not_null);
    if (fits) {
      std::vector<std::string> key;
      // The column is known to have a value here, because whole_not_null refused parts without
      // one.
      for (std::size_t i = start; i < end; ++i) key.push_back(*rows[i].column);
      return key;
    }
    start = end;
  }
  return {};
}

// Joins three result sets by constraint name into the eight cells key_constraints reads: two from
// the constraint, four from the key column and two from the rule. Output follows the constraints
// first and the columns second, which keeps the rows of one constraint adjacent. A constraint with
// no key columns gives no row.
std::vector<core::TextRow> join_key_rows(std::span<const core::TextRow> constraints,
                                         std::span<const core::TextRow> columns,
                                         std::span<const core::TextRow> rules) {
  // Holds pointers into the rules span, valid for this call. If a name repeats, emplace keeps the
  // first row.
  std::unordered_map<std::string, const core::TextRow*> rule_of;
  for (const core::TextRow& r : rules) rule_of.emplace(core::row_text(r, 0), &r);
  std::vector<core::TextRow> out;
  for (const core::TextRow& c : constraints) {
    const std::string name = core::row_text(c, 0);
    const auto rule = rule_of.find(name);
    for (const core::TextRow& k : columns) {
      if (core::row_text(k, 0) != name) continue;
      core::TextRow row{c.at(0), c.size() > 1 ? c[1] : std::nullopt};
      for (std::size_t i = 1; i < 5; ++i) row.push_back(i < k.size() ? k[i] : std::nullopt);
      for (std::size_t i = 1; i < 3; ++i) {
        // Primary and unique constraints have no rule row; they still get two null cells so that
        // the row keeps its width.
        const bool has = rule != rule_of.end() && i < rule->second->size();
        row.push_back(has ? (*rule->second)[i] : std::nullopt);
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Adds the update and delete rules to each key column row, giving the nine cells fold_foreign_keys
// reads. Unlike join_key_rows, a row without a matching rule is dropped. The input order is kept.
std::vector<core::TextRow> join_foreign_key_rows(std::span<const core::TextRow> columns,
                                                 std::span<const core::TextRow> rules) {
  std::map<std::pair<std::string, std::string>, const core::TextRow*> rule_of;
  for (const core::TextRow& r : rules)
    rule_of.emplace(std::pair{core::row_text(r, 0), core::row_text(r, 1)}, &r);
  std::vector<core::TextRow> out;
  out.reserve(columns.size());
  for (const core::TextRow& k : columns) {
    // The two inputs hold the pair in different places: cells 0 and 1 of a rule match cells 2 and
    // 0 of a column row.
    const auto rule = rule_of.find(std::pair{core::row_text(k, 2), core::row_text(k, 0)});
    if (rule == rule_of.end()) continue;
    core::TextRow row = k;
    // Fixes the width at seven, cutting or padding, so that the rules always land in cells 7 and
    // 8.
    row.resize(7);
    for (std::size_t i = 2; i < 4; ++i)
      row.push_back(i < rule->second->size() ? (*rule->second)[i] : std::nullopt);
    out.push_back(std::move(row));
  }
  return out;
}

// Merges the rows of a multi-column foreign key into one entry. Source and target columns are
// appended in row order, so position n in one list refers to position n in the other when both
// cells are present.
std::vector<core::ForeignKey> fold_foreign_keys(std::span<const core::TextRow> rows) {
  std::vector<core::ForeignKey> out;
  for (const core::TextRow& r : rows) {
    const std::string name = core::row_text(r, 0);
    core::ObjectRef source = table_ref(core::row_text(r, 1), core::row_text(r, 2));
    const std::optional<std::string> column = core::row_opt_text(r, 3);
    const std::optional<std::string> target_column = core::row_opt_text(r, 6);
    // Compares with the last entry alone, so rows of one key must be adjacent. The source table is
    // part of the test because two tables may use the same constraint name. Target and rules come
    // from the first row.
    if (!out.empty() && out.back().name == name && out.back().source == source) {
      if (column) out.back().columns.push_back(*column);
      if (target_column) out.back().target_columns.push_back(*target_column);
      continue;
    }
    core::ForeignKey k;
    k.name = name;
    k.source = std::move(source);
    if (column) k.columns.push_back(*column);
    k.target = table_ref(core::row_text(r, 4), core::row_text(r, 5));
    if (target_column) k.target_columns.push_back(*target_column);
    k.on_update = referential_action(core::row_opt_text(r, 7));
    k.on_delete = referential_action(core::row_opt_text(r, 8));
    out.push_back(std::move(k));
  }
  return out;
}

// Collects the distinct `a`.`b` names in a definition, in order of first appearance. Nothing
// checks what a pair refers to: a table alias with its column is returned just like a database
// with its table. If a quoted name does not end, scanning stops and the pairs found so far are
// returned.
std::vector<std::pair<std::string, std::string>> quoted_pairs_in_definition(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  // Reads the quoted name at `i` (a backtick); false when it does not end.
  const auto quoted = [&](std::string& name) {
    name.clear();
    // A doubled backtick stands for one, so `a``b` reads as a`b. On success, i is left just past
    // the closing backtick, where the caller looks for a dot.
    for (++i; i < text.size(); ++i) {
      if (text[i] != '`') {
        name.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '`') {
        name.push_back('`');
        ++i;
      } else {
        ++i;
        return true;
      }
    }
    return false;
  };
  std::string first, second;
  while (i < text.size()) {
    const char c = text[i];
    // Literals are skipped whole, since backticks inside them are data and would otherwise be
    // taken for names.
    if (c == '\'' || c == '"') {
      // A string literal: a doubled quote or a backslash escape stays inside.
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\') {
          // Steps over the escaped character together with the loop's own increment, so an escaped
          // quote does not end the literal.
          ++i;
        } else if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            ++i;
          } else {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    if (c != '`') {
      ++i;
      continue;
    }
    if (!quoted(first)) break;
    // Both the dot and the next backtick must follow directly; a name standing alone is dropped.
    if (i + 1 < text.size() && text[i] == '.' && text[i + 1] == '`') {
      ++i;
      if (!quoted(second)) break;
      std::pair<std::string, std::string> p{first, second};
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
      // The column of a three-part name is not the head of another pair.
      while (i + 1 < text.size() && text[i] == '.' && text[i + 1] == '`') {
        ++i;
        if (!quoted(second)) return out;
      }
    }
  }
  return out;
}

namespace {

// The code points with the Unicode White_Space property. The zero-width space U+200B is not one of
// them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Removes trailing Unicode white space from UTF-8 text, one character at a time. Whole characters
// must be decoded because a byte such as 0xA0 is also the tail of others: "à" is C3 A0 and would
// be cut in half by a test on single bytes.
std::string trim_trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over one UTF-8 sequence; a stray byte counts as itself.
    std::size_t begin = end - 1;
    // Moves back over continuation bytes to the lead byte, at most four bytes in all, the longest
    // UTF-8 sequence.
    while (begin > 0 && end - begin < 4 &&
           (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const auto lead = static_cast<unsigned char>(text[begin]);
    char32_t c = 0;
    const std::size_t len = end - begin;
    // The length walked must agree with the length the lead byte announces. For E3 80 80 the
    // three-byte branch gives 0x3000, the ideographic space, which is trimmed.
    if (len == 1 && lead < 0x80) {
      c = lead;
    } else if (len == 2 && (lead & 0xE0) == 0xC0) {
      c = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[begin + 1]) & 0x3Fu);
    } else if (len == 3 && (lead & 0xF0) == 0xE0) {
      c = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[begin + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(text[begin + 2]) & 0x3Fu);
    } else {
      // Malformed bytes end the trimming and are kept. Four-byte characters stop here too, as no
      // white space lies above U+FFFF.
      break;
    }
    if (!is_white_space(c)) break;
    end = begin;
  }
  return std::string(text.substr(0, end));
}

}  // namespace zv::engines::mysql

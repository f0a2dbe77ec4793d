/*
 * Builds the SQL and CQL statements for reading a table's rows, editing single rows, inserting
 * many at once and reading rows for a comparison; it makes text and values but sends nothing.
 * Names are looked up in the TableStructure and quoted by the SqlDialect, and values go through a
 * ValueBinder, which either collects them as parameters or writes them into the text. The order of
 * the bind_value calls must follow the order of the values in the statement, and take_values comes
 * after the last of them. Reads share filter_where_clause, while updates and deletes share
 * row_where_clause, which adds the values read earlier to the key. Problems come back as a Result
 * or Status error, so a caller gets a whole statement or none.
 */
#include "core/sql/builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "core/dialect/text_util.h"
#include "core/dialect/type_names.h"
#include "core/sql/column_items.h"
#include "core/text.h"

namespace zv::core {
namespace {

constexpr std::string_view kNoRowIdentity =
    "This object has no primary key or unique key, so rows cannot be edited safely.";
// The texts with braces are fmt patterns. Being constexpr, they can be checked against their
// arguments at compile time, so a changed number of braces needs the same change at each
// fmt::format call.
constexpr std::string_view kChangeCount = "Between 1 and {} changes can be saved at once.";
constexpr std::string_view kKeyMismatch = "The row key does not match the table's primary key.";
constexpr std::string_view kNullKey = "Key column `{}` cannot be NULL.";
constexpr std::string_view kNotEditable = "Column `{}` ({}) cannot be edited in the grid.";
constexpr std::string_view kSetTwice = "Column `{}` is set twice.";
constexpr std::string_view kEmptyUpdate = "An update must change at least one column.";
constexpr std::string_view kFixedKey =
    "Column `{}` is part of the primary key, which Cassandra cannot change. Delete the row and "
    "insert it again with the new key.";
constexpr std::string_view kUnknownSort = "Unknown sort column `{}`.";
constexpr std::string_view kNoRowKey = "A row key is required.";
// This text and kEmptyImport are returned as internal errors, because they point to a mistake in
// the calling code; the other texts here go out as invalid input.
constexpr std::string_view kRowWidth = "import row width does not match the column mapping";
constexpr std::string_view kEmptyImport = "an insert needs at least one column and one row";
constexpr std::string_view kNoKeyColumn = "Choose at least one key column.";

// A column without the display flag is read by its quoted name alone. Otherwise the dialect's
// expression is aliased back to that name, so the result column keeps the name the table gives it.
std::string read_expression(const SqlDialect& d, const ColumnInfo& c) {
  const std::string q = d.quote_identifier(c.name);
  if (!c.display) return q;
  return fmt::format("{} AS {}", d.display_expression(q, c.data_type), q);
}

std::optional<std::string> first_column(const SqlDialect& d, const TableStructure& table) {
  if (table.columns.empty()) return std::nullopt;
  return d.quote_identifier(table.columns.front().name);
}

// ClickHouse has no DEFAULT VALUES: a row of defaults names one column it may
// write and gives it DEFAULT.
Result<std::string> clickhouse_default_row(const SqlDialect& d, const TableStructure& table,
                                           const std::string& t) {
  // Columns are tried in table order, and the first one that is editable and not generated is
  // enough. With a generated id followed by an editable note, the statement names only note.
  for (const ColumnInfo& c : table.columns) {
    if (c.editable && !c.generated)
      return fmt::format("INSERT INTO {} ({}) VALUES (DEFAULT)", t, d.quote_identifier(c.name));
  }
  return Error::invalid_input("This table has no column a new row can be written to.");
}

// The columns the filter sets to one value: CQL orders rows only inside the
// partitions such columns name. The free text is not read, so it names none.
std::vector<std::string_view> equal_columns(const RowFilter& filter) {
  // The views point into the filter's own strings, so the result must not outlive the filter.
  std::vector<std::string_view> out;
  // A match without a value names no value to equal, so it does not fix its column.
  for (const ColumnValue& m : filter.matches)
    if (m.value) out.push_back(m.column);
  // Conditions joined by OR fix nothing: a = 1 OR b = 2 leaves both columns open. With a single
  // condition there is nothing to join, so it counts even when match_any is set.
  if (!filter.match_any || filter.conditions.size() == 1) {
    for (const FilterCondition& c : filter.conditions)
      if (c.op == FilterOp::eq) out.push_back(c.column);
  }
  return out;
}

// CQL sorts only by a clustering column, within partitions fixed by equality
// on every partition key column, and only after the clustering columns before
// it are fixed too; any other sort is refused before a statement is sent.
Status check_cql_sort(const TableStructure& table, const RowFilter& filter,
                      const SortSpec& sort) {
  // row_identity lists the partition key columns first and the clustering columns after them. With
  // (a, b, c, d) and a partition count of 2, keys is (a, b) and clustering is (c, d). The min
  // keeps the count within the list; a larger one would make the subtraction below wrap around.
  const std::size_t partition = std::min(table.partition_key_columns, table.row_identity.size());
  const std::span<const std::string> keys(table.row_identity.data(), partition);
  const std::span<const std::string> clustering(table.row_identity.data() + partition,
                                                table.row_identity.size() - partition);
  const std::string column = message_excerpt(sort.column);
  if (clustering.empty())
    return Error::invalid_input(fmt::format(
        "Sorting is not available for this table: Cassandra sorts rows only by clustering "
        "columns, and it has none. `{}` was not sorted.",
        column));
  // The position matters as well as the match: the loop at the end checks the clustering columns
  // before this one.
  const auto at = std::find(clustering.begin(), clustering.end(), sort.column);
  if (at == clustering.end())
    return Error::invalid_input(fmt::format(
        "Sorting by `{}` is not available: Cassandra sorts rows only by the clustering columns "
        "({}).",
        column, fmt::join(clustering, ", ")));
  const std::vector<std::string_view> fixed = equal_columns(filter);
  auto is_fixed = [&](const std::string& c) {
    return std::find(fixed.begin(), fixed.end(), c) != fixed.end();
  };
  // Every partition key column must be fixed, not just one: with keys (a, b), a filter on a alone
  // still spans many partitions.
  if (!std::all_of(keys.begin(), keys.end(), is_fixed))
    return Error::invalid_input(fmt::format(
        "Sorting by `{}` is not available until the filter sets every partition key column ({}) "
        "to one value: Cassandra sorts rows only within a partition.",
        column, fmt::join(keys, ", ")));
  // With clustering columns (day, hour), sorting by day passes without a turn of this loop, while
  // sorting by hour needs day set to one value first.
  for (auto c = clustering.begin(); c != at; ++c) {
    if (!is_fixed(*c))
      return Error::invalid_input(fmt::format(
          "Sorting by `{}` is not available until the filter sets `{}` to one value: Cassandra "
          "sorts by clustering columns in their declared order.",
          column, message_excerpt(*c)));
  }
  return ok();
}

}  // namespace

// When this is false, the affected row count of an update or delete proves nothing, and
// row_change_sql attaches a separate counting query instead.
bool counts_changed_rows(const SqlDialect& dialect) {
  return dialect.flavor() != SqlFlavor::clickhouse;
}

std::string select_list(const SqlDialect& dialect, std::span<const ColumnInfo> columns) {
  // An empty list would leave SELECT with nothing to read, so it falls back to all columns.
  if (columns.empty()) return "*";
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const ColumnInfo& c : columns) items.push_back(read_expression(dialect, c));
  return fmt::format("{}", fmt::join(items, ", "));
}

// Shared by the paged and the unpaged read, so both apply the same filter, sort checks and default
// order. The WHERE text is placed straight after the table name, so filter_where_clause has to
// bring its own leading space and keyword, or an empty string.
Result<SelectStatement> table_select_sql(const SqlDialect& dialect, const TableStructure& table,
                                         const RowFilter& filter,
                                         const std::optional<SortSpec>& sort) {
  // The false asks for bound parameters instead of values written into the text, as inline_values
  // does in row_change_sql.
  ValueBinder binder(dialect, false);
  ZV_ASSIGN_OR_RETURN(const std::string where, filter_where_clause(binder, table, filter));
  std::string order;
  if (sort) {
    // The name must match a column of the table exactly, so a stale sort is refused here with a
    // readable message and not by the server.
    const bool known = std::any_of(table.columns.begin(), table.columns.end(),
                                   [&](const ColumnInfo& c) { return c.name == sort->column; });
    if (!known) {
      return Error::invalid_input(fmt::format(kUnknownSort, message_excerpt(sort->column)));
    }
    if (!dialect.can_sort_any_column()) ZV_TRY(check_cql_sort(table, filter, *sort));
    order = fmt::format(" ORDER BY {} {}", dialect.quote_identifier(sort->column),
                        sort->descending ? "DESC" : "ASC");
  } else if (!table.row_identity.empty() && dialect.can_sort_any_column()) {
    // With no sort asked for, ordering by the row identity gives rows a repeatable order; without
    // it, offset paging could show a row twice or skip one. A table with no identity, or a dialect
    // that cannot sort by any column, gets no ORDER BY.
    std::vector<std::string> names;
    for (const std::string& n : table.row_identity) names.push_back(dialect.quote_identifier(n));
    order = fmt::format(" ORDER BY {}", fmt::join(names, ", "));
  }
  SelectStatement out;
  out.text = fmt::format("SELECT {} FROM {}{}{}", select_list(dialect, table.columns),
                         dialect.qualified_table(table.object), where, order);
  out.values = binder.take_values();
  // paging_clause is given this flag, so it must agree with whether the text really ends in an
  // ORDER BY.
  out.ordered = !order.empty();
  return out;
}

Result<BuiltStatement> table_page_sql(const SqlDialect& dialect, const TableStructure& table,
                                      const RowFilter& filter, const std::optional<SortSpec>& sort,
                                      std::uint64_t offset, std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(SelectStatement select, table_select_sql(dialect, table, filter, sort));
  // One row more than the page is requested, so its presence shows that another page follows: a
  // limit of 100 asks for 101. The cast comes before the addition, since 4294967295 + 1 in 32 bits
  // would wrap to 0.
  const std::uint64_t rows = static_cast<std::uint64_t>(limit) + 1;
  return BuiltStatement{dialect.paging_clause(select.text, select.ordered, offset, rows),
                        std::move(select.values)};
}

// The same statement as a page read but without a paging clause, for reading every row the filter
// lets through.
Result<SelectStatement> table_rows_sql(const SqlDialect& dialect, const TableStructure& table,
                                       const RowFilter& filter,
                                       const std::optional<SortSpec>& sort) {
  return table_select_sql(dialect, table, filter, sort);
}

// Uses the same WHERE builder as table_select_sql, so for the same filter the count and the rows
// read describe the same set.
Result<BuiltStatement> table_count_sql(const SqlDialect& dialect, const TableStructure& table,
                                       const RowFilter& filter) {
  ValueBinder binder(dialect, false);
  ZV_ASSIGN_OR_RETURN(const std::string where, filter_where_clause(binder, table, filter));
  return BuiltStatement{
      fmt::format("SELECT count(*) FROM {}{}", dialect.qualified_table(table.object), where),
      binder.take_values()};
}

Result<BuiltStatement> cell_value_sql(const SqlDialect& dialect, const TableStructure& table,
                                      std::span<const ColumnValue> key, std::string_view column) {
  ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, column));
  // Without a key the filter would be empty, and the statement would return the cell of some
  // arbitrary row.
  if (key.empty()) return Error::invalid_input(kNoRowKey);
  RowFilter filter;
  // The key goes in as the filter's matches, so this read uses the same WHERE builder as the
  // grid's reads.
  filter.matches.assign(key.begin(), key.end());
  ValueBinder binder(dialect, false);
  ZV_ASSIGN_OR_RETURN(const std::string where, filter_where_clause(binder, table, filter));
  const std::string text = fmt::format("SELECT {} FROM {}{}", read_expression(dialect, *c),
                                       dialect.qualified_table(table.object), where);
  // Offset 0 and two rows: one row is the expected answer, and a second shows that the key fits
  // more than one row, which a limit of 1 would hide.
  return BuiltStatement{dialect.paging_clause(text, false, 0, 2), binder.take_values()};
}

// --- Row edits -------------------------------------------------------------

Status check_row_edits(ObjectKind kind, std::span<const std::string> row_identity,
                       std::size_t changes) {
  // Anything but a plain table is refused, even if it has an identity, and so is a table without
  // one, since no WHERE could then name a single row.
  if (kind != ObjectKind::table || row_identity.empty()) {
    return Error::invalid_input(kNoRowIdentity);
  }
  // Both ends are checked: an empty batch is an error, and exactly kMaxRowChanges is still
  // accepted.
  if (changes == 0 || changes > kMaxRowChanges) {
    return Error::invalid_input(fmt::format(kChangeCount, kMaxRowChanges));
  }
  return ok();
}

// The key must name exactly the identity's columns, in any order. For the identity (a, b), the key
// (b, a) passes, (a) fails on its size, and (a, a) fails because b is missing. Without this check
// a partial key could match many rows.
Status check_row_key(const TableStructure& table, std::span<const ColumnValue> key) {
  const auto& identity = table.row_identity;
  const bool same_columns =
      key.size() == identity.size() &&
      std::all_of(identity.begin(), identity.end(), [&](const std::string& name) {
        return std::any_of(key.begin(), key.end(),
                           [&](const ColumnValue& k) { return k.column == name; });
      });
  if (!same_columns) return Error::invalid_input(kKeyMismatch);
  for (const ColumnValue& k : key) {
    // A missing value stands for NULL, which is accepted only where the column is nullable, as a
    // column of a unique key can be.
    if (k.value) continue;
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, k.column));
    if (!c->nullable) return Error::invalid_input(fmt::format(kNullKey, message_excerpt(k.column)));
  }
  return ok();
}

// An empty list passes, because its meaning depends on the change: row_change_sql turns it into a
// row of defaults for an insert and refuses it for an update.
Status check_row_values(const TableStructure& table, std::span<const ColumnValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, values[i].column));
    if (!c->editable) {
      return Error::invalid_input(
          fmt::format(kNotEditable, message_excerpt(c->name), c->data_type));
    }
    // Each column is compared only with those before it, so a repeated column is reported at its
    // second place.
    for (std::size_t j = 0; j < i; ++j) {
      if (values[j].column == values[i].column) {
        return Error::invalid_input(fmt::format(kSetTwice, message_excerpt(c->name)));
      }
    }
  }
  return ok();
}

// Returns the bare conditions without the WHERE keyword. An empty key gives an empty string, so
// callers must have checked the key, or the list of guards, beforehand.
Result<std::string> key_where_clause(ValueBinder& binder, const TableStructure& table,
                                     std::span<const ColumnValue> key) {
  const SqlDialect& d = binder.dialect();
  std::vector<std::string> parts;
  for (const ColumnValue& k : key) {
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, k.column));
    const std::string q = d.quote_identifier(c->name);
    // In SQL a comparison with NULL is never true, so a NULL part needs IS NULL to find its row;
    // it binds no value and takes no parameter number.
    if (!k.value) {
      parts.push_back(fmt::format("{} IS NULL", q));
    } else {
      parts.push_back(fmt::format("{} = {}", q, binder.bind_value(k.value, c->data_type)));
    }
  }
  return fmt::format("{}", fmt::join(parts, " AND "));
}

namespace {

bool is_mysql_float(const ValueBinder& binder, const ColumnInfo& c) {
  if (binder.dialect().flavor() != SqlFlavor::mysql) return false;
  const std::string_view t = trim_ascii(c.data_type);
  // Only the word before the first space or parenthesis counts, in any letter case: FLOAT(7,3) and
  // float unsigned both qualify, double does not. With neither character present, the whole name
  // is compared.
  return iequals_ascii(t.substr(0, t.find_first_of(" (")), "float");
}

// The key's conditions, then one for each read value whose column can be
// matched exactly and is not a key column already: a row changed since the
// read then matches nothing, and the expected row count fails the batch.
// For CQL the read values follow as an IF clause instead.
Result<std::string> row_where_clause(ValueBinder& binder, const TableStructure& table,
                                     std::span<const ColumnValue> key,
                                     std::span<const ColumnValue> original) {
  // The key is bound first because its conditions stand first in the text; the guards below
  // continue with the next parameters of the same binder.
  ZV_ASSIGN_OR_RETURN(std::string where, key_where_clause(binder, table, key));
  std::vector<ColumnValue> guards;
  for (std::size_t i = 0; i < original.size(); ++i) {
    const ColumnValue& o = original[i];
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, o.column));
    // A column listed twice with two different read values could never match both, so it is
    // refused here instead of looking like a changed row.
    for (std::size_t j = 0; j < i; ++j) {
      if (original[j].column == o.column) {
        return Error::invalid_input(fmt::format(kSetTwice, message_excerpt(c->name)));
      }
    }
    const bool in_key = std::any_of(key.begin(), key.end(),
                                    [&](const ColumnValue& k) { return k.column == o.column; });
    // Columns left out here are not compared, so a change made to one of them since the read does
    // not stop the write.
    if (!in_key && (binder.dialect().is_exact_type(c->data_type) || is_mysql_float(binder, *c)))
      guards.push_back(o);
  }
  // With nothing to compare, the key alone selects the row, and a CQL statement gets no IF clause.
  if (guards.empty()) return where;
  if (binder.dialect().flavor() == SqlFlavor::mysql) {
    // A case-insensitive or space-padding collation would let a change of
    // letter case or of trailing spaces pass, and a FLOAT compared as a
    // double never equals its read text: text is compared as bytes, a FLOAT
    // as the text the server writes for it.
    std::vector<std::string> parts{where};
    for (const ColumnValue& g : guards) {
      ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, g.column));
      const std::string q = binder.dialect().quote_identifier(c->name);
      // NULL is handled before the casts, since a cast or BINARY comparison with NULL is not true
      // either.
      if (!g.value) {
        parts.push_back(fmt::format("{} IS NULL", q));
      } else if (is_mysql_float(binder, *c)) {
        // The value is bound as text and not under the column's own type, because the left side is
        // now a string.
        parts.push_back(fmt::format("CAST({} AS CHAR) = {}", q, binder.bind_value(g.value, "text")));
      } else if (is_text_type_name(c->data_type)) {
        parts.push_back(fmt::format("BINARY {} = {}", q, binder.bind_value(g.value, c->data_type)));
      } else {
        parts.push_back(fmt::format("{} = {}", q, binder.bind_value(g.value, c->data_type)));
      }
    }
    return fmt::format("{}", fmt::join(parts, " AND "));
  }
  if (binder.dialect().flavor() == SqlFlavor::cql) {
    // CQL refuses a non-key column in a write's WHERE: the read values become
    // the statement's condition, and the server's applied flag says whether
    // the row still held them. A NULL read is compared with "=", as CQL's
    // conditions do.
    std::vector<std::string> conditions;
    for (const ColumnValue& g : guards) {
      ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, g.column));
      conditions.push_back(fmt::format("{} = {}", binder.dialect().quote_identifier(c->name),
                                       binder.bind_value(g.value, c->data_type)));
    }
    // The key id = 7 and a read value b = 2 give id = 7 IF b = 2. The callers put this straight
    // after WHERE at the very end of the statement, which is where CQL expects the condition.
    return fmt::format("{} IF {}", where, fmt::join(conditions, " AND "));
  }
  // For the remaining dialects the guards have the same form as key conditions, so a value read as
  // NULL becomes IS NULL here too.
  ZV_ASSIGN_OR_RETURN(const std::string more, key_where_clause(binder, table, guards));
  return fmt::format("{} AND {}", where, more);
}

// "col = value" items, or the values alone, in the order given.
Result<std::vector<std::pair<std::string, std::string>>> bind_columns(
    ValueBinder& binder, const TableStructure& table, std::span<const ColumnValue> values) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(values.size());
  for (const ColumnValue& v : values) {
    // The column's declared type goes with the value, so the binder can write or cast it in the
    // form the dialect needs.
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, v.column));
    out.emplace_back(binder.dialect().quote_identifier(c->name),
                     binder.bind_value(v.value, c->data_type));
  }
  return out;
}

// ClickHouse's mutations and deletes report no changed rows: the rows the
// change names are counted first, with the same WHERE, so that a stale or
// missing row is refused before anything is sent.
Result<BatchStatement::RowCount> clickhouse_row_count(const SqlDialect& dialect,
                                                      const TableStructure& table,
                                                      std::span<const ColumnValue> key,
                                                      std::span<const ColumnValue> original) {
  // The count is a statement of its own and needs its own binder. For an update, the change's
  // binder already holds the SET values, which would shift the parameters of this WHERE.
  ValueBinder binder(dialect, false);
  ZV_ASSIGN_OR_RETURN(const std::string where, row_where_clause(binder, table, key, original));
  return BatchStatement::RowCount{
      fmt::format("SELECT count() FROM {} WHERE {}", dialect.qualified_table(table.object), where),
      binder.take_values()};
}

}  // namespace

// Turns one change into one statement that is expected to touch exactly one row. The checks run
// before any text is built, and the expected count together with the read values in the WHERE is
// what exposes a row that was changed or removed meanwhile. With inline_values the values stand in
// the text, as the preview needs.
Result<BatchStatement> row_change_sql(const SqlDialect& dialect, const TableStructure& table,
                                      const RowChange& change, bool inline_values) {
  const std::string t = dialect.qualified_table(table.object);
  ValueBinder binder(dialect, inline_values);
  std::string text;
  if (const auto* insert = std::get_if<RowChange::Insert>(&change.v)) {
    ZV_TRY(check_row_values(table, insert->values));
    // An insert without values asks for a row made of defaults. ClickHouse has to name a column it
    // can write, while the other dialects build their own form and get the first column's name in
    // case they need one.
    if (insert->values.empty() && dialect.flavor() == SqlFlavor::clickhouse) {
      ZV_ASSIGN_OR_RETURN(text, clickhouse_default_row(dialect, table, t));
    } else if (insert->values.empty()) {
      // The string must stay in this local, because the call below receives only a view of it.
      const std::optional<std::string> first = first_column(dialect, table);
      text = dialect.default_row_insert(
          t, first ? std::optional<std::string_view>(*first) : std::nullopt);
    } else {
      ZV_ASSIGN_OR_RETURN(const auto items, bind_columns(binder, table, insert->values));
      // These are views into items, which lives until the text has been formatted.
      std::vector<std::string_view> names;
      std::vector<std::string_view> values;
      for (const auto& [name, value] : items) {
        names.push_back(name);
        values.push_back(value);
      }
      text = fmt::format("INSERT INTO {} ({}) VALUES ({})", t, fmt::join(names, ", "),
                         fmt::join(values, ", "));
    }
  } else if (const auto* update = std::get_if<RowChange::Update>(&change.v)) {
    ZV_TRY(check_row_key(table, update->key));
    ZV_TRY(check_row_values(table, update->values));
    // Without this the statement would have an empty SET list and fail to parse.
    if (update->values.empty()) return Error::invalid_input(kEmptyUpdate);
    if (dialect.flavor() == SqlFlavor::cql) {
      // A key names where the row is stored: CQL refuses to set one.
      for (const ColumnValue& v : update->values) {
        ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, v.column));
        if (c->primary_key)
          return Error::invalid_input(fmt::format(kFixedKey, message_excerpt(c->name)));
      }
    }
    // The new values are bound before the key, so they take the lower numbers.
    ZV_ASSIGN_OR_RETURN(const auto items, bind_columns(binder, table, update->values));
    std::vector<std::string> sets;
    for (const auto& [name, value] : items) sets.push_back(fmt::format("{} = {}", name, value));
    ZV_ASSIGN_OR_RETURN(const std::string where,
                        row_where_clause(binder, table, update->key, update->original));
    if (dialect.flavor() == SqlFlavor::clickhouse) {
      // ClickHouse's UPDATE needs a setting most MergeTree tables lack; the mutation is its update of
      // rows, waited for here so that the grid reads the changed row back.
      text = fmt::format("ALTER TABLE {} UPDATE {} WHERE {} SETTINGS mutations_sync = 2", t,
                         fmt::join(sets, ", "), where);
      // Written out as text, the statement carries no count to check.
      if (inline_values) return BatchStatement{std::nullopt, std::move(text), {}};
      // The counting query repeats the key and the read values, so it finds 1 row if the row is
      // unchanged and 0 if it is stale or gone.
      ZV_ASSIGN_OR_RETURN(BatchStatement::RowCount count,
                          clickhouse_row_count(dialect, table, update->key, update->original));
      return BatchStatement{1, std::move(text), binder.take_values(), false, std::move(count)};
    } else {
      text = fmt::format("UPDATE {} SET {} WHERE {}", t, fmt::join(sets, ", "), where);
    }
  } else {
    // The variant is neither an insert nor an update at this point, so std::get can expect a
    // delete; an alternative added later would throw here.
    const auto& del = std::get<RowChange::Delete>(change.v);
    ZV_TRY(check_row_key(table, del.key));
    ZV_ASSIGN_OR_RETURN(const std::string where,
                        row_where_clause(binder, table, del.key, del.original));
    text = fmt::format("DELETE FROM {} WHERE {}", t, where);
    // The same split as for an update: a preview returns text alone, and an executed delete
    // carries the counting query.
    if (!counts_changed_rows(dialect)) {
      if (inline_values) return BatchStatement{std::nullopt, std::move(text), {}};
      ZV_ASSIGN_OR_RETURN(BatchStatement::RowCount count,
                          clickhouse_row_count(dialect, table, del.key, del.original));
      return BatchStatement{1, std::move(text), binder.take_values(), false, std::move(count)};
    }
  }
  // Reached by inserts in every dialect, and by updates and deletes where the server reports the
  // rows it changed.
  return BatchStatement{1, std::move(text), binder.take_values()};
}

// Builds the text with the same function as the real statements, only with values written in, so
// both pass the same checks. Two changes A and B give A; and B; on separate lines, and the first
// change that fails discards the whole text.
Result<std::string> preview_row_changes(const SqlDialect& dialect, const TableStructure& table,
                                        std::span<const RowChange> changes) {
  ZV_TRY(check_row_edits(table.object.kind, table.row_identity, changes.size()));
  std::string out;
  for (const RowChange& change : changes) {
    ZV_ASSIGN_OR_RETURN(const BatchStatement s, row_change_sql(dialect, table, change, true));
    out += s.text;
    out += ";\n";
  }
  return out;
}

// The statements keep the order of the changes, so entry i belongs to change i. If one change is
// refused, none of the statements is returned, so a batch is not started halfway.
Result<std::vector<BatchStatement>> row_change_statements(const SqlDialect& dialect,
                                                          const TableStructure& table,
                                                          std::span<const RowChange> changes) {
  ZV_TRY(check_row_edits(table.object.kind, table.row_identity, changes.size()));
  std::vector<BatchStatement> out;
  out.reserve(changes.size());
  for (const RowChange& change : changes) {
    ZV_ASSIGN_OR_RETURN(BatchStatement s, row_change_sql(dialect, table, change, false));
    out.push_back(std::move(s));
  }
  return out;
}

// --- Bulk inserts and compare reads -----------------------------------------

Result<BatchStatement> insert_rows_statements(const SqlDialect& dialect,
                                              const TableStructure& table,
                                              std::span<const std::string> columns,
                                              std::span<const Params> rows, bool inline_values) {
  // An INSERT of no column or no row would not even parse.
  if (columns.empty() || rows.empty()) return Error::internal(kEmptyImport);
  // Names are resolved once, before the rows, so an unknown column fails before anything is bound,
  // and cell i of every row is bound with the type of resolved[i].
  std::vector<const ColumnInfo*> resolved;
  resolved.reserve(columns.size());
  for (const std::string& name : columns) {
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* c, lookup_column(table, name));
    resolved.push_back(c);
  }
  // One binder serves all rows, so values are collected row by row: two rows of three columns give
  // six, with the second row starting at the fourth.
  ValueBinder binder(dialect, inline_values);
  std::vector<std::string> row_texts;
  row_texts.reserve(rows.size());
  for (const Params& row : rows) {
    // A shorter or longer row would pair cells with the wrong columns or read past the end of
    // resolved.
    if (row.size() != resolved.size()) return Error::internal(kRowWidth);
    std::vector<std::string> values;
    values.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      values.push_back(binder.bind_value(row[i], resolved[i]->data_type));
    }
    row_texts.push_back(fmt::format("({})", fmt::join(values, ", ")));
  }
  std::vector<std::string> names;
  names.reserve(resolved.size());
  for (const ColumnInfo* c : resolved) names.push_back(dialect.quote_identifier(c->name));
  const std::string text = dialect.multi_row_insert(
      dialect.qualified_table(table.object), fmt::format("{}", fmt::join(names, ", ")), row_texts);
  // The expected count is the number of rows, so a server that reports fewer inserted rows can be
  // noticed.
  return BatchStatement{rows.size(), text, binder.take_values()};
}

// Checks the column list once, so later batches need not fail on a bad name. The object later
// reaches the dialect and the table through pointers, so both should stay alive while it is in
// use.
Result<InsertRowStatements> InsertRowStatements::make(const SqlDialect& dialect,
                                                      const TableStructure& table,
                                                      std::vector<std::string> columns) {
  if (columns.empty()) return Error::internal(kEmptyImport);
  for (const std::string& name : columns) ZV_TRY(lookup_column(table, name));
  return InsertRowStatements(dialect, table, std::move(columns));
}

// Reuses the text of earlier batches with the same number of rows: batches of 500, 500 and 120
// build only two texts. The cells are moved out of the caller's rows, so those must not be read
// afterwards. Every check and the building of the text come before the first move, so a failed
// call leaves the rows as they were.
Result<BatchStatement> InsertRowStatements::statement(std::span<Params> rows) {
  if (rows.empty()) return Error::internal(kEmptyImport);
  for (const Params& row : rows) {
    if (row.size() != columns_.size()) return Error::internal(kRowWidth);
  }
  auto kept = std::find_if(texts_.begin(), texts_.end(),
                           [&](const auto& t) { return t.first == rows.size(); });
  if (kept == texts_.end()) {
    // Bound values never show in the text: rows of NULLs give the same one.
    const std::vector<Params> blank(rows.size(), Params(columns_.size()));
    ZV_ASSIGN_OR_RETURN(BatchStatement shape,
                        insert_rows_statements(*dialect_, *table_, columns_, blank, false));
    // The text kept longest goes first, whether or not it was used lately.
    if (texts_.size() >= kKeptTexts) texts_.erase(texts_.begin());
    texts_.emplace_back(rows.size(), std::move(shape.text));
    // Both the erase and the emplace can invalidate iterators, so kept is set again after them.
    kept = texts_.end() - 1;
  }
  // The cells are laid out row after row, column by column, the same order in which
  // insert_rows_statements bound the blank rows; any other order would put values into the wrong
  // columns.
  Params values;
  values.reserve(rows.size() * columns_.size());
  for (Params& row : rows) {
    for (std::optional<std::string>& cell : row) values.push_back(std::move(cell));
  }
  return BatchStatement{rows.size(), kept->second, std::move(values)};
}

// The readable form of an import: the same statement with its values written in, so there are no
// parameters to hand back and only the text is returned.
Result<std::string> insert_rows_script(const SqlDialect& dialect, const TableStructure& table,
                                       std::span<const std::string> columns,
                                       std::span<const Params> rows) {
  ZV_ASSIGN_OR_RETURN(BatchStatement s,
                      insert_rows_statements(dialect, table, columns, rows, true));
  return std::move(s.text);
}

// The first key_count entries of columns form the key, and the rest are only read. Rows come back
// in key order, so two such results can be walked side by side.
Result<BuiltStatement> compare_rows_sql(const SqlDialect& dialect, const TableStructure& table,
                                        std::span<const std::string> columns, std::size_t key_count,
                                        const RowFilter& filter) {
  ZV_ASSIGN_OR_RETURN(const std::vector<ColumnInfo> resolved, key_columns_lookup(columns, table));
  // At least one key column is needed for the order, and a count above the number of columns would
  // make the loop below read past the end.
  if (key_count == 0 || key_count > resolved.size()) return Error::invalid_input(kNoKeyColumn);
  ValueBinder binder(dialect, false);
  ZV_ASSIGN_OR_RETURN(const std::string where, filter_where_clause(binder, table, filter));
  std::vector<std::string> order;
  for (std::size_t i = 0; i < key_count; ++i) {
    const ColumnInfo& c = resolved[i];
    const std::string q = dialect.quote_identifier(c.name);
    // Servers differ on whether NULL sorts first or last, so a nullable key gets a leading term of
    // 0 for NULL and 1 otherwise, which puts NULLs first everywhere. With keys (id, name) and only
    // name nullable, the order is id, then the CASE on name, then name.
    if (c.nullable) order.push_back(fmt::format("CASE WHEN {} IS NULL THEN 0 ELSE 1 END", q));
    // The dialect supplies the ordering expression because a plain column would follow the
    // server's collation, and two servers could then return the same keys in different orders.
    order.push_back(dialect.binary_order_expr(q, c.data_type));
  }
  return BuiltStatement{
      fmt::format("SELECT {} FROM {}{} ORDER BY {}", select_list(dialect, resolved),
                  dialect.qualified_table(table.object), where, fmt::join(order, ", ")),
      binder.take_values()};
}

}  // namespace zv::core

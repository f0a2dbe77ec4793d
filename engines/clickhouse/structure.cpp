// Table structure, row counts, definitions and the schema model, from the
// server's system tables through the catalog's statement options.

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/clickhouse/catalog.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/values.h"

namespace zv::engines::clickhouse {
namespace {

// Folds a missing cell and a NULL into an empty string, so callers need no bounds check. Where the
// difference matters, as for the engine in cell 2, the callers test `row[2]` themselves.
std::string text_at(const TextRow& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// The statements wrap the server's UInt8 flags in toString, so "1" is the usual true; a NULL or a
// missing cell reads as false.
bool flag_at(const TextRow& row, std::size_t i) {
  const std::string t = text_at(row, i);
  return t == "1" || t == "true";
}

// A nullable type, also inside a wrapper such as LowCardinality.
bool nullable_type(std::string_view type) {
  // "LowCardinality(Nullable(String))" fails the first test and passes the second, because the
  // wrapper's bracket stands right before "Nullable(".
  return type.starts_with("Nullable(") || type.find("(Nullable(") != std::string_view::npos;
}

std::string join_key_columns(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += core::clickhouse_dialect().quote_identifier_if_needed(c);
  }
  return out;
}

// The statement yields one row per column, so this bounds the columns of the whole model, not of
// one table. Reaching either this limit or the table limit marks the model truncated.
constexpr std::size_t kSchemaRowLimit = 40'000;
constexpr std::size_t kSchemaTableLimit = 2'000;

}  // namespace

// Looks up the table's own row first, then its columns, skipping indexes and, for plain tables,
// its size. An error in the first three ends the call; only the size may fail quietly. Names
// travel as server-side parameters ({db:String}, {t:String}), so they need no quoting in the
// statements.
core::Result<core::TableStructure> ClickHouseSession::table_structure(
    const core::ObjectRef& object) {
  Catalog catalog(*client_, info_.database);
  ZV_ASSIGN_OR_RETURN(TextRow row, catalog.find_table_row(object));
  core::TableStructure s;
  s.object = object;
  // The caller's kind is replaced by the one the server's engine name implies, with table as the
  // fallback when that cell is absent or NULL. The size query further down depends on this
  // corrected kind.
  s.object.kind = row.size() >= 3 && row[2] ? engine_object_kind(*row[2]) : core::ObjectKind::table;
  s.row_estimate = cell_integer(row, 3);
  if (row.size() >= 5 && row[4] && !row[4]->empty()) s.comment = row[4];
  const std::vector<std::pair<std::string, std::string>> params = {{"db", object.database},
                                                                   {"t", object.name}};
  // The loop below reads these cells by position, 0 for the name up to 6 for the sorting key flag,
  // so a change to the select list must be matched there.
  ZV_ASSIGN_OR_RETURN(
      auto columns,
      catalog.query("SELECT name, type, default_kind, default_expression, comment, "
                    "toString(is_in_primary_key), toString(is_in_sorting_key) FROM system.columns "
                    "WHERE database = {db:String} AND table = {t:String} ORDER BY position",
                    params));
  std::vector<std::string> primary, sorting;
  for (const TextRow& c : columns) {
    core::ColumnInfo col;
    col.name = text_at(c, 0);
    col.data_type = text_at(c, 1);
    const std::string kind = text_at(c, 2);
    // ALIAS and MATERIALIZED columns are computed by the server and EPHEMERAL ones are not stored,
    // so none is offered for editing. Their expression is not reported as a default either; only
    // the kind DEFAULT fills `default_value`.
    col.generated = kind == "ALIAS" || kind == "EPHEMERAL" || kind == "MATERIALIZED";
    if (kind == "DEFAULT" && !text_at(c, 3).empty()) col.default_value = text_at(c, 3);
    col.nullable = nullable_type(col.data_type);
    col.primary_key = flag_at(c, 5);
    if (col.primary_key) primary.push_back(col.name);
    if (flag_at(c, 6)) sorting.push_back(col.name);
    if (!text_at(c, 4).empty()) col.comment = text_at(c, 4);
    const bool opaque = is_aggregate_or_object_type(col.data_type);
    col.editable = !col.generated && !opaque;
    col.numeric = is_numeric_type(col.data_type);
    col.display = opaque;
    col.identity = false;
    s.columns.push_back(std::move(col));
  }
  // ClickHouse keeps its keys as column flags, so index entries are built from the names gathered
  // above to show them beside the skipping indexes.
  if (!primary.empty()) {
    core::IndexInfo i;
    i.name = "primary key";
    i.definition = "PRIMARY KEY (" + join_key_columns(primary) + ")";
    i.columns = primary;
    i.primary = true;
    s.indexes.push_back(std::move(i));
  }
  // With ORDER BY a and no separate primary key, both lists hold just a, and one entry is enough.
  // With PRIMARY KEY a and ORDER BY (a, b) the lists differ, and the sorting key gets its own
  // entry.
  if (!sorting.empty() && sorting != primary) {
    core::IndexInfo i;
    i.name = "sorting key";
    i.definition = "ORDER BY (" + join_key_columns(sorting) + ")";
    i.columns = sorting;
    s.indexes.push_back(std::move(i));
  }
  ZV_ASSIGN_OR_RETURN(
      auto skipping,
      catalog.query("SELECT name, type_full, expr, toString(granularity), "
                    "toString(data_compressed_bytes) FROM system.data_skipping_indices WHERE "
                    "database = {db:String} AND table = {t:String} ORDER BY name",
                    params));
  for (const TextRow& r : skipping) {
    core::IndexInfo i;
    i.name = text_at(r, 0);
    i.definition = "INDEX " + core::clickhouse_dialect().quote_identifier_if_needed(i.name) + " " +
                   text_at(r, 2) + " TYPE " + text_at(r, 1) + " GRANULARITY " + text_at(r, 3);
    // The size stays unset when the cell holds no integer or a negative one, since the cast to
    // unsigned would turn -1 into a huge number.
    if (auto bytes = cell_integer(r, 4); bytes && *bytes >= 0)
      i.size_bytes = static_cast<std::uint64_t>(*bytes);
    s.indexes.push_back(std::move(i));
  }
  if (s.object.kind == core::ObjectKind::table) {
    // A size the server cannot give leaves none; the structure still answers.
    auto size = catalog.query(
        "SELECT toString(sum(bytes_on_disk)), toString(sum(data_compressed_bytes)), "
        "toString(sum(primary_key_bytes_in_memory)) FROM system.parts WHERE active AND database "
        "= {db:String} AND table = {t:String}",
        params);
    if (size && !size->empty()) {
      const TextRow& r = size->front();
      // An aggregate without GROUP BY gives one row even when no part is active, so an empty table
      // normally shows a size of 0 instead of none. The three figures measure different things
      // (bytes on disk, compressed data, primary key in memory) and need not add up.
      if (auto total = cell_integer(r, 0); total && *total >= 0) {
        core::TableSize t;
        t.total_bytes = static_cast<std::uint64_t>(*total);
        t.table_bytes =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, cell_integer(r, 1).value_or(0)));
        t.index_bytes =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, cell_integer(r, 2).value_or(0)));
        s.size = t;
      }
    }
  }
  return s;
}

// Answers from cell 3 of the table's catalog row, the same figure as the structure's
// `row_estimate`, so no count runs over the data. A cell without a usable number gives none() and
// not an error.
core::Result<core::RowCount> ClickHouseSession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(TextRow row, Catalog(*client_, info_.database).find_table_row(object));
  const auto count = cell_integer(row, 3);
  if (!count || *count < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*count), false, true};
}

// Tables, views and functions share the query and the trimming at the end; they differ only in
// statement and parameters. An index returns from its own case, because its definition is put
// together here from its parts.
core::Result<std::string> ClickHouseSession::table_ddl(const core::ObjectRef& object) {
  Catalog catalog(*client_, info_.database);
  std::string statement;
  std::vector<std::pair<std::string, std::string>> params;
  switch (object.kind) {
    case core::ObjectKind::table:
    case core::ObjectKind::view:
    case core::ObjectKind::materialized_view:
      statement =
          "SELECT create_table_query FROM system.tables WHERE database = {db:String} AND name = "
          "{t:String}";
      params = {{"db", object.database}, {"t", object.name}};
      break;
    case core::ObjectKind::function:
      statement = "SELECT create_query FROM system.functions WHERE name = {t:String}";
      params = {{"t", object.name}};
      break;
    case core::ObjectKind::index: {
      const auto table = core::parent_table(object);
      if (!table) return core::Error::invalid_input("An index needs its table.");
      ZV_ASSIGN_OR_RETURN(
          auto rows,
          catalog.query("SELECT expr, type_full, toString(granularity) FROM "
                        "system.data_skipping_indices WHERE database = {db:String} AND table = "
                        "{t:String} AND name = {i:String}",
                        {{"db", object.database}, {"t", table->name}, {"i", object.name}}));
      if (rows.empty()) return object_gone_error(object);
      const TextRow& r = rows.front();
      return "ALTER TABLE " + core::clickhouse_dialect().qualified_name(*table) + " ADD INDEX " +
             core::clickhouse_dialect().quote_identifier_if_needed(object.name) + " " +
             text_at(r, 0) + " TYPE " + text_at(r, 1) + " GRANULARITY " + text_at(r, 2) + ";\n";
    }
    default:
      return core::Error::invalid_input("This object has no definition.");
  }
  ZV_ASSIGN_OR_RETURN(auto rows, catalog.query(statement, params));
  // A row whose text is empty or NULL is treated like a missing row. This check also makes the
  // dereference of the first cell below valid.
  if (rows.empty() || text_at(rows.front(), 0).empty()) return object_gone_error(object);
  // The view points into `rows`, which must outlive the trimming; the return copies the text out.
  std::string_view text = *rows.front()[0];
  // The cast matters: isspace is undefined for negative char values, which bytes of multi-byte
  // characters can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  // Semicolons were stripped so that exactly one is added back: "CREATE ...;;" comes out as
  // "CREATE ...;" and a newline.
  return std::string(text) + ";\n";
}

core::Result<core::SchemaModel> ClickHouseSession::schema_model(std::string_view database,
                                                                const std::optional<std::string>&) {
  const std::string db = database.empty() ? info_.database : std::string(database);
  // The doubled braces are for fmt, which sends {db:String} to the server and fills only the
  // LIMIT. The order by table keeps each table's columns together, which the grouping below relies
  // on. Names starting with ".inner" are the storage tables behind materialized views.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      Catalog(*client_, info_.database)
          .query(fmt::format("SELECT c.table, t.engine, c.name, c.type, "
                             "toString(c.is_in_primary_key) FROM system.columns c JOIN "
                             "system.tables t ON t.database = c.database AND t.name = c.table "
                             "WHERE c.database = {{db:String}} AND t.name NOT LIKE '.inner%' "
                             "ORDER BY c.table, c.position LIMIT {}",
                             kSchemaRowLimit),
                 {{"db", db}}));
  core::SchemaModel model;
  std::size_t tables = 0;
  std::string last;
  bool started = false;
  for (const TextRow& r : rows) {
    const std::string table = text_at(r, 0);
    // `started` marks the first row, so a table is added before `back()` is used, even if the
    // first name equals the initial empty `last`.
    if (!started || table != last) {
      started = true;
      last = table;
      ++tables;
      // The 2001st table is counted but not added. Its remaining rows skip this block, and the
      // same test after it keeps their columns from landing in the 2000th table.
      if (tables > kSchemaTableLimit) continue;
      core::SchemaTable t;
      t.object = {engine_object_kind(text_at(r, 1)), db, std::nullopt, table, std::nullopt};
      model.tables.push_back(std::move(t));
    }
    if (tables > kSchemaTableLimit) continue;
    core::SchemaColumn c;
    c.name = text_at(r, 2);
    c.data_type = text_at(r, 3);
    // The structure's rule, so that a wrapped nullable type reads the same in both.
    c.nullable = nullable_type(c.data_type);
    c.primary_key = flag_at(r, 4);
    model.tables.back().columns.push_back(std::move(c));
  }
  // A full 40,000 rows counts as truncated, since the answer cannot tell whether more would have
  // followed; the last table may then lack columns.
  model.truncated = tables > kSchemaTableLimit || rows.size() >= kSchemaRowLimit;
  return model;
}

namespace {

// Gives one piece more than there are separators, empty ones included, so the database and table
// lists keep matching positions. Empty text gives one empty piece.
std::vector<std::string> split_unit(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find('\x1f', start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The whole words of a query: maximal runs of letters, digits and "_" (any
// byte of a multi-byte character counts as a letter).
bool has_word(std::string_view text, std::string_view word) {
  auto part = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !part(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && part(static_cast<unsigned char>(text[i]))) ++i;
    // Without `i > start`, punctuation at the end of the text would leave an empty run that equals
    // an empty `word`. Comparing whole runs keeps "orders" from matching inside "orders_old".
    if (i > start && text.substr(start, i - start) == word) return true;
  }
  return false;
}

}  // namespace

// The two directions have different sources: `used_by` comes from the dependency lists the server
// keeps, `uses` from searching the object's own SELECT for known table names. Kinds other than
// tables and views answer empty lists without a query.
core::Result<core::ObjectDependencies> ClickHouseSession::object_dependencies(
    const core::ObjectRef& object) {
  core::ObjectDependencies out;
  if (object.kind != core::ObjectKind::table && object.kind != core::ObjectKind::view &&
      object.kind != core::ObjectKind::materialized_view)
    return out;
  Catalog catalog(*client_, info_.database);
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      catalog.query("SELECT arrayStringConcat(dependencies_database, '\\x1f'), "
                    "arrayStringConcat(dependencies_table, '\\x1f'), as_select FROM system.tables "
                    "WHERE database = {db:String} AND name = {t:String}",
                    {{"db", object.database}, {"t", object.name}}));
  if (rows.empty()) return object_gone_error(object);
  const TextRow& row = rows.front();
  const auto dbs = split_unit(text_at(row, 0));
  const auto tables = split_unit(text_at(row, 1));
  for (std::size_t i = 0; i < dbs.size() && i < tables.size(); ++i) {
    // An object with no dependents gives one empty piece from `split_unit`, which is dropped here.
    if (tables[i].empty()) continue;
    core::ObjectRef dep{core::ObjectKind::table, dbs[i], std::nullopt, tables[i], std::nullopt};
    // A dependent dropped since the list was read still shows, as a view.
    auto found = catalog.find_table_row(dep);
    dep.kind = found && found->size() >= 3 && (*found)[2] ? engine_object_kind(*(*found)[2])
                                                          : core::ObjectKind::view;
    out.used_by.push_back({std::move(dep), "view"});
  }
  const std::string query = text_at(row, 2);
  if (!query.empty()) {
    // Appending " AND" requires `kTableBaseStatement` to end inside a WHERE clause. Its first
    // three cells are read below as database, name and engine.
    ZV_ASSIGN_OR_RETURN(auto all,
                        catalog.query(std::string(kTableBaseStatement) + " AND database NOT IN " +
                                          std::string(kSystemDatabaseList),
                                      {}));
    for (const TextRow& r : all) {
      const std::string db = text_at(r, 0), name = text_at(r, 1);
      if (db == object.database && name == object.name) continue;
      // A table of another database counts only when written as db.name. A bare name is accepted
      // just within the object's own database, as the same name elsewhere may be a different
      // table.
      const bool named = query.find(db + "." + name) != std::string::npos ||
                         (db == object.database && has_word(query, name));
      if (!named) continue;
      core::ObjectRef dep{
          r.size() >= 3 && r[2] ? engine_object_kind(*r[2]) : core::ObjectKind::table, db,
          std::nullopt, name, std::nullopt};
      out.uses.push_back({std::move(dep), "reads"});
    }
  }
  return out;
}

}  // namespace zv::engines::clickhouse

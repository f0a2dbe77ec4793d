#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/quoting.h"
#include "engines/sqlite/catalog.h"
#include "engines/sqlite/catalog_internal.h"
#include "engines/sqlite/values.h"

namespace zv::engines::sqlite {
namespace {

// The size test comes first, so strings of different length are settled without lowering either
// one.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// The separator goes in front of a name once something has been written, so a and b give "a, b"
// and an empty list gives an empty string.
std::string quoted_name_list(std::span<const std::string> names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += core::postgres_needs_quoting(n) ? quote_double(n) : n;
  }
  return out;
}
core::Result<core::TableStructure> read_table_structure(CatalogSource& source,
                                                        const ObjectRef& object) {
  const std::string master = schema_master_table(object.database);
  const std::vector<std::string> by_name{object.name};
  ZV_ASSIGN_OR_RETURN(
      auto kind_row,
      query_first_row(source,
                      fmt::format("SELECT type FROM {} WHERE name = ?1 AND type IN ('table', 'view')",
                                  master),
                      by_name));
  if (!kind_row) return object_gone_error(object);
  core::TableStructure ts;
  ts.object = object;
  // The kind comes from the schema row and replaces whatever the caller had put in the reference,
  // so later calls that take ts.object see the kind found here.
  const bool view = is_exactly(*kind_row, 0, "view");
  ts.object.kind = view ? ObjectKind::view : ObjectKind::table;

  // The column numbers used below follow this select list: 2 is notnull, 4 is pk, 5 is hidden. The
  // xinfo form is needed because table_info leaves generated columns out. A hidden value of 1
  // marks a virtual table's hidden column, dropped here; 2 and 3 mark generated columns.
  ZV_ASSIGN_OR_RETURN(
      auto col_rows,
      query(source,
            R"(SELECT name, type, "notnull", dflt_value, pk, hidden FROM pragma_table_xinfo(?1, ?2) WHERE hidden <> 1 ORDER BY cid)",
            {object.name, object.database}));

  std::vector<IndexListEntry> entries;
  std::vector<core::ForeignKey> fks;
  if (!view) {
    // One row arrives per index column. The fifth value is true for a whole index whose key parts
    // are real columns, ascending, with BINARY collation; x.key = 1 leaves out the extra columns
    // SQLite appends to reach the row. An expression part has no name, so it gets a placeholder
    // text and is flagged by the last value.
    ZV_ASSIGN_OR_RETURN(
        auto idx_rows,
        query(
            source,
            R"(SELECT l.name, l."unique", l.origin, coalesce(i.name, '(expression)'), l.partial = 0 AND NOT EXISTS (SELECT 1 FROM pragma_index_xinfo(l.name, ?2) x WHERE x.key = 1 AND (x.cid < 0 OR x."desc" <> 0 OR x.coll <> 'BINARY')), l.partial, i.name IS NULL FROM pragma_index_list(?1, ?2) l JOIN pragma_index_info(l.name, ?2) i ORDER BY l.name, i.seqno)",
            {object.name, object.database}));
    for (const TextRow& row : idx_rows) {
      std::string name = row_text(row, 0);
      // The query sorts by index name and then position, so the rows of one index are adjacent and
      // a change of name starts a new entry. An index on (a, b) gives two rows: the first makes
      // the entry and adds a, the second only adds b.
      if (entries.empty() || entries.back().name != name) {
        IndexListEntry e;
        e.name = std::move(name);
        e.unique = core::row_bool(row, 1);
        e.origin = row_text(row, 2);
        e.plain = core::row_bool(row, 4);
        e.partial = core::row_bool(row, 5);
        entries.push_back(std::move(e));
      }
      entries.back().columns.push_back(row_text(row, 3));
      if (core::row_bool(row, 6)) entries.back().expression = true;
    }
    ZV_ASSIGN_OR_RETURN(fks, table_foreign_keys(source, object.database, object.name));
  }

  // A rowid table keeps no separate index for an INTEGER PRIMARY KEY: that
  // column is the rowid itself. Any other key (WITHOUT ROWID, DESC, INT)
  // shows up in the index list with origin "pk".
  const bool pk_index = std::any_of(entries.begin(), entries.end(),
                                    [](const IndexListEntry& e) { return e.origin == "pk"; });
  // The pk value is the column's place in the key counted from 1, and 0 outside it: PRIMARY KEY
  // (b, a) gives b 1 and a 2.
  const std::size_t pk_count = static_cast<std::size_t>(std::count_if(
      col_rows.begin(), col_rows.end(),
      [](const TextRow& r) { return core::row_i64(r, 4).value_or(0) > 0; }));
  for (const TextRow& row : col_rows) {
    core::ColumnInfo c;
    c.name = row_text(row, 0);
    c.data_type = row_text(row, 1);
    c.primary_key = core::row_i64(row, 4).value_or(0) > 0;
    // A key column counts as required even when its notnull flag is 0, as it is for a plain
    // INTEGER PRIMARY KEY.
    c.nullable = !(core::row_bool(row, 2) || c.primary_key);
    c.default_value = core::row_opt_text(row, 3);
    c.generated = core::row_i64(row, 5).value_or(0) >= 2;
    // Together these tests pick out the rowid's alias: id INTEGER PRIMARY KEY passes, while id INT
    // PRIMARY KEY has a pk index and a two-column key has a pk_count of 2.
    c.identity = !view && c.primary_key && pk_count == 1 && !pk_index &&
                 equals_ignore_case(c.data_type, "INTEGER");
    c.editable = !c.generated;
    c.numeric = is_numeric_decltype(c.data_type);
    ts.columns.push_back(std::move(c));
  }

  std::unordered_map<std::string, std::string> index_sql;
  if (!view) {
    ZV_ASSIGN_OR_RETURN(
        auto sql_rows,
        query(source, fmt::format("SELECT name, sql FROM {} WHERE type = 'index' AND tbl_name = ?1", master),
              {object.name}));
    for (const TextRow& row : sql_rows) index_sql[row_text(row, 0)] = row_text(row, 1);
  }
  for (const IndexListEntry& e : entries) {
    // Origin "c" marks an index made by CREATE INDEX; those behind a key or a UNIQUE constraint
    // are handled further down.
    if (e.origin != "c") continue;
    core::IndexInfo info;
    info.name = e.name;
    auto it = index_sql.find(e.name);
    info.definition = it != index_sql.end() ? it->second : std::string();
    info.columns = e.columns;
    info.unique = e.unique;
    info.plain = e.plain;
    info.whole_key = !e.partial && !e.expression;
    ts.indexes.push_back(std::move(info));
  }

  std::vector<std::string> pk;
  for (const core::ColumnInfo& c : ts.columns) {
    if (c.primary_key) pk.push_back(c.name);
  }
  // The loop above gathers names in table order, which for PRIMARY KEY (b, a) on a table (a, b)
  // would be a, b. Only a key of several columns can be affected, so a single one costs no further
  // query.
  if (pk.size() > 1) {
    ZV_ASSIGN_OR_RETURN(pk, primary_key_columns(source, ts.object));
  }
  if (!pk.empty()) {
    // The name is formed from the table's: t with key (a, b) gives t_pkey and PRIMARY KEY (a, b).
    // The entry goes to the front of the index list, even for a rowid key that has no index of its
    // own.
    const std::string name = fmt::format("{}_pkey", object.name);
    const std::string definition = fmt::format("PRIMARY KEY ({})", quoted_name_list(pk));
    ts.constraints.push_back({core::ConstraintKind::primary_key, name, definition});
    core::IndexInfo info;
    info.name = name;
    info.definition = definition;
    info.columns = pk;
    info.unique = true;
    info.primary = true;
    ts.indexes.insert(ts.indexes.begin(), std::move(info));
  }
  // A UNIQUE constraint's automatic index is the constraint itself: it is
  // listed as a constraint only.
  for (const IndexListEntry& e : entries) {
    // Table t with UNIQUE (a, b) gets the name t_a_b_key in place of SQLite's automatic index
    // name.
    if (e.origin != "u") continue;
    ts.constraints.push_back({core::ConstraintKind::unique,
                              fmt::format("{}_{}_key", object.name, fmt::join(e.columns, "_")),
                              fmt::format("UNIQUE ({})", quoted_name_list(e.columns))});
  }
  for (const core::ForeignKey& k : fks) {
    const std::string target = core::postgres_needs_quoting(k.target.name)
                                   ? quote_double(k.target.name)
                                   : k.target.name;
    ts.constraints.push_back(
        {core::ConstraintKind::foreign_key, k.name,
         fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_name_list(k.columns), target,
                     quoted_name_list(k.target_columns))});
  }

  if (!view) {
    if (!pk.empty()) {
      ts.row_identity = pk;
    } else {
      // A partial index holds only some rows and an expression part is no
      // column: neither addresses a row.
      for (const IndexListEntry& e : entries) {
        if (!e.unique || e.partial || e.expression) continue;
        const bool all_required = std::all_of(e.columns.begin(), e.columns.end(), [&](const std::string& col) {
          return std::any_of(ts.columns.begin(), ts.columns.end(), [&](const core::ColumnInfo& c) {
            return c.name == col && !c.nullable;
          });
        });
        if (all_required) {
          ts.row_identity = e.columns;
          break;
        }
      }
    }
  }
  // Moved only at this point, since the constraint loop above still reads the keys.
  ts.foreign_keys = std::move(fks);
  ts.row_estimate = as_estimate(stat1_row_estimate(source, ts.object));
  return ts;
}

}  // namespace zv::engines::sqlite

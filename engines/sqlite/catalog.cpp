#include "engines/sqlite/catalog.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/text.h"
#include "engines/sqlite/catalog_internal.h"
#include "engines/sqlite/values.h"

namespace zv::engines::sqlite {
namespace {

// Bounds of the schema model: the rows of its one query and the tables kept.
constexpr std::size_t kModelRowLimit = 40'000;
constexpr std::size_t kModelTableLimit = 2'000;
constexpr std::uint32_t kSearchPerSchemaLimit = 1'000;

// The database field holds the SQLite schema name, such as "main". A parent is passed for indexes
// and triggers, which belong to a table.
ObjectRef make_ref(ObjectKind kind, std::string database, std::string name,
                   std::optional<std::string> parent = std::nullopt) {
  ObjectRef r;
  r.kind = kind;
  r.database = std::move(database);
  r.name = std::move(name);
  r.parent = std::move(parent);
  return r;
}

// A GLOB pattern that matches `text` literally: each metacharacter becomes a
// one-character set.
std::string glob_literal(std::string_view text) {
  // "a*b" becomes "a[*]b". A closing bracket needs no set, since it has no meaning to GLOB unless
  // a set is open.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Works only in a LIKE with ESCAPE '\': "a_b" becomes "a\_b", so the underscore no longer matches
// any character. The backslash is escaped too, or one in the text would swallow the character
// after it.
std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// NO ACTION is SQLite's default, so it is reported as no action at all, the same as a missing
// value.
std::optional<std::string> referential_action(const TextRow& row, std::size_t i) {
  auto text = core::row_opt_text(row, i);
  if (!text || *text == "NO ACTION") return std::nullopt;
  return text;
}

}  // namespace

std::string quote_double(std::string_view name) { return core::quote_identifier_double(name); }

// A row that is too short and a NULL value both count as no match, so callers need not check the
// row's size first.
bool is_exactly(const TextRow& row, std::size_t i, std::string_view word) {
  return i < row.size() && row[i] && *row[i] == word;
}

std::optional<std::int64_t> as_estimate(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// The parameters are copied into a vector because the source takes a contiguous sequence. Their
// order gives the numbers in the SQL: the first is ?1.
core::Result<std::vector<TextRow>> query(CatalogSource& source, std::string_view sql,
                                         std::initializer_list<std::string> params) {
  const std::vector<std::string> p(params);
  return source.query_rows_text(sql, p);
}

// Folds A to Z and leaves other bytes alone, as SQLite's built-in lower() does. read_dependencies
// compares the two results, so both sides must fold alike.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string schema_master_table(std::string_view schema) {
  return quote_double(schema) + ".sqlite_master";
}

// Returns a condition that can follow an AND; with no prefixes it is "1", which is true for each
// row. The prefixes go into the SQL as they are, so the source must supply them already escaped
// for a LIKE pattern inside single quotes.
std::string hidden_tables_filter(const CatalogSource& source, std::string_view column) {
  std::string out;
  for (std::string_view prefix : source.hidden_name_prefixes()) {
    if (!out.empty()) out += " AND ";
    out += fmt::format("{} NOT LIKE '{}%' ESCAPE '\\'", column, prefix);
  }
  return out.empty() ? "1" : out;
}

// No row is a success with an empty optional, which callers can tell apart from a failed query.
core::Result<std::optional<TextRow>> query_first_row(CatalogSource& source, std::string_view sql,
                                                     std::span<const std::string> params) {
  ZV_ASSIGN_OR_RETURN(auto rows, source.query_rows_text(sql, params));
  if (rows.empty()) return std::optional<TextRow>();
  return std::optional<TextRow>(std::move(rows.front()));
}

core::Result<std::vector<std::string>> list_schemas(CatalogSource& source) {
  // A source limited to main is answered without a query.
  if (source.main_schema_only()) return std::vector<std::string>{"main"};
  ZV_ASSIGN_OR_RETURN(auto rows, query(source, "SELECT name FROM pragma_database_list ORDER BY seq"));
  std::vector<std::string> names;
  for (const TextRow& row : rows) {
    std::string name = row_text(row, 0);
    // The temp schema appears only if the source lists it and it holds at least one table or view
    // that is not hidden. A failed count fails the whole listing.
    if (name == "temp") {
      if (!source.lists_temp_schema()) continue;
      ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_tables_and_views(source, "temp"));
      if (count == 0) continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

core::Result<std::int64_t> count_tables_and_views(CatalogSource& source, std::string_view schema) {
  const std::string sql =
      fmt::format("SELECT count(*) FROM {} WHERE type IN ('table', 'view') AND {}",
                  schema_master_table(schema), hidden_tables_filter(source, "name"));
  ZV_ASSIGN_OR_RETURN(auto row, query_first_row(source, sql, {}));
  if (!row) return 0;
  return core::row_i64(*row, 0).value_or(0);
}

std::unordered_map<std::string, std::int64_t> stat1_row_estimates(CatalogSource& source,
                                                                   std::string_view schema) {
  std::unordered_map<std::string, std::int64_t> out;
  // The stat text starts with the table's row count, followed by figures for the index. The cast
  // reads just the leading number, so "1000 10 1" gives 1000. A table has one row per analysed
  // index, and max picks the largest count.
  const std::string sql = fmt::format(
      "SELECT tbl, max(CAST(stat AS INTEGER)) FROM {}.sqlite_stat1 GROUP BY tbl",
      quote_double(schema));
  auto rows = query(source, sql);
  if (!rows) return out;  // never analysed: no statistics table
  for (const TextRow& row : *rows) {
    if (auto v = core::row_i64(row, 1)) out[row_text(row, 0)] = *v;
  }
  return out;
}

// Reads the estimates of the whole schema to find one table, so code that needs several should
// call stat1_row_estimates once, as read_children does.
std::optional<std::int64_t> stat1_row_estimate(CatalogSource& source, const ObjectRef& table) {
  const auto map = stat1_row_estimates(source, table.database);
  auto it = map.find(table.name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// pk is the column's position within the key, starting at 1, or 0 outside it. Sorting by it gives
// the key's order, which can differ from the table's: PRIMARY KEY (b, a) gives b, a. The list is
// empty for a table without a declared key.
core::Result<std::vector<std::string>> primary_key_columns(CatalogSource& source,
                                                           const ObjectRef& table) {
  ZV_ASSIGN_OR_RETURN(auto rows,
                      query(source, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk",
                            {table.name, table.database}));
  std::vector<std::string> names;
  for (const TextRow& row : rows) names.push_back(row_text(row, 0));
  return names;
}

core::Result<std::vector<core::ForeignKey>> table_foreign_keys(CatalogSource& source,
                                                               std::string_view schema,
                                                               std::string_view table) {
  // The table name is selected back as the first column so that the rows have the layout
  // collect_foreign_keys reads: owner, id, target, from, to, on_update, on_delete.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      query(source,
            R"(SELECT ?1, id, "table", "from", "to", on_update, on_delete FROM pragma_foreign_key_list(?1, ?2) ORDER BY id, seq)",
            {std::string(table), std::string(schema)}));
  return collect_foreign_keys(source, schema, rows);
}

core::Result<std::vector<core::ForeignKey>> schema_foreign_keys(CatalogSource& source,
                                                                std::string_view schema) {
  const std::string sql = fmt::format(
      R"(SELECT m.name, f.id, f."table", f."from", f."to", f.on_update, f.on_delete FROM {} m JOIN pragma_foreign_key_list(m.name, ?1) f WHERE m.type = 'table' AND {} ORDER BY m.name, f.id, f.seq)",
      schema_master_table(schema), hidden_tables_filter(source, "m.name"));
  ZV_ASSIGN_OR_RETURN(auto rows, query(source, sql, {std::string(schema)}));
  return collect_foreign_keys(source, schema, rows);
}

// Rows of one key must be adjacent and in column order, since a change of owner or id starts a new
// key. Two rows with owner "a" and id 0 become one key "a_fk_0" with two column pairs. The id
// alone would not do, because it starts again at 0 for each table.
core::Result<std::vector<core::ForeignKey>> collect_foreign_keys(
    CatalogSource& source, std::string_view schema, const std::vector<TextRow>& rows) {
  std::vector<core::ForeignKey> keys;
  std::string last_owner, last_id;
  for (const TextRow& row : rows) {
    std::string owner = row_text(row, 0);
    std::string id = row_text(row, 1);
    if (keys.empty() || owner != last_owner || id != last_id) {
      core::ForeignKey k;
      k.name = fmt::format("{}_fk_{}", owner, id);
      k.source = make_ref(ObjectKind::table, std::string(schema), owner);
      // An SQLite foreign key cannot reach into another schema, so the target takes the owner's.
      k.target = make_ref(ObjectKind::table, std::string(schema), row_text(row, 2));
      k.on_update = referential_action(row, 5);
      k.on_delete = referential_action(row, 6);
      keys.push_back(std::move(k));
      last_owner = std::move(owner);
      last_id = std::move(id);
    }
    keys.back().columns.push_back(row_text(row, 3));
    keys.back().target_columns.push_back(row_text(row, 4));
  }
  for (core::ForeignKey& k : keys) {
    const bool implicit = std::any_of(k.target_columns.begin(), k.target_columns.end(),
                                      [](const std::string& c) { return c.empty(); });
    if (implicit) {
      ZV_ASSIGN_OR_RETURN(k.target_columns, primary_key_columns(source, k.target));
    }
  }
  return keys;
}

core::Error object_gone_error(const ObjectRef& object) {
  return core::Error::not_found(
      fmt::format("{} no longer exists.",
                  core::message_excerpt(core::sqlite_dialect().qualified_name(object))));
}

// Each call reads one level of the tree: without a parent the schemas, under a schema its tables
// and views, under a table its indexes and triggers. A parent of another kind has no children and
// gives an empty list.
core::Result<std::vector<core::TreeNode>> read_children(CatalogSource& source,
                                                        const std::optional<ObjectRef>& parent) {
  std::vector<core::TreeNode> nodes;
  if (!parent) {
    ZV_ASSIGN_OR_RETURN(auto schemas, list_schemas(source));
    for (std::string& schema : schemas) {
      ZV_ASSIGN_OR_RETURN(const std::int64_t count, count_tables_and_views(source, schema));
      core::TreeNode n;
      n.object = make_ref(ObjectKind::database, schema, schema);
      n.expandable = true;
      n.row_estimate = as_estimate(count);
      n.current = schema == "main";
      nodes.push_back(std::move(n));
    }
    return nodes;
  }
  if (parent->kind == ObjectKind::database) {
    const std::string& schema = parent->name;
    // Loaded once for the schema, before the loop. A table without statistics gets no estimate.
    const auto estimates = stat1_row_estimates(source, schema);
    const std::string sql = fmt::format(
        "SELECT name, type FROM {} WHERE type IN ('table', 'view') AND {} ORDER BY type, name",
        schema_master_table(schema), hidden_tables_filter(source, "name"));
    ZV_ASSIGN_OR_RETURN(auto rows, query(source, sql));
    for (const TextRow& row : rows) {
      core::TreeNode n;
      const bool view = is_exactly(row, 1, "view");
      n.object = make_ref(view ? ObjectKind::view : ObjectKind::table, schema, row_text(row, 0));
      n.expandable = !view;
      if (auto it = estimates.find(n.object.name); it != estimates.end()) {
        n.row_estimate = as_estimate(it->second);
      }
      nodes.push_back(std::move(n));
    }
    return nodes;
  }
  if (parent->kind == ObjectKind::table) {
    // SQLite names the indexes it creates for PRIMARY KEY and UNIQUE constraints
    // sqlite_autoindex_..., and they are left out. The underscore is escaped so that it matches
    // only itself.
    const std::string sql = fmt::format(
        "SELECT name, type FROM {} WHERE tbl_name = ?1 AND type IN ('index', 'trigger') AND name "
        "NOT LIKE 'sqlite\\_autoindex%' ESCAPE '\\' ORDER BY type, name",
        schema_master_table(parent->database));
    ZV_ASSIGN_OR_RETURN(auto rows, query(source, sql, {parent->name}));
    for (const TextRow& row : rows) {
      core::TreeNode n;
      const bool index = is_exactly(row, 1, "index");
      n.object = make_ref(index ? ObjectKind::index : ObjectKind::trigger, parent->database,
                          row_text(row, 0), parent->name);
      nodes.push_back(std::move(n));
    }
  }
  return nodes;
}

core::Result<std::vector<core::TreeNode>> search_catalog(CatalogSource& source,
                                                         std::string_view text,
                                                         std::uint32_t limit) {
  const std::string pattern = "%" + escape_like(text) + "%";
  // Each schema's query is capped separately, so several schemas together can exceed the limit and
  // the list is cut again at the end. With a limit of 50 and two full schemas, 100 hits are
  // collected and the 50 of the first schema stay.
  const std::uint32_t per_schema = std::min(limit, kSearchPerSchemaLimit);
  ZV_ASSIGN_OR_RETURN(auto schemas, list_schemas(source));
  std::vector<core::TreeNode> hits;
  for (const std::string& schema : schemas) {
    const std::string sql = fmt::format(
        "SELECT name, type FROM {} WHERE type IN ('table', 'view') AND {} AND name LIKE ?1 "
        "ESCAPE '\\' ORDER BY length(name), name LIMIT {}",
        schema_master_table(schema), hidden_tables_filter(source, "name"), per_schema);
    ZV_ASSIGN_OR_RETURN(auto rows, query(source, sql, {pattern}));
    for (const TextRow& row : rows) {
      core::TreeNode n;
      const bool view = is_exactly(row, 1, "view");
      n.object = make_ref(view ? ObjectKind::view : ObjectKind::table, schema, row_text(row, 0));
      n.expandable = !view;
      hits.push_back(std::move(n));
    }
  }
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// Lists both directions: what the object refers to through its own foreign keys, and which tables,
// views and triggers of the same schema refer to it. Kinds other than tables and views give an
// empty result, not an error.
core::Result<core::ObjectDependencies> read_dependencies(CatalogSource& source,
                                                         const ObjectRef& object) {
  core::ObjectDependencies deps;
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return deps;
  }
  const std::string& schema = object.database;
  if (object.kind == ObjectKind::table) {
    ZV_ASSIGN_OR_RETURN(auto keys, table_foreign_keys(source, schema, object.name));
    for (core::ForeignKey& k : keys) {
      deps.uses.push_back({std::move(k.target), fmt::format("foreign key {}", k.name)});
    }
  }
  ZV_ASSIGN_OR_RETURN(auto incoming, schema_foreign_keys(source, schema));
  for (core::ForeignKey& k : incoming) {
    // All foreign keys of the schema are read and those with another target skipped. A table that
    // refers to itself passes too, so it appears under both uses and used_by.
    if (k.target.name != object.name) continue;
    deps.used_by.push_back({std::move(k.source), fmt::format("foreign key {}", k.name)});
  }
  // The name is matched as a whole word of the stored SQL; as a GLOB value it
  // is escaped so that *, ? and [ in a name stand for themselves.
  const std::string sql = fmt::format(
      "SELECT name, type FROM {} WHERE type IN ('view', 'trigger') AND name <> ?1 AND (' ' || "
      "lower(sql) || ' ') GLOB ('*[^a-z0-9_]' || ?2 || '[^a-z0-9_]*') ORDER BY type, name",
      schema_master_table(schema));
  // The spaces added around the SQL give the pattern a character to match on each side even at the
  // very start or end. For "user" the text "from user" matches, but "users" and "user_id" do not.
  // The first parameter keeps an object from being listed as its own user.
  ZV_ASSIGN_OR_RETURN(auto rows,
                      query(source, sql, {object.name, glob_literal(ascii_lower(object.name))}));
  for (const TextRow& row : rows) {
    const bool view = is_exactly(row, 1, "view");
    deps.used_by.push_back({make_ref(view ? ObjectKind::view : ObjectKind::trigger, schema,
                                     row_text(row, 0)),
                            view ? "view" : "trigger"});
  }
  return deps;
}

namespace {

// Expects name, type, notnull and pk in this order from index first on. A primary key column is
// reported as not nullable even if its notnull flag is 0.
core::SchemaColumn model_column(const TextRow& row, std::size_t first) {
  core::SchemaColumn c;
  c.name = row_text(row, first);
  c.data_type = row_text(row, first + 1);
  c.primary_key = core::row_i64(row, first + 3).value_or(0) > 0;
  c.nullable = !(core::row_bool(row, first + 2) || c.primary_key);
  return c;
}

// The slow path: one pragma per object, so that an object whose columns fail
// to read (a view over a dropped table) costs only its own columns.
core::Result<core::SchemaModel> read_schema_model_each(CatalogSource& source,
                                                       std::string_view schema) {
  const std::string list = fmt::format(
      "SELECT name, type FROM {} WHERE type IN ('table', 'view') AND {} ORDER BY name LIMIT {}",
      schema_master_table(schema), hidden_tables_filter(source, "name"), kModelTableLimit + 1);
  ZV_ASSIGN_OR_RETURN(auto objects, query(source, list));
  core::SchemaModel model;
  // The query asks for one object more than the limit, so 2,001 rows prove that something is left
  // out, while exactly 2,000 is a complete list.
  if (objects.size() > kModelTableLimit) {
    objects.resize(kModelTableLimit);
    model.truncated = true;
  }
  std::size_t rows_read = 0;
  for (const TextRow& obj : objects) {
    core::SchemaTable t;
    t.object = make_ref(is_exactly(obj, 1, "view") ? ObjectKind::view : ObjectKind::table,
                        std::string(schema), row_text(obj, 0));
    // Checked before each object, not within one, so the total can pass the limit by one object's
    // columns: at 39,990 rows a table of 100 columns is still read in full. Later objects are
    // listed without columns.
    if (rows_read < kModelRowLimit) {
      auto cols = query(source,
                        R"(SELECT name, type, "notnull", pk FROM pragma_table_info(?1, ?2) ORDER BY cid)",
                        {t.object.name, std::string(schema)});
      if (cols) {
        for (const TextRow& c : *cols) t.columns.push_back(model_column(c, 0));
        rows_read += cols->size();
      } else {
        model.truncated = true;  // this object's columns are missing
      }
    } else {
      model.truncated = true;
    }
    model.tables.push_back(std::move(t));
  }
  return model;
}

}  // namespace

// Tries one joined query for all columns first. A single unreadable object can make that query
// fail, so on an error the model is read again object by object.
core::Result<core::SchemaModel> read_schema_model(CatalogSource& source, std::string_view schema) {
  const std::string sql = fmt::format(
      R"(SELECT m.name, m.type, p.name, p.type, p."notnull", p.pk FROM {} m JOIN pragma_table_info(m.name, ?1) p WHERE m.type IN ('table', 'view') AND {} ORDER BY m.name, p.cid LIMIT {})",
      schema_master_table(schema), hidden_tables_filter(source, "m.name"), kModelRowLimit);
  auto rows = query(source, sql, {std::string(schema)});
  core::SchemaModel model;
  if (rows) {
    for (const TextRow& row : *rows) {
      const std::string name = row_text(row, 0);
      // The rows are sorted by object name, so a new name means that the previous object is
      // complete.
      if (model.tables.empty() || model.tables.back().object.name != name) {
        core::SchemaTable t;
        t.object = make_ref(is_exactly(row, 1, "view") ? ObjectKind::view : ObjectKind::table,
                            std::string(schema), name);
        model.tables.push_back(std::move(t));
      }
      // The pragma's columns follow at 2..5 as (name, type, notnull, pk).
      core::SchemaColumn c;
      c.name = row_text(row, 2);
      c.data_type = row_text(row, 3);
      c.primary_key = core::row_i64(row, 5).value_or(0) > 0;
      c.nullable = !(core::row_bool(row, 4) || c.primary_key);
      model.tables.back().columns.push_back(std::move(c));
    }
    // Whole tables past the limit are dropped. Otherwise, a row count that reaches the query's
    // LIMIT counts as truncated, because the last table may lack columns; exactly 40,000 rows are
    // marked this way too.
    if (model.tables.size() > kModelTableLimit) {
      model.tables.resize(kModelTableLimit);
      model.truncated = true;
    } else if (rows->size() >= kModelRowLimit) {
      model.truncated = true;
    }
  } else {
    // The joined query's error is dropped here; the caller sees an error only if the object list
    // itself cannot be read.
    ZV_ASSIGN_OR_RETURN(model, read_schema_model_each(source, schema));
  }
  // Read for the whole schema even if the model was truncated, so a key can name a table that is
  // not among the model's tables. An error here fails the whole model.
  ZV_ASSIGN_OR_RETURN(model.foreign_keys, schema_foreign_keys(source, schema));
  return model;
}

}  // namespace zv::engines::sqlite

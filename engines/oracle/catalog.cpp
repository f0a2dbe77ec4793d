/*
 * Reads the Oracle dictionary views and turns their rows into tree nodes, summaries, definitions,
 * dependencies and the schema model. One shared relation query feeds the schema listing, the
 * search, the single-object lookup and the schema model, so they agree on what counts as a
 * relation. Rows are read by column position, which ties each SELECT list to the code that
 * consumes it. Errors from the connection are passed up, and an object that yields no row is
 * reported as gone.
 */
#include "engines/oracle/catalog.h"

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/oracle/structure.h"
#include "engines/oracle/text_rows.h"

namespace zv::engines::oracle {

namespace {

// Needs all_users under the alias u. The second half keeps the connected user's own schema listed
// even when Oracle maintains it, as with SYSTEM.
constexpr std::string_view kUserFilter = "(u.oracle_maintained = 'N' OR u.username = USER)";

// The order of these five columns is a contract: object_row_node and lookup_object read them as 0
// to 4.
constexpr std::string_view kObjectHead =
    "SELECT o.owner, o.object_name, o.object_type, t.num_rows, c.comments FROM ";

// Tables, views and materialized views, without the recycle bin, snapshot
// logs, secondary and nested tables and the container tables of mviews.
constexpr std::string_view kRelationFilter =
    "LEFT JOIN all_tables t ON t.owner = o.owner AND t.table_name = o.object_name AND "
    "o.object_type = 'TABLE' LEFT JOIN all_tab_comments c ON c.owner = o.owner AND c.table_name "
    "= o.object_name WHERE o.object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND "
    "o.generated = 'N' AND o.object_name NOT LIKE 'BIN$%' AND o.object_name NOT LIKE 'MLOG$\\_%' "
    "ESCAPE '\\' AND NOT (o.object_type = 'TABLE' AND (t.secondary = 'Y' OR t.nested = 'YES' OR "
    "EXISTS (SELECT 1 FROM all_mviews m WHERE m.owner = o.owner AND m.mview_name = "
    "o.object_name)))";

// The source must provide the alias o with owner, object_name, object_type and generated. The text
// ends inside a WHERE clause, so callers may append " AND ..." or " ORDER BY ..." directly.
// all_tables is joined for plain tables only, so num_rows is null for views and materialized
// views; the exclusions on t sit behind the same type test, because a null there would otherwise
// make the condition unknown and drop the row.
std::string object_query(std::string_view source) {
  return fmt::format("{}{} {}", kObjectHead, source, kRelationFilter);
}

// Built once and reused. The user filter goes in twice: inside, to count only objects of schemas
// that will be listed, and outside, to choose the schemas. The outer join with NVL keeps a schema
// without relations, with a count of 0.
const std::string& schemas_statement() {
  static const std::string s = fmt::format(
      "SELECT u.username, NVL(o.relations, 0) FROM all_users u LEFT JOIN (SELECT owner, COUNT(*) "
      "relations FROM all_objects WHERE object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND "
      "owner IN (SELECT u.username FROM all_users u WHERE {}) GROUP BY owner) o ON o.owner = "
      "u.username WHERE {} ORDER BY CASE WHEN u.username = USER THEN 0 ELSE 1 END, u.username",
      kUserFilter, kUserFilter);
  return s;
}

// Returns one row whose three counts stand in the order of kGroups in list_children_of; change
// both together. The ISEQ$$_ pattern leaves out the sequences Oracle creates for identity columns,
// just as the listing of the sequences group does.
constexpr std::string_view kGroupCounts =
    "SELECT (SELECT COUNT(*) FROM all_sequences WHERE sequence_owner = :1 AND sequence_name NOT "
    "LIKE 'ISEQ$$\\_%' ESCAPE '\\'), (SELECT COUNT(*) FROM all_objects WHERE owner = :1 AND "
    "object_type = 'FUNCTION'), (SELECT COUNT(*) FROM all_objects WHERE owner = :1 AND "
    "object_type = 'PROCEDURE') FROM DUAL";

// LOB indexes are left out, as Oracle creates and manages them itself for LOB columns.
constexpr std::string_view kIndexNames =
    "SELECT index_name FROM all_indexes WHERE table_owner = :1 AND table_name = :2 AND index_type "
    "<> 'LOB' ORDER BY index_name";
constexpr std::string_view kTriggerNames =
    "SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY "
    "trigger_name";

core::Error invalid(std::string_view message) { return core::Error::invalid_input(message); }

// Copies each view into a string of its own, so the binds do not depend on the caller's text
// staying alive.
std::vector<TextBind> texts(std::initializer_list<std::string_view> values) {
  std::vector<TextBind> out;
  for (auto v : values) out.emplace_back(std::string(v));
  return out;
}

core::TreeNode node(core::ObjectKind kind, std::string database, std::optional<std::string> schema,
                    std::string name) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(database);
  n.object.schema = std::move(schema);
  n.object.name = std::move(name);
  return n;
}

// An empty comment is treated as no comment.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

core::ObjectKind object_kind_of_type(std::string_view type) {
  using K = core::ObjectKind;
  if (type == "VIEW") return K::view;
  if (type == "MATERIALIZED VIEW") return K::materialized_view;
  if (type == "INDEX") return K::index;
  if (type == "SEQUENCE") return K::sequence;
  if (type == "TRIGGER") return K::trigger;
  if (type == "FUNCTION") return K::function;
  if (type == "PROCEDURE") return K::procedure;
  return K::table;
}

core::TreeNode object_row_node(std::string_view database, const core::TextRow& row) {
  core::TreeNode n = node(object_kind_of_type(core::row_text(row, 2)), std::string(database),
                          core::row_text(row, 0), core::row_text(row, 1));
  n.row_estimate = core::row_i64(row, 3);
  n.comment = non_empty(core::row_opt_text(row, 4));
  // A view gets no expander because list_children_of has no branch for it and would return an
  // empty list.
  n.expandable = n.object.kind != core::ObjectKind::view;
  return n;
}

core::Error object_gone_error(const core::ObjectRef& ref) {
  return core::Error::not_found(fmt::format(
      "{} no longer exists.", core::message_excerpt(core::oracle_dialect().qualified_name(ref))));
}

core::Error schema_required() { return invalid("A schema is required."); }

// Names are bound as given, with no case folding. A materialized view appears in all_objects both
// as itself and as its container table; the shared filter removes the table row, so the first row
// carries the right kind.
core::Result<ObjectSummary> lookup_object(Connection& conn, const core::ObjectRef& ref) {
  if (!ref.schema) return std::unexpected(schema_required());
  auto row = query_first_text_row(
      conn, object_query("all_objects o") + " AND o.owner = :1 AND o.object_name = :2",
      texts({*ref.schema, ref.name}));
  if (!row) return std::unexpected(row.error());
  // The outer result tells whether the query ran, the inner one whether a row came back; only the
  // second case means the object is gone.
  if (!*row) return std::unexpected(object_gone_error(ref));
  ObjectSummary s;
  s.kind = object_kind_of_type(core::row_text(**row, 2));
  s.row_estimate = core::row_i64(**row, 3);
  s.comment = non_empty(core::row_opt_text(**row, 4));
  return s;
}

core::Result<std::vector<core::TreeNode>> list_schemas(Connection& conn,
                                                       const core::ObjectRef& database) {
  auto rows = query_text_rows(conn, schemas_statement(), {});
  if (!rows) return std::unexpected(rows.error());
  std::vector<core::TreeNode> out;
  for (const auto& r : *rows) {
    core::TreeNode n =
        node(core::ObjectKind::schema, database.name, core::row_text(r, 0), core::row_text(r, 0));
    // For a schema this field holds the number of its relations, not of rows.
    n.row_estimate = core::row_i64(r, 1);
    n.expandable = true;
    out.push_back(std::move(n));
  }
  return out;
}

// Each call expands one level, chosen by the parent's kind. Group nodes close the loop: the schema
// branch creates one named "sequences", "functions" or "procedures", and the group branch picks
// its statement by that same name. Kinds without a branch give an empty list, not an error.
core::Result<std::vector<core::TreeNode>> list_children_of(Connection& conn,
                                                           const core::ObjectRef& parent) {
  using K = core::ObjectKind;
  std::vector<core::TreeNode> out;
  switch (parent.kind) {
    case K::database:
      return list_schemas(conn, parent);
    case K::schema: {
      // Tables come first, then views, then materialized views, each sorted by name.
      auto rows = query_text_rows(
          conn,
          object_query("all_objects o") +
              " AND o.owner = :1 ORDER BY CASE o.object_type WHEN 'TABLE' THEN 0 WHEN 'VIEW' "
              "THEN 1 ELSE 2 END, o.object_name",
          texts({parent.name}));
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows) out.push_back(object_row_node(parent.database, r));
      auto counts = query_first_text_row(conn, kGroupCounts, texts({parent.name}));
      if (!counts) return std::unexpected(counts.error());
      if (*counts) {
        static constexpr std::string_view kGroups[] = {"sequences", "functions", "procedures"};
        for (std::size_t i = 0; i < 3; ++i) {
          auto n = core::row_i64(**counts, i);
          // A missing or zero count adds no node, so a schema without functions shows no
          // "functions" group.
          if (!n || *n <= 0) continue;
          // The schema is stored on the group because the group branch binds it as the owner and
          // refuses a node without one.
          core::TreeNode g = node(K::group, parent.database, parent.name, std::string(kGroups[i]));
          g.row_estimate = n;
          g.expandable = true;
          out.push_back(std::move(g));
        }
      }
      return out;
    }
    case K::table:
    case K::materialized_view: {
      if (!parent.schema) return std::unexpected(schema_required());
      // Both statements take the same two binds, table owner and table name, in that order.
      // Indexes are listed before triggers.
      for (auto [sql, kind] : {std::pair{kIndexNames, K::index}, {kTriggerNames, K::trigger}}) {
        auto rows = query_text_rows(conn, sql, texts({*parent.schema, parent.name}));
        if (!rows) return std::unexpected(rows.error());
        for (const auto& r : *rows) {
          core::TreeNode n = node(kind, parent.database, parent.schema, core::row_text(r, 0));
          // Records the table on the child, whose own name would not tell where it belongs.
          n.object.parent = parent.name;
          out.push_back(std::move(n));
        }
      }
      return out;
    }
    case K::group: {
      if (!parent.schema) return std::unexpected(schema_required());
      std::string_view sql;
      // Left unset here because each known group name sets it and an unknown one returns before it
      // is read.
      K kind;
      if (parent.name == "sequences") {
        sql =
            "SELECT sequence_name FROM all_sequences WHERE sequence_owner = :1 AND sequence_name "
            "NOT LIKE 'ISEQ$$\\_%' ESCAPE '\\' ORDER BY sequence_name";
        kind = K::sequence;
      } else if (parent.name == "functions") {
        sql =
            "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type = 'FUNCTION' "
            "ORDER BY object_name";
        kind = K::function;
      } else if (parent.name == "procedures") {
        sql =
            "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type = 'PROCEDURE' "
            "ORDER BY object_name";
        kind = K::procedure;
      } else {
        return std::unexpected(
            invalid(fmt::format("Unknown group `{}`.", core::message_excerpt(parent.name))));
      }
      auto rows = query_text_rows(conn, sql, texts({*parent.schema}));
      if (!rows) return std::unexpected(rows.error());
      for (const auto& r : *rows)
        out.push_back(node(kind, parent.database, parent.schema, core::row_text(r, 0)));
      return out;
    }
    default:
      return out;
  }
}

core::Result<std::vector<core::TreeNode>> search_relations(Connection& conn,
                                                           std::string_view database,
                                                           std::string_view text,
                                                           std::uint32_t limit) {
  // Lowercased to match LOWER(object_name) in the statement, and escaped for its ESCAPE clause so
  // that typed wildcards count as ordinary characters.
  const std::string pattern =
      fmt::format("%{}%", core::escape_like_pattern(core::unicode_lower(text)));
  // The inner query cuts the candidates before the joins to the table and comment views. It takes
  // twice the limit because the shared filter may still remove some: a materialized view can fill
  // two rows here, one of them its container table. With a limit of 50, up to 100 candidates go in
  // and at most 50 come out.
  const std::string source = fmt::format(
      "(SELECT owner, object_name, object_type, generated FROM all_objects WHERE object_type IN "
      "('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND generated = 'N' AND LOWER(object_name) LIKE :1 "
      "ESCAPE '\\' AND owner IN (SELECT u.username FROM all_users u WHERE {}) ORDER BY "
      "LENGTH(object_name), object_name FETCH FIRST :2 ROWS ONLY) o",
      kUserFilter);
  // The order is stated again outside because a join does not promise to keep the order of its
  // subquery. The limit is widened to 64 bits before doubling, so a large 32-bit value cannot
  // wrap.
  auto rows =
      query_text_rows(conn,
                      object_query(source) +
                          " ORDER BY LENGTH(o.object_name), o.object_name FETCH FIRST :3 ROWS ONLY",
                      {pattern, std::int64_t{limit} * 2, std::int64_t{limit}});
  if (!rows) return std::unexpected(rows.error());
  std::vector<core::TreeNode> out;
  for (const auto& r : *rows) out.push_back(object_row_node(database, r));
  return out;
}

// --- Definitions -------------------------------------------------------------

std::optional<std::string_view> metadata_type_name(core::ObjectKind kind) {
  using K = core::ObjectKind;
  // DBMS_METADATA spells MATERIALIZED_VIEW with an underscore, unlike the dictionary's
  // object_type, so these names cannot be passed to object_kind_of_type.
  switch (kind) {
    case K::table:
      return "TABLE";
    case K::view:
      return "VIEW";
    case K::materialized_view:
      return "MATERIALIZED_VIEW";
    case K::index:
      return "INDEX";
    case K::sequence:
      return "SEQUENCE";
    case K::trigger:
      return "TRIGGER";
    case K::function:
      return "FUNCTION";
    case K::procedure:
      return "PROCEDURE";
    default:
      return std::nullopt;
  }
}

std::string finish_definition(std::string_view text, core::ObjectKind kind) {
  std::string out(core::trim_unicode_space(text));
  using K = core::ObjectKind;
  // SQL*Plus style scripts run a PL/SQL block at a line holding only "/". A function text ending
  // in "END;" becomes "END;", "/" and a final line break; one that already ends in "/" gets no
  // second slash. Trimming must come first, or trailing spaces would hide that slash.
  const bool plsql = kind == K::trigger || kind == K::function || kind == K::procedure;
  if (plsql && !out.ends_with('/')) out += "\n/";
  out += '\n';
  return out;
}

core::Result<std::string> read_definition(Connection& conn, const core::ObjectRef& ref) {
  if (!ref.schema) return std::unexpected(schema_required());
  auto type = metadata_type_name(ref.kind);
  if (!type) return std::unexpected(invalid("This object has no definition."));
  // The binds follow the parameter order of GET_DDL: type, name, schema.
  auto row = query_first_text_row(conn, "SELECT DBMS_METADATA.GET_DDL(:1, :2, :3) FROM DUAL",
                                  texts({*type, ref.name, *ref.schema}));
  if (!row) {
    const core::Error& e = row.error();
    // GET_DDL raises ORA-31603 when it does not find the object, so this gets the same answer as
    // an empty lookup.
    if (e.code == "ORA-31603") return std::unexpected(object_gone_error(ref));
    if (e.kind == core::ErrorKind::permission) {
      core::Error p = core::Error::permission(fmt::format(
          "The definition of {} is not visible to this user.", core::message_excerpt(ref.name)));
      // Clears any suggested action, leaving only the message about this object.
      p.action.reset();
      return std::unexpected(std::move(p));
    }
    return std::unexpected(e);
  }
  // A null definition is treated like a missing row.
  if (!*row || !core::row_opt_text(**row, 0)) return std::unexpected(object_gone_error(ref));
  return finish_definition(core::row_text(**row, 0), ref.kind);
}

// --- Dependencies ------------------------------------------------------------

core::Result<core::ObjectDependencies> read_dependencies(Connection& conn,
                                                         const core::ObjectRef& ref) {
  using K = core::ObjectKind;
  core::ObjectDependencies out;
  if (ref.kind != K::table && ref.kind != K::view && ref.kind != K::materialized_view) return out;
  if (!ref.schema) return std::unexpected(schema_required());
  const std::vector<std::string> names = {*ref.schema, ref.name};
  auto table_ref = [&](std::string schema, std::string name) {
    core::ObjectRef r;
    r.kind = K::table;
    r.database = ref.database;
    r.schema = std::move(schema);
    r.name = std::move(name);
    return r;
  };
  auto uses = load_foreign_keys(conn, ref.database, ForeignKeysOf::table, names);
  if (!uses) return std::unexpected(uses.error());
  // For the object's own keys the other side is the target; for keys that refer to it, further
  // down, it is the source. Only that side is moved out, so the key's name is still there for the
  // label.
  for (auto& fk : *uses) out.uses.push_back({std::move(fk.target), "foreign key " + fk.name});
  auto used = load_foreign_keys(conn, ref.database, ForeignKeysOf::referencing, names);
  if (!used) return std::unexpected(used.error());
  std::vector<core::Dependency> used_by;
  for (auto& fk : *used) used_by.push_back({std::move(fk.source), "foreign key " + fk.name});
  const auto binds = texts({*ref.schema, ref.name});
  // Objects of SYS and PUBLIC are left out, which keeps DUAL and public synonyms from appearing as
  // something the object reads.
  auto reads = query_text_rows(
      conn,
      "SELECT referenced_owner, referenced_name, referenced_type FROM all_dependencies WHERE "
      "owner = :1 AND name = :2 AND referenced_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND "
      "referenced_owner NOT IN ('SYS', 'PUBLIC') ORDER BY 1, 2",
      binds);
  if (!reads) return std::unexpected(reads.error());
  for (const auto& r : *reads) {
    core::ObjectRef o = table_ref(core::row_text(r, 0), core::row_text(r, 1));
    o.kind = object_kind_of_type(core::row_text(r, 2));
    out.uses.push_back({std::move(o), "reads"});
  }
  auto dependents = query_text_rows(
      conn,
      "SELECT owner, name, type FROM all_dependencies WHERE referenced_owner = :1 AND "
      "referenced_name = :2 AND type IN ('VIEW', 'MATERIALIZED VIEW', 'FUNCTION', 'PROCEDURE') "
      "ORDER BY 1, 2",
      binds);
  if (!dependents) return std::unexpected(dependents.error());
  for (const auto& r : *dependents) {
    core::ObjectRef o = table_ref(core::row_text(r, 0), core::row_text(r, 1));
    o.kind = object_kind_of_type(core::row_text(r, 2));
    // Worked out before o is moved away in the next statement. Views and materialized views are
    // labelled "view", functions and procedures "reads".
    const bool relation = o.kind == K::table || o.kind == K::view || o.kind == K::materialized_view;
    used_by.push_back({std::move(o), relation ? "view" : "reads"});
  }
  auto triggers = query_text_rows(
      conn,
      "SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY 1",
      binds);
  if (!triggers) return std::unexpected(triggers.error());
  for (const auto& r : *triggers) {
    core::ObjectRef o = table_ref(*ref.schema, core::row_text(r, 0));
    o.kind = K::trigger;
    // A trigger is named together with the table it fires on, as in the tree.
    o.parent = ref.name;
    used_by.push_back({std::move(o), "trigger"});
  }
  out.used_by = std::move(used_by);
  return out;
}

// --- Schema model and row counts -----------------------------------------------

namespace {
// This limit is written into the model's statement and compared with the number of rows read, so
// both uses must share the constant.
constexpr std::size_t kModelRows = 40000;
constexpr std::size_t kModelTables = 2000;
}  // namespace

// Rows must arrive sorted by relation name, since a row is compared only with the last table
// added. Rows for A, A, B make two tables; A, B, A would make three. There is one row per column,
// and the table's own fields come from its first row.
core::SchemaModel schema_model_from_rows(std::string_view database, std::string_view schema,
                                         const std::vector<core::TextRow>& rows) {
  core::SchemaModel model;
  for (const auto& r : rows) {
    const std::string name = core::row_text(r, 0);
    if (model.tables.empty() || model.tables.back().object.name != name) {
      core::SchemaTable t;
      t.object.kind = object_kind_of_type(core::row_text(r, 1));
      t.object.database = std::string(database);
      t.object.schema = std::string(schema);
      t.object.name = name;
      model.tables.push_back(std::move(t));
    }
    // Rearranges the row into the positions oracle_column_type expects: type, length, precision
    // and scale go to 1 to 4, character length and character use to 10 and 11. The other slots
    // stay unset.
    core::TextRow typed(12);
    typed[1] = core::row_opt_text(r, 3);
    typed[2] = core::row_opt_text(r, 4);
    typed[3] = core::row_opt_text(r, 5);
    typed[4] = core::row_opt_text(r, 6);
    typed[10] = core::row_opt_text(r, 8);
    typed[11] = core::row_opt_text(r, 9);
    core::SchemaColumn c;
    c.name = core::row_text(r, 2);
    c.data_type = oracle_column_type(typed);
    c.nullable = core::row_bool(r, 7);
    c.primary_key = core::row_bool(r, 10);
    model.tables.back().columns.push_back(std::move(c));
  }
  // With 2,001 tables the last is dropped and the model is marked truncated. Otherwise reaching
  // 40,000 rows sets the mark, even if there were exactly that many, because the statement cannot
  // tell whether more followed; the last table may then lack columns.
  if (model.tables.size() > kModelTables) {
    model.tables.resize(kModelTables);
    model.truncated = true;
  } else {
    model.truncated = rows.size() >= kModelRows;
  }
  return model;
}

core::Result<core::SchemaModel> read_schema_model(Connection& conn, std::string_view database,
                                                  std::string_view schema) {
  // Sorting by name and then column_id gives schema_model_from_rows the grouping it relies on and
  // keeps columns in table order. The inner join means that a relation with no visible columns is
  // absent. The primary key test yields 'Y' or 'N', the same form as the nullable column.
  const std::string sql = fmt::format(
      "SELECT o.object_name, o.object_type, c.column_name, c.data_type, c.data_length, "
      "c.data_precision, c.data_scale, c.nullable, c.char_length, c.char_used, CASE WHEN EXISTS "
      "(SELECT 1 FROM all_constraints k JOIN all_cons_columns kc ON kc.owner = k.owner AND "
      "kc.constraint_name = k.constraint_name WHERE k.owner = c.owner AND k.table_name = "
      "c.table_name AND k.constraint_type = 'P' AND kc.column_name = c.column_name) THEN 'Y' ELSE "
      "'N' END FROM ({} AND o.owner = :1) o JOIN all_tab_columns c ON c.owner = o.owner AND "
      "c.table_name = o.object_name ORDER BY o.object_name, c.column_id FETCH FIRST {} ROWS ONLY",
      object_query("all_objects o"), kModelRows);
  auto rows = query_text_rows(conn, sql, texts({schema}));
  if (!rows) return std::unexpected(rows.error());
  core::SchemaModel model = schema_model_from_rows(database, schema, *rows);
  // Keys are read for the whole schema and not matched against the tables kept, so in a truncated
  // model a key may name a table that is not there.
  auto keys = load_foreign_keys(conn, database, ForeignKeysOf::schema, {std::string(schema)});
  if (!keys) return std::unexpected(keys.error());
  model.foreign_keys = std::move(*keys);
  return model;
}

core::Result<core::RowCount> read_row_count(Connection& conn, const core::ObjectRef& ref) {
  auto found = lookup_object(conn, ref);
  if (!found) return std::unexpected(found.error());
  // Reads only the dictionary and counts no rows. A view has no estimate, and neither does a table
  // without statistics; both give none, which differs from an estimate of 0. The negative check
  // also keeps the cast to unsigned from producing a huge number.
  if (!found->row_estimate || *found->row_estimate < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*found->row_estimate), false, true};
}

}  // namespace zv::engines::oracle

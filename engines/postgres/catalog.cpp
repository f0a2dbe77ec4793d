/*
 * Reads the server's system catalogs and turns their rows into tree nodes, foreign keys,
 * dependencies, row counts and a schema model. Single statements pass through catalog_result,
 * which binds the parameters and maps failures; catalog_query copies its answer into rows, while
 * list_schema_objects reads the answer in place through ResultRows. Work on one relation starts
 * with lookup_relation, whose oid the follow-up queries filter by. Statements share the context's
 * one connection and run in turn, and outside catalog_pipeline the first error ends the call and
 * discards what was gathered.
 */
#include "engines/postgres/catalog.h"

#include <fmt/format.h>

#include "core/text.h"
#include "engines/postgres/client_internal.h"

namespace zv::engines::postgres {

using core::Error;
using core::ObjectKind;
using core::Result;

namespace {

// Keeps SQL NULL apart from the empty string: NULL becomes an empty optional, '' an optional
// holding "". Callers rely on this, testing a cell before they dereference it.
CatalogRow row_at(const PGresult* r, int i) {
  const int n = PQnfields(r);
  CatalogRow row;
  row.reserve(static_cast<std::size_t>(n));
  for (int j = 0; j < n; ++j) {
    if (PQgetisnull(r, i, j)) {
      row.emplace_back();
    } else {
      row.emplace_back(
          std::string(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j))));
    }
  }
  return row;
}

std::vector<CatalogRow> all_rows(const PGresult* r) {
  std::vector<CatalogRow> rows;
  const int n = PQntuples(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(row_at(r, i));
  return rows;
}

// The pointers borrow from `params`, which must stay alive and unchanged until libpq has taken the
// values. An empty optional becomes a null pointer, which libpq sends as SQL NULL.
std::vector<const char*> param_values(const core::Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return values;
}

// A missing column counts the same as a NULL one. The result refers either into the row or to the
// fallback itself, so a temporary fallback such as "" is good only until the end of the calling
// expression.
const std::string& text_or(const CatalogRow& row, std::size_t i, const std::string& fallback) {
  return i < row.size() && row[i] ? *row[i] : fallback;
}

// The parent's meaning depends on the kind: the table's name for an index or trigger, the argument
// list for a function or procedure, and nothing for a relation or sequence. Two overloads
// f(integer) and f(text) thus share a name and differ in parent.
core::ObjectRef ref(ObjectKind kind, std::string_view database, std::optional<std::string> schema,
                    std::string name, std::optional<std::string> parent = std::nullopt) {
  core::ObjectRef r;
  r.kind = kind;
  r.database = std::string(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  r.parent = std::move(parent);
  return r;
}

core::TreeNode node(core::ObjectRef object, bool expandable = false) {
  core::TreeNode n;
  n.object = std::move(object);
  n.expandable = expandable;
  return n;
}

// obj_description(c.oid, 'pg_class') as a join: one probe per row instead
// of a function call with its own catalog lookup, which dominates long lists.
constexpr std::string_view kRelationComment =
    "LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND "
    "d.objsubid = 0";

Error malformed(std::string_view what) {
  return Error::internal(fmt::format("The server answered an unexpected {} row.", what));
}

}  // namespace

// The version comes from what libpq learned while connecting, so no query is sent. It is one
// number, 150004 for 15.4, and 0 when the connection is bad.
CatalogFlags catalog_flags(const PgClient& client, PgVariant variant, bool legacy) {
  CatalogFlags f;
  f.variant = variant;
  f.legacy = legacy;
  f.server_version = PQserverVersion(client.conn());
  return f;
}

namespace {

// Values travel apart from the SQL, in text form and with no declared types, so the server infers
// each type from its context. A statement must cast a parameter where the context does not settle
// it, as `$1::text IS NULL` does in catalog_schema_model.
Result<PgResult> catalog_result(CatalogContext& ctx, std::string_view sql,
                                const core::Params& params) {
  // A string_view need not end in a null byte, which libpq requires of the statement, hence the
  // copy.
  const std::string text(sql);
  const std::vector<const char*> values = param_values(params);
  PgResult r(PQexecParams(ctx.client.conn(), text.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
  // libpq returns no result at all when it runs out of memory or cannot send; that is treated as a
  // fatal error so it reaches the same mapping.
  const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    return map_pg_error(failure_from_result(r.get(), ctx.client.conn()), ctx.secret);
  }
  return r;
}

// An answer's rows read in place: a schema of many relations becomes nodes
// without first holding every value again as rows.
class ResultRows final : public RowSource {
 public:
  explicit ResultRows(const PGresult* r) : r_(r), fields_(static_cast<std::size_t>(PQnfields(r))) {}
  std::size_t rows() const override { return static_cast<std::size_t>(PQntuples(r_)); }
  std::optional<std::string_view> text(std::size_t i, std::size_t j) const override {
    const int row = static_cast<int>(i), col = static_cast<int>(j);
    // A column past the last reads as NULL, so a reader may ask for an optional trailing column
    // without checking the width first.
    if (j >= fields_ || PQgetisnull(r_, row, col)) return std::nullopt;
    return std::string_view(PQgetvalue(r_, row, col),
                            static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }

 private:
  // Borrowed, not owned: the PgResult must outlive this object and the views that text() returns,
  // which point into the result's own memory.
  const PGresult* r_;
  std::size_t fields_;
};

}  // namespace

// The rows are copies, so they stay valid after the result is freed on return.
Result<std::vector<CatalogRow>> catalog_query(CatalogContext& ctx, std::string_view sql,
                                              const core::Params& params) {
  ZV_ASSIGN_OR_RETURN(PgResult r, catalog_result(ctx, sql, params));
  return all_rows(r.get());
}

// Sends the queries without waiting between them and returns one entry per query, in the same
// order, on success and failure alike. A failed statement makes the server skip those after it: if
// the second of three fails, the entries are rows, the mapped error and "aborted". The caller must
// therefore look at each entry, and find the cause in the first failed one.
std::vector<Result<std::vector<CatalogRow>>> catalog_pipeline(
    CatalogContext& ctx, std::span<const PipelinedQuery> queries) {
  PGconn* conn = ctx.client.conn();
  std::vector<Result<std::vector<CatalogRow>>> out;
  // Fills the open places with one error, which keeps the answer as long as the list of queries
  // however early the work stops.
  auto fail_rest = [&](const Error& e) {
    while (out.size() < queries.size()) out.emplace_back(e);
  };
  if (PQenterPipelineMode(conn) != 1) {
    fail_rest(map_pg_error(failure_from_conn(conn), ctx.secret));
    return out;
  }
  std::size_t sent = 0;
  for (const PipelinedQuery& q : queries) {
    // These pointers need to last only through the send, because libpq copies the values into its
    // own buffer.
    const std::vector<const char*> values = param_values(q.params);
    if (PQsendQueryParams(conn, q.sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
      break;
    }
    ++sent;
  }
  // The sync makes the server send out its pending answers and marks where it recovers after a
  // failed statement. Without it, the reads below could wait for answers the server is still
  // holding back.
  const bool synced = PQpipelineSync(conn) == 1;
  for (std::size_t i = 0; i < sent; ++i) {
    std::optional<Result<std::vector<CatalogRow>>> answer;
    // Each statement's results end with a null result.
    while (PgResult r{PQgetResult(conn)}) {
      // The first result decides the answer, but reading goes on to the null result. Stopping
      // sooner would leave this statement's remainder to be taken for the next one's answer.
      if (answer) continue;
      switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
          answer.emplace(all_rows(r.get()));
          break;
        case PGRES_PIPELINE_ABORTED:
          answer.emplace(Error::server("aborted"));
          break;
        default:
          answer.emplace(map_pg_error(failure_from_result(r.get(), conn), ctx.secret));
          break;
      }
    }
    if (!answer) {
      // The connection failed under us: nothing more will arrive.
      fail_rest(map_pg_error(failure_from_conn(conn), ctx.secret));
      return out;
    }
    out.push_back(std::move(*answer));
  }
  // The statements that were never sent have no results to read, so they get the connection's
  // error.
  if (sent < queries.size()) fail_rest(map_pg_error(failure_from_conn(conn), ctx.secret));
  if (synced) {
    // The sync has a result of its own, which has to be read first: libpq refuses to leave
    // pipeline mode while results are pending.
    while (PgResult r{PQgetResult(conn)}) {
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
  }
  (void)PQexitPipelineMode(conn);
  return out;
}

// The schema and name are compared as plain values, so case matters and the search path plays no
// part. A name is unique within a schema in pg_class, so at most one row comes back, and none
// means the relation is gone or is of a kind outside kRelkinds.
Result<RelationInfo> lookup_relation(CatalogContext& ctx, const core::ObjectRef& object) {
  if (!object.schema) return schema_required();
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx,
                    fmt::format("SELECT c.oid, c.relkind::text, COALESCE(c.reltuples, -1)::int8, "
                                "obj_description(c.oid, 'pg_class') FROM pg_class c JOIN "
                                "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND "
                                "c.relname = $2 AND c.relkind IN {}",
                                kRelkinds),
                    {*object.schema, object.name}));
  if (rows.empty()) return object_gone(object);
  const CatalogRow& row = rows[0];
  auto oid = parse_i64(row[0]);
  if (!oid || !row[1]) return malformed("relation");
  RelationInfo info;
  // Oids are unsigned 32-bit numbers; parsing as 64-bit keeps those above 2147483647 intact.
  info.oid = static_cast<std::uint32_t>(*oid);
  info.relkind = *row[1];
  info.kind = kind_from_relkind(info.relkind);
  // A negative reltuples means that no estimate exists, and the field stays empty: -1 gives none,
  // while 0 and 1200 are kept. catalog_row_count uses that difference to choose between the
  // estimate and a real count.
  if (auto est = parse_i64(row[2]); est && *est >= 0) info.row_estimate = *est;
  info.comment = row[3];
  return info;
}

// The filter and order are pasted in as SQL, so they must be fixed text with values passed as
// parameters. They may use the aliases c for the constraint, t and tn for the referencing table
// and its schema, f and fn for the referenced ones. Both column arrays are ordered by position in
// the key, which keeps the pairs aligned: conkey {3,1} with confkey {1,2} pairs column 3 with 1
// and column 1 with 2. foreign_key_from_row reads these columns, so the two must change together.
std::string foreign_keys_sql(std::string_view filter, std::string_view order_by) {
  return fmt::format(
      "SELECT c.conname::text, tn.nspname::text, t.relname::text, ARRAY(SELECT a.attname::text "
      "FROM "
      "unnest(c.conkey) WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.conrelid AND "
      "a.attnum = "
      "k.n ORDER BY k.o), fn.nspname::text, f.relname::text, ARRAY(SELECT a.attname::text FROM "
      "unnest(c.confkey) "
      "WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.confrelid AND a.attnum = k.n "
      "ORDER BY k.o), "
      "c.confupdtype::text, c.confdeltype::text FROM pg_constraint c JOIN pg_class t ON t.oid = "
      "c.conrelid JOIN "
      "pg_namespace tn ON tn.oid = t.relnamespace JOIN pg_class f ON f.oid = c.confrelid JOIN "
      "pg_namespace fn ON "
      "fn.oid = f.relnamespace WHERE c.contype = 'f' AND {} ORDER BY {}",
      filter, order_by);
}

// The filter has to take the relation's oid as $1, the one parameter bound here; it decides
// whether the keys leaving the relation or those pointing at it are loaded. One unreadable row
// fails the whole load.
Result<std::vector<core::ForeignKey>> load_foreign_keys(CatalogContext& ctx,
                                                        std::string_view filter, std::uint32_t oid,
                                                        std::string_view database) {
  const std::string sql = foreign_keys_sql(filter);
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, {std::to_string(oid)}));
  std::vector<core::ForeignKey> keys;
  keys.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(core::ForeignKey fk, foreign_key_from_row(database, row));
    keys.push_back(std::move(fk));
  }
  return keys;
}

namespace {

// Leaves out templates and databases that refuse connections, since neither could be opened from
// the tree.
Result<std::vector<core::TreeNode>> list_databases(CatalogContext& ctx,
                                                   std::string_view own_database) {
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(
          ctx,
          "SELECT datname::text FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY "
          "datname"));
  std::vector<core::TreeNode> out;
  for (const CatalogRow& row : rows) {
    if (!row[0]) return malformed("database");
    // The name fills both the database and the name field, so that the node's reference is
    // complete when it comes back as a parent.
    core::TreeNode n = node(ref(ObjectKind::database, *row[0], std::nullopt, *row[0]), true);
    n.current = *row[0] == own_database;
    out.push_back(std::move(n));
  }
  return out;
}

// The backslash makes the underscore literal, so pg_catalog and pg_toast are hidden but a schema
// called pgcrypto is not. The sort puts public first because false orders before true.
Result<std::vector<core::TreeNode>> list_schemas(CatalogContext& ctx, std::string_view database) {
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows,
                      catalog_query(ctx,
                                    "SELECT n.nspname::text, (SELECT count(*) FROM pg_class c "
                                    "WHERE c.relnamespace = n.oid AND "
                                    "c.relkind IN ('r','p','f','v','m')), obj_description(n.oid, "
                                    "'pg_namespace') FROM pg_namespace n "
                                    "WHERE n.nspname NOT LIKE 'pg\\_%' AND n.nspname NOT IN "
                                    "('information_schema', 'crdb_internal', "
                                    "'gp_toolkit') ORDER BY n.nspname <> 'public', n.nspname"));
  std::vector<core::TreeNode> out;
  for (const CatalogRow& row : rows) {
    if (!row[0]) return malformed("schema");
    core::TreeNode n = node(ref(ObjectKind::schema, database, *row[0], *row[0]), true);
    // For a schema node this field carries the number of relations in it, not a number of rows.
    if (auto count = parse_i64(row[1]); count && *count >= 0) n.row_estimate = *count;
    n.comment = row[2];
    out.push_back(std::move(n));
  }
  return out;
}

// Runs two queries: the first lists the relations, tables before views before the rest, and the
// second counts the sequences and routines that become expandable group nodes after them.
Result<std::vector<core::TreeNode>> list_schema_objects(CatalogContext& ctx,
                                                        const core::ObjectRef& schema) {
  const std::string objects = fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, COALESCE(c.reltuples, -1)::int8, "
      "d.description "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace {} WHERE n.nspname = $1 AND "
      "c.relkind IN {} AND {} ORDER BY CASE WHEN c.relkind IN ('r','p','f') THEN 0 WHEN "
      "c.relkind = 'v' THEN 1 ELSE 2 END, c.relname",
      kRelationComment, kRelkinds, partition_filter(ctx.flags));
  std::vector<core::TreeNode> out;
  {
    // The result has to stay alive while ResultRows reads from it. The enclosing block then frees
    // it before the next query, so a large answer is not held longer than needed.
    ZV_ASSIGN_OR_RETURN(PgResult rows, catalog_result(ctx, objects, {schema.name}));
    ZV_ASSIGN_OR_RETURN(out, tree_nodes_from_rows(schema.database, ResultRows(rows.get()), 3));
  }
  const std::string counts = fmt::format(
      "SELECT {}, (SELECT count(*) "
      "FROM pg_proc p WHERE p.pronamespace = n.oid AND {}), (SELECT count(*) FROM pg_proc p WHERE "
      "p.pronamespace = "
      "n.oid AND {}) FROM pg_namespace n WHERE n.nspname = $1",
      sequence_count(ctx.flags), function_filter(ctx.flags), procedure_filter(ctx.flags));
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> count_rows,
                      catalog_query(ctx, counts, {schema.name}));
  // An existing schema gives exactly one row here, even when its counts are zero. This is what
  // tells an empty schema, for which the first query also returns nothing, from one that has been
  // dropped.
  if (count_rows.size() != 1)
    return object_gone(ref(ObjectKind::schema, schema.database, std::nullopt, schema.name));
  // The order must match the three count columns of the query above, and the names must match
  // those that list_group compares with.
  static constexpr std::string_view kGroups[] = {"sequences", "functions", "procedures"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto count = parse_i64(count_rows[0][i]);
    // A group with nothing in it gets no node. With counts of 2, 0 and 5, the tree shows sequences
    // and procedures but not functions.
    if (!count || *count <= 0) continue;
    core::TreeNode g =
        node(ref(ObjectKind::group, schema.database, schema.name, std::string(kGroups[i])), true);
    g.row_estimate = *count;
    out.push_back(std::move(g));
  }
  return out;
}

// The group's name picks both the query and the kind of the nodes. The queries return the same
// three columns, name, arguments and comment, with a NULL standing in for a sequence's arguments,
// so one loop can read either.
Result<std::vector<core::TreeNode>> list_group(CatalogContext& ctx, const core::ObjectRef& group) {
  if (!group.schema) return schema_required();
  ObjectKind kind;
  std::string sql;
  const std::string routines =
      "SELECT p.proname::text, pg_get_function_identity_arguments(p.oid), obj_description(p.oid, "
      "'pg_proc') FROM "
      "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = $1 AND {} ORDER "
      "BY 1, 2";
  if (group.name == "procedures") {
    kind = ObjectKind::procedure;
    // The text is not a compile-time constant, so fmt needs the runtime wrapper; the filter fills
    // its one placeholder while the schema stays a bound value.
    sql = fmt::format(fmt::runtime(routines), procedure_filter(ctx.flags));
  } else if (group.name == "sequences") {
    kind = ObjectKind::sequence;
    sql =
        "SELECT c.relname::text, NULL::text, obj_description(c.oid, 'pg_class') FROM pg_class c "
        "JOIN pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'S' ORDER BY 1";
  } else if (group.name == "functions") {
    kind = ObjectKind::function;
    sql = fmt::format(fmt::runtime(routines), function_filter(ctx.flags));
  } else {
    return Error::invalid_input(
        fmt::format("Unknown group `{}`.", core::message_excerpt(group.name)));
  }
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, {*group.schema}));
  std::vector<core::TreeNode> out;
  for (const CatalogRow& row : rows) {
    if (!row[0]) return malformed("routine");
    // A routine's argument list becomes its parent, and is the empty string for one that takes no
    // arguments. A sequence has no parent at all.
    core::TreeNode n = node(ref(kind, group.database, group.schema, *row[0],
                                kind == ObjectKind::sequence ? std::nullopt : row[1]));
    n.comment = row[2];
    out.push_back(std::move(n));
  }
  return out;
}

// Indexes come first, led by the primary key's, then triggers. The internal triggers, with which
// the server enforces foreign keys among other things, are left out.
Result<std::vector<core::TreeNode>> list_table_children(CatalogContext& ctx,
                                                        const core::ObjectRef& table) {
  ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, table));
  const core::Params oid = {std::to_string(rel.oid)};
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> indexes,
      catalog_query(
          ctx,
          "SELECT i.relname::text FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
          "WHERE x.indrelid = $1 ORDER BY x.indisprimary DESC, i.relname",
          oid));
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> triggers,
      catalog_query(
          ctx,
          "SELECT tgname::text FROM pg_trigger WHERE tgrelid = $1 AND NOT tgisinternal ORDER BY 1",
          oid));
  std::vector<core::TreeNode> out;
  for (const auto& [rows, kind] :
       {std::pair{&indexes, ObjectKind::index}, std::pair{&triggers, ObjectKind::trigger}}) {
    for (const CatalogRow& row : *rows) {
      if (!row[0]) return malformed("index");
      out.push_back(node(ref(kind, table.database, table.schema, *row[0], table.name)));
    }
  }
  return out;
}

}  // namespace

// Chooses the listing by the parent's kind, and a kind without children gives an empty list, not
// an error. The catalogs read here describe the connected database, so `database` must name the
// one that the context is connected to; it labels the nodes and does not switch the connection.
Result<std::vector<core::TreeNode>> catalog_children(CatalogContext& ctx,
                                                     const std::optional<core::ObjectRef>& parent,
                                                     std::string_view database,
                                                     std::string_view own_database) {
  if (!parent) return list_databases(ctx, own_database);
  switch (parent->kind) {
    case ObjectKind::database:
      return list_schemas(ctx, database);
    case ObjectKind::schema:
      return list_schema_objects(ctx, *parent);
    case ObjectKind::group:
      return list_group(ctx, *parent);
    case ObjectKind::table:
    case ObjectKind::materialized_view:
      return list_table_children(ctx, *parent);
    default:
      return std::vector<core::TreeNode>{};
  }
}

// Matches the text anywhere in a relation's name, ignoring case, and puts shorter names first:
// "user" finds user before user_roles. A limit of zero returns without asking the server.
Result<std::vector<core::TreeNode>> catalog_search(CatalogContext& ctx, std::string_view database,
                                                   std::string_view query, std::uint32_t limit) {
  if (limit == 0) return std::vector<core::TreeNode>{};
  const std::string sql = fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, COALESCE(c.reltuples, -1)::int8, "
      "d.description "
      "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace {} WHERE c.relname ILIKE $1 "
      "AND c.relkind IN {} AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' "
      "ORDER BY length(c.relname), c.relname LIMIT $2",
      kRelationComment, kRelkinds);
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx, sql,
                    {fmt::format("%{}%", escape_like_pattern(query)), std::to_string(limit)}));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  for (const CatalogRow& row : rows) {
    ZV_ASSIGN_OR_RETURN(core::TreeNode n, tree_node_from_row(database, row));
    out.push_back(std::move(n));
  }
  return out;
}

// Gathers both directions: `uses` for what the relation relies on and `used_by` for what relies on
// it. Other kinds give an empty answer. Any failing query fails the call, so a partial list is
// never returned as if complete.
Result<core::ObjectDependencies> catalog_dependencies(CatalogContext& ctx,
                                                      const core::ObjectRef& object) {
  core::ObjectDependencies deps;
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return deps;
  }
  ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, object));
  const std::string& db = object.database;
  ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> out_keys,
                      load_foreign_keys(ctx, kKeysOfRelation, rel.oid, db));
  // A key leaving this relation contributes its target, the table relied on; a key pointing here
  // contributes its source further down.
  for (core::ForeignKey& k : out_keys) {
    deps.uses.push_back({std::move(k.target), fmt::format("foreign key {}", k.name)});
  }
  ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> in_keys,
                      load_foreign_keys(ctx, kKeysToRelation, rel.oid, db));
  for (core::ForeignKey& k : in_keys) {
    deps.used_by.push_back({std::move(k.source), fmt::format("foreign key {}", k.name)});
  }
  const core::Params oid = {std::to_string(rel.oid)};
  // The statement passed in must take the oid as $1 and return schema, name and relkind in that
  // order. Rows are added to the list given, after what is already there.
  auto relations = [&](std::string_view sql, std::vector<core::Dependency>& into,
                       std::string_view relation) -> core::Status {
    ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> rows, catalog_query(ctx, sql, oid));
    for (const CatalogRow& row : rows) {
      if (!row[0] || !row[1]) return malformed("dependency");
      into.push_back({ref(kind_from_relkind(text_or(row, 2, "")), db, *row[0], *row[1]),
                      std::string(relation)});
    }
    return core::ok();
  };
  // The server records what a view reads against the view's rewrite rule, not the view itself,
  // hence the path through pg_rewrite. A rule depends on each column it reads and on its own view
  // too, so DISTINCT folds the repeats and the last condition drops the view itself.
  ZV_TRY(
      relations("SELECT DISTINCT rn.nspname::text, rc.relname::text, rc.relkind::text FROM "
                "pg_rewrite r JOIN pg_depend d ON "
                "d.objid = r.oid AND d.classid = 'pg_rewrite'::regclass AND d.refclassid = "
                "'pg_class'::regclass JOIN pg_class "
                "rc ON rc.oid = d.refobjid JOIN pg_namespace rn ON rn.oid = rc.relnamespace WHERE "
                "r.ev_class = $1 AND "
                "d.refobjid <> $1 ORDER BY 1, 2",
                deps.uses, "reads"));
  // The same path walked backwards: from this relation to the rules that mention it, then to the
  // views owning those rules.
  ZV_TRY(relations(
      "SELECT DISTINCT vn.nspname::text, v.relname::text, v.relkind::text FROM pg_depend d JOIN "
      "pg_rewrite r ON "
      "r.oid = d.objid JOIN pg_class v ON v.oid = r.ev_class JOIN pg_namespace vn ON vn.oid = "
      "v.relnamespace WHERE "
      "d.classid = 'pg_rewrite'::regclass AND d.refobjid = $1 AND r.ev_class <> $1 ORDER BY 1, 2",
      deps.used_by, "view"));
  // One trigger gives two entries: the table uses the trigger's function, and the trigger itself
  // depends on the table.
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> triggers,
                      catalog_query(ctx,
                                    "SELECT t.tgname::text, pn.nspname::text, p.proname::text, "
                                    "pg_get_function_identity_arguments(p.oid) FROM pg_trigger t "
                                    "JOIN pg_proc p ON p.oid = t.tgfoid "
                                    "JOIN pg_namespace pn ON pn.oid = p.pronamespace WHERE "
                                    "t.tgrelid = $1 AND NOT t.tgisinternal "
                                    "ORDER BY 1",
                                    oid));
  for (const CatalogRow& row : triggers) {
    if (!row[0] || !row[1] || !row[2]) return malformed("trigger");
    deps.uses.push_back({ref(ObjectKind::function, db, *row[1], *row[2], row[3]),
                         fmt::format("trigger {}", *row[0])});
    deps.used_by.push_back(
        {ref(ObjectKind::trigger, db, object.schema, *row[0], object.name), "trigger"});
  }
  // Dependency type 'a' covers sequences tied to a column, as with serial, and 'i' those behind
  // identity columns. A sequence that a default merely calls is not found this way.
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> sequences,
      catalog_query(ctx,
                    "SELECT sn.nspname::text, s.relname::text FROM pg_depend d JOIN pg_class s ON "
                    "s.oid = d.objid AND s.relkind = 'S' JOIN pg_namespace sn ON sn.oid = "
                    "s.relnamespace WHERE d.refobjid = $1 AND d.classid = 'pg_class'::regclass AND "
                    "d.deptype IN ('a', 'i') ORDER BY 1, 2",
                    oid));
  for (const CatalogRow& row : sequences) {
    if (!row[0] || !row[1]) return malformed("sequence");
    deps.uses.push_back({ref(ObjectKind::sequence, db, *row[0], *row[1]), "owned sequence"});
  }
  return deps;
}

// A null schema selects the schemas outside the system ones, a given one selects just that. The
// relation limit applies inside the WITH part, before columns are joined, so it counts relations
// and not column rows; the second limit then caps the column rows. Columns come out ordered by
// relation and position.
Result<core::SchemaModel> catalog_schema_model(CatalogContext& ctx, std::string_view database,
                                               const std::optional<std::string>& schema) {
  constexpr std::string_view kSchemaFilter =
      "(($1::text IS NULL AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema') "
      "OR n.nspname = $1)";
  const std::string columns = fmt::format(
      "WITH rels AS (SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = "
      "c.relnamespace WHERE c.relkind IN {} AND {} AND {} ORDER BY n.nspname, c.relname LIMIT $2) "
      "SELECT "
      "r.nspname::text, r.relname::text, r.relkind::text, a.attname::text, format_type(a.atttypid, "
      "a.atttypmod), NOT "
      "a.attnotnull, EXISTS (SELECT 1 FROM pg_index x WHERE x.indrelid = r.oid AND x.indisprimary "
      "AND a.attnum = "
      "ANY(x.indkey)) FROM rels r JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND "
      "NOT a.attisdropped "
      "ORDER BY r.nspname, r.relname, a.attnum LIMIT $3",
      kRelkinds, partition_filter(ctx.flags), kSchemaFilter);
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx, columns,
                    {schema, std::to_string(kModelRelations), std::to_string(kModelColumnRows)}));
  ZV_ASSIGN_OR_RETURN(core::SchemaModel model, schema_model_from_rows(database, rows));

  // The filter is written for the alias n, but foreign_keys_sql calls the referencing schema tn,
  // so each mention is renamed. A match at position 10 becomes "tn.nspname", which holds
  // "n.nspname" again at 11; the search resumes at 12, since starting at 11 would find the same
  // place for ever.
  std::string key_filter(kSchemaFilter);
  for (std::size_t at = key_filter.find("n.nspname"); at != std::string::npos;
       at = key_filter.find("n.nspname", at + 2)) {
    key_filter.replace(at, 1, "tn");
  }
  const std::string keys = foreign_keys_sql(key_filter, "tn.nspname, t.relname, c.conname");
  // The filter applies to the referencing side and the relation limit does not apply at all, so a
  // key may name a target in another schema or a table that the model does not contain.
  ZV_ASSIGN_OR_RETURN(std::vector<CatalogRow> key_rows, catalog_query(ctx, keys, {schema}));
  for (const CatalogRow& row : key_rows) {
    ZV_ASSIGN_OR_RETURN(core::ForeignKey fk, foreign_key_from_row(database, row));
    model.foreign_keys.push_back(std::move(fk));
  }
  return model;
}

// Prefers the stored estimate, which costs no scan of the table. The second field of the answer
// tells them apart: false for an estimate, true for a real count.
Result<core::RowCount> catalog_row_count(CatalogContext& ctx, const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(RelationInfo rel, lookup_relation(ctx, object));
  if (rel.row_estimate) return core::RowCount{static_cast<std::uint64_t>(*rel.row_estimate), false};
  // Never analysed: count, on the catalog connection's time limit.
  ZV_ASSIGN_OR_RETURN(
      std::vector<CatalogRow> rows,
      catalog_query(ctx, fmt::format("SELECT count(*) FROM {}", pg_quoted_name(object))));
  // A count always yields one row with a number of zero or more, so anything else is reported as
  // malformed before the cast to unsigned could turn a negative into a huge value.
  if (rows.size() != 1) return malformed("count");
  auto n = parse_i64(rows[0][0]);
  if (!n || *n < 0) return malformed("count");
  return core::RowCount{static_cast<std::uint64_t>(*n), true};
}

}  // namespace zv::engines::postgres

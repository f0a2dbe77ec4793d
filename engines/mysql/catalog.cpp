/*
 * Builds information_schema statements for the server flavour, runs them over the caller's
 * connection and turns the text rows into tree nodes, table facts, foreign keys, a schema model
 * and dependencies. No state is kept between calls: connection, flavour and escape mode come in
 * with the CatalogContext. Names are bound as parameters, while the text spliced into statements
 * comes from constants or fixed choices. Rows are read by position, so a select list and the code
 * reading it must change together. Most failed reads end the call with their error; a few optional
 * ones fall back to another source or leave their entries out.
 */
#include "engines/mysql/catalog.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/redact.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/mysql/catalog_internal.h"
#include "engines/mysql/catalog_rows.h"

namespace zv::engines::mysql {

using core::ObjectKind;
using core::Result;
using core::Status;

namespace {

// Spliced into statements as the right side of NOT IN, so the parentheses and quotes belong to the
// text.
constexpr std::string_view kSystemDatabases =
    "('information_schema','mysql','performance_schema','sys')";
constexpr std::string_view kSingleStoreSystemDatabases =
    "('information_schema','memsql','cluster')";

// table_node receives rows from any of these three lists, so they keep the same five positions:
// schema, name, type, estimate, comment. A list without one of them selects NULL in its place.
constexpr std::string_view kTableColumns =
    "TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, TABLE_COMMENT";
// The listing's names without the estimates, which are read after them.
constexpr std::string_view kTableNameColumns =
    "TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, NULL, TABLE_COMMENT";
// CONCAT_WS skips NULL arguments, so absent parts leave no stray separator. A STORAGE_TYPE of
// INMEMORY_ROWSTORE with DISTRIBUTED = 0 and an empty comment reads "rowstore · reference"; with
// DISTRIBUTED = 1 it is just "rowstore".
constexpr std::string_view kSingleStoreTableColumns =
    "TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_ROWS, CONCAT_WS(' \u00b7 ', "
    "REPLACE(LOWER(STORAGE_TYPE), 'inmemory_', ''), IF(DISTRIBUTED = 0, 'reference', NULL), "
    "NULLIF(TABLE_COMMENT, ''))";

// One folder shown under a database. The name is both the label of the group node and the key by
// which group_members finds the entry again; each statement takes the database as its single
// parameter and yields name and comment, in that order.
struct Group {
  std::string_view name;
  std::string_view sql;
  ObjectKind kind;
};

// The order matters to database_objects: entry 0 gets the number of sequences counted there, and
// entry i after it gets column i - 1 of the routine counts. A new or moved entry needs that
// mapping changed too.
constexpr Group kGroups[] = {
    {"sequences",
     "SELECT TABLE_NAME, TABLE_COMMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
     "TABLE_TYPE = 'SEQUENCE' ORDER BY TABLE_NAME",
     ObjectKind::sequence},
    {"functions",
     "SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
     "? "
     "AND ROUTINE_TYPE = 'FUNCTION' ORDER BY ROUTINE_NAME",
     ObjectKind::function},
    {"procedures",
     "SELECT ROUTINE_NAME, ROUTINE_COMMENT FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
     "? "
     "AND ROUTINE_TYPE = 'PROCEDURE' ORDER BY ROUTINE_NAME",
     ObjectKind::procedure},
};

std::string_view system_databases(Flavour f) {
  return f == Flavour::singlestore ? kSingleStoreSystemDatabases : kSystemDatabases;
}

std::string_view table_columns(Flavour f) {
  return f == Flavour::singlestore ? kSingleStoreTableColumns : kTableColumns;
}

// Turns an empty text into nullopt, so that callers have one way to see that there is no comment.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Fills in only the identity of the node; callers that list something openable or countable set
// the other fields themselves.
core::TreeNode leaf(ObjectKind kind, std::string database, std::string name,
                    std::optional<std::string> parent = std::nullopt) {
  core::TreeNode n;
  n.object.kind = kind;
  n.object.database = std::move(database);
  n.object.name = std::move(name);
  n.object.parent = std::move(parent);
  return n;
}

// System databases are hidden, except the one the session is in: the OR brings it back, so the
// current database can be marked whatever it is.
Result<std::vector<core::TreeNode>> databases(CatalogContext& ctx) {
  const std::string sql = fmt::format(
      "SELECT s.SCHEMA_NAME, (SELECT COUNT(*) FROM information_schema.TABLES t WHERE "
      "t.TABLE_SCHEMA = "
      "s.SCHEMA_NAME) FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME NOT IN {} OR "
      "s.SCHEMA_NAME = ? ORDER BY s.SCHEMA_NAME",
      system_databases(ctx.flavour));
  const CatalogParam params[] = {std::string(ctx.session_database)};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(sql, params));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) {
    // A database node carries its name in both fields. The listing of its children reads the name
    // field.
    core::TreeNode n = leaf(ObjectKind::database, core::row_text(r, 0), core::row_text(r, 0));
    n.expandable = true;
    // For a database the estimate field holds the number of its information_schema.TABLES entries,
    // views and sequences included, not a number of rows.
    n.row_estimate = cell_i64(r, 1);
    n.current = n.object.name == ctx.session_database;
    out.push_back(std::move(n));
  }
  return out;
}

// MariaDB opens a table to tell its TABLE_ROWS, a second or more for a few
// thousand tables, where the names alone come from the table definitions in
// a tenth of that. So the names are read first; up to this many tables the
// estimates are then read the same way, above it from InnoDB's persistent
// statistics (a plain table: no estimate for other engines, for names the
// statistics store encoded, or without the right to read it).
constexpr std::size_t kTablesOpenedForEstimates = 1000;

// Fills in the estimates of nodes that were listed by name alone. Only nodes of kind table are
// counted and changed, so a schema of views costs no statement here.
Status add_row_estimates(CatalogContext& ctx, const std::string& database,
                         std::vector<core::TreeNode>& nodes) {
  std::size_t tables = 0;
  for (const core::TreeNode& n : nodes) tables += n.object.kind == ObjectKind::table ? 1 : 0;
  if (tables == 0) return {};
  const CatalogParam one[] = {database};
  std::vector<core::TextRow> counts;
  // With 1000 tables the first branch still runs; with 1001 the statistics table is read instead.
  if (tables <= kTablesOpenedForEstimates) {
    // An error of this read ends the whole listing, unlike one of the statistics read below.
    ZV_ASSIGN_OR_RETURN(counts, ctx.conn.rows("SELECT TABLE_NAME, TABLE_ROWS FROM "
                                              "information_schema.TABLES WHERE TABLE_SCHEMA = ? "
                                              "AND TABLE_TYPE = 'BASE TABLE'",
                                              one));
  } else if (auto stats = ctx.conn.rows(
                 "SELECT table_name, n_rows FROM mysql.innodb_table_stats WHERE database_name = ?",
                 one)) {
    // Reached only if the statistics could be read. Otherwise counts stays empty, the loops below
    // match nothing and the tables are listed without estimates.
    counts = std::move(*stats);
  }
  std::unordered_map<std::string, std::optional<std::int64_t>> estimate;
  estimate.reserve(counts.size());
  // Matching goes through a map by name because neither statement promises the order of the nodes.
  // A NULL count is kept as nullopt.
  for (const core::TextRow& r : counts) estimate.emplace(core::row_text(r, 0), cell_i64(r, 1));
  for (core::TreeNode& n : nodes) {
    if (n.object.kind != ObjectKind::table) continue;
    if (const auto e = estimate.find(n.object.name); e != estimate.end())
      n.row_estimate = e->second;
  }
  return {};
}

// Lists tables and views first, then a group node for each kind of sequence or routine that has
// members. The members themselves are read by group_members when a group is opened.
Result<std::vector<core::TreeNode>> database_objects(CatalogContext& ctx,
                                                     const core::ObjectRef& db) {
  // The LIKE yields 0 for tables and 1 for types ending in VIEW, so tables come before views and
  // each part is sorted by name.
  const std::string sql = fmt::format(
      "SELECT {} FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
      "ORDER BY TABLE_TYPE LIKE '%VIEW', TABLE_NAME",
      ctx.flavour == Flavour::singlestore ? kSingleStoreTableColumns : kTableNameColumns);
  const CatalogParam one[] = {db.name};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(sql, one));
  std::vector<core::TreeNode> out;
  // Room for the rows and for the three groups that may follow them.
  out.reserve(rows.size() + 3);
  // The sequences are counted from this pass: asking information_schema for
  // their number goes over every table of the schema again.
  std::int64_t sequences = 0;
  for (const core::TextRow& r : rows) {
    // A row whose type is NULL does not equal the text, so it goes on to table_node like any
    // other.
    if (core::row_opt_text(r, 2) == "SEQUENCE") {
      ++sequences;
    } else {
      out.push_back(table_node(r));
    }
  }
  // The SingleStore column list already selects TABLE_ROWS; the other flavours selected NULL there
  // and get their numbers now.
  if (ctx.flavour != Flavour::singlestore) {
    ZV_TRY(add_row_estimates(ctx, db.name, out));
  }

  // The statement has two placeholders for the same database, one in each subquery, so the name is
  // bound twice.
  const CatalogParam two[] = {db.name, db.name};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> counts,
      ctx.conn.rows("SELECT (SELECT COUNT(*) FROM information_schema.ROUTINES WHERE "
                    "ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = 'FUNCTION'), (SELECT COUNT(*) FROM "
                    "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = "
                    "'PROCEDURE')",
                    two));
  if (counts.empty()) return out;
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    // Group 0 takes the count of the loop above; functions (i = 1) read cell 0 and procedures (i =
    // 2) cell 1 of the single count row.
    const std::optional<std::int64_t> n =
        i == 0 ? std::optional<std::int64_t>(sequences) : cell_i64(counts.front(), i - 1);
    // An unknown or zero count gives no node, so no empty folder is shown.
    if (!n || *n < 1) continue;
    core::TreeNode g = leaf(ObjectKind::group, db.name, std::string(kGroups[i].name));
    g.expandable = true;
    // For a group the estimate field holds the number of its members.
    g.row_estimate = n;
    out.push_back(std::move(g));
  }
  return out;
}

// Indexes come first, then triggers. Each leaf names the table as its parent, since index and
// trigger names alone do not tell which table they belong to.
Result<std::vector<core::TreeNode>> table_children(CatalogContext& ctx,
                                                   const core::ObjectRef& table) {
  const CatalogParam params[] = {table.database, table.name};
  // STATISTICS has a row for each column of an index, so DISTINCT is what makes a two-column index
  // appear once. The comparison in ORDER BY is 0 for PRIMARY and 1 for the others, which puts the
  // primary key first.
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> indexes,
      ctx.conn.rows(
          "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? "
          "AND TABLE_NAME = ? ORDER BY INDEX_NAME <> 'PRIMARY', INDEX_NAME",
          params));
  std::vector<core::TreeNode> out;
  for (const core::TextRow& r : indexes) {
    out.push_back(leaf(ObjectKind::index, table.database, core::row_text(r, 0), table.name));
  }
  // For SingleStore the children end with the indexes, and no trigger statement is sent.
  if (ctx.flavour == Flavour::singlestore) return out;
  // ACTION_ORDER comes first, so the triggers are listed in the order in which they fire; the name
  // settles ties.
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> triggers,
                      read_trigger_names(ctx, table, "ACTION_ORDER, TRIGGER_NAME"));
  for (const core::TextRow& r : triggers) {
    out.push_back(leaf(ObjectKind::trigger, table.database, core::row_text(r, 0), table.name));
  }
  return out;
}

// Expects a node as database_objects builds it: the group's name in the name field and its
// database in the database field.
Result<std::vector<core::TreeNode>> group_members(CatalogContext& ctx,
                                                  const core::ObjectRef& group) {
  // Points into the constant table kGroups, so it stays valid for the rest of the call.
  const Group* found = nullptr;
  for (const Group& g : kGroups) {
    if (g.name == group.name) found = &g;
  }
  // The name comes from the caller and ends up in a message, so it is shortened and passed through
  // redaction before it is shown.
  if (!found) {
    return core::Error::invalid_input(core::redact_secrets(
        fmt::format("Unknown group `{}`.", core::message_excerpt(group.name))));
  }
  const CatalogParam params[] = {group.database};
  // All group statements share one shape, so the same loop reads column 0 as the name and column 1
  // as the comment for each of them.
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(found->sql, params));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) {
    core::TreeNode n = leaf(found->kind, group.database, core::row_text(r, 0));
    n.comment = non_empty(core::row_opt_text(r, 1));
    out.push_back(std::move(n));
  }
  return out;
}

// At most this many names of one view definition are looked up.
constexpr std::size_t kMaxViewNames = 200;

}  // namespace

// Stands in for VIEW_TABLE_USAGE in catalog_dependencies, so its rows have the same three columns:
// schema, name and type. It takes the quoted name pairs out of the view's text and lets the
// catalog decide which of them are tables or views.
Result<std::vector<core::TextRow>> view_reads_from_definition(CatalogContext& ctx,
                                                              const core::ObjectRef& view) {
  const CatalogParam params[] = {view.database, view.name};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> definition,
      ctx.conn.rows(
          "SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = ? AND "
          "TABLE_NAME = ?",
          params));
  // No row means that the object is not a view or is not visible; either way the answer is an
  // empty list, not an error.
  if (definition.empty()) return std::vector<core::TextRow>{};
  auto pairs = quoted_pairs_in_definition(core::row_text(definition.front(), 0));
  // Each pair adds two placeholders, so the statement has at most 400 of them. Pairs past the
  // limit are not looked up.
  if (pairs.size() > kMaxViewNames) pairs.resize(kMaxViewNames);
  // Needed before the text is built: without a pair the statement would have nothing between WHERE
  // and ORDER BY.
  if (pairs.empty()) return std::vector<core::TextRow>{};
  // Only the names the catalog knows are kept: aliases and columns fall away.
  std::string sql =
      "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE ";
  std::vector<CatalogParam> names;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Placeholders and values grow together in this loop: two pairs give two conditions joined by
    // OR and four values, schema before name each time.
    sql += i == 0 ? "(TABLE_SCHEMA = ? AND TABLE_NAME = ?)"
                  : " OR (TABLE_SCHEMA = ? AND TABLE_NAME = ?)";
    names.emplace_back(pairs[i].first);
    names.emplace_back(pairs[i].second);
  }
  sql += " ORDER BY 1, 2";
  return ctx.conn.rows(sql, names);
}

// The opposite direction of view_reads_from_definition: finds the views whose text names the
// object. LIKE narrows the views of all schemas on the server, and parsing the remaining
// definitions confirms each one.
Result<std::vector<core::TextRow>> views_reading_from_definitions(CatalogContext& ctx,
                                                                  const core::ObjectRef& object) {
  const core::SqlDialect& quoting = core::mysql_dialect(core::MysqlBackslashes::escape);
  // Schema and name are quoted separately and joined by a dot, the form in which the pair is
  // searched for in the stored definitions.
  const std::string needle =
      quoting.quote_identifier(object.database) + "." + quoting.quote_identifier(object.name);
  // The ESCAPE clause is added only in the mode where a backslash is an ordinary character. In the
  // usual mode the backslash would escape the closing quote and leave the literal open.
  const std::string sql = fmt::format(
      "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION FROM information_schema.VIEWS WHERE "
      "VIEW_DEFINITION LIKE ?{} ORDER BY 1, 2",
      ctx.no_backslash_escapes ? " ESCAPE '\\'" : "");
  const CatalogParam params[] = {fmt::format("%{}%", core::escape_like_pattern(needle))};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(sql, params));
  std::vector<core::TextRow> out;
  const std::pair<std::string, std::string> wanted{object.database, object.name};
  for (core::TextRow& r : rows) {
    // The LIKE may match inside a literal or a longer name: the parse decides.
    const auto pairs = quoted_pairs_in_definition(core::row_text(r, 2));
    // Both parts must be equal, letter case included.
    if (std::find(pairs.begin(), pairs.end(), wanted) == pairs.end()) continue;
    // Drops the definition, leaving schema and name: the shape of the VIEW_TABLE_USAGE rows that
    // these replace.
    r.resize(2);
    out.push_back(std::move(r));
  }
  return out;
}

// Takes a name already in the form to be shown. It is shortened first, and redaction then runs
// over the finished message.
core::Error no_longer_exists(std::string_view name) {
  return core::Error::not_found(
      core::redact_secrets(fmt::format("{} no longer exists.", core::message_excerpt(name))));
}

// Reads everything in one row, so the facts belong to the same moment. Views and sequences return
// early with just their kind, leaving the other fields at their defaults.
Result<TableInfo> lookup_table(CatalogContext& ctx, const core::ObjectRef& object) {
  const CatalogParam params[] = {object.database, object.name};
  // Whether the table's storage engine has transactions (MyISAM has none).
  const std::string_view transactions =
      ctx.flavour == Flavour::singlestore
          ? "NULL"
          : "(SELECT e.TRANSACTIONS FROM information_schema.ENGINES e WHERE e.ENGINE = t.ENGINE)";
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> rows,
      ctx.conn.rows(fmt::format("SELECT TABLE_TYPE, TABLE_ROWS, TABLE_COMMENT, DATA_LENGTH, "
                                "INDEX_LENGTH, {} FROM information_schema.TABLES t WHERE "
                                "t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?",
                                transactions),
                    params));
  if (rows.empty()) return no_longer_exists(ctx.dialect.qualified_name(object));
  const core::TextRow& r = rows.front();
  TableInfo info;
  info.kind = kind_for_table_type(core::row_opt_text(r, 0));
  // Past this point the object is a table; catalog_row_estimate relies on this return to give
  // nullopt for other kinds.
  if (info.kind != ObjectKind::table) return info;
  info.row_estimate = cell_i64(r, 1);
  info.comment = non_empty(core::row_opt_text(r, 2));
  // Sizes the catalog cannot tell read as 0; negative ones do not occur.
  const auto bytes = [&](std::size_t i) -> std::uint64_t {
    const std::optional<std::int64_t> v = cell_i64(r, i);
    return v && *v > 0 ? static_cast<std::uint64_t>(*v) : 0;
  };
  const std::uint64_t table = bytes(3);
  const std::uint64_t index = bytes(4);
  // The total comes first, then its parts: 16384 bytes of data and 32768 of indexes give 49152,
  // 16384, 32768.
  info.size = core::TableSize{table + index, table, index};
  // Only an explicit NO makes the table non-transactional. NULL, from SingleStore or from an
  // engine without an entry, counts as transactional.
  info.transactional = core::row_opt_text(r, 5) != "NO";
  return info;
}

// The order is spliced into the text because a bound value in ORDER BY would be a constant and
// sort nothing. It must therefore never come from outside input.
Result<std::vector<core::TextRow>> read_trigger_names(CatalogContext& ctx,
                                                      const core::ObjectRef& table,
                                                      std::string_view order) {
  const std::string sql = fmt::format(
      "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = ? AND "
      "EVENT_OBJECT_TABLE = ? ORDER BY {}",
      order);
  const CatalogParam params[] = {table.database, table.name};
  return ctx.conn.rows(sql, params);
}

namespace {

// A name InnoDB's dictionary spells as it is: its file name encoding keeps
// these characters and writes every other one as '@' and a code.
bool plain_name(std::string_view name) {
  // An empty name is refused as well. For example shop_1 is plain, while my-shop is not, because
  // of the dash.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

// The tables of `database` that have foreign keys, from InnoDB's dictionary
// (the only engine of MariaDB that keeps them), which answers without
// opening a table; information_schema opens every table of the schema for
// its key reads, seconds for thousands of tables. nullopt when the
// dictionary cannot be read (it needs the PROCESS privilege) or spells a
// name in its file name encoding.
std::optional<std::vector<std::string>> tables_with_foreign_keys(CatalogContext& ctx,
                                                                 const std::string& database) {
  // Refusing here is no error: the caller takes nullopt as a sign to use information_schema
  // instead.
  if (ctx.flavour != Flavour::mariadb || !plain_name(database)) return std::nullopt;
  const CatalogParam params[] = {database};
  // FOR_NAME has the form database/table. For shop/orders the part before the slash is compared
  // with the parameter; LOCATE gives 5, so the text from position 6, orders, is the table.
  auto rows = ctx.conn.rows(
      "SELECT DISTINCT SUBSTRING(FOR_NAME, LOCATE('/', FOR_NAME) + 1) AS t FROM "
      "information_schema.INNODB_SYS_FOREIGN WHERE SUBSTRING_INDEX(FOR_NAME, '/', 1) = ? ORDER "
      "BY t",
      params);
  // The error is dropped on purpose, since the slower read can still answer.
  if (!rows) return std::nullopt;
  std::vector<std::string> tables;
  tables.reserve(rows->size());
  for (const core::TextRow& r : *rows) {
    std::string name = core::row_text(r, 0);
    // One encoded name discards the whole list: skipping only that table would silently lose its
    // keys.
    if (name.find('@') != std::string::npos || name.find('/') != std::string::npos)
      return std::nullopt;
    tables.push_back(std::move(name));
  }
  // An empty list differs from nullopt: it says that the schema has no foreign keys, and
  // read_foreign_keys then sends nothing more.
  return tables;
}

}  // namespace

// Chooses the cheapest read for the selection. A whole database goes table by table when InnoDB's
// dictionary can name the tables, and otherwise through the same two reads as a single table,
// without the table condition. Keys that point at a table need one joined read.
Result<std::vector<core::ForeignKey>> read_foreign_keys(CatalogContext& ctx, ForeignKeysOf of,
                                                        std::string_view database,
                                                        std::string_view table) {
  if (ctx.flavour == Flavour::singlestore) return std::vector<core::ForeignKey>{};
  if (of == ForeignKeysOf::database) {
    if (auto keyed = tables_with_foreign_keys(ctx, std::string(database))) {
      // Each table's keys read with its name as a constant opens that table only.
      std::vector<core::ForeignKey> out;
      for (const std::string& t : *keyed) {
        // The recursion is one level deep, since a call for a single table never enters this
        // branch. An error for one table fails the whole read instead of returning part of the
        // keys.
        ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> keys,
                            read_foreign_keys(ctx, ForeignKeysOf::table, database, t));
        std::move(keys.begin(), keys.end(), std::back_inserter(out));
      }
      return out;
    }
  }
  if (of == ForeignKeysOf::referencing) {
    // Keys pointing here may sit in any schema: this read cannot be narrowed.
    const CatalogParam params[] = {std::string(database), std::string(table)};
    // The join compares the table name too, so equally named constraints of two tables in a schema
    // do not mix. Ordering by constraint and position keeps the columns of a composite key
    // together and in key order for the folding.
    ZV_ASSIGN_OR_RETURN(
        std::vector<core::TextRow> rows,
        ctx.conn.rows(
            "SELECT k.CONSTRAINT_NAME, k.TABLE_SCHEMA, k.TABLE_NAME, k.COLUMN_NAME, "
            "k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME, k.REFERENCED_COLUMN_NAME, "
            "rc.UPDATE_RULE, rc.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE k JOIN "
            "information_schema.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_SCHEMA = "
            "k.CONSTRAINT_SCHEMA AND rc.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND rc.TABLE_NAME = "
            "k.TABLE_NAME WHERE k.REFERENCED_TABLE_NAME IS NOT NULL AND "
            "k.REFERENCED_TABLE_SCHEMA = ? AND k.REFERENCED_TABLE_NAME = ? ORDER BY "
            "k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION",
            params));
    return fold_foreign_keys(rows);
  }
  // A table's or a schema's own keys: the two tables are read apart, each
  // with its lookup columns as constants (joined, MariaDB opens every table
  // of the server), and matched here.
  const bool one_table = of == ForeignKeysOf::table;
  // Both statements below use this list, so each must have the same placeholders in the same
  // order: the schema, then the table if there is one.
  std::vector<CatalogParam> params{std::string(database)};
  if (one_table) params.emplace_back(std::string(table));
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> columns,
      ctx.conn.rows(
          fmt::format("SELECT CONSTRAINT_NAME, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, "
                      "REFERENCED_TABLE_SCHEMA, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME "
                      "FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ?{} AND "
                      "REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_SCHEMA, TABLE_NAME, "
                      "CONSTRAINT_NAME, ORDINAL_POSITION",
                      one_table ? " AND TABLE_NAME = ?" : ""),
          params));
  // Without key columns there is nothing to match, so the second statement is saved.
  if (columns.empty()) return std::vector<core::ForeignKey>{};
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::TextRow> rules,
      ctx.conn.rows(fmt::format("SELECT TABLE_NAME, CONSTRAINT_NAME, UPDATE_RULE, DELETE_RULE "
                                "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                                "CONSTRAINT_SCHEMA = ?{}",
                                one_table ? " AND TABLE_NAME = ?" : ""),
                    params));
  // The join adds the update and delete rules to the column rows, after which they take the same
  // folding as the rows of the joined read above.
  return fold_foreign_keys(join_foreign_key_rows(columns, rules));
}

// Routes by the kind of the parent alone. Each branch trusts the names in the reference, so a
// parent that has vanished mostly gives an empty list, not an error.
Result<std::vector<core::TreeNode>> catalog_children(CatalogContext& ctx,
                                                     const std::optional<core::ObjectRef>& parent) {
  if (!parent) return databases(ctx);
  switch (parent->kind) {
    case ObjectKind::database:
      return database_objects(ctx, *parent);
    case ObjectKind::table:
      return table_children(ctx, *parent);
    case ObjectKind::group:
      return group_members(ctx, *parent);
    default:
      // Kinds without children, such as views, indexes and triggers, answer with an empty list and
      // no statement.
      return std::vector<core::TreeNode>{};
  }
}

// Lowering both sides makes the match ignore case whatever the collation. The result holds exactly
// one placeholder, for a pattern that is already escaped.
std::string search_condition(bool no_backslash_escapes) {
  // Without backslash escapes LIKE has no escape character unless named; in
  // that mode '\' is a one-character literal.
  return no_backslash_escapes ? "LOWER(TABLE_NAME) LIKE LOWER(?) ESCAPE '\\'"
                              : "LOWER(TABLE_NAME) LIKE LOWER(?)";
}

Result<std::vector<core::TreeNode>> catalog_search(CatalogContext& ctx, std::string_view text,
                                                   std::uint32_t limit) {
  // Shorter names come first, so with the text "user" a table named user precedes user_roles.
  // System databases are left out even when the session is in one, unlike in the list of
  // databases.
  const std::string sql = fmt::format(
      "SELECT {} FROM information_schema.TABLES WHERE {} AND TABLE_SCHEMA NOT IN {} ORDER BY "
      "CHAR_LENGTH(TABLE_NAME), TABLE_NAME LIMIT ?",
      table_columns(ctx.flavour), search_condition(ctx.no_backslash_escapes),
      system_databases(ctx.flavour));
  // The values follow the placeholders: the pattern in the search condition first, the limit last.
  // The text is escaped before the outer percent signs are added, so only those two act as
  // wildcards.
  const CatalogParam params[] = {fmt::format("%{}%", core::escape_like_pattern(text)),
                                 std::uint64_t{limit}};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> rows, ctx.conn.rows(sql, params));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  for (const core::TextRow& r : rows) out.push_back(table_node(r));
  return out;
}

// An object missing from the catalog is an error here, while a view or an unknown count gives
// nullopt.
Result<std::optional<std::int64_t>> catalog_row_estimate(CatalogContext& ctx,
                                                         const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(TableInfo info, lookup_table(ctx, object));
  return info.row_estimate;
}

// The columns of a MariaDB sequence, which information_schema lists as a table's.
constexpr std::size_t kSequenceColumns = 8;

// Builds the model in steps: table types, then columns, then foreign keys. Each is a separate
// read, so a table may appear or vanish between them.
Result<core::SchemaModel> catalog_schema_model(CatalogContext& ctx, std::string_view database) {
  const std::string db(database.empty() ? ctx.session_database : database);
  // Joining two information_schema tables makes MariaDB compare every column
  // row with every table of the server (seconds for a few thousand tables),
  // and a subquery of one costs as much as the columns themselves: the table
  // types are read first, then the columns, and matched here. A sequence's
  // columns are left out here; the limit leaves room for them.
  const CatalogParam one[] = {db};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> types,
                      ctx.conn.rows("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                                    "WHERE TABLE_SCHEMA = ?",
                                    one));
  std::unordered_map<std::string, ObjectKind> kinds;
  std::unordered_set<std::string> sequences;
  kinds.reserve(types.size());
  for (const core::TextRow& r : types) {
    const std::optional<std::string> type = core::row_opt_text(r, 1);
    // Sequences are kept apart from the kinds because they are to be dropped from the model, not
    // shown as tables.
    if (type == "SEQUENCE") {
      sequences.insert(core::row_text(r, 0));
    } else {
      kinds.emplace(core::row_text(r, 0), kind_for_table_type(type));
    }
  }
  // With 3 sequences the limit is 40000 + 8 * 3 = 40024, so their 24 rows cannot push out columns
  // of real tables.
  const CatalogParam params[] = {
      db, std::uint64_t{kMaxModelColumnRows + kSequenceColumns * sequences.size()}};
  ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> all_rows,
                      ctx.conn.rows("SELECT c.TABLE_NAME, c.COLUMN_NAME, c.COLUMN_TYPE, "
                                    "c.IS_NULLABLE, c.COLUMN_KEY FROM information_schema.COLUMNS c "
                                    "WHERE c.TABLE_SCHEMA = ? ORDER BY c.TABLE_NAME, "
                                    "c.ORDINAL_POSITION LIMIT ?",
                                    params));
  std::vector<core::TextRow> rows;
  if (sequences.empty()) {
    rows = std::move(all_rows);
  } else {
    rows.reserve(all_rows.size());
    for (core::TextRow& r : all_rows) {
      if (!sequences.contains(core::row_text(r, 0))) rows.push_back(std::move(r));
    }
  }
  // The raised limit can let through more than the maximum once sequences are filtered out, for
  // instance when some sort after the last row read; this restores the bound.
  if (rows.size() > kMaxModelColumnRows) rows.resize(kMaxModelColumnRows);
  core::SchemaModel model;
  for (const core::TextRow& r : rows) {
    std::string name = core::row_text(r, 0);
    // Relies on the rows being sorted by table name: a change of name starts a new table, and
    // columns are added to the last one. Without that order a table would be split into several
    // entries.
    if (model.tables.empty() || model.tables.back().object.name != name) {
      core::SchemaTable t;
      const auto kind = kinds.find(name);
      // A table created after the types were read has columns but no kind yet, and is taken as a
      // plain table.
      t.object.kind = kind == kinds.end() ? ObjectKind::table : kind->second;
      t.object.database = db;
      t.object.name = std::move(name);
      model.tables.push_back(std::move(t));
    }
    core::SchemaColumn c;
    c.name = core::row_text(r, 1);
    c.data_type = core::row_text(r, 2);
    c.nullable = core::row_text(r, 3) == "YES";
    c.primary_key = core::row_text(r, 4) == "PRI";
    model.tables.back().columns.push_back(std::move(c));
  }
  // Either limit sets the flag. In the first case whole tables are cut off; in the second the row
  // limit was reached, so the last table may lack columns.
  if (model.tables.size() > kMaxModelTables) {
    model.tables.resize(kMaxModelTables);
    model.truncated = true;
  } else {
    model.truncated = rows.size() >= kMaxModelColumnRows;
  }
  // Keys are read for the whole database and not filtered by the tables kept, so in a truncated
  // model a key may name a table that is absent.
  ZV_ASSIGN_OR_RETURN(model.foreign_keys, read_foreign_keys(ctx, ForeignKeysOf::database, db));
  return model;
}

// Collects what the object uses (targets of its foreign keys, tables a view reads) and what uses
// it (keys pointing at it, views, triggers). Errors in foreign keys or triggers end the call;
// failed view reads only leave their entries out.
Result<core::ObjectDependencies> catalog_dependencies(CatalogContext& ctx,
                                                      const core::ObjectRef& object) {
  core::ObjectDependencies deps;
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return deps;
  }
  const auto add = [](std::vector<core::Dependency>& list, core::ObjectRef ref,
                      std::string relation) {
    list.push_back(core::Dependency{std::move(ref), std::move(relation)});
  };
  ZV_ASSIGN_OR_RETURN(std::vector<core::ForeignKey> own,
                      read_foreign_keys(ctx, ForeignKeysOf::table, object.database, object.name));
  // A key that points back at its own table, such as a manager column in a table of employees, is
  // found by both reads and so appears under uses and under used_by.
  for (core::ForeignKey& k : own)
    add(deps.uses, std::move(k.target), fmt::format("foreign key {}", k.name));
  ZV_ASSIGN_OR_RETURN(
      std::vector<core::ForeignKey> in,
      read_foreign_keys(ctx, ForeignKeysOf::referencing, object.database, object.name));
  for (core::ForeignKey& k : in)
    add(deps.used_by, std::move(k.source), fmt::format("foreign key {}", k.name));

  // Shared by both usage statements: in the first the pair names the view, in the second the table
  // being read.
  const CatalogParam params[] = {object.database, object.name};
  // Some servers and accounts refuse VIEW_TABLE_USAGE: those entries are then
  // left out. MariaDB has no such table; there the view definitions are read.
  auto reads = ctx.conn.rows(
      "SELECT u.TABLE_SCHEMA, u.TABLE_NAME, t.TABLE_TYPE FROM information_schema.VIEW_TABLE_USAGE "
      "u "
      "LEFT JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = u.TABLE_SCHEMA AND t.TABLE_NAME = "
      "u.TABLE_NAME WHERE u.VIEW_SCHEMA = ? AND u.VIEW_NAME = ? ORDER BY 1, 2",
      params);
  // The fallback runs only after a failure; a successful answer without rows is taken as it is.
  if (!reads && ctx.flavour == Flavour::mariadb) reads = view_reads_from_definition(ctx, object);
  if (reads) {
    for (const core::TextRow& r : *reads) {
      core::ObjectRef ref;
      // The LEFT JOIN keeps entries whose table has no row in TABLES; their type is then NULL and
      // reaches this call as nullopt.
      ref.kind = kind_for_table_type(core::row_opt_text(r, 2));
      ref.database = core::row_text(r, 0);
      ref.name = core::row_text(r, 1);
      add(deps.uses, std::move(ref), "reads");
    }
  }
  auto views = ctx.conn.rows(
      "SELECT VIEW_SCHEMA, VIEW_NAME FROM information_schema.VIEW_TABLE_USAGE WHERE TABLE_SCHEMA = "
      "? "
      "AND TABLE_NAME = ? ORDER BY 1, 2",
      params);
  // Same rule as above for the other direction; the replacement rows also carry schema and name in
  // columns 0 and 1.
  if (!views && ctx.flavour == Flavour::mariadb)
    views = views_reading_from_definitions(ctx, object);
  if (views) {
    for (const core::TextRow& r : *views) {
      core::ObjectRef ref;
      ref.kind = ObjectKind::view;
      ref.database = core::row_text(r, 0);
      ref.name = core::row_text(r, 1);
      add(deps.used_by, std::move(ref), "view");
    }
  }
  if (ctx.flavour != Flavour::singlestore) {
    ZV_ASSIGN_OR_RETURN(std::vector<core::TextRow> triggers,
                        read_trigger_names(ctx, object, "TRIGGER_NAME"));
    for (const core::TextRow& r : triggers) {
      core::ObjectRef ref;
      ref.kind = ObjectKind::trigger;
      ref.database = object.database;
      ref.name = core::row_text(r, 0);
      // The parent ties the trigger to its table, as in the leaves that table_children builds.
      ref.parent = object.name;
      add(deps.used_by, std::move(ref), "trigger");
    }
  }
  return deps;
}

}  // namespace zv::engines::mysql

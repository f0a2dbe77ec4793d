/*
 * Reads ClickHouse's system tables and turns their rows into the nodes of a browsing tree and of a
 * name search. The statements go through `Catalog::query`, which sets the read-only flag and the
 * time limit, and come back as rows of optional texts that the small cell helpers convert by
 * position. The tree is read one level per call: no parent gives databases, a database gives its
 * tables plus a functions group, a table its skip indexes, the group its functions. The column
 * order of `kTableBaseStatement` and the cell positions in `table_row_to_node` must change
 * together.
 */
#include "engines/clickhouse/catalog.h"

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/sql/filter.h"
#include "core/text.h"
#include "engines/clickhouse/values.h"

namespace zv::engines::clickhouse {
namespace {

// A missing cell, a null cell and an empty one all give the empty text, so this suits names, where
// the difference does not matter.
std::string text_at(const TextRow& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// Empty text counts as no comment here, so a node's comment is either absent or has something to
// show.
std::optional<std::string> comment_at(const TextRow& row, std::size_t i) {
  if (i < row.size() && row[i] && !row[i]->empty()) return row[i];
  return std::nullopt;
}

}  // namespace

core::ObjectKind engine_object_kind(std::string_view engine) {
  if (engine == "View" || engine == "LiveView" || engine == "WindowView")
    return core::ObjectKind::view;
  if (engine == "MaterializedView") return core::ObjectKind::materialized_view;
  return core::ObjectKind::table;
}

std::optional<std::int64_t> cell_integer(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i] || row[i]->empty()) return std::nullopt;
  std::string_view s = *row[i];
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With n =
    // -922337203685477580, the digit 8 passes and gives exactly INT64_MIN, while for 9 the bound
    // becomes -922337203685477579 and the cell is refused.
    if (n < (INT64_MIN + d) / 10) return std::nullopt;
    n = n * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" without a minus sign ends up here: its negation does not fit in 64
    // bits.
    if (n == INT64_MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

core::TreeNode table_row_to_node(const TextRow& row) {
  core::TreeNode n;
  n.object.kind = row.size() >= 3 && row[2] ? engine_object_kind(*row[2]) : core::ObjectKind::table;
  n.object.database = text_at(row, 0);
  n.object.name = text_at(row, 1);
  n.row_estimate = cell_integer(row, 3);
  n.comment = row.size() >= 5 ? comment_at(row, 4) : std::nullopt;
  // Views get no children from `list_children`, so only plain tables are offered for expanding.
  n.expandable = n.object.kind == core::ObjectKind::table;
  return n;
}

core::Error object_gone_error(const core::ObjectRef& object) {
  return core::Error::not_found(
      fmt::format("{} no longer exists.", core::clickhouse_dialect().qualified_name(object)));
}

core::Result<std::vector<TextRow>> Catalog::query(
    std::string_view statement, const std::vector<std::pair<std::string, std::string>>& params) {
  QueryOptions o;
  o.params = text_params(params);
  o.max_execution_time = kCatalogTimeoutSecs;
  o.readonly = true;
  return client_.query_text_rows(statement, o);
}

core::Result<TextRow> Catalog::find_table_row(const core::ObjectRef& object) {
  // The appended text starts with AND because the base statement already ends inside its WHERE
  // clause. Its filters apply here as well, so a temporary table or a name starting with `.inner`
  // is reported as gone.
  ZV_ASSIGN_OR_RETURN(auto rows, query(std::string(kTableBaseStatement) +
                                           " AND database = {db:String} AND name = {t:String}",
                                       {{"db", object.database}, {"t", object.name}}));
  if (rows.empty()) return object_gone_error(object);
  return std::move(rows.front());
}

core::Result<std::vector<core::TreeNode>> Catalog::list_children(
    const std::optional<core::ObjectRef>& parent) {
  std::vector<core::TreeNode> out;
  if (!parent) {
    // The OR keeps the connection's own database in the list even when it is one of the system
    // ones. Doubled braces come out of `fmt::format` as the single ones of a query parameter. The
    // table count has no `.inner` filter, so it can exceed the number of children listed later.
    ZV_ASSIGN_OR_RETURN(
        auto rows,
        query(fmt::format("SELECT name, toString((SELECT count() FROM system.tables t WHERE "
                          "t.database = d.name)), comment FROM system.databases d WHERE name NOT "
                          "IN {} OR name = {{current:String}} ORDER BY name",
                          kSystemDatabaseList),
              {{"current", current_}}));
    for (const TextRow& r : rows) {
      core::TreeNode n;
      n.object.kind = core::ObjectKind::database;
      n.object.database = n.object.name = text_at(r, 0);
      n.row_estimate = cell_integer(r, 1);
      n.comment = comment_at(r, 2);
      n.current = n.object.name == current_;
      n.expandable = true;
      out.push_back(std::move(n));
    }
    return out;
  }
  switch (parent->kind) {
    case core::ObjectKind::database: {
      const std::string& db = parent->name;
      // The LIKE yields 0 for tables and 1 for engines ending in View, so tables come first, then
      // views, each part by name.
      ZV_ASSIGN_OR_RETURN(
          auto rows, query(std::string(kTableBaseStatement) +
                               " AND database = {db:String} ORDER BY engine LIKE '%View', name",
                           {{"db", db}}));
      for (const TextRow& r : rows) out.push_back(table_row_to_node(r));
      // User-defined functions belong to the server, not to a database, so each database shows the
      // same group. With a count of zero or an unreadable one the group is left out.
      ZV_ASSIGN_OR_RETURN(
          auto count,
          query("SELECT toString(count()) FROM system.functions WHERE origin = 'SQLUserDefined'",
                {}));
      const auto functions = count.empty() ? std::nullopt : cell_integer(count.front(), 0);
      if (functions && *functions >= 1) {
        core::TreeNode g;
        g.object.kind = core::ObjectKind::group;
        g.object.name = "functions";
        // The functions listed under the group take their database from here.
        g.object.database = db;
        g.row_estimate = *functions;
        g.expandable = true;
        out.push_back(std::move(g));
      }
      return out;
    }
    case core::ObjectKind::table: {
      ZV_ASSIGN_OR_RETURN(auto rows,
                          query("SELECT name FROM system.data_skipping_indices WHERE database = "
                                "{db:String} AND table = {t:String} ORDER BY name",
                                {{"db", parent->database}, {"t", parent->name}}));
      for (const TextRow& r : rows) {
        core::TreeNode n;
        n.object.kind = core::ObjectKind::index;
        n.object.name = text_at(r, 0);
        n.object.database = parent->database;
        n.object.parent = parent->name;
        out.push_back(std::move(n));
      }
      return out;
    }
    case core::ObjectKind::group: {
      if (parent->name != "functions")
        return core::Error::invalid_input(
            fmt::format("Unknown group `{}`.", core::message_excerpt(parent->name)));
      ZV_ASSIGN_OR_RETURN(
          auto rows,
          query("SELECT name FROM system.functions WHERE origin = 'SQLUserDefined' ORDER BY name",
                {}));
      for (const TextRow& r : rows) {
        core::TreeNode n;
        n.object.kind = core::ObjectKind::function;
        n.object.name = text_at(r, 0);
        n.object.database = parent->database;
        out.push_back(std::move(n));
      }
      return out;
    }
    // Views, indexes and functions have no children: an empty list, not an error.
    default:
      return out;
  }
}

core::Result<std::vector<core::TreeNode>> Catalog::search(std::string_view text,
                                                          std::uint32_t limit) {
  // Escaping makes `%` and `_` in the typed text match only themselves; the outer percent signs
  // allow a match anywhere in the name.
  const std::string pattern = "%" + core::escape_like_pattern(text) + "%";
  const std::uint32_t capped = std::min(limit, kMaxSearchResults);
  // System databases are left out here even when one is the current database, unlike in the
  // database list. Shorter names sort first, so the closest matches survive the LIMIT.
  ZV_ASSIGN_OR_RETURN(
      auto rows, query(fmt::format("{} AND name ILIKE {{p:String}} AND database NOT IN {} ORDER BY "
                                   "length(name), name LIMIT {}",
                                   kTableBaseStatement, kSystemDatabaseList, capped),
                       {{"p", pattern}}));
  std::vector<core::TreeNode> out;
  out.reserve(rows.size());
  for (const TextRow& r : rows) out.push_back(table_row_to_node(r));
  return out;
}

}  // namespace zv::engines::clickhouse

// The monitor of a DuckDB session: the one embedded "process" (the query
// editor's connection) and its statement, DuckDB's settings and the largest
// tables by their persistent blocks.

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "engines/duckdb/monitor.h"
#include "engines/duckdb/query_thread_internal.h"
#include "engines/duckdb/session.h"
#include "engines/duckdb/session_internal.h"
#include "engines/duckdb/text_rows.h"

namespace zv::engines::duckdb {
namespace {

// Columns are read by position in server_settings(), so their order matters; scope ends up as the
// setting's category.
constexpr std::string_view kSettingsSql =
    "SELECT name, value, description, scope FROM duckdb_settings() WHERE name ILIKE ? ORDER BY "
    "name";
// Numbers are cast to VARCHAR because the rows are fetched as text; row_i64() turns them back into
// integers.
constexpr std::string_view kBlockSizeSql =
    "SELECT block_size::VARCHAR FROM pragma_database_size() WHERE database_name = ?";
// The limit is applied to the estimated row count, before any size is known. That bounds the
// number of per-table measurements that follow, and order_largest() then only rearranges the
// tables chosen here.
constexpr std::string_view kTablesBySizeSql =
    "SELECT schema_name, table_name, estimated_size::VARCHAR FROM duckdb_tables() WHERE "
    "database_name = ? AND NOT temporary ORDER BY estimated_size DESC, table_name LIMIT ?";
// DISTINCT matters because several column segments can share one block, which must be counted
// once. The placeholder takes a finished string literal, quotes included.
constexpr std::string_view kBlocksSql =
    "SELECT count(DISTINCT block_id) FILTER (WHERE persistent)::VARCHAR FROM "
    "pragma_storage_info({})";

// Clamps to the nearest limit where the product does not fit: 2^62 times 4 gives the maximum, and
// -2^62 times 4 the minimum. A zero operand cannot overflow, so the sign test only sees non-zero
// values.
std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Doubles each single quote and wraps the result, so it's becomes 'it''s'.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

bool has_double_quote(const core::ObjectRef& r) {
  const auto quoted = [](std::string_view s) { return s.find('"') != std::string_view::npos; };
  return quoted(r.database) || quoted(r.schema.value_or("")) || quoted(r.name);
}

}  // namespace

// The limit applies to the text kept; the appended ellipsis adds three more bytes in UTF-8, so a
// cut result can be up to 4003 bytes long.
std::string cut_statement_text(std::string_view text) {
  if (text.size() <= kMaxShownStatementBytes) return std::string(text);
  // Index 4000 is readable because the text is longer than that here. With "é" at bytes 3999 and
  // 4000, text[4000] is 0xA9, a continuation byte, so `end` steps back to 3999, where 0xC3 starts
  // the character, and 3999 bytes are kept.
  std::size_t end = kMaxShownStatementBytes;
  // Back to the start of the character that byte `end` belongs to.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

core::MonitorSnapshot embedded_snapshot(const ServerFacts& facts, const StatementSeen& seen,
                                        std::uint32_t threshold_secs) {
  core::MonitorSnapshot snap;
  snap.version = facts.version;
  core::MonitorProcess p;
  p.pid = kEmbeddedProcessId;
  p.user = "Query editor";
  p.database = facts.database;
  p.client = "Zorvantis (embedded)";
  // Presence decides, not content: an empty statement text still counts as running. When idle, the
  // duration and query stay unset rather than becoming zero and empty.
  const bool running = seen.statement.has_value();
  p.state = running ? "active" : "idle";
  p.active = running;
  std::int64_t long_running = 0;
  if (running) {
    // A negative time is raised to 0, which also keeps the unsigned conversion below from turning
    // it into a huge number of seconds.
    const auto ms = std::max<std::chrono::milliseconds::rep>(0, seen.running_for.count());
    p.duration_ms = ms;
    p.query = cut_statement_text(*seen.statement);
    // Division drops the fraction: 2500 ms is 2 whole seconds, which reaches a threshold of 2 but
    // not 3.
    if (static_cast<std::uint64_t>(ms / 1000) >= threshold_secs) long_running = 1;
  }
  snap.active_queries = running ? 1 : 0;
  snap.long_running = long_running;
  snap.processes.push_back(std::move(p));
  return snap;
}

std::vector<core::LargeTable> order_largest(std::vector<core::LargeTable> tables) {
  std::stable_sort(tables.begin(), tables.end(),
                   [](const core::LargeTable& a, const core::LargeTable& b) {
                     if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
                     // Exactly one of the two has a row count here, so answering whether `a` has
                     // it puts that one first. Past this line both have a count or both lack one;
                     // two without compare as 0 and 0, a tie that the stable sort leaves in place.
                     if (a.rows.has_value() != b.rows.has_value()) return a.rows.has_value();
                     return a.rows.value_or(0) > b.rows.value_or(0);
                   });
  return tables;
}

// --- The session's Monitor ------------------------------------------------------

core::Result<core::MonitorSnapshot> DuckDbSession::snapshot(std::uint32_t long_running_secs) {
  // Left as it is, this value means idle.
  StatementSeen seen;
  {
    // Reads only the shared record of the running statement and sends no query, so a snapshot can
    // be taken while a statement is executing. The text is copied and the elapsed time taken under
    // the lock; the snapshot is built after it is released.
    RunningStatement& s = *worker_->running();
    std::lock_guard lk(s.mu);
    if (s.busy && s.statement) {
      seen.statement = *s.statement;
      seen.running_for = std::chrono::duration_cast<std::chrono::milliseconds>(
          RunningStatement::Clock::now() - s.started);
    }
  }
  return embedded_snapshot({info_.version, info_.database}, seen, long_running_secs);
}

core::Result<std::vector<core::ServerSetting>> DuckDbSession::server_settings(
    std::string_view search) {
  // Not escaped: percent signs and underscores of the search act as wildcards.
  const std::vector<TextParam> params{fmt::format("%{}%", search)};
  // An empty search becomes "%%", which matches every name.
  return with_connection(
      *shared_, [&](duckdb_connection c) -> core::Result<std::vector<core::ServerSetting>> {
        ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kSettingsSql, params));
        std::vector<core::ServerSetting> out;
        out.reserve(rows.size());
        for (const core::TextRow& row : rows) {
          core::ServerSetting s;
          s.name = core::row_text(row, 0);
          s.value = core::row_text(row, 1);
          s.description = core::row_opt_text(row, 2);
          s.category = core::row_opt_text(row, 3);
          out.push_back(std::move(s));
        }
        return out;
      });
}

core::Result<std::vector<core::LargeTable>> DuckDbSession::largest_tables(std::string_view database,
                                                                          std::uint32_t limit) {
  // An empty name stands for the session's own database.
  const std::string measured = database.empty() ? info_.database : std::string(database);
  return with_connection(
      *shared_, [&](duckdb_connection c) -> core::Result<std::vector<core::LargeTable>> {
        const std::vector<TextParam> db{measured};
        ZV_ASSIGN_OR_RETURN(auto size_row, query_first_text_row(c, kBlockSizeSql, db));
        // With no row or an unreadable number the block size is 0, so every table measures 0 bytes
        // and the row counts decide the order.
        const std::int64_t block_size = size_row ? core::row_i64(*size_row, 0).value_or(0) : 0;
        const std::vector<TextParam> list_params{measured, static_cast<std::int64_t>(limit)};
        ZV_ASSIGN_OR_RETURN(auto rows, query_text_rows(c, kTablesBySizeSql, list_params));
        std::vector<core::LargeTable> out;
        out.reserve(rows.size());
        for (const core::TextRow& row : rows) {
          core::LargeTable t;
          t.object.kind = core::ObjectKind::table;
          t.object.database = measured;
          t.object.schema = core::row_text(row, 0);
          t.object.name = core::row_text(row, 1);
          std::int64_t count = 0;
          // DuckDB's reader of the storage function's name takes no doubled quote
          // inside a quoted part: such a table is listed unmeasured rather than
          // another table measured in its place.
          if (!has_double_quote(t.object)) {
            // The name is quoted, then written as a string literal: a single
            // quote in it stays part of the name.
            const std::string literal = single_quoted(dialect().qualified_table(t.object));
            // One query per listed table. An error in any of them ends the whole call, and no
            // partial list is returned.
            ZV_ASSIGN_OR_RETURN(
                auto blocks,
                query_first_text_row(c, fmt::format(fmt::runtime(kBlocksSql), literal)));
            count = blocks ? core::row_i64(*blocks, 0).value_or(0) : 0;
          }
          // Three blocks of 262144 bytes give 786432. The size is thus a whole number of blocks,
          // and 0 for a table with nothing persistent.
          t.total_bytes = saturating_product(count, block_size);
          t.table_bytes = t.total_bytes;
          t.index_bytes = 0;
          t.rows = core::row_i64(row, 2);
          out.push_back(std::move(t));
        }
        return order_largest(std::move(out));
      });
}

// The id is checked before `terminate`, so an unknown process is reported as such whichever action
// was asked for.
core::Result<bool> DuckDbSession::kill_process(std::string_view process_id, bool terminate) {
  std::uint64_t id = 0;
  const auto [end, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), id);
  // The whole text must be the number: "1x" parses as 1 but stops before the x, and an empty text
  // parses nothing, so both are refused.
  if (ec != std::errc() || end != process_id.data() + process_id.size() ||
      id != static_cast<std::uint64_t>(kEmbeddedProcessId)) {
    return core::Error::invalid_input(fmt::format("There is no process {}.", process_id));
  }
  if (terminate) {
    return core::Error::unsupported(
        "DuckDB runs inside Zorvantis, so there is no connection to end. Cancel the statement "
        "instead.");
  }
  // The answer is whether a statement was there to cancel; with nothing running it is false, not
  // an error.
  return cancel_running();
}

}  // namespace zv::engines::duckdb

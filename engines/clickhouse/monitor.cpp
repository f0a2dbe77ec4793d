// The server monitor of a ClickHouse connection: running statements from
// system.processes (each numbered by a hash of its query id), settings, the
// largest tables and the kill of one statement. No lock view: ClickHouse
// takes no row locks.

#include <fmt/format.h>

#include "core/redact.h"
#include "core/sql/filter.h"
#include "engines/clickhouse/catalog.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/values.h"

namespace zv::engines::clickhouse {
namespace {

constexpr std::uint32_t kMonitorTimeoutSecs = 30;
constexpr std::size_t kMaxQueryTextBytes = 4000;
// Listing and killing must use this same expression, or a listed pid would find no statement. The
// remainder is at most 9007199254740990, below 2^53, so it fits a signed 64-bit pid and a double
// without rounding.
constexpr std::string_view kProcessIdExpression = "cityHash64(query_id) % 9007199254740991";

// A cell beyond the row's end, a NULL and an empty text all count as no value.
std::optional<std::string> nonempty(const TextRow& row, std::size_t i) {
  if (i < row.size() && row[i] && !row[i]->empty()) return row[i];
  return std::nullopt;
}

std::string text_at(const TextRow& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

// At most 4000 bytes on a character boundary, then "…".
std::string shorten(std::string text) {
  if (text.size() <= kMaxQueryTextBytes) return text;
  // text[cut] is the first byte to go; if it continues a character, the cut moves back to that
  // character's lead byte. A three-byte character at 3999 to 4001 gives cut 3999 and, with the
  // three bytes of the ellipsis, 4002 in all.
  std::size_t cut = kMaxQueryTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

}  // namespace

// The monitor's way to the client, which puts the same time limit on each statement. Values travel
// as named parameters that the statement refers to as {name:Type}, so they need no quoting in its
// text.
core::Result<std::vector<TextRow>> ClickHouseSession::monitor_query(
    std::string_view statement, const std::vector<std::pair<std::string, std::string>>& params,
    bool readonly) {
  QueryOptions o;
  o.params = text_params(params);
  o.max_execution_time = kMonitorTimeoutSecs;
  o.readonly = readonly;
  return client_->query_text_rows(statement, o);
}

core::Result<core::MonitorSnapshot> ClickHouseSession::snapshot(std::uint32_t long_running_secs) {
  // The condition on queryID() keeps this statement out of its own list, and the descending order
  // makes the limit drop the youngest statements first.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      monitor_query(fmt::format("SELECT toString({}), user, current_database, toString(address), "
                                "toString(round(elapsed * 1000)), query, toString(is_cancelled) "
                                "FROM system.processes WHERE query_id <> queryID() ORDER BY "
                                "elapsed DESC LIMIT 500",
                                kProcessIdExpression),
                    {}, true));
  core::MonitorSnapshot s;
  s.version = info_.version;
  std::int64_t long_running = 0;
  for (const TextRow& r : rows) {
    core::MonitorProcess p;
    p.pid = cell_integer(r, 0).value_or(0);
    p.user = nonempty(r, 1);
    p.database = nonempty(r, 2);
    p.client = nonempty(r, 3);
    p.state = text_at(r, 6) == "1" ? "cancelling" : "running";
    p.duration_ms = cell_integer(r, 4);
    // Another client's statement may hold a password: masked before the cut.
    if (auto q = nonempty(r, 5)) p.query = shorten(core::redact_secrets(*q));
    p.active = true;
    // Strictly longer: for 10 seconds, 10000 ms does not count and 10001 does. The cast comes
    // before the multiplication because 4294968 seconds times 1000 would wrap in 32 bits.
    if (p.duration_ms && *p.duration_ms > static_cast<std::int64_t>(long_running_secs) * 1000)
      ++long_running;
    s.processes.push_back(std::move(p));
  }
  s.active_queries = static_cast<std::int64_t>(s.processes.size());
  s.long_running = long_running;
  // Best effort: if this fails or either number is NULL, the snapshot is returned without
  // connection usage, whereas a failure of the first statement ends the call.
  auto connections = monitor_query(
      "SELECT toString((SELECT sum(value) FROM system.metrics WHERE metric IN ('TCPConnection', "
      "'HTTPConnection', 'MySQLConnection', 'PostgreSQLConnection'))), toString((SELECT value "
      "FROM system.server_settings WHERE name = 'max_connections'))",
      {}, true);
  if (connections && !connections->empty()) {
    const auto used = cell_integer(connections->front(), 0);
    const auto max = cell_integer(connections->front(), 1);
    if (used && max) s.connections = core::ConnectionUsage{*used, *max};
  }
  s.unavailable.push_back("ClickHouse takes no row locks; there is no lock view.");
  return s;
}

core::Result<std::vector<core::ServerSetting>> ClickHouseSession::server_settings(
    std::string_view search) {
  const std::string pattern = "%" + core::escape_like_pattern(search) + "%";
  // A name can come back from both tables; the fourth column tells a server-wide value from the
  // session's.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      monitor_query("SELECT name, value, description, 'Server' FROM system.server_settings WHERE "
                    "name ILIKE {p:String} UNION ALL SELECT name, value, description, 'Session' "
                    "FROM system.settings WHERE name ILIKE {p:String} ORDER BY 1 LIMIT 1000",
                    {{"p", pattern}}, true));
  std::vector<core::ServerSetting> out;
  for (const TextRow& r : rows) {
    core::ServerSetting setting;
    setting.name = text_at(r, 0);
    setting.value = text_at(r, 1);
    // A lowercase copy for the comparison below, so the case of the name makes no difference
    // there; the name itself is kept as the server gives it.
    std::string lower;
    for (char c : setting.name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos)
      setting.value = "***";
    setting.description = nonempty(r, 2);
    if (r.size() >= 4 && r[3]) setting.category = r[3];
    out.push_back(std::move(setting));
  }
  return out;
}

core::Result<std::vector<core::LargeTable>> ClickHouseSession::largest_tables(
    std::string_view database, std::uint32_t limit) {
  const std::string db = database.empty() ? info_.database : std::string(database);
  // A limit of 0 becomes 1, and 5000 becomes 1000.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 1, 1000);
  // fmt turns the doubled braces into single ones, so the server sees {db:String} and binds the
  // name itself. Parts already replaced by a merge stay on disk for a while; without the condition
  // on active their rows would be counted twice.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      monitor_query(fmt::format("SELECT table, toString(sum(bytes_on_disk)), "
                                "toString(sum(data_compressed_bytes)), "
                                "toString(sum(primary_key_bytes_in_memory)), toString(sum(rows)) "
                                "FROM system.parts WHERE active AND database = {{db:String}} "
                                "GROUP BY table ORDER BY sum(bytes_on_disk) DESC LIMIT {}",
                                n),
                    {{"db", db}}, true));
  std::vector<core::LargeTable> out;
  for (const TextRow& r : rows) {
    core::LargeTable t;
    t.object = {core::ObjectKind::table, db, std::nullopt, text_at(r, 0), std::nullopt};
    t.total_bytes = cell_integer(r, 1).value_or(0);
    t.table_bytes = cell_integer(r, 2).value_or(0);
    // This is the primary key's size in memory, so it is no share of the bytes on disk above.
    t.index_bytes = cell_integer(r, 3).value_or(0);
    t.rows = cell_integer(r, 4);
    out.push_back(std::move(t));
  }
  return out;
}

core::Result<bool> ClickHouseSession::kill_process(std::string_view process_id, bool) {
  // The hash can't be turned back into a query id, so it is computed again for the running
  // statements and compared.
  ZV_ASSIGN_OR_RETURN(
      auto rows,
      monitor_query(fmt::format("SELECT query_id FROM system.processes WHERE {} = {{pid:UInt64}}",
                                kProcessIdExpression),
                    {{"pid", std::string(process_id)}}, true));
  if (rows.empty() || rows.front().empty() || !rows.front()[0])
    return core::Error::not_found("The query has already finished.");
  // ASYNC returns without waiting for the statement to stop: true means the kill was asked for,
  // and a snapshot may still list the statement as "cancelling". KILL is no read, so this call
  // does not ask for readonly.
  ZV_ASSIGN_OR_RETURN(auto killed, monitor_query("KILL QUERY WHERE query_id = {id:String} ASYNC",
                                                 {{"id", *rows.front()[0]}}, false));
  (void)killed;
  return true;
}

}  // namespace zv::engines::clickhouse

// The engine contract: the same table of cases, through the real binary in
// serve mode, against every engine kind. Each case runs against the kind's
// peer of scripts/start-test-peers (a real server or the fake that speaks its
// protocol), against the hostile peer (testing/hostile_peer.h), or against
// the kind's fake started here with its page token repeating. A kind that
// cannot meet a case says why in the table below, never by skipping; an entry
// starting "known fault:" is a fault being mended elsewhere and goes once the
// mend lands. Time bounds are upper limits on waits (what the contract
// promises, plus a margin for a loaded machine), never speed measurements.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "core/close_deadline.h"
#include "core/engine.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/contract/contract_configs.h"
#include "testing/fake_control.h"
#include "testing/fake_bigquery/fake_bigquery.h"
#include "testing/fake_cql/fake_cql.h"
#include "testing/fake_d1/fake_d1.h"
#include "testing/fake_dynamodb/fake_dynamodb.h"
#include "testing/fake_elasticsearch/fake_elasticsearch.h"
#include "testing/fake_libsql/fake_libsql.h"
#include "testing/hostile_peer.h"
#include "testing/hostile_relay.h"
#include "testing/peers.h"
#include "testing/sanitizers.h"
#include "testing/serve_fixture.h"
#include "testing/test_pki.h"

namespace zv::testing {
namespace {

using contract::env_or;
using contract::hostile_config;
using contract::port_of;
using core::EngineKind;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The cases and the table.

enum class Case : std::uint8_t {
  silent_peer,                 // Test and Connect end within the connect time-out
  cancel_held,                 // Cancel of a held statement, then disconnect
  explorer_while_held,         // the explorer answers beside a held statement
  cancel_after_end,            // a cancel after its statement ended stops nothing
  cancel_own_only,             // of two held statements, a cancel stops its own
  begin_without_transactions,  // `unsupported`, nothing sent
  rollback_leaves_no_row,      // begin, a write, rollback
  huge_error_body,             // a 1 MiB HTML error page
  huge_version,                // a 200 MB version string or length
  repeating_page_token,        // a page token that never advances
  compressed_answer,           // answers compressed, Content-Length the compressed body's
  close_ends_held,             // disconnect of a session whose statement the peer holds
  close_rolls_back,            // disconnect of a session with a write in its transaction
  close_hostile_peer,          // the close table: what the peer does x the command in flight
  commented_statement,         // the short statement with comments around it answers as without
};
constexpr std::size_t kCaseCount = 15;

constexpr std::array<std::string_view, kCaseCount> kCaseNames = {"silent_peer",
                                                                 "cancel_held",
                                                                 "explorer_while_held",
                                                                 "cancel_after_end",
                                                                 "cancel_own_only",
                                                                 "begin_without_transactions",
                                                                 "rollback_leaves_no_row",
                                                                 "huge_error_body",
                                                                 "huge_version",
                                                                 "repeating_page_token",
                                                                 "compressed_answer",
                                                                 "close_ends_held",
                                                                 "close_rolls_back",
                                                                 "close_hostile_peer",
                                                                 "commented_statement"};

// How the hostile peer stands in for the engine's server.
enum class Wire : std::uint8_t { local, http, tcp };

// How a case knows that the peer itself holds a statement, not only that the
// program has taken it: the explorer must not win its race against a
// statement still on its way.
enum class Watch : std::uint8_t {
  // The peer's own list of running statements, read through monitor_snapshot
  // of another session of the same connection: processes naming `marker`.
  monitor,
  // `text` run on another session reads the peer's list of running
  // statements: occurrences of `marker` in its rows.
  statement,
  // No list to read: the statement's request went through a counting relay
  // of its own to the peer, which has not answered it.
  relay,
  // A fake's own count of the statements it holds: the number under "held"
  // in what it answers to GET `text` over TLS, at the peer of the variables
  // named `marker` (HOST, PORT, CA).
  fake_count,
  // A local engine: a thread of the server process is working.
  cpu,
};

struct HeldWatch {
  Watch how = Watch::relay;
  std::string_view text;
  std::string_view marker;
  /// Monitor: a process counts only when it names this too ("" for none).
  std::string_view also = {};
};

// The close table's commands in flight at the close.
enum class CloseCommand : std::uint8_t {
  statement,  // a long statement (the row's held one)
  cursor,     // an open result with more pages, then fetch_more
  export_,    // an export of the held statement through export_data
  monitor,    // the monitor's poll (monitor_snapshot)
};
constexpr std::array<CloseCommand, 4> kCloseCommands = {
    CloseCommand::statement, CloseCommand::cursor, CloseCommand::export_, CloseCommand::monitor};
constexpr std::array<std::string_view, 4> kCloseCommandNames = {
    "a long statement", "a paging cursor", "an export", "the monitor's poll"};

// Held statements carry this literal where the peer shows their text, so that
// the watch never counts another test's sleep on the shared peer.
#define ZV_HOLD_TAG "zv-contract-hold"
// The Redis database the contract's sessions select.
#define ZV_REDIS_CONTRACT_DB "13"

// Where the engine's own peer is, what holds a statement on it, and the
// writes of the rollback case.
struct EngineRow {
  EngineKind kind;
  Wire wire;
  /// The statement the peer holds until cancelled; "" where it has none.
  std::string_view hold;
  /// Rollback case: the table is `zv_contract_rb`.
  std::string_view create, insert, count, drop;
  /// Per case: why the case does not run for this kind; "" runs it.
  std::map<Case, std::string_view> not_run;
  /// A short statement that answers the same rows every time.
  std::string_view quick = {};
  /// How the peer is seen holding `hold`.
  HeldWatch watch = {};
  /// Why the peer goes on with a cancelled statement; "" where the cancel
  /// stops it on the peer, which the cancel case then checks.
  std::string_view keeps_running = {};
  /// The close table: a read with more rows than run_sql's first page.
  std::string_view paging = {};
  /// The close table: per command in flight, why the kind has no such
  /// command; absent runs the cell.
  std::map<CloseCommand, std::string_view> close_not_run = {};
  /// The close sends its cancel or KILL on a connection of its own, which
  /// the close table counts.
  bool cancel_connects = false;
};

// Reasons shared by several kinds.
constexpr std::string_view kLocal = "a local file: no network peer to stand in for";
constexpr std::string_view kHasTx = "the engine has transactions (see rollback_leaves_no_row)";
constexpr std::string_view kNoTx = "the engine has no transactions (see begin_without_transactions)";
constexpr std::string_view kNoHold =
    "its fake runs each statement to its end on SQLite and stops none, on a cancel or when its "
    "client goes: a statement it held would run on in the shared peer after the case";
constexpr std::string_view kNoPaging = "the engine's reads carry no continuation token";
constexpr std::string_view kCloseNotYetBounded =
    "known fault: its close waits for its peer with no deadline of its own (a silent peer, a "
    "refused cancel); not yet covered";
constexpr std::string_view kTxNeedsOwnWords =
    "its writes are not SQL the table can share; the engine's own serve test covers Begin/Rollback";

// The kinds whose tab follows the statements' words after a plain write, since
// neither driver nor server tells without a question of its own: SQL Server
// (its @@TRANCOUNT is asked only after what may change it) and DuckDB (its
// library says nothing after a success). docs/limits.md names them; every
// other kind with transactions shows the server's or driver's word.
bool follows_statements(EngineKind k) {
  return k == EngineKind::sqlserver || k == EngineKind::duckdb;
}

// The SQL of the rollback case for SQL engines.
#define ZV_SQL_ROLLBACK(int_type)                                                            \
  "CREATE TABLE zv_contract_rb (n " int_type ")", "INSERT INTO zv_contract_rb VALUES (1)", \
      "SELECT COUNT(*) FROM zv_contract_rb", "DROP TABLE zv_contract_rb"

// The companions of a kind's held statement: a short statement, how the peer
// is seen holding it, and whether a cancel stops it there.
void describe_hold(EngineRow& r) {
  constexpr std::string_view kSelectOne = "SELECT 1";
  switch (r.kind) {
    case EngineKind::postgres:
    case EngineKind::cockroachdb:
    case EngineKind::redshift:
    case EngineKind::greenplum:
      r.quick = kSelectOne;
      r.watch = {Watch::statement, "SELECT query FROM pg_stat_activity WHERE state = 'active'",
                 ZV_HOLD_TAG};
      return;
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      r.quick = kSelectOne;
      r.watch = {Watch::statement, "SELECT INFO FROM information_schema.PROCESSLIST", ZV_HOLD_TAG};
      return;
    case EngineKind::sqlite:
    case EngineKind::duckdb:
      r.quick = kSelectOne;
      r.watch = {Watch::cpu, "", ""};
      return;
    case EngineKind::sqlserver:
      r.quick = kSelectOne;
      // The server shows the batch's running statement only: a delay no
      // other test waits tells the contract's from theirs.
      r.watch = {Watch::monitor, "", "WAITFOR DELAY '00:04:59'"};
      return;
    case EngineKind::oracle:
      r.quick = "SELECT 1 FROM dual";
      r.watch = {Watch::monitor, "", ZV_HOLD_TAG};
      return;
    case EngineKind::clickhouse:
      r.quick = kSelectOne;
      r.watch = {Watch::statement, "SELECT query FROM system.processes", ZV_HOLD_TAG};
      return;
    case EngineKind::snowflake:
      r.quick = kSelectOne;
      // The text of the row's held statement, which no other test runs (a
      // read, so that an export may run it too).
      r.watch = {Watch::fake_count, "/_zv/held?text=SELECT%20SYSTEM%24WAIT(59)", "ZV_SNOWFLAKE_"};
      return;
    case EngineKind::bigquery:
      r.quick = kSelectOne;
      r.watch = {Watch::monitor, "", ZV_HOLD_TAG};
      return;
    case EngineKind::vertica:
      r.quick = kSelectOne;
      r.watch = {Watch::monitor, "", ZV_HOLD_TAG};
      return;
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
      r.quick = "ECHO zv-contract";
      // CLIENT LIST names no key: the contract's sessions use a database
      // of their own, which other tests' blocked clients do not.
      r.watch = {Watch::monitor, "", "blpop", "\"database\":\"" ZV_REDIS_CONTRACT_DB "\""};
      return;
    case EngineKind::mongodb:
      r.quick = "db.runCommand({ ping: 1 })";
      r.watch = {Watch::monitor, "", "slow"};
      return;
    case EngineKind::dynamodb:
      r.quick = R"(SELECT * FROM "zv_items" WHERE pk = 'item1')";
      r.watch = {Watch::fake_count, "/_zv/held", "ZV_DYNAMODB_"};
      return;
    case EngineKind::cassandra:
    case EngineKind::scylladb:
      r.quick = "SELECT key FROM system.local";
      r.watch = {Watch::statement, "SELECT task FROM system_views.queries", "zv_held"};
      r.keeps_running =
          "CQL has no request that cancels a statement: the client gives its stream up and the "
          "server finishes the statement by its own time-out";
      return;
    case EngineKind::elasticsearch:
      r.quick = "GET /";
      r.watch = {Watch::monitor, "", "zv_held"};
      return;
    case EngineKind::neo4j:
      r.quick = "RETURN 1 AS n";
      r.watch = {Watch::monitor, "", "apoc.util.sleep"};
      return;
    case EngineKind::libsql:
    case EngineKind::d1:
      r.quick = kSelectOne;
      return;
  }
}

// The close table's cells that are known faults, mended elsewhere: a whole
// kind (no command) or one command of it. A line goes when its kind's close
// keeps the deadline for it.
const std::vector<std::pair<EngineKind, std::optional<CloseCommand>>> kCloseKnownFaults = {
};

// The close table's companions of a kind: its paging read, the commands it
// lacks, and whether its cancel takes a connection of its own.
void describe_close(EngineRow& r) {
  constexpr std::string_view kNoMonitor =
      "the engine has no monitor (its `monitoring` capability is off)";
  switch (r.kind) {
    case EngineKind::postgres:
    case EngineKind::cockroachdb:
    case EngineKind::redshift:
    case EngineKind::greenplum:
      r.paging = "SELECT g, 'zv-contract-page' FROM generate_series(1, 200000) g";
      r.cancel_connects = true;
      return;
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      r.paging =
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
          "SELECT x, 'zv-contract-page' FROM c";
      r.cancel_connects = true;
      return;
    case EngineKind::vertica:
      r.paging = "SELECT a.n, 'zv-contract-page' FROM zv_many a CROSS JOIN zv_many b";
      r.cancel_connects = true;
      return;
    // Its cancel is an Attention on the statement's own connection.
    case EngineKind::sqlserver:
      r.paging = "SELECT n, 'zv-contract-page' FROM zv_many";
      r.close_not_run.emplace(
          CloseCommand::export_,
          "T-SQL has no single statement that waits (its hold is a batch: WAITFOR, then a "
          "SELECT), and an export takes one statement; app/commands/session_close_serve_test.cpp "
          "closes the session during its pool's reads on a silent peer");
      return;
    // The HTTP engines send the close's cancel on a client of its own.
    case EngineKind::snowflake:
      r.close_not_run.emplace(
          CloseCommand::cursor,
          "a result's further pages are chunks read from the storage addresses its first answer "
          "names, a host of their own: no relay in front of the account carries them");
      r.close_not_run.emplace(CloseCommand::monitor, kNoMonitor);
      r.cancel_connects = true;
      return;
    case EngineKind::bigquery:
      r.paging = "SELECT range AS n, 'zv-contract-page' AS tag FROM range(200000)";
      r.cancel_connects = true;
      return;
    case EngineKind::elasticsearch:
    case EngineKind::neo4j:
      r.close_not_run.emplace(CloseCommand::cursor,
                              "its further pages come in the first answer and are kept in the "
                              "program: fetch_more does not reach the peer");
      if (r.kind == EngineKind::neo4j)
        r.close_not_run.emplace(
            CloseCommand::export_,
            "the statement its fake holds is a procedure call, which an export refuses as a "
            "possible write; zv-close-in-flight_serve_peer_test closes during a read's export");
      r.cancel_connects = true;
      return;
    case EngineKind::clickhouse:
      r.paging = "SELECT number, 'zv-contract-page' FROM numbers(200000)";
      return;
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
      r.close_not_run.emplace(CloseCommand::cursor,
                              "a command's whole reply comes in its one answer and its further "
                              "rows are kept in the program (a SCAN's cursor is the next command "
                              "the user writes): fetch_more does not reach the peer");
      r.close_not_run.emplace(
          CloseCommand::export_,
          "an export runs only commands the server answers at once: a blocking one is refused "
          "outside the editor (\"Run this command in the editor.\"), so no peer holds an export");
      return;
    case EngineKind::mongodb:
      // A pipeline of its own, over 16 MiB of documents: the server's
      // batches stop there, so that fetch_more sends a getMore of its own.
      r.paging =
          "db.aggregate([{ $documents: [{}] }, { $project: { n: { $range: [0, 5000] }, tag: { "
          "$reduce: { input: { $range: [0, 256] }, initialValue: '', in: { $concat: ['$$value', "
          "'zv-contract-page'] } } } } }, { $unwind: '$n' }])";
      return;
    case EngineKind::cassandra:
    case EngineKind::scylladb:
      // 1,200 rows: a page and the paging state of the next.
      r.paging = "SELECT n, label FROM zv_many";
      return;
    case EngineKind::dynamodb:
      // 1,200 items: a page and the NextToken of the next.
      r.paging = R"(SELECT * FROM "zv_many")";
      r.close_not_run.emplace(CloseCommand::monitor, kNoMonitor);
      return;
    case EngineKind::libsql:
    case EngineKind::d1:
      r.close_not_run.emplace(CloseCommand::monitor, kNoMonitor);
      return;
    default:
      return;
  }
}

const std::vector<EngineRow>& engine_table() {
  static const std::vector<EngineRow> rows = [] {
    std::vector<EngineRow> t;
    const auto pg = [](EngineKind k, std::map<Case, std::string_view> extra) {
      EngineRow r{k, Wire::tcp, "SELECT pg_sleep(60), '" ZV_HOLD_TAG "'", ZV_SQL_ROLLBACK("integer"), std::move(extra)};
      r.not_run.emplace(Case::begin_without_transactions, kHasTx);
      r.not_run.emplace(Case::repeating_page_token, kNoPaging);
      return r;
    };
    t.push_back(pg(EngineKind::postgres, {}));
    t.push_back(pg(EngineKind::cockroachdb, {}));
    t.push_back(pg(EngineKind::redshift, {}));
    t.push_back(pg(EngineKind::greenplum, {}));
    const auto my = [](EngineKind k) {
      return EngineRow{k, Wire::tcp, "SELECT SLEEP(60), '" ZV_HOLD_TAG "'", ZV_SQL_ROLLBACK("integer"),
                       {{Case::begin_without_transactions, kHasTx}, {Case::repeating_page_token, kNoPaging}}};
    };
    t.push_back(my(EngineKind::mysql));
    t.push_back(my(EngineKind::mariadb));
    t.push_back(my(EngineKind::singlestore));
    t.push_back(EngineRow{EngineKind::sqlite, Wire::local,
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                          "SELECT COUNT(*) FROM c",
                          ZV_SQL_ROLLBACK("INTEGER"),
                          {{Case::silent_peer, kLocal},
                           {Case::begin_without_transactions, kHasTx},
                           {Case::huge_error_body, kLocal},
                           {Case::huge_version, kLocal},
                           {Case::repeating_page_token, kLocal}}});
    t.push_back(EngineRow{EngineKind::duckdb, Wire::local,
                          "SELECT COUNT(*) FROM range(100000000000) a, range(1000) b",
                          ZV_SQL_ROLLBACK("INTEGER"),
                          {{Case::silent_peer, kLocal},
                           {Case::begin_without_transactions, kHasTx},
                           {Case::huge_error_body, kLocal},
                           {Case::huge_version, kLocal},
                           {Case::repeating_page_token, kLocal}}});
    t.push_back(EngineRow{EngineKind::sqlserver, Wire::tcp, "WAITFOR DELAY '00:04:59'; SELECT 1",
                          ZV_SQL_ROLLBACK("int"),
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::repeating_page_token, kNoPaging}}});
    t.push_back(EngineRow{EngineKind::oracle, Wire::tcp, "SELECT zv_sleep(120000), '" ZV_HOLD_TAG "' FROM dual",
                          ZV_SQL_ROLLBACK("NUMBER"),
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::silent_peer,
                            "the fake client library serves from a local file; the network is "
                            "Oracle's own client's, not this program's"},
                           {Case::huge_error_body, "the fake client library does not go to the network"},
                           {Case::huge_version, "the fake client library does not go to the network"},
                           {Case::repeating_page_token, kNoPaging}}});
    t.push_back(EngineRow{EngineKind::clickhouse, Wire::http,
                          "SELECT number, sleepEachRow(0.5), '" ZV_HOLD_TAG "' FROM numbers(120) SETTINGS max_block_size = 1",
                          "", "", "", "",
                          {{Case::rollback_leaves_no_row, kNoTx},
                           {Case::repeating_page_token, kNoPaging}}});
    t.push_back(EngineRow{EngineKind::snowflake,
                          Wire::http,
                          "SELECT SYSTEM$WAIT(59)",
                          ZV_SQL_ROLLBACK("INTEGER"),
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::repeating_page_token,
                            "no answer names a next page: a result's chunk addresses come once, "
                            "in its first answer, and each is read once; a statement still "
                            "running is polled at its one result address until it ends, is "
                            "cancelled or times out"}}});
    t.push_back(EngineRow{EngineKind::bigquery, Wire::http, "SELECT '" ZV_HOLD_TAG "' AS zv_hold", "", "", "", "",
                          {{Case::rollback_leaves_no_row, kNoTx}}});
    t.push_back(EngineRow{EngineKind::vertica, Wire::tcp, "SELECT sleep(60), '" ZV_HOLD_TAG "'", ZV_SQL_ROLLBACK("INTEGER"),
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::repeating_page_token, kNoPaging}}});
    const auto resp = [](EngineKind k) {
      return EngineRow{k, Wire::tcp, "BLPOP zv:contract:never 0", "", "", "", "",
                       {{Case::begin_without_transactions, kHasTx},
                        {Case::rollback_leaves_no_row, kTxNeedsOwnWords},
                        {Case::repeating_page_token,
                         "SCAN's cursor is read by the key browser, not through run_sql; its "
                         "unit tests cover a cursor that repeats"},
                        {Case::commented_statement, "a Redis command line has no comments"}}};
    };
    t.push_back(resp(EngineKind::redis));
    t.push_back(resp(EngineKind::valkey));
    t.push_back(resp(EngineKind::dragonfly));
    t.push_back(EngineRow{EngineKind::mongodb, Wire::tcp, "db.slow.find()", "", "", "", "",
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::rollback_leaves_no_row, kTxNeedsOwnWords},
                           {Case::repeating_page_token,
                            "a cursor id names the cursor, not a position: it is the same on every "
                            "getMore by design, and the driver sends it, so there is no token "
                            "that could fail to advance"}}});
    t.push_back(EngineRow{EngineKind::dynamodb, Wire::http, R"(SELECT * FROM "zv_held")",
                          "", "", "", "",
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::rollback_leaves_no_row, kTxNeedsOwnWords}}});
    const auto cql = [](EngineKind k) {
      return EngineRow{k, Wire::tcp, "SELECT * FROM zv_test.zv_held", "", "", "", "",
                       {{Case::rollback_leaves_no_row, kNoTx}}};
    };
    t.push_back(cql(EngineKind::cassandra));
    t.push_back(cql(EngineKind::scylladb));
    t.push_back(EngineRow{EngineKind::elasticsearch, Wire::http, "GET /zv_held/_search",
                          "", "", "", "",
                          {{Case::rollback_leaves_no_row, kNoTx}}});
    // The label is the table; its one node's count is written in place, so
    // that a transaction's write holds the node's lock as a row's would.
    t.push_back(EngineRow{EngineKind::neo4j, Wire::http, "CALL apoc.util.sleep(600000)",
                          "CREATE (:zv_contract_rb {n: 0})",
                          "MATCH (c:zv_contract_rb) SET c.n = c.n + 1",
                          "MATCH (c:zv_contract_rb) RETURN c.n", "MATCH (c:zv_contract_rb) DELETE c",
                          {{Case::begin_without_transactions, kHasTx},
                           {Case::repeating_page_token, kNoPaging}}});
    const auto sqlite_http = [](EngineKind k, Case not_this, std::string_view why) {
      return EngineRow{k, Wire::http, "", ZV_SQL_ROLLBACK("INTEGER"),
                       {{Case::cancel_held, kNoHold},
                        {Case::explorer_while_held, kNoHold},
                        {Case::cancel_own_only, kNoHold},
                        {not_this, why},
                        {Case::repeating_page_token, kNoPaging}}};
    };
    t.push_back(sqlite_http(EngineKind::libsql, Case::begin_without_transactions, kHasTx));
    EngineRow d1 = sqlite_http(EngineKind::d1, Case::rollback_leaves_no_row, kNoTx);
    t.push_back(std::move(d1));
    for (EngineRow& r : t) describe_hold(r);
    // A close ends a held statement and an open transaction of the kinds
    // that have them.
    for (EngineRow& r : t) {
      if (const auto held = r.not_run.find(Case::cancel_held); held != r.not_run.end())
        r.not_run.emplace(Case::close_ends_held, held->second);
      if (const auto rb = r.not_run.find(Case::rollback_leaves_no_row); rb != r.not_run.end())
        r.not_run.emplace(Case::close_rolls_back, rb->second);
      if (r.wire == Wire::local)
        r.not_run.emplace(Case::close_ends_held,
                          "a local engine runs its statement in the program's own process: the "
                          "watch (a thread's work over a third of a second) cannot tell the moment "
                          "disconnect answers; close_rolls_back checks its close");
    }
    // A close within its deadline whatever the peer does: the kinds whose
    // engines keep it are checked through relays in front of their peer;
    // the cells of the others are marked in kCloseKnownFaults, in one place,
    // until theirs do.
    for (EngineRow& r : t) {
      describe_close(r);
      // No relay can stand in front of a peer the program reaches by no network of its own.
      if (const auto local = r.not_run.find(Case::silent_peer); local != r.not_run.end()) {
        r.not_run.emplace(Case::close_hostile_peer, local->second);
      } else if (const auto held = r.not_run.find(Case::cancel_held); held != r.not_run.end()) {
        r.not_run.emplace(Case::close_hostile_peer, held->second);
      }
      for (const auto& [kind, command] : kCloseKnownFaults) {
        if (kind != r.kind) continue;
        if (command) {
          r.close_not_run.emplace(*command, kCloseNotYetBounded);
        } else {
          r.not_run.emplace(Case::close_hostile_peer, kCloseNotYetBounded);
        }
      }
    }
    // Only the libSQL and D1 engines size their reading by the answer's stated length.
    for (EngineRow& r : t)
      if (r.kind != EngineKind::libsql && r.kind != EngineKind::d1)
        r.not_run.emplace(Case::compressed_answer,
                          r.wire == Wire::http
                              ? "its answers are read as libcurl decodes them, never by a stated "
                                "length, and its fake does not compress"
                              : "the engine does not speak HTTP");
    return t;
  }();
  return rows;
}

const EngineRow& row_of(EngineKind k) {
  for (const EngineRow& r : engine_table())
    if (r.kind == k) return r;
  static const EngineRow none{};
  return none;
}

// ---------------------------------------------------------------------------
// Peers.

// The kind's peer of scripts/start-test-peers as a saved connection, and
// what the server's environment needs for it; nullopt with the variable
// that is missing.
struct Peer {
  core::ConnConfig config;
  std::string password;
  std::vector<std::pair<std::string, std::string>> env;
};

std::optional<Peer> own_peer(EngineKind k, const std::filesystem::path& dir, std::string* missing) {
  Peer p;
  core::ConnConfig& c = p.config;
  c.engine = k;
  c.ssl_mode = core::SslMode::verify_full;
  const auto from = [&](std::string_view prefix) -> bool {
    const std::string pre(prefix);
    if (!peer_env(pre + "HOST") || !peer_env(pre + "PORT")) {
      *missing = pre + "HOST/" + pre + "PORT";
      return false;
    }
    c.host = env_or(pre + "HOST");
    c.port = port_of(pre + "PORT");
    c.username = env_or(pre + "USER");
    c.database = env_or(pre + "DATABASE");
    p.password = env_or(pre + "PASSWORD");
    if (auto ca = peer_env(pre + "CA")) c.tls_files.ca_file = *ca;
    return true;
  };
  switch (k) {
    case EngineKind::postgres:
    case EngineKind::cockroachdb:
    case EngineKind::redshift:
    case EngineKind::greenplum:
      if (!from("ZV_PG_")) return std::nullopt;
      break;
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
      if (!from("ZV_MARIADB_")) return std::nullopt;
      break;
    case EngineKind::sqlite:
    case EngineKind::duckdb: {
      c.database = (dir / (k == EngineKind::sqlite ? "contract.db" : "contract.duckdb")).string();
      // An empty file is an empty SQLite database; DuckDB makes its own.
      if (k == EngineKind::sqlite && !dir.empty()) std::ofstream(c.database, std::ios::app).flush();
      break;
    }
    case EngineKind::sqlserver:
      if (!from("ZV_MSSQL_")) return std::nullopt;
      break;
    case EngineKind::oracle:
      if (!from("ZV_ORACLE_") || !peer_env("ZV_ORACLE_CLIENT")) {
        *missing = "ZV_ORACLE_*";
        return std::nullopt;
      }
      c.ssl_mode = core::SslMode::disable;
      p.env.emplace_back("ZORVANTIS_ORACLE_CLIENT", env_or("ZV_ORACLE_CLIENT"));
      break;
    case EngineKind::clickhouse:
      if (!from("ZV_CLICKHOUSE_")) return std::nullopt;
      c.host = "localhost";
      break;
    case EngineKind::snowflake:
      if (!from("ZV_SNOWFLAKE_")) return std::nullopt;
      c.properties["account"] = "ZV_TEST_ACCOUNT";
      c.properties["warehouse"] = "ZV_WH";
      break;
    case EngineKind::bigquery: {
      if (!from("ZV_BIGQUERY_") || !peer_env("ZV_BIGQUERY_KEY_FILE")) {
        *missing = "ZV_BIGQUERY_*";
        return std::nullopt;
      }
      c.properties["endpoint"] = "https://" + c.host + ":" + std::to_string(c.port);
      c.properties["key_file"] = env_or("ZV_BIGQUERY_KEY_FILE");
      c.host.clear();
      c.port = 0;
      c.username.clear();
      break;
    }
    case EngineKind::vertica:
      if (!from("ZV_VERTICA_")) return std::nullopt;
      break;
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
      if (!from("ZV_REDIS_")) return std::nullopt;
      c.ssl_mode = core::SslMode::disable;
      c.username.clear();
      c.database = ZV_REDIS_CONTRACT_DB;
      break;
    case EngineKind::mongodb:
      if (!from("ZV_MONGODB_")) return std::nullopt;
      break;
    case EngineKind::dynamodb:
      if (!from("ZV_DYNAMODB_")) return std::nullopt;
      c.properties["region"] = c.database;
      c.database.clear();
      break;
    case EngineKind::cassandra:
    case EngineKind::scylladb:
      if (!from("ZV_CASSANDRA_")) return std::nullopt;
      break;
    case EngineKind::elasticsearch:
      if (!from("ZV_ELASTICSEARCH_")) return std::nullopt;
      break;
    case EngineKind::neo4j:
      if (!from("ZV_NEO4J_")) return std::nullopt;
      break;
    case EngineKind::libsql:
      if (!from("ZV_LIBSQL_")) return std::nullopt;
      c.host = "localhost";
      break;
    case EngineKind::d1:
      if (!from("ZV_D1_")) return std::nullopt;
      c.host = "localhost";
      c.properties["account_id"] = c.username;
      c.username.clear();
      break;
  }
  return p;
}

// ---------------------------------------------------------------------------
// The kind's own fake, started here with its page token repeating: sign-in,
// handshake and catalogue are answered as the fake always answers them, but
// every page of a read names the same next page, forever.

struct RepeatingPeer {
  std::shared_ptr<void> fake;
  core::ConnConfig config;
  std::string password = "zv-secret";
  /// Where the tables are: the explorer's list follows a token.
  bool list_follows = false;
  /// The editor's read (run_sql, fetch_more); "" where the engine has none.
  std::string select;
  /// The editor's read follows the token (else it is one request).
  bool run_follows = true;
  /// The table read by the grid (`grid`) or the document browser (`documents`, in `sort` order).
  std::string object;
  bool grid = false;
  bool documents = false;
  std::string sort;
  /// The browse starts here (a page past the first); "" at the start.
  std::string first_cursor;
  /// The export's statement; "" where no export follows a token.
  std::string export_sql;
};

std::string table_object(std::string_view database, std::optional<std::string_view> schema,
                         std::string_view name) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().key("kind").string("table").key("database").string(database).key("schema");
  if (schema) {
    w.string(*schema);
  } else {
    w.null();
  }
  w.key("name").string(name).end_object();
  return out;
}

std::optional<RepeatingPeer> repeating_peer(EngineKind k, const std::filesystem::path& dir,
                                            std::string* why) {
  RepeatingPeer p;
  switch (k) {
    case EngineKind::dynamodb: {
      fake_dynamodb::Config c;
      c.access_key_id = "zv";
      c.secret_access_key = p.password;
      c.repeat_page_token = true;
      std::shared_ptr<fake_dynamodb::FakeDynamo> fake = fake_dynamodb::FakeDynamo::start(c, why);
      if (!fake) return std::nullopt;
      fake->create_table("zv_loop", "k");
      for (int i = 1; i <= 3; ++i)
        fake->put_item("zv_loop", R"({"k":{"S":"k)" + std::to_string(i) + R"("}})");
      p.config = hostile_config(k, fake->port());
      p.config.connect_timeout_secs = 10;
      p.fake = std::move(fake);
      p.list_follows = true;
      p.select = R"(SELECT * FROM "zv_loop")";
      p.object = table_object("us-east-1", std::nullopt, "zv_loop");
      p.documents = true;
      p.export_sql = p.select;
      return p;
    }
    case EngineKind::cassandra:
    case EngineKind::scylladb: {
      FakeCqlConfig c;
      c.user = "zv";
      c.password = p.password;
      c.flavour = k == EngineKind::scylladb ? "scylla" : "cassandra";
      c.repeat_paging_state = true;
      auto fake = std::make_shared<FakeCql>(c);
      if (fake->port() == 0) {
        *why = "the fake CQL server cannot listen on loopback";
        return std::nullopt;
      }
      *why = fake->run_script(
          "CREATE KEYSPACE zv WITH replication = "
          "{'class': 'SimpleStrategy', 'replication_factor': 1};"
          "CREATE TABLE zv.zv_loop (k int PRIMARY KEY, v text);"
          "INSERT INTO zv.zv_loop (k, v) VALUES (1, 'a');"
          "INSERT INTO zv.zv_loop (k, v) VALUES (2, 'b');"
          "INSERT INTO zv.zv_loop (k, v) VALUES (3, 'c');");
      if (!why->empty()) return std::nullopt;
      p.config = hostile_config(k, fake->port());
      p.config.connect_timeout_secs = 10;
      p.fake = std::move(fake);
      p.select = "SELECT * FROM zv.zv_loop";
      p.object = table_object("zv", std::nullopt, "zv_loop");
      p.grid = true;
      p.export_sql = p.select;
      return p;
    }
    case EngineKind::elasticsearch: {
      fake_elasticsearch::Config c;
      c.user = "zv";
      c.password = p.password;
      c.repeat_pages = true;
      std::shared_ptr<fake_elasticsearch::FakeCluster> fake =
          fake_elasticsearch::FakeCluster::start(c, why);
      if (!fake) return std::nullopt;
      for (int i = 1; i <= 5; ++i)
        fake->put_document("zv_loop", "d" + std::to_string(i),
                           R"({"n":)" + std::to_string(i) + "}");
      p.config = hostile_config(k, fake->port());
      p.config.connect_timeout_secs = 10;
      p.fake = std::move(fake);
      // The console sends one request and follows no token; the scroll of
      // an export and the browser's search_after do.
      p.select = "GET /zv_loop/_search";
      p.run_follows = false;
      p.object = table_object(c.cluster_name, std::nullopt, "zv_loop");
      p.documents = true;
      p.sort = "n";
      // Pages within the first 10,000 hits go by offset; past them, by the
      // sort values of the last hit, which the peer hands back.
      p.first_cursor = R"({"after":[0]})";
      p.export_sql = "GET /zv_loop/_search\n{\"query\": {\"match_all\": {}}}";
      return p;
    }
    case EngineKind::bigquery: {
      const TestPki& pki = test_pki();
      if (!pki.ok) {
        *why = "the test certificates could not be made";
        return std::nullopt;
      }
      fake_bigquery::Config c;
      c.cert_file = pki.cert;
      c.key_file = pki.key;
      c.repeat_page_token = true;
      std::shared_ptr<fake_bigquery::FakeBigQuery> fake =
          fake_bigquery::FakeBigQuery::start(c, why);
      if (!fake) return std::nullopt;
      const std::filesystem::path key = dir / "repeating-bigquery-key.json";
      std::ofstream(key) << fake->service_account_json();
      std::filesystem::permissions(
          key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      core::ConnConfig& cc = p.config;
      cc.engine = k;
      cc.database = fake->project();
      cc.ssl_mode = core::SslMode::verify_full;
      cc.tls_files.ca_file = pki.ca;
      cc.connect_timeout_secs = 10;
      cc.properties["endpoint"] = fake->base_url();
      cc.properties["key_file"] = key.string();
      p.object = table_object(fake->project(), "zv_sales", "orders");
      p.fake = std::move(fake);
      p.list_follows = true;
      p.select = "SELECT id FROM zv_sales.orders";
      p.grid = true;
      p.export_sql = p.select;
      return p;
    }
    default:
      *why = "the kind has no repeating fake";
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// A loopback relay between the session and its peer that counts what the
// client sends, so that a case can prove a command put nothing on the wire.
// It passes TLS through untouched (the certificate names stay the peer's).

class CountingRelay {
 public:
  explicit CountingRelay(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CountingRelay() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  /// The loopback port the session is to use; 0 when it could not listen.
  std::uint16_t port() const { return port_; }
  /// Bytes the client side has sent, over every connection.
  std::size_t client_bytes() const { return client_bytes_.load(); }
  /// Connections the client side has opened.
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    std::array<char, 16384> buf{};
    std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
    bool open = true;
    while (open && !stopping_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < fds.size() && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          open = false;
          break;
        }
        // Counted before it is passed on, so that an answer the client
        // reads never precedes the count of what asked for it.
        if (i == 0) client_bytes_ += static_cast<std::size_t>(n);
        const int out = i == 0 ? server : client;
        for (ssize_t sent = 0; sent < n && open;) {
          const ssize_t w = ::send(out, buf.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) open = false;
          else sent += w;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  const std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> client_bytes_{0};
  std::atomic<std::size_t> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> workers_;  // Guarded by mu_.
  std::thread acceptor_;
};

// ---------------------------------------------------------------------------
// Held statements.

// A statement sent on its own session and not yet answered.
struct Held {
  std::string sid;
  /// With Watch::relay, the session's own way to its peer.
  std::unique_ptr<CountingRelay> relay;
  std::size_t sent_before = 0;
  /// Shared, so that reading the answer in a message leaves it to read again.
  std::shared_future<ServeAnswer> answer;

  bool answered() const {
    return answer.valid() && answer.wait_for(0ms) == std::future_status::ready;
  }
};

// The CPU time (clock ticks) of each thread of process `pid`.
std::map<std::string, long long> thread_ticks(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces: the fields count from its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) {
        stime = std::atoll(field.c_str());
        break;
      }
    }
    out[t.path().filename().string()] = utime + stime;
  }
  return out;
}

// The watch sees a statement leave the peer: a relay sees only what was
// sent, and a thread's work only while it works.
bool sees_peer_stop(const EngineRow& row) {
  return row.keeps_running.empty() && row.watch.how != Watch::relay && row.watch.how != Watch::cpu;
}

// A thread that has worked this many ticks (a third of a second at the usual
// 100 Hz) since the mark is running a statement: the program's own threads
// sleep while it waits.
constexpr long long kBusyTicks = 30;
// How long a case waits for the peer to show what it expects.
constexpr auto kPeerShows = 30s;

// ---------------------------------------------------------------------------
// The fixture.

struct Param {
  EngineKind kind;
  Case which;
};

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return std::string(core::engine_kind_name(info.param.kind)) + "_" +
         std::string(kCaseNames[static_cast<std::size_t>(info.param.which)]);
}

std::string quoted(std::string_view s) {
  std::string out;
  core::json::Writer w(out);
  w.string(s);
  return out;
}

// The contract promises these; the margin is for a machine under load.
constexpr auto kMargin = 2s;
constexpr auto kCancelAnswers = 2s;
constexpr std::size_t kShortMessage = 2048;
constexpr double kGrowthMiB = 64;

class EngineContract : public ServeFixture, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {}

  // Starts the server with the keyring (every case saves a password) and `env`.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto all = keyring_env();
    all.insert(all.end(), env.begin(), env.end());
    start_server(all);
  }

  std::string draft_of(const core::ConnConfig& config, const std::string& password) {
    return draft_json({.name = "contract", .config = config, .password = password});
  }

  // Saves and connects; the session id or "" after a reported failure.
  std::string connect(const core::ConnConfig& config, const std::string& password) {
    const std::string id = save_connection_id({.name = "contract", .config = config, .password = password});
    if (id.empty()) return "";
    connection_id_ = id;
    return connect_saved(id);
  }

  // Another session of saved connection `id`.
  std::string connect_saved(const std::string& id) {
    auto opened = ipc_within("connect", R"({"connectionId":")" + id + R"("})", 60s);
    if (!opened) {
      ADD_FAILURE() << "connect did not answer in 60 s";
      return "";
    }
    const core::json::Value* sid = opened->value.is_object() ? opened->value.find("session_id") : nullptr;
    if (opened->status != 200u || !sid || !sid->is_string()) {
      ADD_FAILURE() << "connect: " << opened->body.substr(0, 400);
      return "";
    }
    return sid->as_string();
  }

  std::optional<ServeAnswer> run(const std::string& sid, std::string_view sql,
                                 std::chrono::milliseconds limit = 60s) {
    return ipc_within("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + quoted(sql) + "}",
                      limit);
  }

  // The rollback cases' DROP, confirmed as the window asks for one:
  // unconfirmed it answers at once with no outcome and leaves the table.
  std::optional<ServeAnswer> drop(const std::string& sid, std::string_view sql,
                                  std::chrono::milliseconds limit = 60s) {
    return ipc_within("run_sql",
                      R"({"sessionId":")" + sid + R"(","sql":)" + quoted(sql) +
                          R"(,"confirmation":{"acknowledged":true}})",
                      limit);
  }

  // Whether a run_sql answer carries an outcome at all.
  static bool has_outcome(const ServeAnswer& a) {
    const core::json::Value* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* o = v ? v->find("outcomes") : nullptr;
    return o && o->is_array() && !o->items().empty();
  }

  // The error kind of a run_sql answer's first outcome, or of the answer.
  static std::string run_error_kind(const ServeAnswer& a) {
    if (!a.kind().empty()) return a.kind();
    const core::json::Value* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* o = v ? v->find("outcomes") : nullptr;
    if (!o || !o->is_array() || o->items().empty()) return "";
    const core::json::Value* e = o->items()[0].find("error");
    if (!e || !e->is_object() || !e->find("kind")) return "";
    return e->find("kind")->as_string();
  }

  // The engine's own peer opened through serve mode; the session id, or ""
  // after a reported failure. With `relay`, the session reaches the peer
  // through a counting relay made here.
  std::string open_own_peer(std::unique_ptr<CountingRelay>* relay = nullptr) {
    std::string missing;
    auto peer = own_peer(GetParam().kind, {}, &missing);
    if (!peer) {
      ADD_FAILURE() << "the peer is not started (" << missing << " unset)";
      return "";
    }
    start(peer->env);
    if (token_.empty()) return "";
    // The server's folder exists now: local files go there.
    if (GetParam().kind == EngineKind::sqlite || GetParam().kind == EngineKind::duckdb) {
      peer = own_peer(GetParam().kind, dir_, &missing);
    }
    // Further sessions reach the peer itself, or through relays of their own.
    peer_ = peer;
    if (relay) {
      core::ConnConfig& c = peer->config;
      const bool by_endpoint = GetParam().kind == EngineKind::bigquery;
      const std::uint16_t target = by_endpoint ? port_of("ZV_BIGQUERY_PORT") : c.port;
      *relay = std::make_unique<CountingRelay>(target);
      if ((*relay)->port() == 0) {
        ADD_FAILURE() << "the counting relay cannot listen on loopback";
        return "";
      }
      if (by_endpoint) {
        c.properties["endpoint"] =
            "https://" + env_or("ZV_BIGQUERY_HOST") + ":" + std::to_string((*relay)->port());
      } else {
        c.port = (*relay)->port();
      }
    }
    return connect(peer->config, peer->password);
  }

  // A session for `h` on the kind's peer: the first opens the peer, the
  // others are further sessions of the same connection (each through a relay
  // of its own where the watch is a relay).
  bool open_holder(Held& h) {
    const bool by_relay = row_of(GetParam().kind).watch.how == Watch::relay;
    if (!peer_) {
      h.sid = open_own_peer(by_relay ? &h.relay : nullptr);
    } else if (!by_relay) {
      h.sid = connect_saved(connection_id_);
    } else {
      Peer p = *peer_;
      h.relay = std::make_unique<CountingRelay>(p.config.port);
      if (h.relay->port() == 0) {
        ADD_FAILURE() << "the counting relay cannot listen on loopback";
        return false;
      }
      p.config.port = h.relay->port();
      const std::string id = connection_id_;
      h.sid = connect(p.config, p.password);
      connection_id_ = id;
    }
    return !h.sid.empty();
  }

  // Sends the row's held statement on `h`'s session.
  void start_hold(Held& h) {
    if (h.relay) h.sent_before = h.relay->client_bytes();
    mark_cpu();
    h.answer = std::async(std::launch::async, [this, sid = h.sid] {
      try {
        return ipc("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" +
                                  quoted(row_of(GetParam().kind).hold) + "}");
      } catch (...) {
        return ServeAnswer{0, {}, "the command channel broke"};
      }
    }).share();
  }

  // On an early return the server goes first, so that a held statement's
  // call returns instead of holding the test until the peer lets it go.
  struct HeldGuard {
    std::vector<Held*> holds;
    pid_t pid;
    ~HeldGuard() {
      for (Held* h : holds)
        if (h->answer.valid() && !h->answered() && pid > 0) ::kill(pid, SIGKILL);
    }
  };

  // Starts counting the server's threads' work from now.
  void mark_cpu() {
    if (row_of(GetParam().kind).watch.how == Watch::cpu) cpu_mark_ = thread_ticks(pid_);
  }

  // How many of the row's held statements the peer runs now, as the row's
  // watch sees them (`holds`: the statements sent, for the watches that count
  // them); nullopt, with `peer_said_` set, when the peer could not be read.
  std::optional<int> held_count(const std::vector<Held*>& holds) {
    const HeldWatch& watch = row_of(GetParam().kind).watch;
    const auto occurrences = [&](const std::string& text) {
      int n = 0;
      for (std::size_t at = text.find(watch.marker); at != std::string::npos;
           at = text.find(watch.marker, at + watch.marker.size()))
        ++n;
      return n;
    };
    switch (watch.how) {
      case Watch::relay: {
        int n = 0;
        for (Held* h : holds)
          if (h->relay && h->answer.valid() && h->relay->client_bytes() > h->sent_before &&
              !h->answered())
            ++n;
        return n;
      }
      case Watch::cpu: {
        int n = 0;
        for (const auto& [tid, ticks] : thread_ticks(pid_)) {
          const auto was = cpu_mark_.find(tid);
          if (ticks - (was == cpu_mark_.end() ? 0 : was->second) >= kBusyTicks) ++n;
        }
        return n;
      }
      case Watch::fake_count: {
        const std::optional<core::json::Value> said = fake_says(watch.marker, watch.text);
        const core::json::Value* held = said && said->is_object() ? said->find("held") : nullptr;
        if (!held || !held->is_integer()) {
          peer_said_ = said ? core::json::to_string(*said) : "the fake's count could not be read";
          return std::nullopt;
        }
        return static_cast<int>(held->as_uint64());
      }
      case Watch::monitor:
      case Watch::statement:
        break;
    }
    if (watcher_.empty()) {
      watcher_ = connect_saved(connection_id_);
      if (watcher_.empty()) {
        peer_said_ = "the watching session did not open";
        return std::nullopt;
      }
    }
    if (watch.how == Watch::monitor) {
      auto snap = ipc_within("monitor_snapshot",
                             R"({"sessionId":")" + watcher_ + R"(","longRunningSecs":1})", 30s);
      const core::json::Value* processes =
          snap && snap->value.is_object() ? snap->value.find("processes") : nullptr;
      if (!processes || !processes->is_array()) {
        peer_said_ = snap ? snap->body.substr(0, 400) : "monitor_snapshot did not answer";
        return std::nullopt;
      }
      int n = 0;
      for (const core::json::Value& p : processes->items()) {
        const std::string text = core::json::to_string(p);
        n += occurrences(text) > 0 && text.find(watch.also) != std::string::npos;
      }
      peer_said_ = snap->body.substr(0, 1500);
      return n;
    }
    auto seen = run(watcher_, watch.text, 30s);
    if (!seen || run_error_kind(*seen) != "") {
      peer_said_ = seen ? seen->body.substr(0, 400) : "the watching statement did not answer";
      return std::nullopt;
    }
    peer_said_ = seen->body.substr(0, 1500);
    return occurrences(result_rows(*seen));
  }

  // Stops, through the monitor of session `sid`, every process the row's
  // monitor watch counts: what a session that went away silently left.
  void kill_listed(const std::string& sid) {
    const HeldWatch& watch = row_of(GetParam().kind).watch;
    auto snap = ipc_within("monitor_snapshot",
                           R"({"sessionId":")" + sid + R"(","longRunningSecs":1})", 30s);
    const core::json::Value* processes =
        snap && snap->value.is_object() ? snap->value.find("processes") : nullptr;
    for (const core::json::Value& p : processes && processes->is_array()
                                          ? processes->items()
                                          : std::vector<core::json::Value>{}) {
      const std::string text = core::json::to_string(p);
      const core::json::Value* pid = p.is_object() ? p.find("pid") : nullptr;
      if (!pid || !pid->is_integer() || text.find(watch.marker) == std::string::npos ||
          text.find(watch.also) == std::string::npos)
        continue;
      (void)ipc_within("kill_process",
                       R"({"sessionId":")" + sid + R"(","pid":)" + core::json::to_string(*pid) +
                           R"(,"terminate":false,"confirmation":{"acknowledged":true}})",
                       30s);
    }
  }

  // Waits (on the peer's word, bounded) until it runs at least `n` of the
  // held statements; false, with what it said, when it did not.
  bool wait_held(const std::vector<Held*>& holds, int n) {
    const auto until = Clock::now() + kPeerShows;
    while (Clock::now() < until) {
      for (Held* h : holds) {
        if (h->answered()) {
          peer_said_ =
              "the peer did not hold the statement: " + h->answer.get().body.substr(0, 300);
          return false;
        }
      }
      const std::optional<int> now = held_count(holds);
      if (now && *now >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    peer_said_ = "the peer did not show " + std::to_string(n) + " held statement(s) within " +
                 std::to_string(kPeerShows.count()) + " s; last: " + peer_said_;
    return false;
  }

  // Waits (bounded) until the peer runs at most `n` of them.
  bool wait_released(const std::vector<Held*>& holds, int n) {
    const auto until = Clock::now() + kPeerShows;
    while (Clock::now() < until) {
      const std::optional<int> now = held_count(holds);
      if (now && *now <= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Cancels `h` until it answered, so that the server stops cleanly.
  bool let_go(Held& h) {
    for (int i = 0; i < 100 && h.answer.wait_for(200ms) != std::future_status::ready; ++i) {
      (void)ipc_within("cancel_query", R"({"sessionId":")" + h.sid + R"("})", 10s);
    }
    return h.answered();
  }

  // The one cell of a run_sql answer's one row, as text; "" when the answer
  // holds no single row.
  static std::string first_cell(const ServeAnswer& a) {
    if (run_error_kind(a) != "") return "";
    const core::json::Value* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* o = v ? v->find("outcomes") : nullptr;
    if (!o || !o->is_array() || o->items().empty()) return "";
    const core::json::Value* result = o->items()[0].find("result");
    const core::json::Value* rows = result ? result->find("rows") : nullptr;
    if (!rows || !rows->is_array() || rows->items().size() != 1u) return "";
    const core::json::Value& row = rows->items()[0];
    if (!row.is_array() || row.items().empty()) return "";
    const core::json::Value& cell = row.items()[0];
    // A cell is {"kind":..., "value":...}.
    const core::json::Value* value = cell.is_object() ? cell.find("value") : nullptr;
    return value == nullptr      ? core::json::to_string(cell)
           : value->is_string() ? value->as_string()
                                : core::json::to_string(*value);
  }

  // The rows of a run_sql answer's first outcome, as JSON text.
  static std::string result_rows(const ServeAnswer& a) {
    const core::json::Value* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* o = v ? v->find("outcomes") : nullptr;
    if (!o || !o->is_array() || o->items().empty()) return "";
    const core::json::Value* result = o->items()[0].find("result");
    const core::json::Value* rows = result ? result->find("rows") : nullptr;
    return rows ? core::json::to_string(*rows) : "";
  }

  std::optional<Peer> peer_;
  std::string connection_id_;
  std::string watcher_;
  std::string peer_said_;
  std::map<std::string, long long> cpu_mark_;

  // The error of a command's answer, or of a run_sql answer's first
  // outcome; nullopt when it succeeded.
  static std::optional<std::string> road_error(const ServeAnswer& a) {
    if (a.status != 200u) return a.message().empty() ? a.body : a.message();
    const core::json::Value* v = a.value.is_object() ? a.value.find("value") : nullptr;
    const core::json::Value* o = v ? v->find("outcomes") : nullptr;
    if (!o || !o->is_array() || o->items().empty()) return std::nullopt;
    const core::json::Value* e = o->items()[0].find("error");
    if (!e || !e->is_object()) return std::nullopt;
    const core::json::Value* m = e->find("message");
    return m && m->is_string() ? m->as_string() : core::json::to_string(*e);
  }

  // The last answer's error is the guard's, not some other failure.
  void expect_page_error(std::string_view road) {
    const std::optional<std::string> error = road_error(last_);
    ASSERT_TRUE(error) << road;
    EXPECT_TRUE(error->find("page position") != std::string::npos ||
                error->find("page token") != std::string::npos)
        << road << " failed for another reason: " << error->substr(0, 300);
    // The fake of a kind answers as that kind's server: the message names it.
    EXPECT_NE(error->find(core::engine_descriptor(GetParam().kind).name), std::string::npos)
        << road << ": " << error->substr(0, 300);
  }

  ServeAnswer last_;

  void silent_peer();
  void cancel_held();
  void explorer_while_held();
  void cancel_after_end();
  void cancel_own_only();
  void begin_without_transactions();
  void rollback_leaves_no_row();
  void hostile_answer(HostileMode mode);
  void repeating_page_token();
  void compressed_answer();
  void close_ends_held();
  void close_rolls_back();
  void close_hostile_peer();
  void commented_statement();

  // The pids the peer's session list (the monitor of the watching session)
  // shows for session `sid`: its own processes, and the one running the held
  // statement; nullopt where the kind's monitor lists no sessions.
  std::optional<std::vector<std::int64_t>> listed_pids(const std::string& sid);
  // Whether the peer's session list shows any of `pids`; nullopt, with
  // `peer_said_` set, when it could not be read.
  std::optional<bool> lists_any(const std::vector<std::int64_t>& pids);
  // Commands of session `sid` sent beside what the case does next; each
  // answers within the bound.
  std::vector<std::shared_future<std::optional<ServeAnswer>>> in_flight(const std::string& sid);

  /// The kind's `transactions` capability as list_engines declares it.
  // The `transaction` command with one action ("begin", "commit", "rollback").
  auto transaction(const std::string& sid, std::string_view action) {
    return ipc_within("transaction",
                      R"({"sessionId":")" + sid + R"(","action":")" + std::string(action) + R"("})",
                      30s);
  }

  std::optional<bool> declares_transactions() {
    auto engines = ipc_within("list_engines", "{}", 30s);
    if (!engines || !engines->value.is_array()) return std::nullopt;
    for (const auto& e : engines->value.items()) {
      const core::json::Value* name = e.find("engine");
      if (name && name->as_string() == core::engine_kind_name(GetParam().kind)) {
        const core::json::Value* caps = e.find("capabilities");
        const core::json::Value* tx = caps ? caps->find("transactions") : nullptr;
        if (tx) return tx->as_bool();
      }
    }
    return std::nullopt;
  }
};

// Test and Connect against a server that accepts and never answers end
// within the connect time-out (3 s) plus 2 s, as `timeout` or `network`.
void EngineContract::silent_peer() {
  const EngineKind k = GetParam().kind;
  HostilePeer silent({.mode = HostileMode::silent,
                      .transport = row_of(k).wire == Wire::http ? HostileTransport::http : HostileTransport::tcp});
  std::vector<std::pair<std::string, std::string>> env;
  const core::ConnConfig config = hostile_config(k, silent.port());
  start(env);
  ASSERT_FALSE(token_.empty());
  const auto bound = std::chrono::seconds(config.connect_timeout_secs) + 2s + kMargin;

  std::chrono::milliseconds took{};
  auto tested = ipc_within("test_connection", R"({"draft":)" + draft_of(config, "zv-secret") + "}",
                           bound, &took);
  ASSERT_TRUE(tested) << "test_connection against a silent peer had not answered after "
                      << took.count() << " ms";
  EXPECT_NE(tested->status, 200u) << tested->body.substr(0, 300);
  EXPECT_TRUE(tested->kind() == "timeout" || tested->kind() == "network") << tested->body.substr(0, 300);
  EXPECT_LT(tested->message().size(), kShortMessage);

  const std::string id = save_connection_id({.name = "silent", .config = config, .password = "zv-secret"});
  ASSERT_FALSE(id.empty());
  auto opened = ipc_within("connect", R"({"connectionId":")" + id + R"("})", bound, &took);
  ASSERT_TRUE(opened) << "connect to a silent peer had not answered after " << took.count() << " ms";
  EXPECT_NE(opened->status, 200u) << opened->body.substr(0, 300);
  EXPECT_TRUE(opened->kind() == "timeout" || opened->kind() == "network") << opened->body.substr(0, 300);
  EXPECT_GE(silent.connections(), 1u) << "the engine never reached the peer";
}

// A statement the peer holds: Cancel ends it within 2 s, it is no longer
// running on the peer after, a statement run next on the session answers its
// rows untouched, and disconnect answers within 2 s.
void EngineContract::cancel_held() {
  const EngineRow& row = row_of(GetParam().kind);
  Held h;
  ASSERT_TRUE(open_holder(h));
  const HeldGuard guard{{&h}, pid_};
  const std::optional<ServeAnswer> before = run(h.sid, row.quick);
  ASSERT_TRUE(before);
  ASSERT_EQ(run_error_kind(*before), "") << before->body.substr(0, 300);
  start_hold(h);
  ASSERT_TRUE(wait_held({&h}, 1)) << peer_said_;

  auto c = ipc_within("cancel_query", R"({"sessionId":")" + h.sid + R"("})", 10s);
  ASSERT_TRUE(c) << "cancel_query did not answer";
  EXPECT_EQ(c->body, "true") << "cancel_query did not see the statement running";
  ASSERT_EQ(h.answer.wait_for(kCancelAnswers + kMargin), std::future_status::ready)
      << "the cancelled statement had not answered after " << (kCancelAnswers + kMargin).count()
      << " s";
  const ServeAnswer stopped = h.answer.get();
  EXPECT_EQ(run_error_kind(stopped), "cancelled") << stopped.body.substr(0, 300);
  if (sees_peer_stop(row)) {
    EXPECT_TRUE(wait_released({}, 0))
        << "the peer still runs the cancelled statement: " << peer_said_;
  }
  // The cancel was the held statement's: the next one runs untouched.
  const std::optional<ServeAnswer> after = run(h.sid, row.quick);
  ASSERT_TRUE(after);
  EXPECT_EQ(run_error_kind(*after), "") << after->body.substr(0, 300);
  EXPECT_EQ(result_rows(*after), result_rows(*before)) << after->body.substr(0, 300);

  std::chrono::milliseconds took{};
  auto closed = ipc_within("disconnect", R"({"sessionId":")" + h.sid + R"("})",
                           kCancelAnswers + kMargin, &took);
  ASSERT_TRUE(closed) << "disconnect after a cancel had not answered after " << took.count() << " ms";
  EXPECT_EQ(closed->status, 200u) << closed->body.substr(0, 300);
}

// The explorer of a session answers while the peer holds a statement of the
// same session, which is still running once the explorer has answered.
void EngineContract::explorer_while_held() {
  Held h;
  ASSERT_TRUE(open_holder(h));
  const HeldGuard guard{{&h}, pid_};
  // The watch tells a held statement from none.
  mark_cpu();
  ASSERT_EQ(held_count({&h}), 0) << "the peer shows a held statement before any was sent: "
                                 << peer_said_;
  start_hold(h);
  ASSERT_TRUE(wait_held({&h}, 1)) << peer_said_;
  std::chrono::milliseconds took{};
  auto tree =
      ipc_within("list_children", R"({"sessionId":")" + h.sid + R"("})", 10s + kMargin, &took);
  ASSERT_TRUE(tree) << "the explorer had not answered beside a held statement after "
                    << took.count() << " ms";
  EXPECT_EQ(tree->status, 200u) << tree->body.substr(0, 300);
  ASSERT_FALSE(h.answered()) << "the statement ended before the explorer answered: "
                             << h.answer.get().body.substr(0, 300);
  mark_cpu();
  EXPECT_TRUE(wait_held({&h}, 1)) << "after the explorer answered: " << peer_said_;
  EXPECT_TRUE(let_go(h));
}

// A short statement runs to its end; a cancel of the session then finds
// nothing running and stops nothing: the next statement answers its rows. A
// cancel sent the moment the answer is read meets whatever the back end still
// does after answering, so the pair is repeated to see a narrow window.
// A statement goes to the server with the comments typed around it (a tag
// before it, a note after it on its line, past its ";"): every server takes
// them, or the splitter keeps them out for that kind, and the answer is the
// statement's own.
void EngineContract::commented_statement() {
  const EngineRow& row = row_of(GetParam().kind);
  const std::string quick(row.quick);
  std::vector<std::string> texts;
  switch (row.kind) {
    case EngineKind::mongodb:
      texts = {"// zv-lead\n" + quick + " // zv-tail", "/* zv-lead */\n" + quick + ";  // zv-tail"};
      break;
    case EngineKind::elasticsearch:
      texts = {"# zv-lead\n" + quick, "// zv-lead\n" + quick + "\n# zv-after"};
      break;
    case EngineKind::neo4j:
      texts = {"/* zv-lead */ " + quick + " // zv-tail", "// zv-lead\n" + quick + "; // zv-tail"};
      break;
    default:
      texts = {"/* zv-lead */ " + quick + " -- zv-tail",
               "-- zv-lead\n/* zv-hint */\n" + quick + " /* zv-mid */; -- zv-tail\n\n-- zv-apart"};
      break;
  }
  const std::string sid = open_own_peer();
  ASSERT_FALSE(sid.empty());
  const std::optional<ServeAnswer> plain = run(sid, quick);
  ASSERT_TRUE(plain);
  ASSERT_EQ(run_error_kind(*plain), "") << plain->body.substr(0, 300);
  for (const std::string& text : texts) {
    const std::optional<ServeAnswer> ran = run(sid, text);
    ASSERT_TRUE(ran) << text;
    EXPECT_EQ(run_error_kind(*ran), "") << text << "\n" << ran->body.substr(0, 400);
    EXPECT_EQ(result_rows(*ran), result_rows(*plain)) << text;
  }
}

void EngineContract::cancel_after_end() {
  constexpr int kRounds = 40;
  constexpr auto kRoundsWithin = 20s;  // a slow peer sees fewer rounds, never a slower suite
  const EngineRow& row = row_of(GetParam().kind);
  const std::string sid = open_own_peer();
  ASSERT_FALSE(sid.empty());
  const std::optional<ServeAnswer> first = run(sid, row.quick);
  ASSERT_TRUE(first);
  ASSERT_EQ(run_error_kind(*first), "") << first->body.substr(0, 300);
  ASSERT_NE(result_rows(*first), "[]") << first->body.substr(0, 300);
  const std::string rows = result_rows(*first);
  const auto until = std::chrono::steady_clock::now() + kRoundsWithin;
  int stopped = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      if (std::chrono::steady_clock::now() >= until) break;
      const std::optional<ServeAnswer> again = run(sid, row.quick);
      ASSERT_TRUE(again);
      ASSERT_EQ(run_error_kind(*again), "")
          << "round " << round + 1 << ": " << again->body.substr(0, 300);
    }
    auto c = ipc_within("cancel_query", R"({"sessionId":")" + sid + R"("})", 10s);
    ASSERT_TRUE(c) << "cancel_query did not answer";
    if (c->body != "false") ++stopped;
  }
  EXPECT_EQ(stopped, 0) << "a cancel with nothing running said it stopped something";
  for (int i = 0; i < 2; ++i) {
    const std::optional<ServeAnswer> next = run(sid, row.quick);
    ASSERT_TRUE(next);
    EXPECT_EQ(run_error_kind(*next), "")
        << "statement " << i + 1 << " after the cancel: " << next->body.substr(0, 300);
    EXPECT_EQ(result_rows(*next), rows) << next->body.substr(0, 300);
  }
}

// Two sessions of one connection each have a statement held by the peer; a
// cancel of one stops that one only: the other is still running, on the
// peer too, until its own cancel ends it.
void EngineContract::cancel_own_only() {
  const EngineRow& row = row_of(GetParam().kind);
  Held a, b;
  ASSERT_TRUE(open_holder(a));
  ASSERT_TRUE(open_holder(b));
  const HeldGuard guard{{&a, &b}, pid_};
  start_hold(a);
  start_hold(b);
  ASSERT_TRUE(wait_held({&a, &b}, 2)) << peer_said_;

  // Where the watch is a relay, its bytes may be the session's own traffic
  // sent before the statement's run began: a cancel then finds nothing
  // running yet and says so, and is asked again.
  std::optional<ServeAnswer> c;
  for (const auto until = Clock::now() + kPeerShows;;) {
    c = ipc_within("cancel_query", R"({"sessionId":")" + a.sid + R"("})", 10s);
    ASSERT_TRUE(c) << "cancel_query did not answer";
    if (c->body != "false" || a.answered() || Clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(c->body, "true");
  ASSERT_EQ(a.answer.wait_for(kCancelAnswers + kMargin), std::future_status::ready)
      << "the cancelled statement had not answered";
  const ServeAnswer stopped = a.answer.get();
  EXPECT_EQ(run_error_kind(stopped), "cancelled") << stopped.body.substr(0, 300);
  if (sees_peer_stop(row)) {
    EXPECT_TRUE(wait_released({&b}, 1))
        << "the peer still runs the cancelled statement: " << peer_said_;
  }
  mark_cpu();
  EXPECT_TRUE(wait_held({&b}, 1)) << "the other statement after the cancel: " << peer_said_;
  ASSERT_FALSE(b.answered()) << "the cancel of one session ended the other's statement: "
                             << b.answer.get().body.substr(0, 300);
  auto own = ipc_within("cancel_query", R"({"sessionId":")" + b.sid + R"("})", 10s);
  ASSERT_TRUE(own) << "cancel_query did not answer";
  EXPECT_EQ(own->body, "true");
  ASSERT_EQ(b.answer.wait_for(kCancelAnswers + kMargin), std::future_status::ready)
      << "the second statement had not answered its own cancel";
  const ServeAnswer second = b.answer.get();
  EXPECT_EQ(run_error_kind(second), "cancelled") << second.body.substr(0, 300);
}

// An engine that declares no transactions answers Begin `unsupported`, in
// a sentence naming the engine, sends its peer nothing for it, and the
// session stays without one.
void EngineContract::begin_without_transactions() {
  std::unique_ptr<CountingRelay> relay;
  const std::string sid = open_own_peer(&relay);
  ASSERT_FALSE(sid.empty());
  ASSERT_GE(relay->connections(), 1u) << "the session did not reach its peer through the relay";
  ASSERT_GT(relay->client_bytes(), 0u) << "connect sent the peer nothing: the count would prove nothing";
  const std::optional<bool> tx = declares_transactions();
  ASSERT_TRUE(tx.has_value()) << "list_engines does not declare the kind's transactions";
  ASSERT_FALSE(*tx) << "the kind declares transactions: its table entry is wrong";
  const std::size_t sent_before = relay->client_bytes();
  const std::size_t connections_before = relay->connections();
  auto begun = transaction(sid, "begin");
  ASSERT_TRUE(begun);
  EXPECT_EQ(relay->client_bytes() - sent_before, 0u) << "Begin sent the peer bytes";
  EXPECT_EQ(relay->connections() - connections_before, 0u) << "Begin opened a connection to the peer";
  EXPECT_EQ(begun->kind(), "unsupported") << begun->body.substr(0, 300);
  EXPECT_NE(begun->message().find(core::engine_descriptor(GetParam().kind).name), std::string::npos)
      << begun->body.substr(0, 300);
  // Nothing was opened: Commit has nothing to end.
  auto commit = transaction(sid, "commit");
  ASSERT_TRUE(commit);
  EXPECT_NE(commit->status, 200u) << commit->body.substr(0, 300);
}

// Begin, a write, Rollback: the row is gone.
void EngineContract::rollback_leaves_no_row() {
  const EngineRow& row = row_of(GetParam().kind);
  // Kinds that share a server, and runs that share it, each use a table of their own.
  const std::string table = "zv_contract_rb_" + std::string(core::engine_kind_name(GetParam().kind)) + "_" +
                            std::to_string(::getpid());
  const auto sql = [&](std::string_view text) {
    std::string out(text);
    out.replace(out.find("zv_contract_rb"), 14, table);
    return out;
  };
  const std::string sid = open_own_peer();
  ASSERT_FALSE(sid.empty());
  const std::optional<bool> tx = declares_transactions();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(*tx) << "the kind declares no transactions: its table entry is wrong";
  (void)drop(sid, sql(row.drop));
  auto made = run(sid, sql(row.create));
  ASSERT_TRUE(made);
  ASSERT_EQ(run_error_kind(*made), "") << made->body.substr(0, 300);

  auto begun = transaction(sid, "begin");
  ASSERT_TRUE(begun);
  ASSERT_EQ(begun->status, 200u) << begun->body.substr(0, 300);
  auto wrote = run(sid, sql(row.insert));
  ASSERT_TRUE(wrote);
  EXPECT_EQ(run_error_kind(*wrote), "") << wrote->body.substr(0, 300);
  {
    const core::json::Value* v = wrote->value.is_object() ? wrote->value.find("value") : nullptr;
    const core::json::Value* from = v && v->is_object() ? v->find("tx_from") : nullptr;
    ASSERT_TRUE(from && from->is_string()) << wrote->body.substr(0, 300);
    EXPECT_EQ(from->as_string(), follows_statements(GetParam().kind) ? "statements" : "server")
        << "where the tab's transaction state comes from, after a write inside Begin's transaction";
  }
  auto undone = transaction(sid, "rollback");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->status, 200u) << undone->body.substr(0, 300);

  auto counted = run(sid, sql(row.count));
  ASSERT_TRUE(counted);
  ASSERT_EQ(run_error_kind(*counted), "") << counted->body.substr(0, 300);
  EXPECT_EQ(first_cell(*counted), "0") << "the rolled-back row stayed: " << counted->body.substr(0, 300);
  (void)drop(sid, sql(row.drop));
}

// A peer's oversized answer at Test Connection ends with a short error and
// no more than 64 MiB of growth of the server.
void EngineContract::hostile_answer(HostileMode mode) {
  const EngineKind k = GetParam().kind;
  HostilePeer peer({.mode = mode,
                    .transport = row_of(k).wire == Wire::http ? HostileTransport::http : HostileTransport::tcp});
  const core::ConnConfig config = hostile_config(k, peer.port());
  start();
  ASSERT_FALSE(token_.empty());
  // What the server holds once serving, so that growth is the answer's.
  ASSERT_TRUE(ipc_within("list_engines", "{}", 30s));
  reset_server_peak();
  const double before = server_peak_mib();

  std::chrono::milliseconds took{};
  auto tested = ipc_within("test_connection", R"({"draft":)" + draft_of(config, "zv-secret") + "}",
                           120s, &took);
  ASSERT_TRUE(tested) << "test_connection against the peer had not answered after " << took.count() << " ms";
  EXPECT_NE(tested->status, 200u) << tested->body.substr(0, 300);
  EXPECT_LT(tested->message().size(), kShortMessage) << tested->message().substr(0, 300);
  EXPECT_LT(tested->body.size(), 4 * kShortMessage) << tested->body.substr(0, 300);
  const double growth = server_peak_mib() - before;
  // The plain tree's bound: a sanitizer's allocator keeps up to 256 MiB of
  // freed blocks, and these cases read and free far more than the hostile
  // contract's.
  if (!kSanitized) {
    EXPECT_LE(growth, kGrowthMiB) << "the server grew " << growth << " MiB";
  }
}

// A page token that never advances: each road that follows one ends with a
// short error, and the server grows no more than 64 MiB over them all.
// The kind's fake started here behind what a compressing relay does: every
// answer gzip-coded, with the Content-Length of the coded body.
void EngineContract::compressed_answer() {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok) << "the test certificates could not be made";
  start();
  ASSERT_FALSE(token_.empty());
  const std::string file = (dir_ / "compressed.sqlite").string();
  std::string why;
  std::shared_ptr<void> fake;
  core::ConnConfig config;
  if (GetParam().kind == EngineKind::libsql) {
    fake_libsql::Config c;
    c.db_file = file;
    c.token = "zv-secret";
    c.cert_file = pki.cert;
    c.key_file = pki.key;
    c.gzip_answers = true;
    std::shared_ptr<fake_libsql::FakeLibsql> f = fake_libsql::FakeLibsql::start(c, &why);
    ASSERT_TRUE(f) << why;
    config = hostile_config(GetParam().kind, f->port(), pki.ca);
    fake = std::move(f);
  } else {
    fake_d1::Config c;
    c.account_id = "0123456789abcdef0123456789abcdef";
    c.token = "zv-secret";
    c.databases = {{"5f0e4a3c-0000-4000-8000-00000000c0de", "zv", file}};
    c.cert_file = pki.cert;
    c.key_file = pki.key;
    c.gzip_answers = true;
    std::shared_ptr<fake_d1::FakeD1> f = fake_d1::FakeD1::start(c, &why);
    ASSERT_TRUE(f) << why;
    config = hostile_config(GetParam().kind, f->port(), pki.ca);
    config.database = c.databases[0].uuid;
    fake = std::move(f);
  }
  config.connect_timeout_secs = 10;
  auto tested = ipc_within("test_connection", R"({"draft":)" + draft_of(config, "zv-secret") + "}", 60s);
  ASSERT_TRUE(tested);
  EXPECT_EQ(tested->status, 200u) << tested->body.substr(0, 400);
  const std::string sid = connect(config, "zv-secret");
  ASSERT_FALSE(sid.empty());
  auto ran = run(sid,
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
                 "SELECT x, 'row ' || x AS label FROM c");
  ASSERT_TRUE(ran);
  EXPECT_EQ(run_error_kind(*ran), "") << ran->body.substr(0, 400);
  EXPECT_NE(ran->body.find(R"("row 1")"), std::string::npos) << ran->body.substr(0, 400);
}

std::optional<std::vector<std::int64_t>> EngineContract::listed_pids(const std::string& sid) {
  const HeldWatch& watch = row_of(GetParam().kind).watch;
  if (watcher_.empty()) watcher_ = connect_saved(connection_id_);
  if (watcher_.empty()) return std::nullopt;
  auto snap = ipc_within("monitor_snapshot",
                         R"({"sessionId":")" + watcher_ + R"(","longRunningSecs":1})", 30s);
  if (!snap) {
    ADD_FAILURE() << "monitor_snapshot did not answer";
    return std::nullopt;
  }
  if (snap->kind() == "unsupported") return std::nullopt;
  const core::json::Value* processes =
      snap->value.is_object() ? snap->value.find("processes") : nullptr;
  if (!processes || !processes->is_array()) {
    ADD_FAILURE() << "monitor_snapshot: " << snap->body.substr(0, 400);
    return std::nullopt;
  }
  std::vector<std::int64_t> pids;
  for (const core::json::Value& p : processes->items()) {
    const core::json::Value* pid = p.find("pid");
    const core::json::Value* owner = p.find("session_id");
    const std::string text = core::json::to_string(p);
    const bool own = owner && owner->is_string() && owner->as_string() == sid;
    const bool holds = !watch.marker.empty() && text.find(watch.marker) != std::string::npos &&
                       text.find(watch.also) != std::string::npos;
    if (pid && pid->is_integer() && (own || holds)) pids.push_back(pid->as_int64());
  }
  peer_said_ = snap->body.substr(0, 1500);
  return pids;
}

std::optional<bool> EngineContract::lists_any(const std::vector<std::int64_t>& pids) {
  auto snap = ipc_within("monitor_snapshot",
                         R"({"sessionId":")" + watcher_ + R"(","longRunningSecs":1})", 30s);
  const core::json::Value* processes =
      snap && snap->value.is_object() ? snap->value.find("processes") : nullptr;
  if (!processes || !processes->is_array()) {
    peer_said_ = snap ? snap->body.substr(0, 400) : "monitor_snapshot did not answer";
    return std::nullopt;
  }
  peer_said_ = snap->body.substr(0, 1500);
  for (const core::json::Value& p : processes->items()) {
    const core::json::Value* pid = p.find("pid");
    if (!pid || !pid->is_integer()) continue;
    for (const std::int64_t gone : pids)
      if (pid->as_int64() == gone) return true;
  }
  return false;
}

std::vector<std::shared_future<std::optional<ServeAnswer>>> EngineContract::in_flight(
    const std::string& sid) {
  const std::string quick = quoted(row_of(GetParam().kind).quick);
  const auto send = [this](std::string command, std::string body) {
    return std::async(std::launch::async,
                      [this, command = std::move(command), body = std::move(body)] {
                        return ipc_within(command, body, kPeerShows);
                      })
        .share();
  };
  return {send("list_children", R"({"sessionId":")" + sid + R"("})"),
          send("run_sql", R"({"sessionId":")" + sid + R"(","sql":)" + quick + "}")};
}

// How long a close may take: the wait for the server to drop the session
// (5 s), with the margin.
constexpr auto kCloseAnswers = 5s + kMargin;

// A statement the peer holds, then disconnect at once, alone or with other
// commands of the session in flight: as soon as disconnect has answered, the
// peer runs the statement no more and lists no process of the closed session,
// and every command of the session has answered.
void EngineContract::close_ends_held() {
  const EngineRow& row = row_of(GetParam().kind);
  const struct {
    std::string_view name;
    bool beside;
  } rounds[] = {{"disconnect at once", false}, {"disconnect with commands in flight", true}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    Held h;
    ASSERT_TRUE(open_holder(h));
    const HeldGuard guard{{&h}, pid_};
    start_hold(h);
    ASSERT_TRUE(wait_held({&h}, 1)) << peer_said_;
    const std::optional<std::vector<std::int64_t>> listed = listed_pids(h.sid);
    if (listed && row.watch.how == Watch::monitor) {
      ASSERT_FALSE(listed->empty()) << "the session list shows no process of the holder: "
                                    << peer_said_;
    }
    std::vector<std::shared_future<std::optional<ServeAnswer>>> beside;
    if (round.beside) beside = in_flight(h.sid);

    std::chrono::milliseconds took{};
    auto closed = ipc_within("disconnect", R"({"sessionId":")" + h.sid + R"("})", kCloseAnswers,
                             &took);
    ASSERT_TRUE(closed) << "disconnect of a held session had not answered after " << took.count()
                        << " ms";
    EXPECT_EQ(closed->status, 200u) << closed->body.substr(0, 300);
    // Read at once: it is gone when disconnect answers. A relay sees only
    // what was sent, and a peer that runs a statement on past its client
    // (keeps_running) lists it until its own time-out: those kinds are held
    // to the session list and the statement's answer.
    if (sees_peer_stop(row)) {
      const std::optional<int> still = held_count({&h});
      ASSERT_TRUE(still) << peer_said_;
      EXPECT_EQ(*still, 0) << "the peer still runs the closed session's statement: "
                           << peer_said_;
    }
    if (listed && !listed->empty()) {
      const std::optional<bool> shown = lists_any(*listed);
      ASSERT_TRUE(shown) << peer_said_;
      EXPECT_FALSE(*shown) << "the peer still lists the closed session: " << peer_said_;
    }
    ASSERT_EQ(h.answer.wait_for(kCancelAnswers + kMargin), std::future_status::ready)
        << "the held statement had not answered after its session was closed";
    const ServeAnswer ended = h.answer.get();
    EXPECT_TRUE(ended.status != 200u || run_error_kind(ended) != "")
        << "the held statement answered as if it had run: " << ended.body.substr(0, 300);
    for (const auto& f : beside) EXPECT_TRUE(f.get()) << "a command of the closed session hung";
    if (::testing::Test::HasFailure()) return;
  }
}

// Begin and a write, then disconnect at once, alone or with other commands
// of the session in flight: as soon as disconnect has answered, another
// session sees no row, and its own writes to the table wait for no lock.
void EngineContract::close_rolls_back() {
  const EngineRow& row = row_of(GetParam().kind);
  const std::string table = "zv_contract_cr_" + std::string(core::engine_kind_name(GetParam().kind)) +
                            "_" + std::to_string(::getpid());
  const auto sql = [&](std::string_view text) {
    std::string out(text);
    out.replace(out.find("zv_contract_rb"), 14, table);
    return out;
  };
  const std::string observer = open_own_peer();
  ASSERT_FALSE(observer.empty());
  (void)drop(observer, sql(row.drop));
  auto made = run(observer, sql(row.create));
  ASSERT_TRUE(made);
  ASSERT_EQ(run_error_kind(*made), "") << made->body.substr(0, 300);
  const struct {
    std::string_view name;
    bool beside;
  } rounds[] = {{"disconnect at once", false}, {"disconnect with commands in flight", true}};
  int own_rows = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    const std::string sid = connect_saved(connection_id_);
    ASSERT_FALSE(sid.empty());
    auto begun = transaction(sid, "begin");
    ASSERT_TRUE(begun);
    ASSERT_EQ(begun->status, 200u) << begun->body.substr(0, 300);
    auto wrote = run(sid, sql(row.insert));
    ASSERT_TRUE(wrote);
    ASSERT_EQ(run_error_kind(*wrote), "") << wrote->body.substr(0, 300);
    std::vector<std::shared_future<std::optional<ServeAnswer>>> beside;
    if (round.beside) beside = in_flight(sid);

    std::chrono::milliseconds took{};
    auto closed =
        ipc_within("disconnect", R"({"sessionId":")" + sid + R"("})", kCloseAnswers, &took);
    ASSERT_TRUE(closed) << "disconnect in a transaction had not answered after " << took.count()
                        << " ms";
    EXPECT_EQ(closed->status, 200u) << closed->body.substr(0, 300);
    auto counted = run(observer, sql(row.count), kCloseAnswers);
    ASSERT_TRUE(counted) << "the count waited past " << kCloseAnswers.count() << " s";
    EXPECT_EQ(first_cell(*counted), std::to_string(own_rows))
        << "the closed session's row stayed: " << counted->body.substr(0, 300);
    // A lock the closed transaction kept would hold this write.
    auto own = run(observer, sql(row.insert), kCloseAnswers);
    ASSERT_TRUE(own) << "another session's write waited past " << kCloseAnswers.count() << " s";
    EXPECT_EQ(run_error_kind(*own), "") << own->body.substr(0, 300);
    ++own_rows;
    for (const auto& f : beside) EXPECT_TRUE(f.get()) << "a command of the closed session hung";
    if (::testing::Test::HasFailure()) break;
  }
  // The drop takes the table whole: it too would wait for a lock left behind.
  auto dropped = drop(observer, sql(row.drop), kCloseAnswers);
  EXPECT_TRUE(dropped) << "the drop waited past " << kCloseAnswers.count() << " s";
  if (dropped) {
    EXPECT_TRUE(has_outcome(*dropped)) << dropped->body.substr(0, 300);
    EXPECT_EQ(run_error_kind(*dropped), "") << dropped->body.substr(0, 300);
  }
}

// What each relay of the close table does once its command is in flight.
constexpr std::array<std::pair<RelayMode, std::string_view>, 5> kCloseModes = {{
    {RelayMode::silent, "silent"},
    {RelayMode::never_closes, "never closes"},
    {RelayMode::reset, "reset"},
    {RelayMode::refuse_new, "the cancel's connection refused"},
    {RelayMode::hold_new, "the cancel's connection never answered"},
}};

// The threads (by name) and the descriptors (by what they name) of process `pid`.
struct ProcessHolds {
  std::multiset<std::string> threads, fds;
  // What `later` holds beyond this, for a failure's message.
  std::string beyond(const ProcessHolds& later) const {
    std::string out;
    for (const auto* pair : {&threads, &fds}) {
      const auto& mine = *pair;
      const auto& theirs = pair == &threads ? later.threads : later.fds;
      std::vector<std::string> extra;
      std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                          std::back_inserter(extra));
      for (const std::string& e : extra) out += (pair == &threads ? " thread " : " fd ") + e + ";";
    }
    return out;
  }
};
ProcessHolds process_holds(pid_t pid) {
  ProcessHolds out;
  std::error_code ec;
  const std::string proc = "/proc/" + std::to_string(pid);
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    out.threads.insert(name);
  }
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link;
    out.fds.insert(std::filesystem::read_symlink(it->path(), link).string());
  }
  return out;
}

// The close table: every way the peer can fail a close (kCloseModes) x
// every command that can be in flight at it (kCloseCommands). Each cell has
// its own relay in front of the kind's peer and its own session through it;
// the cells run at once. Once the cell's command is in flight, its relay
// turns hostile and the session is closed: disconnect and the command answer
// within the close deadline and 1 s, another session answers meanwhile, the
// cancel (where it takes a connection of its own) went out once, and the
// serve process's threads and descriptors are back within 1 s.
void EngineContract::close_hostile_peer() {
  const EngineRow& row = row_of(GetParam().kind);
  // The watch and the other session reach the peer itself.
  const std::string direct = open_own_peer();
  ASSERT_FALSE(direct.empty());
  const std::string direct_id = connection_id_;
  watcher_ = connect_saved(direct_id);
  ASSERT_FALSE(watcher_.empty());
  // Both have run a statement, so that what a session starts at its first
  // (a watchdog's thread) is in the count before.
  ASSERT_TRUE(run(direct, row.quick, 30s));
  ASSERT_TRUE(run(watcher_, row.quick, 30s));
  // The watch has looked once too: a monitor may open connections of its
  // own at its first poll (the Redis family's on the monitor's database,
  // Neo4j's pool of readers).
  (void)held_count({});
  const ProcessHolds before = process_holds(pid_);

  struct Cell {
    RelayMode mode = RelayMode::pass;
    std::string_view mode_name;
    CloseCommand command = CloseCommand::statement;
    std::unique_ptr<HostileRelay> relay;
    std::string sid;
    std::size_t bytes_before = 0;
    std::size_t connections_before = 0;
    std::shared_future<ServeAnswer> answer;
    std::shared_future<ServeAnswer> closed;
    Clock::time_point close_sent;
    // The held statement, its tag marked as this cell's where it has one.
    std::string hold;
    std::string tag;
    std::string name() const {
      return std::string(mode_name) + " x " +
             std::string(kCloseCommandNames[static_cast<std::size_t>(command)]);
    }
  };
  std::vector<Cell> cells;
  for (const auto& [mode, mode_name] : kCloseModes)
    for (const CloseCommand c : kCloseCommands)
      if (!row.close_not_run.contains(c)) {
        Cell& cell = cells.emplace_back();
        cell.mode = mode;
        cell.mode_name = mode_name;
        cell.command = c;
        cell.hold = row.hold;
        if (const std::size_t at = cell.hold.find(ZV_HOLD_TAG); at != std::string::npos) {
          cell.tag = ZV_HOLD_TAG "-c" + std::to_string(cells.size()) + "-";
          cell.hold.replace(at, std::string_view(ZV_HOLD_TAG).size(), cell.tag);
        }
      }
  // A call of the closed session that never answers holds its thread: the
  // server goes first on a failure, so that every call returns.
  struct Guard {
    std::vector<Cell>* cells;
    pid_t pid;
    ~Guard() {
      for (const Cell& c : *cells)
        for (const auto* f : {&c.answer, &c.closed})
          if (f->valid() && f->wait_for(0ms) != std::future_status::ready && pid > 0)
            ::kill(pid, SIGKILL);
    }
  } guard{&cells, pid_};
  const auto send = [this](std::string command, std::string body) {
    return std::async(std::launch::async,
                      [this, command = std::move(command), body = std::move(body)] {
                        try {
                          return ipc(command, body);
                        } catch (...) {
                          return ServeAnswer{0, {}, "the command channel broke"};
                        }
                      })
        .share();
  };
  const auto session = [](const std::string& sid) { return R"({"sessionId":")" + sid + R"(",)"; };

  // Each cell's session through its relay, and its command started.
  int holds = 0;
  for (Cell& cell : cells) {
    // BigQuery is reached at its endpoint property, not at host and port.
    const bool by_endpoint = GetParam().kind == EngineKind::bigquery;
    cell.relay = std::make_unique<HostileRelay>(by_endpoint ? port_of("ZV_BIGQUERY_PORT")
                                                            : peer_->config.port);
    ASSERT_NE(cell.relay->port(), 0) << "the relay cannot listen on loopback";
    Peer through = *peer_;
    if (by_endpoint)
      through.config.properties["endpoint"] =
          "https://" + env_or("ZV_BIGQUERY_HOST") + ":" + std::to_string(cell.relay->port());
    else
      through.config.port = cell.relay->port();
    cell.sid = connect(through.config, through.password);
    connection_id_ = direct_id;
    ASSERT_FALSE(cell.sid.empty()) << cell.name();
    cell.bytes_before = cell.relay->client_bytes();
    switch (cell.command) {
      case CloseCommand::statement:
        cell.answer = send("run_sql", session(cell.sid) + R"("sql":)" + zv::testing::quoted(cell.hold) + "}");
        ++holds;
        break;
      case CloseCommand::export_: {
        const std::string file = (dir_ / ("close-" + std::to_string(cells.size()) + "-" +
                                          std::to_string(&cell - cells.data()) + ".csv"))
                                     .string();
        cell.answer =
            send("export_data", session(cell.sid) + R"("source":{"type":"query","sql":)" +
                                    zv::testing::quoted(row.hold) + R"(},"format":"csv","path":)" +
                                    zv::testing::quoted(file) + R"(,"jobId":"close-)" +
                                    std::to_string(&cell - cells.data()) + R"("})");
        ++holds;
        break;
      }
      case CloseCommand::cursor: {
        ASSERT_FALSE(row.paging.empty()) << "the table names no paging read";
        const std::optional<ServeAnswer> first = run(cell.sid, row.paging, 30s);
        ASSERT_TRUE(first) << cell.name() << ": the first page did not answer";
        const core::json::Value* v =
            first->value.is_object() ? first->value.find("value") : nullptr;
        const core::json::Value* o = v ? v->find("outcomes") : nullptr;
        const core::json::Value* more = o && o->is_array() && !o->items().empty()
                                            ? o->items()[0].find("can_fetch_more")
                                            : nullptr;
        ASSERT_TRUE(more && more->is_bool() && more->as_bool())
            << cell.name()
            << ": the paging read has no further page: " << first->body.substr(0, 300);
        break;
      }
      case CloseCommand::monitor:
        break;
    }
  }
  // In flight: each statement's request passed its relay unanswered, and the
  // peer's own watch, where it has one, runs them all.
  const auto until = Clock::now() + kPeerShows;
  for (Cell& cell : cells) {
    if (!cell.answer.valid()) continue;
    while (Clock::now() < until && cell.relay->client_bytes() == cell.bytes_before &&
           cell.answer.wait_for(0ms) != std::future_status::ready)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(cell.answer.wait_for(0ms), std::future_status::ready)
        << cell.name()
        << ": the peer did not hold the command: " << cell.answer.get().body.substr(0, 300);
    ASSERT_GT(cell.relay->client_bytes(), cell.bytes_before)
        << cell.name() << ": the command sent nothing within " << kPeerShows.count() << " s";
  }
  if (row.watch.how == Watch::statement || row.watch.how == Watch::monitor ||
      row.watch.how == Watch::fake_count) {
    bool shown = false;
    while (!shown && Clock::now() < until) {
      const std::optional<int> n = held_count({});
      shown = n && *n >= holds;
      if (!shown) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(shown) << "the peer did not show the " << holds
                       << " held statements: " << peer_said_;
  }

  // The relays turn; the reads and the monitor's polls are sent into them.
  for (Cell& cell : cells) {
    cell.connections_before = cell.relay->connections();
    cell.relay->set_mode(cell.mode);
    if (cell.command == CloseCommand::cursor) {
      cell.answer = send("fetch_more", session(cell.sid) + R"("limit":100000})");
    } else if (cell.command == CloseCommand::monitor) {
      cell.answer = send("monitor_snapshot", session(cell.sid) + R"("longRunningSecs":1})");
    }
  }
  // Not a bound: the reads and polls are let reach their peer (an answer
  // first is fine too, the close is then of an open result).
  for (const Cell& cell : cells)
    (void)cell.answer.wait_for(
        cell.command == CloseCommand::cursor || cell.command == CloseCommand::monitor ? 300ms
                                                                                      : 0ms);
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::kCloseDeadline) + 1s;
  for (Cell& cell : cells) {
    cell.close_sent = Clock::now();
    cell.closed = send("disconnect", R"({"sessionId":")" + cell.sid + R"("})");
  }
  const std::optional<ServeAnswer> other = run(direct, row.quick, bound);
  ASSERT_TRUE(other) << "another session did not answer while the closes waited";
  EXPECT_EQ(run_error_kind(*other), "") << other->body.substr(0, 300);
  Clock::time_point last = Clock::now();
  for (Cell& cell : cells) {
    SCOPED_TRACE(cell.name());
    const bool closed =
        cell.closed.wait_until(cell.close_sent + bound) == std::future_status::ready;
    EXPECT_TRUE(closed) << "disconnect had not answered within the close deadline and 1 s";
    if (closed) {
      EXPECT_EQ(cell.closed.get().status, 200u) << cell.closed.get().body.substr(0, 300);
    }
    const bool ended = cell.answer.wait_until(cell.close_sent + bound) == std::future_status::ready;
    EXPECT_TRUE(ended)
        << "the command in flight had not answered within the close deadline and 1 s";
    last = std::max(last, Clock::now());
    // Reset ends the statement before the close, which then has none to cancel.
    if (row.cancel_connects && cell.command == CloseCommand::statement &&
        cell.mode != RelayMode::reset) {
      EXPECT_EQ(cell.relay->connections() - cell.connections_before, 1u)
          << "the close's cancel was not sent exactly once";
    }
  }
  // Where the cancel reaches the peer (a relay that only never closes), the
  // peer runs the closed sessions' statements no more once they answered.
  if (row.watch.how == Watch::statement) {
    const std::optional<ServeAnswer> seen = run(watcher_, row.watch.text, 30s);
    ASSERT_TRUE(seen && run_error_kind(*seen) == "") << "the watching statement did not answer";
    const std::string running = result_rows(*seen);
    for (const Cell& cell : cells) {
      if (cell.mode != RelayMode::never_closes || cell.tag.empty() || !cell.answer.valid()) continue;
      EXPECT_EQ(running.find(cell.tag), std::string::npos)
          << cell.name() << ": the peer still runs the closed session's statement: "
          << running.substr(0, 1500);
    }
  }
  if (::testing::Test::HasFailure()) return;
  ProcessHolds after = process_holds(pid_);
  while ((after.threads.size() > before.threads.size() || after.fds.size() > before.fds.size()) &&
         Clock::now() < last + 1s) {
    std::this_thread::sleep_for(10ms);
    after = process_holds(pid_);
  }
  EXPECT_LE(after.threads.size(), before.threads.size())
      << "the server's threads were not back within 1 s:" << before.beyond(after);
  EXPECT_LE(after.fds.size(), before.fds.size())
      << "the server's descriptors were not back within 1 s:" << before.beyond(after);
  for (Cell& cell : cells) cell.relay->stop();
  // The peer does not see a statement's client go: what the relay held is
  // ended here, so that the next held case sees only its own. The other
  // kinds' peers end it once the relays have closed their connections (the
  // fake SQL Server among them), or run it to its own end (keeps_running).
  if (!sees_peer_stop(row)) return;
  const bool pg = row.watch.text.find("pg_stat_activity") != std::string_view::npos;
  const bool my = row.watch.text.find("PROCESSLIST") != std::string_view::npos;
  const bool vertica = GetParam().kind == EngineKind::vertica;
  if (row.watch.how == Watch::fake_count) {
    // /_zv/held?text=... names the text the fake's release takes.
    std::string release(row.watch.text);
    release.replace(0, release.find('?'), "/_zv/release");
    (void)fake_says(row.watch.marker, release, true);
  } else if (row.watch.how == Watch::monitor) {
    kill_listed(direct);
  } else if (pg) {
    (void)run(direct,
              "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
              "AND query LIKE '%' || 'zv-contract' || '-hold%'");
  } else if (my || vertica) {
    auto ids = run(direct,
                   vertica ? "SELECT session_id, statement_id FROM v_monitor.sessions WHERE "
                             "session_id <> current_session() AND current_statement LIKE '%' || "
                             "'zv-contract' || '-hold%'"
                           : "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> "
                             "CONNECTION_ID() AND INFO LIKE CONCAT('%', 'zv-contract', '-hold%')");
    if (ids) {
      const core::json::Value* v = ids->value.is_object() ? ids->value.find("value") : nullptr;
      const core::json::Value* o = v ? v->find("outcomes") : nullptr;
      const core::json::Value* rows =
          o && o->is_array() && !o->items().empty() && o->items()[0].find("result")
              ? o->items()[0].find("result")->find("rows")
              : nullptr;
      for (const core::json::Value& r :
           rows && rows->is_array() ? rows->items() : std::vector<core::json::Value>{}) {
        const auto text = [&](std::size_t i) -> std::optional<std::string> {
          const core::json::Value* cell =
              r.is_array() && r.items().size() > i ? &r.items()[i] : nullptr;
          const core::json::Value* id = cell && cell->is_object() ? cell->find("value") : cell;
          if (!id) return std::nullopt;
          return id->is_string() ? id->as_string() : core::json::to_string(*id);
        };
        if (vertica && text(0) && text(1)) {
          (void)run(direct, "SELECT INTERRUPT_STATEMENT('" + *text(0) + "', " + *text(1) + ")");
        } else if (!vertica && text(0)) {
          (void)run(direct, "KILL QUERY " + *text(0));
        }
      }
    }
  }
  EXPECT_TRUE(wait_released({}, 0)) << "the relays' held statements stayed: " << peer_said_;
}

void EngineContract::repeating_page_token() {
  const EngineKind k = GetParam().kind;
  start();
  ASSERT_FALSE(token_.empty());
  std::string why;
  std::optional<RepeatingPeer> peer = repeating_peer(k, dir_, &why);
  ASSERT_TRUE(peer) << "the kind's fake did not start with its page token repeating: " << why;
  ASSERT_TRUE(ipc_within("list_engines", "{}", 30s));
  reset_server_peak();
  const double before = server_peak_mib();
  const std::string sid = connect(peer->config, peer->password);
  ASSERT_FALSE(sid.empty()) << "sign-in and catalogue must be answered as the fake answers them";
  const std::string s = R"({"sessionId":")" + sid + R"(",)";

  // Each answer comes within the bound; its error, if any, is short.
  const auto ask = [&](std::string_view road, const std::string& command,
                       const std::string& body) -> std::optional<std::string> {
    std::chrono::milliseconds took{};
    auto a = ipc_within(command, body, 90s, &took);
    if (!a) {
      ADD_FAILURE() << road << " had not ended after " << took.count() << " ms";
      return std::string("no answer");
    }
    std::optional<std::string> error = road_error(*a);
    if (error) {
      EXPECT_LT(error->size(), kShortMessage) << road << ": " << error->substr(0, 300);
      std::cout << "[ contract ] " << road << ": " << error->substr(0, 200) << "\n";
    }
    last_ = std::move(*a);
    return error;
  };

  // The table list: the explorer's tree, three levels down.
  bool list_failed = false;
  std::vector<std::string> parents = {""};
  for (int depth = 0; depth < 3 && !parents.empty() && !list_failed; ++depth) {
    std::vector<std::string> next;
    for (const std::string& parent : parents) {
      const std::string body =
          parent.empty() ? R"({"sessionId":")" + sid + R"("})" : s + R"("parent":)" + parent + "}";
      if (ask("the table list", "list_children", body)) {
        list_failed = true;
        break;
      }
      if (!last_.value.is_array()) continue;
      for (const core::json::Value& node : last_.value.items()) {
        const core::json::Value* more = node.find("expandable");
        if (more && more->is_bool() && more->as_bool() && next.size() < 6)
          next.push_back(core::json::to_string(node));
      }
    }
    parents = std::move(next);
  }
  if (peer->list_follows) {
    EXPECT_TRUE(list_failed) << "a table list whose token never advances passed";
  }
  if (list_failed) expect_page_error("the table list");

  // The editor: run_sql, then fetch_more while it says there is more.
  if (!peer->select.empty()) {
    bool failed =
        ask("run_sql", "run_sql", s + R"("sql":)" + zv::testing::quoted(peer->select) + "}")
            .has_value();
    const auto can_fetch = [&] {
      const core::json::Value* v = last_.value.is_object() ? last_.value.find("value") : nullptr;
      const core::json::Value* o = v ? v->find("outcomes") : nullptr;
      if (!o || !o->is_array() || o->items().empty()) return false;
      const core::json::Value* more = o->items()[0].find("can_fetch_more");
      return more && more->is_bool() && more->as_bool();
    };
    // Bounded: a read that never ends is what the case is to catch.
    bool more = !failed && can_fetch();
    for (int page = 0; page < 50 && more && !failed; ++page) {
      failed = ask("fetch_more", "fetch_more", s + R"("limit":500})").has_value();
      const core::json::Value* has =
          last_.value.is_object() ? last_.value.find("has_more") : nullptr;
      more = has && has->is_bool() && has->as_bool();
    }
    if (peer->run_follows) {
      EXPECT_TRUE(failed) << "a read whose token never advances passed";
    }
    if (failed) expect_page_error("run_sql/fetch_more");
  }

  // The table grid, or the document browser of a document engine.
  if (peer->grid) {
    EXPECT_TRUE(ask("the table grid", "table_page",
                    s + R"("request":{"object":)" + peer->object + R"(,"offset":0,"limit":100}})"))
        << "a grid read whose token never advances passed: " << last_.body.substr(0, 300);
    expect_page_error("the table grid");
  }
  if (peer->documents) {
    const std::string request = R"("request":{"object":)" + peer->object + R"(,"sort":)" +
                                zv::testing::quoted(peer->sort) + R"(,"limit":2)";
    const std::string first =
        peer->first_cursor.empty() ? "" : R"(,"cursor":)" + zv::testing::quoted(peer->first_cursor);
    bool failed =
        ask("the document browser", "documents_find", s + request + first + "}}").has_value();
    for (int page = 0; page < 20 && !failed; ++page) {
      const core::json::Value* next = last_.value.is_object() ? last_.value.find("next") : nullptr;
      if (!next || !next->is_string()) break;
      failed = ask("the document browser", "documents_find",
                   s + request + R"(,"cursor":)" + zv::testing::quoted(next->as_string()) + "}}")
                   .has_value();
    }
    EXPECT_TRUE(failed) << "a browse whose token never advances passed: "
                        << last_.body.substr(0, 300);
    expect_page_error("the document browser");
  }

  // An export reads to the end in one call: of a statement, and of the
  // table (the grid's rows, or a document engine's whole collection).
  if (!peer->export_sql.empty()) {
    const std::vector<std::pair<std::string_view, std::string>> sources = {
        {"the export of a statement",
         R"({"type":"query","sql":)" + zv::testing::quoted(peer->export_sql) + "}"},
        {"the export of a table", R"({"type":"table","object":)" + peer->object + "}"}};
    for (const auto& [road, source] : sources) {
      const std::string file = (dir_ / "loop.csv").string();
      EXPECT_TRUE(ask(road, "export_data",
                      s + R"("source":)" + source + R"(,"format":"csv","path":)" +
                          zv::testing::quoted(file) + R"(,"jobId":"loop"})"))
          << road << " whose token never advances passed: " << last_.body.substr(0, 300);
      expect_page_error(road);
      EXPECT_FALSE(std::filesystem::exists(file))
          << road << ": the failed export left its file behind";
    }
  }

  const double growth = server_peak_mib() - before;
  // The plain tree's bound: a sanitizer's allocator keeps up to 256 MiB of
  // freed blocks, and these cases read and free far more than the hostile
  // contract's.
  if (!kSanitized) {
    EXPECT_LE(growth, kGrowthMiB) << "the server grew " << growth << " MiB";
  }
}

// The held cases read the peer's list of running statements, which shows
// every client's: the contract's held cases on one peer take turns, across
// the test processes that run at once. The lock goes with the process.
class PeerTurn {
 public:
  explicit PeerTurn(EngineKind k) {
    std::string missing;
    const std::optional<Peer> peer = own_peer(k, {}, &missing);
    std::string key = peer && peer->config.port != 0
                          ? peer->config.host + "-" + std::to_string(peer->config.port)
                          : std::string(core::engine_kind_name(k));
    for (char& c : key)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const char* dir = std::getenv("ZV_PEER_DIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/zv-contract-holds-" + key + ".lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << path;
  }
  ~PeerTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerTurn(const PeerTurn&) = delete;
  PeerTurn& operator=(const PeerTurn&) = delete;

 private:
  int fd_ = -1;
};

TEST_P(EngineContract, Holds) {
  const Param p = GetParam();
  const EngineRow& row = row_of(p.kind);
  ASSERT_EQ(row.kind, p.kind) << "the table has no row for the kind";
  if (auto why = row.not_run.find(p.which); why != row.not_run.end()) {
    ASSERT_FALSE(why->second.empty());
    RecordProperty("not_run", std::string(why->second));
    std::cout << "[ contract ] " << core::engine_kind_name(p.kind) << " "
              << kCaseNames[static_cast<std::size_t>(p.which)] << " not run: " << why->second << "\n";
    return;
  }
  if (!std::getenv("ZV_KEYRING_BUS")) ZV_PEER_SKIP() << "the keyring peer (ZV_KEYRING_BUS) keeps the saved passwords";
  std::optional<PeerTurn> turn;
  if (p.which == Case::cancel_held || p.which == Case::explorer_while_held ||
      p.which == Case::cancel_own_only || p.which == Case::close_ends_held ||
      p.which == Case::close_hostile_peer)
    turn.emplace(p.kind);
  switch (p.which) {
    case Case::silent_peer:
      return silent_peer();
    case Case::cancel_held:
      ASSERT_FALSE(row.hold.empty()) << "the table names no held statement";
      return cancel_held();
    case Case::explorer_while_held:
      ASSERT_FALSE(row.hold.empty()) << "the table names no held statement";
      return explorer_while_held();
    case Case::cancel_after_end:
      ASSERT_FALSE(row.quick.empty()) << "the table names no short statement";
      return cancel_after_end();
    case Case::cancel_own_only:
      ASSERT_FALSE(row.hold.empty()) << "the table names no held statement";
      return cancel_own_only();
    case Case::begin_without_transactions:
      return begin_without_transactions();
    case Case::rollback_leaves_no_row:
      return rollback_leaves_no_row();
    case Case::huge_error_body:
      return hostile_answer(HostileMode::huge_error_body);
    case Case::huge_version:
      return hostile_answer(HostileMode::huge_body);
    case Case::repeating_page_token:
      return repeating_page_token();
    case Case::compressed_answer:
      return compressed_answer();
    case Case::close_ends_held:
      ASSERT_FALSE(row.hold.empty()) << "the table names no held statement";
      return close_ends_held();
    case Case::close_rolls_back:
      return close_rolls_back();
    case Case::close_hostile_peer:
      ASSERT_FALSE(row.hold.empty()) << "the table names no held statement";
      return close_hostile_peer();
    case Case::commented_statement:
      ASSERT_FALSE(row.quick.empty()) << "the table names no short statement";
      return commented_statement();
  }
}

std::vector<Param> every_kind_and_case() {
  std::vector<Param> out;
  for (const core::EngineDescriptor& d : core::engine_descriptors())
    for (std::size_t c = 0; c < kCaseCount; ++c) out.push_back({d.kind, static_cast<Case>(c)});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EngineContract, ::testing::ValuesIn(every_kind_and_case()), param_name);

// The table has one row per kind the program lists, no more.
class EngineContractTable : public ServeFixture {
 protected:
  // Oracle's adapter loads from the client library the server is given.
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> env;
    if (auto client = peer_env("ZV_ORACLE_CLIENT")) env.emplace_back("ZORVANTIS_ORACLE_CLIENT", *client);
    start_server(env);
  }
};

TEST_F(EngineContractTable, HasOneRowPerListedKind) {
  ServeAnswer engines = ipc("list_engines", "{}");
  ASSERT_EQ(engines.status, 200u) << engines.body;
  ASSERT_EQ(engines.value.items().size(), core::kEngineKindCount);
  std::size_t listed = 0;
  for (const auto& e : engines.value.items()) {
    const std::string name = e.find("engine")->as_string();
    const auto kind = core::engine_kind_from_name(name);
    ASSERT_TRUE(kind.has_value()) << name;
    EXPECT_EQ(row_of(*kind).kind, *kind) << name << " has no row";
    EXPECT_TRUE(e.find("available")->as_bool()) << name << " is not in this build";
    // Rollback or Begin-refused: the table's entries follow the declared capability.
    const bool tx = e.find("capabilities")->find("transactions")->as_bool();
    const auto& not_run = row_of(*kind).not_run;
    if (tx) {
      EXPECT_TRUE(not_run.contains(Case::begin_without_transactions)) << name;
    } else {
      EXPECT_TRUE(not_run.contains(Case::rollback_leaves_no_row)) << name;
    }
    ++listed;
  }
  EXPECT_EQ(engine_table().size(), listed);
}

}  // namespace
}  // namespace zv::testing

// Explain on CQL, which has no query plans. The plain form prepares the
// statement, so the server still checks it, and describes from the text how
// the partition key is restricted. The analysed form runs a reading
// statement once with tracing and answers the server's trace events: CQL
// cannot roll back, so a writing statement is never run here.

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/adapter.h"
#include "core/redact.h"
#include "core/sql/analyze.h"
#include "core/sql/cql.h"
#include "engines/cassandra/session.h"

namespace zv::engines::cassandra {

namespace {

// Page size of the traced run. Only the first page is fetched, so a table of 250 rows is reported
// with 100.
constexpr std::int32_t kTracedPage = 100;
// How long a trace may take to be written: the server writes it after
// answering, so the reader backs off up to about this long in all.
constexpr auto kTraceWait = std::chrono::milliseconds(2000);
// Doubles after each unfinished read up to the longest pause: 3, 6, 12, 24, 48, 96, 192, then 250
// ms. If the reads took no time, 13 pauses (1,881 ms) and 14 reads would fit into the wait.
constexpr auto kTraceFirstPause = std::chrono::milliseconds(3);
constexpr auto kTraceLongestPause = std::chrono::milliseconds(250);

// Spelled out because `std::isspace` depends on the locale and is undefined for negative chars,
// which UTF-8 bytes can be.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trimmed, then without its trailing semicolons (a blank before them stays).
std::string_view explained_text(std::string_view sql) {
  while (!sql.empty() && is_white(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && is_white(sql.back())) sql.remove_suffix(1);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  // Still a view into the caller's string, and possibly empty. "x; ;" ends as "x; ", since blanks
  // are not trimmed again.
  return sql;
}

// Keeps the order of `keys`; empty if no column has the role.
std::string join_key_columns(const std::vector<core::KeyRole>& keys, core::KeyRoleKind role) {
  std::string out;
  for (const auto& k : keys) {
    if (k.role != role) continue;
    if (!out.empty()) out += ", ";
    out += k.column;
    if (k.descending) out += " DESC";
  }
  return out;
}

// Relies on the wording of the advice: if its message stopped starting with "Multi-partition",
// such reads would be labelled "Scan".
std::string_view access_label(const core::CqlAdvice& advice) {
  if (advice.level == core::AdviceLevel::good) return "Single-partition read";
  if (advice.message.starts_with("Multi-partition")) return "Multi-partition read";
  return "Scan";
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// A row that is too short reads like a null cell.
std::optional<std::string> at(const std::vector<std::optional<std::string>>& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

// "730" gives 0.73. Null, non-numeric or overflowing text gives no value, because `stoll` throws
// on the last two.
std::optional<double> micros_as_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return static_cast<double>(std::stoll(*text)) / 1000.0;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The plain form returns from inside the first block and ignores the time limit. In the analysed
// form, a limit of 0 means no deadline.
core::Result<core::QueryPlan> CassandraSession::explain(std::string_view statement,
                                                        const core::Params& params, bool analyze,
                                                        std::uint32_t timeout_secs) {
  const std::string_view text = explained_text(statement);
  const std::string consistency = settings().consistency;
  core::QueryPlan plan;

  if (!analyze) {
    // Both calls are made for their failure alone: a statement the server refuses ends here,
    // before any advice is given.
    if (params.empty()) {
      ZV_TRY(prepared_statement(text));
    } else {
      ZV_TRY(build_statement(text, params, 1, 0, false));
    }
    const std::string keyspace = current_keyspace();
    // The session's keyspace is passed for table names without one. When no table is found, or no
    // advice later, control falls through to the general node below.
    if (auto table = core::cql_select_table(text, keyspace)) {
      core::ObjectRef ref;
      ref.database = table->keyspace;
      ref.name = table->table;
      ref.kind = core::ObjectKind::table;
      // Failing to read the keys does not fail the explain. The list is then empty, and the last
      // argument of `cql_query_advice` tells it that no keys are known.
      auto read = key_roles(ref);
      const std::vector<core::KeyRole> keys =
          read ? std::move(*read) : std::vector<core::KeyRole>{};
      std::vector<std::string> partition;
      for (const auto& k : keys) {
        if (k.role == core::KeyRoleKind::partition) partition.push_back(k.column);
      }
      if (auto advice = core::cql_query_advice(text, partition, !keys.empty())) {
        core::PlanNode node;
        node.label = std::string(access_label(*advice));
        node.detail = fmt::format("{}.{}", table->keyspace, table->table);
        node.props = {{"Partition key", join_key_columns(keys, core::KeyRoleKind::partition)},
                      {"Clustering", join_key_columns(keys, core::KeyRoleKind::clustering)},
                      {"Consistency", consistency},
                      {"Analysis", advice->message}};
        plan.plan = std::move(node);
        plan.raw = advice->message;
        return plan;
      }
    }
    core::PlanNode node;
    node.label = core::leading_keyword(text, core::SqlFlavor::cql);
    if (node.label.empty()) node.label = "Statement";
    node.props = {
        {"Consistency", consistency},
        {"Note", "CQL has no query plans. Writes go to the replicas that own the partition."}};
    plan.plan = std::move(node);
    plan.raw = "No plan: CQL routes each statement to the partition's replicas.";
    return plan;
  }

  // Must come before the statement is built, so that a refused one sends nothing, not even a
  // PREPARE.
  if (core::text_writes(core::SqlFlavor::cql, text))
    return core::Error::invalid_input(
        "Only reading statements can be explained with analyze on CQL.");
  // Run traced, USE would switch only the pooled connection it lands on, and
  // the explorer's keyspace not at all.
  if (const auto statements = core::split_statements(text, core::SqlFlavor::cql);
      !statements.empty() && statements.front().kind == core::StatementKind::use)
    return core::Error::invalid_input(
        "USE cannot be explained with analyze: it would switch only one of the session's "
        "connections. Run it in the editor instead.");
  ZV_ASSIGN_OR_RETURN(Built built, build_statement(text, params, kTracedPage, timeout_secs, true));
  // Registers the run so that `cancel()` can reach it. `stop_running` follows directly after the
  // run, ahead of every return.
  auto signal = start_running();
  // Two seconds later than the limit given to `build_statement`: a limit of 10 s gives up after 12
  // s.
  const auto deadline = timeout_secs == 0 ? Clock::time_point::max()
                                          : Clock::now() + std::chrono::seconds(timeout_secs) +
                                                std::chrono::seconds(2);
  auto page =
      run_page(built, std::nullopt, kEditorTextLimit, kEditorBinaryHead, signal.get(), deadline);
  stop_running();
  // The order matters: a run that was cancelled and is also past its deadline counts as cancelled.
  // Other failures pass through unchanged.
  if (!page) {
    if (signal->fired()) return statement_cancelled_error();
    if (Clock::now() >= deadline) return statement_abandoned_error(timeout_secs);
    return std::move(page).error();
  }
  // Both forms of the id are needed: the bytes are bound to the trace queries, the text is shown
  // to the user.
  if (!page->tracing_bytes || !page->tracing_id)
    return core::Error::internal("The server returned no tracing session.");

  // The session row gets its duration once the server has finished the
  // trace; until then it may be missing or incomplete.
  const std::vector<std::string> id = {*page->tracing_bytes};
  // Answers a `server` error whatever kind the failed read had.
  auto trace_failed = [](std::string_view why) {
    return core::Error::server(
        core::redact_secrets(fmt::format("Could not read the trace: {}", why)));
  };
  Rows session, events;
  bool complete = false;
  auto pause = kTraceFirstPause;
  const auto give_up = Clock::now() + kTraceWait;
  while (true) {
    // Runs beside the session read, so a round takes about as long as the slower of the two. The
    // lambda holds `id` by reference, which is valid because `get()` waits for it within the
    // round.
    auto events_read = std::async(std::launch::async, [this, &id] {
      return query_text_rows(
          "SELECT event_id, activity, source, source_elapsed, thread FROM system_traces.events "
          "WHERE session_id = ?",
          id, Consistency::one);
    });
    // The columns are read by position below: 1 command, 2 coordinator, 3 duration, 5 request.
    // Reordering them here means changing those numbers too.
    auto session_read = query_text_rows(
        "SELECT client, command, coordinator, duration, parameters, request, started_at FROM "
        "system_traces.sessions WHERE session_id = ?",
        id, Consistency::one);
    auto events_got = events_read.get();
    if (!session_read) return trace_failed(session_read.error().message);
    if (!events_got) return trace_failed(events_got.error().message);
    // A duration marks the trace as finished. Events read in an earlier round are dropped, as they
    // may be incomplete.
    if (!session_read->empty() && at(session_read->front(), 3)) {
      session = std::move(*session_read);
      events = std::move(*events_got);
      complete = true;
      break;
    }
    // Stops when the next pause would end past the limit, rather than sleeping beyond it.
    if (Clock::now() + pause > give_up) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kTraceLongestPause);
  }
  if (!complete)
    return trace_failed(fmt::format("the server had not finished tracing session {} after {} s",
                                    *page->tracing_id, kTraceWait.count() / 1000));

  // Exists whenever `complete` is set, since the loop checked that the result was not empty.
  const auto& s = session.front();
  core::PlanNode root;
  root.label = at(s, 5).value_or(at(s, 1).value_or("Request"));
  if (auto coordinator = at(s, 2)) root.detail = fmt::format("coordinator {}", *coordinator);
  root.actual_ms = micros_as_ms(at(s, 3));
  root.actual_rows = static_cast<double>(page->rows.size());
  root.props = {{"Trace id", *page->tracing_id}};
  std::string listing;
  for (const auto& e : events) {
    core::PlanNode node;
    node.label = at(e, 1).value_or("");
    node.detail = at(e, 2);
    node.actual_ms = micros_as_ms(at(e, 3));
    if (auto thread = at(e, 4)) node.props = {{"Thread", *thread}};
    // A missing time prints as 0 in the listing, while the node keeps it empty.
    listing += fmt::format("{:>8} µs  {:<15}  {}\n", at(e, 3).value_or("0"), at(e, 2).value_or(""),
                           at(e, 1).value_or(""));
    root.children.push_back(std::move(node));
  }
  // Has to be copied before `root` is moved away on the next line.
  plan.execution_ms = root.actual_ms;
  plan.plan = std::move(root);
  plan.raw = std::move(listing);
  plan.analyzed = true;
  return plan;
}

}  // namespace zv::engines::cassandra

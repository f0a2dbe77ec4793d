/*
 * Runs SQLite statements through a shared SqliteTransport and turns its answers into result pages,
 * streams, plans and catalog trees. Single statements and whole scripts go through race, which
 * puts the exchange on a worker thread so that a cancel or a time limit can end the wait; the
 * other calls use the transport on the caller's thread. Rows beyond a statement's first page stay
 * packed in pending_, which fetch_page drains and the next statement, script or close discards.
 * pending_mu_ guards those rows and stays held while a statement runs, whereas cancel_mu_ guards
 * just the current signal, so cancel() gets through meanwhile.
 */
#include "engines/sqlite_http/session.h"

#include <fmt/format.h>
#include <chrono>
#include <thread>
#include <utility>

#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/sql/analyze.h"
#include "engines/common/heap.h"
#include "engines/sqlite/catalog.h"
#include "engines/sqlite/explain.h"
#include "engines/sqlite/values.h"

namespace zv::engines::sqlite_http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Applied to pages and script results. run_query takes its limits from the caller, and run_stream
// cuts nothing.
constexpr core::CellLimits kPageLimits{core::PAGE_TEXT_LIMIT, core::PAGE_BINARY_HEAD};
constexpr std::size_t kStreamBatch = 2'048;
// Also bounds run_query, and explain when the caller sets no timeout.
constexpr milliseconds kCatalogLimit = seconds(60);
constexpr std::string_view kRoundedNotice =
    "Cloudflare D1 sends numbers as JavaScript numbers, so integers beyond "
    "±9,007,199,254,740,991 are shown rounded. Select them with CAST(column AS TEXT) to see "
    "every digit.";

std::uint64_t elapsed_ms(Clock::time_point start) {
  // The difference is cast to unsigned below, so a negative one would wrap to a huge number.
  // Fractions are dropped: 1.9 ms reports as 1.
  const auto now = Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - start).count());
}

// Zero means no limit, passed on as an empty Timeout; 30 becomes 30,000 ms.
Timeout statement_limit(std::uint32_t timeout_secs) {
  if (timeout_secs == 0) return std::nullopt;
  return milliseconds(seconds(timeout_secs));
}

core::Row to_cells(const std::vector<StoredValue>& values, const std::vector<ResultColumn>& columns,
                   const core::CellLimits& limits) {
  core::Row row;
  // A row and the column list may differ in length, and declared_type is read by the same index,
  // so the shorter one decides. Three values against two columns give two cells.
  const std::size_t n = std::min(values.size(), columns.size());
  row.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    row.push_back(sqlite::sqlite_value_to_cell(values[i].view(), columns[i].declared_type,
                                               limits.text, limits.binary_head));
  }
  return row;
}

// The same conversion for rows that come out of PackedValues, whose values are already in
// SqliteValue form.
core::Row packed_to_cells(const std::vector<sqlite::SqliteValue>& values,
                          const std::vector<ResultColumn>& columns,
                          const core::CellLimits& limits) {
  core::Row row;
  const std::size_t n = std::min(values.size(), columns.size());
  row.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    row.push_back(sqlite::sqlite_value_to_cell(values[i], columns[i].declared_type, limits.text,
                                               limits.binary_head));
  }
  return row;
}

// Gives the count only when the first statement in the text writes rows. An INSERT with a count of
// 3 answers 3, while a SELECT or a text without a statement answers nothing, whatever count the
// transport reported.
std::optional<std::uint64_t> affected_of(std::string_view sql, std::uint64_t count) {
  const auto first = core::first_statement(sql, core::SqlFlavor::sqlite);
  if (!first) return std::nullopt;
  switch (first->kind) {
    case core::StatementKind::insert:
    case core::StatementKind::update:
    case core::StatementKind::delete_:
    case core::StatementKind::merge:
      return count;
    default:
      return std::nullopt;
  }
}

/// The first page of `result` as a QueryResult; the rest is packed into
/// `rest` (rows already packed move there whole), each unpacked row's values
/// freed as it is packed.
core::QueryResult build_result(std::string_view sql, StatementResult result,
                               std::uint32_t page_size, Clock::time_point start,
                               PackedValues* rest) {
  core::QueryResult out;
  // Must come before rows are moved or freed: a column without a declared type takes its numeric
  // flag from the values.
  out.columns = result_columns(result);
  if (result.packed) {
    PackedValues& packed = *result.packed;
    const std::size_t first = std::min<std::size_t>(page_size, packed.rows());
    out.rows.reserve(first);
    std::vector<sqlite::SqliteValue> values;
    for (std::size_t i = 0; i < first && packed.next_row(values); ++i)
      out.rows.push_back(packed_to_cells(values, result.columns, kPageLimits));
    packed.release_read();
    out.has_more = !packed.empty();
    // has_more is read before this move takes the rows away. With a null rest the surplus is
    // simply dropped by the reset below.
    if (rest != nullptr && out.has_more) *rest = std::move(packed);
    result.packed.reset();
  } else {
    const std::size_t first = std::min<std::size_t>(page_size, result.rows.size());
    out.rows.reserve(first);
    for (std::size_t i = 0; i < first; ++i) {
      out.rows.push_back(to_cells(result.rows[i], result.columns, kPageLimits));
    }
    out.has_more = result.rows.size() > first;
    // With a page size of 200 and 500 rows, 200 are already in out and the other 300 are packed
    // here.
    if (rest != nullptr && out.has_more) {
      for (std::size_t i = first; i < result.rows.size(); ++i) {
        for (const StoredValue& v : result.rows[i]) rest->add(v.view());
        rest->end_row();
        // Swapping with an empty vector gives the row's storage back, which clear() would not do,
        // so memory does not hold both forms of the whole surplus. It has to follow the packing,
        // since add is handed views into these values.
        std::vector<StoredValue>().swap(result.rows[i]);
      }
    }
  }
  out.command = core::command_word(sql, core::SqlFlavor::sqlite);
  out.affected = affected_of(sql, result.affected_rows);
  out.duration_ms = elapsed_ms(start);
  if (result.numbers_rounded) out.notices.emplace_back(kRoundedNotice);
  return out;
}

/// The SQLite catalog readers' view of the transport.
class TransportCatalogSource final : public sqlite::CatalogSource {
 public:
  TransportCatalogSource(SqliteTransport& transport, core::EngineKind kind)
      : transport_(transport), kind_(kind) {}

  core::Result<std::vector<core::TextRow>> query_rows_text(
      std::string_view sql, std::span<const std::string> params) override {
    // The params arrive as strings, and each one becomes a Params entry built from its text.
    Params bound(params.begin(), params.end());
    ZV_ASSIGN_OR_RETURN(StatementResult r, transport_.query(kCatalogLimit, sql, bound));
    std::vector<core::TextRow> rows;
    rows.reserve(r.rows.size());
    for (const auto& values : r.rows) {
      core::TextRow row;
      row.reserve(values.size());
      for (const auto& v : values) row.push_back(sqlite::sqlite_value_text(v.view()));
      rows.push_back(std::move(row));
    }
    return rows;
  }
  std::span<const std::string_view> hidden_name_prefixes() const override {
    // Each literal holds a single backslash before the underscore, the usual escape for LIKE,
    // where a bare underscore matches any one character.
    static constexpr std::string_view kLibsql[] = {"sqlite\\_", "libsql\\_"};
    static constexpr std::string_view kD1[] = {"sqlite\\_", "\\_cf\\_"};
    if (kind_ == core::EngineKind::d1) return kD1;
    return kLibsql;
  }
  bool main_schema_only() const override { return true; }
  bool lists_temp_schema() const override { return false; }

 private:
  SqliteTransport& transport_;
  core::EngineKind kind_;
};

// Built once the wait has been given up, not once the service has confirmed a stop, hence the
// wording of the action.
core::Error cancelled_statement() {
  core::Error e = core::Error::cancelled("The statement was cancelled.");
  e.action = "The service may still finish it; an open transaction was rolled back.";
  return e;
}

core::Error statement_timed_out(std::uint32_t timeout_secs) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

}  // namespace

// A declared type decides the numeric flag when there is one. Expressions such as count(*) have
// none, so their flag comes from the values: from first_types when the rows are packed, otherwise
// from the rows themselves.
std::vector<core::ColumnMeta> result_columns(const StatementResult& result) {
  std::vector<core::ColumnMeta> out;
  out.reserve(result.columns.size());
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    core::ColumnMeta m;
    m.name = result.columns[c].name;
    m.type_name = result.columns[c].declared_type;
    if (!m.type_name.empty()) {
      m.numeric = sqlite::is_numeric_decltype(m.type_name);
    } else if (result.packed) {
      const auto& first = result.packed->first_types();
      m.numeric = c < first.size() && (first[c] == sqlite::SqliteValue::Type::integer ||
                                       first[c] == sqlite::SqliteValue::Type::real);
    } else {
      for (const auto& row : result.rows) {
        // Nulls and short rows say nothing about the type, so the search goes on to the first real
        // value and stops there. NULL, NULL, 7 makes the column numeric; NULL, 'a', 7 does not. A
        // column of nulls keeps the default flag.
        if (c >= row.size() || row[c].type == sqlite::SqliteValue::Type::null) continue;
        m.numeric = row[c].type == sqlite::SqliteValue::Type::integer ||
                    row[c].type == sqlite::SqliteValue::Type::real;
        break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

HttpSqliteSession::HttpSqliteSession(core::ServerInfo info,
                                     std::shared_ptr<SqliteTransport> transport)
    : info_(std::move(info)), transport_(std::move(transport)) {}

HttpSqliteSession::~HttpSqliteSession() = default;

const core::SqlDialect& HttpSqliteSession::dialect() const {
  // Any engine other than d1 gets the libSQL dialect.
  return info_.engine == core::EngineKind::d1 ? core::d1_dialect() : core::libsql_dialect();
}

// Runs work on its own thread and waits for its result, a cancel or the limit, whichever comes
// first. At most one of timed_out and cancelled is set. When either is, the returned error is a
// mere placeholder, so callers must test the flags before they look at the result.
template <class T, class F>
core::Result<T> HttpSqliteSession::race(F work, Timeout limit, bool& timed_out, bool& cancelled) {
  auto signal = std::make_shared<CancelSignal>();
  {
    // Published before the worker starts, so a cancel() that arrives during the exchange finds a
    // signal to fire.
    std::lock_guard lock(cancel_mu_);
    cancel_signal_ = signal;
  }
  // The worker owns copies of everything it reads, so an abandoned exchange
  // may finish after this call has answered.
  auto outcome = std::make_shared<std::optional<core::Result<T>>>();
  // signal and outcome are shared pointers because a detached worker still writes to both after
  // this frame is gone. For the same reason work must capture by value, including its own
  // shared_ptr to the transport.
  std::thread worker([signal, outcome, work = std::move(work)]() mutable {
    // Runs without signal->mu; holding it here would block both the waiting caller and cancel()
    // until the exchange ended.
    core::Result<T> r = work();
    std::lock_guard lock(signal->mu);
    *outcome = std::move(r);
    signal->cv.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(signal->mu);
    // Rechecked on each wakeup, so a spurious one does not end the wait.
    auto ready = [&] { return outcome->has_value() || signal->fired; };
    if (limit) {
      signal->cv.wait_until(lock, Clock::now() + *limit, ready);
    } else {
      signal->cv.wait(lock, ready);
    }
    // A cancel wins over a result that arrived at the same moment. All three flags are settled
    // under signal->mu, so a result stored just after the deadline cannot change the verdict.
    finished = outcome->has_value() && !signal->fired;
    cancelled = signal->fired;
    timed_out = !finished && !cancelled;
  }
  {
    std::lock_guard lock(cancel_mu_);
    // cancel() may have taken the signal already, in which case there is nothing of ours left to
    // clear.
    if (cancel_signal_ == signal) cancel_signal_.reset();
  }
  if (finished) {
    // The result is already stored, so the join is brief, and after it no other thread touches
    // outcome.
    worker.join();
    return std::move(**outcome);
  }
  // Joining here would make the caller wait for the very exchange it gave up on, so the transport
  // is told to cancel and the worker is left to finish alone.
  transport_->cancel();
  worker.detach();
  return core::Error::internal("abandoned");
}

// Runs one statement and returns its first page, keeping the rest for fetch_page. pending_mu_ is
// held throughout, so a fetch_page from another thread waits until the new statement has replaced
// or dropped the old rows.
core::Result<core::QueryResult> HttpSqliteSession::execute_statement(std::string_view sql,
                                                                     const core::Params& params,
                                                                     std::uint32_t row_limit,
                                                                     std::uint32_t timeout_secs) {
  std::lock_guard lock(pending_mu_);
  drop_pending();
  const auto start = Clock::now();
  const Timeout limit = statement_limit(timeout_secs);
  bool timed_out = false;
  bool cancelled = false;
  auto result = race<StatementResult>(
      [transport = transport_, limit, text = std::string(sql), bound = Params(params)] {
        return transport->execute(limit, text, bound);
      },
      limit, timed_out, cancelled);
  if (cancelled) return cancelled_statement();
  // The transport and race are given the same limit, and either may notice it first; both cases
  // end in the same message. Without a limit, a timeout reported by the transport passes through
  // unchanged.
  if (timed_out || (!result && result.error().kind == core::ErrorKind::timeout && limit)) {
    return statement_timed_out(timeout_secs);
  }
  ZV_TRY(result);
  Pending rest;
  // Copied before build_result consumes the result; fetch_page needs the declared types to convert
  // later rows.
  rest.columns = result->columns;
  core::QueryResult out = build_result(sql, std::move(*result), row_limit, start, &rest.values);
  if (out.has_more) pending_ = std::move(rest);
  return out;
}

// Takes the next rows from pending_ without contacting the service. With 300 rows left and a limit
// of 200, the first call returns 200 with has_more set, and the second returns 100 and clears
// pending_. A call after that answers no_more_rows.
core::Result<core::RowPage> HttpSqliteSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard lock(pending_mu_);
  if (!pending_) return core::no_more_rows();
  core::RowPage page;
  PackedValues& rest = pending_->values;
  const std::size_t n = std::min<std::size_t>(row_limit, rest.rows());
  page.rows.reserve(n);
  std::vector<sqlite::SqliteValue> values;
  for (std::size_t i = 0; i < n && rest.next_row(values); ++i)
    page.rows.push_back(packed_to_cells(values, pending_->columns, kPageLimits));
  rest.release_read();
  page.has_more = !rest.empty();
  if (!page.has_more) pending_.reset();
  page.duration_ms = elapsed_ms(start);
  return page;
}

core::Result<std::optional<std::vector<core::QueryResult>>> HttpSqliteSession::run_whole_script(
    std::span<const std::string> statements, std::uint32_t row_limit, std::uint32_t timeout_secs) {
  std::lock_guard lock(pending_mu_);
  drop_pending();
  // One clock serves the whole script, so each result's duration counts from here rather than from
  // its own statement.
  const auto start = Clock::now();
  const Timeout limit = statement_limit(timeout_secs);
  std::vector<std::string> texts(statements.begin(), statements.end());
  bool timed_out = false;
  bool cancelled = false;
  using ScriptAnswer = std::optional<std::vector<StatementResult>>;
  auto answer = race<ScriptAnswer>(
      [transport = transport_, limit, texts]() -> core::Result<ScriptAnswer> {
        auto r = transport->run_script(limit, texts);
        // An empty answer from run_script is not a failure. It travels back as an empty optional,
        // distinct from an error, so the caller can tell that no script was run this way.
        if (!r) return ScriptAnswer{};
        ZV_TRY(*r);
        return ScriptAnswer{std::move(**r)};
      },
      std::nullopt, timed_out, cancelled);
  if (cancelled) return core::Error::cancelled("The script was cancelled.");
  ZV_TRY(answer);
  if (!*answer) return std::optional<std::vector<core::QueryResult>>{};
  std::vector<core::QueryResult> out;
  // Texts and results are paired by position, so a shorter answer yields results only for the
  // statements it covers.
  const std::size_t n = std::min(texts.size(), (*answer)->size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    core::QueryResult r =
        build_result(texts[i], std::move((**answer)[i]), row_limit, start, nullptr);
    if (r.has_more) {
      // The surplus rows were dropped, as only a single statement fills pending_. Leaving has_more
      // set would invite a fetch_page that finds nothing, so a notice tells of the cut instead.
      r.has_more = false;
      r.notices.push_back(fmt::format("Showing the first {} rows of this result.", row_limit));
    }
    out.push_back(std::move(r));
  }
  return std::optional<std::vector<core::QueryResult>>(std::move(out));
}

// The caller must hold pending_mu_.
void HttpSqliteSession::drop_pending() {
  if (!pending_) return;
  // Measured before the reset, while the rows still exist. Only a set of at least kTrimAfterBytes
  // is followed by a request to hand freed memory back.
  const bool large = pending_->values.bytes() >= common::kTrimAfterBytes;
  pending_.reset();
  if (large) common::return_freed_memory();
}

// Wakes the statement or script waiting in race, and succeeds even when there is none. It must not
// take pending_mu_, which the running statement holds.
core::Status HttpSqliteSession::cancel() {
  std::shared_ptr<CancelSignal> signal;
  {
    std::lock_guard lock(cancel_mu_);
    // Taking the signal out means a second cancel finds nothing to fire. cancel_mu_ is released
    // before signal->mu is locked, so the two are not held together here.
    signal = std::exchange(cancel_signal_, nullptr);
  }
  if (signal) {
    std::lock_guard lock(signal->mu);
    signal->fired = true;
    signal->cv.notify_all();
  }
  return {};
}

// Returns all rows at once and leaves pending_ alone, so an open result can still be paged
// afterwards. It bypasses race and is bounded by kCatalogLimit alone.
core::Result<core::QueryResult> HttpSqliteSession::run_query(std::string_view, std::string_view sql,
                                                             const core::Params& params,
                                                             const core::CellLimits& limits) {
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(StatementResult r, transport_->query(kCatalogLimit, sql, params));
  core::QueryResult out;
  out.columns = result_columns(r);
  out.rows.reserve(r.rows.size());
  for (const auto& values : r.rows) out.rows.push_back(to_cells(values, r.columns, limits));
  out.command = core::command_word(sql, core::SqlFlavor::sqlite);
  out.affected = affected_of(sql, r.affected_rows);
  out.duration_ms = elapsed_ms(start);
  return out;
}

// Fetches the full result first, with no time limit, and then hands it to the sink in slices.
// 5,000 rows arrive as batches of 2,048, 2,048 and 904; an error from the sink ends the loop.
core::Status HttpSqliteSession::run_stream(std::string_view, std::string_view sql,
                                           const core::Params& params, core::RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(StatementResult r, transport_->query(std::nullopt, sql, params));
  const std::vector<core::ColumnMeta> columns = result_columns(r);
  const core::CellLimits whole{std::nullopt, std::nullopt};
  // The loop below would not run for an empty result, and the sink would then never learn the
  // columns.
  if (r.rows.empty()) return sink.push_batch(columns, {});
  for (std::size_t at = 0; at < r.rows.size(); at += kStreamBatch) {
    const std::size_t end = std::min(r.rows.size(), at + kStreamBatch);
    std::vector<core::Row> batch;
    batch.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) batch.push_back(to_cells(r.rows[i], r.columns, whole));
    ZV_TRY(sink.push_batch(columns, std::move(batch)));
  }
  return {};
}

core::Result<std::vector<std::uint64_t>> HttpSqliteSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  return run_planned(std::move(batch), nullptr);
}

// The batch goes to the server in one request: it is drawn whole first.
core::Result<std::vector<std::uint64_t>> HttpSqliteSession::run_batch_source(
    std::string_view, core::BatchSource& source) {
  std::vector<core::BatchStatement> batch;
  while (std::optional<core::Result<core::BatchStatement>> item = source.next()) {
    // An error while drawing ends the call before anything has been sent.
    if (!*item) return std::move(*item).error();
    batch.push_back(std::move(**item));
  }
  return run_planned(std::move(batch), &source);
}

// Sends the batch without its cleanup statements and translates a failure back to the caller's
// numbering. report may be null, in which case only the error is returned.
core::Result<std::vector<std::uint64_t>> HttpSqliteSession::run_planned(
    std::vector<core::BatchStatement> batch, core::BatchSource* report) {
  std::vector<BatchStatement> planned;
  std::vector<std::size_t> drawn_at;  // each planned statement's place in the batch
  planned.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    core::BatchStatement& s = batch[i];
    if (s.cleanup) continue;
    planned.push_back({s.expected_rows, std::move(s.text), std::move(s.values)});
    // With A, a cleanup and B in the batch, planned holds A and B and drawn_at holds 0 and 2. A
    // failure at planned index 1 is therefore reported as 2, the place of B in the source.
    drawn_at.push_back(i);
  }
  // A batch of nothing but cleanup statements, or an empty one, succeeds without a request.
  if (planned.empty()) return std::vector<std::uint64_t>{};
  std::optional<std::size_t> failed;
  auto counts = transport_->execute_batch(planned, &failed);
  if (!counts && failed && report != nullptr && *failed < drawn_at.size())
    report->failed_at(drawn_at[*failed]);
  return counts;
}

core::Result<core::QueryPlan> HttpSqliteSession::explain(std::string_view statement,
                                                         const core::Params& params, bool analyze,
                                                         std::uint32_t timeout_secs) {
  if (analyze) {
    return core::Error::unsupported(
        "SQLite has no EXPLAIN ANALYZE. Run the query to see its time, or use Explain for the "
        "plan.");
  }
  // Several statements would all run on D1's raw call, a write among them.
  if (core::split_statements(statement, core::SqlFlavor::sqlite).size() > 1) {
    return core::Error::invalid_input("Explain takes one statement at a time.");
  }
  // Unlike in execute_statement, zero does not mean unlimited here but falls back to 60 s.
  const Timeout limit = timeout_secs == 0 ? Timeout(kCatalogLimit) : Timeout(seconds(timeout_secs));
  const std::string text = "EXPLAIN QUERY PLAN " + sqlite::tidy_statement(statement);
  ZV_ASSIGN_OR_RETURN(StatementResult r, transport_->query(limit, text, params));
  std::vector<sqlite::PlanRow> rows;
  rows.reserve(r.rows.size());
  for (const auto& values : r.rows) {
    core::TextRow row;
    for (const auto& v : values) row.push_back(sqlite::sqlite_value_text(v.view()));
    // SQLite answers EXPLAIN QUERY PLAN with id, parent, an unused column and the detail text,
    // hence index 3. Missing or unreadable values become 0 or an empty text.
    rows.push_back({core::row_i64(row, 0).value_or(0), core::row_i64(row, 1).value_or(0),
                    row.size() > 3 ? row[3].value_or("") : std::string()});
  }
  return sqlite::format_query_plan(std::move(rows));
}

// --- Catalog -----------------------------------------------------------------

core::Result<std::vector<core::TreeNode>> HttpSqliteSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  TransportCatalogSource source(*transport_, info_.engine);
  ZV_ASSIGN_OR_RETURN(auto nodes, sqlite::read_children(source, parent));
  if (!parent) {
    // Only the top level is marked, where main is the one schema shown as current.
    for (auto& n : nodes) n.current = n.object.name == "main";
  }
  return nodes;
}

core::Result<std::vector<core::TreeNode>> HttpSqliteSession::search_objects(std::string_view query,
                                                                            std::uint32_t limit) {
  TransportCatalogSource source(*transport_, info_.engine);
  return sqlite::search_catalog(source, query, limit);
}

core::Result<core::TableStructure> HttpSqliteSession::table_structure(
    const core::ObjectRef& object) {
  TransportCatalogSource source(*transport_, info_.engine);
  return sqlite::read_table_structure(source, object);
}

core::Result<std::string> HttpSqliteSession::table_ddl(const core::ObjectRef& object) {
  TransportCatalogSource source(*transport_, info_.engine);
  return sqlite::read_definition(source, object);
}

core::Result<core::ObjectDependencies> HttpSqliteSession::object_dependencies(
    const core::ObjectRef& object) {
  TransportCatalogSource source(*transport_, info_.engine);
  return sqlite::read_dependencies(source, object);
}

core::Result<core::SchemaModel> HttpSqliteSession::schema_model(std::string_view,
                                                                const std::optional<std::string>&) {
  TransportCatalogSource source(*transport_, info_.engine);
  return sqlite::read_schema_model(source, "main");
}

core::Result<core::RowCount> HttpSqliteSession::row_count(const core::ObjectRef& object) {
  TransportCatalogSource source(*transport_, info_.engine);
  // Reads SQLite's stored statistics instead of counting, which could scan the whole table. They
  // exist only after ANALYZE has run, so a missing or negative estimate answers none.
  const auto estimate = sqlite::stat1_row_estimate(source, object);
  if (!estimate || *estimate < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*estimate), false, true};
}

core::Status HttpSqliteSession::close() {
  // The transport ends its stream first: a libSQL statement cancelled here
  // would take the name of the stream, and so its transaction, with it. A
  // statement in flight holds pending_mu_ until it answers, which the
  // transport's close and the cancel bring about within the close deadline.
  transport_->close();
  (void)cancel();
  // Waits for a running statement to leave, so rows it kept on its way out are dropped too.
  std::lock_guard lock(pending_mu_);
  drop_pending();
  return {};
}

}  // namespace zv::engines::sqlite_http

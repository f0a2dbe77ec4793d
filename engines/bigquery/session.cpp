#include "engines/bigquery/session.h"

#include <charconv>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/row_collector.h"
#include "core/sql/analyze.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/cost.h"
#include "engines/bigquery/ddl.h"
#include "engines/bigquery/plan.h"
#include "engines/bigquery/schema.h"
#include "engines/bigquery/structure.h"
#include "engines/bigquery/values.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Error cancelled_error() {
  core::Error e = core::Error::cancelled("The statement was cancelled.");
  e.action.reset();
  return e;
}

core::Error timeout_error(std::uint32_t secs) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement ran longer than {} s and was stopped.", secs));
  e.action = "Narrow the query or raise the statement timeout in Settings.";
  return e;
}

// A count sent as a decimal string, one leading "+" allowed.
std::optional<std::uint64_t> decimal_count(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->find(key);
    if (!cur) return nullptr;
  }
  return cur;
}

std::optional<std::string> text_at(const json::Value& v,
                                   std::initializer_list<std::string_view> path) {
  const json::Value* found = at(v, path);
  if (!found || !found->is_string()) return std::nullopt;
  return found->as_string();
}

bool is_dml_type(const std::optional<std::string>& type) {
  return type && (*type == "INSERT" || *type == "UPDATE" || *type == "DELETE" || *type == "MERGE");
}

constexpr core::BatchWords kBatchWords{.begin = "BEGIN TRANSACTION",
                                       .commit = "COMMIT TRANSACTION",
                                       .rollback = "ROLLBACK TRANSACTION",
                                       .savepoint = "",
                                       .rollback_to = "",
                                       .release = ""};

// A batch inside one BigQuery session: its BEGIN opens the session, and every
// later job names it, so that the transaction spans them.
class SessionBatch final : public core::BatchConnection {
 public:
  SessionBatch(RestClient& client, std::optional<std::string> location)
      : client_(client), location_(std::move(location)) {}

  bool in_transaction() const override { return false; }

  core::Result<std::uint64_t> run(const core::BatchStatement& statement) override {
    ZV_ASSIGN_OR_RETURN(QueryParameters qp,
                        query_parameters(statement.text, statement.values, false));
    JobRequest request = scoped(statement.text);
    request.params = std::move(qp.parameters);
    request.named = qp.named;
    ZV_ASSIGN_OR_RETURN(auto run, run_plain_job(client_, request, 0));
    std::optional<std::uint64_t> count = decimal_count(run.second.num_dml_affected_rows);
    if (!count) count = dml_affected_rows(job_statistics(client_, run.first));
    if (count) return *count;
    // Taking the expected count on trust could save a change that missed its row.
    if (statement.expected_rows)
      return core::Error::constraint(
          fmt::format("BigQuery did not say how many rows the statement changed, so the {} "
                      "expected row(s) cannot be checked. Nothing was saved.",
                      *statement.expected_rows));
    return 0;
  }

  core::Status control(std::string_view sql) override {
    if (sql == kBatchWords.begin) {
      JobRequest request = scoped(sql);
      request.create_session = true;
      ZV_ASSIGN_OR_RETURN(auto run, run_plain_job(client_, request, 0));
      session_id_ = text_at(job_statistics(client_, run.first), {"sessionInfo", "sessionId"});
      if (!session_id_) {
        core::Error e = core::Error::server(
            "BigQuery opened no session for the transaction, so no statement was sent.");
        e.action.reset();
        return e;
      }
      return {};
    }
    ZV_TRY(run_plain_job(client_, scoped(sql), 0));
    return {};
  }

  /// Ends the session the BEGIN opened, whatever became of the transaction.
  void end_session() {
    if (!session_id_) return;
    (void)run_plain_job(client_, scoped("CALL BQ.ABORT_SESSION()"), 0);
    session_id_.reset();
  }

 private:
  JobRequest scoped(std::string_view sql) const {
    JobRequest request;
    request.sql = std::string(sql);
    request.session_id = session_id_;
    request.location = location_;
    request.named = false;
    return request;
  }

  RestClient& client_;
  std::optional<std::string> location_;
  std::optional<std::string> session_id_;
};

// Hands out a statement already drawn, then the rest of the source.
class PeekedSource final : public core::BatchSource {
 public:
  PeekedSource(core::BatchStatement first, core::BatchSource& rest)
      : first_(std::move(first)), rest_(rest) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (first_) {
      core::BatchStatement s = std::move(*first_);
      first_.reset();
      return core::Result<core::BatchStatement>(std::move(s));
    }
    return rest_.next();
  }

 private:
  std::optional<core::BatchStatement> first_;
  core::BatchSource& rest_;
};

class VectorSource final : public core::BatchSource {
 public:
  explicit VectorSource(std::vector<core::BatchStatement> batch) : batch_(std::move(batch)) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (at_ == batch_.size()) return std::nullopt;
    return core::Result<core::BatchStatement>(std::move(batch_[at_++]));
  }

 private:
  std::vector<core::BatchStatement> batch_;
  std::size_t at_ = 0;
};

}  // namespace

std::uint32_t rows_per_page(std::uint32_t row_limit) {
  if (row_limit == 0) return 1;
  return std::min<std::uint32_t>(row_limit, 100'000);
}

BigQuerySession::BigQuerySession(std::unique_ptr<RestClient> client, core::ServerInfo info)
    : client_(std::move(client)),
      info_(std::move(info)),
      monitor_(std::make_unique<BigQueryMonitor>(*client_, info_.version)) {}

BigQuerySession::~BigQuerySession() = default;

const core::SqlDialect& BigQuerySession::dialect() const { return core::bigquery_dialect(); }

core::Result<std::vector<core::TreeNode>> BigQuerySession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  return catalog_children(*client_, parent);
}
core::Result<std::vector<core::TreeNode>> BigQuerySession::search_objects(std::string_view query,
                                                                          std::uint32_t limit) {
  return catalog_search(*client_, query, limit);
}
core::Result<core::TableStructure> BigQuerySession::table_structure(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(json::Value resource, get_table(*client_, object));
  return structure_of(object, resource);
}
core::Result<std::string> BigQuerySession::table_ddl(const core::ObjectRef& object) {
  // The definition may be read through the REST path of these ids: an id
  // that would be a step in that path is refused before any query goes.
  ZV_TRY(common::checked_path_segment(object.name));
  if (object.schema) ZV_TRY(common::checked_path_segment(*object.schema));
  ZV_TRY(common::checked_path_segment(object.database));
  return definition_of(*client_, object);
}
core::Result<core::ObjectDependencies> BigQuerySession::object_dependencies(
    const core::ObjectRef& object) {
  core::ObjectDependencies deps;
  const bool viewed =
      object.kind == core::ObjectKind::view || object.kind == core::ObjectKind::materialized_view;
  if (object.kind != core::ObjectKind::table && !viewed) return deps;
  ZV_ASSIGN_OR_RETURN(json::Value resource, get_table(*client_, object));
  for (const core::ForeignKey& fk : resource_foreign_keys(object, resource))
    deps.uses.push_back({fk.target, "foreign key " + fk.name});
  if (!viewed) return deps;
  // What a view reads, as BigQuery resolves it, without reading any data.
  const core::SqlDialect& d = dialect();
  JobRequest dry;
  dry.sql = "SELECT * FROM " + d.quote_identifier(object.database) + "." +
            d.quote_identifier(object.schema.value_or("")) + "." + d.quote_identifier(object.name);
  dry.named = false;
  dry.dry_run = true;
  auto job = insert_query_job(*client_, dry, new_job_id());
  if (!job) return deps;
  const json::Value* tables = at(*job, {"statistics", "query", "referencedTables"});
  if (!tables || !tables->is_array()) return deps;
  for (const json::Value& t : tables->items()) {
    auto project = text_at(t, {"projectId"});
    auto dataset = text_at(t, {"datasetId"});
    auto table = text_at(t, {"tableId"});
    if (!project || !dataset || !table) continue;
    core::ObjectRef read;
    read.database = *project;
    read.schema = *dataset;
    read.name = *table;
    deps.uses.push_back({std::move(read), "reads"});
  }
  return deps;
}
core::Result<core::SchemaModel> BigQuerySession::schema_model(
    std::string_view project, const std::optional<std::string>& dataset) {
  return read_schema_model(*client_, project, dataset);
}
core::Result<core::RowCount> BigQuerySession::row_count(const core::ObjectRef& object) {
  ZV_ASSIGN_OR_RETURN(json::Value resource, get_table(*client_, object));
  // A view stores no rows to count: no count rather than a false 0.
  const json::Value* type = resource.is_object() ? resource.find("type") : nullptr;
  if (type && type->is_string() && type->as_string() != "TABLE") return core::RowCount::none();
  auto rows = json_i64_text(resource, "/numRows");
  if (!rows || *rows < 0) return core::RowCount::none();
  return core::RowCount{static_cast<std::uint64_t>(*rows), true, true};
}

core::Result<std::pair<JobRef, QueryPage>> BigQuerySession::run_tracked(const JobRequest& request,
                                                                        std::uint32_t rows) {
  auto run = std::make_shared<TrackedRun>();
  ZV_ASSIGN_OR_RETURN(run->http, make_run_http(*client_));
  const std::string id = new_job_id();
  run->job = JobRef{client_->project, id, request.location};
  {
    std::lock_guard lock(runs_mu_);
    if (closed_) return cancelled_error();
    runs_.push_back(run);
  }

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::thread watchdog;
  const std::uint32_t secs = core::clamp_timeout(request.timeout_secs);
  if (secs > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(secs) + grace_;
    watchdog = std::thread([&, run, deadline] {
      {
        std::unique_lock lock(done_mu);
        if (done_cv.wait_until(lock, deadline, [&] { return done; })) return;
      }
      std::optional<JobRef> job;
      {
        std::lock_guard lock(runs_mu_);
        run->timed_out = true;
        if (!run->cancelled) job = run->job;
        run->http->close();
      }
      if (job) (void)cancel_job(*client_, *job);
    });
  }

  auto outcome = [&]() -> core::Result<std::pair<JobRef, QueryPage>> {
    {
      // A cancel that came before the insert was sent is not lost: the flag stays.
      std::lock_guard lock(runs_mu_);
      if (run->cancelled || run->timed_out) return cancelled_error();
    }
    ZV_ASSIGN_OR_RETURN(json::Value job, insert_query_job(*client_, request, id, run->http.get()));
    JobRef ref = inserted_job_ref(job, *client_, request, id);
    {
      std::lock_guard lock(runs_mu_);
      run->job = ref;
    }
    PollPacing pacing;
    pacing.pause = [&](std::chrono::milliseconds d) { return run->http->back_off(d); };
    ZV_ASSIGN_OR_RETURN(QueryPage page,
                        wait_for_results(*client_, ref, rows, pacing, run->http.get()));
    return std::pair<JobRef, QueryPage>(std::move(ref), std::move(page));
  }();

  if (watchdog.joinable()) {
    {
      std::lock_guard lock(done_mu);
      done = true;
    }
    done_cv.notify_all();
    watchdog.join();
  }
  bool cancelled = false, timed_out = false;
  {
    std::lock_guard lock(runs_mu_);
    std::erase(runs_, run);
    cancelled = run->cancelled;
    timed_out = run->timed_out;
  }
  if (!outcome) {
    if (timed_out) return timeout_error(secs);
    if (cancelled) return cancelled_error();
  }
  return outcome;
}

core::Status BigQuerySession::cancel() {
  std::vector<JobRef> jobs;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& run : runs_) {
      if (!run->cancelled && !run->timed_out) jobs.push_back(run->job);
      run->cancelled = true;
      run->http->close();
    }
  }
  for (const JobRef& job : jobs) (void)cancel_job(*client_, job);
  return {};
}

core::Status BigQuerySession::close() {
  // The cancels end this long before the deadline, so that the threads they
  // held unwind within it.
  constexpr std::chrono::milliseconds kUnwind{500};
  const auto until = Clock::now() + core::kCloseDeadline - kUnwind;
  // A close signs in no more: a token it lacks is not fetched.
  client_->token_http->close();
  std::vector<JobRef> jobs;
  {
    std::lock_guard lock(runs_mu_);
    closed_ = true;
    for (const auto& run : runs_) {
      if (!run->cancelled && !run->timed_out) jobs.push_back(run->job);
      run->cancelled = true;
      run->http->close();
    }
  }
  // Each job is cancelled once, on a connection of the close's own; a peer
  // that does not take a cancel (refused, silent) is spoken to no more.
  if (!jobs.empty()) {
    auto http = make_run_http(*client_);
    for (const JobRef& job : jobs) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (!http || left.count() <= 0) break;
      const core::Status sent = cancel_job(*client_, job, http->get(), left);
      if (!sent && (sent.error().kind == core::ErrorKind::network ||
                    sent.error().kind == core::ErrorKind::timeout ||
                    sent.error().kind == core::ErrorKind::tls))
        break;
    }
  }
  // Whatever still waits on the peer ends now: a page, an export, the monitor.
  client_->http->close();
  return {};
}

core::Result<core::QueryResult> BigQuerySession::execute_statement(std::string_view sql,
                                                                   const core::Params& params,
                                                                   std::uint32_t row_limit,
                                                                   std::uint32_t timeout_secs) {
  const std::uint32_t page_rows = rows_per_page(row_limit);
  const auto start = Clock::now();
  std::lock_guard open(open_mu_);
  open_result_.reset();

  ZV_ASSIGN_OR_RETURN(QueryParameters qp, query_parameters(sql, params, true));
  JobRequest request;
  request.params = std::move(qp.parameters);
  request.named = qp.named;
  request.sql = std::string(sql);
  request.location = client_->location;
  request.timeout_secs = core::clamp_timeout(timeout_secs);
  request.use_default_dataset = true;
  ZV_ASSIGN_OR_RETURN(auto run, run_tracked(request, page_rows));
  const json::Value statistics = job_statistics(*client_, run.first);

  core::QueryResult result;
  if (auto summary = job_summary(statistics)) result.notices.push_back(std::move(*summary));
  result.command = core::command_word(sql, core::SqlFlavor::bigquery);
  const QueryPage& page = run.second;
  if (is_dml_type(text_at(statistics, {"query", "statementType"})) || !page.schema ||
      page.schema->empty()) {
    result.affected = decimal_count(page.num_dml_affected_rows);
    if (!result.affected) result.affected = dml_affected_rows(statistics);
  } else {
    JobCursor cursor = JobCursor::from_page(run.first, page, kEditorTextLimit, kEditorBinaryLimit);
    result.columns = field_columns(cursor.fields);
    ZV_ASSIGN_OR_RETURN(TakenRows taken, take_rows(*client_, cursor, page_rows));
    result.rows = std::move(taken.rows);
    result.has_more = taken.has_more;
    if (taken.has_more) open_result_ = std::move(cursor);
  }
  result.duration_ms = ms_since(start);
  return result;
}

core::Result<core::QueryPlan> BigQuerySession::explain(std::string_view statement,
                                                       const core::Params& params, bool analyze,
                                                       std::uint32_t timeout_secs) {
  ZV_ASSIGN_OR_RETURN(QueryParameters qp, query_parameters(statement, params, true));
  JobRequest request;
  request.params = std::move(qp.parameters);
  request.named = qp.named;
  request.sql = std::string(statement);
  request.location = client_->location;
  request.timeout_secs = static_cast<std::uint32_t>(std::min<std::uint64_t>(timeout_secs, 86'400));
  request.use_default_dataset = true;
  request.dry_run = !analyze;
  if (!analyze) {
    ZV_ASSIGN_OR_RETURN(json::Value job, insert_query_job(*client_, request, new_job_id()));
    return plan_of(job, false);
  }
  ZV_ASSIGN_OR_RETURN(auto run, run_tracked(request, 0));
  ZV_ASSIGN_OR_RETURN(json::Value job, get_job(*client_, run.first));
  return plan_of(job, true);
}

core::Result<core::RowPage> BigQuerySession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard open(open_mu_);
  if (!open_result_) return core::no_more_rows();
  JobCursor cursor = std::move(*open_result_);
  open_result_.reset();
  ZV_ASSIGN_OR_RETURN(TakenRows taken, take_rows(*client_, cursor, rows_per_page(row_limit)));
  if (taken.has_more) open_result_ = std::move(cursor);
  core::RowPage page;
  page.rows = std::move(taken.rows);
  page.has_more = taken.has_more;
  page.duration_ms = ms_since(start);
  return page;
}

core::Result<std::uint64_t> BigQuerySession::stream_job(std::string_view sql,
                                                        const core::Params& params,
                                                        core::RowSink& sink,
                                                        std::optional<std::size_t> text_limit,
                                                        std::optional<std::size_t> binary_limit) {
  ZV_ASSIGN_OR_RETURN(QueryParameters qp, query_parameters(sql, params, false));
  JobRequest request;
  request.params = std::move(qp.parameters);
  request.named = qp.named;
  request.sql = std::string(sql);
  request.location = client_->location;
  request.use_default_dataset = true;
  ZV_ASSIGN_OR_RETURN(auto run, run_plain_job(*client_, request, kStreamBatchRows));
  JobCursor cursor =
      JobCursor::from_page(std::move(run.first), run.second, text_limit, binary_limit);
  cursor.min_page_rows = kStreamPageRows;
  const std::vector<core::ColumnMeta> columns = field_columns(cursor.fields);
  std::uint64_t count = 0;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(TakenRows taken, take_rows(*client_, cursor, kStreamBatchRows));
    count += taken.rows.size();
    ZV_TRY(sink.push_batch(columns, std::move(taken.rows)));
    if (!taken.has_more) return count;
  }
}

core::Result<core::QueryResult> BigQuerySession::run_query(std::string_view, std::string_view sql,
                                                           const core::Params& params,
                                                           const core::CellLimits& limits) {
  const auto start = Clock::now();
  core::QueryResult result;
  core::RowCollector collector(result.columns, result.rows);
  ZV_TRY(stream_job(sql, params, collector, limits.text, limits.binary_head));
  result.command = core::command_word(sql, core::SqlFlavor::bigquery);
  result.duration_ms = ms_since(start);
  return result;
}

core::Status BigQuerySession::run_stream(std::string_view, std::string_view sql,
                                         const core::Params& params, core::RowSink& sink) {
  ZV_TRY(stream_job(sql, params, sink, std::nullopt, std::nullopt));
  return {};
}

core::Result<std::vector<std::uint64_t>> BigQuerySession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  VectorSource source(std::move(batch));
  return run_batch_source(database, source);
}

core::Result<std::vector<std::uint64_t>> BigQuerySession::run_batch_source(
    std::string_view, core::BatchSource& source) {
  if (info_.read_only) return core::Error::read_only();
  auto first = source.next();
  if (!first) return std::vector<std::uint64_t>{};
  if (!*first) return std::move(*first).error();
  std::optional<std::string> location = client_->location;
  if (!location) {
    // Every job of the transaction must run where its tables are.
    auto qp = query_parameters((*first)->text, (*first)->values, false);
    if (qp) {
      JobRequest dry;
      dry.params = std::move(qp->parameters);
      dry.named = qp->named;
      dry.sql = (*first)->text;
      dry.dry_run = true;
      if (auto job = insert_query_job(*client_, dry, new_job_id()))
        location = text_at(*job, {"jobReference", "location"});
    }
  }
  PeekedSource all(std::move(**first), source);
  SessionBatch batch(*client_, std::move(location));
  auto counts = core::run_batch_in_transaction(batch, all, kBatchWords);
  batch.end_session();
  return counts;
}

}  // namespace zv::engines::bigquery

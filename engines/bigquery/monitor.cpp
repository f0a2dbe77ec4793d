/*
 * Lists a project's running and pending jobs over REST, cancels one of them, and ranks tables by
 * storage through SQL. The process list shows each job under a number hashed from its id, and
 * snapshot keeps the matching job references under a mutex. kill_process hashes those references
 * again to find the job, so a job can be cancelled only after a snapshot has listed it, and each
 * completed snapshot replaces the list. The table ranking shares none of that state: it queries
 * the datasets one by one and merges the rows.
 */
#include "engines/bigquery/monitor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "core/dialect/quoting.h"
#include "core/document.h"
#include "core/redact.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/results.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

constexpr std::string_view kServerless =
    "BigQuery is serverless: there are no connections, locks or replicas to show.";
constexpr std::string_view kOwnJobsOnly =
    "Only this account's jobs are shown: listing every user's jobs needs bigquery.jobs.listAll.";
constexpr std::size_t kSizeDatasets = 20;
constexpr std::uint32_t kSizeRowsPerDataset = 1000;
constexpr std::uint32_t kMaxLargestTables = 10'000;

// The result points into `v` and is valid no longer than it. A missing key or a step through a
// non-object gives null.
const json::Value* pointer(const json::Value& v, std::initializer_list<std::string_view> path) {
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
  const json::Value* m = pointer(v, path);
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// Milliseconds since 1970 sent as a decimal text with at most one sign.
std::optional<std::int64_t> millis(const json::Value& v) {
  // A JSON number is refused: "99000" is read, 99000 is not.
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.as_string();
  bool negative = false;
  // from_chars takes no sign for an unsigned type, so one is stripped here and a second, as in
  // "+-5", fails the parse.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  const std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > max) return std::nullopt;
  if (negative && magnitude > max + 1) return std::nullopt;
  // 2^63 has no positive int64 form to negate, so INT64_MIN is returned directly.
  if (negative) return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::int64_t job_number(std::string_view job_id) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : job_id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // The shift clears the top bit, so the number is not negative.
  return static_cast<std::int64_t>(h >> 1);
}

std::string cut_query_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte dropped. With 3999 letters and a two-byte é, byte 4000 is é's
  // second half, so the cut moves back to 3999. The appended mark is not counted in max_bytes.
  std::size_t end = max_bytes;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

core::Result<core::MonitorSnapshot> BigQueryMonitor::snapshot(std::uint32_t long_running_secs) {
  core::MonitorSnapshot snap;
  snap.version = version_;
  snap.unavailable.emplace_back(kServerless);

  ZV_ASSIGN_OR_RETURN(const std::string url,
                      api_url(client_, client_.project, std::array<std::string, 1>{"jobs"}));
  // allUsers must stay the last pair, as the retry below drops it with pop_back.
  QueryPairs pairs = {{"stateFilter", "running"},
                      {"stateFilter", "pending"},
                      {"projection", "full"},
                      {"maxResults", "500"},
                      {"allUsers", "true"}};
  auto listed = send_request(client_, "GET", url, pairs, nullptr);
  if (!listed) {
    snap.unavailable.emplace_back(kOwnJobsOnly);
    pairs.pop_back();
    listed = send_request(client_, "GET", url, pairs, nullptr);
  }
  const json::Value none = json::Value::null();
  const json::Value& answer = listed ? *listed : none;
  const json::Value* jobs = answer.is_object() ? answer.find("jobs") : nullptr;
  const std::int64_t now = now_ms_ ? now_ms_()
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();

  std::vector<JobRef> refs;
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  // Widened before multiplying: 5,000,000 seconds times 1000 would not fit in 32 bits.
  const std::int64_t threshold_ms = static_cast<std::int64_t>(long_running_secs) * 1000;
  if (jobs && jobs->is_array())
    for (const json::Value& job : jobs->items()) {
      auto project = text_at(job, {"jobReference", "projectId"});
      auto id = text_at(job, {"jobReference", "jobId"});
      if (!project || !id) continue;
      const std::string state = text_at(job, {"status", "state"}).value_or("RUNNING");
      if (state == "DONE") continue;
      core::MonitorProcess p;
      p.pid = job_number(*id);
      p.user = text_at(job, {"user_email"});
      p.database = *project;
      p.client = *id;
      p.state = lower_ascii(state);
      p.active = state == "RUNNING";
      // creationTime stands in only when startTime is absent, as for a pending job; a startTime
      // that cannot be read leaves the duration unset.
      const json::Value* start = pointer(job, {"statistics", "startTime"});
      if (!start) start = pointer(job, {"statistics", "creationTime"});
      if (start)
        if (auto ms = millis(*start)) {
          // A start later than this machine's clock counts as 0 ms rather than a negative time.
          const std::int64_t d = *ms > now ? 0 : now - *ms;
          p.duration_ms = d < 1 ? 0 : d;
        }
      // Other users' statements may hold secrets: masked before they are cut.
      if (auto q = text_at(job, {"configuration", "query", "query"}))
        p.query = cut_query_text(core::redact_secrets(*q));
      active += p.active;
      // The limit is strict, and a job of unknown duration is not counted as long-running.
      long_running += p.duration_ms && *p.duration_ms > threshold_ms;
      snap.processes.push_back(std::move(p));
      JobRef ref{*project, *id, text_at(job, {"jobReference", "location"})};
      refs.push_back(std::move(ref));
    }
  {
    // The new list is built without the lock, which is held just for the swap, so a concurrent
    // kill_process sees the old list or the new one whole.
    std::lock_guard lock(listed_mu_);
    listed_jobs_ = std::move(refs);
  }
  snap.active_queries = active;
  snap.long_running = long_running;
  return snap;
}

core::Result<std::vector<core::ServerSetting>> BigQueryMonitor::server_settings(std::string_view) {
  return std::vector<core::ServerSetting>{};
}

core::Result<std::vector<core::LargeTable>> BigQueryMonitor::largest_tables(
    std::string_view database, std::uint32_t limit) {
  const std::string project = database.empty() ? client_.project : std::string(database);
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> datasets, dataset_ids(client_, project));
  if (datasets.size() > kSizeDatasets) datasets.resize(kSizeDatasets);
  // A limit of 0 still asks for one row per dataset; the final cut then empties the result. A
  // limit of 5000 asks for 1000.
  const std::uint32_t per_dataset = limit == 0 ? 1 : std::min(limit, kSizeRowsPerDataset);
  std::vector<core::LargeTable> out;
  for (const std::string& dataset : datasets) {
    const std::string sql = fmt::format(
        "SELECT table_id, size_bytes, row_count FROM {}.{}.__TABLES__ ORDER BY size_bytes DESC "
        "LIMIT {}",
        core::quote_identifier_backtick(project), core::quote_identifier_backtick(dataset),
        per_dataset);
    auto rows = query_text_rows(client_, sql, {});
    if (!rows) continue;  // a dataset this account cannot size is left out
    for (const core::TextRow& r : *rows) {
      core::LargeTable t;
      t.object.kind = core::ObjectKind::table;
      t.object.database = project;
      t.object.schema = dataset;
      t.object.name = core::row_text(r, 0);
      t.total_bytes = t.table_bytes = core::row_i64(r, 1).value_or(0);
      t.rows = core::row_i64(r, 2);
      out.push_back(std::move(t));
    }
  }
  // Stable, so tables of equal size keep the order of their datasets.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.total_bytes > b.total_bytes; });
  if (out.size() > std::min(limit, kMaxLargestTables))
    out.resize(std::min(limit, kMaxLargestTables));
  return out;
}

core::Result<bool> BigQueryMonitor::kill_process(std::string_view process_id, bool) {
  std::int64_t pid = 0;
  const auto [end, ec] =
      std::from_chars(process_id.data(), process_id.data() + process_id.size(), pid);
  // Text that is not wholly a number, or does not fit 64 bits, names no job: the answer is false,
  // not an error.
  if (ec != std::errc{} || end != process_id.data() + process_id.size()) return false;
  // The reference is copied out so that the blocking cancel request runs after the lock is
  // released.
  std::optional<JobRef> found;
  {
    std::lock_guard lock(listed_mu_);
    // The exact number is tried over the whole list first, so a job that merely rounds to the same
    // double cannot win over it.
    for (const JobRef& ref : listed_jobs_)
      if (job_number(ref.job_id) == pid) {
        found = ref;
        break;
      }
    // The browser reads numbers as doubles, so a job number above 2^53 comes
    // back rounded; among one snapshot's jobs it still names one job.
    if (!found)
      for (const JobRef& ref : listed_jobs_)
        if (static_cast<double>(job_number(ref.job_id)) == static_cast<double>(pid)) {
          found = ref;
          break;
        }
  }
  if (!found) return false;
  ZV_TRY(cancel_job(client_, *found));
  return true;
}

}  // namespace zv::engines::bigquery

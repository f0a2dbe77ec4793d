/*
 * Fetches the results of a query job page by page and turns them into rows of cells. A job is
 * inserted and polled until a page reports it complete; that page then seeds a JobCursor, and
 * take_rows drains its queue, fetching the next page by token when the queue runs dry. The cursor
 * is the state carried between calls: queued rows, the next token, the tokens seen, and the fields
 * of the first page, by which later pages are decoded too. It therefore has to be built from a
 * completed page with its schema.
 */
#include "engines/bigquery/results.h"

#include <algorithm>
#include <thread>

#include "core/engine.h"
#include "core/sql/params.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// A server error stripped of its action, so that it carries just the message.
core::Error bare_server(std::string_view message) {
  core::Error e = core::Error::server(message);
  e.action.reset();
  return e;
}

// An absent member and a JSON null both count as success and leave `out` as it was; false means
// another type was sent, and the caller then refuses the whole page.
bool optional_text(const json::Value* v, std::optional<std::string>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

}  // namespace

// Missing members keep their defaults, so `{}` is a valid page of an unfinished job. A null is
// accepted for the schema and the two texts, but refused for jobComplete and rows.
std::optional<QueryPage> read_query_page(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  QueryPage page;
  if (const json::Value* c = value.find("jobComplete")) {
    if (!c->is_bool()) return std::nullopt;
    page.job_complete = c->as_bool();
  }
  if (const json::Value* s = value.find("schema"); s && !s->is_null()) {
    page.schema = read_schema(*s);
    if (!page.schema) return std::nullopt;
  }
  if (const json::Value* r = value.find("rows")) {
    if (!r->is_array()) return std::nullopt;
    // The entries aren't checked here; rows_to_cells turns one of an odd shape into an empty row.
    page.rows = r->items();
  }
  if (!optional_text(value.find("pageToken"), page.page_token) ||
      !optional_text(value.find("numDmlAffectedRows"), page.num_dml_affected_rows))
    return std::nullopt;
  return page;
}

QueryPairs page_query_pairs(std::uint32_t rows, const std::optional<std::string>& location,
                            const std::optional<std::string>& page_token) {
  // The timestamp option has to match the one in wait_for_results: the first page and the later
  // ones are decoded by the same code and must write timestamps alike.
  QueryPairs pairs = {{"maxResults", std::to_string(rows)},
                      {"formatOptions.useInt64Timestamp", "true"}};
  if (location) pairs.emplace_back("location", *location);
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  return pairs;
}

core::Result<QueryPage> get_query_results(RestClient& client, const JobRef& job,
                                          const QueryPairs& pairs, common::HttpClient* via) {
  ZV_ASSIGN_OR_RETURN(
      const std::string url,
      api_url(client, job.project_id, std::vector<std::string>{"queries", job.job_id}));
  ZV_ASSIGN_OR_RETURN(json::Value answer, send_request(client, "GET", url, pairs, nullptr, via));
  auto page = read_query_page(answer);
  if (!page) return bare_server("BigQuery sent an unreadable result.");
  return std::move(*page);
}

// Has no deadline of its own: it ends with a complete page, a failed read, or a `pacing.pause`
// that returns false.
core::Result<QueryPage> wait_for_results(RestClient& client, const JobRef& job, std::uint32_t rows,
                                         const PollPacing& pacing, common::HttpClient* via) {
  QueryPairs pairs = {{"maxResults", std::to_string(rows)},
                      {"formatOptions.useInt64Timestamp", "true"}};
  if (job.location) pairs.emplace_back("location", *job.location);
  pairs.emplace_back("timeoutMs", std::string(kResultsWaitMs));
  const auto now = [&] { return pacing.now ? pacing.now() : std::chrono::steady_clock::now(); };
  std::chrono::milliseconds pause = kFirstPollPause;
  for (;;) {
    // Taken before the request, so the time the server holds the poll counts towards the elapsed
    // time below.
    const auto sent = now();
    ZV_ASSIGN_OR_RETURN(QueryPage page, get_query_results(client, job, pairs, via));
    if (page.job_complete) return page;
    // A poll the server held is its own pace; one back at once would spin.
    if (now() - sent >= kLongestPollPause) {
      // The poll took a second or longer, so the next one goes out at once, and a later run of
      // quick answers starts again from the short pause.
      pause = kFirstPollPause;
      continue;
    }
    if (pacing.pause) {
      if (!pacing.pause(pause)) {
        core::Error e = core::Error::cancelled("The statement was cancelled.");
        e.action.reset();
        return e;
      }
    } else {
      std::this_thread::sleep_for(pause);
    }
    // With answers that come straight back the pauses run 100, 200, 400, 800, 1000 ms and then
    // stay at 1000.
    pause = std::min(pause * 2, kLongestPollPause);
  }
}

core::Result<std::pair<JobRef, QueryPage>> run_plain_job(RestClient& client,
                                                         const JobRequest& request,
                                                         std::uint32_t rows) {
  const std::string id = new_job_id();
  ZV_ASSIGN_OR_RETURN(json::Value job, insert_query_job(client, request, id));
  // Built with the insert's answer at hand, because the polls must use the job id the server
  // names, which may differ from the one sent.
  JobRef ref = inserted_job_ref(job, client, request, id);
  ZV_ASSIGN_OR_RETURN(QueryPage page, wait_for_results(client, ref, rows));
  return std::pair<JobRef, QueryPage>(std::move(ref), std::move(page));
}

core::Result<std::vector<core::TextRow>> query_text_rows(
    RestClient& client, std::string_view sql,
    const std::vector<std::optional<std::string>>& params) {
  JobRequest request;
  request.sql = std::string(sql);
  request.timeout_secs = 120;
  request.named = true;
  // Pairing runs when either side has entries, so values without placeholders reach its checks as
  // well as placeholders without values.
  if (!core::named_parameters(sql, core::SqlFlavor::bigquery).empty() || !params.empty()) {
    ZV_ASSIGN_OR_RETURN(std::vector<core::NamedValue> pairs,
                        core::pair_named_parameters(sql, core::SqlFlavor::bigquery, params));
    for (const auto& [name, value] : pairs)
      request.params.push_back(query_parameter(name, value, false));
  }
  ZV_ASSIGN_OR_RETURN(auto run, run_plain_job(client, request, kMaxPageRows));
  JobCursor cursor =
      JobCursor::from_page(std::move(run.first), run.second, std::nullopt, std::nullopt);
  // -1 becomes the largest size_t, a limit no result reaches, so the read goes on until no page
  // token is left.
  ZV_ASSIGN_OR_RETURN(TakenRows taken, take_rows(client, cursor, static_cast<std::size_t>(-1)));
  std::vector<core::TextRow> out;
  out.reserve(taken.rows.size());
  for (const auto& row : taken.rows) {
    core::TextRow text;
    text.reserve(row.size());
    for (const core::Cell& cell : row) text.push_back(cell.to_text());
    out.push_back(std::move(text));
  }
  return out;
}

// Gives exactly one output row per input row, so row counts hold even when a row is malformed and
// comes out without cells.
std::vector<std::vector<core::Cell>> rows_to_cells(const std::vector<Field>& fields,
                                                   const std::vector<json::Value>& rows,
                                                   std::optional<std::size_t> text_limit,
                                                   std::optional<std::size_t> binary_limit) {
  std::vector<std::vector<core::Cell>> out;
  out.reserve(rows.size());
  const json::Value null;
  for (const json::Value& row : rows) {
    std::vector<core::Cell> cells;
    const json::Value* f = row.is_object() ? row.find("f") : nullptr;
    if (f && f->is_array()) {
      // With two fields, a row of three values loses the third, and a row of one value stays one
      // cell long; the shorter side also keeps both indexes in range.
      const std::size_t n = std::min(f->items().size(), fields.size());
      cells.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        const json::Value& entry = f->items()[i];
        // An entry that isn't an object or lacks "v" is converted as a JSON null, which keeps the
        // cells after it in their columns.
        const json::Value* v = entry.is_object() ? entry.find("v") : nullptr;
        cells.push_back(value_to_cell(fields[i], v ? *v : null, text_limit, binary_limit));
      }
    }
    out.push_back(std::move(cells));
  }
  return out;
}

JobCursor JobCursor::from_page(JobRef job, const QueryPage& page,
                               std::optional<std::size_t> text_limit,
                               std::optional<std::size_t> binary_limit) {
  JobCursor c;
  // The fields must be set before the rows are converted. Without a schema there are no fields,
  // and each row becomes empty.
  c.fields = page.schema.value_or(std::vector<Field>{});
  for (auto& row : rows_to_cells(c.fields, page.rows, text_limit, binary_limit))
    c.rows.push_back(std::move(row));
  c.job = std::move(job);
  c.page_token = page.page_token;
  // The first token counts as seen (an over-long one is refused by the HTTP cap).
  if (c.page_token) (void)c.tokens.next(*c.page_token);
  c.text_limit = text_limit;
  c.binary_limit = binary_limit;
  return c;
}

// A limit of 0 returns at once without a request and still reports whether more may follow.
core::Result<TakenRows> take_rows(RestClient& client, JobCursor& cursor, std::size_t limit) {
  TakenRows out;
  // Capped because the limit may be the largest size_t, and reserving that much would throw.
  out.rows.reserve(std::min<std::size_t>(limit, 4096));
  for (;;) {
    while (out.rows.size() < limit && !cursor.rows.empty()) {
      out.rows.push_back(std::move(cursor.rows.front()));
      cursor.rows.pop_front();
    }
    if (out.rows.size() >= limit || !cursor.page_token) {
      // A remaining token counts as more, although the page behind it may turn out to be empty.
      out.has_more = !cursor.rows.empty() || cursor.page_token.has_value();
      return out;
    }
    const std::size_t missing = limit - out.rows.size();
    // The minimum is taken in size_t before the cast, so a huge limit can't be truncated. With 10
    // rows missing and min_page_rows at 50 the page asks for 50, and the surplus waits in the
    // queue for the next call.
    const auto rows = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(std::min<std::size_t>(missing, kMaxPageRows)),
        cursor.min_page_rows);
    ZV_ASSIGN_OR_RETURN(
        QueryPage page,
        get_query_results(client, cursor.job,
                          page_query_pairs(rows, cursor.job.location, cursor.page_token)));
    // A server that hands back the token it was given would be read forever.
    if (page.page_token && *page.page_token == *cursor.page_token)
      return bare_server("BigQuery repeated a page token.");
    // Catches longer cycles, such as tokens A, B, A. It runs before the page's rows are queued, so
    // a failure leaves none of them in the cursor.
    if (page.page_token) ZV_TRY(cursor.tokens.next(*page.page_token));
    for (auto& row :
         rows_to_cells(cursor.fields, page.rows, cursor.text_limit, cursor.binary_limit))
      cursor.rows.push_back(std::move(row));
    // Without a new token this clears the old one, and the next round hands out what is queued and
    // returns. An empty page that has a token simply leads to another read.
    cursor.page_token = page.page_token;
  }
}

}  // namespace zv::engines::bigquery

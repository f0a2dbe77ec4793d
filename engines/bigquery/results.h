#pragma once

// The pages of a query job's results: decoding, rows as cells, and the open
// result of a statement that hands out rows in the amounts asked.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cell.h"
#include "core/document.h"
#include "core/json/json.h"
#include "core/page_tokens.h"
#include "core/result.h"
#include "engines/bigquery/client.h"
#include "engines/bigquery/jobs.h"
#include "engines/bigquery/values.h"

namespace zv::engines::bigquery {

/// A page asks for at most this many rows.
inline constexpr std::uint32_t kMaxPageRows = 10'000;
/// How long the server holds one results read while the job runs.
inline constexpr std::string_view kResultsWaitMs = "10000";

struct QueryPage {
  bool job_complete = false;
  std::optional<std::vector<Field>> schema;
  std::vector<core::json::Value> rows;
  std::optional<std::string> page_token;
  std::optional<std::string> num_dml_affected_rows;
};

/// Nullopt when a member has another JSON type than BigQuery documents.
std::optional<QueryPage> read_query_page(const core::json::Value& value);

/// maxResults, the int64 timestamp option, location and pageToken when given.
QueryPairs page_query_pairs(std::uint32_t rows, const std::optional<std::string>& location,
                            const std::optional<std::string>& page_token);

/// One results read. `server` "BigQuery sent an unreadable result." for an
/// answer that is not a page. Blocking.
core::Result<QueryPage> get_query_results(RestClient& client, const JobRef& job,
                                          const QueryPairs& pairs,
                                          common::HttpClient* via = nullptr);

/// How a wait paces polls that come back at once while the job still runs
/// (a server that does not hold them): 100 ms, doubled up to 1 s.
struct PollPacing {
  /// Null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  /// Pauses; false ends the wait with `cancelled`. Null: sleeps.
  std::function<bool(std::chrono::milliseconds)> pause;
};
inline constexpr std::chrono::milliseconds kFirstPollPause{100};
inline constexpr std::chrono::milliseconds kLongestPollPause{1000};

/// Polls the job's results until a page says it is complete; the server holds
/// each poll while the job runs. Blocking.
core::Result<QueryPage> wait_for_results(RestClient& client, const JobRef& job, std::uint32_t rows,
                                         const PollPacing& pacing = {},
                                         common::HttpClient* via = nullptr);

/// The plain run of a job that nothing cancels: insert, then wait for its
/// first page of up to `rows`. Blocking.
core::Result<std::pair<JobRef, QueryPage>> run_plain_job(RestClient& client,
                                                         const JobRequest& request,
                                                         std::uint32_t rows);

/// All rows of a catalog statement as texts, its `@name` placeholders bound
/// to `params` as STRING values. Blocking.
core::Result<std::vector<core::TextRow>> query_text_rows(
    RestClient& client, std::string_view sql,
    const std::vector<std::optional<std::string>>& params);

/// Rows in the nested form as cells, at most one per field.
std::vector<std::vector<core::Cell>> rows_to_cells(const std::vector<Field>& fields,
                                                   const std::vector<core::json::Value>& rows,
                                                   std::optional<std::size_t> text_limit,
                                                   std::optional<std::size_t> binary_limit);

/// The open result of one statement.
struct JobCursor {
  std::vector<Field> fields;
  std::deque<std::vector<core::Cell>> rows;
  JobRef job;
  std::optional<std::string> page_token;
  std::optional<std::size_t> text_limit;
  std::optional<std::size_t> binary_limit;
  std::uint32_t min_page_rows = 1;
  /// The tokens of this read so far: one that comes round again ends it.
  core::PageTokenGuard tokens{"BigQuery"};

  static JobCursor from_page(JobRef job, const QueryPage& page,
                             std::optional<std::size_t> text_limit,
                             std::optional<std::size_t> binary_limit);
};

struct TakenRows {
  std::vector<std::vector<core::Cell>> rows;
  bool has_more = false;
};

/// Up to `limit` rows, reading further pages while the queue runs dry. A page
/// token that comes back fails with `server` "BigQuery repeated a page token.", one of a
/// cycle with the page-position error of `core::PageTokenGuard`.
/// On a failed read the rows of this call are dropped and the cursor keeps its
/// token. Blocking.
core::Result<TakenRows> take_rows(RestClient& client, JobCursor& cursor, std::size_t limit);

}  // namespace zv::engines::bigquery

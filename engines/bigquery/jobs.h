#pragma once

// The query jobs the engine inserts: their ids, the request record and the
// job resource it is sent as, and job references read from answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/http_client.h"

namespace zv::engines::bigquery {

struct JobRef {
  std::string project_id;
  std::string job_id;
  std::optional<std::string> location;
};

/// What one query job asks for.
struct JobRequest {
  std::vector<core::json::Value> params;
  std::string sql;
  std::optional<std::string> session_id;
  std::optional<std::string> location;
  /// 0: no limit; more than a day is a day.
  std::uint32_t timeout_secs = 0;
  bool named = true;
  bool dry_run = false;
  bool create_session = false;
  bool use_default_dataset = false;
};

struct RestClient;

/// The catalog lists' page size and the most items a listing keeps.
inline constexpr std::size_t kListPageSize = 1000;
inline constexpr std::size_t kMaxListedItems = 10'000;

/// Every item under `item_key` of the pages of a list endpoint below
/// "projects/{project}/{segments}", at most `cap`. A page token that comes back
/// fails with `server` "BigQuery repeated a page token." rather than looping.
/// Blocking.
core::Result<std::vector<core::json::Value>> list_all_pages(
    RestClient& client, std::string_view project, const std::vector<std::string>& segments,
    std::string_view item_key, std::size_t cap = kMaxListedItems);

/// Inserts the query job `job_id` in the connection's project and answers the
/// job resource; a job that failed at once (`status.errorResult`) fails with
/// its BigQuery error. Blocking.
core::Result<core::json::Value> insert_query_job(RestClient& client, const JobRequest& request,
                                                 std::string_view job_id,
                                                 common::HttpClient* via = nullptr);
/// The reference the server gave the inserted job, else the one made before
/// sending (the connection's project, the id, the request's location).
JobRef inserted_job_ref(const core::json::Value& job, const RestClient& client,
                        const JobRequest& request, std::string_view job_id);
/// The job resource. Blocking.
core::Result<core::json::Value> get_job(RestClient& client, const JobRef& job);
/// The job's `statistics`, or null when it has none or cannot be read. Blocking.
core::json::Value job_statistics(RestClient& client, const JobRef& job);
/// Asks BigQuery to stop the job; its answer is not read. `via` and `limit`
/// as `send_request`'s. Blocking.
core::Status cancel_job(RestClient& client, const JobRef& job, common::HttpClient* via = nullptr,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// "zorvantis_" and the 32 hex digits of a new random version-4 UUID.
std::string new_job_id();

/// The job resource of `jobs.insert`, members in BigQuery's documented order.
core::json::Value job_insert_body(const JobRequest& request, std::string_view job_id,
                                  std::string_view project,
                                  const std::optional<std::string>& dataset);

/// A `jobReference` given as an object or as an array of its three values;
/// nullopt without a project or job id.
std::optional<JobRef> read_job_ref(const core::json::Value& value);

}  // namespace zv::engines::bigquery

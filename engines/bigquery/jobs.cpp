#include "engines/bigquery/jobs.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <set>

#include "core/adapter.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {

namespace json = core::json;

std::string new_job_id() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The pool never runs dry on Linux; a failure still must not repeat ids.
    static std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(++counter >> (8 * i));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out = "zorvantis_";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

json::Value job_insert_body(const JobRequest& request, std::string_view job_id,
                            std::string_view project, const std::optional<std::string>& dataset) {
  const auto str = [](std::string_view s) { return json::Value::string(std::string(s)); };
  std::vector<json::Member> ref = {{"projectId", str(project)}, {"jobId", str(job_id)}};
  if (request.location) ref.push_back({"location", str(*request.location)});

  std::vector<json::Member> query = {{"query", str(request.sql)},
                                     {"useLegacySql", json::Value::boolean(false)}};
  if (!request.params.empty()) {
    query.push_back({"parameterMode", str(request.named ? "NAMED" : "POSITIONAL")});
    query.push_back({"queryParameters", json::Value::array(request.params)});
  }
  if (request.use_default_dataset && dataset) {
    query.push_back({"defaultDataset", json::Value::object({{"projectId", str(project)},
                                                            {"datasetId", str(*dataset)}})});
  }
  if (request.create_session) query.push_back({"createSession", json::Value::boolean(true)});
  if (request.session_id) {
    query.push_back({"connectionProperties",
                     json::Value::array({json::Value::object(
                         {{"key", str("session_id")}, {"value", str(*request.session_id)}})})});
  }
  std::vector<json::Member> configuration = {{"query", json::Value::object(std::move(query))}};
  if (request.dry_run) configuration.push_back({"dryRun", json::Value::boolean(true)});
  const std::uint32_t secs = core::clamp_timeout(request.timeout_secs);
  if (secs != 0) {
    configuration.push_back(
        {"jobTimeoutMs", str(std::to_string(static_cast<std::uint64_t>(secs) * 1000u))});
  }
  return json::Value::object({{"jobReference", json::Value::object(std::move(ref))},
                              {"configuration", json::Value::object(std::move(configuration))}});
}

core::Result<std::vector<json::Value>> list_all_pages(RestClient& client, std::string_view project,
                                                      const std::vector<std::string>& segments,
                                                      std::string_view item_key, std::size_t cap) {
  std::vector<json::Value> items;
  std::optional<std::string> token;
  std::set<std::string> seen;
  ZV_ASSIGN_OR_RETURN(const std::string url, api_url(client, project, segments));
  do {
    QueryPairs pairs = {{"maxResults", std::to_string(kListPageSize)}};
    if (token) pairs.emplace_back("pageToken", *token);
    ZV_ASSIGN_OR_RETURN(json::Value page, send_request(client, "GET", url, pairs, nullptr));
    const json::Value* list = page.is_object() ? page.find(item_key) : nullptr;
    if (list && list->is_array())
      for (const json::Value& item : list->items()) items.push_back(item);
    const json::Value* next = page.is_object() ? page.find("nextPageToken") : nullptr;
    token.reset();
    if (next && next->is_string()) {
      if (!seen.insert(next->as_string()).second) {
        core::Error e = core::Error::server("BigQuery repeated a page token.");
        e.action.reset();
        return e;
      }
      token = next->as_string();
    }
  } while (token && items.size() < cap);
  if (items.size() > cap) items.resize(cap);
  return items;
}

namespace {

QueryPairs location_pair(const JobRef& job) {
  if (!job.location) return {};
  return {{"location", *job.location}};
}

}  // namespace

core::Result<json::Value> insert_query_job(RestClient& client, const JobRequest& request,
                                           std::string_view job_id, common::HttpClient* via) {
  const json::Value body = job_insert_body(request, job_id, client.project, client.dataset);
  ZV_ASSIGN_OR_RETURN(const std::string url,
                      api_url(client, client.project, std::vector<std::string>{"jobs"}));
  ZV_ASSIGN_OR_RETURN(json::Value job, send_request(client, "POST", url, {}, &body, via));
  const json::Value* status = job.is_object() ? job.find("status") : nullptr;
  const json::Value* failed = status && status->is_object() ? status->find("errorResult") : nullptr;
  if (failed) {
    const json::Value* reason = failed->is_object() ? failed->find("reason") : nullptr;
    const json::Value* message = failed->is_object() ? failed->find("message") : nullptr;
    return bigquery_error(
        true, 200, reason && reason->is_string() ? reason->as_string() : "",
        message && message->is_string() ? message->as_string() : "The query failed.");
  }
  return job;
}

JobRef inserted_job_ref(const json::Value& job, const RestClient& client, const JobRequest& request,
                        std::string_view job_id) {
  const json::Value* ref = job.is_object() ? job.find("jobReference") : nullptr;
  if (ref) {
    if (auto read = read_job_ref(*ref)) return *read;
  }
  return JobRef{client.project, std::string(job_id), request.location};
}

core::Result<json::Value> get_job(RestClient& client, const JobRef& job) {
  ZV_ASSIGN_OR_RETURN(const std::string url, api_url(client, job.project_id,
                                                     std::vector<std::string>{"jobs", job.job_id}));
  return send_request(client, "GET", url, location_pair(job), nullptr);
}

json::Value job_statistics(RestClient& client, const JobRef& job) {
  auto resource = get_job(client, job);
  if (!resource || !resource->is_object()) return json::Value::null();
  const json::Value* stats = resource->find("statistics");
  return stats ? *stats : json::Value::null();
}

core::Status cancel_job(RestClient& client, const JobRef& job, common::HttpClient* via,
                        std::optional<std::chrono::milliseconds> limit) {
  ZV_ASSIGN_OR_RETURN(
      const std::string url,
      api_url(client, job.project_id, std::vector<std::string>{"jobs", job.job_id, "cancel"}));
  ZV_TRY(send_request(client, "POST", url, location_pair(job), nullptr, via, limit));
  return {};
}

std::optional<JobRef> read_job_ref(const json::Value& value) {
  const json::Value* project = nullptr;
  const json::Value* job = nullptr;
  const json::Value* location = nullptr;
  if (value.is_object()) {
    project = value.find("projectId");
    job = value.find("jobId");
    location = value.find("location");
  } else if (value.is_array()) {
    const auto& items = value.items();
    if (items.size() > 0) project = &items[0];
    if (items.size() > 1) job = &items[1];
    if (items.size() > 2) location = &items[2];
  }
  if (!project || !project->is_string() || !job || !job->is_string()) return std::nullopt;
  JobRef out{project->as_string(), job->as_string(), std::nullopt};
  if (location && location->is_string())
    out.location = location->as_string();
  else if (location && !location->is_null())
    return std::nullopt;
  return out;
}

}  // namespace zv::engines::bigquery

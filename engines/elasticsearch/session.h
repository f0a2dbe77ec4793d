#pragma once

// The Elasticsearch (and OpenSearch) session: console requests run through
// the REST client, their answers become grids, the rows beyond the first page
// wait for `fetch_more`, and Cancel finds the server's tasks by the request's
// opaque id before it stops the local wait.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "core/sql/console.h"
#include "engines/elasticsearch/client.h"

namespace zv::engines::elasticsearch {

/// The prefix of every opaque id, by which Cancel finds a request's tasks.
inline constexpr std::string_view kOpaqueIdPrefix = "zorvantis-";
/// A scrolled export reads this many hits per batch and keeps its context this long.
/// Larger batches measured slower: each answer is built as one tree, and past
/// about 1,000 hits that costs more than the round trips it saves.
inline constexpr std::uint32_t kScrollBatch = 1000;
inline constexpr std::string_view kScrollKeepAlive = "1m";

/// What tests may hand a session; never reachable from a profile.
struct SessionSeams {
  const common::HttpTestSeam* http = nullptr;
  Sleeper sleeper;
};

/// "zorvantis-" and a random version 4 UUID.
std::string new_opaque_id();

/// Some path segment is `_msearch` or `_bulk`.
bool is_ndjson_request(const core::ConsoleRequest& request);
/// GET or POST whose last segment is `_search`.
bool is_search_request(const core::ConsoleRequest& request);
/// "/" and the encoded first segment when it names an index; else empty.
std::string index_prefix(const core::ConsoleRequest& request);
/// An empty text is an empty object; other text must be a JSON object.
core::Result<core::json::Value> read_search_body(std::string_view text);
/// The profiler's breakdown as "name", "1.500 ms" pairs, counters and zeros left out.
std::vector<std::pair<std::string, std::string>> breakdown_props(
    const core::json::Value& breakdown);
/// One profiled node and its children: the label from `label_key` after `prefix`.
core::PlanNode profile_node(const core::json::Value& node, std::string_view label_key,
                            std::string_view prefix);

class EsSession final : public core::Session, public core::Monitor, public core::DocumentStore {
 public:
  /// Builds the clients, reads the cluster's root (its failure is the open's)
  /// and looks up the user (its failure is ignored). The profile was validated.
  static core::Result<std::shared_ptr<EsSession>> open(const core::ConnectionRequest& request,
                                                       SessionSeams seams = {});

  const core::ServerInfo& info() const override { return info_; }
  ZV_SESSION_OVERRIDES;
  /// Without `analyze`, the cluster validates the search's query (not run);
  /// with it, the search runs once under the profiler, cancellable.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// Asks the server to cancel the tasks of the running console request, then
  /// stops waiting for it; false when none runs (nothing is sent). Safe from
  /// any thread.
  bool cancel_running();
  // Asks the cluster to cancel the tasks of the request with this X-Opaque-Id;
  // with `wait`, each cancel answers once its task has ended.
  void cancel_tasks_of(const std::string& opaque_id, bool wait = false);

  EsClient& client() { return *client_; }

 private:
  // Asks the cluster, through `via`, to cancel the tasks of the request with
  // this X-Opaque-Id; with `until`, each cancel answers once its task has
  // ended, and every request (sent once) ends by then. False when the
  // cluster could not be reached (refused, or silent past `until`).
  bool cancel_tasks_on(EsClient& via, const std::string& opaque_id,
                       std::optional<std::chrono::steady_clock::time_point> until);

 public:

  core::Monitor* monitor() override { return this; }
  core::DocumentStore* documents() override { return this; }

  // The document browser (documents.cpp). Writes wait until searches see
  // them; a read-only connection refuses them before anything is sent.
  const core::DocumentProfile& profile() const override;
  core::Result<core::DocumentPage> find(const core::FindRequest& request) override;
  core::Result<std::optional<core::RowCount>> count(const core::ObjectRef& object,
                                                    std::string_view filter) override;
  core::Result<std::vector<core::DocumentIndex>> indexes(const core::ObjectRef& object) override;
  core::Result<std::string> insert(const core::ObjectRef& object,
                                   std::string_view document) override;
  core::Status replace(const core::ObjectRef& object, std::string_view key,
                       std::string_view document) override;
  core::Status remove(const core::ObjectRef& object, std::string_view key) override;
  core::Result<std::string> statement(const core::FindRequest& request) const override;
  core::Result<std::uint64_t> insert_many(
      const core::ObjectRef& object, std::span<const core::ColumnInfo> columns,
      std::span<const std::vector<std::optional<std::string>>> rows) override;
  // The monitor (monitor.cpp): tasks as processes, connections, health,
  // settings (secret-looking values masked) and the largest indices.
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// Cancels the task a snapshot showed under this pid; false for a pid never
  /// shown or a task already gone.
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  EsSession() = default;
  core::Result<core::ConsoleRequest> read_console_request(std::string_view text) const;
  /// The request under the session's cancel signal and `timeout_secs`; its
  /// answer goes to `read` when given, as `EsClient::request` hands it.
  core::Result<EsAnswer> run_cancellable(const core::ConsoleRequest& request,
                                         std::uint32_t timeout_secs,
                                         const common::ArrivingReader* read = nullptr);
  core::Status stream_search(const core::ConsoleRequest& request, core::RowSink& sink);
  core::Result<core::json::Value> write_document(std::string method, std::string path,
                                                 std::string body);

  core::ServerInfo info_;
  std::unique_ptr<EsClient> client_;
  /// Carries Cancel's task lookup and cancels, which must not wait behind the
  /// request they stop.
  std::unique_ptr<EsClient> control_;
  /// Carries the close's task lookup and cancel only, on a connection of its own.
  std::unique_ptr<EsClient> closer_;

  mutable std::mutex pending_mu_;
  // Guarded by pending_mu_: the rows of the last result not yet fetched, and
  // whether that result is still open.
  std::deque<core::Row> pending_rows_;
  bool pending_open_ = false;

  // The console request a Cancel is for, by its X-Opaque-Id.
  core::RunningStatement<std::string> running_;

  mutable std::mutex task_mu_;
  // Guarded by task_mu_: the task id of each pid a snapshot showed.
  std::map<std::int64_t, std::string> task_ids_;

  mutable std::mutex types_mu_;
  // Guarded by types_mu_: the field types of each object name a find read,
  // once per session.
  std::map<std::string, std::map<std::string, std::string, std::less<>>> field_types_cache_;
};

}  // namespace zv::engines::elasticsearch

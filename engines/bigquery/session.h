#pragma once

// A BigQuery session: a configured REST client and the facts measured when it
// opened. Nothing is held open on the server. Every statement is a query job;
// the editor's run as tracked runs, each on an HTTP client of its own, which
// `cancel` and a watchdog can stop at any moment without ending any other
// request of the session. Streams, batches and catalog reads are plain runs
// that nothing stops.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/session_overrides.h"
#include "engines/bigquery/client.h"
#include "engines/bigquery/jobs.h"
#include "engines/bigquery/monitor.h"
#include "engines/bigquery/results.h"

namespace zv::engines::bigquery {

/// The rows asked per page by `execute` and `fetch_more` for a row limit.
std::uint32_t rows_per_page(std::uint32_t row_limit);

/// The grace the watchdog gives the server's own job time-out.
inline constexpr std::chrono::milliseconds kWatchdogGrace{5'000};
/// Cell limits of the editor's results.
inline constexpr std::size_t kEditorTextLimit = 262'144;
inline constexpr std::size_t kEditorBinaryLimit = 32;
/// Rows per batch handed to a stream's sink, and the least rows asked per page after the first.
inline constexpr std::uint32_t kStreamBatchRows = 2'000;
inline constexpr std::uint32_t kStreamPageRows = 50'000;

class BigQuerySession final : public core::Session {
 public:
  BigQuerySession(std::unique_ptr<RestClient> client, core::ServerInfo info);
  ~BigQuerySession() override;

  const core::ServerInfo& info() const override { return info_; }
  /// The session's REST client; safe to use from any thread.
  RestClient& client() { return *client_; }

  /// A tracked run: the job and its first complete page, or `cancelled` when
  /// `cancel` came first (during the insert too), or `timeout` when the
  /// watchdog fired `timeout_secs` plus the grace after the start, having
  /// cancelled the job. Blocking.
  core::Result<std::pair<JobRef, QueryPage>> run_tracked(const JobRequest& request,
                                                         std::uint32_t rows);

  /// Tests only: the watchdog's grace.
  void set_watchdog_grace(std::chrono::milliseconds grace) { grace_ = grace; }

  // cancel stops every tracked run of the session, locally at once and on the
  // server by its job's cancel; close does the same.
  ZV_SESSION_OVERRIDES;
  /// A dry run's statement and tables, or with `analyze` a tracked run's
  /// stage tree.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;
  core::Monitor* monitor() override { return monitor_.get(); }

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  struct TrackedRun {
    JobRef job;
    std::unique_ptr<common::HttpClient> http;
    bool cancelled = false;
    bool timed_out = false;
  };

  /// `query` and `stream`: a plain run whose rows reach `sink` in batches.
  core::Result<std::uint64_t> stream_job(std::string_view sql, const core::Params& params,
                                         core::RowSink& sink, std::optional<std::size_t> text_limit,
                                         std::optional<std::size_t> binary_limit);

  std::unique_ptr<RestClient> client_;
  core::ServerInfo info_;
  std::unique_ptr<BigQueryMonitor> monitor_;
  std::chrono::milliseconds grace_ = kWatchdogGrace;

  std::mutex open_mu_;                    // held by execute and fetch_more for their whole run
  std::optional<JobCursor> open_result_;  // guarded by open_mu_

  std::mutex runs_mu_;                             // held for an instant, never across a request
  std::vector<std::shared_ptr<TrackedRun>> runs_;  // guarded by runs_mu_
  bool closed_ = false;                            // guarded by runs_mu_: no run starts after
};

}  // namespace zv::engines::bigquery

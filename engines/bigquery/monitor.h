#pragma once

// The BigQuery monitor: a project's running and pending jobs, its largest
// tables by storage, and cancelling a listed job. There is no server to
// watch, so connections, locks, replicas and settings stay empty.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "engines/bigquery/client.h"
#include "engines/bigquery/jobs.h"

namespace zv::engines::bigquery {

/// The job number of a job id: FNV-1a 64 of its bytes, shifted right by one.
std::int64_t job_number(std::string_view job_id);
/// `text` whole when at most `max_bytes`, else cut at the last UTF-8
/// boundary at or before it, with "…" appended.
std::string cut_query_text(std::string_view text, std::size_t max_bytes = 4000);

class BigQueryMonitor final : public core::Monitor {
 public:
  BigQueryMonitor(RestClient& client, std::string version)
      : client_(client), version_(std::move(version)) {}

  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;

  /// Tests only: the clock, in milliseconds since 1970.
  void set_clock(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

 protected:
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;

 private:
  RestClient& client_;
  std::string version_;
  std::function<std::int64_t()> now_ms_;
  std::mutex listed_mu_;
  std::vector<JobRef> listed_jobs_;
};

}  // namespace zv::engines::bigquery

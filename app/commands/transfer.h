#pragma once

// The transfer jobs: export_data, import_preview, import_data and
// cancel_transfer, and the job bookkeeping every long job shares (the
// registry entry, the cancel flag and the throttled "transfer-progress"
// reporter).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/settings.h"
#include "app/router.h"
#include "core/adapter.h"
#include "core/result.h"
#include "store/store.h"

namespace zv::app {

class AppState;
class EventSink;

/// Reports closer together than this are dropped.
inline constexpr std::chrono::milliseconds kProgressInterval{200};
/// The check pass tests the cancel flag and reports once per this many rows.
inline constexpr std::uint64_t kCheckStride = 1000;
/// Failed rows kept in full in an import's answer.
inline constexpr std::size_t kMaxKeptRowErrors = 1000;
inline constexpr std::uint32_t kMaxImportStatementRows = 5000;
inline constexpr std::size_t kDocumentBatchRows = 500;

inline constexpr std::string_view kTransferCancelled = "The transfer was cancelled.";

/// Turns one job's reports into "transfer-progress" events, at most one per
/// 200 ms; the first report always goes out. Thread-safe; never fails.
class ProgressReporter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  ProgressReporter(EventSink* events, std::string job_id, Now now = {},
                   std::chrono::nanoseconds interval = kProgressInterval);
  void report(const core::TransferProgress& progress);

 private:
  EventSink* events_;
  std::string job_id_;
  Now now_;
  std::chrono::nanoseconds interval_;
  std::mutex mu_;  // "progress lock"
  std::chrono::steady_clock::time_point last_;  // Guarded by mu_.
};

/// {"job_id":..,"rows":..,"bytes":..,"total_bytes":..|null,"detail":..|null}
std::string transfer_progress_payload(std::string_view job_id, const core::TransferProgress& p);

/// A registered job: its flag and reporter, and the control handed to the
/// loops that do the work. Dropping it removes the id from the registry
/// (only while the id still names this job).
class TransferJob {
 public:
  TransferJob(AppState& state, EventSink* events, std::string job_id,
              std::chrono::nanoseconds interval = kProgressInterval);
  ~TransferJob();
  TransferJob(const TransferJob&) = delete;
  TransferJob& operator=(const TransferJob&) = delete;

  bool cancelled() const { return flag_->load(); }
  /// cancelled "The transfer was cancelled." once the flag is set.
  core::Status check() const;
  void report(const core::TransferProgress& p) const { reporter_->report(p); }
  const core::TransferControl& control() const { return control_; }
  /// A file this job writes and removes when it fails; shutdown removes it
  /// too while the job still runs.
  void hold_file(std::string path);
  /// What a cancel of this job runs besides setting its flag (see
  /// `TransferRegistry::stop_with`); what it refers to must outlive the job.
  void stop_with(std::function<void()> stop);

 private:
  AppState& state_;
  std::string job_id_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<ProgressReporter> reporter_;
  core::TransferControl control_;
  std::vector<std::string> held_files_;
};

/// What the transfer commands reach besides the session table.
struct TransferEnv {
  AppState* state = nullptr;
  EventSink* events = nullptr;
  std::function<core::Result<store::ConnectionSummary>(const std::string& connection_id)> saved_connection;
  std::function<core::Result<Settings>()> settings;
  /// Runs file work on the blocking pool and awaits it; unset runs it in place.
  std::function<core::Status(std::function<core::Status()>)> blocking;
  /// The private folder for the spreadsheet library's working files; empty
  /// uses the target's folder.
  std::string work_dir;
  /// The password an engine tool signs in with: the saved one, or a cloud
  /// sign-in token (awaited). Unset: none.
  std::function<core::Result<std::optional<std::string>>(const store::ConnectionSummary&)> tool_password;
  /// A private folder (0700) for the tools' option files and empty home.
  std::string private_dir;
  /// The reporters' throttle; tests that follow every report set 0.
  std::chrono::nanoseconds progress_interval = kProgressInterval;
};

TransferEnv transfer_env(App& app);

Reply export_data(CommandContext& c);
Reply import_preview(CommandContext& c);
Reply import_data(CommandContext& c);
Reply cancel_transfer(CommandContext& c);

Reply export_data_in(TransferEnv& env, const Args& args);
Reply import_preview_in(TransferEnv& env, const Args& args);
Reply import_data_in(TransferEnv& env, const Args& args);
Reply cancel_transfer_in(TransferEnv& env, const Args& args);

}  // namespace zv::app

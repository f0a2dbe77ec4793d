#pragma once

// One ClickHouse connection: an HTTP client plus the name of a server-side
// session, so that USE and SET typed in the editor carry over. Editor
// statements run one at a time under a fresh query id; a newer statement
// retires (and kills on the server) the open result of the previous one.
// `cancel` and `close` never wait behind a running statement.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/close_deadline.h"
#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "engines/clickhouse/client.h"

namespace zv::engines::clickhouse {

/// Waits of the session-busy retry: 50 ms, doubled, at most 8 of them.
inline constexpr int kBusyRetries = 8;
inline constexpr std::uint32_t kKillTimeoutSecs = 30;
/// How long a close waits for the server to stop the session's statement
/// (the KILL's connect and answer): the close deadline less what aborting
/// the session's transfers after it takes.
inline constexpr std::chrono::milliseconds kCloseKillWait =
    core::kCloseDeadline - std::chrono::milliseconds(500);
inline constexpr std::size_t kEditorTextLimit = 262'144;
inline constexpr std::size_t kSinkBatchRows = 1000;

class ClickHouseSession final : public core::Session, public core::Monitor {
 public:
  /// Validates the profile, probes the server inside a new server-side
  /// session and makes the profile's database current there. `seam` is for tests.
  static core::Result<std::shared_ptr<ClickHouseSession>> open(
      const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr);

  const core::ServerInfo& info() const override { return info_; }
  const std::string& session_id() const { return session_id_; }
  /// Sends an ASYNC kill for the editor's statement in flight; false when
  /// none is in flight (paging an open result is not running). Never waits
  /// for the statement.
  core::Result<bool> cancel_running();

  // The catalog lists databases and their tables; the other catalog reads,
  // batches and streams beyond `query` answer unsupported. cancel sends an
  // ASYNC kill for the statement in flight; close cancels and always succeeds.
  ZV_SESSION_OVERRIDES;
  core::Monitor* monitor() override { return this; }
  core::Result<core::MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  core::Result<std::vector<core::ServerSetting>> server_settings(std::string_view search) override;
  core::Result<std::vector<core::LargeTable>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) override;
  /// The server's plan as a tree; the plan text is read whole, however long.
  /// ClickHouse has no measured plans: `analyze` is refused before anything is sent.
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// The page's JSON from the rows' text as the download wrote it, no cells between.
  core::Result<core::PageText> fetch_page_json(std::uint32_t row_limit) override;
  /// Finds the statement by the hash of its query id and kills it; the
  /// terminate flag changes nothing (a statement is all ClickHouse can stop).
  core::Result<bool> kill_process(std::string_view process_id, bool terminate) override;
  /// Statements drawn one at a time, each sent and finished before the next.
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  ClickHouseSession() = default;

  struct OpenResult {
    std::unique_ptr<ResultStream> stream;
    std::string query_id;
    std::optional<core::Row> peeked;
    /// The row read ahead by a page written as text.
    std::optional<std::string> peeked_json;
    std::size_t text_limit = kEditorTextLimit;
  };

  /// An editor statement (`execute_statement`) with the cells cut at `text_limit`.
  core::Result<core::QueryResult> run_editor(std::string_view sql, const core::Params& params,
                                             std::uint32_t row_limit, std::uint32_t timeout_secs,
                                             std::size_t text_limit);

  core::Result<std::pair<std::vector<core::Row>, bool>> read_page(OpenResult& open,
                                                                  std::uint32_t limit);
  /// KILL QUERY of `query_id`; `wait_limit`, when given, bounds the wait for
  /// the answer (a SYNC kill's for the statement to end).
  core::Status kill(const std::string& query_id, bool sync,
                    std::optional<std::chrono::milliseconds> wait_limit = std::nullopt);
  core::Result<std::vector<std::vector<std::optional<std::string>>>> monitor_query(
      std::string_view statement, const std::vector<std::pair<std::string, std::string>>& params,
      bool readonly);
  /// `query` and `stream`: outside the server-side session, read-only on the
  /// server, rows handed over 1000 at a time.
  core::Result<std::uint64_t> run_streaming(std::string_view database, std::string_view sql,
                                            const core::Params& params, core::RowSink& sink,
                                            std::optional<std::size_t> text_limit);
  /// One batch statement, its answer read to the end; the written rows the server reports.
  core::Result<std::uint64_t> run_write(const std::string& database,
                                        const core::BatchStatement& statement);
  /// The number a count statement answers.
  core::Result<std::uint64_t> count_rows(const std::string& database,
                                         const core::BatchStatement::RowCount& count);
  core::Error reopen_after_expiry();
  void set_running_query(std::optional<std::string> id);

  std::unique_ptr<ClickHouseClient> client_;
  core::ServerInfo info_;
  std::string session_id_;
  /// The profile's trimmed database, repeated when the server opens the session again.
  std::string database_;
  bool read_only_ = false;

  std::mutex slot_mu_;                     // held across network waits by execute and fetch_more
  std::optional<OpenResult> result_slot_;  // guarded by slot_mu_

  std::mutex running_mu_;                     // held for an instant
  std::optional<std::string> running_query_;  // guarded by running_mu_

  // A user's cancel, killed again until its statement ends: KILL QUERY finds
  // nothing while the statement is still on its way. Last, so it ends first.
  core::StopRepeats cancel_repeats_;
};

}  // namespace zv::engines::clickhouse

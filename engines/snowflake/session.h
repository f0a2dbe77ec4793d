#pragma once

// One Snowflake connection: a signed-in client shared by the editor, the
// catalog, table pages and exports, and a second client, signed in by the
// first batch, whose transactions never mix with the editor's statements.
// Editor statements run one at a time under a fresh request id; a newer
// statement drops the open result of the previous one. `cancel` and `close`
// never wait behind a running statement.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/running_statement.h"
#include "core/session_overrides.h"
#include "engines/snowflake/catalog.h"
#include "engines/snowflake/client.h"
#include "engines/snowflake/results.h"

namespace zv::engines::snowflake {

/// Cells of editor results: text cut here, binary shown by its first bytes.
inline constexpr std::size_t kEditorTextLimit = 262'144;
inline constexpr std::size_t kEditorBinaryHead = 32;
inline constexpr std::uint32_t kMaxPageRows = 100'000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86'400;
/// Rows handed to a stream's sink at once.
inline constexpr std::size_t kStreamPageRows = 2000;

/// The probe row's version with the quotes at its ends removed, after "Snowflake ".
std::string snowflake_version_text(const std::optional<std::string>& value);

/// The rows a statement changed, when Snowflake reports it as a change.
std::optional<std::uint64_t> snowflake_affected_rows(const QueryData& data);

class SnowflakeSession final : public core::Session {
 public:
  /// Signs in and probes the server. `seam` is for tests.
  static core::Result<std::shared_ptr<SnowflakeSession>> open(
      const core::ConnectionRequest& request, const common::HttpTestSeam* seam = nullptr);

  const core::ServerInfo& info() const override { return info_; }
  SnowflakeClient& client() { return *client_; }

  // explain runs as an editor statement, so cancel and the time-out reach it.
  // The catalog reads run on the session's client beside the editor's
  // statement and never touch its open result.
  // cancel reaches only the editor statement it found running, never a newer
  // one; close stops it, signs out both clients and always succeeds.
  ZV_SESSION_OVERRIDES;
  core::Result<core::QueryPlan> explain(std::string_view statement, const core::Params& params,
                                        bool analyze, std::uint32_t timeout_secs) override;

  /// The server's word after every statement that may have begun or ended a
  /// transaction (all but a read that went through), else the statements'
  /// own. A read under AUTOCOMMIT off that opens one is seen at the next
  /// statement that is no read.
  std::optional<bool> transaction_open() const override { return tx_open_.load(); }
  /// Never aborted: Snowflake either goes on with a transaction after a
  /// failed statement or has ended it, which `transaction_open` answers.
  std::optional<bool> transaction_aborted() const override {
    return tx_open_.load() ? std::optional<bool>(false) : std::nullopt;
  }

  /// True when a running editor statement was found and stopped.
  bool cancel_running();
  /// Test seam: called by a cancel that found a statement, after raising its
  /// token and before sending its abort.
  std::function<void()> on_cancel_found;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;
  /// Statements drawn one at a time on the batch client, in one transaction.
  core::Result<std::vector<std::uint64_t>> run_batch_source(std::string_view database,
                                                            core::BatchSource& source) override;

 private:
  SnowflakeSession() = default;

  struct Running {
    std::string request_id;
    std::string sql;
    /// The client it runs on: the batch client for a batch's statement.
    SnowflakeClient* client = nullptr;
  };

  /// An editor statement with text cells cut at `text_limit` (none: whole).
  core::Result<core::QueryResult> run_editor(std::string_view sql, const core::Params& params,
                                             std::uint32_t row_limit, std::uint32_t timeout_secs,
                                             std::optional<std::size_t> text_limit);
  core::Result<std::shared_ptr<SnowflakeClient>> batch_client();
  /// Asks the server whether a transaction is open and takes its answer;
  /// keeps what the statements said when the question fails, and answers
  /// whether the server answered. Under slot_mu_.
  bool follow_server_transaction();
  Catalog catalog() const;
  /// Queries, streams, batches and catalog reads: the catalog's time limit,
  /// stopped by close.
  QueryControl side_control() const;

  core::ConnectionRequest request_;
  std::shared_ptr<SnowflakeClient> client_;
  core::ServerInfo info_;
  const common::HttpTestSeam* seam_ = nullptr;

  std::mutex slot_mu_;                       // held across network waits by execute and fetch_more
  std::optional<ResultCursor> result_slot_;  // guarded by slot_mu_

  // The editor's statement a Cancel is for.
  core::RunningStatement<Running> running_;

  // The batch's statement a Cancel is for.
  core::RunningStatement<Running> batch_running_;

  // Held for a whole batch, so that two batches' transactions never interleave.
  // Held through a batch; the close does not wait for it.
  std::mutex batch_mu_;
  std::mutex batch_ptr_mu_;
  std::shared_ptr<SnowflakeClient> batch_client_;  // guarded by batch_ptr_mu_

  // The server's answer to CURRENT_TRANSACTION() after the editor's last
  // statement that may have touched it, else what BEGIN, COMMIT and ROLLBACK
  // said; cleared by the loss of the Snowflake session that held it; written
  // under slot_mu_.
  std::atomic<bool> tx_open_{false};
  std::atomic<std::uint64_t> tx_sign_in_{0};  // the client's sign-ins at BEGIN
  // True once the server has shown a DML outside a transaction committing
  // itself, until a statement names AUTOCOMMIT: such DMLs are not asked about.
  std::atomic<bool> autocommit_known_on_{false};

  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zv::engines::snowflake

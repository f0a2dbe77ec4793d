#pragma once

// libSQL over HTTP pipelines. The editor's statements share one server-side
// stream, named by a baton that every reply renews; a background task keeps a
// stream with an open transaction from idling out. Queries and batches open
// streams of their own.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "engines/sqlite_http/endpoint.h"
#include "engines/sqlite_http/hrana.h"
#include "engines/sqlite_http/transport.h"

namespace zv::engines::sqlite_http {

struct HranaStream {
  std::string baton;
  /// Where the stream's next pipeline goes; the connection's URL when absent.
  std::optional<std::string> base_url;
  std::chrono::steady_clock::time_point last_used;
  bool in_transaction = false;
};

inline constexpr std::string_view kLostTransactionMessage =
    "The server closed this session's stream, and with it the open transaction: its changes "
    "were rolled back.";
inline constexpr std::string_view kLostTransactionAction = "Run the transaction again.";

class LibsqlTransport final : public SqliteTransport {
 public:
  struct Options {
    /// How long a stream in a transaction may idle before it is pinged, and
    /// how often the pinger looks.
    std::chrono::milliseconds keepalive_period{4000};
  };

  explicit LibsqlTransport(HttpEndpoint endpoint)
      : LibsqlTransport(std::move(endpoint), Options{}) {}
  LibsqlTransport(HttpEndpoint endpoint, Options options);
  ~LibsqlTransport() override;
  LibsqlTransport(const LibsqlTransport&) = delete;
  LibsqlTransport& operator=(const LibsqlTransport&) = delete;

  core::Result<StatementResult> probe(Timeout timeout, std::string_view sql) override;
  core::Result<StatementResult> query(Timeout timeout, std::string_view sql,
                                      const Params& params) override;
  core::Result<StatementResult> execute(Timeout timeout, std::string_view sql,
                                        const Params& params) override;
  core::Result<std::vector<std::uint64_t>> execute_batch(
      const std::vector<BatchStatement>& statements,
      std::optional<std::size_t>* failed = nullptr) override;
  void cancel() override;
  void close() override;

  /// The session stream as it stands (tests and the session's state).
  std::optional<HranaStream> stream() const;
  /// Whether the session stream holds an open transaction.
  bool in_transaction() const;
  /// The server's autocommit flag after the editor's last statement on the
  /// stream (asked in the same pipeline); false once the stream is gone.
  std::optional<bool> holds_transaction() const override;

  /// One pipeline: to the stream's base URL when it names one, "baton" null
  /// without a stream. HTTP statuses become errors; a lost stream has code
  /// "STREAM_GONE".
  core::Result<PipelineReply> pipeline(const std::vector<core::json::Value>& requests,
                                       const HranaStream* stream, Timeout timeout,
                                       std::optional<std::size_t> max_answer = std::nullopt);

 private:
  void keepalive_loop();
  core::Status finish_transaction(const HranaStream& stream, bool commit);

  HttpEndpoint endpoint_;
  Options options_;

  // Timed: a close waits for it no longer than its deadline.
  mutable std::timed_mutex slot_mu_;
  std::optional<HranaStream> slot_;
  // The stream was lost while a transaction was open on it; the next
  // statement reports that instead of silently autocommitting.
  bool lost_transaction_ = false;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread keepalive_;
};

}  // namespace zv::engines::sqlite_http

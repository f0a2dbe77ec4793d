#include "engines/sqlite_http/libsql_transport.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/close_deadline.h"
#include "core/text.h"
#include "engines/sqlite/errors.h"

namespace zv::engines::sqlite_http {
namespace {

using core::json::Value;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCloseTimeout{4000};
// How often a close looks whether the statement in flight has ended.
constexpr std::chrono::milliseconds kCloseWaitStep{2};
// What a close keeps of its deadline to close the stream after the statement.
constexpr std::chrono::milliseconds kStreamCloseBudget{1500};

// Every message of this file is made here, so none carries more of the
// peer's text than the cap.
core::Error bare(core::ErrorKind kind, std::string_view message) {
  core::Error e = core::Error::make(kind, core::message_excerpt(message, kMaxPeerTextChars));
  e.action.reset();
  return e;
}

core::Error lost_transaction() {
  core::Error e = bare(core::ErrorKind::server, kLostTransactionMessage);
  e.action = std::string(kLostTransactionAction);
  return e;
}

core::Error status_error(long status, const HttpReply& reply, bool carried_baton) {
  auto [message, code] = hrana_read_error_body(reply.text, reply.json);
  if (status == 400 && carried_baton &&
      ((code && code->starts_with("STREAM_")) || message.find("stream") != std::string::npos ||
       message.find("baton") != std::string::npos)) {
    core::Error e = bare(core::ErrorKind::server, message);
    e.code = "STREAM_GONE";
    return e;
  }
  if (status == 401 || status == 403) {
    // The body is the server's or a proxy's ("{}", an HTML page): never our
    // message. sqld also answers 401 for a statement the token or the
    // database does not allow (ATTACH, a write on a read-only token), which
    // is no fault of the token.
    constexpr std::string_view kRefusedStatement = "Not authorized to execute query: ";
    const bool statement = message.starts_with(kRefusedStatement) &&
                           message.find("anonymous access") == std::string::npos;
    core::Error e =
        statement
            ? bare(core::ErrorKind::permission,
                   "The server does not allow this statement for this auth token or database.")
            : bare(core::ErrorKind::auth, "The server refused the auth token.");
    if (!statement)
      e.action =
          "Check the auth token (Turso: turso db tokens create <database>). The saved token was "
          "not changed.";
    if (!message.empty()) e.detail = message;
    return e;
  }
  if (status == 404) {
    core::Error e = bare(core::ErrorKind::not_found,
                         "This server does not speak libSQL over HTTP (no /v3/pipeline).");
    e.action = "Check the host and port of the Turso database or sqld server.";
    return e;
  }
  // An answer that is no libSQL error object (a proxy's page, noise) is not
  // the server's message: the sentence is ours, the text goes to the detail.
  const bool structured =
      reply.json.is_object() &&
      ((reply.json.find("error") != nullptr && reply.json.find("error")->is_string()) ||
       (reply.json.find("message") != nullptr && reply.json.find("message")->is_string()));
  if (!structured || message.empty()) {
    // A server's own failure (5xx) stays one; anything else is a broken peer.
    core::Error e = bare(status >= 500 ? core::ErrorKind::server : core::ErrorKind::network,
                         fmt::format("The server answered HTTP {}.", status));
    if (e.kind == core::ErrorKind::network) {
      if (auto a = core::default_action(e.kind)) e.action = std::string(*a);
    }
    if (!message.empty()) e.detail = message;
    return e;
  }
  auto [kind, advice] = sqlite::classify_sqlite_error(message);
  core::Error e = bare(kind, message);
  if (advice) e.action = *advice;
  return e;
}

std::string_view token_of(const HttpEndpoint& e) {
  return e.token ? std::string_view(*e.token) : std::string_view();
}

}  // namespace

LibsqlTransport::LibsqlTransport(HttpEndpoint endpoint, Options options)
    : endpoint_(std::move(endpoint)), options_(options) {
  keepalive_ = std::thread([this] { keepalive_loop(); });
}

LibsqlTransport::~LibsqlTransport() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  endpoint_.client->cancel();
  if (keepalive_.joinable()) keepalive_.join();
}

std::optional<HranaStream> LibsqlTransport::stream() const {
  std::lock_guard lock(slot_mu_);
  return slot_;
}

bool LibsqlTransport::in_transaction() const {
  std::lock_guard lock(slot_mu_);
  return (slot_ && slot_->in_transaction) || lost_transaction_;
}

std::optional<bool> LibsqlTransport::holds_transaction() const {
  std::lock_guard lock(slot_mu_);
  return slot_ && slot_->in_transaction;
}

core::Result<PipelineReply> LibsqlTransport::pipeline(const std::vector<Value>& requests,
                                                      const HranaStream* stream, Timeout timeout,
                                                      std::optional<std::size_t> max_answer) {
  const std::string_view base =
      stream && stream->base_url ? std::string_view(*stream->base_url) : endpoint_.base_url;
  std::string url = std::string(without_trailing_slashes(base)) + "/v3/pipeline";
  std::optional<std::string> baton;
  if (stream) baton = stream->baton;
  // The answer is read as it arrives; its text goes once the rows are packed.
  std::expected<PipelineReply, std::string> read;
  ZV_ASSIGN_OR_RETURN(HttpReply reply,
                      http_post_streamed(endpoint_, url, hrana_pipeline_body(baton, requests),
                                         timeout, max_answer,
                                         [&read](ArrivingText& text) {
                                           read = hrana_read_reply(text);
                                         }));
  if (reply.status < 200 || reply.status > 299)
    return status_error(reply.status, reply, stream != nullptr);
  if (!read && read.error().starts_with("EOF while parsing")) {
    core::Error e = bare(core::ErrorKind::network,
                         fmt::format("{}: the answer ended early.", kStreamBrokeMessage));
    if (auto a = core::default_action(e.kind)) e.action = std::string(*a);
    e.detail = core::message_excerpt(read.error(), kMaxPeerTextChars);
    return e;
  }
  if (!read) {
    core::Error e = bare(core::ErrorKind::network, "The libSQL server's answer could not be read.");
    if (auto a = core::default_action(e.kind)) e.action = std::string(*a);
    e.detail = core::message_excerpt(read.error(), kMaxPeerTextChars);
    return e;
  }
  // The next pipeline carries the token: it may only go back to this server.
  if (read->base_url && !same_origin(endpoint_, *read->base_url))
    return bare(core::ErrorKind::network,
                "unexpected reply from the libSQL server: its base_url names another server (" +
                    core::message_excerpt(*read->base_url) + ")");
  return std::move(*read);
}

core::Result<StatementResult> LibsqlTransport::query(Timeout timeout, std::string_view sql,
                                                     const Params& params) {
  ZV_ASSIGN_OR_RETURN(
      PipelineReply reply,
      pipeline({hrana_execute_request(sql, params), hrana_close_request()}, nullptr, timeout));
  return hrana_statement_result(reply.results.empty() ? nullptr : &reply.results[0],
                                token_of(endpoint_));
}

core::Result<StatementResult> LibsqlTransport::probe(Timeout timeout, std::string_view sql) {
  ZV_ASSIGN_OR_RETURN(PipelineReply reply,
                      pipeline({hrana_execute_request(sql, {}), hrana_close_request()}, nullptr,
                               timeout, common::kMaxHttpControlAnswerBytes));
  return hrana_statement_result(reply.results.empty() ? nullptr : &reply.results[0],
                                token_of(endpoint_));
}

core::Result<StatementResult> LibsqlTransport::execute(Timeout timeout, std::string_view sql,
                                                       const Params& params) {
  const Value statement = hrana_execute_request(sql, params);
  std::lock_guard lock(slot_mu_);
  if (lost_transaction_) {
    lost_transaction_ = false;
    return lost_transaction();
  }
  std::optional<HranaStream> stream = std::exchange(slot_, std::nullopt);

  auto attempt = [&](const HranaStream* s) {
    std::vector<Value> requests;
    if (s == nullptr) requests.push_back(hrana_execute_request("PRAGMA foreign_keys = ON", {}));
    requests.push_back(statement);
    requests.push_back(hrana_get_autocommit_request());
    return pipeline(requests, s, timeout);
  };

  const HranaStream* sent = stream ? &*stream : nullptr;
  auto reply = attempt(sent);
  if (!reply && sent != nullptr) {
    if (reply.error().code == "STREAM_GONE") {
      if (sent->in_transaction) return lost_transaction();
      sent = nullptr;
      reply = attempt(nullptr);
    } else if (sent->in_transaction) {
      // Whatever happened to the exchange, the server no longer holds our
      // transaction for us: say so on the next statement.
      lost_transaction_ = true;
    }
  }
  if (!reply) return std::move(reply).error();

  std::vector<HranaStreamResult>& results = reply->results;
  bool autocommit = true;
  if (!results.empty()) {
    const HranaStreamResult& last = results.back();
    if (last.ok && last.response.kind == HranaResponse::Kind::get_autocommit)
      autocommit = last.response.is_autocommit;
    results.pop_back();
  }
  std::size_t first = 0;
  if (sent == nullptr) {
    if (!results.empty() && !results[0].ok)
      return hrana_error(results[0].error, token_of(endpoint_));
    first = 1;
  }
  if (reply->baton) {
    HranaStream next;
    next.baton = std::move(*reply->baton);
    next.base_url =
        reply->base_url ? std::move(reply->base_url) : (sent ? sent->base_url : std::nullopt);
    next.last_used = Clock::now();
    next.in_transaction = !autocommit;
    slot_ = std::move(next);
  } else if (!autocommit) {
    lost_transaction_ = true;
  }
  return hrana_statement_result(results.size() > first ? &results[first] : nullptr,
                                token_of(endpoint_), /*keep_packed=*/true);
}

core::Status LibsqlTransport::finish_transaction(const HranaStream& stream, bool commit) {
  ZV_ASSIGN_OR_RETURN(
      PipelineReply reply,
      pipeline({hrana_execute_request(commit ? "COMMIT" : "ROLLBACK", {}), hrana_close_request()},
               &stream, std::nullopt));
  auto r = hrana_statement_result(reply.results.empty() ? nullptr : &reply.results[0],
                                  token_of(endpoint_));
  if (!r) return std::move(r).error();
  return core::ok();
}

core::Result<std::vector<std::uint64_t>> LibsqlTransport::execute_batch(
    const std::vector<BatchStatement>& statements, std::optional<std::size_t>* failed) {
  ZV_ASSIGN_OR_RETURN(PipelineReply reply,
                      pipeline({hrana_execute_request("PRAGMA foreign_keys = ON", {}),
                                hrana_transaction_batch(statements)},
                               nullptr, std::nullopt));
  auto outcome = [&]() -> core::Result<std::vector<std::uint64_t>> {
    if (reply.results.size() < 2 ||
        (reply.results[1].ok && reply.results[1].response.kind != HranaResponse::Kind::batch))
      return bare(core::ErrorKind::network, "the libSQL server sent no batch result");
    const HranaStreamResult& r = reply.results[1];
    if (!r.ok) return hrana_error(r.error, token_of(endpoint_));
    const HranaBatchResult& b = r.response.batch;
    // Step 0 begins the transaction; statement i is step i + 1.
    for (std::size_t step = 0; step < b.step_errors.size(); ++step) {
      if (!b.step_errors[step]) continue;
      if (failed != nullptr && step >= 1 && step <= statements.size()) *failed = step - 1;
      return hrana_error(*b.step_errors[step], token_of(endpoint_));
    }
    // Every statement must have a step result slot: a short answer proves
    // nothing about the statements it leaves out.
    if (b.step_results.size() < statements.size() + 1)
      return bare(core::ErrorKind::network, "the libSQL server sent too few batch step results");
    std::vector<std::uint64_t> counts;
    counts.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const auto& step = b.step_results[i + 1];
      if (!step) return bare(core::ErrorKind::network, "the libSQL server skipped a batch step");
      if (core::Status checked =
              core::check_expected_rows(statements[i].expected_rows, step->affected_row_count);
          !checked) {
        if (failed != nullptr) *failed = i;
        return checked.error();
      }
      counts.push_back(step->affected_row_count);
    }
    return counts;
  }();
  if (!reply.baton) {
    if (outcome)
      return bare(core::ErrorKind::server,
                  "The libSQL server ended the stream before the changes were committed. Nothing "
                  "was saved.");
    return outcome;
  }
  HranaStream stream;
  stream.baton = std::move(*reply.baton);
  stream.base_url = std::move(reply.base_url);
  const core::Status finished = finish_transaction(stream, outcome.has_value());
  if (outcome && !finished) return finished.error();
  return outcome;
}

void LibsqlTransport::cancel() { endpoint_.client->cancel(); }

void LibsqlTransport::close() {
  // A statement in flight runs to its end on the server, whose answer names
  // the stream afresh: cut short, it would leave the stream, and the open
  // transaction's locks, to the server's expiry. It is awaited for a while
  // so that the stream can be closed; past that its transfer is aborted
  // (the client's close ends every request, the statement's too), so that
  // the close ends within its deadline.
  const auto deadline = Clock::now() + core::kCloseDeadline;
  const auto wait_until = deadline - kStreamCloseBudget;
  std::unique_lock lock(slot_mu_, std::defer_lock);
  bool aborted = false;
  while (!lock.try_lock()) {
    if (Clock::now() >= wait_until) {
      endpoint_.client->close();
      aborted = true;
      // The aborted request returns at once and lets the slot go.
      if (!lock.try_lock_until(deadline)) return;
      break;
    }
    std::this_thread::sleep_for(kCloseWaitStep);
  }
  std::optional<HranaStream> stream = std::exchange(slot_, std::nullopt);
  lost_transaction_ = false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (stream && !aborted && left.count() > 0)
    (void)pipeline({hrana_close_request()}, &*stream,
                   std::min<std::chrono::milliseconds>(left, kCloseTimeout));
  // What runs beside the stream (an export, the explorer's reads) holds no
  // slot: it ends here, and nothing is sent after the close.
  if (!aborted) endpoint_.client->close();
}

void LibsqlTransport::keepalive_loop() {
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, options_.keepalive_period, [this] { return stopping_; })) return;
    }
    std::unique_lock slot(slot_mu_, std::try_to_lock);
    if (!slot.owns_lock()) continue;
    if (!slot_ || !slot_->in_transaction ||
        Clock::now() - slot_->last_used < options_.keepalive_period)
      continue;
    HranaStream stream = std::move(*slot_);
    slot_.reset();
    auto reply = pipeline({hrana_get_autocommit_request()}, &stream, kCloseTimeout);
    if (reply && reply->baton) {
      stream.baton = std::move(*reply->baton);
      if (reply->base_url) stream.base_url = std::move(reply->base_url);
      stream.last_used = Clock::now();
      slot_ = std::move(stream);
    } else {
      lost_transaction_ = true;
    }
  }
}

}  // namespace zv::engines::sqlite_http

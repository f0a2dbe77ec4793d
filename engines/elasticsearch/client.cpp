/*
 * Turns one EsRequest into an exchange with the cluster, and its outcome into an EsAnswer or an
 * Error. `build` derives the credential, the texts to mask, the transport and the base URL, which
 * the other methods rely on. `request` checks the method, shapes headers and body, sends in a loop
 * that repeats after a 429, and then either feeds the caller's reader or parses the body with
 * `read_answer`. Failures of the transport go through `transport_error`, error statuses through
 * `status_error`.
 */
#include "engines/elasticsearch/client.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "core/profile/base64.h"
#include "core/profile/conn_config.h"
#include "core/profile/text.h"
#include "core/redact.h"
#include "core/text.h"
#include "engines/common/cloud_hosts.h"
#include "engines/common/http_client.h"

namespace zv::engines::elasticsearch {
namespace {

using core::Error;
using core::ErrorKind;
namespace json = core::json;

// Each pass builds a fresh string, so the search in `out` never meets a mask just written. With
// the secret "abcd", "key=abcd;" gives "key=", the mask, then ";" copied from `at` = 8.
// `redact_secrets` runs last, over what remains.
std::string mask_all(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    // The length floor also keeps out an empty entry, which would match without moving `at`, so
    // the inner loop would not end.
    if (s.size() < 3) continue;
    std::string next;
    std::size_t at = 0;
    for (std::size_t hit = out.find(s); hit != std::string::npos; hit = out.find(s, at)) {
      next.append(out, at, hit - at).append(core::kMask);
      at = hit + s.size();
    }
    next.append(out, at);
    out = std::move(next);
  }
  return core::redact_secrets(out);
}

// Null in gives null out, as does a value that is not an object, so lookups chain without a check
// at each step. The pointer refers into the parsed value and lives no longer than it.
const json::Value* member(const json::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

const std::string* string_member(const json::Value* v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

const json::Value* first_root_cause(const json::Value* error) {
  const json::Value* rc = member(error, "root_cause");
  if (!rc || !rc->is_array() || rc->items().empty()) return nullptr;
  return &rc->items().front();
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // `i` counts bytes, `count` characters: a lead byte is taken, then the continuation bytes
  // (10xxxxxx) after it, so no character is split. For "é!" and n = 1, `i` goes to 1, then to 2,
  // and two bytes are returned.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// RFC 9110's token: the only form a method may take.
bool is_method_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

EsAnswer read_answer(std::string text) {
  auto parsed = json::parse(text);
  if (parsed) return EsAnswer{std::move(*parsed), {}};
  return EsAnswer{std::move(text), {}};
}

core::Error status_error(long status, const EsAnswer& answer,
                         const std::vector<std::string>& secrets) {
  std::optional<std::string> type;
  std::string reason = fmt::format("The server answered {}.", status);
  if (answer.is_json() && answer.json().is_object()) {
    const json::Value* root = &answer.json();
    const json::Value* error = member(root, "error");
    if (const std::string* t = string_member(error, "type")) {
      type = *t;
    } else if (const std::string* t2 = string_member(first_root_cause(error), "type")) {
      type = *t2;
    }
    const std::string* cause_reason = string_member(first_root_cause(error), "reason");
    // A phase failure's own reason is generic, so the cause's is preferred: "all shards failed"
    // gives way to "No mapping for [n]". Other types use the error's reason, then an `error` that
    // is a plain string, then a top-level `message`.
    if (type && type->ends_with("phase_execution_exception") && cause_reason) {
      reason = *cause_reason;
    } else if (const std::string* r = string_member(error, "reason")) {
      reason = *r;
    } else if (error && error->is_string()) {
      reason = error->as_string();
    } else if (const std::string* m = string_member(root, "message")) {
      reason = *m;
    }
  }
  // A text answer (a proxy's page, a gateway's words) is the peer's, not a
  // reason of the cluster's: our sentence, with its start in the detail.
  std::optional<std::string> text;
  if (!answer.is_json()) {
    const std::string_view trimmed = core::trim_unicode_space(answer.text());
    if (!trimmed.empty()) text = first_chars(trimmed, kStatusTextChars);
  }

  ErrorKind kind = ErrorKind::server;
  std::optional<std::string_view> action;
  const auto type_has = [&](std::string_view w) {
    return type && type->find(w) != std::string::npos;
  };
  // The statuses listed decide alone, whatever the type says. In the default branch the type goes
  // before the status, so a `parsing_exception` sent with 500 is `syntax`, while a 400 without
  // such a type is `invalid_input`.
  switch (status) {
    case 401:
      kind = ErrorKind::auth;
      action = "Check the username and password or API key.";
      break;
    case 403:
      kind = ErrorKind::permission;
      action = "The user lacks the privilege for this request.";
      break;
    case 404:
      kind = ErrorKind::not_found;
      break;
    case 408:
    case 504:
      kind = ErrorKind::timeout;
      action = "The server did not answer in time. Try again or raise the timeout.";
      break;
    case 409:
      kind = ErrorKind::constraint;
      break;
    case 429:
      kind = ErrorKind::server;
      action = "The cluster is overloaded; try again in a moment.";
      break;
    default:
      if (type_has("parsing") || type_has("x_content") || type_has("json_parse")) {
        kind = ErrorKind::syntax;
      } else if (status == 400) {
        kind = ErrorKind::invalid_input;
      }
  }
  // Masked before the cut, so that no part of a secret outlives it.
  Error e = Error::make(kind, core::message_excerpt(mask_all(reason, secrets), kReasonChars));
  // `make` attaches the kind's general advice; ours is specific or none.
  e.action = action ? std::optional<std::string>(std::string(*action)) : std::nullopt;
  if (type) e.code = *type;
  if (text) e.detail = core::message_excerpt(mask_all(*text, secrets));
  return e;
}

core::Result<std::unique_ptr<EsClient>> EsClient::build(const core::ConnectionRequest& request,
                                                        const common::HttpTestSeam* seam) {
  const core::ConnConfig& config = *request.profile;
  std::unique_ptr<EsClient> client(new EsClient());
  common::HttpClientOptions options;
  // Elastic Cloud and AWS hosts are checked whatever the mode, over HTTPS.
  const bool public_host = common::is_public_cloud_host(config.engine, config.host);
  options.tls = common::cloud_tls_check(config.engine, config.host, config.ssl_mode);
  options.tls_files = config.tls_files;
  options.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  options.keepalive_secs = config.options.keepalive_secs;
  options.too_large_message =
      "The answer is larger than 256 MiB. Ask for fewer documents or fields.";
  // A tunnel carries the connection only: URL, Host header and TLS name keep
  // the profile's host and port.
  if (request.tunnel) {
    options.tunnel = request.tunnel;
    options.tunnel_for = core::Endpoint{config.host, config.port};
  }

  // A user name of spaces only counts as none, and the password is then sent as an API key. A name
  // with an empty password still gives Basic, for "name:"; with neither, no Authorization header
  // is sent.
  const std::string user(core::trim_unicode_space(config.username));
  if (!user.empty()) {
    const std::string pair = core::base64_encode(fmt::format("{}:{}", user, request.password));
    client->authorization_ = "Basic " + pair;
    // The encoded pair is kept without its "Basic " prefix, so a masked header still shows its
    // scheme.
    client->secrets_.push_back(pair);
  } else if (!request.password.empty()) {
    client->authorization_ = "ApiKey " + request.password;
  }
  if (!request.password.empty()) client->secrets_.push_back(request.password);
  options.secrets = client->secrets_;
  client->connect_timeout_secs_ = config.connect_timeout_secs;

  ZV_ASSIGN_OR_RETURN(client->http_, common::HttpClient::create(std::move(options), seam));
  const std::string host =
      config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  client->base_url_ = fmt::format(
      "{}://{}:{}", config.ssl_mode == core::SslMode::disable && !public_host ? "http" : "https",
      host, config.port);
  return client;
}

std::string EsClient::mask_all_secrets(std::string_view text) const {
  return mask_all(text, secrets_);
}

common::TlsCheck EsClient::tls_check() const { return http_->tls_check(); }
void EsClient::cancel() { http_->cancel(); }
void EsClient::cancel(const std::shared_ptr<std::atomic<bool>>& token) { http_->cancel(token); }
void EsClient::close() { http_->close(); }

// Masks first, so that every return below that reuses the message carries the masked text. What
// none of the earlier cases claims ends as a TLS or a network error.
core::Error EsClient::transport_error(core::Error failure, std::uint32_t timeout_secs) const {
  failure.message = mask_all(failure.message, secrets_);
  if (common::is_plain_http_answer(failure)) return failure;
  if (failure.kind == ErrorKind::cancelled || failure.kind == ErrorKind::invalid_input ||
      failure.kind == ErrorKind::server || failure.kind == ErrorKind::internal) {
    // Our own sentences (cancel, a header the transport refused, the size cap).
    if (failure.kind == ErrorKind::invalid_input) failure.kind = ErrorKind::network;
    return failure;
  }
  // The sentence depends on which limit applied: with timeout_secs = 30 it names 30 s; with 0 a
  // stall keeps its own message, and other timeouts name the connect timeout.
  if (failure.kind == ErrorKind::timeout) {
    Error e = Error::timeout(
        timeout_secs > 0
            ? fmt::format("The request ran longer than {} s and was stopped waiting for.",
                          timeout_secs)
        : common::is_stall_answer(failure)
            ? failure.message
            : fmt::format("The server did not answer within {} s.", connect_timeout_secs_));
    e.action = "Narrow the query or raise the statement timeout in Settings.";
    return e;
  }
  const std::string& text = failure.message;
  // Only the message's words tell a TLS failure from a network one, so new wording in the
  // transport can change the kind here.
  const bool tls = text.find("certificate") != std::string::npos ||
                   text.find("tls") != std::string::npos || text.find("TLS") != std::string::npos;
  Error e = tls ? Error::tls(text) : Error::network(text);
  e.action = "Check the host, port and that the server is reachable.";
  return e;
}

core::Result<EsAnswer> EsClient::request(const EsRequest& request,
                                         const common::ArrivingReader* read) {
  common::HttpRequest http;
  http.method = request.method;
  if (!is_method_token(request.method)) {
    return Error::invalid_input(
        fmt::format("`{}` is not an HTTP method.", core::message_excerpt(request.method)));
  }
  // `base_url_` has no trailing slash, so "once" and "/once" reach the same URL, and an empty path
  // gives the root.
  http.url = base_url_ + (request.path.starts_with("/") ? "" : "/") + request.path;
  if (authorization_) http.headers.push_back({"Authorization", *authorization_});
  if (request.opaque_id) http.headers.push_back({"X-Opaque-Id", *request.opaque_id});
  if (!request.body.empty()) {
    http.headers.push_back(
        {"Content-Type", request.ndjson ? "application/x-ndjson" : "application/json"});
    http.body = request.body;
    if (request.ndjson && !http.body.ends_with('\n')) http.body.push_back('\n');
  }
  if (request.timeout_secs > 0) http.timeout = std::chrono::seconds(request.timeout_secs);
  if (request.limit) http.timeout = *request.limit;
  http.cancel_token = request.cancel_token;
  http.wait_while_alive = request.wait_while_alive;
  http.max_answer_bytes = request.max_answer_bytes;
  const std::size_t cap = request.max_answer_bytes.value_or(common::kMaxHttpAnswerBytes);
  // The one test of success, shared by the head callback, the reader's branch and the final
  // return. They must agree, or a body could be streamed and then looked for in `body`.
  const auto answered = [&](long status) {
    return (status >= 200 && status <= 299) || (request.method == "HEAD" && status == 404);
  };

  // Each turn has its own buffers, so nothing of a 429's body runs into the next answer. `http` is
  // shared between turns, and `on_head` is set anew because it captures this turn's locals by
  // reference.
  for (int attempt = 0;; ++attempt) {
    std::string body;
    common::ArrivingText arriving;
    std::thread reader;
    bool streamed = false;
    bool read_failed = false;
    const auto run_reader = [&] {
      // The reader's thread ends here, whatever it meets.
      try {
        (*read)(arriving);
      } catch (...) {
        read_failed = true;
      }
    };
    // Whatever ends this turn ends the reader's wait and joins it.
    struct Joiner {
      common::ArrivingText& text;
      std::thread& thread;
      ~Joiner() {
        // The joiner is declared after `arriving`, `reader` and `read_failed`, so it is destroyed
        // first and the thread ends while they still exist. Destroying a joinable std::thread
        // would terminate the program.
        if (!thread.joinable()) return;
        text.abandon();
        thread.join();
      }
    } joiner{arriving, reader};
    http.on_head = [&](const common::HttpResponse& head) {
      const auto n = head.content_length();
      // Streaming needs a caller's reader, a success status and a stated length from 262,144 bytes
      // up to the cap. An error's text thus stays in `body`, where `status_error` gets it from.
      if (read != nullptr && answered(head.status) && n && *n >= kArrivingAnswerBytes &&
          *n <= cap) {
        // This runs inside libcurl: room or a thread that cannot be had leaves
        // the answer to be read once whole, and nothing is thrown through C.
        try {
          // `streamed` is set last: if either step throws, it stays false and the pieces go to
          // `body`.
          arriving.expect(*n);
          reader = std::thread(run_reader);
          streamed = true;
          return;
        } catch (...) {
        }
      }
      common::reserve_answer(body, head, http);
    };
    core::Result<common::HttpResponse> sent =
        http_->send(http, [&](std::string_view piece) -> core::Status {
          if (streamed) return arriving.append(piece);
          body.append(piece);
          return core::ok();
        });
    // The reader must be told that the text has ended before the join, or it could wait for more.
    // After the join `read_failed` can be read without a lock.
    if (reader.joinable()) {
      if (sent)
        arriving.finish();
      else
        arriving.abandon();
      reader.join();
    }
    if (!sent) return transport_error(std::move(sent).error(), request.timeout_secs);
    const long status = sent->status;
    // Attempts 0 to 3 wait 200 ms times 2, 4, 8 and 16; a fifth 429 falls through to
    // `status_error`. A request with `limit` takes its first 429 as final.
    if (status == 429 && !request.limit && attempt < kMaxOverloadRetries) {
      const auto wait = kOverloadBaseWait * (1 << (attempt + 1));
      const bool slept = sleeper_ ? sleeper_(wait) : http_->back_off(wait, request.cancel_token);
      if (!slept) return Error::cancelled("The request was cancelled.");
      continue;
    }
    std::string content_type;
    if (auto type = sent->header("Content-Type")) content_type = std::string(*type);
    if (read != nullptr && answered(status)) {
      // Short or unsized answers are read on the calling thread, through the same reader and the
      // same catch.
      if (!streamed) {
        arriving.adopt(std::move(body));
        run_reader();
      }
      if (read_failed) return Error::internal("The answer could not be read.");
      return EsAnswer{std::string(), std::move(content_type)};
    }
    EsAnswer answer = read_answer(core::ptext::utf8_lossy(body));
    answer.content_type = std::move(content_type);
    if (answered(status)) return answer;
    return status_error(status, answer, secrets_);
  }
}

core::Result<core::json::Value> EsClient::get_json(std::string_view path) {
  EsRequest r;
  r.path = std::string(path);
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, request(r));
  if (!answer.is_json()) return json::Value();
  return std::move(std::get<0>(answer.body));
}

core::Result<core::json::Value> EsClient::post_json(std::string_view path,
                                                    const core::json::Value& body) {
  EsRequest r;
  r.method = "POST";
  r.path = std::string(path);
  r.body = json::to_string(body);
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, request(r));
  if (!answer.is_json()) return json::Value();
  return std::move(std::get<0>(answer.body));
}

std::string encode_path_segment(std::string_view segment) {
  // The extra characters are left as they are, so "logs-*,metrics" keeps its pattern and its
  // comma.
  return common::encode_path_segment(segment, "*,.");
}

}  // namespace zv::engines::elasticsearch

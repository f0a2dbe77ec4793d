/*
 * Talks to Neo4j's HTTP Query API and turns each answer into rows, columns, plans, notices and
 * counters, or into an error. Queries, commits and rollbacks go through one exchange: it collects
 * the body up to a size limit, read_reply_body checks status, JSON and server errors, and
 * decode_reply picks the parts out. Rows past the cap are still parsed but not kept; with a row
 * consumer, rows are handed over during parsing. An open transaction is known by its id, database
 * and affinity value, which must travel with its later requests.
 */
#include "engines/neo4j/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/profile/base64.h"
#include "core/redact.h"
#include "engines/common/http_client.h"
#include "engines/common/http_status.h"

namespace zv::engines::neo4j {
namespace json = core::json;
using core::Error;
using core::ErrorKind;

namespace {

constexpr std::string_view kTransportHint =
    "Check the host, the HTTP port (7474) and that Neo4j is reachable from this machine.";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The value is sent back as a request header, so line breaks and other control characters must not
// get in. Tab and printable ASCII pass, and so does an empty value.
bool valid_affinity(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c > 126) return false;
  return true;
}

// The shape-aware parse: the top object and "data" member by member, the rows
// of "data"."values" kept up to the cap and only checked past it.
class CappedParser {
 public:
  // The text is only viewed and the consumer only pointed to, so both must outlive the parser. A
  // null consumer means the rows are kept in the parsed value.
  CappedParser(std::string_view text, std::uint64_t cap, const RowConsumer* on_row)
      : text_(text), cap_(cap), on_row_(on_row) {}
  /// Rows handed to the consumer.
  std::uint64_t delivered() const { return delivered_; }

  // Works once per parser, as the position is not reset. Anything but white space after the
  // closing brace makes the whole body fail.
  std::optional<ParsedBody> run() {
    skip_ws();
    auto top = object(true);
    if (!top) return std::nullopt;
    skip_ws();
    if (pos_ != text_.size()) return std::nullopt;
    return ParsedBody{std::move(*top), capped_};
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  // Leading white space is consumed even when the wanted character is not there, so a failed call
  // can be followed by a try for another one.
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads one complete value with the ordinary parser. The depth is the number of containers
  // already open around it, so a row, inside the reply, "data" and "values", is read at depth 3.
  std::optional<json::Value> plain(std::size_t depth) {
    if (depth > json::kMaxDepth) return std::nullopt;
    skip_ws();
    std::size_t used = 0;
    auto v = json::parse_prefix(text_.substr(pos_), &used);
    // parse_prefix sees the value on its own, so the outer levels are added here: a row [[1]]
    // nests 2 deep and counts as 5.
    if (!v) return std::nullopt;
    // The value's own nesting counts from this depth.
    if (depth + nesting(*v) > json::kMaxDepth) return std::nullopt;
    pos_ += used;
    return std::move(*v);
  }
  // A scalar counts 0, an empty array or object 1, and [[1]] 2. The recursion relies on the depth
  // cap of the parser that built the value.
  static std::size_t nesting(const json::Value& v) {
    std::size_t deepest = 0;
    if (v.is_array())
      for (const auto& i : v.items()) deepest = std::max(deepest, nesting(i));
    else if (v.is_object())
      for (const auto& m : v.members()) deepest = std::max(deepest, nesting(m.value));
    else
      return 0;
    return deepest + 1;
  }
  // The key goes through the JSON parser so that escapes in it are decoded before it is compared
  // with "data" or "values".
  std::optional<std::string> key() {
    skip_ws();
    std::size_t used = 0;
    auto k = json::parse_prefix(text_.substr(pos_), &used);
    if (!k || !k->is_string()) return std::nullopt;
    pos_ += used;
    return k->as_string();
  }
  // `top`: the reply object (its "data" is shaped); else the "data" object.
  std::optional<json::Value> object(bool top) {
    if (!eat('{')) return std::nullopt;
    std::vector<json::Member> members;
    if (eat('}')) return json::Value::object(std::move(members));
    for (;;) {
      auto k = key();
      if (!k || !eat(':')) return std::nullopt;
      std::optional<json::Value> v;
      // A "data" that is not an object, or a "values" that is not an array, fails this parse;
      // parse_reply_json then reads the body with the plain parser.
      if (top && *k == "data")
        v = object(false);
      else if (!top && *k == "values")
        v = rows();
      else
        v = plain(top ? 1 : 2);
      if (!v) return std::nullopt;
      members.push_back({std::move(*k), std::move(*v)});
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} is refused.
      if (eat(',')) continue;
      if (eat('}')) return json::Value::object(std::move(members));
      return std::nullopt;
    }
  }
  std::optional<json::Value> rows() {
    if (!eat('[')) return std::nullopt;
    std::vector<json::Value> kept;
    if (eat(']')) return json::Value::array(std::move(kept));
    std::uint64_t seen = 0;
    for (;;) {
      auto v = plain(3);
      if (!v) return std::nullopt;
      // With a cap of 2 and three rows, the first two are taken at seen 0 and 1, and the third
      // sets capped_. Exactly two rows leave it false. The row was parsed before this test, so
      // broken JSON past the cap still fails the body.
      if (seen++ >= cap_) {
        capped_ = true;
      } else if (on_row_ != nullptr) {
        // Counted before the consumer runs, so parse_reply_json knows that rows have left the
        // parser. A row that is not an array is delivered empty, which keeps the row count right.
        ++delivered_;
        (*on_row_)(v->is_array() ? std::move(v->items()) : std::vector<json::Value>());
      } else {
        kept.push_back(std::move(*v));
      }
      if (eat(',')) continue;
      if (eat(']')) return json::Value::array(std::move(kept));
      return std::nullopt;
    }
  }

  std::string_view text_;
  std::uint64_t cap_;
  const RowConsumer* on_row_;
  std::uint64_t delivered_ = 0;
  std::size_t pos_ = 0;
  bool capped_ = false;
};

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

std::string text_or(const json::Value* v, std::string_view fallback) {
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

// Accepts zero despite its name. A negative value is refused before the unsigned read, where it
// could not be represented.
std::optional<std::uint64_t> positive_count(const json::Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  if (v->type() == json::Type::int64 && v->as_int64() < 0) return std::nullopt;
  return v->as_uint64();
}

// Sends one request and decodes its answer. The affinity pointer may be null when the caller has
// no use for the header; a failed request leaves its value as it was.
core::Result<QueryReply> exchange(const QueryApiClient& client, common::HttpRequest req,
                                  std::uint64_t row_cap, std::optional<std::string>* affinity,
                                  const RowConsumer* on_row = nullptr) {
  std::string body;
  bool too_large = false;
  bool answering = false;
  // The callbacks hold references to this call's locals, so they may run only while send is
  // working.
  req.on_head = [&body, &answering, &req](const common::HttpResponse& head) {
    // Remembers that a success answer had begun, which later separates a broken stream from a
    // server that was never reached.
    answering = head.status >= 200 && head.status <= 299;
    common::reserve_answer(body, head, req);
  };
  auto sink = [&](std::string_view chunk) -> core::Status {
    // Tested before appending, so the body never passes the limit, while one of exactly that size
    // is accepted.
    if (body.size() + chunk.size() > kMaxBodyBytes) {
      too_large = true;
      return Error::invalid_input(kTooLarge);
    }
    body.append(chunk);
    return {};
  };
  auto response = client.http->send(req, sink);
  if (!response) {
    // The limit can be hit in the sink above or inside the HTTP client, which reports it with the
    // message given to it in create. Both end as the same error.
    if (too_large || response.error().message == kTooLarge) return Error::invalid_input(kTooLarge);
    Error e = client.transport_error(response.error());
    // An answer that broke off after it began: what was read of it is dropped.
    if (answering && e.kind == ErrorKind::network)
      e.message = fmt::format("{}: {}", kStreamBroke, client.mask(response.error().message));
    return e;
  }
  // Read before the body is checked, so the value is updated even if the reply turns out to be an
  // error. A missing or unacceptable header leaves the caller's earlier value in place.
  if (affinity) {
    const auto header = response->header(kAffinityHeader);
    if (header && valid_affinity(*header)) *affinity = std::string(*header);
  }
  ZV_ASSIGN_OR_RETURN(ParsedBody parsed,
                      read_reply_body(client, response->status, body, row_cap, on_row));
  // The swap gives the buffer's memory back, which clear() need not do, so the raw text and the
  // decoded rows are not held together for longer than needed.
  std::string().swap(body);
  QueryReply reply = decode_reply(std::move(parsed.value));
  reply.capped = parsed.capped;
  return reply;
}

}  // namespace

core::Result<QueryApiClient> QueryApiClient::create(const core::ConnectionRequest& params,
                                                    const common::HttpTestSeam* seam) {
  const core::ConnConfig& config = *params.profile;
  common::HttpClientOptions options;
  options.tls = common::tls_check_for(config.ssl_mode);
  // Certificate files are passed on only when TLS is in use.
  if (config.ssl_mode != core::SslMode::disable) options.tls_files = config.tls_files;
  // A configured timeout of 0 is raised to one second.
  options.connect_timeout =
      std::chrono::seconds(std::max<std::uint32_t>(1, config.connect_timeout_secs));
  options.keepalive_secs = config.options.keepalive_secs;
  if (params.tunnel) {
    options.tunnel = params.tunnel;
    options.tunnel_for = core::Endpoint{config.host, config.port};
  }
  // The same three-character minimum as in mask, so that a very short password does not blank out
  // ordinary text.
  if (params.password.size() >= 3) options.secrets.push_back(params.password);
  options.too_large_message = std::string(kTooLarge);
  auto http = common::HttpClient::create(std::move(options), seam);
  if (!http) {
    Error e = std::move(http).error();
    // A TLS failure keeps its kind and text; any other failure to build the client is reported as
    // internal.
    if (e.kind == ErrorKind::tls) return e;
    return Error::internal(fmt::format("HTTP client: {}", e.message));
  }
  QueryApiClient client;
  // An IPv6 address needs brackets in a URL so that its colons are not read as the port separator:
  // ::1 with port 7474 becomes [::1]:7474.
  const std::string host = contains(config.host, ":") ? "[" + config.host + "]" : config.host;
  // The tunnel is reached through the HTTP client's own mapping, so the URL
  // keeps the profile's host and port.
  client.base_url =
      fmt::format("{}://{}:{}", config.ssl_mode == core::SslMode::disable ? "http" : "https", host,
                  config.port);
  client.user = config.username;
  // An empty password leaves the field unset, and request uses that to decide whether credentials
  // are sent.
  if (!params.password.empty()) client.password = params.password;
  client.http = std::shared_ptr<common::HttpClient>(std::move(*http));
  return client;
}

common::HttpRequest QueryApiClient::request(std::string method, std::string url,
                                            const std::optional<std::string>& affinity) const {
  common::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"Accept", std::string(kMediaType)});
  req.headers.push_back({"Content-Type", std::string(kMediaType)});
  req.headers.push_back({"User-Agent", "Zorvantis"});
  // Without a user and a password no Authorization header is sent. A user alone is encoded with an
  // empty password, so neo4j becomes the Base64 form of "neo4j:".
  if (!user.empty() || password)
    req.headers.push_back(
        {"Authorization", "Basic " + core::base64_encode(user + ":" + password.value_or(""))});
  if (affinity) req.headers.push_back({std::string(kAffinityHeader), *affinity});
  return req;
}

std::string QueryApiClient::mask(std::string_view text) const {
  // A password of one or two characters would mask every such letter of the
  // text, so only longer ones are replaced (an accepted risk).
  if (password && password->size() >= 3) return core::redact_with_secret(text, *password);
  return core::redact_secrets(text);
}

// Turns a failure of the HTTP layer into one with a Neo4j hint. Plain HTTP answers, cancellations
// and authentication errors pass through unchanged; the rest is masked and sorted into timeout,
// TLS or network.
Error QueryApiClient::transport_error(const Error& failure) const {
  if (common::is_plain_http_answer(failure)) return failure;
  if (failure.kind == ErrorKind::cancelled || failure.kind == ErrorKind::auth) return failure;
  const std::string text = mask(failure.message);
  if (failure.kind == ErrorKind::timeout) {
    Error e = Error::timeout(fmt::format("Neo4j did not answer in time: {}", text));
    e.action.reset();
    e.hint = "The server did not answer in time. Try again or raise the timeout.";
    return e;
  }
  // Some TLS failures arrive under another kind, so the text is searched too. The search is
  // case-sensitive, hence both spellings.
  const bool tls = failure.kind == ErrorKind::tls || contains(text, "certificate") ||
                   contains(text, "tls") || contains(text, "TLS");
  Error e = Error::make(tls ? ErrorKind::tls : ErrorKind::network,
                        fmt::format("Network error: {}", text));
  e.action.reset();
  e.hint = std::string(kTransportHint);
  return e;
}

// Percent-encodes a database name or transaction id for use as one URL path segment, byte by byte:
// "a b/c" becomes "a%20b%2Fc". The slash must be escaped or it would start a new segment.
std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // A segment of dots alone would walk the path.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// A read query gives {"statement":"RETURN 1","includeCounters":true,"accessMode":"READ"}. For a
// write the access mode is left out and the server's default applies. Parameters that are empty or
// not an object are omitted.
std::string query_body(const QueryRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("statement", request.statement);
  w.member("includeCounters", true);
  if (request.parameters.is_object() && !request.parameters.members().empty())
    w.key("parameters").value(request.parameters);
  if (!request.write) w.member("accessMode", "READ");
  w.end_object();
  return out;
}

// Without a transaction the query goes to the database's own endpoint, and begin adds /tx to open
// a transaction there. With one, the handle decides the database and id, and begin has no effect.
core::Result<QueryReply> send_query(const QueryApiClient& client, const QueryRequest& request,
                                    std::uint64_t row_cap, bool begin, RequestLimit limit) {
  std::string url = client.base_url + "/db/";
  std::optional<std::string> affinity;
  if (request.transaction) {
    url += encode_segment(request.transaction->database) + "/query/v2/tx/" +
           encode_segment(request.transaction->id);
    affinity = request.transaction->affinity;
  } else {
    url += encode_segment(request.database) + "/query/v2";
    if (begin) url += "/tx";
  }
  common::HttpRequest req = client.request("POST", std::move(url), affinity);
  req.body = query_body(request);
  req.timeout = limit;
  // Waiting for as long as the server is alive only makes sense without a time limit, so a given
  // limit switches it off.
  req.wait_while_alive = request.wait_while_alive && !limit;
  req.max_answer_bytes = request.max_answer_bytes;
  ZV_ASSIGN_OR_RETURN(QueryReply reply,
                      exchange(client, std::move(req), row_cap, &affinity,
                               request.on_row ? &request.on_row : nullptr));
  // decode_reply knows only the id. The database and affinity are filled in here, because commit,
  // rollback and later queries build their requests from the handle. If the server sent no new
  // affinity, the one from the request is carried on.
  if (reply.transaction) {
    reply.transaction->database =
        request.transaction ? request.transaction->database : request.database;
    reply.transaction->affinity = affinity;
  }
  return reply;
}

// Commits without a further statement, so the body is an empty object. The handle is cleared from
// the reply because the transaction is over and must not be used again.
core::Result<QueryReply> commit_transaction(const QueryApiClient& client, const TxHandle& tx,
                                            RequestLimit limit) {
  common::HttpRequest req = client.request("POST",
                                           client.base_url + "/db/" + encode_segment(tx.database) +
                                               "/query/v2/tx/" + encode_segment(tx.id) + "/commit",
                                           tx.affinity);
  req.body = "{}";
  req.timeout = limit;
  ZV_ASSIGN_OR_RETURN(QueryReply reply, exchange(client, std::move(req), kNoRowCap, nullptr));
  reply.transaction.reset();
  return reply;
}

// A DELETE on the transaction rolls it back. Whatever the reply holds is dropped; only an error
// matters, and an empty success body is accepted.
core::Status rollback_transaction(const QueryApiClient& client, const TxHandle& tx,
                                  RequestLimit limit) {
  common::HttpRequest req = client.request("DELETE",
                                           client.base_url + "/db/" + encode_segment(tx.database) +
                                               "/query/v2/tx/" + encode_segment(tx.id),
                                           tx.affinity);
  req.timeout = limit;
  ZV_ASSIGN_OR_RETURN(QueryReply reply, exchange(client, std::move(req), kNoRowCap, nullptr));
  (void)reply;
  return {};
}

// Sends a prepared request and returns the whole JSON value without decoding it as a query. The
// size limit and the error mapping are those of exchange, but the affinity header is not read.
core::Result<json::Value> fetch_json(const QueryApiClient& client,
                                     const common::HttpRequest& request) {
  std::string body;
  auto sink = [&](std::string_view chunk) -> core::Status {
    if (body.size() + chunk.size() > kMaxBodyBytes) return Error::invalid_input(kTooLarge);
    body.append(chunk);
    return {};
  };
  auto response = client.http->send(request, sink);
  if (!response) {
    if (response.error().message == kTooLarge) return Error::invalid_input(kTooLarge);
    return client.transport_error(response.error());
  }
  ZV_ASSIGN_OR_RETURN(ParsedBody parsed,
                      read_reply_body(client, response->status, body, kNoRowCap));
  return std::move(parsed.value);
}

std::string status_text(long status) {
  return fmt::format("{} {}", status, common::http_reason_phrase(static_cast<int>(status)));
}

// The order of the checks decides which error is seen: 401 first, whatever the body says, then
// size, then JSON, then the server's own error list, and the bare status last. An empty body with
// a 2xx status is a success with an empty value.
core::Result<ParsedBody> read_reply_body(const QueryApiClient& client, long status,
                                         std::string_view body, std::uint64_t row_cap,
                                         const RowConsumer* on_row) {
  if (status == 401) {
    Error e = Error::auth("The user name or password was not accepted.");
    e.action = "Check the credentials of this connection.";
    return e;
  }
  if (body.size() > kMaxBodyBytes) return Error::invalid_input(kTooLarge);
  ParsedBody parsed;
  if (!body.empty()) {
    // Rows reach on_row during this call, before the error list is examined, so a consumer can
    // already hold rows of a reply that ends as an error.
    auto p = parse_reply_json(body, row_cap, on_row);
    if (!p)
      return Error::server(
          fmt::format("Neo4j answered HTTP {} with a body that is not JSON. Is this the HTTP port?",
                      status_text(status)));
    parsed = std::move(*p);
  }
  // Looked at before the status, since a reply can list errors under a 2xx status as well. The
  // first error alone is reported.
  if (const json::Value* errors = member(parsed.value, "errors");
      errors && errors->is_array() && !errors->items().empty()) {
    const json::Value& first = errors->items().front();
    return map_server_error(client, text_or(member(first, "code"), ""),
                            text_or(member(first, "message"), "Neo4j reported an error."));
  }
  if (status >= 200 && status <= 299) return parsed;
  return Error::server(fmt::format("Neo4j answered HTTP {}.", status_text(status)));
}

std::optional<ParsedBody> parse_capped(std::string_view body, std::uint64_t row_cap,
                                       const RowConsumer* on_row) {
  return CappedParser(body, row_cap, on_row).run();
}

// Tries the row-capping parse first and falls back to the plain one for valid JSON of another
// shape, for example {"data":null}. The fallback drops no rows, so it reports capped as false.
std::optional<ParsedBody> parse_reply_json(std::string_view body, std::uint64_t row_cap,
                                           const RowConsumer* on_row) {
  CappedParser shaped(body, row_cap, on_row);
  if (auto capped = shaped.run()) return capped;
  // Rows already handed over came from a body that breaks off later: the
  // whole parse below could not read it either.
  if (shaped.delivered() > 0) return std::nullopt;
  // The plain parser keeps the same depth cap, which the value walks rely on.
  auto whole = json::parse(body);
  if (!whole) return std::nullopt;
  return ParsedBody{std::move(*whole), false};
}

Error map_server_error(const QueryApiClient& client, std::string_view code,
                       std::string_view message) {
  struct Rule {
    std::string_view pattern;
    ErrorKind kind;
  };
  // The patterns are matched anywhere in the code and the first hit wins, so put a narrower
  // pattern before a wider one. Neo.ClientError.Statement.SyntaxError becomes a syntax error; a
  // code without a match stays a server error.
  static constexpr Rule kRules[] = {
      {"Security.Unauthorized", ErrorKind::auth},
      {"Security.AuthenticationRateLimit", ErrorKind::auth},
      {"Security.Forbidden", ErrorKind::permission},
      {"AccessMode", ErrorKind::permission},
      {"SyntaxError", ErrorKind::syntax},
      {"ArgumentError", ErrorKind::syntax},
      {"TypeError", ErrorKind::syntax},
      {"ConstraintValidationFailed", ErrorKind::constraint},
      {"Schema.Constraint", ErrorKind::constraint},
      {"DatabaseNotFound", ErrorKind::not_found},
      {"EntityNotFound", ErrorKind::not_found},
      {"Request.Invalid", ErrorKind::not_found},
      {"TransactionNotFound", ErrorKind::not_found},
      {"Terminated", ErrorKind::cancelled},
      {"TransactionTimedOut", ErrorKind::timeout},
      {"ParameterMissing", ErrorKind::invalid_input},
  };
  ErrorKind kind = ErrorKind::server;
  for (const Rule& r : kRules)
    if (contains(code, r.pattern)) {
      kind = r.kind;
      break;
    }
  const std::string masked = client.password ? client.mask(message) : std::string(message);
  // All the views below point into masked, which has to stay alive until the error is built.
  const std::string_view text = masked;
  const auto nl = text.find('\n');
  // The first line becomes the message and the remaining lines the detail. Without a line break
  // the whole text is the message.
  const std::string_view first = text.substr(0, nl);
  std::optional<std::uint32_t> position;
  // Neo4j counts the offset from 0 and the position counts from 1, so "(offset: 11)" gives 12.
  // Without a readable number the position stays unset.
  if (const auto at = first.find("(offset: "); at != std::string_view::npos) {
    std::string_view rest = first.substr(at + 9);
    rest = rest.substr(0, rest.find(')'));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::uint32_t n = 0;
    // Ten digits are enough for any 32-bit number and cannot overflow the 64-bit sum.
    bool ok = !rest.empty() && rest.size() <= 10;
    std::uint64_t acc = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      acc = acc * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The largest 32-bit value is excluded because adding 1 to it would wrap to 0.
    if (ok && acc < 0xFFFFFFFFULL) {
      n = static_cast<std::uint32_t>(acc);
      position = n + 1;
    }
  }
  Error e = Error::make(kind, first);
  e.code = std::string(code);
  if (nl != std::string_view::npos) e.detail = core::redact_secrets(text.substr(nl + 1));
  e.position = position;
  return e;
}

// Takes the value over so that the rows can be moved out instead of copied. Parts that are missing
// or have the wrong type are passed over, and a value that is not an object gives an empty reply.
QueryReply decode_reply(json::Value value) {
  QueryReply reply;
  if (!value.is_object()) return reply;
  for (json::Member& m : value.members()) {
    if (m.key == "data" && m.value.is_object()) {
      for (json::Member& d : m.value.members()) {
        if (d.key == "fields" && d.value.is_array()) {
          for (const json::Value& f : d.value.items())
            if (f.is_string()) reply.columns.push_back(f.as_string());
        } else if (d.key == "values" && d.value.is_array()) {
          for (json::Value& row : d.value.items()) {
            // A row that is not an array still takes its place as an empty row, as it does on the
            // consumer path.
            if (row.is_array())
              reply.rows.push_back(std::move(row.items()));
            else
              reply.rows.emplace_back();
          }
        }
      }
    }
  }
  if (const json::Value* notes = value.find("notifications"); notes && notes->is_array())
    for (const json::Value& n : notes->items()) {
      // A notice without title and description is trimmed to "INFORMATION:" when the severity is
      // missing too.
      std::string text =
          fmt::format("{}: {} {}", text_or(member(n, "severity"), "INFORMATION"),
                      text_or(member(n, "title"), ""), text_or(member(n, "description"), ""));
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
      reply.notices.push_back(std::move(text));
    }
  // A profiled plan takes precedence over a plain one and sets the flag that tells them apart.
  if (const json::Value* p = value.find("profiledQueryPlan")) {
    reply.plan = *p;
    reply.profiled = true;
  } else if (const json::Value* q = value.find("queryPlan")) {
    reply.plan = *q;
  }
  if (const json::Value* tx = value.find("transaction")) {
    if (const json::Value* id = member(*tx, "id"); id && id->is_string())
      reply.transaction = TxHandle{id->as_string(), {}, std::nullopt};
  }
  if (const json::Value* c = value.find("counters"); c && c->is_object()) reply.counters = *c;
  return reply;
}

namespace {
struct CounterLabel {
  std::string_view key;
  std::string_view label;
};
// The order here is the order in the summary. A counter that is not listed does not appear in it.
constexpr CounterLabel kCounters[] = {
    {"nodesCreated", "nodes created"},
    {"nodesDeleted", "nodes deleted"},
    {"relationshipsCreated", "relationships created"},
    {"relationshipsDeleted", "relationships deleted"},
    {"propertiesSet", "properties set"},
    {"labelsAdded", "labels added"},
    {"labelsRemoved", "labels removed"},
    {"indexesAdded", "indexes added"},
    {"indexesRemoved", "indexes removed"},
    {"constraintsAdded", "constraints added"},
    {"constraintsRemoved", "constraints removed"},
    {"systemUpdates", "system updates"},
};
}  // namespace

// Two created nodes and three set properties give "2 nodes created, 3 properties set". Zero
// counters are skipped, and nullopt means that there is nothing to report.
std::optional<std::string> counters_summary(const QueryReply& reply) {
  if (!reply.counters) return std::nullopt;
  std::string out;
  for (const CounterLabel& c : kCounters) {
    const auto n = positive_count(reply.counters->find(c.key));
    if (!n || *n == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", *n, c.label);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Returns nullopt when the server reports no update, which is different from 0. Labels, indexes
// and constraints are not summed, so a statement that only adds an index gives 0; one created node
// with two properties gives 3.
std::optional<std::uint64_t> counters_affected(const QueryReply& reply) {
  if (!reply.counters) return std::nullopt;
  auto is_true = [&](std::string_view k) {
    const json::Value* v = reply.counters->find(k);
    return v && v->is_bool() && v->as_bool();
  };
  if (!is_true("containsUpdates") && !is_true("containsSystemUpdates")) return std::nullopt;
  std::uint64_t sum = 0;
  for (std::string_view k : {"nodesCreated", "nodesDeleted", "relationshipsCreated",
                             "relationshipsDeleted", "propertiesSet", "systemUpdates"})
    sum += positive_count(reply.counters->find(k)).value_or(0);
  return sum;
}

}  // namespace zv::engines::neo4j

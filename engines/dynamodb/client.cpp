/*
 * Turns a connection profile into a ready HTTP client and carries each DynamoDB operation as a
 * signed POST. build_client settles region and credentials before host, TLS and port, and the
 * DynamoClient it returns is only read by the calls that follow. call_api serialises the body once
 * and loops over signed_request, which signs, sends and parses one attempt. A status outside 2xx
 * goes through map_error_answer, and is_retryable reads the kind and code set there, so a change
 * to the mapping also changes what is retried.
 */
#include "engines/dynamodb/client.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/conn_config.h"
#include "core/redact.h"
#include "core/text.h"
#include "engines/common/cloud_hosts.h"

namespace zv::engines::dynamodb {
namespace {

using core::Error;
using core::ErrorKind;
namespace json = core::json;

// Strips spaces and the control characters from tab to carriage return, whatever the locale. The
// result is a view into the argument, so it must not outlive that string; all-blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0d)))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0d)))
    s.remove_suffix(1);
  return s;
}

// Formats whole seconds in UTC: 1,700,000,000 becomes 20231114T221320Z. gmtime_r fills a local tm,
// because calls may run at the same time and gmtime shares one buffer.
std::string amz_date(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &tm);
  return buf.data();
}

// Invalid UTF-8 sequences become U+FFFD, so that the JSON reader sees text.
std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
    // stray continuation byte, or one from 0xF8 up, gives 0 and is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the input fails here, before the loop below could read past
    // it.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    // Lead bytes 0xC0 and 0xC1 could only encode ASCII in an overlong form.
    if (ok && n == 2) ok = c >= 0xc2;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a second byte under 0xA0 is overlong; after 0xED one from 0xA0 up would encode
      // a surrogate.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a second byte under 0x90 is overlong; past 0xF4 0x8F the value would exceed
      // U+10FFFF.
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only the offending byte is replaced and skipped, so that text after it survives: E2 28 A1
      // becomes U+FFFD, "(", U+FFFD. The output can grow to three times the input.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> resolve_region(const core::ConnectionRequest& request) {
  const core::ConnConfig& c = *request.profile;
  // The property wins over the authentication method's region, but a blank one counts as absent
  // and falls through.
  if (auto it = c.properties.find("region"); it != c.properties.end()) {
    const std::string_view r = trim(it->second);
    if (!r.empty()) return std::string(r);
  }
  // The region stored with the authentication method counts only while that method is selected;
  // under another method it is ignored.
  if (c.auth.method == core::AuthMethod::Method::aws_iam && !c.auth.region.empty())
    return c.auth.region;
  return Error::invalid_input("Enter the AWS region, e.g. eu-west-1.");
}

core::Result<AwsCredentials> resolve_credentials(const core::ConnectionRequest& request) {
  const std::string& secret = request.password;
  // This view serves only to peek at the first visible character. The password itself stays
  // untrimmed, since blanks may belong to a secret.
  const std::string_view lead = [&] {
    std::string_view s = secret;
    while (!s.empty() && (s.front() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0d)))
      s.remove_prefix(1);
    return s;
  }();
  // A leading brace only suggests credential JSON. If the text does not parse, or lacks either key
  // as a string, control falls through to the user name and password, so a plain secret that
  // begins with "{" still works.
  if (!lead.empty() && lead.front() == '{') {
    if (auto parsed = json::parse(secret); parsed && parsed->is_object()) {
      const json::Value* id = parsed->find("AccessKeyId");
      const json::Value* key = parsed->find("SecretAccessKey");
      if (id && key && id->is_string() && key->is_string()) {
        AwsCredentials c{id->as_string(), key->as_string(), std::nullopt};
        // The token is optional: when it is missing or not a string, the key pair is returned
        // without one.
        if (const json::Value* t = parsed->find("SessionToken"); t && t->is_string())
          c.session_token = t->as_string();
        return c;
      }
    }
  }
  const std::string_view user = trim(request.profile->username);
  if (!user.empty() && !secret.empty())
    return AwsCredentials{std::string(user), secret, std::nullopt};
  Error e = Error::auth("Enter an access key ID and its secret access key.");
  e.action = "Or choose an AWS CLI profile as the authentication method.";
  return e;
}

std::string regional_host(std::string_view region) {
  // The China partition has a domain of its own.
  if (region.starts_with("cn-")) return fmt::format("dynamodb.{}.amazonaws.com.cn", region);
  return fmt::format("dynamodb.{}.amazonaws.com", region);
}

core::Result<std::shared_ptr<DynamoClient>> build_client(const core::ConnectionRequest& request,
                                                         const common::HttpTestSeam* seam) {
  const core::ConnConfig& c = *request.profile;
  ZV_ASSIGN_OR_RETURN(std::string region, resolve_region(request));
  ZV_ASSIGN_OR_RETURN(AwsCredentials credentials, resolve_credentials(request));
  auto client = std::make_shared<DynamoClient>();
  std::string host(trim(c.host));
  const bool configured = !host.empty();
  // A blank host selects the region's public endpoint, which is why the region must be resolved
  // first.
  if (!configured) host = regional_host(region);
  // An AWS host, typed or the region's own, is checked whatever the mode.
  const bool public_host = !configured || common::is_public_cloud_host(c.engine, host);
  // Disabling SSL takes effect only for a configured host that is not a public cloud host;
  // otherwise TLS stays on.
  const bool tls = public_host || c.ssl_mode != core::SslMode::disable;
  // The profile's port belongs to a typed host; without one it is ignored in favour of 443.
  const std::uint16_t port = configured ? c.port : 443;

  common::HttpClientOptions o;
  o.tls = !tls          ? common::TlsCheck::none
          : public_host ? common::TlsCheck::forced
                        : common::tls_check_for(c.ssl_mode);
  if (tls) o.tls_files.ca_file = c.tls_files.ca_file;
  // A configured timeout of zero is raised to one second.
  o.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(c.connect_timeout_secs, 1));
  o.keepalive_secs = c.options.keepalive_secs;
  if (request.tunnel) {
    o.tunnel = request.tunnel;
    o.tunnel_for = core::Endpoint{host, port};
  }
  // The secrets are copied into the options, because the credentials are moved into the client
  // further down.
  o.secrets.push_back(credentials.secret_access_key);
  if (credentials.session_token) o.secrets.push_back(*credentials.session_token);
  o.too_large_message = std::string(kTooLargeMessage);
  ZV_ASSIGN_OR_RETURN(client->http, common::HttpClient::create(std::move(o), seam));

  // An IPv6 literal needs brackets in a URL, or its colons would read as a port separator: "::1"
  // with port 8000 becomes "[::1]:8000".
  const std::string url_host =
      host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  // The scheme's default port is left out of the authority. The signature covers this text as the
  // host header, so it must equal what the HTTP layer sends for the URL built from it.
  const bool default_port = (tls && port == 443) || (!tls && port == 80);
  client->authority = default_port ? url_host : fmt::format("{}:{}", url_host, port);
  client->endpoint_url = fmt::format("{}://{}/", tls ? "https" : "http", client->authority);
  client->region = std::move(region);
  client->credentials = std::move(credentials);
  client->is_local = configured && (host == "localhost" || host == "127.0.0.1" || host == "::1");
  // Over plain HTTP the field stays empty, which differs from false: TLS without a check of the
  // server.
  if (tls) client->tls_verified = common::tls_check_verifies(client->http->tls_check());
  return client;
}

core::Result<json::Value> signed_request(const DynamoClient& client, std::string_view operation,
                                         std::string_view body_text, const CallLimits& limits) {
  // The wall clock dates the signature, while the deadline below is measured on the steady clock,
  // which clock adjustments do not move.
  const auto now = client.seam.now ? client.seam.now() : std::chrono::system_clock::now();
  SigningRequest s;
  s.method = "POST";
  s.canonical_path = "/";
  s.amz_date = amz_date(now);
  const std::string target = fmt::format("{}{}", kTargetPrefix, operation);
  // These are the headers the signature covers. Their values must match those sent, so a change
  // here needs the same change in r.headers; host is absent there because it follows from the URL.
  s.headers = {{"content-type", std::string(kContentType)},
               {"host", client.authority},
               {"x-amz-date", s.amz_date},
               {"x-amz-target", target}};
  if (client.credentials.session_token)
    s.headers.emplace_back("x-amz-security-token", *client.credentials.session_token);
  s.payload = std::string(body_text);
  s.credentials = client.credentials;
  s.region = client.region;
  s.service = "dynamodb";

  common::HttpRequest r;
  r.method = "POST";
  r.url = client.endpoint_url;
  r.headers = {{"Content-Type", std::string(kContentType)},
               {"X-Amz-Date", s.amz_date},
               {"X-Amz-Target", target},
               {"Authorization", authorization_header(s)}};
  if (client.credentials.session_token)
    r.headers.push_back({"X-Amz-Security-Token", *client.credentials.session_token});
  r.body = std::string(body_text);
  if (limits.deadline) {
    // The cast drops fractions, so less than one millisecond left counts as none and the request
    // is not sent. Each retry gets only what remains of the deadline, not a fresh allowance.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *limits.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::timeout("The statement ran out of time.");
    r.timeout = left;
  }
  r.cancel_token = limits.cancel_token;
  r.max_answer_bytes = limits.max_answer_bytes;
  std::string body;
  auto sent = client.http->send_text(r, body);
  // No answer arrived. The transport's message may quote request data, so the secret key and the
  // token are masked before it leaves.
  if (!sent) {
    Error e = std::move(sent).error();
    e.message = core::redact_with_secret(e.message, client.credentials.secret_access_key);
    if (client.credentials.session_token)
      e.message = core::redact_with_secret(e.message, *client.credentials.session_token);
    return e;
  }
  // A valid body is moved rather than copied; the repair pass runs only for a broken one.
  const std::string text = core::is_valid_utf8(body) ? std::move(body) : to_valid_utf8(body);
  if (sent->status < 200 || sent->status > 299) {
    Error e = map_error_answer(static_cast<std::uint16_t>(sent->status), text);
    e.message = core::redact_with_secret(e.message, client.credentials.secret_access_key);
    return e;
  }
  // A 2xx status does not suffice: an empty or malformed body becomes an error here, with secrets
  // masked because the parser's text may quote the body.
  auto parsed = json::parse(text);
  if (!parsed) {
    return Error::server(core::redact_secrets(
        fmt::format("DynamoDB returned invalid JSON: {}", parsed.error().text(text))));
  }
  return std::move(*parsed);
}

std::chrono::milliseconds retry_delay(int failed_attempt,
                                      std::chrono::system_clock::time_point now) {
  // The base doubles with each failure: 25 << 1 is 50 ms and 25 << 4 is 400 ms.
  const std::int64_t base = 25LL << failed_attempt;
  const auto since = now.time_since_epoch();
  std::int64_t nanos = 0;
  // A clock before 1970 would give a negative remainder and shorten the delay below its base, so
  // the jitter then stays zero.
  if (since.count() >= 0) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  }
  // The remainder lies between 0 and base inclusive. With 123,456,789 ns after the second attempt,
  // base is 100, the remainder by 101 is 45, and the delay is 145 ms.
  return std::chrono::milliseconds(base + nanos % (base + 1));
}

core::Result<json::Value> call_api(const DynamoClient& client, std::string_view operation,
                                   const json::Value& body, const CallLimits& limits) {
  const std::string text = json::to_string(body);
  for (int attempt = 1;; ++attempt) {
    // Read before the first attempt too, so a call that was already stopped sends nothing.
    if (limits.stopped && limits.stopped()) return Error::cancelled("The statement was cancelled.");
    auto r = signed_request(client, operation, text, limits);
    // The loop's only exit with an answer: success, the last attempt's error, or an error that a
    // repeat would not cure. The caller thus sees the service's own error once attempts run out.
    if (r || attempt == kMaxAttempts || !is_retryable(r.error())) return r;
    const auto now = client.seam.now ? client.seam.now() : std::chrono::system_clock::now();
    const auto delay = retry_delay(attempt, now);
    // The sleep knows the cancel token but not the deadline; a deadline that passes meanwhile is
    // noticed by the next signed_request.
    const bool slept = client.seam.sleep ? client.seam.sleep(delay)
                                         : client.http->back_off(delay, limits.cancel_token);
    if (!slept) return Error::cancelled("The statement was cancelled.");
  }
}

std::optional<std::string> cancellation_reason_text(const json::Value& reason,
                                                    std::uint32_t position) {
  if (!reason.is_object()) return std::nullopt;
  const json::Value* code = reason.find("Code");
  // "None" marks a statement that did not cause the cancellation, so it yields no text.
  if (!code || !code->is_string() || code->as_string() == "None") return std::nullopt;
  const json::Value* message = reason.find("Message");
  const std::string m = message && message->is_string() ? message->as_string() : std::string();
  // Trimming removes the blank left by a missing message: position 3 with code X gives "statement
  // 3: X".
  return std::string(trim(fmt::format("statement {}: {} {}", position, code->as_string(), m)));
}

Error map_error_answer(std::uint16_t status, std::string_view body) {
  std::string code = fmt::format("HTTP {}", status);
  std::optional<std::string> message;
  auto parsed = json::parse(body);
  const json::Value* reasons = nullptr;
  if (parsed && parsed->is_object()) {
    if (const json::Value* t = parsed->find("__type"); t && t->is_string()) {
      const std::string& type = t->as_string();
      // Without a "#" the whole type is the code; a type ending in "#" gives an empty code, which
      // matches no row below.
      const auto hash = type.rfind('#');
      code = hash == std::string::npos ? type : type.substr(hash + 1);
    }
    const json::Value* m = parsed->find("message");
    if (!m) m = parsed->find("Message");
    if (m && m->is_string()) message = m->as_string();
    reasons = parsed->find("CancellationReasons");
  }
  // A body that is no DynamoDB error (a proxy's page, noise, nothing) is
  // not the service's message: the sentence is ours, the text the detail.
  const bool typed = parsed && parsed->is_object() && parsed->find("__type") != nullptr;
  std::optional<std::string> unread;
  if (!message || trim(*message).empty()) {
    // The body is kept as detail only when it offered neither a type nor a message. A typed error
    // with a blank message gets a generated sentence instead.
    if (!typed && !message) {
      if (const std::string_view text = trim(body); !text.empty())
        unread = core::message_excerpt(text, 500);
    }
    message = typed ? fmt::format("DynamoDB reported {} without a message.", code)
                    : fmt::format("DynamoDB answered HTTP {}.", status);
  }

  struct Row {
    std::string_view code;
    ErrorKind kind;
    std::string_view action;
  };
  static constexpr std::string_view kCheckKeys =
      "Check the access key ID, the secret access key and the region. The saved secret was not "
      "changed.";
  static constexpr Row kRows[] = {
      {"ValidationException", ErrorKind::invalid_input, ""},
      {"SerializationException", ErrorKind::invalid_input, ""},
      {"ResourceNotFoundException", ErrorKind::not_found, "Check the table name and the region."},
      {"AccessDeniedException", ErrorKind::permission,
       "The IAM identity lacks the DynamoDB permission for this action."},
      {"ExpiredTokenException", ErrorKind::auth,
       "The temporary credentials expired. Run `aws sso login` and reconnect."},
      {"UnrecognizedClientException", ErrorKind::auth, kCheckKeys},
      {"InvalidSignatureException", ErrorKind::auth, kCheckKeys},
      {"MissingAuthenticationTokenException", ErrorKind::auth, kCheckKeys},
  };
  Error e;
  if (code == "ConditionalCheckFailedException") {
    e = Error::constraint("The item changed or no longer exists. Reload.");
  } else if (code == "TransactionCanceledException") {
    std::string reasons_text;
    if (reasons && reasons->is_array()) {
      std::uint32_t i = 0;
      for (const json::Value& r : reasons->items()) {
        // The position advances for skipped reasons as well, so the numbers match the statements'
        // places in the transaction.
        if (auto t = cancellation_reason_text(r, ++i)) {
          if (!reasons_text.empty()) reasons_text += "; ";
          reasons_text += *t;
        }
      }
    }
    if (reasons_text.empty()) reasons_text = *message;
    e = Error::constraint(fmt::format("The transaction was cancelled: {}", reasons_text));
  } else {
    // An unlisted code keeps the server kind. Throttling depends on this, because is_retryable
    // accepts no other kind; giving such a code a row with another kind would end its retries.
    e = Error::server(*message);
    for (const Row& row : kRows) {
      if (row.code == code) {
        e = Error::make(row.kind, *message);
        if (!row.action.empty())
          e.action = std::string(row.action);
        else
          e.action.reset();
        break;
      }
    }
  }
  if (e.kind != ErrorKind::auth || !e.action) {
    // Only the table's actions hold; the kind's default advice is not ours here.
    if (e.kind == ErrorKind::server || e.kind == ErrorKind::constraint ||
        e.kind == ErrorKind::invalid_input)
      e.action.reset();
  }
  // An HTML page with status 404 becomes a network error and is final, while the same page with
  // 503 keeps the server kind and is retried.
  if (!(parsed && parsed->is_object()) && status < 500) {
    // Not the service's answer at all: a broken peer, unless the server failed (kept retryable).
    e = Error::network(*message);
  }
  // Detail and code are set last because the branches above replace the whole error, and the table
  // lookup still needs the code before it is moved.
  e.detail = unread;
  e.code = std::move(code);
  return e;
}

bool is_retryable(const Error& error) {
  if (error.kind != ErrorKind::server || !error.code) return false;
  static constexpr std::string_view kCodes[] = {"ProvisionedThroughputExceededException",
                                                "ThrottlingException",
                                                "RequestLimitExceeded",
                                                "LimitExceededException",
                                                "ServiceUnavailable",
                                                "InternalServerError"};
  for (std::string_view c : kCodes)
    if (*error.code == c) return true;
  // This prefix appears only when the answer named no type; a typed 5xx answer is retried only if
  // its code is in the list.
  return error.code->starts_with("HTTP 5");
}

}  // namespace zv::engines::dynamodb

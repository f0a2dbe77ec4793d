/*
 * Signs in to Snowflake over HTTP, runs statements, aborts them and signs out. snowflake_login
 * stores a session token in the client, and authorized requests read it from there, so sign-in has
 * to come first. exchange sends a request and snowflake_read_answer turns the body into an
 * Envelope or an error; snowflake_query_request polls on such envelopes until one holds a
 * QueryData, and snowflake_query adds one renewed sign-in and one retry. The session, aborts, row
 * chunks and the close use separate HTTP clients. token_mu_ guards the token and its count,
 * chunk_mu_ the chunk and closing clients, and closing_ is an atomic flag read by several paths.
 */
#include "engines/snowflake/client.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/profile/keypair.h"
#include "core/profile/text.h"
#include "core/profile/tls.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/uuid.h"
#include "core/version.h"
#include "engines/common/cloud_hosts.h"

namespace zv::engines::snowflake {
namespace {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeyAction =
    "Choose an unencrypted PKCS #8 key (.p8) whose public key is set on the user.";

// Secrets pass through plain strings on their way to the wire; each is wiped
// before its memory is given back.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(Wiped&& o) noexcept : text(std::move(o.text)) { o.wipe(); }
  // The old text is wiped first, because the string move may free or reuse its buffer with the
  // secret still in it.
  Wiped& operator=(Wiped&& o) noexcept {
    wipe();
    text = std::move(o.text);
    o.wipe();
    return *this;
  }
  ~Wiped() { wipe(); }
  // Also what a moved-from short text left in place.
  void wipe() {
    // Growing to the capacity does not reallocate, and it brings the bytes past the current end
    // into the wipe, where a longer earlier text may still lie. OPENSSL_cleanse is used since a
    // plain memset before a free may be optimized away.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }
};

std::string form_encode(std::string_view s) { return core::percent_encode(s, "*-._"); }

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_space(s)); }

// A missing key and a blank value both come back as an empty string, so callers need just one
// empty() test.
std::string property(const core::ConnConfig& p, const char* key) {
  auto it = p.properties.find(key);
  return it == p.properties.end() ? std::string() : trimmed(it->second);
}

// Changes a to z alone and ignores the locale, so bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Port 0 is a filler: what counts is whether the address part parses.
bool is_ip_literal(std::string_view host) {
  return core::SocketAddress::parse(host, 0).has_value();
}

// The host the URL names: an account identifier gets the public domain.
std::string host_part(const std::string& host) {
  // The first label of kAccountDomain is searched for anywhere in the host. A host that has it is
  // taken as complete; "xy12345.eu-west-1" does not, so the domain is appended to it. IP literals
  // and localhost stay as they are, which lets a local server be used.
  if (host.find(kAccountDomain.substr(0, kAccountDomain.find('.'))) != std::string::npos ||
      host == "localhost" || is_ip_literal(host))
    return host;
  return host + "." + std::string(kAccountDomain);
}

bool is_loopback(std::string_view host) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "localhost") return true;
  auto a = core::SocketAddress::parse(host, 0);
  if (!a) return false;
  if (!a->ipv6) return a->bytes[0] == 127;
  return *a == *core::SocketAddress::parse("::1", 0);
}

void log_request(std::string_view method, std::string_view url) {
  // The path only: query pairs carry names, bodies and headers carry secrets.
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  std::string_view shown = path == std::string_view::npos ? "/" : url.substr(path);
  shown = shown.substr(0, shown.find('?'));
  spdlog::debug("snowflake: {} {}", method, shown);
}

// The standard short description of a failed read of the key file.
std::string read_failure(const std::string& path) {
  // Looks at the file again after the read has failed, so the reason describes its state now. When
  // these checks find nothing wrong, the answer is "other error".
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "entity not found";
    if (errno == EACCES || errno == EPERM) return "permission denied";
    return "other error";
  }
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (::access(path.c_str(), R_OK) != 0) return "permission denied";
  // The bound is 4194304 bytes; a file of exactly that size does not count as too large.
  if (st.st_size > 4 * 1024 * 1024) return "file too large";
  return "other error";
}

// The reason lands in the middle of a sentence, so callers pass it without a full stop. The
// finished message is masked as a whole, which covers a reason built from outside text.
core::Error key_error(const ErrorContext& ctx, std::string_view reason) {
  core::Error e;
  e.kind = core::ErrorKind::auth;
  e.message = mask_text(ctx, fmt::format("The private key file cannot be used: {}.", reason));
  e.action = std::string(kKeyAction);
  return e;
}

// Error::make may attach a suggested action for the kind; it is dropped here, so the message
// stands alone.
core::Error bare(core::ErrorKind kind, std::string_view message) {
  core::Error e = core::Error::make(kind, message);
  e.action.reset();
  return e;
}

// The remaining time of the control, for the request's own limit. Rounded
// up: a request cut a fraction of a millisecond before the deadline would
// fail as the transfer's own time-out, not as the deadline it stands for.
std::optional<std::chrono::milliseconds> remaining(const QueryControl& control) {
  // Without a deadline the request gets no limit of its own from here.
  if (!control.deadline) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*control.deadline - Clock::now());
  // A deadline already passed gives a negative rest, which is raised to 1 ms so that the limit is
  // never zero or negative. With 0.3 ms left the result is 1 ms, and with 5 ms overdue it is also
  // 1 ms.
  return std::max(left, std::chrono::milliseconds(1));
}

// The flag and the callback are both optional, and either one is enough to cancel.
bool cancelled(const QueryControl& control) {
  return (control.cancel && control.cancel->load()) || (control.stop && control.stop());
}

bool past_deadline(const QueryControl& control) {
  return control.deadline && Clock::now() >= *control.deadline;
}

// Call this once cancelled() or past_deadline() holds, as everything that is not a cancel is
// reported as a time-out. When both hold, the cancel wins.
core::Error gave_up(const QueryControl& control) {
  if (cancelled(control)) return bare(core::ErrorKind::cancelled, "The statement was cancelled.");
  return core::Error::timeout("The statement did not finish within its time limit.");
}

// Which client a request goes on: the session's, one of its own (the abort),
// or one of the close's.
enum class Via : std::uint8_t { session, apart, closing };

// Sends one request of a statement, with the control's remaining time.
core::Result<Envelope> exchange(SnowflakeClient& client, common::HttpRequest request,
                                const QueryControl& control, Via via = Via::session) {
  // Replaces a limit the caller may have set. It is worked out for each request, so the polls of
  // one statement share a single deadline instead of each getting the full time.
  request.timeout = remaining(control);
  request.cancel_token = control.cancel;
  log_request(request.method, request.url);
  std::string body;
  auto sent = via == Via::apart     ? client.send_apart(request, body)
              : via == Via::closing ? client.send_closing(request, body)
                                    : client.send(request, body);
  // The request came by value, so this wipes the function's own body, which during sign-in holds
  // the password or the signed token. It runs before the error check so that a failed send is
  // covered too.
  OPENSSL_cleanse(request.body.data(), request.body.size());
  if (!sent) return request_error(client.error_context(), sent.error());
  spdlog::debug("snowflake: HTTP {}", sent->status);
  return snowflake_read_answer(client.error_context(), sent->status, body);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records.

json::Read<void> read_json(const json::Value& v, Envelope& out) {
  return json::read_struct(v, "Envelope",
                           {json::field("data", out.data), json::field("success", out.success),
                            json::field("code", out.code), json::field("message", out.message)});
}

json::Read<void> read_json(const json::Value& v, RowType& out) {
  return json::read_struct(
      v, "RowType",
      {json::field("name", out.name), json::field("type", out.type),
       json::field("scale", out.scale), json::field("precision", out.precision),
       json::field("length", out.length), json::field("nullable", out.nullable)});
}

json::Read<void> read_json(const json::Value& v, Chunk& out) {
  return json::read_struct(
      v, "Chunk",
      {json::field("url", out.url),
       json::custom_field("rowCount", json::Presence::optional,
                          [&out](const json::Value& n) -> json::Read<void> {
                            // A count held as a signed integer, such as -1, is reported as a bad
                            // value, while a string or a fraction is reported as a bad type.
                            if (n.type() == json::Type::uint64) {
                              out.row_count = n.as_uint64();
                              return {};
                            }
                            if (n.type() == json::Type::int64)
                              return std::unexpected(json::invalid_value(n, "usize"));
                            return std::unexpected(json::invalid_type(n, "usize"));
                          })});
}

json::Read<void> read_json(const json::Value& v, QueryData& out) {
  return json::read_struct(
      v, "QueryData",
      {json::field_or("rowtype", out.rowtype), json::field("rowsetBase64", out.rowset_base64),
       json::field("rowset", out.rowset), json::field("queryResultFormat", out.query_result_format),
       json::field_or("chunks", out.chunks),
       json::custom_field("chunkHeaders", json::Presence::defaulted,
                          [&out](const json::Value& h) -> json::Read<void> {
                            if (!h.is_object())
                              return std::unexpected(json::invalid_type(h, "a map"));
                            // The headers are kept as raw JSON, since their names come from the
                            // server and are not known in advance.
                            out.chunk_headers = h;
                            return {};
                          }),
       json::field("qrmk", out.qrmk), json::field("statementTypeId", out.statement_type_id)});
}

// The time runs from this call, not from the first byte sent. The other fields keep their
// defaults, so such a control has a deadline and nothing else set here.
QueryControl QueryControl::within(std::chrono::milliseconds limit) {
  QueryControl c;
  c.deadline = Clock::now() + limit;
  return c;
}

// ---------------------------------------------------------------------------
// Address.

std::string snowflake_account(const core::ConnConfig& profile) {
  // An account set in the profile is used as typed. Otherwise the host's first label is taken in
  // capitals: "xy12345.eu-west-1" gives "XY12345", and a host without a dot is used whole.
  std::string account = property(profile, "account");
  if (!account.empty()) return account;
  return ascii_upper(std::string_view(profile.host).substr(0, profile.host.find('.')));
}

std::string snowflake_base_url(const core::ConnConfig& profile,
                               const std::optional<core::SocketAddress>& tunnel) {
  const bool plain = profile.ssl_mode == core::SslMode::disable;
  std::string host = host_part(profile.host);
  // A colon means an IPv6 literal, which a URL needs in brackets: "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // A tunnel changes the port alone. The host stays the server's own, so the URL still carries the
  // name that requests and certificate checks go by.
  const std::uint16_t port = tunnel ? tunnel->port : profile.port;
  std::string url = (plain ? "http://" : "https://") + host;
  // Port 0 stands for unset, and the scheme's default port is left out too: 443 over HTTPS adds
  // nothing, 8443 adds ":8443".
  if (port != 0 && port != (plain ? 80 : 443)) url += fmt::format(":{}", port);
  return url;
}

std::optional<std::string> result_url(std::string_view base_url, std::string_view path) {
  // The path comes from a server answer and will be requested with the session token, so it has to
  // stay on the same host. "//other/x" would be resolved as a new host, and some parsers read a
  // backslash as a slash.
  if (path.size() < 2 || path[0] != '/' || path[1] == '/' || path[1] == '\\') return std::nullopt;
  if (path.find_first_of("\r\n@") != std::string_view::npos) return std::nullopt;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  const std::string base(base_url);
  const std::string rel(path);
  char* before = nullptr;
  char* after = nullptr;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &before, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, rel.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &after, 0) == CURLUE_OK &&
      std::string_view(before) == std::string_view(after) &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK)
    out = std::string(full);
  // The chain above stops at its first failure, so some of these may still be null, which
  // curl_free accepts.
  curl_free(before);
  curl_free(after);
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

// ---------------------------------------------------------------------------
// The client.

core::Result<std::shared_ptr<SnowflakeClient>> SnowflakeClient::create(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam) {
  const core::ConnConfig& p = *request.profile;
  // Settled before a client exists, so no password is sent in the clear to another machine.
  if (p.ssl_mode == core::SslMode::disable && !is_loopback(p.host))
    return bare(core::ErrorKind::invalid_input,
                "Snowflake is reached over HTTPS; plain HTTP is allowed only to this machine.");
  auto c = std::shared_ptr<SnowflakeClient>(new SnowflakeClient());
  c->profile_ = p;
  c->password_ = request.password;
  c->base_url_ = snowflake_base_url(p, request.tunnel);
  common::HttpClientOptions& o = c->options_;
  // A time-out of 0 in the profile becomes one second.
  o.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(p.connect_timeout_secs, 1));
  const std::string host = host_part(p.host);
  // The order of the cases counts. Plain HTTP reaches this point for loopback hosts alone, and a
  // public cloud host is matched before the profile's mode is read, so a weaker mode there has no
  // effect.
  if (p.ssl_mode == core::SslMode::disable)
    o.tls = common::TlsCheck::none;
  else if (common::is_public_cloud_host(core::EngineKind::snowflake, host))
    o.tls = common::TlsCheck::forced;
  else if (p.ssl_mode == core::SslMode::verify_ca || p.ssl_mode == core::SslMode::verify_full)
    o.tls = common::TlsCheck::chain_and_name;
  else
    o.tls = common::TlsCheck::encrypt_only;
  if (o.tls != common::TlsCheck::none) o.tls_files = p.tls_files;
  if (request.tunnel) {
    o.tunnel = request.tunnel;
    const bool plain = o.tls == common::TlsCheck::none;
    // Has to give the same host and port as snowflake_base_url puts in the URL, including its
    // default: a tunnel port of 0 means 443 with TLS and 80 without.
    o.tunnel_for = core::Endpoint{host, request.tunnel->port != 0
                                            ? request.tunnel->port
                                            : static_cast<std::uint16_t>(plain ? 80 : 443)};
  }
  if (request.password.size() >= 3) o.secrets.push_back(request.password);
  // The seam is copied because the chunk, closing and abort clients are built from it later, when
  // the caller's pointer may be gone.
  if (seam) c->seam_ = *seam;
  auto http = common::HttpClient::create(o, c->seam_ ? &*c->seam_ : nullptr);
  if (!http) {
    // A TLS error keeps its kind and text; other failures become internal errors with their text
    // masked.
    if (http.error().kind == core::ErrorKind::tls) return http.error();
    return bare(core::ErrorKind::internal,
                mask_text(c->error_context(), "HTTP client: " + http.error().message));
  }
  c->http_ = std::move(*http);
  // The key-pair sign-in reads the time through this member, so it can be replaced between create
  // and the sign-in.
  c->unix_now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  return c;
}

SnowflakeClient::~SnowflakeClient() {
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
  std::lock_guard lock(token_mu_);
  if (token_) OPENSSL_cleanse(token_->data(), token_->size());
}

// Tells what the settings demand, not what a particular connection has negotiated.
bool SnowflakeClient::tls_verified() const { return common::tls_check_verifies(options_.tls); }

// Fails with invalid_input once signed out. The returned header value contains the token in clear,
// so the caller has to wipe it after use.
core::Result<std::string> SnowflakeClient::session_authorization() const {
  std::optional<std::string> token;
  {
    // Copied under the lock, as another thread may replace or wipe the token while the header is
    // being built.
    std::lock_guard lock(token_mu_);
    token = token_;
  }
  if (!token) return bare(core::ErrorKind::invalid_input, "The session is closed.");
  Wiped held(std::move(*token));
  return "Snowflake Token=\"" + held.text + "\"";
}

// Passing nullopt signs the client out. The count rises for a real token alone, so sign-in,
// sign-out, sign-in gives 1, 1, 2, and a changed count shows that the session is a different one.
void SnowflakeClient::set_token(std::optional<std::string> token) {
  std::lock_guard lock(token_mu_);
  if (token_) OPENSSL_cleanse(token_->data(), token_->size());
  if (token) ++sign_ins_;
  token_ = std::move(token);
}

std::uint64_t SnowflakeClient::sign_ins() const {
  std::lock_guard lock(token_mu_);
  return sign_ins_;
}

core::Result<common::HttpResponse> SnowflakeClient::send(const common::HttpRequest& request,
                                                         std::string& body) {
  return http_->send_text(request, body);
}

namespace {

// A client like `options`, its connect bounded by the request's own limit.
core::Result<std::unique_ptr<common::HttpClient>> client_for(
    common::HttpClientOptions options, const std::optional<common::HttpTestSeam>& seam,
    const common::HttpRequest& request) {
  // The options are a copy, so the client's stored ones keep their time-out. A 10 s connect limit
  // with a 3 s request becomes 3 s.
  if (request.timeout)
    options.connect_timeout = std::min(options.connect_timeout, *request.timeout);
  return common::HttpClient::create(options, seam ? &*seam : nullptr);
}

}  // namespace

core::Result<common::HttpResponse> SnowflakeClient::send_apart(const common::HttpRequest& request,
                                                               std::string& body) {
  // Each call builds a client that lives until it returns. end_transfers does not know of it, so
  // the limit in the request is what bounds it.
  if (closing_.load()) return core::Error::cancelled("The request was cancelled.");
  ZV_ASSIGN_OR_RETURN(auto http, client_for(options_, seam_, request));
  return http->send_text(request, body);
}

core::Result<common::HttpResponse> SnowflakeClient::send_closing(const common::HttpRequest& request,
                                                                 std::string& body) {
  std::shared_ptr<common::HttpClient> http;
  {
    std::lock_guard lock(chunk_mu_);
    // Unlike the apart and chunk sends, this does not refuse once closing_ is set, because it
    // serves the close itself. The client is made once, with the connect limit of the request that
    // first needed it.
    if (!closing_http_) {
      ZV_ASSIGN_OR_RETURN(auto made, client_for(options_, seam_, request));
      closing_http_ = std::move(made);
    }
    // A shared copy lets the lock go before the transfer, so end_transfers can take the lock and
    // close the client while it is sending.
    http = closing_http_;
  }
  return http->send_text(request, body);
}

// From here new chunk and apart requests are refused, and snowflake_query does not sign in again.
// Transfers already running go on until end_transfers.
void SnowflakeClient::begin_close() { closing_.store(true); }

void SnowflakeClient::end_transfers() {
  // The flag is set before chunk_mu_ is taken. send_chunk tests it under that lock, so it either
  // sees the flag and refuses, or has already stored its client, which is then found and closed
  // below.
  closing_.store(true);
  http_->close();
  std::shared_ptr<common::HttpClient> chunks, closer;
  {
    std::lock_guard lock(chunk_mu_);
    chunks = chunk_http_;
    closer = closing_http_;
  }
  if (chunks) chunks->close();
  if (closer) closer->close();
}

core::Result<common::HttpResponse> SnowflakeClient::send_chunk(const common::HttpRequest& request,
                                                               std::string& body) {
  std::shared_ptr<common::HttpClient> http;
  {
    std::lock_guard lock(chunk_mu_);
    // A chunk client made after the close would outlive its end.
    if (closing_.load()) return core::Error::cancelled("The request was cancelled.");
    // One client serves every chunk of this session and is made at the first one, so a session
    // without chunks has none.
    if (!chunk_http_) {
      ZV_ASSIGN_OR_RETURN(auto made,
                          common::HttpClient::create(options_, seam_ ? &*seam_ : nullptr));
      chunk_http_ = std::move(made);
    }
    http = chunk_http_;
  }
  return http->send_text(request, body);
}

void SnowflakeClient::interrupt_chunks(const std::shared_ptr<std::atomic<bool>>& token) {
  std::shared_ptr<common::HttpClient> http;
  {
    std::lock_guard lock(chunk_mu_);
    http = chunk_http_;
  }
  if (http) {
    http->cancel(token);
  } else {
    // There is no chunk transfer to wake, but the token still has to read as cancelled for code
    // that checks it later.
    token->store(true);
  }
}

void SnowflakeClient::interrupt(const std::shared_ptr<std::atomic<bool>>& token) {
  http_->cancel(token);
}

bool SnowflakeClient::wait(std::chrono::milliseconds delay, const common::HttpCancelToken& token) {
  return http_->back_off(delay, token);
}

// ---------------------------------------------------------------------------
// Answers.

core::Result<Envelope> snowflake_read_answer(const ErrorContext& context, long status,
                                             std::string_view body) {
  // Invalid UTF-8 is replaced rather than refused, so a stray byte does not cost the whole answer.
  const std::string text = core::ptext::utf8_lossy(body);
  auto envelope = json::read_text<Envelope>(text, [](const json::Value& v) -> json::Read<Envelope> {
    Envelope e;
    auto r = read_json(v, e);
    if (!r) return std::unexpected(std::move(r).error());
    return e;
  });
  // The body was not an envelope, for example an HTML page from a proxy, so the HTTP status is
  // what is left to report.
  if (!envelope) return unreadable_answer(context, status);
  // The two codes mark a statement still running, on which snowflake_query_request keeps polling;
  // they pass even without success. A readable envelope is judged by its own fields, not by the
  // HTTP status.
  if (envelope->success.value_or(false) ||
      (envelope->code && (*envelope->code == "333333" || *envelope->code == "333334")))
    return std::move(*envelope);
  return snowflake_error(context, envelope->code, envelope->message);
}

// ---------------------------------------------------------------------------
// Sign-in and sign-out.

namespace {

// The JWT of the key-pair sign-in, or the error that names why there is none.
core::Result<Wiped> key_pair_token(SnowflakeClient& client, const std::string& path) {
  const ErrorContext ctx = client.error_context();
  auto pem = core::read_pem_file(path, "private key file");
  if (!pem) return key_error(ctx, fmt::format("it could not be read ({})", read_failure(path)));
  Wiped text(std::move(*pem));
  auto key = core::load_rsa_private_key(text.text);
  if (!key) return key_error(ctx, key.error());
  // Both parts are put in capitals here, since an account set in the profile arrives as typed:
  // "xy12345" and "jdoe" give "XY12345.JDOE".
  const std::string qualified = ascii_upper(snowflake_account(client.profile())) + "." +
                                ascii_upper(client.profile().username);
  const std::int64_t iat = client.unix_now();
  std::string claims_text;
  // The issuer adds the fingerprint of the public key to that name, which tells Snowflake which
  // key to check the signature with. The token expires 3540 s after it is issued, 59 minutes:
  // issued at 1000, it ends at 4540.
  json::Writer(claims_text)
      .begin_object()
      .member("iss", qualified + "." + core::public_key_fingerprint(**key))
      .member("sub", qualified)
      .member_i64("iat", iat)
      .member_i64("exp", iat + 3540)
      .end_object();
  auto claims = json::parse(claims_text);
  if (!claims) return bare(core::ErrorKind::internal, "the token could not be signed");
  auto jwt = core::sign_jwt_rs256(**key, json::Value::object(), *claims);
  if (!jwt) return bare(core::ErrorKind::internal, "the token could not be signed");
  return Wiped(std::move(*jwt));
}

}  // namespace

core::Result<json::Value> snowflake_login(SnowflakeClient& client) {
  const core::ConnConfig& p = client.profile();
  std::string url = client.base_url() + "/session/v1/login-request";
  char sep = '?';
  // Adds one query pair and skips empty values, so unset names are not sent as blanks. The
  // separator starts as '?' and turns to '&' after the first pair written: with just a warehouse
  // set, the query is "?warehouse=WH1&requestId=...".
  const auto pair = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    url += sep;
    url += name;
    url += '=';
    url += form_encode(value);
    sep = '&';
  };
  pair("databaseName", trimmed(p.database));
  pair("schemaName", property(p, "schema"));
  pair("warehouse", property(p, "warehouse"));
  pair("roleName", property(p, "role"));
  pair("requestId", core::random_uuid());

  const std::string key_file = property(p, "private_key_file");
  Wiped token;
  // A key file takes precedence: the password is then left out of the body. A key that cannot be
  // used ends the sign-in here, before a request is made.
  if (!key_file.empty()) {
    ZV_ASSIGN_OR_RETURN(token, key_pair_token(client, key_file));
  }
  Wiped body;
  json::Writer w(body.text);
  w.begin_object().key("data").begin_object();
  w.member("ACCOUNT_NAME", snowflake_account(p)).member("LOGIN_NAME", p.username);
  w.member("CLIENT_APP_ID", "Zorvantis").member("CLIENT_APP_VERSION", core::kProgramVersion);
  // Asks for Arrow results, yet QueryData reads both rowsetBase64 and rowset along with the format
  // name, so a result in the other form can still be told apart.
  w.key("SESSION_PARAMETERS")
      .begin_object()
      .member("QUERY_RESULT_FORMAT", "ARROW")
      .member("CLIENT_SESSION_KEEP_ALIVE", true)
      .end_object();
  if (!key_file.empty())
    w.member("AUTHENTICATOR", "SNOWFLAKE_JWT").member("TOKEN", token.text);
  else
    w.member("PASSWORD", client.password());
  w.end_object().end_object();

  common::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body.text;
  req.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  // Sign-in is part of connecting: a server that accepts and stays silent
  // fails it within the connect time-out.
  ZV_ASSIGN_OR_RETURN(auto envelope, exchange(client, std::move(req),
                                              QueryControl::within(client.connect_timeout())));
  // Points into envelope.data, so the token has to be copied to the client before the data is
  // moved out to the caller.
  const json::Value* t =
      envelope.data && envelope.data->is_object() ? envelope.data->find("token") : nullptr;
  if (!t || !t->is_string()) return bare(core::ErrorKind::internal, "login returned no token");
  client.set_token(t->as_string());
  return std::move(*envelope.data);
}

core::Status snowflake_logout(SnowflakeClient& client,
                              std::optional<std::chrono::steady_clock::time_point> until,
                              bool closing) {
  auto auth = client.session_authorization();
  core::Status out;
  // Without a token there is nothing to end, and the result is success with no request sent.
  if (auth) {
    Wiped value(std::move(*auth));
    common::HttpRequest req;
    req.method = "POST";
    req.url = client.base_url() + "/session?delete=true";
    req.headers.push_back({"Authorization", value.text});
    req.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
    if (until) {
      QueryControl bound;
      bound.deadline = until;
      req.timeout = remaining(bound);
    }
    log_request(req.method, req.url);
    std::string body;
    auto sent = closing ? client.send_closing(req, body) : client.send(req, body);
    // Relies on Authorization being the first and only header of this request.
    OPENSSL_cleanse(req.headers[0].value.data(), req.headers[0].value.size());
    // Only a failed transfer is reported; the HTTP status and the body of the answer are not
    // looked at.
    if (!sent) out = std::move(sent).error();
  }
  // Done whatever the outcome, so after a failed sign-out the client still counts as signed out
  // and later authorized requests are refused.
  client.set_token(std::nullopt);
  return out;
}

// ---------------------------------------------------------------------------
// Statements.

std::string query_body(std::string_view sql,
                       const std::vector<std::optional<std::string>>& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("sqlText", sql).member("asyncExec", false);
  w.member_i64("sequenceId", 1).member_i64("querySubmissionTime", 0);
  // Bindings are keyed by position from 1 and sent as text. The values "7" and null give
  // {"1":{"type":"TEXT","value":"7"},"2":{"type":"TEXT","value":null}}; with no parameters the
  // member is left out.
  if (!params.empty()) {
    w.key("bindings").begin_object();
    for (std::size_t i = 0; i < params.size(); ++i) {
      w.key(std::to_string(i + 1)).begin_object().member("type", "TEXT").key("value");
      if (params[i])
        w.string(*params[i]);
      else
        w.null();
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace {

// Fails before a request is built when the session is closed. The result carries the token in a
// header, so each caller runs wipe_headers on it after sending.
core::Result<common::HttpRequest> authorized(SnowflakeClient& client, std::string method,
                                             std::string url) {
  ZV_ASSIGN_OR_RETURN(auto auth, client.session_authorization());
  common::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"Authorization", std::move(auth)});
  return req;
}

// Overwrites the values in place and keeps their length, so the request cannot be sent again
// afterwards.
void wipe_headers(common::HttpRequest& req) {
  for (auto& h : req.headers) OPENSSL_cleanse(h.value.data(), h.value.size());
}

// Waits `delay` in slices, so that a cancel or the deadline ends the wait soon.
bool wait_between_polls(SnowflakeClient& client, std::chrono::milliseconds delay,
                        const QueryControl& control) {
  const auto until = Clock::now() + delay;
  while (true) {
    if (cancelled(control) || past_deadline(control)) return false;
    const auto now = Clock::now();
    if (now >= until) return true;
    // The cast rounds down, so a rest of 0.4 ms becomes 0 and is raised to 1 ms below. A delay of
    // 120 ms is waited as about 50, 50 and 20 ms.
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    slice = std::min(slice, std::chrono::milliseconds(50));
    // A wait that ends early without a cancel is no reason to stop; the loop tests the clock
    // again. The stop callback and the deadline are unknown to the client's wait, which is why
    // they are tested between slices.
    if (!client.wait(std::max(slice, std::chrono::milliseconds(1)), control.cancel) &&
        cancelled(control))
      return false;
  }
}

}  // namespace

core::Result<QueryData> snowflake_query_request(
    SnowflakeClient& client, std::string_view sql,
    const std::vector<std::optional<std::string>>& params, std::string_view request_id,
    const QueryControl& control) {
  // Nothing has been sent yet, so giving up here needs no abort.
  if (cancelled(control) || past_deadline(control)) return gave_up(control);
  ZV_ASSIGN_OR_RETURN(
      auto req, authorized(client, "POST",
                           client.base_url() +
                               "/queries/v1/query-request?requestId=" + form_encode(request_id)));
  req.headers.push_back({"Accept", "application/snowflake"});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = query_body(sql, params);
  // exchange gets a copy, which leaves this request, token included, to be wiped on the next line
  // before either outcome is handled.
  auto first = exchange(client, req, control);
  wipe_headers(req);
  // Once sent, a statement that is given up is stopped at Snowflake too.
  const auto give_up = [&]() -> core::Error {
    (void)snowflake_abort_request(client, sql, request_id);
    return gave_up(control);
  };
  if (!first) {
    // A cancel or the deadline often shows up as a failed transfer, so the control is asked first;
    // otherwise the caller would see a network error for its own cancel.
    if (cancelled(control) || past_deadline(control)) return give_up();
    return std::move(first).error();
  }
  Envelope envelope = std::move(*first);
  std::chrono::milliseconds interval = kFirstPollWait;
  while (true) {
    // Errors were turned away in snowflake_read_answer, so an envelope without a running code is
    // the finished result. Absent data is read as null, which leaves the verdict to the record
    // reader.
    if (!envelope.code || (*envelope.code != "333333" && *envelope.code != "333334")) {
      QueryData data;
      const json::Value null_value;
      auto read = read_json(envelope.data ? *envelope.data : null_value, data);
      if (!read)
        return bare(core::ErrorKind::internal, core::redact_secrets(fmt::format(
                                                   "unreadable result: {}", read.error().message)));
      return data;
    }
    const json::Value* path =
        envelope.data && envelope.data->is_object() ? envelope.data->find("getResultUrl") : nullptr;
    std::optional<std::string> url;
    if (path && path->is_string()) url = result_url(client.base_url(), path->as_string());
    // Without an address to poll, the statement could not be followed any further, so it is
    // stopped at the server.
    if (!url) {
      (void)snowflake_abort_request(client, sql, request_id);
      return bare(core::ErrorKind::internal, "a running query returned no result URL");
    }
    if (client.on_poll_wait) client.on_poll_wait(interval);
    if (!wait_between_polls(client, interval, control)) return give_up();
    // The wait doubles after each round up to kLongestPollWait: a first wait of w is followed by
    // 2w, then 4w. Short statements are answered soon and long ones cause fewer requests.
    interval = std::min(interval * 2, kLongestPollWait);
    // The token is read anew for each poll, so a sign-in renewed meanwhile is picked up and a
    // closed session ends the loop.
    ZV_ASSIGN_OR_RETURN(auto poll, authorized(client, "GET", *url));
    poll.headers.push_back({"Accept", "application/snowflake"});
    auto next = exchange(client, poll, control);
    wipe_headers(poll);
    if (!next) {
      if (cancelled(control) || past_deadline(control)) return give_up();
      return std::move(next).error();
    }
    envelope = std::move(*next);
  }
}

core::Result<QueryData> snowflake_query(SnowflakeClient& client, std::string_view sql,
                                        const std::vector<std::optional<std::string>>& params,
                                        std::string_view request_id, const QueryControl& control) {
  auto first = snowflake_query_request(client, sql, params, request_id, control);
  // A closing session signs in no more.
  if (first || !is_expired_session(first.error()) || client.closing()) return first;
  // The new sign-in is a new Snowflake session: what the old one held is gone.
  auto renewed = snowflake_login(client);
  if (!renewed) return std::move(renewed).error();
  // The open transaction ended with the old session, and running this statement alone would apply
  // part of it. The sign-in above is kept, so the next statement finds a working session.
  if (control.transaction_open) {
    core::Error e = bare(core::ErrorKind::server, kSessionExpiredRolledBack);
    e.code = first.error().code;
    return e;
  }
  // Tried once more: a second expiry goes back to the caller. The same control is used, so the
  // time spent on the first try and the sign-in counts against its deadline.
  auto again = snowflake_query_request(client, sql, params, request_id, control);
  if (again) again->notices.emplace_back(kSessionExpiredRenewed);
  return again;
}

namespace {

core::Status send_abort(SnowflakeClient& client, std::string_view sql, std::string_view request_id,
                        const QueryControl& bound, Via via) {
  // The id in the URL is a fresh one for the abort request itself; the statement to stop is named
  // by the requestId in the body.
  ZV_ASSIGN_OR_RETURN(
      auto req,
      authorized(client, "POST",
                 client.base_url() + "/queries/v1/abort-request?requestId=" + core::random_uuid()));
  req.headers.push_back({"Content-Type", "application/json"});
  std::string body;
  json::Writer(body)
      .begin_object()
      .member("sqlText", sql)
      .member("requestId", request_id)
      .end_object();
  req.body = std::move(body);
  auto answer = exchange(client, req, bound, via);
  wipe_headers(req);
  if (!answer) return std::move(answer).error();
  return {};
}

}  // namespace

core::Status snowflake_abort_request(SnowflakeClient& client, std::string_view sql,
                                     std::string_view request_id) {
  // During a close this reports success without sending, as the close has snowflake_close_abort
  // for that.
  if (client.closing()) return {};
  // The abort gets its own 30 s and no cancel flag, because the statement's control is usually
  // cancelled or out of time by now and would cut the abort short too.
  return send_abort(client, sql, request_id, QueryControl::within(std::chrono::seconds(30)),
                    Via::apart);
}

core::Status snowflake_close_abort(SnowflakeClient& client, std::string_view sql,
                                   std::string_view request_id,
                                   std::chrono::steady_clock::time_point until) {
  // Takes a point in time rather than a duration, so several steps of a close can share one end.
  // It goes on the closing client, which still sends after closing_ is set.
  QueryControl bound;
  bound.deadline = until;
  return send_abort(client, sql, request_id, bound, Via::closing);
}

}  // namespace zv::engines::snowflake

/*
 * Sends HTTP requests through libcurl for the engines and turns its failures into the program's
 * own errors. `create` checks the certificates and sets up what requests share; `send` then blocks
 * its caller, driving one transfer on a multi handle borrowed from a pool while callbacks fill a
 * `Transfer` on its stack. Cancelling and closing come from other threads: they change an atomic,
 * then wake the sleepers, which look at it again. A request that ends gives its multi handle back,
 * open connections included, for the next one to use.
 */
#include "engines/common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "core/profile/tls.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/version.h"

namespace zv::engines::common {
namespace {

using core::Error;
using core::Result;
using core::Status;

// `stall_error` writes this and `is_stall_answer` looks for it, so both have to use the same
// constant.
constexpr std::string_view kStallPrefix = "The server sent nothing for ";

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string openssl_reason() {
  // Takes the oldest error in OpenSSL's per-thread queue and empties the rest, so that a later
  // failure on this thread is not explained by a leftover of this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no further detail";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

Error tls_file_error(std::string message) {
  Error e = Error::tls(message);
  e.action = "Check the SSL mode and the server certificate.";
  return e;
}

// The CA text must hold at least one certificate OpenSSL can read.
Status check_ca_pem(const std::string& pem) {
  // The BIO reads the string's memory in place, so `pem` has to outlive it.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // The loop ends when the reader finds no further certificate, which itself leaves an error in
  // the queue even after a good file.
  ERR_clear_error();
  if (count == 0) return tls_file_error("Could not read the CA file: it holds no certificate.");
  return core::ok();
}

// Certificate and key come in one text. The first reader stops behind the certificate, so the key
// gets a reader of its own that starts again from the top.
Status check_identity_pem(const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return tls_file_error("Invalid client certificate: " + openssl_reason());
  // PEM readers skip blocks of other kinds, so the key is found wherever it stands.
  std::unique_ptr<BIO, BioDeleter> key_bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return tls_file_error("Invalid client certificate: " + openssl_reason());
  // Both parts can be readable and still not fit together; caught here, this fails when the client
  // is created and not in a later handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return tls_file_error(
        "Invalid client certificate: the key does not belong to the certificate.");
  }
  return core::ok();
}

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!is_tchar(c)) return false;
  return true;
}

// Refuses CR and LF above all, since a value holding them would start a header line of its own.
// Tab is allowed, and so are bytes from 0x80 up.
bool has_forbidden_control(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Folds ASCII letters only, whatever the locale, which is what header names and URL schemes need.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() && iequals(url.substr(0, kScheme.size()), kScheme);
}

// An HTTPS request whose server took the TCP connection but never finished
// the TLS handshake: it kept silent or answered bytes that are not TLS.
// Both are what a server speaking plain HTTP on that port does.
bool handshake_unanswered(CURL* h, std::string_view url, CURLcode code, bool stalled,
                          std::string_view words) {
  if (!starts_with_https(url)) return false;
  // libcurl keeps no connect time for a failed transfer, but the local port
  // of a socket that did connect. A reused connection (no new connect) had
  // its handshake long ago, and a request already sent was past it.
  long local_port = 0;
  long new_connects = 0;
  long request_bytes = 0;
  curl_off_t tls_done = 0;
  curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connects);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  // What remains is a new connection that got its local port but neither finished TLS nor sent a
  // byte of the request.
  if (local_port <= 0 || new_connects <= 0 || request_bytes > 0 || tls_done > 0) return false;
  // Silence needs no further proof. The two codes let through below have other causes too, so for
  // them libcurl's error text has to show one of the known signs.
  if (stalled || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_GOT_NOTHING) return true;
  if (code != CURLE_SSL_CONNECT_ERROR && code != CURLE_RECV_ERROR) return false;
  // OpenSSL's words for a first answer that is no TLS record, and a server
  // that hung up on the hello it could not read.
  for (std::string_view sign :
       {"wrong version number", "packet length too long", "record layer failure", "unexpected eof",
        "http request", "Connection reset by peer"}) {
    if (words.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_plain_http_answer(const core::Error& e) {
  return e.kind == core::ErrorKind::tls && e.message == kPlainHttpMessage;
}

void ByteClock::touch() {
  // Relaxed order is enough: the time stands alone and announces no other data to the thread that
  // reads it.
  last_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ByteClock::last() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(last_ns.load(std::memory_order_relaxed)));
}

core::Error stall_error(std::chrono::milliseconds limit) {
  // The cast drops fractions, so 2500 ms reads as 2 s; a limit under one second would read as 0
  // and is raised to 1.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return core::Error::timeout(fmt::format("{}{} s.", kStallPrefix, std::max<long long>(secs, 1)));
}

bool is_stall_answer(const core::Error& e) {
  return e.kind == core::ErrorKind::timeout && e.message.starts_with(kStallPrefix);
}

core::Error plain_http_error() {
  core::Error e = core::Error::tls(kPlainHttpMessage);
  e.action = std::string(kPlainHttpAction);
  return e;
}

TlsCheck tls_check_for(core::SslMode mode) {
  switch (mode) {
    case core::SslMode::disable:
      return TlsCheck::none;
    case core::SslMode::prefer:
    // `prefer` is treated as `require`: the connection is encrypted without checking the peer, and
    // there is no falling back to plain HTTP here.
    case core::SslMode::require:
      return TlsCheck::encrypt_only;
    case core::SslMode::verify_ca:
      return TlsCheck::chain;
    case core::SslMode::verify_full:
      return TlsCheck::chain_and_name;
  }
  // Reached only by a value outside the enum, which then gets full checking.
  return TlsCheck::chain_and_name;
}

bool tls_check_verifies(TlsCheck check) {
  return check == TlsCheck::chain || check == TlsCheck::chain_and_name || check == TlsCheck::forced;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // With a repeated header the first one wins.
  for (const HttpHeader& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::size_t> HttpResponse::content_length() const {
  // The sink receives the decoded body, whose length a coded answer does not state.
  if (const auto coding = header("Content-Encoding"); coding && !iequals(*coding, "identity"))
    return std::nullopt;
  // A missing length, one that does not start with a digit and one too large for `size_t` all give
  // nullopt, so the caller treats the length as unknown.
  const auto length = header("Content-Length");
  std::size_t n = 0;
  if (!length ||
      std::from_chars(length->data(), length->data() + length->size(), n).ec != std::errc())
    return std::nullopt;
  return n;
}

// What the requests of one client share. It stays at one heap address for the client's life, which
// the share handle relies on, as it holds a pointer to it.
struct HttpClient::Impl {
  HttpClientOptions options;
  std::string ca_pem;
  std::string identity_pem;
  std::vector<std::string> connect_to;

  CURLSH* share = nullptr;
  // The share handle's locks, one per data kind libcurl names.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::chrono::milliseconds stall_limit = kHttpStallLimit;

  // Each request drives a multi handle of its own, so that one held answer
  // holds no other request; the idle ones, with their open connections, are
  // kept for the next requests (last in, first out).
  std::mutex multi_mu;
  std::condition_variable multi_cv;
  std::vector<CURLM*> idle_multis;  // Guarded by multi_mu.
  std::vector<CURLM*> busy_multis;  // Guarded by multi_mu.

  // Guards no data of its own; it exists so that a wait in `back_off` and the notification in
  // `wake` cannot miss each other.
  std::mutex state_mu;
  std::condition_variable state_cv;
  // Counts the calls of `cancel()`. A request notes the number as it starts: one that began at 4
  // stops once it reads 5, while one started after the cancel notes 5 and runs on.
  std::atomic<std::uint64_t> cancel_generation{0};
  std::atomic<bool> closed{false};

  ~Impl() {
    // The identity holds a private key, so its bytes are wiped before the memory is freed. The
    // share goes last, since libcurl refuses to free one that is still in use.
    OPENSSL_cleanse(identity_pem.data(), identity_pem.size());
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
    for (CURLM* m : busy_multis) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }

  // Returns null when libcurl cannot make a handle. Any other result is listed as busy and has to
  // go back through `give_back`, or `drop_connections` waits its full time for it.
  CURLM* take_multi() {
    std::lock_guard lock(multi_mu);
    CURLM* m = nullptr;
    if (!idle_multis.empty()) {
      m = idle_multis.back();
      idle_multis.pop_back();
    } else {
      m = curl_multi_init();
      if (!m) return nullptr;
    }
    busy_multis.push_back(m);
    return m;
  }

  // The easy handle has to be removed from `m` before this call, because another thread may take
  // `m` at once, or it is destroyed here. With eight idle handles already kept, a ninth is cleaned
  // up along with its connections.
  void give_back(CURLM* m) {
    {
      std::lock_guard lock(multi_mu);
      std::erase(busy_multis, m);
      // A closed client keeps no connection open.
      if (!closed.load() && idle_multis.size() < kKeptIdleMultis)
        idle_multis.push_back(m);
      else
        curl_multi_cleanup(m);
    }
    multi_cv.notify_all();
  }

  // Waits (bounded) until no request holds a connection, then closes the
  // idle ones.
  void drop_connections() {
    std::unique_lock lock(multi_mu);
    // A request still running when the wait ends is not cut off here; `close` has set `closed` by
    // then, so `give_back` destroys its handle later.
    multi_cv.wait_for(lock, kHttpCloseWait, [&] { return busy_multis.empty(); });
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
    idle_multis.clear();
  }

  void wake() {
    {
      // `curl_multi_wakeup` may be called from another thread, but the handle must still exist;
      // the lock keeps `give_back` from destroying it meanwhile.
      std::lock_guard lock(multi_mu);
      for (CURLM* m : busy_multis) curl_multi_wakeup(m);
    }
    { std::lock_guard lock(state_mu); }
    // The lock taken and dropped just before makes this wait for a `back_off` that has tested its
    // condition but is not asleep yet; without it the notification could fall into that gap and
    // the sleeper would wait out its delay.
    state_cv.notify_all();
  }

  static constexpr std::size_t kKeptIdleMultis = 8;

  // Hides the client's own secrets first, then what the general rules recognise. Secrets under
  // three characters are passed over, since replacing a single letter would garble the whole
  // message.
  std::string mask(std::string_view text) const {
    std::string out(text);
    for (const std::string& s : options.secrets)
      if (s.size() >= 3) out = core::redact_with_secret(out, s);
    return core::redact_secrets(out);
  }
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Keep-alive probe interval of a request that waits while its peer is alive.
constexpr std::uint32_t kAliveProbeSecs = 30;

// The state of one `send`, living on its stack. The callbacks get it as their user pointer and run
// on that same thread, from inside `curl_multi_perform`, so its fields need no lock.
struct Transfer {
  HttpClient::Impl* impl = nullptr;
  const BodySink* sink = nullptr;
  std::uint64_t generation = 0;
  // The stall guard counts from here: the start, then each byte that moved.
  SteadyClock::time_point last_byte = SteadyClock::now();
  curl_off_t sent_bytes = 0;
  HttpResponse response;
  // A callback can only tell libcurl to stop; this and `too_large` keep the real reason until
  // `send` builds its error.
  std::optional<Error> sink_error;
  bool too_large = false;
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  bool head_seen = false;
};

// A request with a token of its own obeys that token and `close`, but not the client-wide
// `cancel()`.
bool transfer_stopped(const Transfer& t) {
  if (t.impl->closed.load()) return true;
  if (t.request->cancel_token) return t.request->cancel_token->load();
  return t.impl->cancel_generation.load() != t.generation;
}

std::size_t answer_cap(const HttpRequest& request) {
  // A request can lower the cap but not raise it above the general one.
  if (request.max_answer_bytes) return std::min(*request.max_answer_bytes, kMaxHttpAnswerBytes);
  return kMaxHttpAnswerBytes;
}

}  // namespace

void reserve_answer(std::string& body, const HttpResponse& head,
                    const HttpRequest& request) noexcept {
  const auto n = head.content_length();
  if (!n) return;
  // The length is the server's claim, so it is held to the cap before any memory is set aside. A
  // failed reservation is ignored, as the body can still grow while it arrives.
  try {
    body.reserve(std::min(*n, answer_cap(request)));
  } catch (...) {
  }
}

namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_byte = SteadyClock::now();
  if (t->request->engine_guard) t->request->engine_guard->touch();
  // Tested before the sink sees the piece: with a cap of 1000 bytes and 900 received, a piece of
  // 200 is refused whole. Returning the error value makes libcurl end the transfer.
  if (!t->request->uncapped && t->response.body_bytes + n > answer_cap(*t->request)) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->head_seen) {
    // The first body bytes mean that the final headers are in, so `on_head` runs here, once, ahead
    // of the sink. An answer without a body does not call it.
    t->head_seen = true;
    if (t->request->on_head) {
      // The status is otherwise filled in at the end of `send`, too late for `on_head`.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      t->request->on_head(t->response);
    }
  }
  t->response.body_bytes += n;
  if (*t->sink) {
    Status s = (*t->sink)(std::string_view(data, n));
    if (!s) {
      t->sink_error = std::move(s).error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

// libcurl hands over one complete header line per call. `Content-Type:  text/html ` is kept as the
// name `Content-Type` and the value `text/html`, with the blanks around the value removed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_byte = SteadyClock::now();
  if (t->request->engine_guard) t->request->engine_guard->touch();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a new answer (an interim 1xx before the final one).
  if (line.starts_with("HTTP/")) {
    // Only the last answer's headers are kept, so those of an interim one do not mix with them.
    t->response.headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and lands here too.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

// Receiving is timed in the two callbacks above; sending shows only here, as a change in the
// count. Without it a long upload would look like a stall. A result other than zero makes libcurl
// abort, which `send` reports as cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (sent != t->sent_bytes) {
    t->sent_bytes = sent;
    t->last_byte = SteadyClock::now();
    if (t->request->engine_guard) t->request->engine_guard->touch();
  }
  return transfer_stopped(*t) ? 1 : 0;
}

// libcurl takes and releases a lock in two separate calls, so no scoped guard can be used; both
// calls pick the mutex by the same data kind.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Impl*>(user)->share_locks.at(static_cast<std::size_t>(data)).unlock();
}

Error cancelled_error() { return Error::cancelled("The request was cancelled."); }

// Refuses, before it exists, a socket to anything but this machine.
curl_socket_t open_loopback_socket(void*, curlsocktype, curl_sockaddr* address) {
  bool loopback = false;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    // The address is in network order. Swapped to host order, its top byte is the first number, so
    // the whole 127 block passes. libcurl has resolved the name by now, so a name that leads to
    // another machine is refused as well.
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  if (!loopback) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options,
                                                       const HttpTestSeam* seam) {
  auto impl = std::make_unique<Impl>();
  // Without TLS the certificate files are not even read, so a bad path in them does not fail such
  // a client.
  if (options.tls != TlsCheck::none) {
    // A CA file named in the options wins over the seam's extra CA, which is used only when there
    // is none.
    if (options.tls_files.ca_file) {
      auto ca = core::read_pem_file(*options.tls_files.ca_file, "CA file");
      if (!ca) return tls_file_error("Could not read the CA file: " + ca.error().message);
      ZV_TRY(check_ca_pem(*ca));
      impl->ca_pem = std::move(*ca);
    } else if (seam && !seam->extra_ca_pem.empty()) {
      ZV_TRY(check_ca_pem(seam->extra_ca_pem));
      impl->ca_pem = seam->extra_ca_pem;
    }
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> identity,
                        core::client_identity_pem(options.tls_files));
    if (identity) {
      ZV_TRY(check_identity_pem(*identity));
      impl->identity_pem = std::move(*identity);
    }
  }
  if (options.tunnel && options.tunnel_for) {
    std::string host = options.tunnel_for->host;
    // CONNECT_TO names an IPv6 literal in brackets, as a URL does.
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    std::string to = options.tunnel->address_text();
    if (options.tunnel->ipv6) to = "[" + to + "]";
    // Makes libcurl dial the tunnel while the URL, the Host header and the name checked in the
    // certificate stay those of the real server. Host `ch` with port 8443 and a tunnel on port
    // 50000 gives `ch:8443:`, the tunnel's address, then `:50000`.
    impl->connect_to.push_back(
        fmt::format("{}:{}:{}:{}", host, options.tunnel_for->port, to, options.tunnel->port));
  }
  if (seam)
    impl->connect_to.insert(impl->connect_to.end(), seam->connect_to.begin(),
                            seam->connect_to.end());

  if (seam && seam->stall_limit) impl->stall_limit = *seam->stall_limit;
  impl->share = curl_share_init();
  if (!impl->share) return Error::internal("HTTP client: libcurl could not start.");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The lock callbacks get this pointer; moving the `unique_ptr` into the client below does not
  // move the object it points to.
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Each request has a new easy handle, so without the share looked-up names and TLS sessions
  // would be lost between requests.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections are not shared between threads (libcurl does not support
  // that); each pooled multi handle keeps its own, reused by the next request
  // that takes it.
  impl->options = std::move(options);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

TlsCheck HttpClient::tls_check() const { return impl_->options.tls; }
std::chrono::milliseconds HttpClient::connect_timeout() const {
  return impl_->options.connect_timeout;
}

void HttpClient::cancel() {
  // The number changes before the wake, so that whoever wakes sees it already changed.
  impl_->cancel_generation.fetch_add(1);
  impl_->wake();
}

void HttpClient::close() {
  // Has to come first: from here on `give_back` destroys handles where it would have kept them,
  // and new requests are refused. Nothing sets it back.
  impl_->closed.store(true);
  impl_->wake();
  // A request that was stopped mid-answer closes its connection as it lets
  // its handle go: the peer then drops what it ran for it.
  impl_->drop_connections();
}

void HttpClient::cancel(const std::shared_ptr<std::atomic<bool>>& token) {
  if (!token) return;
  token->store(true);
  // Wakes the client's other requests too; they find their own state unchanged and carry on.
  impl_->wake();
}

// True when the whole delay has passed and the caller may try again, false when the token or
// `close` ended it. A token already set returns false without waiting.
bool HttpClient::back_off(std::chrono::milliseconds delay, const HttpCancelToken& token) {
  if (!token) return back_off(delay);
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait_for(lock, delay, [&] { return impl_->closed.load() || token->load(); });
  return !impl_->closed.load() && !token->load();
}

bool HttpClient::back_off(std::chrono::milliseconds delay) {
  // Noted on entry, so a `cancel()` made before this call does not end the wait.
  const std::uint64_t generation = impl_->cancel_generation.load();
  std::unique_lock lock(impl_->state_mu);
  impl_->state_cv.wait_for(lock, delay, [&] {
    return impl_->closed.load() || impl_->cancel_generation.load() != generation;
  });
  return !impl_->closed.load() && impl_->cancel_generation.load() == generation;
}

Result<HttpResponse> HttpClient::send_text(const HttpRequest& request, std::string& body) {
  // What an earlier attempt left is dropped first. After a failure `body` holds the part that had
  // arrived.
  body.clear();
  const BodySink sink = [&body](std::string_view piece) {
    body.append(piece);
    return core::ok();
  };
  return send(request, sink);
}

// Blocks until the answer is complete, fails or is stopped. The sink gets the body in pieces on
// the calling thread, and its error ends the transfer. An HTTP error status is not a failure here:
// it comes back in the response for the caller to judge.
Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodySink& sink) {
  Impl& impl = *impl_;
  // Method and headers are checked before any connection is made, because they are written into
  // the request as they stand.
  if (!is_token(request.method)) {
    return Error::invalid_input(
        fmt::format("`{}` is not an HTTP method.", core::message_excerpt(request.method)));
  }
  for (const HttpHeader& h : request.headers) {
    if (!is_token(h.name)) {
      return Error::invalid_input(
          fmt::format("`{}` is not an HTTP header name.", core::message_excerpt(h.name)));
    }
    if (has_forbidden_control(h.value)) {
      return Error::invalid_input(
          fmt::format("The value of the header {} holds a line break or another control character.",
                      core::message_excerpt(h.name)));
    }
  }
  if (impl.closed.load()) return cancelled_error();

  Transfer t;
  t.impl = &impl;
  t.sink = &sink;
  t.request = &request;
  t.generation = impl.cancel_generation.load();
  if (transfer_stopped(t)) return cancelled_error();
  // The engine's guard counts from the start too.
  if (request.engine_guard) request.engine_guard->touch();

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return Error::internal("HTTP client: libcurl could not start a request.");
  CURL* h = easy.get();
  t.easy = h;
  // libcurl puts its more detailed wording here. It starts zeroed, so an empty first byte later
  // means that there is none.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Allows exactly one scheme, so a client set up for TLS cannot be led to plain HTTP by an `http`
  // URL; that request ends as invalid input.
  const char* protocols = impl.options.tls == TlsCheck::none ? "http" : "https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // A redirect is returned as the answer, so the headers, credentials among them, are not sent on
  // to another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off the environment's proxies, which would otherwise
  // see every credential we send.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (impl.options.loopback_only) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  }
  // Keeps libcurl from folding `.` and `..` segments, which would change the path the caller
  // built.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Requests run on several threads, and libcurl's signal-based timeouts are not fit for that.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl.share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(impl.options.connect_timeout.count()));
  // A wait with no other bound keeps probing the peer, so that a vanished
  // server still ends it.
  const std::uint32_t keepalive =
      impl.options.keepalive_secs > 0
          ? impl.options.keepalive_secs
          : (request.wait_while_alive && !request.timeout ? kAliveProbeSecs : 0);
  // The client's own interval comes first. With that at 0, a request that waits while its peer is
  // alive and has no timeout probes every 30 seconds, and other requests do not probe.
  if (keepalive > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(keepalive));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(keepalive));
  }
  const std::string agent = user_agent();
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // Without a limit of its own the stall guard below bounds the request; it
  // counts header lines too, so a server that sends progress while it works
  // is never cut.
  if (request.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));

  if (impl.options.tls != TlsCheck::none) {
    // `encrypt_only` sets both checks to 0, `chain` checks the issuer alone, `chain_and_name` and
    // `forced` check both. For the name, libcurl's value 2 demands a match.
    const bool chain = impl.options.tls != TlsCheck::encrypt_only;
    const bool name =
        impl.options.tls == TlsCheck::chain_and_name || impl.options.tls == TlsCheck::forced;
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, chain ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, name ? 2L : 0L);
    if (!impl.ca_pem.empty()) {
      // NOCOPY leaves the bytes in `impl`, where they stay unchanged after `create` and outlive
      // the transfer; libcurl copies just the small struct.
      curl_blob blob{impl.ca_pem.data(), impl.ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      // The named CA is the only root: no bundle file and no folder beside it.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (!impl.identity_pem.empty()) {
      // The same text serves as certificate and as key, which `check_identity_pem` has confirmed
      // that it holds.
      curl_blob blob{impl.identity_pem.data(), impl.identity_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  std::unique_ptr<curl_slist, CurlSlistDeleter> connect_to;
  for (const std::string& entry : impl.connect_to) {
    // Null means that the old list is untouched and still owned. On success the head is often the
    // same pointer, so it is released before `reset`, which would otherwise free the list it is
    // about to hold.
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (!next) return Error::internal("HTTP client: out of memory.");
    (void)connect_to.release();
    connect_to.reset(next);
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());

  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  bool has_content_type = false;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const HttpHeader& hdr : request.headers) {
    if (iequals(hdr.name, "Content-Type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value;
    if (!add_header(line)) return Error::internal("HTTP client: out of memory.");
  }
  // libcurl's own defaults for a body: no form content type we did not ask
  // for, and no 100-continue round trip.
  if (!has_content_type && !add_header("Content-Type:"))
    return Error::internal("HTTP client: out of memory.");
  // A name with a bare colon tells libcurl to leave that header out.
  if (!add_header("Expect:")) return Error::internal("HTTP client: out of memory.");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.method == "HEAD") {
    // Without this libcurl would wait for a body that an answer to HEAD does not have.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST, PUT and PATCH send a body even when it is empty, and so state a length of 0; a DELETE
    // without a body states none.
    const bool sends_body = !request.body.empty() || request.method == "POST" ||
                            request.method == "PUT" || request.method == "PATCH";
    if (sends_body) {
      // libcurl keeps only the pointer, so `request.body` must stay unchanged until the transfer
      // ends. The explicit size lets it hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Progress reports are off by default, and with them `on_progress` would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // Taken last, so the early returns above have nothing to give back; each way out from here
  // passes `give_back`.
  CURLM* multi = impl.take_multi();
  if (!multi) return Error::internal("HTTP client: libcurl could not start a request.");
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    impl.give_back(multi);
    return Error::internal("HTTP client: libcurl could not start a request.");
  }
  // A quarter of the stall limit, held between 10 ms and 1 s, so a stall is noticed soon after it
  // is due: 100 ms gives 25 ms, 20 ms gives 10 and a minute gives 1000.
  const auto poll_wait = std::clamp<std::chrono::milliseconds>(
      impl.stall_limit / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  CURLcode code = CURLE_OK;
  bool done = false;
  bool stopped = false;
  bool stalled = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        done = true;
      }
    }
    // Tested before the stop flags, so an answer that completed just as the cancel came still
    // counts as complete.
    if (done) break;
    if (transfer_stopped(t)) {
      stopped = true;
      break;
    }
    // The guard is off where something else bounds the wait: a timeout, the keep-alive probes, or
    // an engine guard, whose clock the callbacks keep up to date.
    if (!request.timeout && !request.wait_while_alive && !request.engine_guard &&
        SteadyClock::now() - t.last_byte >= impl.stall_limit) {
      stalled = true;
      break;
    }
    // Sleeps until a socket is ready, `wake` stirs it or the time is up, so a cancel does not have
    // to wait for the next byte.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(poll_wait.count()), nullptr);
  }
  // Removing an unfinished transfer closes its connection, so half an answer cannot reach the next
  // request.
  curl_multi_remove_handle(multi, h);
  impl.give_back(multi);

  // The order of these tests decides what is reported: a cancel first, then a server that never
  // answered the handshake, then a plain stall.
  if (stopped || code == CURLE_ABORTED_BY_CALLBACK) return cancelled_error();
  if ((stalled || code != CURLE_OK) &&
      handshake_unanswered(h, request.url, code, stalled, errbuf.data()))
    return plain_http_error();
  if (stalled) return stall_error(impl.stall_limit);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return std::move(t.response);
  }
  // An answer past its cap is a broken peer's: a network failure.
  if (t.too_large) {
    // Exceeding the cap and a failing sink both reach here as the same libcurl write error, so the
    // notes in `t` are read before the code is put into words.
    if (answer_cap(*t.request) < kMaxHttpAnswerBytes) {
      return Error::network(
          fmt::format("The server's answer is larger than {} KiB, too large for this request.",
                      answer_cap(*t.request) / 1024));
    }
    return Error::network(impl.options.too_large_message);
  }
  if (t.sink_error) return std::move(*t.sink_error);

  std::string words = curl_easy_strerror(code);
  if (errbuf[0] != '\0') words += fmt::format(": {}", errbuf.data());
  // libcurl's text can repeat parts of the request, so secrets are hidden before it enters any
  // error.
  const std::string masked = impl.mask(words);
  if (code == CURLE_OPERATION_TIMEDOUT) return Error::timeout(masked);
  if (is_tls_code(code)) return Error::tls(masked);
  // Bytes that are no HTTP answer: the peer is broken, not the request.
  if (code == CURLE_WEIRD_SERVER_REPLY ||
      (code == CURLE_UNSUPPORTED_PROTOCOL && t.response.status == 0 &&
       std::string_view(errbuf.data()).find("HTTP/0.9") != std::string_view::npos)) {
    Error e = Error::network("The server's answer is not HTTP.");
    e.detail = core::message_excerpt(masked);
    return e;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT)
    return Error::invalid_input(masked);
  return Error::network(masked);
}

std::string encode_path_segment(std::string_view segment, std::string_view keep) {
  // A segment made only of dots would be read as a step within the path, so its dots are written
  // encoded.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return core::percent_encode(segment, std::string("-_~").append(keep));
}

core::Result<std::string> checked_path_segment(std::string_view segment, std::string_view keep) {
  // Refused and not merely encoded, since a server may decode `%2E%2E` before it resolves the path
  // and end up one level higher.
  if (segment == "." || segment == "..") {
    return Error::invalid_input(
        fmt::format("The name \"{}\" cannot be used: it would name a different path.", segment));
  }
  return encode_path_segment(segment, keep);
}

std::string user_agent() { return std::string("Zorvantis/") + core::kProgramVersion; }

}  // namespace zv::engines::common

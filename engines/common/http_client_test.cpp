/*
 * Drives the HTTP client against real servers on the loopback, run inside the test process, and
 * checks both what the caller gets back and what the server saw. A Kit starts one server with a
 * plain "/" route, client() builds the client under test, and get() sends one request and collects
 * its text. Tests that need a slow or silent peer give a route a named hold, which lasts until the
 * test releases that name; until then only a cancel, a close or a time limit can end the request.
 * Servers are local to their test, so connection counts and transcripts start from nothing.
 */
#include "engines/common/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fake_http/fake_http.h"
#include "testing/matchers.h"
#include "testing/test_pki.h"

namespace zv::engines::common {
namespace {

using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
namespace fh = zv::testing::fake_http;

// A file that cannot be opened gives an empty string and no error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A constructor cannot use the ASSERT macros, so a failed start is recorded with its reason and
// leaves server null; the guard then keeps the default route from being set on nothing.
struct Kit {
  std::unique_ptr<fh::Server> server;
  explicit Kit(fh::Options options) {
    std::string error;
    server = fh::Server::start(std::move(options), &error);
    EXPECT_TRUE(server) << error;
    if (server)
      server->route("GET", "/", [](const fh::Request&) { return fh::Reply::text(200, "hello"); });
  }
};

// With client_ca left empty, clients that show no certificate are served.
// ClientCertificatesAndBadFiles passes a CA here, and there a client without a certificate fails.
fh::Options tls_kit(const std::string& cert, const std::string& key, std::string client_ca = {}) {
  fh::Options o;
  o.cert_file = cert;
  o.key_file = key;
  o.client_ca_file = std::move(client_ca);
  return o;
}

// Records a failed build as a test failure and returns null, so callers follow it with ASSERT_TRUE
// before using the pointer. Tests that expect the build to fail call HttpClient::create
// themselves.
std::unique_ptr<HttpClient> client(HttpClientOptions o, const HttpTestSeam* seam = nullptr) {
  auto c = HttpClient::create(std::move(o), seam);
  EXPECT_THAT(c, IsOk());
  return c ? std::move(*c) : nullptr;
}

// The text is copied out whether or not the request succeeded, so after a failure body holds
// whatever had arrived and not its earlier content.
core::Result<HttpResponse> get(HttpClient& c, const std::string& url, std::string* body = nullptr) {
  std::string sink;
  HttpRequest r;
  r.url = url;
  auto out = c.send_text(r, sink);
  if (body) *body = sink;
  return out;
}

TEST(HttpClient, TlsChecksFollowTheLevel) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  Kit self(tls_kit(pki.self_signed_cert, pki.self_signed_key));
  Kit misnamed(tls_kit(pki.misnamed_cert, pki.misnamed_key));
  Kit good(tls_kit(pki.cert, pki.key));
  // An empty ca means no CA file is set, and a failure of nullopt means the request must succeed
  // with 200. The misnamed certificate passes at chain and fails at chain_and_name with the same
  // CA, so the name alone makes the difference.
  const struct {
    const char* name;
    Kit* kit;
    TlsCheck check;
    std::string ca;
    std::optional<ErrorKind> failure;
  } cases[] = {
      {"require takes a self-signed certificate", &self, TlsCheck::encrypt_only, "", std::nullopt},
      {"verify-ca takes a misnamed certificate", &misnamed, TlsCheck::chain, pki.ca, std::nullopt},
      {"verify-full refuses a misnamed certificate", &misnamed, TlsCheck::chain_and_name, pki.ca,
       ErrorKind::tls},
      {"verify-full takes the right one", &good, TlsCheck::chain_and_name, pki.ca, std::nullopt},
      {"verify-ca with a foreign CA fails", &good, TlsCheck::chain, pki.foreign_ca, ErrorKind::tls},
      {"the forced level refuses a self-signed certificate", &self, TlsCheck::forced, pki.ca,
       ErrorKind::tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions o;
    o.tls = c.check;
    if (!c.ca.empty()) o.tls_files.ca_file = c.ca;
    auto http = client(o);
    ASSERT_TRUE(http);
    // The name check compares the certificate with this host, so it has to stay localhost: the
    // good certificate is accepted for it and the misnamed one is not.
    const std::string url = "https://localhost:" + std::to_string(c.kit->server->port()) + "/";
    std::string body;
    auto r = get(*http, url, &body);
    if (c.failure) {
      EXPECT_THAT(r, ErrorIs(*c.failure, ::testing::_));
    } else {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, "hello");
    }
  }
}

TEST(HttpClient, OnlyAnUnansweredHandshakeIsCalledPlainHttp) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  Kit secured(tls_kit(pki.self_signed_cert, pki.self_signed_key));
  Kit plain(fh::Options{});
  for (Kit* kit : {&secured, &plain}) {
    // Two hold names are needed because a release goes by name: letting go of "silent" must not
    // let the later "silent-again" request through.
    for (std::string hold : {"silent", "silent-again"}) {
      kit->server->route("GET", "/" + hold, [hold](const fh::Request&) {
        fh::Reply r = fh::Reply::text(200, "never");
        r.hold = hold;
        return r;
      });
    }
  }
  HttpClientOptions o;
  o.tls = TlsCheck::encrypt_only;
  // Much longer than the 600 ms given to each timed request, so a wait that runs out does so by
  // the request's own limit.
  o.connect_timeout = std::chrono::seconds(5);
  auto http = client(o);
  ASSERT_TRUE(http);
  std::string body;
  HttpRequest timed;
  timed.timeout = std::chrono::milliseconds(600);
  // TLS asked of the plain server: the one sentence.
  timed.url = "https://localhost:" + std::to_string(plain.server->port()) + "/";
  auto mismatch = http->send_text(timed, body);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(is_plain_http_answer(mismatch.error())) << mismatch.error().message;
  EXPECT_EQ(mismatch.error().action, std::string(kPlainHttpAction));
  // A TLS server that shook hands and then keeps silent is a time-out, on a
  // fresh connection and on one reused from an earlier answer.
  const std::string base = "https://localhost:" + std::to_string(secured.server->port());
  timed.url = base + "/silent";
  auto fresh = http->send_text(timed, body);
  EXPECT_THAT(fresh, ErrorIs(ErrorKind::timeout, ::testing::_));
  secured.server->release("silent");
  // A completed answer leaves its connection open in the client, so the next request goes out on a
  // connection whose handshake is long done.
  ASSERT_THAT(get(*http, base + "/"), IsOk());
  timed.url = base + "/silent-again";
  auto reused = http->send_text(timed, body);
  EXPECT_THAT(reused, ErrorIs(ErrorKind::timeout, ::testing::_));
  secured.server->release("silent-again");
}

TEST(HttpClient, ClientCertificatesAndBadFiles) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  Kit demanding(tls_kit(pki.cert, pki.key, pki.ca));
  const std::string url = "https://localhost:" + std::to_string(demanding.server->port()) + "/";

  HttpClientOptions with;
  with.tls = TlsCheck::chain_and_name;
  // The order is CA, client certificate, client key.
  with.tls_files = {pki.ca, pki.client_cert, pki.client_key};
  auto http = client(with);
  ASSERT_TRUE(http);
  EXPECT_THAT(get(*http, url), IsOk());

  HttpClientOptions without = with;
  // The certificate and its key are dropped together, while the CA stays, so the server is still
  // trusted and the missing client certificate is the only change.
  without.tls_files.client_cert_file.reset();
  without.tls_files.client_key_file.reset();
  auto anonymous = client(without);
  ASSERT_TRUE(anonymous);
  EXPECT_THAT(get(*anonymous, url), Not(IsOk()));

  // A damaged certificate or a key of another certificate fails when the client is built.
  const std::string dir = ::testing::TempDir();
  std::string cert = read_file(pki.client_cert);
  cert[cert.size() / 2] = cert[cert.size() / 2] == 'A' ? 'B' : 'A';
  const std::string damaged = dir + "/damaged.crt";
  // Only the first half of the text is written, so the certificate is cut off before its end. The
  // stream is a temporary and closes with this statement, which puts the file on disk before
  // create reads it.
  std::ofstream(damaged) << cert.substr(0, cert.size() / 2);
  HttpClientOptions broken = with;
  broken.tls_files.client_cert_file = damaged;
  EXPECT_THAT(HttpClient::create(broken),
              ErrorIs(ErrorKind::tls, HasSubstr("Invalid client certificate: ")));
  HttpClientOptions mismatched = with;
  // This is the server's key: a readable key in itself, but not the partner of the client
  // certificate.
  mismatched.tls_files.client_key_file = pki.key;
  EXPECT_THAT(HttpClient::create(mismatched),
              ErrorIs(ErrorKind::tls, HasSubstr("Invalid client certificate: ")));
  HttpClientOptions no_ca = with;
  no_ca.tls_files.ca_file = dir + "/no-such-ca.pem";
  EXPECT_THAT(HttpClient::create(no_ca),
              ErrorIs(ErrorKind::tls, HasSubstr("Could not read the CA file: ")));
}

TEST(HttpClient, ConnectToKeepsTheNameForHostAndServerName) {
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  Kit named(tls_kit(pki.named_cert, pki.named_key));
  HttpTestSeam seam;
  seam.connect_to.push_back("db.test:443:127.0.0.1:" + std::to_string(named.server->port()));
  HttpClientOptions o;
  o.tls = TlsCheck::forced;
  o.tls_files.ca_file = pki.ca;
  auto http = client(o, &seam);
  ASSERT_TRUE(http);
  ASSERT_THAT(get(*http, "https://db.test/"), IsOk());
  const auto seen = named.server->transcript();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Host"), "db.test");
  EXPECT_EQ(seen[0].server_name, "db.test");
  EXPECT_EQ(seen[0].header("User-Agent"), user_agent());

  // A tunnel to an IPv6-literal host: the socket goes to the tunnel, the name
  // check stays on the literal.
  fh::Options six = tls_kit(pki.cert, pki.key);
  six.ipv6 = true;
  Kit v6(six);
  // Port 0 means the kit got no IPv6 listener. The skip covers the tunnel part only; the checks
  // above have already run.
  if (v6.server->ipv6_port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  HttpClientOptions t;
  t.tls = TlsCheck::chain_and_name;
  t.tls_files.ca_file = pki.ca;
  t.tunnel_for = core::Endpoint{"::1", 9200};
  t.tunnel = core::SocketAddress::parse("127.0.0.1", v6.server->port());
  auto tunneled = client(t);
  ASSERT_TRUE(tunneled);
  ASSERT_THAT(get(*tunneled, "https://[::1]:9200/"), IsOk());
  EXPECT_EQ(v6.server->transcript().back().header("Host"), "[::1]:9200");
}

TEST(HttpClient, NoRedirectsNoOtherSchemesNoProxies) {
  Kit kit(fh::Options{});
  kit.server->route("GET", "/moved", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(302, "");
    r.headers.push_back({"Location", "/"});
    return r;
  });
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The proxy variables are set before the client is built and stay set through the request, so
  // they would be noticed whether they are read at creation or at the transfer. Nothing is
  // expected to answer on port 1, so a proxied request would fail.
  auto http = client({});
  ASSERT_TRUE(http);
  auto moved = get(*http, kit.server->base_url() + "/moved");
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables are already unset at this point, so a failure here cannot leave them behind for
  // later tests.
  ASSERT_THAT(moved, IsOk());
  // The redirect comes back to the caller as it is. Had it been followed, the status would be the
  // 200 of "/".
  EXPECT_EQ(moved->status, 302);
  // The server sent "Location", so this also checks that header lookup ignores case.
  EXPECT_EQ(moved->header("location"), "/");
  for (const char* url : {"file:///etc/hostname", "scp://127.0.0.1/etc/hostname"})
    EXPECT_THAT(get(*http, url), Not(IsOk())) << url;
  EXPECT_EQ(kit.server->connections_accepted(), 1u);
}

TEST(HttpClient, AnswersAreCappedAfterDecoding) {
  Kit kit(fh::Options{});
  // Builds a route that streams total bytes in pieces of up to 1 MiB, with a fresh countdown for
  // each request. For one byte over 256 MiB, 256 full pieces leave 1, the stream goes on, and the
  // 257th call sends that byte and returns false.
  auto sized = [](std::size_t total) {
    return [total](const fh::Request&) {
      fh::Reply r;
      auto left = std::make_shared<std::size_t>(total);
      r.stream = [left](std::string& out) {
        const std::size_t n = std::min<std::size_t>(*left, 1 << 20);
        out.assign(n, 'x');
        *left -= n;
        return *left > 0;
      };
      return r;
    };
  };
  kit.server->route("GET", "/exact", sized(kMaxHttpAnswerBytes));
  kit.server->route("GET", "/over", sized(kMaxHttpAnswerBytes + 1));
  // 1 MB on the wire that inflates past the cap.
  kit.server->route("GET", "/bomb", [](const fh::Request&) {
    fh::Reply r;
    r.body = std::string(kMaxHttpAnswerBytes + 4096, '\0');
    r.gzip = true;
    return r;
  });
  HttpClientOptions o;
  // The text given here is the whole message of the error, not a prefix, as the exact match below
  // requires.
  o.too_large_message = "The cluster's answer is larger than 256 MiB.";
  auto http = client(o);
  ASSERT_TRUE(http);
  const BodySink discard = [](std::string_view) { return core::ok(); };
  HttpRequest r;
  r.url = kit.server->base_url() + "/exact";
  auto exact = http->send(r, discard);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->body_bytes, kMaxHttpAnswerBytes);
  // "/over" crosses the cap by streaming and "/bomb" by inflating a small gzip body. Both must
  // give the same error, so the limit has to count decoded bytes.
  for (const char* path : {"/over", "/bomb"}) {
    r.url = kit.server->base_url() + path;
    EXPECT_THAT(http->send(r, discard),
                ErrorIs(ErrorKind::network, "The cluster's answer is larger than 256 MiB."))
        << path;
  }
}

// A request's own cap: exactly the cap passes, one byte more (or a small
// body that inflates past it) fails with the cap named; the body that was
// already read is never more than the cap.
TEST(HttpClient, ARequestsOwnCapBoundsItsAnswer) {
  Kit kit(fh::Options{});
  // As in the test above but in 64 KiB pieces: the 1024 KiB cap is 16 full pieces, and one byte
  // more needs a 17th call.
  auto sized = [](std::size_t total) {
    return [total](const fh::Request&) {
      fh::Reply r;
      auto left = std::make_shared<std::size_t>(total);
      r.stream = [left](std::string& out) {
        const std::size_t n = std::min<std::size_t>(*left, 64 * 1024);
        out.assign(n, 'x');
        *left -= n;
        return *left > 0;
      };
      return r;
    };
  };
  constexpr std::size_t cap = kMaxHttpControlAnswerBytes;
  kit.server->route("GET", "/exact", sized(cap));
  kit.server->route("GET", "/over", sized(cap + 1));
  // 200 MB is below the client's general 256 MiB cap, so only the request's own cap can refuse
  // this answer.
  kit.server->route("GET", "/huge", sized(std::size_t{200} * 1000 * 1000));
  kit.server->route("GET", "/bomb", [](const fh::Request&) {
    fh::Reply r;
    r.body = std::string(cap + 4096, '\0');
    r.gzip = true;
    return r;
  });
  auto http = client(HttpClientOptions{});
  ASSERT_TRUE(http);
  std::size_t seen = 0;
  // Counts what is really handed over, independently of body_bytes. It holds seen by reference, so
  // resetting seen between paths is enough and the sink can be reused.
  const BodySink count = [&seen](std::string_view piece) {
    seen += piece.size();
    return core::ok();
  };
  HttpRequest r;
  r.max_answer_bytes = cap;
  r.url = kit.server->base_url() + "/exact";
  auto exact = http->send(r, count);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->body_bytes, cap);
  for (const char* path : {"/over", "/huge", "/bomb"}) {
    seen = 0;
    r.url = kit.server->base_url() + path;
    EXPECT_THAT(http->send(r, count),
                ErrorIs(ErrorKind::network,
                        "The server's answer is larger than 1024 KiB, too large for this request."))
        << path;
    // Holds after a failure too: a piece that would cross the cap must not reach the sink whole.
    EXPECT_LE(seen, cap) << path;
  }
  // Without a cap of its own the same answer passes.
  r.max_answer_bytes.reset();
  r.url = kit.server->base_url() + "/over";
  EXPECT_THAT(http->send(r, count), IsOk());
}

TEST(HttpClient, CancelAndCloseEndAHeldRequest) {
  Kit kit(fh::Options{});
  kit.server->route("GET", "/held", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(200, "late");
    // This name is never released in the test, so a request to "/held" can end only from the
    // client's side.
    r.hold = "never";
    return r;
  });
  auto http = client({});
  ASSERT_TRUE(http);
  // The cancel has to wait until the server has the request. A cancel does not carry over to later
  // requests, as the plain get below shows, so one raised too early could leave the get waiting.
  auto wait_in_flight = [&] {
    while (kit.server->requests_in_flight() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread canceller([&] {
    wait_in_flight();
    http->cancel();
  });
  EXPECT_THAT(get(*http, kit.server->base_url() + "/held"),
              ErrorIs(ErrorKind::cancelled, ::testing::_));
  canceller.join();
  std::string body;
  ASSERT_THAT(get(*http, kit.server->base_url() + "/", &body), IsOk());
  EXPECT_EQ(body, "hello");

  // A back-off sleep ends on cancel too.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    http->cancel();
  });
  // False means the sleep was cut short. The hour is far beyond any test run, so only the cancel
  // can bring this call back.
  EXPECT_FALSE(http->back_off(std::chrono::hours(1)));
  waker.join();

  std::thread closer([&] {
    // The count must reach two, because the first held request is still waiting in the server
    // although its client gave up. Waiting for one would let close run before the new request
    // arrives.
    while (kit.server->requests_in_flight() < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    http->close();
  });
  EXPECT_THAT(get(*http, kit.server->base_url() + "/held"),
              ErrorIs(ErrorKind::cancelled, ::testing::_));
  closer.join();
  // Unlike cancel, close is final: even the plain route now reports cancelled.
  EXPECT_THAT(get(*http, kit.server->base_url() + "/"),
              ErrorIs(ErrorKind::cancelled, ::testing::_));
}

TEST(HttpClient, ConcurrentRequestsEachEndByTheirOwnToken) {
  Kit kit(fh::Options{});
  kit.server->route("GET", "/held", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(200, "late");
    r.hold = "held";
    return r;
  });
  auto http = client({});
  ASSERT_TRUE(http);
  auto wait_in_flight = [&](std::size_t n) {
    while (kit.server->requests_in_flight() < n)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  // Sends one held request with its own token. The token is shared, so the test can cancel that
  // request from another thread while this call blocks.
  auto held = [&](const std::shared_ptr<std::atomic<bool>>& token, std::string* body) {
    HttpRequest r;
    r.url = kit.server->base_url() + "/held";
    r.cancel_token = token;
    return http->send_text(r, *body);
  };
  std::string first_body;
  std::string second_body;
  // The result needs some value before the thread assigns it. It is read only after first_task is
  // joined, so no lock is needed.
  core::Result<HttpResponse> first_out = core::Error::internal("not run");
  std::thread first_task([&] { first_out = held(first, &first_body); });
  std::atomic<bool> second_done{false};
  std::thread second_task([&] {
    wait_in_flight(1);
    auto out = held(second, &second_body);
    EXPECT_THAT(out, IsOk());
    second_done = true;
  });
  // Both requests must be held in the server before the third is sent; otherwise its success would
  // not show that it can overtake them.
  wait_in_flight(2);
  // A third request is not held behind the two in flight.
  std::string body;
  ASSERT_THAT(get(*http, kit.server->base_url() + "/", &body), IsOk());
  EXPECT_EQ(body, "hello");
  // Neither a token-less cancel nor another request's token ends them.
  http->cancel();
  // The first request's body is still held, so the cancelled result after the join can come only
  // from this token.
  http->cancel(first);
  first_task.join();
  EXPECT_THAT(first_out, ErrorIs(ErrorKind::cancelled, ::testing::_));
  // Checked before the release, while the second request can still end only by a wrong cancel.
  // After the release it may finish at any time.
  EXPECT_FALSE(second_done.load());
  kit.server->release("held");
  second_task.join();
  EXPECT_EQ(second_body, "late");
  // A token raised after its request ended changes nothing for later work.
  http->cancel(second);
  ASSERT_THAT(get(*http, kit.server->base_url() + "/", &body), IsOk());
  // The token stays raised after its request has ended, so a back-off given that same token is
  // refused although the client itself still works.
  EXPECT_FALSE(http->back_off(std::chrono::milliseconds(1), second));
}

TEST(HttpClient, TheStallGuardCountsFromTheLastByte) {
  Kit kit(fh::Options{});
  // Twelve pieces 40 ms apart: longer in all than the guard, never a gap as long.
  kit.server->route("GET", "/drip", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(200, "");
    // Twelve waits of 40 ms make about 480 ms, past the 300 ms guard, while each gap stays far
    // below it. The call that brings the count to 0 returns false, yet its "x" is still sent,
    // which gives twelve in all.
    auto left = std::make_shared<int>(12);
    r.stream = [left](std::string& out) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      out = "x";
      return --*left > 0;
    };
    return r;
  });
  kit.server->route("GET", "/silent", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(200, "never");
    r.hold = "silent";
    return r;
  });
  HttpTestSeam seam;
  // Shortens the guard so that the test need not wait for the client's normal limit.
  seam.stall_limit = std::chrono::milliseconds(300);
  auto http = client({}, &seam);
  ASSERT_TRUE(http);
  std::string body;
  ASSERT_THAT(get(*http, kit.server->base_url() + "/drip", &body), IsOk());
  EXPECT_EQ(body, std::string(12, 'x'));
  EXPECT_THAT(get(*http, kit.server->base_url() + "/silent"),
              ErrorIs(ErrorKind::timeout, HasSubstr("sent nothing")));
  // A statement that may run silently is waited for.
  kit.server->route("GET", "/working", [](const fh::Request&) {
    fh::Reply r = fh::Reply::text(200, "done");
    r.delay = std::chrono::milliseconds(900);
    return r;
  });
  HttpRequest working;
  working.url = kit.server->base_url() + "/working";
  // The answer takes 900 ms, three times the guard, so without this flag the request would end as
  // stalled.
  working.wait_while_alive = true;
  ASSERT_THAT(http->send_text(working, body), IsOk());
  EXPECT_EQ(body, "done");
  // A limit of the request's own replaces the guard.
  HttpRequest r;
  r.url = kit.server->base_url() + "/silent";
  // Three times the guard as well: if the guard still applied it would fire first, with its "sent
  // nothing" text, which the matcher below rules out.
  r.timeout = std::chrono::milliseconds(900);
  EXPECT_THAT(http->send_text(r, body),
              ErrorIs(ErrorKind::timeout, Not(HasSubstr("sent nothing"))));
  kit.server->release("silent");
}

TEST(HttpClient, ControlCharactersInHeadersAreRefusedBeforeSending) {
  Kit kit(fh::Options{});
  auto http = client({});
  ASSERT_TRUE(http);
  // The value with a NUL is built with its length, since a plain literal would end at the NUL and
  // leave only "a".
  for (std::string value : {std::string("a\nX-Injected: 1"), std::string("a\rb"),
                            std::string("a\0b", 3), std::string("a\x01")}) {
    HttpRequest r;
    r.url = kit.server->base_url() + "/";
    r.headers.push_back({"Authorization", value});
    std::string body;
    // The error names the header, so the caller can tell which one was refused.
    EXPECT_THAT(http->send_text(r, body),
                ErrorIs(ErrorKind::invalid_input, HasSubstr("Authorization")));
  }
  HttpRequest tab;
  tab.url = kit.server->base_url() + "/";
  tab.method = "GE T";
  std::string body;
  EXPECT_THAT(http->send_text(tab, body),
              ErrorIs(ErrorKind::invalid_input, "`GE T` is not an HTTP method."));
  // Five refused requests and not one connection: the checks run before a socket is opened.
  EXPECT_EQ(kit.server->connections_accepted(), 0u);
}

TEST(HttpClient, FailureTextsMaskTheSessionsSecrets) {
  // libcurl's name-check failure quotes the host, which here holds the secret.
  const zv::testing::TestPki& pki = zv::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  Kit misnamed(tls_kit(pki.misnamed_cert, pki.misnamed_key));
  HttpTestSeam seam;
  // The secret is part of the host name itself, and the entry leads that name to a server whose
  // certificate is for another. The failing name check then produces a text that would quote the
  // secret.
  seam.connect_to.push_back("tok3n-value.test:443:127.0.0.1:" +
                            std::to_string(misnamed.server->port()));
  HttpClientOptions o;
  o.tls = TlsCheck::forced;
  o.tls_files.ca_file = pki.ca;
  o.secrets = {"tok3n-value"};
  auto http = client(o, &seam);
  ASSERT_TRUE(http);
  auto r = get(*http, "https://tok3n-value.test/");
  // This has to be an ASSERT, because the next line reads the error and a successful result has
  // none.
  ASSERT_THAT(r, ErrorIs(ErrorKind::tls, HasSubstr("***")));
  EXPECT_THAT(r.error().message, Not(HasSubstr("tok3n-value")));
}

TEST(HttpClient, NoLogLineCarriesTheAuthorizationValue) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", ring);
  capture->set_level(spdlog::level::trace);
  // The default logger is swapped before the server and the client are built, so lines written
  // during their construction are captured too.
  spdlog::set_default_logger(capture);
  Kit kit(fh::Options{});
  auto http = client({});
  ASSERT_TRUE(http);
  const std::string secret = "Bearer s3cret-bearer-value";
  // One request reaches the kit and the other goes to a port where no server is expected, so the
  // log lines of a success and of a failure are both looked at. The results themselves do not
  // matter here.
  for (const std::string& url :
       {kit.server->base_url() + "/", std::string("http://127.0.0.1:1/")}) {
    HttpRequest r;
    r.url = url;
    r.headers.push_back({"Authorization", secret});
    std::string body;
    (void)http->send_text(r, body);
  }
  spdlog::set_default_logger(previous);
  // Shows that the header really was sent; without this, its absence from the log would prove
  // little.
  EXPECT_EQ(kit.server->transcript().at(0).header("Authorization"), secret);
  for (const std::string& line : ring->last_formatted())
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
}

TEST(HttpClient, BodiesMethodsAndHeaders) {
  Kit kit(fh::Options{});
  // The answer is the method, a space and the body, so an empty body leaves a trailing space, as
  // in "GET ".
  kit.server->route("*", "/echo", [](const fh::Request& req) {
    return fh::Reply::text(200, req.method + " " + req.body);
  });
  auto http = client({});
  ASSERT_TRUE(http);
  // The second case matters most: libcurl turns a request into a POST when it is given a body, so
  // the client has to keep the method as GET.
  const struct {
    std::string method, body, answer;
  } cases[] = {{"GET", "", "GET "},
               {"GET", "{\"query\":1}", "GET {\"query\":1}"},
               {"POST", "", "POST "},
               {"PUT", "x", "PUT x"},
               {"DELETE", "", "DELETE "}};
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = kit.server->base_url() + "/echo?b=2&a=1";
    r.body = c.body;
    std::string body;
    ASSERT_THAT(http->send_text(r, body), IsOk()) << c.method;
    EXPECT_EQ(body, c.answer);
  }
  const auto seen = kit.server->transcript();
  ASSERT_FALSE(seen.empty());
  // The pairs must arrive in the order they were written, b before a, neither sorted nor merged.
  EXPECT_EQ(seen[0].query,
            (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", "1"}}));
  // No form content type or 100-continue that we did not ask for; one kept-alive connection.
  EXPECT_EQ(seen[3].header("Content-Type"), std::nullopt);
  // Entry 3 is the PUT with body "x", the fourth case in the table. libcurl adds a form content
  // type by itself to a body sent from memory, so its absence has to be arranged by the client.
  EXPECT_EQ(seen[3].header("Expect"), std::nullopt);
  EXPECT_EQ(kit.server->connections_accepted(), 1u);
  HttpRequest head;
  head.method = "HEAD";
  head.url = kit.server->base_url() + "/missing";
  std::string body;
  // An answer to HEAD has no body to wait for. The 404 is still a successful result: an HTTP error
  // status is left for the caller to judge.
  auto missing = http->send_text(head, body);
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpClient, PathSegmentsAreEncoded) {
  // keep lists extra characters that stay as they are, so "*" survives in "logs-*". Other text is
  // escaped byte by byte: "é" is two bytes in UTF-8 and becomes %C3%A9. Dots are escaped too
  // unless keep names them.
  const struct {
    std::string_view in, keep, out;
  } cases[] = {{".", "", "%2E"},           {"..", "", "%2E%2E"},           {"a/b", "", "a%2Fb"},
               {"logs-*", "*,", "logs-*"}, {"a b?c#", "", "a%20b%3Fc%23"}, {"é", "", "%C3%A9"},
               {"...", "", "%2E%2E%2E"}};
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in, c.keep), c.out) << c.in;
  // A name that must stay one segment may not be a step in the path.
  for (std::string_view dot : {".", ".."}) EXPECT_FALSE(checked_path_segment(dot, ".")) << dot;
  // With dots kept, "." and ".." would be read as path steps and are refused, while three dots are
  // an ordinary name and pass unchanged.
  EXPECT_EQ(*checked_path_segment("...", "."), "...");
  EXPECT_EQ(*checked_path_segment("a/b"), "a%2Fb");
}

// The body is reserved from the stated length, never past the request's cap,
// and an absent or unreadable length reserves nothing.
TEST(HttpClient, TheAnswerIsReservedFromItsLengthUpToTheCap) {
  // parsed is what content_length must return, and reserved is the least capacity expected, with
  // nullopt meaning untouched. The long row of nines does not fit in 64 bits and counts as
  // unreadable, whereas "0" is a valid length.
  const struct {
    std::optional<std::string> length;
    std::optional<std::size_t> parsed, reserved;
  } cases[] = {{std::nullopt, std::nullopt, std::nullopt},
               {"", std::nullopt, std::nullopt},
               {"abc", std::nullopt, std::nullopt},
               {"-5", std::nullopt, std::nullopt},
               {"99999999999999999999999", std::nullopt, std::nullopt},
               {"0", 0, 0},
               {"3000", 3000, 3000},
               {"1000000", 1'000'000, 4096}};
  HttpRequest request;
  request.max_answer_bytes = 4096;
  for (const auto& c : cases) {
    HttpResponse head;
    head.headers.push_back({"Content-Type", "text/plain"});
    // The name is in lower case on purpose of the lookup, which has to find it in any case.
    if (c.length) head.headers.push_back({"content-length", *c.length});
    EXPECT_EQ(head.content_length(), c.parsed) << c.length.value_or("(none)");
    std::string body;
    // An empty string may already have some built-in capacity, so "nothing reserved" is compared
    // with this value and not with 0.
    const std::size_t untouched = body.capacity();
    reserve_answer(body, head, request);
    if (c.reserved) {
      EXPECT_GE(body.capacity(), *c.reserved) << *c.length;
      // reserve may round up, so the capacity is only bounded: for a stated 1000000 and a cap of
      // 4096 it must be at least 4096 but stay below the stated length.
      EXPECT_LT(body.capacity(), 1'000'000u) << *c.length;
    } else {
      EXPECT_EQ(body.capacity(), untouched) << c.length.value_or("(none)");
    }
  }
}

// None of the four modes checked here gives forced. It counts as verifying, in line with the TLS
// test above, where it refuses a self-signed certificate, while encrypt_only accepts one.
TEST(HttpClient, TlsCheckOfEachMode) {
  EXPECT_EQ(tls_check_for(core::SslMode::disable), TlsCheck::none);
  EXPECT_EQ(tls_check_for(core::SslMode::require), TlsCheck::encrypt_only);
  EXPECT_EQ(tls_check_for(core::SslMode::verify_ca), TlsCheck::chain);
  EXPECT_EQ(tls_check_for(core::SslMode::verify_full), TlsCheck::chain_and_name);
  EXPECT_FALSE(tls_check_verifies(TlsCheck::encrypt_only));
  EXPECT_TRUE(tls_check_verifies(TlsCheck::forced));
}

}  // namespace
}  // namespace zv::engines::common

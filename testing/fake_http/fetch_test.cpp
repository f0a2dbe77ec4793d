// The kit speaks HTTP/1.1 as a real server does when Node's own fetch, with no
// package, reads a chunked, a gzip and a kept-alive answer from it over TLS.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "testing/fake_http/fake_http.h"
#include "testing/own_temp.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_http {
namespace {

// Node runs as a child process and prints one JSON array, so the client's view is checked from its
// output and the server's view from its transcript.
TEST(FakeHttpFetch, ChunkedGzipAndKeptAlive) {
  const TestPki& pki = test_pki();
  ASSERT_TRUE(pki.ok);
  Options o;
  // Both files must be set for the server to speak TLS; left empty, it would serve plain HTTP and
  // the https address below would fail.
  o.cert_file = pki.cert;
  o.key_file = pki.key;
  std::string error;
  auto server = Server::start(o, &error);
  ASSERT_TRUE(server) << error;
  // At 4096 bytes a chunk this body takes 24 full chunks (98,304 bytes) and a last one of 1,696,
  // so the client has to join many pieces.
  const std::string text(100'000, 'z');
  server->route("GET", "/chunked", [&](const Request&) {
    Reply r = Reply::text(200, text);
    r.chunked = true;
    r.chunk_bytes = 4096;
    return r;
  });
  server->route("GET", "/gzip", [&](const Request&) {
    Reply r = Reply::json(200, "{\"hits\":" + std::to_string(text.size()) + "}");
    r.gzip = true;
    return r;
  });
  server->route("POST", "/echo", [](const Request& req) { return Reply::text(201, req.body); });

  const std::string script = zv::testing::own_temp_folder() + "/zv-fetch-test.mjs";
  // The stream is a temporary, closed at the end of this statement, so the script is flushed to
  // disk before Node opens it.
  std::ofstream(script) << R"(
const base = process.argv[2];
const out = [];
const a = await fetch(base + '/chunked');
out.push(a.status, a.headers.get('transfer-encoding'), (await a.text()).length);
const b = await fetch(base + '/gzip');
out.push(b.headers.get('content-encoding'), (await b.json()).hits);
const c = await fetch(base + '/echo', {method: 'POST', body: 'ping'});
out.push(c.status, await c.text());
const d = await fetch(base + '/nowhere');
out.push(d.status);
console.log(JSON.stringify(out));
)";
  // NODE_EXTRA_CA_CERTS adds the test CA to the ones Node trusts. The address says localhost
  // instead of using base_url(), because a client sends SNI for a host name but not for an IP
  // address, and server_name is checked below. Standard error joins the output so that a failed
  // run shows its reason.
  const std::string cmd = "NODE_EXTRA_CA_CERTS='" + pki.ca + "' '" + node_binary() + "' '" +
                          script + "' 'https://localhost:" + std::to_string(server->port()) +
                          "' 2>&1";
  const std::string output = run_capture(cmd);
  EXPECT_NE(output.find("[200,\"chunked\",100000,\"gzip\",100000,201,\"ping\",404]"),
            std::string::npos)
      << output;
  const auto seen = server->transcript();
  // Fatal on a mismatch, since the checks below index into the transcript.
  ASSERT_EQ(seen.size(), 4u);
  // Node's pool hands a connection back a moment after its answer ends, so a
  // request sent at once may open a second one; kept alive, each carries two.
  std::map<std::size_t, int> per_connection;
  for (const auto& r : seen) ++per_connection[r.connection];
  // Fewer than four connections for four requests means at least one was reused, so some
  // connection carried two or more.
  EXPECT_LT(server->connections_accepted(), seen.size());
  EXPECT_GE(std::max_element(per_connection.begin(), per_connection.end(),
                             [](auto& a, auto& b) { return a.second < b.second; })
                ->second,
            2);
  // The script awaits each answer before its next fetch, so the transcript keeps the script's
  // order and index 2 is the POST.
  EXPECT_EQ(seen[2].body, "ping");
  EXPECT_EQ(seen[0].server_name, "localhost");
}

TEST(FakeHttpFetch, ARequestHeadPastTheServersLimitIsRefused) {
  const std::string script = zv::testing::own_temp_folder() + "/zv-head-limit-test.mjs";
  // The padding sits in the query, which routing ignores, so one route for "/" serves every size
  // while the request line grows.
  std::ofstream(script) << R"(
const out = [];
for (const size of [1000, 100000, 2000000]) {
  try {
    const r = await fetch(process.argv[2] + '/?p=' + 'x'.repeat(size));
    out.push(r.status);
  } catch (e) {
    out.push('refused');
  }
}
console.log(JSON.stringify(out));
)";
  // With the default 8 KiB only the 1,000-byte query fits; with 1 MiB (1,048,576) the 100,000-byte
  // one fits too and 2,000,000 does not. A connection that just ends makes fetch throw, which the
  // script records as "refused", while a 400 is an ordinary answer to fetch and shows as its
  // number.
  const struct {
    std::size_t limit;
    std::optional<int> refusal;
    const char* want;
  } cases[] = {{Options{}.head_limit, std::nullopt, R"([200,"refused","refused"])"},
               {1024 * 1024, std::nullopt, R"([200,200,"refused"])"},
               {1024 * 1024, 400, R"([200,200,400])"}};
  for (const auto& c : cases) {
    Options o;
    o.head_limit = c.limit;
    o.head_refusal_status = c.refusal;
    auto server = Server::start(o);
    ASSERT_TRUE(server);
    server->route("GET", "/", [](const Request&) { return Reply::text(200, "ok"); });
    const std::string output =
        run_capture("'" + node_binary() + "' '" + script + "' '" + server->base_url() + "' 2>&1");
    EXPECT_NE(output.find(c.want), std::string::npos) << c.limit << ": " << output;
  }
}

// Opens a plain connection to `port` and sends a GET of `path`; the socket.
int send_get(std::uint16_t port, std::string_view path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  const std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the test process. A partial send counts as failure.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
    return -1;
  // The caller owns the socket and must close it; the hang-up test uses that close as its event.
  return fd;
}

// Waits (bounded, a guard against a hang) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tried at least once before the limit is looked at.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// With gzip_answers, as behind a compressing relay: a whole answer to a
// request that accepts gzip goes compressed, its Content-Length the
// compressed body's; any other request gets the body as it is.
TEST(FakeHttpGzipAnswers, CompressWhatTheRequestAccepts) {
  Options o;
  o.gzip_answers = true;
  auto server = Server::start(o);
  ASSERT_TRUE(server);
  const std::string body(20'000, 'a');
  server->route("GET", "/", [&](const Request&) { return Reply::text(200, body); });
  // The answer is compared with this byte for byte, so the server's compression has to give the
  // same output as gzip().
  const std::string compressed = gzip(body);
  // A weight of q=0 refuses a coding even though it is named, and "*" accepts gzip without naming
  // it.
  const struct {
    const char* accept;  // the Accept-Encoding line, "" for none
    bool gzipped;
  } cases[] = {{"", false},
               {"Accept-Encoding: gzip\r\n", true},
               {"Accept-Encoding: deflate, gzip;q=0.5\r\n", true},
               {"Accept-Encoding: *\r\n", true},
               {"Accept-Encoding: gzip;q=0\r\n", false},
               {"Accept-Encoding: br\r\n", false}};
  for (const auto& c : cases) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Asking for close makes the server end the connection after its answer. The read loop below
    // runs until the end of the stream, and on a kept-alive connection it would wait for more.
    const std::string head = std::string("GET / HTTP/1.1\r\nHost: localhost\r\n") + c.accept +
                             "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.accept;
    // Headers are looked for in the head alone, so body bytes cannot match by chance.
    const std::string got_head = answer.substr(0, end);
    const std::string& want = c.gzipped ? compressed : body;
    EXPECT_EQ(got_head.find("Content-Encoding: gzip") != std::string::npos, c.gzipped) << c.accept;
    EXPECT_NE(got_head.find("Content-Length: " + std::to_string(want.size())), std::string::npos)
        << c.accept << got_head;
    EXPECT_EQ(answer.substr(end + 4), want) << c.accept;
  }
}

// A client that hangs up is seen by the handler serving it, and ends a hold
// that a hang-up ends: nothing is answered and the hold is no longer counted.
TEST(FakeHttpHangUp, EndsItsHoldAndIsSeenByItsHandler) {
  auto server = Server::start(Options{});
  ASSERT_TRUE(server);
  // Atomic because the handler writes it on a server thread while the test runs on its own.
  std::atomic<bool> seen{false};
  server->route("GET", "/held", [](const Request&) {
    Reply r = Reply::text(200, "never sent");
    // Nothing releases this name, so during the test only the client's hang-up can end the hold.
    r.hold = "never released";
    r.hold_until_hang_up = true;
    return r;
  });
  server->route("GET", "/watched", [&](const Request& req) {
    // Keeps the request in flight until the hang-up is noticed; after 20 seconds it gives up and
    // stores false.
    seen = eventually([&] { return req.hung_up(); });
    return Reply::text(200, "nobody reads this");
  });
  for (const char* path : {"/held", "/watched"}) {
    const int fd = send_get(server->port(), path);
    ASSERT_GE(fd, 0) << path;
    // The request must have arrived before the socket closes; otherwise the wait for zero in
    // flight could succeed before the server had even read it.
    ASSERT_TRUE(eventually([&] { return server->requests_in_flight() == 1; })) << path;
    if (std::string_view(path) == "/held") {
      // Being in flight does not yet mean being held: waiting for the count makes the hang-up hit
      // the hold itself.
      ASSERT_TRUE(eventually([&] { return server->answers_held() == 1; }));
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return server->requests_in_flight() == 0; })) << path;
    EXPECT_EQ(server->answers_held(), 0u) << path;
  }
  EXPECT_TRUE(seen) << "the handler never saw its client hang up";
}

}  // namespace
}  // namespace zv::testing::fake_http

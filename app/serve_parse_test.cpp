// Serve mode in process: a large body is parsed away from the transport's one
// thread, so every other request goes on meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/app.h"
#include "app/events.h"
#include "app/router.h"
#include "app/runtime.h"
#include "app/serve.h"
#include "core/json/json.h"

namespace zv::app {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Answer {
  unsigned status = 0;
  std::string body;
};

// Blocks until the whole answer is read. Each call has its own io_context and connection, so calls
// may overlap on different threads; a network error throws, and under std::async it resurfaces at
// get().
Answer post(const std::string& port, const std::string& token, const std::string& command,
            std::string body) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve("127.0.0.1", port));
  http::request<http::string_body> req{http::verb::post, "/__zv/ipc/" + command, 11};
  // Must name the served address with its port, or the request is refused with 403.
  req.set(http::field::host, "127.0.0.1:" + port);
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), res.body()};
}

// A guard against a hang, not a measure.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(ServeParse, ASmallRequestAnswersWhileALargeBodyIsBeingParsed) {
  // mkdtemp fills in the X's in place, hence a writable array. A fresh directory matters because
  // the ready file is created exclusively.
  char tmpl[] = "/tmp/zv-serve-parse-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  Runtime runtime(4, 1);
  App app;
  app.runtime = &runtime;
  Router router(app);
  EventHub events;

  constexpr std::size_t kLarge = 32u * 1024 * 1024;
  std::promise<void> parsing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServeOptions options;
  options.ready_file = (dir / "ready.json").string();
  // Holds only the large body: its 12-byte prefix, 32 MiB of padding and 2-byte ending exceed
  // kLarge yet fit the 64 MiB cap, while the 2-byte "{}" returns at once. A second large body
  // would make set_value throw.
  options.before_parse = [&, released](std::size_t bytes) {
    if (bytes < kLarge) return;
    parsing.set_value();
    released.wait();
  };
  std::atomic<bool> serving{true};
  std::thread server([&] {
    run_serve(options, router, events);
    serving.store(false);
  });
  // However the test ends: the held parse goes on, the server stops (it stops
  // on SIGTERM) and its thread is joined.
  struct Stop {
    std::promise<void>& release;
    std::thread& server;
    std::atomic<bool>& serving;
    bool released = false;
    void let_go() {
      // A promise can be set only once; the flag lets the destructor call this again after the
      // test has.
      if (!released) release.set_value();
      released = true;
    }
    ~Stop() {
      // Release comes before the join, which could otherwise wait on a parse that never ends.
      let_go();
      // Skipped once run_serve has returned, as SIGTERM could then end the whole test process.
      if (serving.load()) std::raise(SIGTERM);
      server.join();
    }
  } stop{release, server, serving};

  std::string port, token;
  // Polls for roughly 30 seconds (3000 tries, 10 ms apart). A missing or half-written file doesn't
  // parse to an object and is simply tried again.
  for (int i = 0; i < 3000 && token.empty(); ++i) {
    std::ifstream in(dir / "ready.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = core::json::parse(ss.str());
    if (v && v->is_object()) {
      const std::string url = v->find("url")->as_string();
      // The options leave port at 0, so the real one is taken from after the last colon: a url
      // ending in ":4321" gives "4321".
      port = url.substr(url.rfind(':') + 1);
      token = v->find("token")->as_string();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_FALSE(token.empty());

  std::string large = R"({"padding":")";
  large.append(kLarge, 'x');
  large += R"("})";
  auto big = std::async(std::launch::async,
                        [&] { return post(port, token, "app_info", std::move(large)); });
  // Taking the future after the request has started loses nothing, since the promise keeps its
  // value.
  std::future<void> parse_started = parsing.get_future();
  ASSERT_TRUE(ready(parse_started));

  // The large body is held in its parse: the small request answers anyway.
  auto small = std::async(std::launch::async, [&] { return post(port, token, "app_info", "{}"); });
  // Stored rather than asserted here: a failed assertion would return while the parse is held, and
  // the std::async futures, destroyed before stop, would block in their destructors.
  const bool small_answered = ready(small);
  stop.let_go();
  ASSERT_TRUE(small_answered) << "the small request waited for the large body's parse";
  Answer a = small.get();
  EXPECT_EQ(a.status, 200u) << a.body;
  ASSERT_TRUE(ready(big));
  Answer b = big.get();
  EXPECT_EQ(b.status, 200u) << b.body.substr(0, 200);
  // The padding must not change the answer.
  EXPECT_EQ(b.body, a.body);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace zv::app

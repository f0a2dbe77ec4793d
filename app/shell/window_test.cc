// The real window under a virtual display (ctest runs it through xvfb-run),
// loaded from the module as the program loads it: its size and title, the page rendered on the app origin, commands and shell
// operations over ipc:, events into the page, and the refusals.
#include "app/shell/window.h"
#include "app/shell/window_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>

#include <glib.h>

namespace zv::app::shell {
namespace {

// Out of line: g++ 12 warns falsely about comparing a moved-in string with a
// four-byte literal once it inlines the comparison.
[[gnu::noinline]] bool same(const std::string& a, std::string_view b) { return a == b; }

// Runs asynchronous steps one after another on the main loop.
class Steps {
 public:
  using Next = std::function<void()>;
  void add(std::function<void(Next)> step) { steps_.push_back(std::move(step)); }
  void run() {
    if (steps_.empty()) return;
    auto step = std::move(steps_.front());
    steps_.pop_front();
    step([this] { run(); });
  }

 private:
  std::deque<std::function<void(Next)>> steps_;
};

// Re-evaluates `script` until it yields something other than null, a bounded
// number of times.
void poll(WindowProbe& p, std::string script, int tries, std::function<void(std::string)> done) {
  p.eval(script, [&p, script, tries, done](bool ok, std::string v) {
    if ((ok && !same(v, "null")) || tries <= 0) return done(ok ? v : "error: " + v);
    g_timeout_add_once(100, [](gpointer data) {
      auto* f = static_cast<std::function<void()>*>(data);
      (*f)();
      delete f;
    }, new std::function<void()>([&p, script, tries, done] { poll(p, script, tries - 1, done); }));
  });
}

struct Seen {
  std::pair<int, int> size;
  std::string title, brand, echo, version, message_box, event, csp, nav_address, opened, sizes;
  std::int64_t pixel = -2;
};

TEST(ShellWindow, OpensThePageAndGuardsIt) {
  std::function<void(std::string_view, const std::string&)> listener;
  CommandPort port;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> invoked_on_main{0};
  port.invoke = [&](std::string name, std::string body, bool, CommandPort::Done done) {
    // Bodies are read and handed over off the main thread.
    if (std::this_thread::get_id() == main_thread) ++invoked_on_main;
    if (same(name, "size")) {
      done(true, std::to_string(body.size()));
      return true;
    }
    if (!same(name, "echo")) return false;
    std::thread([body = std::move(body), done = std::move(done)] { done(true, body); }).detach();
    return true;
  };
  port.not_found = [](std::string_view name) { return "\"Command " + std::string(name) + " not found\""; };
  port.subscribe = [&listener](auto l) {
    listener = std::move(l);
    return std::function<void()>([] {});
  };

  const char* artifacts = std::getenv("ZV_TEST_ARTIFACTS");
  std::filesystem::path out = artifacts ? artifacts : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(out);
  Seen seen;
  Steps steps;
  WindowOptions options;
  options.on_page_loaded = [&](WindowProbe& p) {
    steps.add([&](Steps::Next next) {
      poll(p, "const b = document.querySelector('.brand'); return b && b.offsetWidth > 0 ? b.textContent : null;",
           100, [&, next](std::string v) { seen.brand = v; next(); });
    });
    steps.add([&](Steps::Next next) {
      p.eval(R"(const r = await fetch('ipc://localhost/echo', {method: 'POST', headers: {'Content-Type':
               'application/json'}, body: '{"a":[1,"<\/script>"]}'}); return r.status + ' ' + await r.text();)",
             [&, next](bool, std::string v) { seen.echo = v; next(); });
    });
    steps.add([&](Steps::Next next) {
      // Bodies up to the cap arrive whole; one byte more is refused unread.
      p.eval(R"(const cap = 64 * 1024 * 1024, out = [];
               for (const n of [0, cap, cap + 1]) {
                 const r = await fetch('ipc://localhost/size', {method: 'POST', headers: {'Content-Type':
                   'application/octet-stream'}, body: new Uint8Array(n)});
                 out.push(r.status + ' ' + await r.text());
               }
               return out.join('|');)",
             [&, next](bool, std::string v) { seen.sizes = v; next(); });
    });
    steps.add([&](Steps::Next next) {
      p.eval(R"(const a = await fetch('ipc://localhost/shell/app:version', {method: 'POST'});
               const b = await fetch('ipc://localhost/shell/dialog:message', {method: 'POST'});
               const c = await fetch('ipc://localhost/nope', {method: 'POST'});
               return [a.status, await a.json(), b.status, c.status, await c.json()].join('|');)",
             [&, next](bool, std::string v) { seen.version = v; next(); });
    });
    steps.add([&](Steps::Next next) {
      p.eval("window.__seen = []; const f = window.__zvEmit; window.__zvEmit = (n, d) => { window.__seen.push([n, d]);"
             " return f && f(n, d); }; return 1;",
             [&, next](bool, std::string) {
               std::thread([&] { listener("test-event", R"({"text":"q\"'</script>\u2028x"})"); }).join();
               poll(p, "return window.__seen.length ? JSON.stringify(window.__seen[0]) : null;", 50,
                    [&, next](std::string v) { seen.event = v; next(); });
             });
    });
    steps.add([&](Steps::Next next) {
      p.eval(R"(const v = new Promise((ok) => document.addEventListener('securitypolicyviolation',
                 (e) => ok(e.violatedDirective), {once: true}));
               fetch('http://127.0.0.1:9/').catch(() => {});
               return await v;)",
             [&, next](bool, std::string v) { seen.csp = v; next(); });
    });
    steps.add([&](Steps::Next next) {
      p.eval("const w = window.open('http://example.test/'); location.href = 'http://127.0.0.1:9/x';"
             " return w === null ? 'null' : 'window';",
             [&, next](bool, std::string v) {
               seen.opened = v;
               // Let a refused navigation (if any) settle before reading the address.
               poll(p, "return document.readyState === 'complete' ? location.href : null;", 20,
                    [&, next](std::string) { next(); });
             });
    });
    steps.add([&](Steps::Next next) {
      seen.nav_address = p.page_address();
      seen.size = p.window_size();
      seen.title = p.window_title();
      p.snapshot(out / "shell-window.png", 1430, 700, [&, next](std::int64_t rgb) {
        seen.pixel = rgb;
        next();
      });
    });
    steps.add([&](Steps::Next) { p.quit(0); });
    steps.run();
  };

  auto module = load_window_module(ZV_WINDOW_MODULE);
  ASSERT_TRUE(module.has_value()) << module.error().message;
  ASSERT_TRUE((*module)->display_available());
  AppContext ctx = build_app_context(embedded_asset_table());
  ASSERT_EQ((*module)->run_window(ctx, port, options), 0);

  EXPECT_EQ(seen.size, std::make_pair(1440, 900));
  EXPECT_EQ(seen.title, "Zorvantis");
  EXPECT_EQ(seen.brand, "\"Zorvantis\"");
  EXPECT_EQ(seen.echo, R"("200 {\"a\":[1,\"</script>\"]}")");
  EXPECT_EQ(seen.sizes, R"("200 0|200 67108864|413 \"The request body is over 64 MiB.\"")");
  EXPECT_EQ(invoked_on_main.load(), 0);
  EXPECT_EQ(seen.version, R"("200|0.3.2|403|404|Command nope not found")");
  // The payload arrives intact: quotes, a closing script tag and U+2028.
  EXPECT_EQ(seen.event, R"("[\"test-event\",{\"text\":\"q\\\"'</script>)" "\u2028" R"(x\"}]")");
  EXPECT_EQ(seen.csp, "\"connect-src\"");
  EXPECT_EQ(seen.opened, "\"null\"");
  EXPECT_EQ(seen.nav_address.substr(0, 9), "zv://app/");
  EXPECT_EQ(seen.pixel, 0x1c1e22);
}

}  // namespace
}  // namespace zv::app::shell

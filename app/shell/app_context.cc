/*
 * Fills one AppContext record from constants compiled into the program and returns it by value.
 * start_app_context keeps a ThreadResult on its own stack, context_thread runs build_app_context
 * and leaves the record there, and the starter moves it out after the join. The build parses the
 * version text with parse_semver and draws the window icon pixel by pixel. The record holds only a
 * pointer to the asset table, so the table must outlive it.
 */
#include "app/shell/app_context.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace zv::app::shell {
namespace {

// The message in start_app_context spells this size out, so the two change together.
constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

// The update feed and the key its packages are signed with (minisign, Base64 of
// the two-line public-key text). The Linux build answers "no update" itself.
constexpr std::string_view kUpdaterSettings =
    R"({"endpoints":["https://releases.zorvantis.app/latest/download/latest.json"],)"
    R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVBQjlFMzcyRjI4QTQ2MzEKUldReFJvcnljdU81V3B5cWx3T3FRMlNlRHZJK0RaWnN0OE9HaFdQV29LbEZaVGpZWFZ4RzU0N0kK"})";

// from_chars into an unsigned type takes no sign and reports a value above 64 bits as an error;
// the pointer test then rejects leftover text. "0" and "12" pass, while "", "01" and "1x" fail.
// After a failure `out` may already be changed: "1x" stores 1 first.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A 16 x 16 mark: a rounded square in the window's accent with a light "Z".
std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> make_icon() {
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> px{};
  constexpr int n = static_cast<int>(kWindowIconSide);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Four bytes a pixel, row by row: the pixel at x 3, y 2 starts at (2 * 16 + 3) * 4 = 140.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
      bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
      // Rows 3 and 12 are the bars; the diagonal x = 15 - y joins them from (11, 4) down to (4,
      // 11).
      bool z = (y == 3 && x >= 3 && x <= 12) || (y == 12 && x >= 3 && x <= 12) || (y > 3 && y < 12 && x == 15 - y);
      // Skipped corners keep the zeros from the initialiser, alpha included, so they are fully
      // transparent.
      if (corner) continue;
      p[0] = z ? 0xf2 : 0x3b;
      p[1] = z ? 0xf4 : 0x82;
      p[2] = z ? 0xf8 : 0xf6;
      p[3] = 0xff;
    }
  }
  return px;
}

// Shared without a lock: the starter fills it before the thread exists and reads it only after the
// join.
struct ThreadResult {
  const AssetTable* assets = nullptr;
  std::unique_ptr<AppContext> context;
};

// An exception leaving a thread's start function would end the process through std::terminate. It
// is caught here instead, and an empty context tells the starter that the build failed.
void* context_thread(void* arg) {
  auto* r = static_cast<ThreadResult*>(arg);
  try {
    r->context = std::make_unique<AppContext>(build_app_context(*r->assets));
  } catch (const std::exception&) {
    r->context.reset();
  }
  return nullptr;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain a '-' itself: "1.2.3+a-b" has the build
  // "a-b" and no pre-release part.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  auto semver = parse_semver(kVersion);
  if (!semver) std::abort();  // the built-in text always parses
  c.semver = std::move(*semver);
  c.identifier = std::string(kAppIdentifier);
  c.package_name = std::string(kPackageName);
  c.description = "Zorvantis \u2014 a fast, safe desktop database client.";
  // One window, described entirely by the member defaults of MainWindowConfig.
  c.windows.emplace_back();
  c.content_security_policy = std::string(window_content_security_policy());
  c.front_end_dist = "../dist";
  c.dev_url = "http://localhost:1420/";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins.emplace("updater", std::string(kUpdaterSettings));
  c.window_icon = make_icon();
  c.assets = &assets;
  c.permissions = ShellAllowList::build();
  c.app_commands_listed = false;
  return c;
}

AppContext start_app_context(const AssetTable& assets) {
  ThreadResult result{&assets, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool made = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, context_thread, &result) == 0;
  pthread_attr_destroy(&attr);
  if (!made) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  // `result` lives in this stack frame, so the thread must be finished before the function reads
  // it or returns.
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fputs("error: the application context failed during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*result.context);
}

}  // namespace zv::app::shell

// The editor's costs: shaping and rendering a 100000-row reply, and paging a
// 1M-element LRANGE through execute and fetch_more beside hiredis's own
// blocking client reading the same LRANGE. The paging pair needs the Redis
// of scripts/start-test-peers (ZV_REDIS_HOST, _PORT, _PASSWORD); without it
// those two report an error and the rest still runs.
//
// The key browser's scan of a million keys, through the session, through the
// program in serve mode (keys_scan over its HTTP command channel, with the
// saved password in the keyring peer) and through hiredis doing the same SCAN
// with TYPE and PTTL pipelined; the serve road takes turns with hiredis and
// reports its median over hiredis's as `x_hiredis`. Beside them, for the
// floor: hiredis with each next SCAN sent in the page's pipeline
// (`hiredis_ahead_ms`) and the CPU the server itself spent on our walk
// (`server_cpu_ms`, from INFO cpu), which no client can go under. The fixed
// cost of one serve-mode call is keys_count beside hiredis's DBSIZE.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/conn_config.h"
#include "engines/redis/render.h"
#include "engines/redis/session.h"
#ifdef ZV_ZORVANTIS_BINARY
#include "testing/serve_client.h"
#endif

namespace {

using namespace zv::engines::redis;

Reply hundred_thousand() {
  std::vector<Reply> items;
  items.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) items.push_back(Reply::of_bulk("member:" + std::to_string(i)));
  return Reply::of_array(std::move(items));
}

void BM_ReplyGrid100k(benchmark::State& state) {
  const Reply r = hundred_thousand();
  for (auto _ : state)
    benchmark::DoNotOptimize(reply_grid({"LRANGE", "k", "0", "-1"}, r, 262144, 32));
}
BENCHMARK(BM_ReplyGrid100k)->Unit(benchmark::kMillisecond);

void BM_RenderReplyText100k(benchmark::State& state) {
  const Reply r = hundred_thousand();
  for (auto _ : state) benchmark::DoNotOptimize(render_reply_text(r));
}
BENCHMARK(BM_RenderReplyText100k)->Unit(benchmark::kMillisecond);

struct Peer {
  std::string host, password;
  int port = 0;
};

std::optional<Peer> peer() {
  const char* h = std::getenv("ZV_REDIS_HOST");
  const char* p = std::getenv("ZV_REDIS_PORT");
  const char* w = std::getenv("ZV_REDIS_PASSWORD");
  if (!h || !p || !w) return std::nullopt;
  return Peer{h, w, std::atoi(p)};
}

constexpr const char* kListKey = "zv:bench:million";

// Fills the list once per run from hiredis's client.
bool seed(const Peer& p) {
  redisContext* c = redisConnect(p.host.c_str(), p.port);
  if (!c || c->err) return false;
  freeReplyObject(redisCommand(c, "AUTH %s", p.password.c_str()));
  auto* len = static_cast<redisReply*>(redisCommand(c, "LLEN %s", kListKey));
  const bool filled = len && len->type == REDIS_REPLY_INTEGER && len->integer == 1'000'000;
  freeReplyObject(len);
  if (!filled) {
    freeReplyObject(redisCommand(c, "DEL %s", kListKey));
    for (int chunk = 0; chunk < 100; ++chunk) {
      std::vector<std::string> args = {"RPUSH", kListKey};
      for (int i = 0; i < 10'000; ++i) args.push_back(std::to_string(chunk * 10'000 + i));
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      freeReplyObject(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    }
  }
  redisFree(c);
  return true;
}

void BM_PageMillionThroughFetchMore(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed(*p)) {
    state.SkipWithError("the Redis peer is not started");
    return;
  }
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->engine = zv::core::EngineKind::redis;
  cfg->host = p->host;
  cfg->port = static_cast<std::uint16_t>(p->port);
  cfg->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = p->password;
  auto s = RedisSession::open(req);
  if (!s) {
    state.SkipWithError(s.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t rows = 0;
    auto first = (*s)->execute(std::string("LRANGE ") + kListKey + " 0 -1", {}, 100'000, 0);
    if (!first) {
      state.SkipWithError(first.error().message.c_str());
      return;
    }
    rows += first->rows.size();
    bool more = first->has_more;
    while (more) {
      auto page = (*s)->fetch_more(100'000);
      if (!page) break;
      rows += page->rows.size();
      more = page->has_more;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PageMillionThroughFetchMore)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HiredisBlockingLrangeMillion(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed(*p)) {
    state.SkipWithError("the Redis peer is not started");
    return;
  }
  redisContext* c = redisConnect(p->host.c_str(), p->port);
  freeReplyObject(redisCommand(c, "AUTH %s", p->password.c_str()));
  for (auto _ : state) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "LRANGE %s 0 -1", kListKey));
    benchmark::DoNotOptimize(r ? r->elements : 0);
    freeReplyObject(r);
  }
  redisFree(c);
}
BENCHMARK(BM_HiredisBlockingLrangeMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

// The key browser over a million keys: SCAN pages of 200 (as the window asks),
// each key's TYPE and PTTL pipelined, through the session and through hiredis.
constexpr int kScanDb = 5;
constexpr int kScanKeys = 1'000'000;
constexpr int kScanCount = 200;

redisContext* scan_client(const Peer& p) {
  redisContext* c = redisConnect(p.host.c_str(), p.port);
  if (!c || c->err) return nullptr;
  freeReplyObject(redisCommand(c, "AUTH %s", p.password.c_str()));
  freeReplyObject(redisCommand(c, "SELECT %d", kScanDb));
  return c;
}

bool seed_keys(const Peer& p) {
  redisContext* c = scan_client(p);
  if (!c) return false;
  auto* size = static_cast<redisReply*>(redisCommand(c, "DBSIZE"));
  const bool filled = size && size->type == REDIS_REPLY_INTEGER && size->integer == kScanKeys;
  freeReplyObject(size);
  if (!filled) {
    freeReplyObject(redisCommand(c, "FLUSHDB"));
    for (int i = 0; i < kScanKeys; ++i) {
      // A mix of kinds, a tenth with an expiry.
      if (i % 3 == 0) {
        redisAppendCommand(c, "HSET user:%d:h name v%d", i, i);
      } else if (i % 10 == 1) {
        redisAppendCommand(c, "SET user:%d:s v%d EX 86400", i, i);
      } else {
        redisAppendCommand(c, "SET user:%d:s v%d", i, i);
      }
      if (i % 10'000 == 9'999) {
        for (int k = 0; k < 10'000; ++k) {
          void* r = nullptr;
          if (redisGetReply(c, &r) != REDIS_OK) return false;
          freeReplyObject(r);
        }
      }
    }
  }
  redisFree(c);
  return true;
}

void BM_ScanMillionKeysThroughTheSession(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed_keys(*p)) {
    state.SkipWithError("the Redis peer is not started");
    return;
  }
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->engine = zv::core::EngineKind::redis;
  cfg->host = p->host;
  cfg->port = static_cast<std::uint16_t>(p->port);
  cfg->ssl_mode = zv::core::SslMode::disable;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = p->password;
  auto s = RedisSession::open(req);
  if (!s) {
    state.SkipWithError(s.error().message.c_str());
    return;
  }
  zv::core::KeyStore* store = (*s)->keys();
  for (auto _ : state) {
    std::size_t keys = 0;
    zv::core::ScanRequest r;
    r.database = kScanDb;
    r.pattern = "*";
    r.count = kScanCount;
    do {
      auto page = store->scan(r);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      keys += page->keys.size();
      r.cursor = page->cursor;
    } while (r.cursor);
    state.counters["keys"] = static_cast<double>(keys);
  }
}
BENCHMARK(BM_ScanMillionKeysThroughTheSession)->Unit(benchmark::kMillisecond)->Iterations(3);

// One whole scan by hiredis: SCAN pages, each key's TYPE and PTTL
// pipelined; with `next_in_pipeline` each next SCAN goes at the end of the
// page's pipeline instead of after it. The keys seen, or nullopt when SCAN
// fails.
std::optional<std::size_t> hiredis_scan(redisContext* c, bool next_in_pipeline = false) {
  const auto valid = [](const redisReply* r) {
    return r && r->type == REDIS_REPLY_ARRAY && r->elements == 2;
  };
  std::size_t keys = 0;
  std::string cursor = "0";
  auto* page = static_cast<redisReply*>(
      redisCommand(c, "SCAN %s MATCH * COUNT %d", cursor.c_str(), kScanCount));
  for (;;) {
    if (!valid(page)) {
      freeReplyObject(page);
      return std::nullopt;
    }
    cursor.assign(page->element[0]->str, page->element[0]->len);
    const redisReply* names = page->element[1];
    for (std::size_t i = 0; i < names->elements; ++i) {
      const char* argv_type[] = {"TYPE", names->element[i]->str};
      const char* argv_ttl[] = {"PTTL", names->element[i]->str};
      const size_t lens[] = {4, names->element[i]->len};
      redisAppendCommandArgv(c, 2, argv_type, lens);
      redisAppendCommandArgv(c, 2, argv_ttl, lens);
    }
    const bool last = cursor == "0";
    if (next_in_pipeline && !last)
      redisAppendCommand(c, "SCAN %s MATCH * COUNT %d", cursor.c_str(), kScanCount);
    for (std::size_t i = 0; i < 2 * names->elements; ++i) {
      void* r = nullptr;
      if (redisGetReply(c, &r) != REDIS_OK) break;
      freeReplyObject(r);
    }
    keys += names->elements;
    freeReplyObject(page);
    if (last) return keys;
    if (next_in_pipeline) {
      void* r = nullptr;
      page = redisGetReply(c, &r) == REDIS_OK ? static_cast<redisReply*>(r) : nullptr;
    } else {
      page = static_cast<redisReply*>(
          redisCommand(c, "SCAN %s MATCH * COUNT %d", cursor.c_str(), kScanCount));
    }
  }
}

// The server's own CPU time so far (INFO cpu), in milliseconds.
double server_cpu_ms(redisContext* c) {
  auto* info = static_cast<redisReply*>(redisCommand(c, "INFO cpu"));
  double total = 0;
  if (info && info->type == REDIS_REPLY_STRING) {
    const std::string_view text(info->str, info->len);
    for (const std::string_view key : {"used_cpu_sys:", "used_cpu_user:"}) {
      if (const auto at = text.find(key); at != std::string_view::npos)
        total += std::atof(std::string(text.substr(at + key.size(), 32)).c_str());
    }
  }
  freeReplyObject(info);
  return total * 1000;
}

void BM_HiredisScanTypePttlMillion(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed_keys(*p)) {
    state.SkipWithError("the Redis peer is not started");
    return;
  }
  redisContext* c = scan_client(*p);
  for (auto _ : state) {
    const auto keys = hiredis_scan(c);
    if (!keys) return state.SkipWithError("SCAN failed");
    state.counters["keys"] = static_cast<double>(*keys);
  }
  redisFree(c);
}
BENCHMARK(BM_HiredisScanTypePttlMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef ZV_ZORVANTIS_BINARY
// The serve fixture outside a test, started once for the whole run; its
// client keeps one connection, as the window's does.
std::unique_ptr<zv::testing::ServedSession> serve(const Peer& p) {
  zv::core::ConnConfig config;
  config.engine = zv::core::EngineKind::redis;
  config.host = p.host;
  config.port = static_cast<std::uint16_t>(p.port);
  config.ssl_mode = zv::core::SslMode::disable;
  return std::make_unique<zv::testing::ServedSession>(zv::testing::ServedSession::SavedConnection{
      .name = "Redis", .config = config, .password = p.password});
}

// The one serve fixture of the run, shared by the benchmarks below.
zv::testing::ServedSession& served_once(const Peer& p) {
  static std::unique_ptr<zv::testing::ServedSession> served = serve(p);
  return *served;
}

// One page of the key browser's scan from `cursor` (JSON: null or a string):
// the status and the answer, read whole and not parsed.
std::pair<unsigned, std::string> scan(zv::testing::ServedSession& served,
                                      const std::string& cursor) {
  return served.call("keys_scan", R"("request":{"database":)" + std::to_string(kScanDb) +
                                      R"(,"pattern":"*","count":)" + std::to_string(kScanCount) +
                                      R"(,"cursor":)" + cursor + "}");
}

// Occurrences of `needle` in `text`; a quote inside a key is escaped, so a
// member name with its quotes is never found inside a key.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Takes turns with hiredis round by round, so that both see the same load.
void BM_ScanMillionKeysThroughServeMode(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed_keys(*p) || !std::getenv("ZV_KEYRING_BUS")) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return;
  }
  zv::testing::ServedSession& served = served_once(*p);
  if (!served.error().empty()) return state.SkipWithError(served.error().c_str());
  redisContext* c = scan_client(*p);
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ahead;
  std::vector<double> server;
  using Ms = std::chrono::duration<double, std::milli>;
  for (auto _ : state) {
    const double cpu_before = server_cpu_ms(c);
    auto started = std::chrono::steady_clock::now();
    std::size_t keys = 0;
    std::string cursor = "null";
    for (;;) {
      const auto [status, body] = scan(served, cursor);
      if (status != 200u) return state.SkipWithError(body.c_str());
      keys += count_of(body, R"({"key":)");
      // The cursor member follows the keys: null at the end, else its text.
      const auto at = body.rfind(R"("cursor":)");
      if (at == std::string::npos) return state.SkipWithError(body.c_str());
      const std::string_view rest = std::string_view(body).substr(at + 9);
      if (rest.starts_with("null")) break;
      cursor = std::string(rest.substr(0, rest.find('"', 1) + 1));
    }
    ours.push_back(Ms(std::chrono::steady_clock::now() - started).count());
    state.PauseTiming();
    // What the server spent on our walk (the INFO call itself is noise).
    server.push_back(server_cpu_ms(c) - cpu_before);
    started = std::chrono::steady_clock::now();
    const auto anchor_keys = hiredis_scan(c);
    theirs.push_back(Ms(std::chrono::steady_clock::now() - started).count());
    started = std::chrono::steady_clock::now();
    const auto ahead_keys = hiredis_scan(c, true);
    ahead.push_back(Ms(std::chrono::steady_clock::now() - started).count());
    state.ResumeTiming();
    if (!anchor_keys || *anchor_keys != keys || !ahead_keys || *ahead_keys != keys)
      return state.SkipWithError("the scans saw different keys");
    state.counters["keys"] = static_cast<double>(keys);
  }
  redisFree(c);
  state.counters["hiredis_ms"] = median(theirs);
  state.counters["hiredis_ahead_ms"] = median(ahead);
  state.counters["server_cpu_ms"] = median(server);
  state.counters["x_hiredis"] = median(ours) / median(theirs);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::fprintf(stderr,
                 "round %zu: serve mode %.0f ms, hiredis %.0f ms, %.2fx; hiredis with the next "
                 "SCAN in the pipeline %.0f ms; server CPU on our walk %.0f ms\n",
                 i + 1, ours[i], theirs[i], ours[i] / theirs[i], ahead[i], server[i]);
  }
}
BENCHMARK(BM_ScanMillionKeysThroughServeMode)->Unit(benchmark::kMillisecond)->Iterations(3);

// The fixed cost of one serve-mode call: keys_count (one DBSIZE) taking turns
// with hiredis's own DBSIZE, a thousand calls a side, in microseconds a call.
void BM_KeyCountThroughServeMode(benchmark::State& state) {
  auto p = peer();
  if (!p || !std::getenv("ZV_KEYRING_BUS")) {
    state.SkipWithError("start the test peers first (scripts/start-test-peers)");
    return;
  }
  zv::testing::ServedSession& served = served_once(*p);
  if (!served.error().empty()) return state.SkipWithError(served.error().c_str());
  redisContext* c = scan_client(*p);
  constexpr int kCalls = 1000;
  std::vector<double> ours;
  std::vector<double> theirs;
  using Us = std::chrono::duration<double, std::micro>;
  const std::string args = R"("database":)" + std::to_string(kScanDb);
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const auto [status, body] = served.call("keys_count", args);
      if (status != 200u) return state.SkipWithError(body.c_str());
    }
    ours.push_back(Us(std::chrono::steady_clock::now() - started).count() / kCalls);
    state.PauseTiming();
    started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) freeReplyObject(redisCommand(c, "DBSIZE"));
    theirs.push_back(Us(std::chrono::steady_clock::now() - started).count() / kCalls);
    state.ResumeTiming();
  }
  redisFree(c);
  state.counters["us_a_call"] = median(ours);
  state.counters["hiredis_us"] = median(theirs);
}
BENCHMARK(BM_KeyCountThroughServeMode)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace

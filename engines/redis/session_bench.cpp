// The editor's costs: shaping and rendering a 100000-row reply, and paging a
// 1M-element LRANGE through execute and fetch_more beside hiredis's own
// blocking client reading the same LRANGE. The paging pair needs the Redis
// of scripts/start-test-peers (ZV_REDIS_HOST, _PORT, _PASSWORD); without it
// those two report an error and the rest still runs.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/profile/conn_config.h"
#include "engines/redis/render.h"
#include "engines/redis/session.h"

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

void BM_HiredisScanTypePttlMillion(benchmark::State& state) {
  auto p = peer();
  if (!p || !seed_keys(*p)) {
    state.SkipWithError("the Redis peer is not started");
    return;
  }
  redisContext* c = scan_client(*p);
  for (auto _ : state) {
    std::size_t keys = 0;
    std::string cursor = "0";
    do {
      auto* page = static_cast<redisReply*>(
          redisCommand(c, "SCAN %s MATCH * COUNT %d", cursor.c_str(), kScanCount));
      if (!page || page->type != REDIS_REPLY_ARRAY || page->elements != 2) {
        state.SkipWithError("SCAN failed");
        return;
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
      for (std::size_t i = 0; i < 2 * names->elements; ++i) {
        void* r = nullptr;
        if (redisGetReply(c, &r) != REDIS_OK) break;
        freeReplyObject(r);
      }
      keys += names->elements;
      freeReplyObject(page);
    } while (cursor != "0");
    state.counters["keys"] = static_cast<double>(keys);
  }
  redisFree(c);
}
BENCHMARK(BM_HiredisScanTypePttlMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

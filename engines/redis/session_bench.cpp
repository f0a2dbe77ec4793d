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

}  // namespace

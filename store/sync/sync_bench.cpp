// A sync run over 1000 connections with the key cached, beside the one
// Argon2id derivation (the new-key settings) that the cache spares.

#include <benchmark/benchmark.h>

#include "store/memory_secret_store.h"
#include "store/store.h"
#include "store/sync/run.h"
#include "store/test_support.h"

namespace {

using namespace zv::store;

void BM_SyncRunCachedKey1000Connections(benchmark::State& state) {
  zv::store::testing::TempDir dir;
  zv::store::testing::TempDir folder;
  auto store = std::move(*Store::open(dir.file("z.db")));
  MemorySecretStore secrets;
  for (int i = 0; i < 1000; ++i) {
    ConnectionDraft d;
    d.name = "c" + std::to_string(i);
    d.config.host = "host-" + std::to_string(i) + ".example";
    d.config.port = 5432;
    d.config.database = "app";
    d.config.username = "u";
    (void)store->save_connection(d, false, {});
  }
  sync::KeySlot slot;
  const sync::KdfParams params{19'456, 2, 1};
  std::int64_t now = 1'000'000;
  // The first run makes the file and the key; the measured ones reuse both.
  (void)sync::sync_with_folder(*store, secrets, folder.path(), "bench-passphrase", slot, params, now);
  for (auto _ : state) {
    auto r = sync::sync_with_folder(*store, secrets, folder.path(), "bench-passphrase", slot, params, ++now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyncRunCachedKey1000Connections)->Unit(benchmark::kMillisecond);

void BM_Argon2idNewKeySettings(benchmark::State& state) {
  for (auto _ : state) {
    auto k = sync::new_sync_key("bench-passphrase", sync::KdfParams{19'456, 2, 1});
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_Argon2idNewKeySettings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Statement parsing and translation on large statements: an insertMany of
// many documents and option documents of many keys must stay linear in the
// size of the statement.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "engines/mongodb/shell.h"
#include "engines/mongodb/translate.h"

namespace zv::engines::mongodb {
namespace {

// The comma after the last document stays in the text, so the parser has to accept a trailing
// comma or the run aborts.
std::string insert_many(std::size_t documents) {
  std::string s = "db.orders.insertMany([";
  for (std::size_t i = 0; i < documents; ++i)
    s += "{ status: 'paid', total: " + std::to_string(i) + " },";
  return s + "])";
}

// Keys run k0, k1, k2 and so on, all distinct, so a lookup that compares each key with the earlier
// ones would show up as quadratic time.
std::string create_collection(std::size_t options) {
  std::string s = "db.createCollection('logs', {";
  for (std::size_t i = 0; i < options; ++i) s += " k" + std::to_string(i) + ": 1,";
  return s + " })";
}

std::string long_chain(std::size_t modifiers) {
  std::string s = "db.orders.find({ a: 1 })";
  for (std::size_t i = 0; i < modifiers; ++i) s += ".limit(" + std::to_string(i) + ")";
  return s;
}

void run(benchmark::State& state, const std::string& text) {
  // The text is built once by the caller; only parsing and translation are timed.
  for (auto _ : state) {
    auto st = parse_shell_statement(text);
    // A rejected statement stops the program, since timing a quick failure would look like a
    // speedup.
    if (!st) std::abort();
    auto cmd =
        translate_shell_statement(std::get<DbCall>(*st), "shop", "zorvantis-bench", true, 30000);
    if (!cmd) std::abort();
    benchmark::DoNotOptimize(cmd->command.get());
  }
  // Bytes per second should stay about level from 1'000 to 100'000 items if the work is linear; a
  // falling rate shows faster growth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_InsertMany(benchmark::State& state) {
  run(state, insert_many(static_cast<std::size_t>(state.range(0))));
}
void BM_CreateCollectionOptions(benchmark::State& state) {
  run(state, create_collection(static_cast<std::size_t>(state.range(0))));
}
void BM_FindChain(benchmark::State& state) {
  run(state, long_chain(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_InsertMany)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateCollectionOptions)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindChain)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv::engines::mongodb

// Splitting and classifying an editor script of the largest size the editor
// sends (8 MB, ~10k statements). Expected well under a second.

#include <benchmark/benchmark.h>

#include <string>

#include "core/engine.h"
#include "core/sql/analyze.h"

namespace {

using zv::core::SqlFlavor;

std::string make_script(std::size_t target_bytes, std::size_t statements) {
  // Statements overshoot their length a little; aim lower to land near `statements`.
  const std::size_t per = target_bytes / statements * 4 / 5;
  std::string out;
  out.reserve(target_bytes + per);
  std::size_t n = 0;
  while (out.size() < target_bytes) {
    std::string st;
    switch (n % 5) {
      case 0:
        st = "SELECT o.id, o.total, c.name /* customer */ FROM orders o JOIN customers c ON c.id = o.customer_id "
             "WHERE o.status IN ('open', 'it''s late') AND o.total > 100";
        break;
      case 1:
        st = "INSERT INTO audit (id, note, at) VALUES (1, 'a; b', now())";
        break;
      case 2:
        st = "UPDATE orders SET total = total * 1.1 WHERE id IN (SELECT id FROM late WHERE d > $1)";
        break;
      case 3:
        st = "WITH x AS (SELECT a, b FROM t) SELECT * FROM x -- trailing note";
        break;
      default:
        st = "DELETE FROM sessions WHERE expires < now() - interval '1 day'";
        break;
    }
    while (st.size() + 40 < per) st += " AND col_" + std::to_string(st.size()) + " = 'v'";
    out += st;
    out += ";\n";
    ++n;
  }
  return out;
}

void BM_SplitAndClassify8MB(benchmark::State& state) {
  static const std::string script = make_script(8'000'000, 10'000);
  std::size_t count = 0;
  for (auto _ : state) {
    auto statements = zv::core::split_statements(script, SqlFlavor::postgres);
    count = statements.size();
    benchmark::DoNotOptimize(statements.data());
  }
  state.counters["statements"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_SplitAndClassify8MB)->Unit(benchmark::kMillisecond);

void BM_ScriptWrites8MB(benchmark::State& state) {
  static const std::string script = make_script(8'000'000, 10'000);
  for (auto _ : state) benchmark::DoNotOptimize(zv::core::script_writes(script, SqlFlavor::mysql));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_ScriptWrites8MB)->Unit(benchmark::kMillisecond);

}  // namespace

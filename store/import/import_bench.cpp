// parse_xml over a 16 MiB JetBrains-like data-source file, and 5000
// candidates built and marked against 5000 saved connections.
#include <string>

#include <benchmark/benchmark.h>

#include "store/import/candidates.h"
#include "store/import/xml.h"

namespace {

// Entries are appended until the text is within 512 bytes of the target. One entry takes about 400
// bytes and the closing tags 26, so the result stays just under `bytes`. The subtraction is
// unsigned, so `bytes` has to be larger than 512.
std::string data_sources(std::size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project version=\"4\">\n"
                    "  <component name=\"DataSourceManagerImpl\" format=\"xml\" multifile-model=\"true\">\n";
  for (int i = 0; out.size() < bytes - 512; ++i) {
    out += "    <data-source source=\"LOCAL\" name=\"db " + std::to_string(i) +
           "\" uuid=\"6f1c2a4e-0000-4000-8000-" + std::to_string(100000000000 + i) +
           "\">\n      <driver-ref>postgresql</driver-ref>\n      <synchronize>true</synchronize>\n"
           "      <jdbc-driver>org.postgresql.Driver</jdbc-driver>\n"
           "      <jdbc-url>jdbc:postgresql://host-" + std::to_string(i) + ".example:5432/app?sslmode=require&amp;user=u</jdbc-url>\n"
           "      <working-dir>$ProjectFileDir$</working-dir>\n    </data-source>\n";
  }
  out += "  </component>\n</project>\n";
  return out;
}

void BM_ParseXml16MiB(benchmark::State& state) {
  // Built before the timed loop, so only parsing is measured.
  const std::string text = data_sources(16u * 1024 * 1024);
  for (auto _ : state) {
    auto doc = zv::store::import::parse_xml(text);
    benchmark::DoNotOptimize(doc);
  }
  // Lets the report give throughput as well as time, using the real text length rather than the 16
  // MiB asked for.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseXml16MiB)->Unit(benchmark::kMillisecond);

void BM_Candidates5000Against5000(benchmark::State& state) {
  using namespace zv::store::import;
  std::vector<std::pair<std::string, zv::core::ConnConfig>> saved;
  for (int i = 0; i < 5000; ++i) {
    zv::core::ConnConfig c;
    c.host = "host-" + std::to_string(i) + ".example";
    c.port = 5432;
    c.database = "app";
    c.username = "u";
    saved.emplace_back("id-" + std::to_string(i), std::move(c));
  }
  for (auto _ : state) {
    // The batch is moved into build_import_candidates, so each iteration needs a new one. Filling
    // its 5000 records is therefore part of the time measured.
    ImportBatch batch;
    for (int i = 0; i < 5000; ++i) {
      ImportedConnection r;
      r.name = "c" + std::to_string(i);
      r.engine = zv::core::EngineKind::postgres;
      // Doubling the index gives even hosts from 0 to 9998, while the saved ones run from 0 to
      // 4999. Apart from case and blanks, the first 2500 candidates name a saved host and the
      // other 2500 do not.
      r.host = " HOST-" + std::to_string(i * 2) + ".example ";
      r.database = "app";
      r.username = "u";
      batch.connections.push_back(std::move(r));
    }
    ImportCandidates out = build_import_candidates(std::move(batch));
    mark_existing_connections(out.connections, saved);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Candidates5000Against5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

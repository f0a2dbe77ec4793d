// The prompt of an explain request over 10,000 tables and an 8 MB statement
// that names many of them, against the same schema text joined in the schema
// model's order without ranking: what scoring and cutting add.

#include <benchmark/benchmark.h>

#include <string>

#include "app/ai.h"

namespace {

using zv::app::AiRequest;

constexpr int kTables = 10'000;

const zv::core::SchemaModel& schema() {
  static const zv::core::SchemaModel m = [] {
    zv::core::SchemaModel s;
    for (int i = 0; i < kTables; ++i) {
      zv::core::SchemaTable t;
      t.object.schema = "app";
      t.object.name = "table_" + std::to_string(i) + (i % 3 ? "_orders" : "_items");
      for (int c = 0; c < 6; ++c)
        t.columns.push_back({"column_" + std::to_string(c), "integer", c != 0, c == 0});
      s.tables.push_back(std::move(t));
    }
    return s;
  }();
  return m;
}

// 8 MB of joins over the tables, so that words repeat as in a generated script.
const std::string& statement() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (8u << 20); i = (i + 7) % kTables)
      s += "SELECT column_1 FROM app.table_" + std::to_string(i) +
           "_orders JOIN customers USING (id);\n";
    return s;
  }();
  return text;
}

void BM_BuildAiPrompt(benchmark::State& state) {
  zv::app::Settings settings = zv::app::Settings::defaults();
  settings.ai_enabled = true;
  AiRequest request;
  request.task = AiRequest::Task::explain_query;
  request.sql = statement();
  for (auto _ : state) {
    auto p = zv::app::build_ai_prompt(settings, zv::core::SqlFlavor::postgres, "PostgreSQL 16",
                                      schema(), request);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * statement().size()));
}

// The words of the statement alone, the part of the prompt that grows with it.
void BM_PromptWords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zv::app::prompt_words(statement()));
}

void BM_JoinSchemaUnranked(benchmark::State& state) {
  for (auto _ : state) {
    std::string text;
    for (const auto& t : schema().tables) {
      std::string line = *t.object.schema + "." + t.object.name + "(";
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        if (c) line += ", ";
        line += t.columns[c].name + " " + t.columns[c].data_type;
        if (!t.columns[c].nullable) line += " not null";
        if (t.columns[c].primary_key) line += " pk";
      }
      line += ")\n";
      if (text.size() + line.size() > 60'000) break;
      text += line;
    }
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_BuildAiPrompt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinSchemaUnranked)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

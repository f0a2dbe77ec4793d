// Writing a 5000-row x 20-column result page of mixed cells straight to text,
// against nlohmann building the same page as a tree and dumping it.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "app/records/answers.h"

namespace {

using zv::core::Cell;

// Times two ways of turning one shared in-memory result page into JSON text. Both benchmarks fetch
// the same page before their timed loops, so building the sample data is not measured. One calls
// serialize_table_page directly, while the other rebuilds an ordered_json tree through cell_json
// and dumps it on each iteration.
constexpr int kRows = 5000;
constexpr int kColumns = 20;

// The column alone picks the kind, repeating every 8 columns: with 20 columns, cases 0 to 3 fill
// three columns each and the others two.
Cell cell_for(int r, int c) {
  switch (c % 8) {
    // The LL suffix matters: row 4999 gives 4999014997 in column 0, more than a 32-bit int holds.
    // Row 2, column 8 gives 2000014.
    case 0: return Cell::number(std::to_string(r * 1000003LL + c));
    // The quotes and the newline must be escaped in JSON, so the text can't simply be copied
    // through.
    case 1: return Cell::text("customer \"" + std::to_string(r) + "\" r\xC3\xA9sum\xC3\xA9\n");
    case 2: return Cell::boolean((r + c) % 2 == 0);
    case 3: return Cell::temporal("2024-05-06 07:08:09.123+02", true);
    case 4: return Cell(Cell::Json{R"({"id":)" + std::to_string(r) + R"(,"tags":["a","b"]})", std::nullopt});
    case 5: return Cell(Cell::Binary{16, "000102030405060708090a0b0c0d0e0f"});
    case 6: return Cell::null();
    default: return Cell::unsupported("geometry", std::string("POINT(1 2)"));
  }
}

const zv::app::TablePage& page() {
  // Built on the first call, then reused by later calls and by both benchmarks.
  static const zv::app::TablePage p = [] {
    zv::app::TablePage t;
    // The numeric flag must follow case 0 of cell_for.
    for (int c = 0; c < kColumns; ++c) t.columns.push_back({"col" + std::to_string(c), "type", c % 8 == 0});
    for (int r = 0; r < kRows; ++r) {
      zv::core::Row row;
      for (int c = 0; c < kColumns; ++c) row.push_back(cell_for(r, c));
      t.rows.push_back(std::move(row));
    }
    t.has_more = true;
    t.duration_ms = 12;
    return t;
  }();
  return p;
}

nlohmann::ordered_json cell_json(const Cell& cell) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(zv::core::cell_kind_name(cell.kind()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A kind with no branch here, such as null, yields only "kind".
        if constexpr (std::is_same_v<T, Cell::Text> || std::is_same_v<T, Cell::Json>) {
          j["value"] = v.value;
          // Left out when absent, unlike the unsupported cell's "value", which is then written as
          // null.
          if (v.truncated) j["truncated"] = *v.truncated;
        } else if constexpr (std::is_same_v<T, Cell::Number>) {
          j["value"] = v.value;
        } else if constexpr (std::is_same_v<T, Cell::Bool>) {
          j["value"] = v.value;
        } else if constexpr (std::is_same_v<T, Cell::Temporal>) {
          j["value"] = v.value;
          j["zoned"] = v.zoned;
        } else if constexpr (std::is_same_v<T, Cell::Binary>) {
          j["length"] = v.length;
          j["head_hex"] = v.head_hex;
        } else if constexpr (std::is_same_v<T, Cell::Unsupported>) {
          j["type_name"] = v.type_name;
          j["value"] = v.value ? nlohmann::ordered_json(*v.value) : nlohmann::ordered_json(nullptr);
        }
      },
      cell.v);
  return j;
}

void BM_PageWriter(benchmark::State& state) {
  const auto& p = page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zv::app::serialize_table_page(p);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Each iteration writes the same page, so the last size stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto& p = page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Declared inside the loop, so building and freeing the tree are both timed.
    nlohmann::ordered_json j;
    // ordered_json keeps its members in a vector, so adding a key may move earlier ones: finish
    // with cols before adding "rows", and with rows before adding "offset".
    auto& cols = j["columns"] = nlohmann::ordered_json::array();
    for (const auto& c : p.columns) cols.push_back({{"name", c.name}, {"type_name", c.type_name}, {"numeric", c.numeric}});
    auto& rows = j["rows"] = nlohmann::ordered_json::array();
    for (const auto& row : p.rows) {
      nlohmann::ordered_json r = nlohmann::ordered_json::array();
      for (const auto& cell : row) r.push_back(cell_json(cell));
      rows.push_back(std::move(r));
    }
    j["offset"] = p.offset;
    j["has_more"] = p.has_more;
    j["duration_ms"] = p.duration_ms;
    std::string text = j.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMillisecond);

}  // namespace

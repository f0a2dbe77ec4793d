// The document browser's per-document work: a page of 1000 order-like
// documents turned into items (key, pretty text, expanded fields), and
// import rows of text cells typed into documents.

#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <string>
#include <vector>

#include "engines/mongodb/store.h"
#include "engines/mongodb/typed.h"

namespace zv::engines::mongodb {
namespace {

// Times turning documents into browser items and text rows into documents, a page of inputs per
// iteration. Both benchmarks build their inputs before the timed loop, so only the conversions are
// measured, and pass the results to DoNotOptimize so the compiler cannot drop the work. The rate
// is iterations times this page size, so it reads as documents or rows per second.
constexpr int kPage = 1000;

std::vector<Document> orders() {
  std::vector<Document> out;
  for (int i = 0; i < kPage; ++i) {
    Document d = new_document();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d.get(), "_id", &oid);
    BSON_APPEND_UTF8(d.get(), "status", i % 2 ? "paid" : "open");
    BSON_APPEND_DOUBLE(d.get(), "total", i * 1.25);
    BSON_APPEND_DATE_TIME(d.get(), "at", 1'700'000'000'000 + i);
    // libbson writes both children into the parent's buffer, so an open child must be ended before
    // its parent takes another field: `item` before the next element, `items` before the document
    // is moved out.
    bson_t items, item;
    BSON_APPEND_ARRAY_BEGIN(d.get(), "items", &items);
    for (int k = 0; k < 5; ++k) {
      // A BSON array is stored as a document whose keys are the decimal indexes, here "0" to "4".
      const std::string key = std::to_string(k);
      BSON_APPEND_DOCUMENT_BEGIN(&items, key.c_str(), &item);
      BSON_APPEND_UTF8(&item, "sku", "A-1234");
      BSON_APPEND_INT32(&item, "qty", k + 1);
      bson_append_document_end(&items, &item);
    }
    bson_append_array_end(d.get(), &items);
    out.push_back(std::move(d));
  }
  return out;
}

void BM_DocumentItemPage(benchmark::State& state) {
  const std::vector<Document> docs = orders();
  for (auto _ : state) {
    for (const Document& d : docs) benchmark::DoNotOptimize(document_item(*d));
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_DocumentItemPage);

void BM_TypedDocumentRows(benchmark::State& state) {
  const std::vector<TypedColumn> columns = {{"_id", "Int32"},    {"name", "String"},
                                            {"total", "Double"}, {"at", "Date"},
                                            {"paid", "Boolean"}, {"note", ""}};
  std::vector<TextCells> rows;
  for (int i = 0; i < kPage; ++i) {
    // Cells carry no names, so their order must follow `columns`.
    rows.push_back({std::to_string(i), "customer " + std::to_string(i), std::to_string(i * 1.5),
                    "2024-01-05T10:00:00Z", i % 2 ? "yes" : "no", std::to_string(i * 7)});
  }
  for (auto _ : state) {
    for (const TextCells& row : rows) benchmark::DoNotOptimize(typed_document(columns, row));
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_TypedDocumentRows);

}  // namespace
}  // namespace zv::engines::mongodb

// The shell literal parser and the shell-style printer beside libbson's own
// Extended JSON reader and writer, on the same documents.

#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <string>
#include <vector>

#include "engines/mongodb/literal.h"
#include "engines/mongodb/shell_printer.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {
namespace {

// Lower bound on the JSON text of the pipeline, not an exact size: the loop tests it before adding
// each pair of stages, so the text ends slightly above it.
constexpr std::size_t kPipelineBytes = 1 << 20;
// Compared with the encoded BSON length, and kept under the 16 MiB (16,777,216 bytes) that MongoDB
// allows for one document.
constexpr std::size_t kBigDocumentBytes = 16'000'000;
constexpr int kSmallFilters = 10'000;

// Serves both as setup and as the timed body of the libbson reader benchmarks, so its failure
// check is part of what they measure.
Document from_json(const std::string& json) {
  bson_error_t err;
  Document d(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                static_cast<ssize_t>(json.size()), &err));
  // A parse failure ends the whole run, since a time taken on a document that was never built
  // would mean nothing.
  if (!d) std::abort();
  return d;
}

// libbson allocates the text, so it is copied into a string and released with bson_free, not with
// free or delete.
std::string relaxed_json(const bson_t& doc) {
  std::size_t len = 0;
  char* s = bson_as_relaxed_extended_json(&doc, &len);
  std::string out(s, len);
  bson_free(s);
  return out;
}

std::string shell_text(const bson_t& doc, bool pretty) {
  std::string out;
  write_shell_document(out, doc, pretty, 0);
  return out;
}

// { pipeline: [ stages… ] } of about a megabyte, as one document.
const Document& pipeline() {
  // Built once, on the first call, and shared from then on; the benchmarks that use it make that
  // call before their timed loop.
  static const Document doc = [] {
    std::string json = R"({"pipeline": [)";
    for (int i = 0; json.size() < kPipelineBytes; ++i) {
      if (i) json += ',';
      // Each round adds two stages whose numbers follow i: for i = 3 the bound is 3.5, a double,
      // and the long is "3000009". The LL suffix makes the product 64-bit.
      json +=
          R"({"$match": {"status": "paid", "total": {"$gt": )" + std::to_string(i) +
          R"(.5}, "at": {"$gte": {"$date": "2024-01-15T10:30:00Z"}}, "owner": {"$oid": "507f1f77bcf86cd799439011"}, "n": {"$numberLong": ")" +
          std::to_string(i * 1000003LL) +
          R"("}}}, {"$group": {"_id": "$customer", "sum": {"$sum": "$total"}, "tags": ["a b", "c'd", "é"]}})";
    }
    json += "]}";
    return from_json(json);
  }();
  return doc;
}

const std::vector<Document>& small_filters() {
  static const std::vector<Document> docs = [] {
    std::vector<Document> out;
    for (int i = 0; i < kSmallFilters; ++i) {
      // The filters differ only in the $gt bound, 0 to 9999, so their texts have nearly equal
      // lengths.
      out.push_back(from_json(R"({"status": "paid", "total": {"$gt": )" + std::to_string(i) +
                              R"(}, "_id": {"$oid": "507f1f77bcf86cd799439011"}})"));
    }
    return out;
  }();
  return docs;
}

// About 16 MB of mixed fields in nested documents and arrays.
const Document& big_document() {
  static const Document doc = [] {
    Document d = new_document();
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "507f1f77bcf86cd799439011");
    // The length of d grows only when a row is closed, so the loop stops after the first row that
    // reaches the limit.
    for (int i = 0; d->len < kBigDocumentBytes; ++i) {
      bson_t row, tags;
      std::string key = "row" + std::to_string(i);
      // The child writes into its parent's buffer. Until row is ended nothing else may be appended
      // to d, and likewise nothing to row while tags is open.
      bson_append_document_begin(d.get(), key.c_str(), -1, &row);
      // The number after each key is its length in bytes and must change with the key; -1 would
      // make libbson measure it.
      bson_append_oid(&row, "_id", 3, &oid);
      // The apostrophe makes the shell printer escape a character in every row.
      bson_append_utf8(&row, "name", 4, "customer number one's order", -1);
      bson_append_double(&row, "amount", 6, i * 0.25);
      bson_append_int64(&row, "big", 3, i * 1000003LL);
      bson_append_int32(&row, "n", 1, i);
      bson_append_date_time(&row, "at", 2, 1705314600000 + i);
      bson_append_bool(&row, "ok", 2, i % 2 == 0);
      bson_append_array_begin(&row, "tags", 4, &tags);
      // A BSON array is a document whose keys are the decimal indexes, so the keys "0" and "1" are
      // written by hand.
      bson_append_utf8(&tags, "0", 1, "a", 1);
      bson_append_utf8(&tags, "1", 1, "b c", 3);
      bson_append_array_end(&row, &tags);
      bson_append_document_end(d.get(), &row);
    }
    return d;
  }();
  return doc;
}

// Printing happens before the loop. The parsed value is destroyed at the end of each pass, so
// freeing it is timed too.
void BM_ParseLiteral_Pipeline1MB(benchmark::State& state) {
  const std::string text = shell_text(*pipeline(), true);
  for (auto _ : state) {
    auto v = parse_literal(text);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  // The rate counts bytes of shell text, while the libbson counterpart counts bytes of JSON. The
  // two texts differ in length, so compare times, or read the rates together with text_bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseLiteral_Pipeline1MB)->Unit(benchmark::kMillisecond);

void BM_LibbsonJsonReader_Pipeline1MB(benchmark::State& state) {
  const std::string json = relaxed_json(*pipeline());
  for (auto _ : state) {
    Document d = from_json(json);
    benchmark::DoNotOptimize(d.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["text_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_LibbsonJsonReader_Pipeline1MB)->Unit(benchmark::kMillisecond);

void BM_ParseLiteral_SmallFilters(benchmark::State& state) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  // emplace_back returns the new string, so one statement stores the text and adds its size to the
  // total.
  for (const auto& d : small_filters()) bytes += texts.emplace_back(shell_text(*d, false)).size();
  // One iteration parses the whole set, so the reported milliseconds are for 10,000 filters; the
  // items rate gives the figure per filter.
  for (auto _ : state) {
    for (const auto& t : texts) {
      auto d = parse_document_argument(t, "filter");
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFilters);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseLiteral_SmallFilters)->Unit(benchmark::kMillisecond);

void BM_LibbsonJsonReader_SmallFilters(benchmark::State& state) {
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (const auto& d : small_filters()) bytes += texts.emplace_back(relaxed_json(*d)).size();
  for (auto _ : state) {
    for (const auto& t : texts) {
      Document d = from_json(t);
      benchmark::DoNotOptimize(d.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFilters);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LibbsonJsonReader_SmallFilters)->Unit(benchmark::kMillisecond);

void BM_WriteShellDocument_16MB(benchmark::State& state) {
  const bool pretty = state.range(0) != 0;
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh string for each pass keeps the cost of growing the output inside the measurement.
    std::string out;
    write_shell_document(out, *big_document(), pretty, 0);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(pretty ? "pretty" : "one line");
  // Counts the BSON bytes read rather than the text written, so both layouts and the libbson
  // writer share one base; text_bytes shows how much each wrote.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_document()->len));
  state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteShellDocument_16MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LibbsonJsonWriter_16MB(benchmark::State& state) {
  const bool canonical = state.range(0) != 0;
  std::size_t size = 0;
  for (auto _ : state) {
    std::size_t len = 0;
    char* s = canonical ? bson_as_canonical_extended_json(big_document().get(), &len)
                        : bson_as_relaxed_extended_json(big_document().get(), &len);
    size = len;
    benchmark::DoNotOptimize(s);
    // The buffer is released within the pass, as the string of the shell printer benchmark is.
    bson_free(s);
  }
  state.SetLabel(canonical ? "canonical" : "relaxed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_document()->len));
  state.counters["text_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LibbsonJsonWriter_16MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv::engines::mongodb

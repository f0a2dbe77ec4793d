// Paging a cursor of a million documents from the fake MongoDB peer: through
// the session's fetch_more (pages of 1000, one document of look-ahead) beside
// the same reads through libmongoc's cursor API alone, in the same run. The
// getMore counter shows that the look-ahead adds no round trip.

#include <benchmark/benchmark.h>

#include <mongoc/mongoc.h>

#include "core/profile/conn_config.h"
#include "engines/mongodb/client_internal.h"
#include "engines/mongodb/session.h"
#include "testing/fake_mongo/fake_mongo.h"

namespace zv::engines::mongodb {
namespace {

namespace fm = zv::testing::fake_mongo;
// At 1000 documents a page, one pass is 1000 pages: the first comes from execute and the rest from
// fetch_more.
constexpr std::size_t kDocuments = 1'000'000;
constexpr std::uint32_t kPage = 1000;

// Starts a peer whose find handler builds each document from its index, so _id runs from 0 to
// 999999 while name and price stay constant. Both benchmarks call this and therefore read the same
// data.
std::unique_ptr<fm::FakeMongo> start_fake() {
  auto fake = fm::FakeMongo::start({});
  fake->on("find", [](const fm::Request&) {
    return fm::Action::generated(kDocuments, [](std::size_t i) {
      fm::Bson d(bson_new());
      BSON_APPEND_INT64(d.get(), "_id", static_cast<std::int64_t>(i));
      BSON_APPEND_UTF8(d.get(), "name", "document");
      BSON_APPEND_DOUBLE(d.get(), "price", 9.5);
      return d;
    });
  });
  return fake;
}

// Times whole passes over the cursor. The peer and the session are set up before the loop, so
// connecting is not measured.
void BM_FetchMore(benchmark::State& state) {
  auto fake = start_fake();
  core::ConnConfig p;
  p.engine = core::EngineKind::mongodb;
  p.host = "127.0.0.1";
  p.port = fake->port();
  p.database = "bench";
  p.ssl_mode = core::SslMode::disable;
  core::ConnectionRequest r;
  r.profile = std::make_shared<core::ConnConfig>(p);
  auto session = MongoSession::open(r);
  if (!session.has_value()) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    // Forgets the requests of the pass before, so the getMore counter describes the last pass and
    // not the sum of three.
    fake->clear_requests();
    auto first = session.value()->execute("db.big.find()", {}, kPage, 0);
    rows = first.value().rows.size();
    bool more = first.value().has_more;
    // has_more of the page just read decides whether to ask again. Pages are counted and dropped,
    // so the documents never pile up here.
    while (more) {
      auto page = session.value()->fetch_more(kPage);
      rows += page.value().rows.size();
      more = page.value().has_more;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["documents"] = static_cast<double>(rows);
  state.counters["getMore"] = static_cast<double>(fake->requests("getMore").size());
}

void BM_MongocCursorAlone(benchmark::State& state) {
  auto fake = start_fake();
  // libmongoc has to be initialised before the first client is made, and no session is opened here
  // that could have done it.
  ensure_driver();
  const std::string uri = "mongodb://127.0.0.1:" + std::to_string(fake->port()) + "/";
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* collection = mongoc_client_get_collection(client, "bench", "big");
  std::size_t docs = 0;
  for (auto _ : state) {
    fake->clear_requests();
    bson_t filter = BSON_INITIALIZER;
    // With null options no batch size is requested, so the number of getMore calls follows from
    // the batches the peer chooses, not from kPage.
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(collection, &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    docs = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++docs;
    mongoc_cursor_destroy(cursor);
    bson_destroy(&filter);
    benchmark::DoNotOptimize(docs);
  }
  state.counters["documents"] = static_cast<double>(docs);
  state.counters["getMore"] = static_cast<double>(fake->requests("getMore").size());
  // The collection was made from the client, so it is released first.
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
}

BENCHMARK(BM_FetchMore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MongocCursorAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zv::engines::mongodb

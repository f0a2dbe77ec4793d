// 100,000 rows of four columns through the real binary in serve mode (run_sql,
// then fetch_more pages of 5,000, the window's Fetch all) from the fake CQL
// peer of scripts/start-test-peers, beside the official Node.js driver's
// eachRow over the same table from the same peer in the same run. Prints both
// medians of three and their ratio. Needs the started peers (the saved
// password goes to the keyring peer).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json/json.h"
#include "engines/cassandra/client.h"
#include "engines/cassandra/test_support.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace {

namespace cql = zv::engines::cassandra;
using cql::CassandraPeer;

constexpr int kRows = 100'000;
constexpr const char* kTable = "zv_bench_many";

struct ServePeer {
  std::string host, user, password, database, ca;
  std::uint16_t port = 0;
};

// The table in the started peer, written once per peer by batches of 500.
std::string seed(const CassandraPeer& peer) {
  auto options = peer.options();
  if (!options) return options.error().message;
  auto client = cql::Client::open(*options);
  if (!client) return client.error().message;
  const auto far = [] { return cql::Clock::now() + std::chrono::seconds(60); };
  const std::string table = peer.keyspace + "." + kTable;
  auto made = (*client)->query("CREATE TABLE IF NOT EXISTS " + table +
                                   " (k int PRIMARY KEY, name text, big bigint, ratio double)",
                               {}, far());
  if (!made) return made.error().message;
  cql::BatchParams params;
  params.type = cql::BatchType::unlogged;
  for (int at = 0; at < kRows; at += 500) {
    std::vector<cql::BatchStatement> batch;
    for (int i = at; i < at + 500; ++i) {
      batch.push_back({false,
                       "INSERT INTO " + table + " (k, name, big, ratio) VALUES (" +
                           std::to_string(i) + ", 'name " + std::to_string(i) + "', " +
                           std::to_string(i * 1000003LL) + ", " + std::to_string(i) + ".5)",
                       {}});
    }
    auto wrote = (*client)->batch(batch, params, far());
    if (!wrote) return wrote.error().message;
  }
  return "";
}

// The items of the answer's "rows" array, found by its brackets outside strings.
std::optional<std::size_t> count_rows(std::string_view body) {
  const std::size_t at = body.find("\"rows\":[");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t count = 0;
  int depth = 1;
  bool in_string = false;
  for (std::size_t i = at + 8; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth++ == 1) ++count;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return count;
    }
  }
  return std::nullopt;
}

// The serve fixture outside a test: started once for the whole run.
class Served : public zv::testing::ServeFixture {
 public:
  explicit Served(const CassandraPeer& peer) {
    start_server(keyring_env());
    const ServePeer p{peer.host, peer.user, peer.password, peer.keyspace, peer.ca, peer.port};
    sid_ = open_session({.name = "Cassandra",
                         .config = peer_config(zv::core::EngineKind::cassandra, p),
                         .password = peer.password});
  }
  ~Served() override { TearDown(); }
  void TestBody() override {}

  const std::string& sid() const { return sid_; }

  // The rows of `sql` over run_sql's first page and fetch_more pages of
  // 5,000 on one kept-alive connection, as the window's page reads them;
  // each fetch_more answer is scanned for its rows rather than parsed into a
  // tree, so that the figure is the server's and the transport's, not this
  // client's. 0 after a failure, whose answer goes to `why`.
  std::size_t read_all(const std::string& sql, std::string* why) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    stream.connect(resolver.resolve("127.0.0.1", port_));
    beast::flat_buffer buffer;
    auto call = [&](const std::string& command, const std::string& body) {
      http::request<http::string_body> req{http::verb::post, "/__zv/ipc/" + command, 11};
      req.set(http::field::host, authority_);
      req.set(http::field::authorization, "Bearer " + token_);
      req.set(http::field::content_type, "application/json");
      req.keep_alive(true);
      req.body() = body;
      req.prepare_payload();
      http::write(stream, req);
      http::response_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{256} * 1024 * 1024);
      http::read(stream, buffer, parser);
      return parser.release();
    };
    std::string args;
    zv::core::json::Writer w(args);
    w.begin_object().key("sessionId").string(sid_).key("sql").string(sql).end_object();
    auto ran = call("run_sql", args);
    auto value = zv::core::json::parse(ran.body());
    const zv::core::json::Value* outcomes = value && value->is_object() && value->find("value")
                                                ? value->find("value")->find("outcomes")
                                                : nullptr;
    const zv::core::json::Value* first =
        outcomes && !outcomes->items().empty() ? &outcomes->items()[0] : nullptr;
    const zv::core::json::Value* result = first ? first->find("result") : nullptr;
    const zv::core::json::Value* more = first ? first->find("can_fetch_more") : nullptr;
    if (ran.result_int() != 200 || !result || !result->find("rows") || !more) {
      *why = ran.body().substr(0, 300);
      return 0;
    }
    std::size_t rows = result->find("rows")->items().size();
    std::string page_args;
    zv::core::json::Writer pw(page_args);
    pw.begin_object().key("sessionId").string(sid_).key("limit").uint64(5000).end_object();
    for (bool again = more->as_bool(); again;) {
      auto page = call("fetch_more", page_args);
      const std::optional<std::size_t> n = count_rows(page.body());
      if (page.result_int() != 200 || !n) {
        *why = page.body().substr(0, 300);
        return 0;
      }
      rows += *n;
      again = page.body().find("\"has_more\":true") != std::string::npos;
    }
    return rows;
  }

 private:
  std::string sid_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ServeReads100kRowsBesideTheDriver(benchmark::State& state) {
  const auto peer = CassandraPeer::from_env();
  if (!peer || !zv::testing::peer_env("ZV_KEYRING_BUS"))
    return state.SkipWithError("start the test peers first (scripts/start-test-peers)");
  const auto root = zv::testing::source_root() / "testing/fake_cql/node";
  if (!std::filesystem::exists(root / "node_modules/cassandra-driver"))
    return state.SkipWithError("run scripts/install-deps (cassandra-driver)");
  static const std::string seeded = seed(*peer);
  if (!seeded.empty()) return state.SkipWithError(("seeding failed: " + seeded).c_str());
  static std::unique_ptr<Served> served;
  if (!served) served = std::make_unique<Served>(*peer);
  if (served->sid().empty()) return state.SkipWithError("the serve-mode session did not open");

  const std::string sql = "SELECT * FROM " + peer->keyspace + "." + kTable;
  std::vector<double> ours;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string why;
    const std::size_t rows = served->read_all(sql, &why);
    if (rows != static_cast<std::size_t>(kRows))
      return state.SkipWithError(("not every row came back: " + why).c_str());
    ours.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double ours_ms = median(ours);

  ::setenv("FAKE_HOST", peer->host.c_str(), 1);
  ::setenv("FAKE_PORT", std::to_string(peer->port).c_str(), 1);
  ::setenv("FAKE_USER", peer->user.c_str(), 1);
  ::setenv("FAKE_PASSWORD", peer->password.c_str(), 1);
  ::setenv("FAKE_KEYSPACE", peer->keyspace.c_str(), 1);
  ::setenv("FAKE_TABLE", kTable, 1);
  ::setenv("FAKE_CA", peer->ca.c_str(), 1);
  ::setenv("FAKE_RUNS", "3", 1);
  const std::string out = zv::testing::run_capture(
      zv::testing::node_binary() + " " + (root / "each_row_bench.mjs").string() + " 2>&1");
  auto parsed =
      zv::core::json::parse(out.substr(out.rfind('{') == std::string::npos ? 0 : out.rfind('{')));
  const zv::core::json::Value* driver = parsed ? parsed->find("median_ms") : nullptr;
  if (!driver) return state.SkipWithError(("the driver gave no figure: " + out).c_str());
  const double driver_ms = driver->as_double();
  state.counters["ours_ms"] = ours_ms;
  state.counters["driver_ms"] = driver_ms;
  state.counters["ratio"] = ours_ms / driver_ms;
  std::printf(
      "Cassandra, 100k rows x 4 through serve mode: ours %.1f ms, cassandra-driver eachRow "
      "%.1f ms, ratio %.2f (medians of three)\n",
      ours_ms, driver_ms, ours_ms / driver_ms);
}
BENCHMARK(BM_ServeReads100kRowsBesideTheDriver)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

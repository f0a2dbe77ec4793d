// The catalog on a generated database of 20,000 InnoDB tables: one table's
// structure, the database level of the tree and the schema model (goals:
// 100 ms, 1 s, 2 s), each beside an anchor of the server's own in the same
// run (the structure's reads with constant names, SHOW FULL TABLES, the
// schema's columns alone), in process and through the real binary in serve
// mode (its table_structure, list_children and schema_model commands over
// one kept-alive connection): medians, every run and the ratios. Then one
// search. Reads the ZV_MARIADB_* variables of scripts/start-test-peers;
// without them it says so and exits 0; without the keyring peer the serve
// road says so and the rest still runs. The database is made and dropped by
// the run.

#include <mysql.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "engines/mysql/session.h"
#include "testing/serve_client.h"

namespace {

using zv::engines::mysql::MysqlSession;

constexpr int kTables = 20'000;
constexpr int kWorkers = 8;
constexpr int kRuns = 5;

struct Peer {
  std::string host, port, user, password, database, ca;
};

std::optional<Peer> peer_from_env() {
  const char* names[] = {"ZV_MARIADB_HOST",     "ZV_MARIADB_PORT",     "ZV_MARIADB_USER",
                         "ZV_MARIADB_PASSWORD", "ZV_MARIADB_DATABASE", "ZV_MARIADB_CA"};
  std::string values[6];
  for (int i = 0; i < 6; ++i) {
    const char* v = std::getenv(names[i]);
    if (v == nullptr || *v == '\0') return std::nullopt;
    values[i] = v;
  }
  return Peer{values[0], values[1], values[2], values[3], values[4], values[5]};
}

using Raw = std::unique_ptr<MYSQL, decltype(&mysql_close)>;

Raw connect(const Peer& peer, const char* database) {
  Raw m(mysql_init(nullptr), &mysql_close);
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, peer.ca.c_str());
  my_bool verify = 1;
  mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (!mysql_real_connect(m.get(), peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          database, static_cast<unsigned>(std::stoi(peer.port)), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(m.get()));
    return Raw(nullptr, &mysql_close);
  }
  return m;
}

// Runs each statement on a plain connection; false on the first failure.
bool run_all(const Peer& peer, const std::vector<std::string>& statements) {
  Raw m = connect(peer, nullptr);
  if (!m) return false;
  for (const auto& s : statements) {
    if (mysql_real_query(m.get(), s.data(), s.size()) != 0) {
      std::fprintf(stderr, "%s\n", mysql_error(m.get()));
      return false;
    }
  }
  return true;
}

zv::core::ConnConfig config_of(const Peer& peer, const std::string& database) {
  zv::core::ConnConfig cfg;
  cfg.engine = zv::core::EngineKind::mariadb;
  cfg.host = peer.host;
  cfg.port = static_cast<std::uint16_t>(std::stoi(peer.port));
  cfg.username = peer.user;
  cfg.database = database;
  cfg.ssl_mode = zv::core::SslMode::verify_full;
  cfg.tls_files.ca_file = peer.ca;
  return cfg;
}

std::shared_ptr<MysqlSession> open(const Peer& peer, const std::string& database) {
  zv::core::ConnectionRequest req;
  req.profile = std::make_shared<zv::core::ConnConfig>(config_of(peer, database));
  req.password = peer.password;
  auto s = MysqlSession::open(req);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return nullptr;
  }
  return *s;
}

// Runs the statements and reads all their rows; false on the first failure.
bool query_all(MYSQL* m, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    if (mysql_real_query(m, s.data(), s.size()) != 0) {
      std::fprintf(stderr, "%s\n", mysql_error(m));
      return false;
    }
    MYSQL_RES* r = mysql_store_result(m);
    if (r != nullptr) mysql_free_result(r);
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string runs(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", x);
  return out;
}

std::string object_json(const zv::core::ObjectRef& ref) {
  std::string out;
  zv::core::json::Writer w(out);
  zv::core::write_object_ref(w, ref);
  return out;
}

// Occurrences of `needle` in `text`.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// Ours in process, ours through serve mode (when `served` is set) and the
// anchor, in turn each round, so all see the same machine; false when any
// fails.
bool compare(const char* what, const char* anchor_name, double goal_ms,
             const std::function<bool()>& ours, const std::function<bool()>& anchor,
             const std::function<bool()>& served) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> o, a, s;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    if (!ours()) return false;
    o.push_back(ms(Clock::now() - t0));
    if (served) {
      t0 = Clock::now();
      if (!served()) return false;
      s.push_back(ms(Clock::now() - t0));
    }
    t0 = Clock::now();
    if (!anchor()) return false;
    a.push_back(ms(Clock::now() - t0));
  }
  const double om = median(o), am = median(a);
  std::printf("%s: %.1f ms [%s] (goal <= %.0f ms)\n", what, om, runs(o).c_str(), goal_ms);
  std::printf("  anchor, %s: %.1f ms [%s]; ratio %.2fx\n", anchor_name, am, runs(a).c_str(),
              am > 0 ? om / am : 0);
  if (served) {
    const double sm = median(s);
    std::printf(
        "  through serve mode: %.1f ms [%s] (goal <= %.0f ms: %s); ratio %.2fx to the anchor, "
        "%.2fx to in process\n",
        sm, runs(s).c_str(), goal_ms, sm <= goal_ms ? "met" : "not met", am > 0 ? sm / am : 0,
        om > 0 ? sm / om : 0);
  }
  return true;
}

// One command through serve mode whose answer must be 200 and hold `needle`
// `expected` times (any number when `expected` is null).
bool served_call(zv::testing::ServedSession& served, std::string_view command,
                 const std::string& args, std::string_view needle, const std::size_t* expected) {
  const auto [status, body] = served.call(command, args);
  const std::size_t n = needle.empty() ? 0 : count_of(body, needle);
  if (status != 200u || (expected != nullptr && n != *expected)) {
    std::fprintf(stderr, "%.*s through serve mode: %u, %zu of %zu: %.300s\n",
                 static_cast<int>(command.size()), command.data(), status, n,
                 expected ? *expected : 0, body.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto peer = peer_from_env();
  if (!peer) {
    std::puts(
        "catalog_bench: ZV_MARIADB_* is not set (eval \"$(scripts/start-test-peers)\"); nothing to "
        "measure.");
    return 0;
  }
  const std::string db = fmt::format("zv_bench_catalog_{}", ::getpid());
  if (!run_all(*peer, {fmt::format("CREATE DATABASE {}", db)})) return 1;
  // InnoDB tables, as a real database has: their files are what MariaDB's
  // information_schema opens when a read does not name its table.
  {
    std::vector<std::thread> workers;
    std::vector<char> ok(kWorkers, 1);
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::vector<std::string> setup;
        for (int i = w; i < kTables; i += kWorkers) {
          setup.push_back(fmt::format(
              "CREATE TABLE {}.table_{:05} (id INT NOT NULL PRIMARY KEY, name VARCHAR(40), "
              "amount DECIMAL(10,2), made DATETIME, KEY by_name (name))",
              db, i));
        }
        ok[w] = run_all(*peer, setup) ? 1 : 0;
      });
    }
    for (auto& t : workers) t.join();
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) {
      run_all(*peer, {fmt::format("DROP DATABASE {}", db)});
      return 1;
    }
  }
  auto session = open(*peer, db);
  Raw raw = connect(*peer, db.c_str());
  if (!session || !raw) return 1;
  const zv::core::ObjectRef database{zv::core::ObjectKind::database, db, std::nullopt, db,
                                     std::nullopt};
  const zv::core::ObjectRef table{zv::core::ObjectKind::table, db, std::nullopt, "table_10000",
                                  std::nullopt};
  const std::string where = fmt::format("TABLE_SCHEMA = '{}' AND TABLE_NAME = 'table_10000'", db);
  const std::vector<std::string> structure_reads{
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY, EXTRA FROM "
      "information_schema.COLUMNS WHERE " +
          where,
      "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE " +
          where,
      "SELECT CONSTRAINT_NAME, CONSTRAINT_TYPE FROM information_schema.TABLE_CONSTRAINTS WHERE " +
          where};
  auto served =
      std::make_unique<zv::testing::ServedSession>(zv::testing::ServedSession::SavedConnection{
          .name = "catalog bench", .config = config_of(*peer, db), .password = peer->password});
  if (!served->error().empty()) {
    std::printf("serve mode: skipped (%s)\n", served->error().c_str());
    served.reset();
  }
  // Each serve road checks that its answer holds what the in-process road
  // of the same round found.
  auto through = [&](std::string_view command, std::string args, std::string_view needle,
                     const std::size_t* expected) -> std::function<bool()> {
    if (!served) return {};
    return [&, command, args = std::move(args), needle, expected] {
      return served_call(*served, command, args, needle, expected);
    };
  };
  std::size_t listed = 0, shown = 0;
  bool ok =
      compare(
          "table structure of one table among 20,000", "its three reads with constant names", 100,
          [&] { return session->table_structure(table).has_value(); },
          [&] { return query_all(raw.get(), structure_reads); },
          through("table_structure", R"("object":)" + object_json(table), "", nullptr)) &&
      compare(
          "database level of the tree, 20,000 tables", "SHOW FULL TABLES", 1000,
          [&] {
            auto r = session->list_children(database);
            if (r) listed = r->size();
            return r.has_value();
          },
          [&] { return query_all(raw.get(), {"SHOW FULL TABLES"}); },
          through("list_children", R"("parent":)" + object_json(database), R"(,"expandable":)",
                  &listed)) &&
      compare(
          "schema model, 20,000 tables", "the schema's columns in one read", 2000,
          [&] {
            auto r = session->schema_model("", std::nullopt);
            if (r) shown = r->tables.size();
            return r.has_value();
          },
          [&] {
            return query_all(raw.get(), {fmt::format("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE "
                                                     "FROM information_schema.COLUMNS WHERE "
                                                     "TABLE_SCHEMA = '{}'",
                                                     db)});
          },
          through("schema_model", R"("database":"")", R"("columns":[)", &shown));
  std::printf("(%zu nodes listed, %zu tables shown in the model)\n", listed, shown);

  benchmark::RegisterBenchmark("search_objects_50", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = session->search_objects("table_04", 50);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r->size());
    }
  })->Unit(benchmark::kMillisecond);
  if (ok) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  // Its session would hold the database open past the drop.
  served.reset();
  (void)session->close();
  session.reset();
  raw.reset();
  run_all(*peer, {fmt::format("DROP DATABASE {}", db)});
  return ok ? 0 : 1;
}

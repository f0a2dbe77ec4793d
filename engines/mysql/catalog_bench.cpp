// The catalog on a generated database of many tables: the database level of
// the tree, one search and the schema model (goals: 1 s, 50 ms, 2 s). Reads
// the ZV_MARIADB_* variables of scripts/start-test-peers; without them it
// says so and exits 0. The database is made and dropped by the run.

#include <mysql.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "engines/mysql/session.h"

namespace {

using zv::engines::mysql::MysqlSession;

constexpr int kTables = 5000;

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

// Runs each statement on a plain connection; false on the first failure.
bool run_all(const Peer& peer, const std::vector<std::string>& statements) {
  std::unique_ptr<MYSQL, decltype(&mysql_close)> m(mysql_init(nullptr), &mysql_close);
  if (!mysql_real_connect(m.get(), peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                          nullptr, static_cast<unsigned>(std::stoi(peer.port)), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(m.get()));
    return false;
  }
  for (const auto& s : statements) {
    if (mysql_real_query(m.get(), s.data(), s.size()) != 0) {
      std::fprintf(stderr, "%s\n", mysql_error(m.get()));
      return false;
    }
  }
  return true;
}

std::shared_ptr<MysqlSession> open(const Peer& peer, const std::string& database) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->engine = zv::core::EngineKind::mariadb;
  cfg->host = peer.host;
  cfg->port = static_cast<std::uint16_t>(std::stoi(peer.port));
  cfg->username = peer.user;
  cfg->database = database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto s = MysqlSession::open(req);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    return nullptr;
  }
  return *s;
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
  std::vector<std::string> setup{fmt::format("CREATE DATABASE {}", db)};
  for (int i = 0; i < kTables; ++i) {
    setup.push_back(
        fmt::format("CREATE TABLE {}.table_{:05} (id INT NOT NULL PRIMARY KEY, name VARCHAR(40), "
                    "amount DECIMAL(10,2), "
                    "made DATETIME) ENGINE=MEMORY",
                    db, i));
  }
  if (!run_all(*peer, setup)) return 1;
  auto session = open(*peer, db);
  if (!session) return 1;
  const zv::core::ObjectRef database{zv::core::ObjectKind::database, db, std::nullopt, db,
                                     std::nullopt};

  benchmark::RegisterBenchmark("list_children_database_5000", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = session->list_children(database);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r->size());
    }
  })->Unit(benchmark::kMillisecond);
  // The server's own listing, the floor of the database level.
  std::unique_ptr<MYSQL, decltype(&mysql_close)> raw(mysql_init(nullptr), &mysql_close);
  if (!mysql_real_connect(raw.get(), peer->host.c_str(), peer->user.c_str(), peer->password.c_str(),
                          db.c_str(), static_cast<unsigned>(std::stoi(peer->port)), nullptr, 0)) {
    std::fprintf(stderr, "%s\n", mysql_error(raw.get()));
    return 1;
  }
  benchmark::RegisterBenchmark("anchor_show_full_tables_5000", [&](benchmark::State& state) {
    for (auto _ : state) {
      if (mysql_query(raw.get(), "SHOW FULL TABLES") != 0)
        return state.SkipWithError(mysql_error(raw.get()));
      MYSQL_RES* r = mysql_store_result(raw.get());
      benchmark::DoNotOptimize(mysql_num_rows(r));
      mysql_free_result(r);
    }
  })->Unit(benchmark::kMillisecond);
  const zv::core::ObjectRef table{zv::core::ObjectKind::table, db, std::nullopt, "table_02500",
                                  std::nullopt};
  benchmark::RegisterBenchmark("table_structure_one_of_5000", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = session->table_structure(table);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r->columns.size());
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search_objects_50", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = session->search_objects("table_04", 50);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r->size());
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("schema_model_5000", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto r = session->schema_model("", std::nullopt);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      benchmark::DoNotOptimize(r->tables.size());
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)session->close();
  session.reset();
  run_all(*peer, {fmt::format("DROP DATABASE {}", db)});
  return 0;
}

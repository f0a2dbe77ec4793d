// The explorer's catalog reads on a large catalog: a scratch database with
// 100,000 tables and 20,000 views in one schema, made at start and dropped at
// the end. Times the schema level of list_children, one search_objects and
// schema_model. Reads the ZV_PG_* variables of scripts/start-test-peers;
// without them it says so and exits 0.

#include <libpq-fe.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/profile/conn_config.h"
#include "engines/postgres/session.h"
#include "testing/peers.h"

namespace {

using zv::engines::postgres::PgSession;

constexpr int kTables = 100'000;
constexpr int kViews = 20'000;
constexpr int kBatch = 50;
constexpr int kWorkers = 8;

using Peer = zv::testing::PgPeer;

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn connect(const Peer& peer, const std::string& database) {
  const char* keys[] = {"host",   "port",    "user",        "password",
                        "dbname", "sslmode", "sslrootcert", nullptr};
  const std::string port = std::to_string(peer.port);
  const char* values[] = {
      peer.host.c_str(), port.c_str(), peer.user.c_str(), peer.password.c_str(),
      database.c_str(),  "verify-full",     peer.ca.c_str(),   nullptr};
  Conn c(PQconnectdbParams(keys, values, 0), &PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "catalog_bench: %s", PQerrorMessage(c.get()));
    return Conn(nullptr, &PQfinish);
  }
  PQclear(PQexec(c.get(), "SET client_min_messages = warning"));
  return c;
}

bool exec(PGconn* c, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.c_str()), &PQclear);
  const ExecStatusType st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "catalog_bench: %s", PQresultErrorMessage(r.get()));
    return false;
  }
  return true;
}

// Tables t_000000.. and views v_000000.. over the first tables, in batches
// of one transaction each, spread over a few connections.
bool generate(const Peer& peer, const std::string& database) {
  {
    Conn c = connect(peer, database);
    if (!c || !exec(c.get(), "CREATE SCHEMA bench")) return false;
  }
  std::vector<std::thread> workers;
  std::vector<char> ok(kWorkers, 1);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      Conn c = connect(peer, database);
      if (!c) {
        ok[w] = 0;
        return;
      }
      for (int from = w * kBatch; from < kTables + kViews; from += kWorkers * kBatch) {
        const bool views = from >= kTables;
        const int start = views ? from - kTables : from;
        const int end = std::min(start + kBatch, views ? kViews : kTables) - 1;
        const std::string sql = views ? fmt::format(
                                            "DO $$ BEGIN FOR i IN {}..{} LOOP EXECUTE "
                                            "format('CREATE VIEW bench.%I AS SELECT * "
                                            "FROM bench.%I', 'v_' || lpad(i::text, 6, '0'), 't_' "
                                            "|| lpad(i::text, 6, '0')); END "
                                            "LOOP; END $$",
                                            start, end)
                                      : fmt::format(
                                            "DO $$ BEGIN FOR i IN {}..{} LOOP EXECUTE "
                                            "format('CREATE TABLE bench.%I (id int "
                                            "PRIMARY KEY, name text, created timestamptz)', 't_' "
                                            "|| lpad(i::text, 6, '0')); END "
                                            "LOOP; END $$",
                                            start, end);
        if (!exec(c.get(), sql)) {
          ok[w] = 0;
          return;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  for (char o : ok) {
    if (!o) return false;
  }
  Conn c = connect(peer, database);
  return c && exec(c.get(),
                   "ANALYZE pg_catalog.pg_class, pg_catalog.pg_attribute, pg_catalog.pg_namespace, "
                   "pg_catalog.pg_description, pg_catalog.pg_depend, pg_catalog.pg_index");
}

std::shared_ptr<PgSession> open_session(const Peer& peer, const std::string& database) {
  auto cfg = std::make_shared<zv::core::ConnConfig>();
  cfg->host = peer.host;
  cfg->port = peer.port;
  cfg->username = peer.user;
  cfg->database = database;
  cfg->ssl_mode = zv::core::SslMode::verify_full;
  cfg->tls_files.ca_file = peer.ca;
  zv::core::ConnectionRequest req;
  req.profile = cfg;
  req.password = peer.password;
  auto s = PgSession::open(req);
  if (!s) {
    std::fprintf(stderr, "catalog_bench: %s\n", s.error().message.c_str());
    return nullptr;
  }
  return *s;
}

template <class F>
void measure(benchmark::State& state, F&& op) {
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = op();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    items = r->size();
  }
  state.counters["items"] = static_cast<double>(items);
}

}  // namespace

int main(int argc, char** argv) {
  const auto peer = Peer::from_env();
  if (!peer) {
    std::puts(
        "catalog_bench: ZV_PG_* is not set (eval \"$(scripts/start-test-peers)\"); nothing to "
        "measure.");
    return 0;
  }
  const std::string database = fmt::format("zv_catalog_bench_{}", ::getpid());
  Conn admin = connect(*peer, peer->database);
  if (!admin || !exec(admin.get(), fmt::format("CREATE DATABASE \"{}\"", database))) return 1;
  int rc = 0;
  {
    std::shared_ptr<PgSession> session;
    if (!generate(*peer, database) || !(session = open_session(*peer, database))) {
      rc = 1;
    } else {
      const zv::core::ObjectRef schema{zv::core::ObjectKind::schema, database, "bench", "bench",
                                       std::nullopt};
      benchmark::RegisterBenchmark(
          "list_children_schema_120k",
          [&](benchmark::State& s) { measure(s, [&] { return session->list_children(schema); }); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::RegisterBenchmark("search_objects_120k",
                                   [&](benchmark::State& s) {
                                     measure(
                                         s, [&] { return session->search_objects("t_04242", 50); });
                                   })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(20);
      benchmark::RegisterBenchmark(
          "schema_model_120k",
          [&](benchmark::State& s) {
            measure(s, [&] {
              auto m = session->schema_model(database, std::nullopt);
              return m ? zv::core::Result<std::vector<zv::core::SchemaTable>>(std::move(m->tables))
                       : zv::core::Result<std::vector<zv::core::SchemaTable>>(std::move(m).error());
            });
          })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5);
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      (void)session->close();
    }
  }
  if (!exec(admin.get(), fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", database)))
    rc = 1;
  return rc;
}

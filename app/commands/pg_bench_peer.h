#pragma once

// For the command benchmarks that run on the PostgreSQL named by ZV_PG_*: one
// engine session registered in an AppState as "pg" and a plain libpq
// connection to the same database, the baseline each benchmark compares with.
// Benchmarks only; header-only so that each bench program builds it alone.

#include <cstdlib>
#include <memory>
#include <string>

#include <libpq-fe.h>

#include "app/state.h"
#include "core/profile/conn_config.h"
#include "engines/postgres/adapter.h"
#include "store/store.h"

namespace zv::app::bench {

inline const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

struct PgConn {
  PGconn* c = nullptr;
  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() {
    if (c) PQfinish(c);
  }
  /// True when the statement ran (a command or a query).
  bool exec(const std::string& sql) const {
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
};

/// Connects both sides over TLS (verify-full with ZV_PG_CA). On any failure
/// `error` says why and the benchmarks skip; the session, when it was made,
/// is closed with the peer.
struct PgBenchPeer {
  std::shared_ptr<core::ConnConfig> config = std::make_shared<core::ConnConfig>();
  std::shared_ptr<core::Adapter> adapter;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  /// The saved connection the commands look up (id "c1", name "bench").
  store::ConnectionSummary saved;
  PgConn pq;
  std::string database;
  std::string password;
  std::string error;

  PgBenchPeer() {
    const char* host = env_or_null("ZV_PG_HOST");
    const char* port = env_or_null("ZV_PG_PORT");
    const char* user = env_or_null("ZV_PG_USER");
    const char* pw = env_or_null("ZV_PG_PASSWORD");
    const char* db = env_or_null("ZV_PG_DATABASE");
    const char* ca = env_or_null("ZV_PG_CA");
    if (!host || !port || !user || !pw || !db || !ca) {
      error = "ZV_PG_* is not set";
      return;
    }
    database = db;
    password = pw;
    config->engine = core::EngineKind::postgres;
    config->host = host;
    config->port = static_cast<std::uint16_t>(std::atoi(port));
    config->database = db;
    config->username = user;
    config->ssl_mode = core::SslMode::verify_full;
    config->tls_files.ca_file = ca;
    adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
    core::ConnectionRequest request;
    request.profile = config;
    request.password = pw;
    auto session = adapter->connect(request);
    if (!session) {
      error = session.error().message;
      return;
    }
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("pg", entry);
    saved.id = "c1";
    saved.name = "bench";

    const char* keys[] = {"host",   "port",    "user",        "password",
                          "dbname", "sslmode", "sslrootcert", nullptr};
    const char* values[] = {host, port, user, pw, db, "verify-full", ca, nullptr};
    pq.c = PQconnectdbParams(keys, values, 0);
    if (PQstatus(pq.c) != CONNECTION_OK) error = PQerrorMessage(pq.c);
  }
  PgBenchPeer(const PgBenchPeer&) = delete;
  PgBenchPeer& operator=(const PgBenchPeer&) = delete;
  ~PgBenchPeer() {
    if (entry) (void)entry->session()->close();
  }
};

}  // namespace zv::app::bench

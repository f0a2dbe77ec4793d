#pragma once

// What the data compare serve tests share: an answer of the real binary, a
// libpq connection for fixtures and checks, a scratch PostgreSQL database of
// the test process, and saving a connection through save_connection.

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/peers.h"
#include "testing/serve_fixture.h"

namespace zv::app::compare_testing {

using nlohmann::json;

struct Answer {
  unsigned status = 0;
  json value;
  std::string message() const {
    return value.is_object() && value.contains("message") ? value["message"].get<std::string>()
                                                          : "";
  }
  std::string kind() const {
    return value.is_object() && value.contains("kind") ? value["kind"].get<std::string>() : "";
  }
};

// A libpq connection for fixtures and checks.
class Pg {
 public:
  Pg(const zv::testing::PgPeer& peer, const std::string& database) {
    const std::string info = "host=" + peer.host + " port=" + std::to_string(peer.port) +
                             " user=" + peer.user + " password=" + peer.password +
                             " dbname=" + database + " sslmode=verify-full sslrootcert=" + peer.ca;
    conn_ = PQconnectdb(info.c_str());
  }
  ~Pg() { PQfinish(conn_); }
  Pg(const Pg&) = delete;
  Pg& operator=(const Pg&) = delete;
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    PQclear(r);
  }
  std::string one(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "?";
    EXPECT_NE(v, "?") << PQerrorMessage(conn_);
    PQclear(r);
    return v;
  }

 private:
  PGconn* conn_ = nullptr;
};

class CompareServeFixture : public zv::testing::ServeFixture {
 protected:
  /// Drops and makes `database` on the peer (a database of this run alone).
  static void recreate_database(const zv::testing::PgPeer& peer, const std::string& database) {
    Pg admin(peer, peer.database);
    ASSERT_TRUE(admin.ok());
    admin.exec("drop database if exists " + database + " with (force)");
    admin.exec("create database " + database);
  }
  static void drop_database(const zv::testing::PgPeer& peer, const std::string& database) {
    Pg admin(peer, peer.database);
    if (admin.ok()) admin.exec("drop database if exists " + database + " with (force)");
  }
  Answer call(const std::string& command, const json& args) const {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false)};
  }

  /// Saves (or, with an id, replaces) a connection; its id.
  std::string save(const std::string& name, const core::ConnConfig& config,
                   std::optional<std::string> password,
                   std::optional<std::string> id = std::nullopt) {
    return save_connection_id({.name = name,
                               .config = config,
                               .environment = "Development",
                               .password = std::move(password),
                               .id = std::move(id)});
  }
};

}  // namespace zv::app::compare_testing

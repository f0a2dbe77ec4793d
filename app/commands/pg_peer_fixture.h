#pragma once

// The fixture of the command tests against the PostgreSQL test peer: a
// session through the engine, registered as session "pg" of the saved
// connection "c1" ("Sales DB"), a schema of this process's own and a
// temporary folder, both removed afterwards.
//
//   class PgThing : public PgPeerFixture {
//    protected:
//     PgThing() : PgPeerFixture("zv_thing_", "/tmp/zv-pg-thing-XXXXXX") {}
//     void seed() override { run("create table " + schema + ".t (id integer)"); }
//   };

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "engines/postgres/adapter.h"
#include "store/store.h"
#include "testing/peers.h"

namespace zv::app {

/// The PostgreSQL peer's own database as the engine reaches it under verify-full.
inline core::ConnConfig pg_peer_config(const zv::testing::PgPeer& pg) {
  core::ConnConfig config;
  config.engine = core::EngineKind::postgres;
  config.host = pg.host;
  config.port = pg.port;
  config.database = pg.database;
  config.username = pg.user;
  config.ssl_mode = core::SslMode::verify_full;
  config.tls_files.ca_file = pg.ca;
  return config;
}

class PgPeerFixture : public ::testing::Test {
 protected:
  /// `schema_prefix` and the process id name the schema; `dir_template` ends
  /// in XXXXXX for mkdtemp.
  PgPeerFixture(std::string schema_prefix, std::string dir_template)
      : schema_prefix_(std::move(schema_prefix)), dir_template_(std::move(dir_template)) {}

  /// Skips, or fails when peers are required, without the PostgreSQL peer;
  /// otherwise connects, makes the schema anew and the folder, then seeds.
  void SetUp() override {
    pg = zv::testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg);
    auto config = std::make_shared<core::ConnConfig>(pg_peer_config(*pg));
    adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
    request.profile = config;
    request.password = pg->password;
    auto session = adapter->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    entry = std::make_shared<SessionEntry>("c1", *session, nullptr, 0);
    state.insert_session("pg", entry);
    saved.id = "c1";
    saved.name = "Sales DB";
    saved.config = *config;
    // Each test process has a schema of its own: ctest runs the cases side by side.
    schema = schema_prefix_ + std::to_string(getpid());
    run("drop schema if exists " + schema + " cascade");
    run("create schema " + schema);
    std::string tmpl = dir_template_;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    if (!HasFatalFailure()) seed();
  }

  /// Makes what a fixture's tests share, once the schema and folder exist.
  /// The default makes nothing.
  virtual void seed() {}

  void TearDown() override {
    if (entry && !schema.empty())
      (void)entry->session()->execute("drop schema " + schema + " cascade", {}, 1, 0);
    if (entry) (void)entry->session()->close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  /// Runs `sql` on the session; a failure fails the test.
  void run(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  /// The first value of the first row of `sql` as text ("NULL" for null), or
  /// "error: " and the message.
  std::string one(const std::string& sql) {
    auto r = entry->session()->execute(sql, {}, 1, 0);
    if (!r) return "error: " + r.error().message;
    return r->rows.at(0).at(0).to_text().value_or("NULL");
  }

  /// Table `name` of the schema as the commands' object argument.
  nlohmann::json table_ref(const std::string& name) const {
    return {{"kind", "table"}, {"database", pg->database}, {"schema", schema}, {"name", name}};
  }

  /// A lookup of saved connections that answers `saved`, as it is when asked.
  auto saved_lookup() {
    return [this](const std::string&) -> core::Result<store::ConnectionSummary> { return saved; };
  }

  std::optional<zv::testing::PgPeer> pg;
  std::shared_ptr<core::Adapter> adapter;
  core::ConnectionRequest request;
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<SessionEntry> entry;
  store::ConnectionSummary saved;
  std::string dir;
  std::string schema;

 private:
  std::string schema_prefix_;
  std::string dir_template_;
};

}  // namespace zv::app

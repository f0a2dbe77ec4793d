/*
 * Checks how imported records become candidates: defaults, fallback names, notes, the limit and
 * the marking of duplicates. The first two tests feed a hand-built batch through
 * build_import_candidates, while the last one builds configs directly and calls only
 * mark_existing_connections.
 */
#include "store/import/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::store::import {
namespace {

using core::EngineKind;
using ::testing::ElementsAre;

// Sets only the engine and the name, so whatever else a test sees in the candidate comes from the
// defaults.
ImportedConnection record(std::optional<EngineKind> engine, std::string name = "") {
  ImportedConnection r;
  r.engine = engine;
  r.name = std::move(name);
  return r;
}

TEST(CandidatesTest, DefaultsNamesAndNotes) {
  ImportBatch batch;
  batch.skipped.push_back("reader: note.");
  batch.connections.push_back(record(EngineKind::postgres));
  auto with_db = record(EngineKind::postgres);
  with_db.database = "sales";
  batch.connections.push_back(with_db);
  // Without an SSL mode 7687 maps to the TLS port 7473, with disable to 7474, and 7688 is not
  // Bolt's port and passes through. The wanted port is also part of the name.
  for (auto [port, ssl, want] : {std::tuple{7687, std::optional<core::SslMode>(), 7473},
                                 std::tuple{7687, std::optional(core::SslMode::disable), 7474},
                                 std::tuple{7688, std::optional<core::SslMode>(), 7688}}) {
    auto neo = record(EngineKind::neo4j, "graph " + std::to_string(want));
    neo.port = static_cast<std::uint16_t>(port);
    neo.ssl_mode = ssl;
    batch.connections.push_back(neo);
  }
  // Carries a host, a port and a tunnel that a file engine has no use for; all three must be gone
  // from the candidate.
  auto file = record(EngineKind::sqlite);
  file.host = "db";
  file.port = 5;
  file.database = "/data/app.db";
  file.ssh = core::SshHop{"bastion", 22, "u", {}};
  batch.connections.push_back(file);
  batch.connections.push_back(record(std::nullopt));
  auto unknown = record(std::nullopt, "Warehouse");
  unknown.driver = "BigQuery";
  batch.connections.push_back(unknown);
  // Has a jump host but no tunnel to go with it, so the result must have no ssh at all.
  auto hopless = record(EngineKind::mysql, "jumps");
  hopless.ssh_jumps.push_back(core::SshHop{"j", 22, "u", {}});
  batch.connections.push_back(hopless);

  ImportCandidates out = build_import_candidates(std::move(batch));
  // Nine records went in; the two without an engine became notes, and the other seven keep their
  // order, which the indexes below rely on.
  ASSERT_EQ(out.connections.size(), 7u);
  const auto& pg = out.connections[0].connection;
  EXPECT_EQ(pg.name, "localhost:5432");
  EXPECT_EQ(pg.config.host, "localhost");
  EXPECT_EQ(pg.config.port, 5432);
  EXPECT_EQ(pg.config.ssl_mode, core::SslMode::prefer);
  EXPECT_EQ(pg.config.connect_timeout_secs, 10u);
  EXPECT_EQ(pg.config.options, (core::ConnOptions{60, 0, 0, 4}));
  EXPECT_FALSE(pg.folder.has_value());
  EXPECT_EQ(out.connections[1].connection.name, "localhost:5432/sales");
  EXPECT_EQ(out.connections[2].connection.config.port, 7473);
  EXPECT_EQ(out.connections[3].connection.config.port, 7474);
  EXPECT_EQ(out.connections[4].connection.config.port, 7688);
  const auto& sqlite = out.connections[5].connection;
  EXPECT_EQ(sqlite.config.host, "");
  EXPECT_EQ(sqlite.config.port, 0);
  EXPECT_FALSE(sqlite.config.ssh.has_value());
  EXPECT_EQ(sqlite.name, ":0//data/app.db");
  EXPECT_FALSE(out.connections[6].connection.config.ssh.has_value());
  // The reader's own note stays ahead of the notes added while building.
  EXPECT_THAT(out.skipped, ElementsAre("reader: note.", "(unnamed): The database type is unknown.",
                                       "Warehouse: BigQuery is not supported."));
}

TEST(CandidatesTest, AtMost5000AndValidationProblems) {
  ImportBatch batch;
  for (int i = 0; i < 5001; ++i) batch.connections.push_back(record(EngineKind::redis, "r" + std::to_string(i)));
  // The hex escape ends at the exclamation mark because that is not a hex digit; a letter from a
  // to f there would become part of it.
  batch.connections[0].host = "bad host\x7f!";
  batch.connections[1].database = "";
  ImportCandidates out = build_import_candidates(std::move(batch));
  EXPECT_EQ(out.connections.size(), 5000u);
  EXPECT_THAT(out.skipped, ElementsAre("1 more connections: at most 5000 are read from one file."));
  // The bad host costs the record neither its place nor its name.
  EXPECT_TRUE(out.connections[0].problem.has_value());
  EXPECT_EQ(out.connections[0].connection.name, "r0");
}

TEST(CandidatesTest, DuplicatesByMatchKey) {
  auto config = [](std::string host, std::string db, std::string user) {
    core::ConnConfig c;
    c.engine = EngineKind::postgres;
    c.host = std::move(host);
    c.port = 5432;
    c.database = std::move(db);
    c.username = std::move(user);
    return c;
  };
  // Both saved entries have the same key, so the expected "first" also proves that list order
  // decides.
  const std::vector<std::pair<std::string, core::ConnConfig>> saved = {
      {"first", config("db.example", "app", "ann")}, {"second", config("db.example", "app", "ann")}};
  std::vector<ImportCandidate> candidates(3);
  // Differs from the saved entries only in outer spaces and in the case of the host, which the key
  // evens out. The next two differ in the case of the database or the user, which counts.
  candidates[0].connection.config = config("  DB.Example ", " app", "ann ");
  candidates[1].connection.config = config("db.example", "App", "ann");
  candidates[2].connection.config = config("db.example", "app", "Ann");
  mark_existing_connections(candidates, saved);
  EXPECT_EQ(candidates[0].duplicate_of, "first");
  EXPECT_EQ(candidates[1].duplicate_of, std::nullopt);
  EXPECT_EQ(candidates[2].duplicate_of, std::nullopt);
}

}  // namespace
}  // namespace zv::store::import

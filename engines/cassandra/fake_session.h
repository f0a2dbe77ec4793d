#pragma once

// A Cassandra session on an in-process fake CQL peer, without TLS or
// sign-in, for the tests of edits, explain and the monitor.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/profile/conn_config.h"
#include "engines/cassandra/session.h"
#include "testing/fake_cql/fake_cql.h"

namespace zv::engines::cassandra {

struct FakeSession {
  std::unique_ptr<testing::FakeCql> fake;
  std::shared_ptr<CassandraSession> session;
  bool fake_flavour_is_scylla = false;

  explicit FakeSession(const std::string& seed, testing::FakeCqlConfig config = {},
                       bool read_only = false) {
    config.password.clear();
    fake_flavour_is_scylla = config.flavour == "scylla";
    fake = std::make_unique<testing::FakeCql>(config);
    EXPECT_EQ(fake->run_script(seed), "");
    session = open(read_only);
  }

  std::shared_ptr<CassandraSession> open(bool read_only = false) const {
    auto config = std::make_shared<core::ConnConfig>();
    config->engine =
        fake_flavour_is_scylla ? core::EngineKind::scylladb : core::EngineKind::cassandra;
    config->host = "127.0.0.1";
    config->port = fake->port();
    config->ssl_mode = core::SslMode::disable;
    config->read_only = read_only;
    core::ConnectionRequest r;
    r.profile = config;
    auto s = CassandraSession::open(r);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? *s : nullptr;
  }

  /// The frames whose statement (or one of whose batch statements) contains `text`.
  std::vector<testing::FakeCqlFrame> frames(std::string_view text) const {
    std::vector<testing::FakeCqlFrame> out;
    for (auto& f : fake->transcript()) {
      bool hit = f.statement.find(text) != std::string::npos;
      for (const auto& b : f.batch) hit = hit || b.find(text) != std::string::npos;
      if (hit) out.push_back(f);
    }
    return out;
  }

  /// One column of every row of a query on the session, as text.
  std::vector<std::string> column(std::string_view cql) const {
    std::vector<std::string> out;
    auto rows = session->query_text_rows(cql);
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.empty() || !r[0] ? "null" : *r[0]);
    return out;
  }
};

}  // namespace zv::engines::cassandra

#pragma once

// The fixture of the tests that run the engine against the fake MongoDB in
// process: the fake asks user "ann" for a password of the test's own, and
// sessions reach it as that user, database "app", without TLS.
//
//   class MongoThing : public testing::FakeMongoFixture {};
//   TEST_F(MongoThing, Lists) {
//     seed_collections({R"({"name": "orders", "type": "collection", "options": {}})"});
//     MongoSession& s = open_session();
//     ... fake_->requests("listCollections") ...
//   }

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "core/uuid.h"
#include "engines/mongodb/client.h"
#include "engines/mongodb/session.h"
#include "engines/mongodb/shell_printer.h"
#include "testing/fake_mongo/fake_mongo.h"
#include "testing/matchers.h"

namespace zv::engines::mongodb::testing {

/// The one-line shell text of field `key` of a recorded command, or "(absent)".
inline std::string shell_of(const zv::testing::fake_mongo::Request& r, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, r.doc.get(), key)) return "(absent)";
  std::string out;
  write_shell_value(out, *bson_iter_value(&it), false, 0);
  return out;
}

/// Edits a session's profile before it is opened.
using ProfileChange = std::function<void(core::ConnConfig&)>;

class FakeMongoFixture : public ::testing::Test {
 protected:
  /// Starts the fake with the default options, then scripts it; a fixture
  /// that needs other options overrides SetUp and calls start itself.
  void SetUp() override {
    start();
    if (!HasFatalFailure()) script_fake();
  }

  /// Scripts the answers that every test of a fixture shares (run once the
  /// fake listens). The default scripts nothing.
  virtual void script_fake() {}

  /// Starts the fake with `options`, its user and password replaced by "ann"
  /// and a fresh password. Fails the test (fatally) when it cannot listen.
  void start(zv::testing::fake_mongo::Options options = {}) {
    password_ = "pw-" + core::random_uuid();
    options.user = "ann";
    options.password = password_;
    fake_ = zv::testing::fake_mongo::FakeMongo::start(std::move(options));
    ASSERT_NE(fake_, nullptr);
  }

  /// A request for the fake: "ann" with the password, database "app", TLS
  /// off, 3 s to connect; `change`, when given, edits the profile last.
  core::ConnectionRequest request(const ProfileChange& change = nullptr) const {
    core::ConnConfig p;
    p.engine = core::EngineKind::mongodb;
    p.host = "127.0.0.1";
    p.port = fake_->port();
    p.username = "ann";
    p.database = "app";
    p.ssl_mode = core::SslMode::disable;
    p.connect_timeout_secs = 3;
    if (change) change(p);
    core::ConnectionRequest r;
    r.profile = std::make_shared<core::ConnConfig>(std::move(p));
    r.password = password_;
    return r;
  }

  /// Opens a session to the fake (expecting it to open), then forgets the
  /// commands recorded so far, so that a test sees only those it causes. The
  /// caller owns the session.
  core::Result<std::shared_ptr<MongoSession>> connect(const ProfileChange& change = nullptr) {
    auto s = MongoSession::open(request(change));
    EXPECT_THAT(s, zv::testing::IsOk());
    fake_->clear_requests();
    return s;
  }

  /// As connect, the session kept in `session_` for the rest of the test.
  /// A session that fails to open fails the test where it is used.
  MongoSession& open_session(const ProfileChange& change = nullptr) {
    session_ = connect(change).value();
    return *session_;
  }

  /// Answers listCollections with these entries (each a listCollections
  /// document as Extended JSON), in this order, on every database.
  void seed_collections(std::vector<std::string> entries) {
    fake_->on("listCollections",
              [entries = std::move(entries)](const zv::testing::fake_mongo::Request&) {
                std::vector<zv::testing::fake_mongo::Bson> v;
                for (const std::string& e : entries)
                  v.push_back(zv::testing::fake_mongo::from_json(e));
                return zv::testing::fake_mongo::Action::cursor(std::move(v));
              });
  }

  std::string password_;
  std::unique_ptr<zv::testing::fake_mongo::FakeMongo> fake_;
  std::shared_ptr<MongoSession> session_;
};

}  // namespace zv::engines::mongodb::testing

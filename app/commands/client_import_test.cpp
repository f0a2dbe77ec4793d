#include "app/commands/client_import.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using ::testing::ElementsAre;

// Runs with HOME pointed at a folder of the test's own; the XDG folders unset.
class ClientImport : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    home_ = dir_.file("home");
    fs::create_directories(home_);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(v);
      saved_vars_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_vars_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    LifecycleFixture::TearDown();
  }
  std::string write(const std::string& relative, const std::string& bytes) {
    const fs::path p = fs::path(home_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
    return p.string();
  }
  std::string import_body(const std::vector<ConnectionImport>& connections) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("connections").begin_array();
    for (const ConnectionImport& c : connections) write_json(w, c);
    w.end_array().end_object();
    return out;
  }
  static ConnectionImport connection(const std::string& name, const std::string& host,
                                     core::ImportSecrets secrets = {}, std::size_t jumps = 0, bool tunnel = false) {
    ConnectionImport c;
    c.name = name;
    c.config = pg_profile();
    c.config.host = host;
    if (tunnel || jumps) {
      c.config.ssh = core::SshTunnel{core::SshHop{"h", 22, "u", {}}, {}};
      for (std::size_t i = 0; i < jumps; ++i) c.config.ssh->jumps.push_back(core::SshHop{"j", 22, "u", {}});
    }
    c.secrets = std::move(secrets);
    return c;
  }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_vars_;
};

TEST_F(ClientImport, DetectThenReadMarksDuplicatesAndWritesNothing) {
  ConnectionSummary existing = saved(pg_profile());  // db.example.test / app / alice
  const std::string file = write(".local/share/DBeaverData/workspace6/General/.dbeaver/data-sources.json",
                                 R"({"connections":{)"
                                 R"("a":{"name":"Same","driver":"postgres","configuration":{"host":" DB.Example.Test ",)"
                                 R"("port":5432,"database":"app","user":"alice"}},)"
                                 R"("b":{"name":"Other user","driver":"postgres","configuration":{"host":"db.example.test",)"
                                 R"("port":5432,"database":"app","user":"ALICE"}},)"
                                 R"("c":{"name":"Odd","driver":"BigQuery"}}})");
  const auto mtime = fs::last_write_time(file);

  Reply detected = call(commands::detect_connection_sources, "detect_connection_sources", "{}");
  ASSERT_TRUE(detected.ok) << detected.json;
  EXPECT_EQ(detected.json, R"([{"app":"dbeaver","path":")" + file + R"(","label":"Project General"}])");

  Reply read = call(commands::read_connection_source, "read_connection_source",
                    R"({"app":"dbeaver","path":")" + file + R"("})");
  json::Value v = testing::answer_of(read);
  EXPECT_EQ(v.find("app")->as_string(), "dbeaver");
  const auto& list = v.find("connections")->items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("duplicate_of")->as_string(), existing.id);
  EXPECT_TRUE(list[1].find("duplicate_of")->is_null());
  EXPECT_EQ(list[0].find("connection")->find("secrets"), nullptr);
  EXPECT_EQ(v.find("skipped")->items().at(0).as_string(), "Odd: BigQuery is not supported.");

  EXPECT_EQ(store_->list_connections()->size(), 1u);
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_TRUE(secrets_->calls().empty());
}

TEST_F(ClientImport, RefusalsBeforeAnyRead) {
  Reply relative = call(commands::read_connection_source, "read_connection_source",
                        R"({"app":"tableplus","path":"relative/Connections.plist"})");
  EXPECT_FALSE(relative.ok);
  EXPECT_NE(relative.json.find("Choose a file with the file dialog."), std::string::npos) << relative.json;

  ::setenv("HOME", "not/absolute", 1);
  using Command = Reply (*)(CommandContext&);
  const std::pair<Command, std::string> both[] = {
      {&commands::detect_connection_sources, "{}"},
      {&commands::read_connection_source, R"({"app":"navicat","path":"/tmp/x.ncx"})"}};
  for (const auto& [body, args] : both) {
    Reply r = call(body, "cmd", args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("Your home folder could not be found."), std::string::npos) << r.json;
  }
}

TEST_F(ClientImport, ImportStoresSecretsPerHopAndCleansUpAFailure) {
  Reply r = call(commands::import_connection_list, "import_connection_list",
                 import_body({connection("Tunnel", "db1", {"pw", {"s0", "", "s2", "s3"}}, 2),
                              connection("Bad", "bad host!"), connection("Empty", "db2", {"", {}})}));
  json::Value report = testing::answer_of(r);
  EXPECT_EQ(report.find("imported")->as_uint64(), 2u);
  EXPECT_EQ(report.find("with_password")->as_uint64(), 1u);
  ASSERT_EQ(report.find("skipped")->items().size(), 1u);
  EXPECT_EQ(report.find("skipped")->items()[0].as_string().rfind("Bad: ", 0), 0u);
  auto listed = *store_->list_connections();
  const auto tunnel = std::find_if(listed.begin(), listed.end(), [](const auto& c) { return c.name == "Tunnel"; });
  ASSERT_NE(tunnel, listed.end());
  EXPECT_EQ(secrets_->peek(tunnel->id), "pw");
  EXPECT_EQ(secrets_->peek(tunnel->id + ":ssh:0"), "s0");
  EXPECT_EQ(secrets_->peek(tunnel->id + ":ssh:1"), std::nullopt);
  EXPECT_EQ(secrets_->peek(tunnel->id + ":ssh:2"), "s2");
  EXPECT_EQ(secrets_->size(), 3u);  // the fourth entry has no hop

  // A failing hop secret: the password already stored for that connection
  // is taken back, and the connection is skipped.
  const std::size_t before = secrets_->size();
  secrets_->fail_suffix(":ssh:0");
  json::Value after = testing::answer_of(call(commands::import_connection_list, "import_connection_list",
                                              import_body({connection("Fails", "db3", {"pw", {"s0"}}, 0, true)})));
  EXPECT_EQ(after.find("imported")->as_uint64(), 0u);
  ASSERT_EQ(after.find("skipped")->items().size(), 1u);
  EXPECT_EQ(after.find("skipped")->items()[0].as_string().rfind("Fails: ", 0), 0u);
  EXPECT_EQ(secrets_->size(), before);
}

TEST_F(ClientImport, AtMost5000PerCall) {
  std::vector<ConnectionImport> many(5000, connection("C", "db"));
  json::Value ok = testing::answer_of(call(commands::import_connection_list, "import_connection_list", import_body(many)));
  EXPECT_EQ(ok.find("imported")->as_uint64(), 5000u);
  many.push_back(connection("C", "db"));
  Reply refused = call(commands::import_connection_list, "import_connection_list", import_body(many));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("At most 5000 connections can be imported at once."), std::string::npos);
  EXPECT_EQ(store_->list_connections()->size(), 5000u);
  EXPECT_EQ(testing::answer_of(call(commands::import_connection_list, "import_connection_list", import_body({})))
                .find("imported")
                ->as_uint64(),
            0u);
}

}  // namespace
}  // namespace zv::app

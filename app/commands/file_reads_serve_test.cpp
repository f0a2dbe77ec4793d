// Black-box test of every command that reads a file the user named and sends
// what it read on (a CSV or JSON import to a database, a script opened into
// the editor to run, a connection list into the store), through the real
// binary in serve mode, over links another local account planted beside it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/profile/conn_config.h"
#include "testing/other_user.h"
#include "testing/serve_fixture.h"
#include "testing/skip.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::testing::kNobodyGid;
using zv::testing::kNobodyUid;

struct Answer {
  unsigned status = 0;
  json value;
  std::string body;
};

class FileReadsServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant files as another user";
    start_server({});
    if (HasFatalFailure()) return;
    // Nobody may reach their own files here; the user's stay in a folder of theirs.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    fs::create_directory(dir_ / "home");
    fs::create_directory(dir_ / "shared");
    fs::create_directory(dir_ / "theirs");
    ASSERT_EQ(::chmod((dir_ / "home").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chown((dir_ / "theirs").c_str(), kNobodyUid, kNobodyGid), 0);
    const fs::path db = dir_ / "db.sqlite";
    std::ofstream(db).flush();
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = db.string();
    sid_ = open_session({.name = "lite", .config = config});
    ASSERT_FALSE(sid_.empty());
    ASSERT_EQ(rows("create table t (id integer)"), "");
  }

  Answer call(const std::string& command, const json& args) const {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false), a.body};
  }

  // The ids in t, in order, joined with commas.
  std::string rows(const std::string& sql = "select id from t order by id") const {
    const Answer a =
        call("run_sql", {{"sessionId", sid_},
                         {"sql", sql},
                         {"confirmation", {{"acknowledged", true}, {"typed_name", "lite"}}}});
    std::string out;
    const json result =
        a.value.value(json::json_pointer("/value/outcomes/0/result/rows"), json::array());
    for (const json& row : result) out += (out.empty() ? "" : ",") + row[0].value("value", "?");
    return out;
  }

  // The number of saved connections.
  std::size_t connections() const {
    return call("list_connections", json::object()).value["connections"].size();
  }

  struct Road {
    const char* name;
    std::string content;  // what a file of this road holds
    std::string advice;   // the refusal's sentence after the path
    std::function<Answer(const std::string& path)> read;
    // What reached the database or the store, to compare before and after.
    std::function<std::string()> sent;
  };

  std::vector<Road> roads() {
    const auto imported = [this](const char* type) {
      return [this, type](const std::string& path) {
        json source = {{"type", type}, {"path", path}};
        if (std::string(type) == "csv") source["options"] = json::object();
        const json field = std::string(type) == "csv" ? json(0) : json(nullptr);
        json mapping = json::array({{{"column", "id"}, {"field", field}, {"key", "id"}}});
        if (std::string(type) == "csv") mapping[0].erase("key");
        return call(
            "import_data",
            {{"sessionId", sid_},
             {"object",
              {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "t"}}},
             {"source", source},
             {"mapping", mapping},
             {"confirmation", {{"acknowledged", true}, {"typed_name", "lite"}}},
             {"jobId", std::string("import-") + type}});
      };
    };
    const std::string import_advice =
        "copy the file itself and import the copy. Nothing was imported.";
    const auto in_t = [this] { return rows(); };
    const auto saved = [this] { return std::to_string(connections()); };
    return {
        {"import_data csv", "id\n7\n", import_advice, imported("csv"), in_t},
        {"import_data json", "[{\"id\": 7}]", import_advice, imported("json"), in_t},
        {"read_sql_file", "select 7;",
         "copy the file itself and open the copy. Nothing was opened.",
         [this](const std::string& path) {
           return call("read_sql_file", {{"path", path}});
         },
         [] { return std::string(); }},
        {"import_connections", export_text_, import_advice,
         [this](const std::string& path) {
           return call("import_connections", {{"path", path}});
         },
         saved},
        {"read_connection_source beekeeper",
         R"({"connections":[{"name":"A","connectionType":"postgresql","host":"db.example","port":5432,)"
         R"("defaultDatabase":"app","username":"ann"}]})",
         import_advice,
         [this](const std::string& path) {
           return call("read_connection_source", {{"app", "beekeeper"}, {"path", path}});
         },
         saved},
    };
  }

  std::string sid_;
  std::string export_text_;
};

// The user's own files and links, and another user's link to a file of their
// own, are read on every road; another user's link to one of the user's files
// is refused before anything is read or sent.
TEST_F(FileReadsServeTest, AnotherUsersLinkToTheUsersFileIsRefusedOnEveryRoad) {
  if (HasFatalFailure() || sid_.empty()) return;
  const fs::path exported = dir_ / "home" / "connections.json";
  const Answer made = call("export_connections", {{"path", exported.string()}});
  ASSERT_EQ(made.status, 200u) << made.body;
  {
    std::ifstream in(exported, std::ios::binary);
    export_text_.assign(std::istreambuf_iterator<char>(in), {});
  }
  int n = 0;
  for (const Road& road : roads()) {
    const struct {
      const char* whose;
      bool refused;
    } cases[] = {
        {"nobody's link to the user's file", true},
        {"nobody's link to their own file", false},
        {"the user's own link to their file", false},
        {"the user's own file", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.whose);
      const std::string id = std::to_string(n++);
      const bool theirs = std::string(c.whose) == "nobody's link to their own file";
      const fs::path file = dir_ / (theirs ? "theirs" : "home") / ("file-" + id);
      std::ofstream(file) << road.content;
      if (theirs) {
        ASSERT_EQ(::chown(file.c_str(), kNobodyUid, kNobodyGid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      } else {
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
      }
      fs::path named = file;
      if (std::string(c.whose) != "the user's own file") {
        named = dir_ / "shared" / ("named-" + id);
        fs::create_symlink(file, named);
        if (c.refused || theirs) {
          ASSERT_EQ(::lchown(named.c_str(), kNobodyUid, kNobodyGid), 0);
        }
      }
      const std::string before = road.sent();
      const Answer answer = road.read(named.string());
      if (c.refused) {
        EXPECT_EQ(answer.status, 400u) << answer.body;
        EXPECT_EQ(answer.value.is_object() ? answer.value.value("kind", "") : "", "invalid_input")
            << answer.body;
        EXPECT_EQ(answer.value.is_object() ? answer.value.value("message", "") : answer.body,
                  named.string() + " is another user's link to a file of yours; " + road.advice);
        EXPECT_EQ(road.sent(), before);
      } else {
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.body.find("another user's link"), std::string::npos) << answer.body;
      }
    }
  }
  // Each import that went through added its row; the refused ones none.
  EXPECT_EQ(rows(), "7,7,7,7,7,7");
}

}  // namespace

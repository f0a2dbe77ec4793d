// Black-box test of the folders on the way to a file the user names: every
// road that reads such a file (an import and its preview, a script opened
// into the editor, another client's connection list, a key and a CA file a
// profile names) or saves one (a script, the connections export, a table
// export), through the real binary in serve mode, with folder links another
// local account planted in the middle of the path.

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

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string message(const Answer& a) {
  return a.value.is_object() ? a.value.value("message", "") : a.body;
}

class FilePathsServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant folders as another user";
    start_server({});
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // The user's private tree, with a folder of theirs below; nobody's own
    // folder beside it, with a public folder of files nobody may read.
    for (const char* f : {"home", "home/sub", "theirs", "theirs/pub"})
      fs::create_directory(dir_ / f);
    ASSERT_EQ(::chmod((dir_ / "home").c_str(), 0700), 0);
    for (const char* f : {"theirs", "theirs/pub"}) {
      ASSERT_EQ(::chown((dir_ / f).c_str(), kNobodyUid, kNobodyGid), 0);
      ASSERT_EQ(::chmod((dir_ / f).c_str(), 0755), 0);
    }
    plant_link(dir_ / "theirs" / "mid", dir_ / "home" / "sub", true);
    plant_link(dir_ / "theirs" / "own", dir_ / "theirs" / "pub", true);
    plant_link(dir_ / "home" / "mine", dir_ / "home" / "sub", false);
    const fs::path db = dir_ / "db.sqlite";
    std::ofstream(db).flush();
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = db.string();
    sid_ = open_session({.name = "lite", .config = config});
    ASSERT_FALSE(sid_.empty());
    ASSERT_EQ(rows("create table t (id integer)"), "");
    const fs::path exported = dir_ / "connections.json";
    const Answer made = call("export_connections", {{"path", exported.string()}});
    ASSERT_EQ(made.status, 200u) << made.body;
    export_text_ = read(exported);
  }

  static void plant_link(const fs::path& at, const fs::path& to, bool theirs) {
    fs::create_symlink(to, at);
    if (theirs) {
      ASSERT_EQ(::lchown(at.c_str(), kNobodyUid, kNobodyGid), 0);
    }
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

  std::string connections() const {
    return std::to_string(call("list_connections", json::object()).value["connections"].size());
  }

  // A connection draft that reaches nothing: what it names is read first.
  Answer test_connection(const zv::core::ConnConfig& config) const {
    const SavedConnection draft{.name = "probe", .config = config};
    const zv::testing::ServeAnswer a =
        ServeFixture::ipc("test_connection", R"({"draft":)" + draft_json(draft) + "}");
    return Answer{a.status, json::parse(a.body, nullptr, false), a.body};
  }

  struct Road {
    const char* name;
    bool saves;           // writes the path; else reads it
    std::string content;  // what a file of a reading road holds
    // The refusal of another user's folder link to the user's folder.
    std::function<std::string(const std::string& path)> refusal;
    std::function<Answer(const std::string& path)> use;
    // What reached the database or the store, to compare before and after.
    std::function<std::string()> sent = [] { return std::string(); };
    bool answers_ok = true;  // a followed path answers 200 (not a failed connect)
  };

  std::vector<Road> roads() {
    const auto borrowed = [](std::string advice) {
      return [advice](const std::string& path) {
        return path + " is another user's link to a file of yours; " + advice;
      };
    };
    const std::string import_advice =
        "copy the file itself and import the copy. Nothing was imported.";
    const std::string open_advice = "copy the file itself and open the copy. Nothing was opened.";
    const auto save_refusal = [](const std::string& path) {
      return "Cannot write " + path +
             ": the path goes through another user's link to a file or folder of yours; choose "
             "another name.";
    };
    const auto in_t = [this] { return rows(); };
    const auto saved = [this] { return connections(); };
    return {
        {"import_preview csv", false, "id\n7\n", borrowed(import_advice),
         [this](const std::string& path) {
           return call(
               "import_preview",
               {{"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}}});
         }},
        {"import_data csv", false, "id\n7\n", borrowed(import_advice),
         [this](const std::string& path) {
           return call(
               "import_data",
               {{"sessionId", sid_},
                {"object",
                 {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "t"}}},
                {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
                {"mapping", json::array({{{"column", "id"}, {"field", 0}}})},
                {"confirmation", {{"acknowledged", true}, {"typed_name", "lite"}}},
                {"jobId", "import"}});
         },
         in_t},
        {"read_sql_file", false, "select 7;", borrowed(open_advice),
         [this](const std::string& path) {
           return call("read_sql_file", {{"path", path}});
         }},
        {"import_connections", false, export_text_, borrowed(import_advice),
         [this](const std::string& path) {
           return call("import_connections", {{"path", path}});
         },
         saved},
        {"read_connection_source beekeeper", false,
         R"({"connections":[{"name":"A","connectionType":"postgresql","host":"db.example",)"
         R"("port":5432,"defaultDatabase":"app","username":"ann"}]})",
         borrowed(import_advice),
         [this](const std::string& path) {
           return call("read_connection_source", {{"app", "beekeeper"}, {"path", path}});
         }},
        {"BigQuery key_file", false, "{}",
         [](const std::string&) {
           return std::string(
               "The key file could not be read (it is another user's link to a file of yours; "
               "copy the file itself and name the copy).");
         },
         [this](const std::string& path) {
           zv::core::ConnConfig c;
           c.engine = zv::core::EngineKind::bigquery;
           c.database = "my-project";
           c.properties["endpoint"] = "https://127.0.0.1:1";
           c.properties["key_file"] = path;
           c.connect_timeout_secs = 2;
           return test_connection(c);
         },
         [] { return std::string(); }, false},
        {"TLS CA file", false, "not a certificate",
         [open_advice](const std::string& path) {
           return "The CA file " + path + " is another user's link to a file of yours; " +
                  open_advice;
         },
         [this](const std::string& path) {
           zv::core::ConnConfig c;
           c.engine = zv::core::EngineKind::postgres;
           c.host = "127.0.0.1";
           c.port = 1;
           c.username = "zv";
           c.ssl_mode = zv::core::SslMode::verify_ca;
           c.tls_files.ca_file = path;
           c.connect_timeout_secs = 2;
           return test_connection(c);
         },
         [] { return std::string(); }, false},
        {"write_sql_file", true, "", save_refusal,
         [this](const std::string& path) {
           return call("write_sql_file", {{"path", path}, {"contents", "select 1;"}});
         }},
        {"export_connections", true, "", save_refusal,
         [this](const std::string& path) {
           return call("export_connections", {{"path", path}});
         }},
        {"export_data csv", true, "", save_refusal,
         [this](const std::string& path) {
           return call("export_data", {{"sessionId", sid_},
                                       {"source", {{"type", "query"}, {"sql", "select 1 as id"}}},
                                       {"format", "csv"},
                                       {"path", path},
                                       {"jobId", "export"}});
         }},
    };
  }

  std::string sid_;
  std::string export_text_;
};

// Another user's folder link in the middle of a path is judged as a link at
// its end is: refused where it leads to the user's own folder, before
// anything is read, sent or written; followed where it leads to a folder of
// theirs holding a file they may read. The user's own links, in the middle
// and at the end, keep working.
TEST_F(FilePathsServeTest, AnotherUsersFolderLinkInTheMiddleIsJudgedOnEveryRoad) {
  if (HasFatalFailure() || sid_.empty()) return;
  int n = 0;
  for (const Road& road : roads()) {
    const struct {
      const char* whose;
      const char* named;   // the path used, below the test folder: {} is the file's name
      const char* folder;  // where the file is
      bool refused;
    } cases[] = {
        {"nobody's folder link in the middle, to the user's folder", "theirs/mid/{}", "home/sub",
         true},
        {"nobody's folder link in the middle, to their own folder", "theirs/own/{}", "theirs/pub",
         false},
        {"the user's own folder link in the middle", "home/mine/{}", "home/sub", false},
        {"the user's own link at the end", "home/end-{}", "home/sub", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.whose);
      const std::string id = "file-" + std::to_string(n++);
      const fs::path file = dir_ / c.folder / id;
      const bool theirs = std::string(c.folder) == "theirs/pub";
      std::ofstream(file) << (road.saves ? "precious" : road.content);
      ASSERT_EQ(::chmod(file.c_str(), theirs ? 0644 : 0600), 0);
      if (theirs) {
        ASSERT_EQ(::chown(file.c_str(), kNobodyUid, kNobodyGid), 0);
      }
      std::string named = (dir_ / c.named).string();
      named.replace(named.find("{}"), 2, id);
      if (std::string(c.named).starts_with("home/end-")) plant_link(named, file, false);
      const std::string before = road.sent();
      const Answer answer = road.use(named);
      if (c.refused) {
        EXPECT_EQ(answer.status, 400u) << answer.body;
        EXPECT_EQ(message(answer), road.refusal(named)) << answer.body;
        EXPECT_EQ(road.sent(), before);
        if (road.saves) {
          EXPECT_EQ(read(file), "precious");
        }
      } else {
        if (road.answers_ok) {
          EXPECT_EQ(answer.status, 200u) << answer.body;
        }
        EXPECT_EQ(answer.body.find("another user's link"), std::string::npos) << answer.body;
        if (road.saves) {
          EXPECT_NE(read(file), "precious");
        }
      }
    }
    // No temporary of a refused save is left where the link led.
    for (const auto& e : fs::directory_iterator(dir_ / "home" / "sub")) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
  // Each import that went through added its row; the refused one none.
  EXPECT_EQ(rows(), "7,7,7");
}

}  // namespace

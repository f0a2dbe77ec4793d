// Black-box test of every command that saves a file the user named (an
// editor's script, the connections export, a table export in CSV and Excel,
// a cell's bytes, a data compare's script), through the real binary in serve
// mode, over links and files another local account planted beside it.

#include <grp.h>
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
using ::testing::HasSubstr;
using zv::testing::kNobodyGid;
using zv::testing::kNobodyUid;
using zv::testing::kUserGid;
using zv::testing::kUserUid;

struct Answer {
  unsigned status = 0;
  json value;
  std::string body;
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileSavesServeTest : public zv::testing::ServeFixture {
 protected:
  // Each test starts its own server, as root or as the user.
  void SetUp() override {}

  // The server runs as root, or as an unprivileged user who cannot keep
  // another account's ownership on what it saves.
  void start(bool as_user) {
    std::vector<std::pair<std::string, std::string>> env;
    char tmpl[] = "/tmp/zv-saves-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    cache_ = tmpl;
    env.emplace_back("XDG_CACHE_HOME", cache_.string());
    std::function<void()> in_child;
    if (as_user) {
      in_child = [this] {
        const gid_t groups[] = {kUserGid};
        if (::chown(dir_.c_str(), kUserUid, kUserGid) != 0 ||
            ::chown(cache_.c_str(), kUserUid, kUserGid) != 0 || ::setgroups(1, groups) != 0 ||
            ::setgid(kUserGid) != 0 || ::setuid(kUserUid) != 0) {
          _exit(126);
        }
      };
    }
    start_server(env, in_child);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (const char* folder : {"db", "shared", "team", "group", "home"}) {
      fs::create_directory(dir_ / folder);
      ASSERT_EQ(::chmod((dir_ / folder).c_str(), 0777), 0);
    }
    ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 01777), 0);
    // A team's folder: sticky, set-group-ID, written by its group (nobody's).
    ASSERT_EQ(::chown((dir_ / "team").c_str(), 0, kNobodyGid), 0);
    ASSERT_EQ(::chmod((dir_ / "team").c_str(), 03770), 0);
    left_ = open_lite("left");
    right_ = open_lite("right");
    ASSERT_FALSE(left_.empty());
    ASSERT_FALSE(right_.empty());
    sql(left_, "left", "create table t (id integer primary key, b blob); "
               "insert into t values (1, x'00ff10'), (2, x'02')");
    sql(right_, "right", "create table t (id integer primary key, b blob); insert into t values (1, x'00')");
    Answer compared = call(
        "data_compare", {{"source", lite_table(left_id_)},
                         {"target", lite_table(right_id_)},
                         {"options", json::object()},
                         {"jobId", "c"}});
    ASSERT_EQ(compared.status, 200u) << compared.body;
    compare_id_ = compared.value["compare_id"];
  }

  void TearDown() override {
    ServeFixture::TearDown();
    std::error_code ec;
    if (!cache_.empty()) fs::remove_all(cache_, ec);
  }

  Answer call(const std::string& command, const json& args) const {
    const zv::testing::ServeAnswer a = ServeFixture::ipc(command, args.dump());
    return Answer{a.status, json::parse(a.body, nullptr, false), a.body};
  }

  // A SQLite connection on a file of db/ the server may write; its session.
  std::string open_lite(const std::string& name) {
    const fs::path file = dir_ / "db" / (name + ".db");
    std::ofstream(file).flush();
    if (::chown(file.c_str(), kUserUid, kUserGid) != 0) ADD_FAILURE() << "chown " << file;
    zv::core::ConnConfig config;
    config.engine = zv::core::EngineKind::sqlite;
    config.database = file.string();
    const std::string sid = open_session({.name = name, .config = config});
    (name == "left" ? left_id_ : right_id_) = last_connect_.find("connection")->find("id")->as_string();
    return sid;
  }

  void sql(const std::string& sid, const std::string& name, const std::string& text) {
    const json confirm = {{"acknowledged", true}, {"typed_name", name}};
    Answer ran = call("run_sql", {{"sessionId", sid}, {"sql", text}, {"confirmation", confirm}});
    ASSERT_EQ(ran.status, 200u) << ran.body;
    ASSERT_EQ(ran.value["status"], "done") << ran.body;
    for (const json& o : ran.value["value"]["outcomes"]) ASSERT_TRUE(o["error"].is_null()) << o.dump();
  }

  static json lite_table(const std::string& connection_id) {
    return {{"connection_id", connection_id}, {"database", "main"}, {"schema", nullptr}, {"table", "t"}};
  }

  struct Road {
    const char* name;
    std::function<Answer(const std::string& path)> save;
    bool private_file = false;  // asks 0600 for a file it makes
    bool answers_notice = false;  // its answer is an object or null, which can carry a notice
  };

  // Every command that writes a file the user named.
  std::vector<Road> roads() {
    const auto exported = [this](const char* format) {
      return [this, format](const std::string& path) {
        return call("export_data", {{"sessionId", left_},
                                    {"source", {{"type", "query"}, {"sql", "select id from t"}}},
                                    {"format", format},
                                    {"path", path},
                                    {"jobId", std::string("export-") + format}});
      };
    };
    return {
        {"write_sql_file",
         [this](const std::string& path) {
           return call("write_sql_file", {{"path", path}, {"contents", "select 1;"}});
         },
         false, true},
        {"export_connections",
         [this](const std::string& path) {
           return call("export_connections", {{"path", path}});
         },
         true},
        {"export_data csv", exported("csv"), false, true},
        {"export_data xlsx", exported("xlsx"), false, true},
        {"save_cell",
         [this](const std::string& path) {
           return call("save_cell",
                       {{"sessionId", left_},
                        {"object", {{"kind", "table"}, {"database", "main"}, {"schema", nullptr}, {"name", "t"}}},
                        {"key", json::array({{{"column", "id"}, {"value", "1"}}})},
                        {"column", "b"},
                        {"path", path}});
         }},
        {"data_compare_save",
         [this](const std::string& path) {
           return call("data_compare_save",
                       {{"compareId", compare_id_},
                        {"kinds", {{"insert", true}, {"update", true}, {"delete", true}}},
                        {"path", path}});
         }},
    };
  }

  fs::path cache_;
  std::string left_, right_, left_id_, right_id_, compare_id_;
};

// In a sticky folder where others may create names (as /tmp, or a team's
// 3770 folder), a link another user planted is not followed, on any road;
// the user's own link is.
TEST_F(FileSavesServeTest, AnotherUsersLinkInASharedFolderIsRefusedOnEveryRoad) {
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant files as another user";
  start(false);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const Road& road : roads()) {
    for (const auto& [folder, planted] : {std::pair{"shared", true}, std::pair{"shared", false},
                                          std::pair{"team", true}, std::pair{"team", false}}) {
      SCOPED_TRACE(std::string(road.name) + " in " + folder +
                   (planted ? ": nobody's link" : ": the user's own link"));
      const std::string id = std::to_string(n++);
      const fs::path victim = dir_ / "home" / ("victim-" + id);
      std::ofstream(victim) << "precious";
      ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
      const fs::path link = dir_ / folder / ("saved-" + id);
      fs::create_symlink(victim, link);
      if (planted) {
        ASSERT_EQ(::lchown(link.c_str(), kNobodyUid, kNobodyGid), 0);
      }
      const Answer saved = road.save(link.string());
      if (planted) {
        EXPECT_EQ(saved.status, 400u) << saved.body;
        EXPECT_THAT(saved.body, HasSubstr(link.string() +
                                          " is a link owned by another user; choose another name."));
        EXPECT_TRUE(read(victim) == "precious") << "the link's target was replaced";
      } else {
        EXPECT_EQ(saved.status, 200u) << saved.body;
        EXPECT_NE(read(victim), "precious");
      }
      EXPECT_TRUE(fs::is_symlink(link));
      for (const auto& e : fs::directory_iterator(dir_ / "home")) {
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".tmp"))) << e.path();
      }
    }
  }
}

// A user who saves over a file another account planted with set-ID bits owns
// the new file, and those bits are not carried over to it; the user's own
// file keeps them. A road that keeps its files private (the connections
// export) makes another account's file 0600, however loose it was.
class FileSavesAsUserServeTest : public FileSavesServeTest {};

TEST_F(FileSavesAsUserServeTest, SetIdBitsStayOnlyWithTheFilesOwnerOnEveryRoad) {
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant files as another user";
  start(true);
  if (HasFatalFailure()) return;
  const struct {
    const char* whose;
    uid_t uid;
    gid_t gid;
    unsigned mode;
    unsigned want;
  } files[] = {
      {"nobody's set-ID file", kNobodyUid, kNobodyGid, 06755, 0755},
      {"nobody's 0666 file", kNobodyUid, kNobodyGid, 0666, 0666},
      {"the user's own set-user-ID file", kUserUid, kUserGid, 04755, 04755},
      {"the user's own 0644 file", kUserUid, kUserGid, 0644, 0644},
  };
  int n = 0;
  for (const Road& road : roads()) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(road.name) + ": " + f.whose);
      const fs::path planted = dir_ / "group" / ("planted-" + std::to_string(n++));
      std::ofstream(planted).flush();
      ASSERT_EQ(::chown(planted.c_str(), f.uid, f.gid), 0);
      ASSERT_EQ(::chmod(planted.c_str(), f.mode), 0);
      const Answer saved = road.save(planted.string());
      ASSERT_EQ(saved.status, 200u) << saved.body;
      struct stat st {};
      ASSERT_EQ(::stat(planted.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUserUid);
      const unsigned want = road.private_file && f.uid != kUserUid ? 0600 : f.want;
      EXPECT_EQ(st.st_mode & 07777, want) << std::oct << (st.st_mode & 07777);
      EXPECT_GT(st.st_size, 0);
    }
  }
}

// Another user's file at the name the user saves to: in a sticky folder,
// where only they may replace it, the answer says the name is theirs and
// nothing is written; in a folder anyone may write, it is replaced by a file
// of the user's, and an answer that can carry a notice says so.
TEST_F(FileSavesAsUserServeTest, AnotherUsersFileAtTheNameIsNamedOnEveryRoad) {
  if (::geteuid() != 0) ZV_PEER_SKIP() << "needs root to plant files as another user";
  start(true);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const Road& road : roads()) {
    for (const char* folder : {"shared", "group"}) {
      SCOPED_TRACE(std::string(road.name) + ": nobody's file in " + folder);
      const fs::path planted = dir_ / folder / ("theirs-" + std::to_string(n++));
      std::ofstream(planted) << "theirs";
      ASSERT_EQ(::chown(planted.c_str(), kNobodyUid, kNobodyGid), 0);
      ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
      const Answer saved = road.save(planted.string());
      if (std::string(folder) == "shared") {
        EXPECT_EQ(saved.status, 400u) << saved.body;
        EXPECT_THAT(saved.body,
                    HasSubstr(planted.string() +
                              " is another user's file, which only they can replace here; "
                              "choose another name."));
        EXPECT_EQ(read(planted), "theirs");
        continue;
      }
      ASSERT_EQ(saved.status, 200u) << saved.body;
      EXPECT_NE(read(planted), "theirs");
      if (road.answers_notice) {
        EXPECT_EQ(saved.value.is_object() ? saved.value.value("notice", "") : saved.body,
                  planted.string() +
                      " was another user's file; it was replaced by a new file of yours, as "
                      "anyone may do in that folder.");
      }
    }
  }
}

}  // namespace

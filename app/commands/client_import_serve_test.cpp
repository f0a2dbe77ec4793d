// Black-box: reading another tool's connection file through the real binary,
// with the server's HOME in a folder of the test's own.

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::ServeAnswer;

class ClientImportServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-import-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    start_server({{"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/.config"}});
  }
  void TearDown() override {
    ServeFixture::TearDown();
    fs::remove_all(home_);
  }
  std::string home_;
};

TEST_F(ClientImportServeTest, ReadingPreviewsAndWritesNothing) {
  const fs::path file = fs::path(home_) / ".config/beekeeper-studio/app.db";
  fs::create_directories(file.parent_path());
  // A Beekeeper export in JSON, at the place of its database: read by content.
  const std::string text =
      R"({"connections":[{"name":"A","connectionType":"postgresql","host":"Db.Example ","port":5432,)"
      R"("defaultDatabase":"app","username":"ann"},{"name":"B","connectionType":"postgresql","host":"db.example",)"
      R"("port":5432,"defaultDatabase":"app","username":"Ann"}]})";
  std::ofstream(file) << text;
  const auto mtime = fs::last_write_time(file);

  ServeAnswer found = ipc("detect_connection_sources", "{}");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.body, R"([{"app":"beekeeper","path":")" + file.string() + R"(","label":"Saved connections"}])");

  zv::core::ConnConfig mine;
  mine.engine = zv::core::EngineKind::postgres;
  mine.host = "db.example";
  mine.port = 5432;
  mine.database = "app";
  mine.username = "ann";
  mine.ssl_mode = zv::core::SslMode::prefer;
  ServeAnswer saved = save_connection({.name = "Mine", .config = mine});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  const std::string id = saved.value.find("id")->as_string();

  ServeAnswer read = ipc("read_connection_source", R"({"app":"beekeeper","path":")" + file.parent_path().string() + R"("})");
  ASSERT_EQ(read.status, 200u) << read.body;
  const auto& list = read.value.find("connections")->items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].find("duplicate_of")->as_string(), id);  // host differs in case and blanks only
  EXPECT_TRUE(list[1].find("duplicate_of")->is_null());      // the user name's case counts
  ServeAnswer all = ipc("list_connections", "{}");
  EXPECT_EQ(all.value.find("connections")->items().size(), 1u);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  EXPECT_EQ(fs::last_write_time(file), mtime);

  ServeAnswer relative = ipc("read_connection_source", R"({"app":"beekeeper","path":"app.db"})");
  EXPECT_EQ(relative.kind(), "invalid_input");
  EXPECT_EQ(relative.message(), "Choose a file with the file dialog.");
}

}  // namespace

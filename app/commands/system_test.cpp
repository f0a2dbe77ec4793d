#include "app/commands/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/router.h"
#include "core/file_io.h"
#include "core/json/json.h"
#include "core/sql/format.h"
#include "store/test_support.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// Runs a command through the table, as the router does.
Reply run(App& app, std::string_view name, std::string_view args_json) {
  const Command* c = find_command(name);
  EXPECT_NE(c, nullptr) << name;
  return run_command(app, *c, ArgBody::from_json_text(args_json));
}

std::string json_quote(std::string_view s) {
  std::string out;
  core::json::write_escaped(out, s);
  return out;
}

// Kind and message of an error reply.
std::pair<std::string, std::string> error_of(const Reply& r) {
  EXPECT_FALSE(r.ok) << r.json;
  auto v = core::json::parse(r.json);
  if (!v || !v->is_object()) return {"", r.json};
  return {v->find("kind")->as_string(), v->find("message")->as_string()};
}

class SqlFileTest : public ::testing::Test {
 protected:
  void TearDown() override { core::set_write_fault({}); }
  std::string path(std::string_view name) const { return dir_.file(name); }
  static void put(const std::string& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Reply read(const std::string& p) {
    return run(app_, "read_sql_file", R"({"path":)" + json_quote(p) + "}");
  }
  Reply write(const std::string& p, std::string_view text) {
    return run(app_, "write_sql_file",
               R"({"path":)" + json_quote(p) + R"(,"contents":)" + json_quote(text) + "}");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  store::testing::TempDir dir_;
  App app_;
};

TEST_F(SqlFileTest, SizeLimitIsEightMebibytes) {
  std::string p = path("big.sql");
  put(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxSqlFileBytes)), 0);
  Reply ok = read(p);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(core::json::parse(ok.json)->as_string().size(), kMaxSqlFileBytes);

  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kMaxSqlFileBytes + 1)), 0);
  EXPECT_EQ(
      error_of(read(p)),
      std::make_pair(std::string("invalid_input"),
                     std::string("SQL files larger than 8 MB cannot be opened in the editor.")));
}

TEST_F(SqlFileTest, TextComesBackExactlyAsStored) {
  const struct {
    std::string bytes;
  } cases[] = {{""}, {"\xEF\xBB\xBFselect 1;"}, {"select 1;\r\nselect 'é';\n"}};
  for (const auto& c : cases) {
    put(path("a.sql"), c.bytes);
    Reply r = read(path("a.sql"));
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(core::json::parse(r.json)->as_string(), c.bytes);
  }
}

TEST_F(SqlFileTest, InvalidUtf8IsRefused) {
  const std::string cases[] = {
      "select '\xC0\x80'",          // overlong NUL
      "select '\xED\xA0\x80'",      // surrogate
      "select '\xF4\x90\x80\x80'",  // above U+10FFFF
      "select 1 \xE2\x82",          // cut tail
      "\xFF\xFEs\0e\0",             // UTF-16 with its byte-order mark
  };
  for (const auto& bytes : cases) {
    put(path("bad.sql"), bytes);
    EXPECT_EQ(
        error_of(read(path("bad.sql"))),
        std::make_pair(std::string("invalid_input"), std::string("The file is not UTF-8 text.")));
  }
}

TEST_F(SqlFileTest, NonRegularFilesAreRefusedAtOnce) {
  std::string fifo = path("pipe.sql");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The wrong kind of file is the user's choice to correct; a missing one is the disk's answer.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "invalid_input"}, {"/dev/zero", "invalid_input"}, {path("missing.sql"), "storage"}};
  for (const auto& [p, want] : cases) {
    auto [kind, message] = error_of(read(p));
    EXPECT_EQ(kind, want) << p;
    EXPECT_TRUE(message.starts_with("Cannot read " + p + ": ")) << message;
  }
}

TEST_F(SqlFileTest, PathsNotFromTheDialogAreRefusedBeforeAnyFileWork) {
  put(path("a.sql"), "select 1");
  const std::string cases[] = {"",        "a.sql",     "./a.sql",
                               "~/a.sql", "C:\\a.sql", path("a.sql") + std::string(1, '\0') + "x"};
  for (const auto& p : cases) {
    for (const Reply& r : {read(p), write(p, "gone")}) {
      EXPECT_EQ(error_of(r), std::make_pair(std::string("invalid_input"),
                                            std::string("Choose a file with the file dialog.")))
          << p;
    }
  }
  EXPECT_EQ(slurp(path("a.sql")), "select 1");
}

TEST_F(SqlFileTest, WriteReplacesTheFileAndKeepsItsMode) {
  std::string p = path("a.sql");
  put(p, "old old old");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  Reply r = write(p, "select 'é';");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(slurp(p), "select 'é';");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(write(p, "").ok);
  EXPECT_EQ(slurp(p), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.sql"});
}

TEST_F(SqlFileTest, AFailedWriteLeavesTheOldContentAndNoTemporary) {
  std::string p = path("a.sql");
  put(p, "precious");
  core::set_write_fault([](std::uint64_t) { return ENOSPC; });
  EXPECT_EQ(
      error_of(write(p, "replacement")),
      std::make_pair(std::string("storage"), "Cannot write " + p + ": No space left on device"));
  EXPECT_EQ(slurp(p), "precious");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.sql"});
}

TEST_F(SqlFileTest, WriteThroughASymbolicLinkKeepsTheLink) {
  fs::create_directory(path("real"));
  put(path("real/a.sql"), "old");
  ASSERT_EQ(::symlink(path("real/a.sql").c_str(), path("link.sql").c_str()), 0);
  ASSERT_TRUE(write(path("link.sql"), "new").ok);
  EXPECT_TRUE(fs::is_symlink(path("link.sql")));
  EXPECT_EQ(slurp(path("real/a.sql")), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.sql", "real"}));
}

TEST_F(SqlFileTest, TargetsThatCannotBeWritten) {
  fs::create_directory(path("dir.sql"));
  for (const std::string& p : {path("dir.sql"), path("no/such/folder.sql")}) {
    auto [kind, message] = error_of(write(p, "x"));
    EXPECT_EQ(kind, "storage");
    EXPECT_TRUE(message.starts_with("Cannot write " + p + ": ")) << message;
  }
  EXPECT_TRUE(fs::is_empty(path("dir.sql")));
}

class TextToolsTest : public ::testing::Test {
 protected:
  App app_;
};

TEST_F(TextToolsTest, AnalyzeCountsUtf16UnitsAndWritesEveryKey) {
  Reply r = run(app_, "analyze_sql",
                R"({"sql":"select '😀';\nselect 'é'; drop table t","flavor":"postgres"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"([{"from":0,"to":11,"kind":"select","writes":false,"destructive":null,)"
                    R"("has_params":false,"param_count":0},)"
                    R"({"from":13,"to":23,"kind":"select","writes":false,"destructive":null,)"
                    R"("has_params":false,"param_count":0},)"
                    R"({"from":25,"to":37,"kind":"drop","writes":true,"destructive":"drop",)"
                    R"("has_params":false,"param_count":0}])");
  for (std::string_view sql : {"", "  \n", "-- only a comment"}) {
    Reply empty =
        run(app_, "analyze_sql", R"({"sql":)" + json_quote(sql) + R"(,"flavor":"mysql"})");
    EXPECT_EQ(empty.json, "[]") << sql;
  }
}

TEST_F(TextToolsTest, AnalyzeReportsParameters) {
  Reply r = run(app_, "analyze_sql",
                R"({"sql":"select * from t where a = $1 and b = $2","flavor":"postgres"})");
  auto v = core::json::parse(r.json);
  ASSERT_TRUE(v && v->is_array() && v->items().size() == 1) << r.json;
  EXPECT_TRUE(v->items()[0].find("has_params")->as_bool());
  EXPECT_EQ(v->items()[0].find("param_count")->as_uint64(), 2u);
}

TEST_F(TextToolsTest, FormatAnswersTheFormattersText) {
  std::string sql = "select a,b from t where x=1";
  Reply r = run(app_, "format_sql", R"({"sql":)" + json_quote(sql) + R"(,"flavor":"postgres"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(core::json::parse(r.json)->as_string(),
            core::format_sql_text(sql, core::SqlFlavor::postgres));
  Reply bad = run(app_, "format_sql", R"({"sql":"select 1","flavor":"cobol"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.json.starts_with("\"invalid args `flavor`")) << bad.json;
}

TEST_F(TextToolsTest, ParseUrlAnswersProfilePasswordAndName) {
  const struct {
    std::string url;
    std::string password;  // JSON text
    std::string name;
    std::string host;
  } cases[] = {
      {"postgres://alice@db.example.com:5433/app", "null", "app@db.example.com", "db.example.com"},
      {"postgresql://alice:s3cret@db.example.com", R"("s3cret")", "db.example.com",
       "db.example.com"},
      {"postgres://alice@[2001:db8::1]:5432/sales", "null", "sales@2001:db8::1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Reply r = run(app_, "parse_url", R"({"url":)" + json_quote(c.url) + "}");
    ASSERT_TRUE(r.ok) << c.url << ": " << r.json;
    auto v = core::json::parse(r.json);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[0].key, "config");
    EXPECT_EQ(v->members()[1].key, "password");
    EXPECT_EQ(v->members()[2].key, "name_suggestion");
    EXPECT_EQ(core::json::to_string(*v->find("password")), c.password) << c.url;
    EXPECT_EQ(v->find("name_suggestion")->as_string(), c.name) << c.url;
    EXPECT_EQ(v->find("config")->find("host")->as_string(), c.host) << c.url;
  }
  EXPECT_EQ(error_of(run(app_, "parse_url", R"({"url":"gopher://x/y"})")).first, "unsupported");
  EXPECT_EQ(error_of(run(app_, "parse_url", R"({"url":"not a url"})")).first, "invalid_input");
}

}  // namespace
}  // namespace zv::app

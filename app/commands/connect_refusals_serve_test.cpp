// Black-box: every refusal the connect road has before dialling, through Test,
// Save and connect of the real binary. Test passes only where connecting would
// open, and gives connect's refusal or warning in its words; Save stores
// nothing for a secret that connecting refuses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/json/json.h"
#include "core/profile/conn_config.h"
#include "testing/serve_fixture.h"

namespace {

namespace fs = std::filesystem;
using Answer = zv::testing::ServeAnswer;
using zv::core::ConnConfig;
using zv::core::EngineKind;

constexpr uid_t kNobody = 65534;

// The server finds its cloud tools on PATH: a fake `az` of the test's own
// comes first there.
class ConnectRefusalsServeTest : public zv::testing::ServeFixture {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-refusal-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tools_ = tmpl;
    const fs::path az = tools_ / "az";
    // 0xFF is never part of UTF-8.
    std::ofstream(az) << "#!/bin/sh\nprintf 'tok\\377en\\n'\n";
    fs::permissions(az, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    start_server({{"PATH", tools_.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }
  void TearDown() override {
    ServeFixture::TearDown();
    std::error_code ec;
    fs::remove_all(tools_, ec);
  }

  static std::string text(const Answer& a, const char* key) {
    const zv::core::json::Value* v = a.value.is_object() ? a.value.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
  }

  std::size_t saved_count() const {
    const Answer list = ipc("list_connections", "{}");
    return list.value.find("connections")->items().size();
  }

  fs::path tools_;
};

// A folder made with exactly `mode`, whatever the umask.
fs::path folder(const fs::path& at, fs::perms mode) {
  fs::create_directories(at);
  fs::permissions(at, mode);
  return at;
}

ConnConfig duckdb_at(const fs::path& file) {
  ConnConfig c;
  c.engine = EngineKind::duckdb;
  c.database = file.string();
  return c;
}

ConnConfig postgres_nowhere() {
  ConnConfig c;
  c.engine = EngineKind::postgres;
  c.host = "127.0.0.1";
  c.port = 9;  // never dialled: every case here is refused first
  c.database = "app";
  c.username = "app";
  c.ssl_mode = zv::core::SslMode::require;
  return c;
}

TEST_F(ConnectRefusalsServeTest, TestSaveAndConnectAgreeOnWhatCannotOpen) {
  using Perms = fs::perms;
  struct Case {
    std::string name;
    // Makes the case's files; the profile, or none when the case cannot run here.
    std::function<std::optional<ConnConfig>()> make;
    std::optional<std::string> password;
    // What Test and connect both answer: the message of a refusal, or none.
    std::string refusal;
    // The warning connect gives and Test repeats as its hint.
    std::string warning;
    // Save refuses the draft with the refusal and stores nothing.
    bool save_refused = false;
  };
  const std::string shared_file = (dir_ / "shared" / "probe.duckdb").string();
  const std::string open_file = (dir_ / "open" / "probe.duckdb").string();
  const std::string missing_file = (dir_ / "missing" / "probe.duckdb").string();
  const Case cases[] = {
      {"a NUL in the password", [] { return postgres_nowhere(); }, std::string("pa\0ss", 5),
       "The password holds a NUL character, which cannot be sent: the connection was not "
       "opened.",
       "", true},
      {"DuckDB's log a link of another user's, in a shared sticky folder",
       [&]() -> std::optional<ConnConfig> {
         if (geteuid() != 0) return std::nullopt;  // only root plants another user's link
         const fs::path dir = folder(dir_ / "shared", Perms::all | Perms::sticky_bit);
         const fs::path link = dir / "probe.duckdb.wal";
         fs::create_symlink(dir_ / "elsewhere.wal", link);
         if (::lchown(link.c_str(), kNobody, kNobody) != 0) return std::nullopt;
         return duckdb_at(shared_file);
       },
       std::nullopt,
       shared_file +
           ".wal is a link: DuckDB would write its write-ahead log through it. Remove "
           "the link to open " +
           shared_file + " for writing.",
       ""},
      {"a DuckDB folder others can write",
       [&] { return duckdb_at(folder(dir_ / "open", Perms::all) / "probe.duckdb"); }, std::nullopt,
       "",
       "Other users can create files in " + (dir_ / "open").string() +
           ", beside this database: they could put files where DuckDB keeps its log. Keep the "
           "database in a folder only you can write."},
      {"a DuckDB file in a folder that does not exist", [&] { return duckdb_at(missing_file); },
       std::nullopt, "The folder of " + missing_file + " does not exist.", ""},
      {"a cloud sign-in token that is not valid text",
       [] {
         ConnConfig c = postgres_nowhere();
         c.auth.method = zv::core::AuthMethod::Method::azure_ad;
         return c;
       },
       std::nullopt,
       "The sign-in token that `az` printed is not valid UTF-8 text, which cannot be sent: the "
       "connection was not opened.",
       ""},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ConnConfig> config = c.make();
    if (!config) {
      ++skipped;
      continue;
    }
    const SavedConnection draft{.name = "probe", .config = *config, .password = c.password};

    const Answer tested = ipc("test_connection", R"({"draft":)" + draft_json(draft) + "}");
    ASSERT_EQ(tested.status, 400u) << tested.body;
    if (!c.refusal.empty()) {
      EXPECT_EQ(text(tested, "message"), c.refusal) << tested.body;
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(text(tested, "hint"), c.warning) << tested.body;
    }

    const std::size_t before = saved_count();
    const Answer saved = save_connection(draft);
    if (c.save_refused) {
      EXPECT_EQ(saved.status, 400u) << saved.body;
      EXPECT_EQ(text(saved, "message"), c.refusal) << saved.body;
      EXPECT_EQ(saved_count(), before) << "a refused draft was stored";
      continue;
    }
    ASSERT_EQ(saved.status, 200u) << saved.body;
    const std::string id = text(saved, "id");

    const Answer opened = ipc("connect", R"({"connectionId":")" + id + R"("})");
    if (!c.refusal.empty()) {
      EXPECT_EQ(opened.status, 400u) << opened.body;
      EXPECT_EQ(text(opened, "message"), text(tested, "message")) << opened.body;
    } else {
      ASSERT_EQ(opened.status, 200u) << opened.body;
      EXPECT_EQ(text(opened, "insecure"), text(tested, "hint")) << opened.body;
      ipc("disconnect", R"({"sessionId":")" + text(opened, "session_id") + R"("})");
    }
    ipc("delete_connection", R"({"id":")" + id + R"("})");
  }
  if (skipped) GTEST_SKIP() << skipped << " case(s) need root to plant another user's file";
}

}  // namespace

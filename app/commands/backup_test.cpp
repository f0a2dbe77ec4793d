// backup_database and restore_database through fake engine tools: the
// MongoDB tools of testing/fake_mongo_tools, and small shell scripts standing
// in for psql and mysql where a real one cannot show the case.

#include "app/commands/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/transfer_test_cases.h"
#include "app/state.h"
#include "app/tool_runner.h"
#include "engines/sqlite/adapter.h"
#include "testing/fake_session.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Dead, or at most a zombie waiting for its new parent.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  return read("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class BackupTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-backup-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/out");
    search.time_limit = std::chrono::milliseconds(5000);
    saved.id = "c1";
    saved.name = "Docs";
    saved.config.host = "db1.example.com, db2.example.com:27018";
    saved.config.port = 27017;
    saved.config.username = "app";
    saved.config.ssl_mode = core::SslMode::disable;
    password = "p@ss word";
    env.state = &state;
    env.events = &events;
    env.private_dir = dir + "/private";
    // The copies of shared dump folders, on disk in the data folder's tmp.
    env.work_dir = dir + "/private";
    env.progress_interval = std::chrono::nanoseconds(0);
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    env.tool_password =
        [this](const store::ConnectionSummary&) -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>(password);
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void open(core::EngineKind engine, const std::string& version) {
    core::ServerInfo info;
    info.engine = engine;
    info.version = version;
    saved.config.engine = engine;
    state.insert_session("s", std::make_shared<SessionEntry>(
                                  "c1", std::make_shared<testing::FakeSession>(info), nullptr, 0));
  }
  // The fake MongoDB tool under `name`, in a folder of its own where it leaves its records.
  std::string mongo_tool(const std::string& name) {
    const std::string folder = dir + "/" + name;
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    fs::copy_file(testing::source_root() / "testing/fake_mongo_tools/fake_tool.sh", path);
    fs::permissions(path, fs::perms::owner_all);
    settings.backup_tools[name] = path;
    return folder;
  }
  // A shell script standing in for a tool.
  std::string script(const std::string& name, const std::string& body) {
    const std::string folder = dir + "/" + name;
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nhere=$(dirname \"$0\")\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    settings.backup_tools[name] = path;
    return folder;
  }
  json call(Reply (*body)(TransferEnv&, const ToolSearch&, const Args&), std::string_view name,
            json args) {
    args["sessionId"] = "s";
    ArgBody b = ArgBody::from_json_text(args.dump());
    return json::parse(body(env, search, Args(name, b)).json);
  }
  json backup(json options, const std::string& target, const std::string& job = "b") {
    return call(backup_database_with, "backup_database",
                {{"options", options}, {"path", target}, {"jobId", job}});
  }
  json restore(json options, const std::string& file, const std::string& job = "r") {
    return call(restore_database_with, "restore_database",
                {{"options", options},
                 {"path", file},
                 {"jobId", job},
                 {"confirmation", {{"acknowledged", true}}}});
  }
  bool private_files_left() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.private_dir, ec)) {
      if (e.path().filename().string().starts_with("zorvantis-")) return true;
    }
    return false;
  }

  std::string dir;
  std::string password;
  ToolSearch search;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  transfer_cases::Events events;
  TransferEnv env;
};

// Discovery's version and help probes run as the tools do: with the empty
// private home, never this user's (whose ~/.my.cnf or ~/.pgpass could steer them).
TEST_F(BackupTools, ProbesRunWithTheToolsPrivateHome) {
  const std::string folder = script(
      "pg_dump",
      "case \"$1\" in\n"
      "--version) echo \"$HOME\" > \"$here/version_home\"; echo 'pg_dump (PostgreSQL) 15.4';;\n"
      "--help) echo \"$HOME\" > \"$here/help_home\"; echo '  --sandbox';;\n"
      "esac");
  const json tools = call(backup_tools_in, "backup_tools", json::object());
  ASSERT_TRUE(tools.is_array()) << tools.dump();
  const std::string home = env.private_dir + "/home";
  EXPECT_EQ(read(folder + "/version_home"), home + "\n");
  ToolSearch probing = search;
  probing.private_dir = env.private_dir;
  EXPECT_TRUE(tool_offers_sandbox(folder + "/pg_dump", probing));
  EXPECT_EQ(read(folder + "/help_home"), home + "\n");
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(BackupTools, MongoBackupAndRestoreThroughTheirConfigFiles) {
  open(core::EngineKind::mongodb, "7.0.14");
  const std::string dump = mongo_tool("mongodump");
  const std::string target = dir + "/out/docs.archive";
  json answer =
      backup({{"format", "archive"}, {"database", "zv_test"}, {"tables", {"items"}}}, target);
  ASSERT_EQ(answer["format"], "archive") << answer.dump();
  EXPECT_EQ(answer["tool"], "mongodump 100.9.4");
  EXPECT_EQ(answer["objects"], 1);
  EXPECT_EQ(answer["bytes"], fs::file_size(target));
  EXPECT_EQ(answer["warnings"], json::array());
  const std::vector<std::string> args = lines(dump + "/args");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_TRUE(args[0].starts_with("--config=" + env.private_dir + "/zorvantis-")) << args[0];
  EXPECT_TRUE(args[1].starts_with("--archive=" + dir + "/out/.docs.archive.")) << args[1];
  EXPECT_EQ((std::vector<std::string>(args.begin() + 2, args.end())),
            (std::vector<std::string>{"--gzip", "--db=zv_test", "--collection=items"}));
  // The password is in the config file only, which only we could read and which is gone.
  EXPECT_EQ(read(dump + "/config"),
            "uri: "
            "\"mongodb://app:p%40ss%20word@db1.example.com:27017,db2.example.com:27018/"
            "?appName=Zorvantis&"
            "authSource=admin&connectTimeoutMS=10000&serverSelectionTimeoutMS=10000&tls=false\"\n");
  EXPECT_EQ(read(dump + "/config_mode"), "600\n");
  EXPECT_FALSE(fs::exists(args[0].substr(9)));
  EXPECT_EQ(read(dump + "/stdin"), "");
  EXPECT_EQ(transfer_cases::entries(dir + "/out"), 1u);

  // The archive goes in on standard input; a gzip file is told by its bytes even when the format is
  // given.
  const std::string restore_dir = mongo_tool("mongorestore");
  answer = restore({{"database", "copy"}, {"clean", true}}, target);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["objects"], 1);
  EXPECT_EQ(answer["value"]["bytes"], fs::file_size(target));
  EXPECT_EQ(read(restore_dir + "/stdin"), read(target));
  std::vector<std::string> rargs = lines(restore_dir + "/args");
  EXPECT_EQ((std::vector<std::string>(rargs.begin() + 1, rargs.end())),
            (std::vector<std::string>{"--archive", "--drop", "--nsFrom=$db$.$coll$",
                                      "--nsTo=copy.$coll$"}));
  const std::string gz = dir + "/out/docs.gz";
  std::ofstream(gz, std::ios::binary) << "\x1f\x8b\x08rest";
  answer = restore({{"database", "copy"}, {"format", "archive"}}, gz);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  rargs = lines(restore_dir + "/args");
  EXPECT_EQ(rargs.at(2), "--gzip");
  EXPECT_FALSE(private_files_left());

  // A host the URI cannot carry stops the job before any tool runs.
  fs::remove(dump + "/args");
  saved.config.host = "db1.example.com/evil?x=";
  answer = backup({{"format", "archive"}, {"database", "zv_test"}}, target, "b2");
  EXPECT_EQ(answer["message"], "The host `db1.example.com/evil?x=` is not valid.") << answer.dump();
  EXPECT_FALSE(fs::exists(dump + "/args"));
}

TEST_F(BackupTools, ACancelEndsTheToolAndTheChildItLeft) {
  open(core::EngineKind::mongodb, "7.0.14");
  const std::string dump = mongo_tool("mongodump");
  std::ofstream(dump + "/control") << "sleep=30\ngrandchild=1\n";
  const std::string target = dir + "/out/docs.archive";
  std::ofstream(target) << "old";
  events.on_event = [&](const json& p) {
    if (fs::exists(dump + "/grandchild.pid") && p["bytes"].get<int>() > 0)
      (void)state.transfers().cancel("bk");
  };
  json answer = backup({{"format", "archive"}, {"database", "zv_test"}}, target, "bk");
  events.on_event = nullptr;
  EXPECT_EQ(answer["kind"], "cancelled") << answer.dump();
  EXPECT_EQ(answer["message"], "The backup was cancelled. The partial file was removed.");
  EXPECT_FALSE(alive(std::stoi(read(dump + "/pid"))));
  EXPECT_FALSE(alive(std::stoi(read(dump + "/grandchild.pid"))));
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(transfer_cases::entries(dir + "/out"), 1u);
  EXPECT_FALSE(private_files_left());
  EXPECT_FALSE(state.transfers().cancel("bk"));
}

TEST_F(BackupTools, AMysqlPasswordWithBothQuotesStopsBeforeAnyToolStarts) {
  open(core::EngineKind::mariadb, "10.11.19-MariaDB-0+deb12u1");
  const std::string dumper = script(
      "mysqldump", "touch \"$here/ran\"\necho 'mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB'");
  const std::string client =
      script("mysql", "touch \"$here/ran\"\necho 'mysql  Ver 15.1 Distrib 10.11.19-MariaDB'");
  password = "it's \"quoted\"";
  const std::string message =
      "The password contains both kinds of quotes, which MySQL option files cannot hold. Change "
      "the password or back "
      "up with another tool.";
  json answer = backup({{"format", "plain"}, {"database", "shop"}}, dir + "/out/shop.sql");
  EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
  EXPECT_EQ(answer["message"], message);
  std::ofstream(dir + "/out/shop.sql") << "select 1;\n";
  answer = restore({{"database", "shop"}}, dir + "/out/shop.sql");
  EXPECT_EQ(answer["message"], message) << answer.dump();
  EXPECT_FALSE(fs::exists(dumper + "/ran"));
  EXPECT_FALSE(fs::exists(client + "/ran"));
}

TEST_F(BackupTools, MysqlRestoresNeedTheSandbox) {
  open(core::EngineKind::mysql, "8.0.36");
  std::ofstream(dir + "/out/shop.sql") << "select 1;\n";
  // A client whose --help has no --sandbox is never given the script.
  const std::string old =
      script("mysql",
             "case \"$1\" in --version) echo 'mysql  Ver 8.0.36 for Linux on x86_64'; exit 0;;\n"
             "--help) echo '  --batch  Do not use the history file.'; exit 0;; esac\n"
             "touch \"$here/ran\"");
  json answer = restore({{"database", "shop"}}, dir + "/out/shop.sql");
  EXPECT_EQ(answer["kind"], "unsupported") << answer.dump();
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("mysql 8.0.36 has no --sandbox"))
      << answer.dump();
  EXPECT_FALSE(fs::exists(old + "/ran"));

  // One that has it gets it, the option file first, and the script on standard input.
  const std::string sandboxed = script(
      "mysql2",
      "case \"$1\" in --version) echo 'mysql  Ver 15.1 Distrib 10.11.19-MariaDB'; exit 0;;\n"
      "--help) echo '  --sandbox  Disallow commands that access the file system'; exit 0;; esac\n"
      "for a; do echo \"$a\"; done > \"$here/args\"\ncat \"${1#--defaults-file=}\" > "
      "\"$here/options\"\n"
      "cat > \"$here/stdin\"\necho 'ERROR at line 2: Not allowed in the sandbox mode' >&2\nexit 1");
  settings.backup_tools["mysql"] = sandboxed + "/mysql2";
  answer = restore({{"database", "shop"}}, dir + "/out/shop.sql");
  EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
  EXPECT_EQ(
      answer["message"],
      "This script runs mysql commands (such as system or source) that a restore does not run.");
  const std::vector<std::string> args = lines(sandboxed + "/args");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_TRUE(args[0].starts_with("--defaults-file=")) << args[0];
  EXPECT_EQ(args[3], "--sandbox");
  EXPECT_EQ(args[4], "--binary-mode");
  EXPECT_EQ(args[5], "--local-infile=0");
  EXPECT_NE(read(sandboxed + "/options").find("password=\"p@ss word\""), std::string::npos);
  EXPECT_EQ(read(sandboxed + "/stdin"), "select 1;\n");
}

TEST_F(BackupTools, PostgresToolsGetThePasswordInAFileOfTheirRun) {
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  password = "p@ss:word\\";
  // What the running tool shows in /proc, and the file it was pointed at.
  const std::string pg_dump =
      script("pg_dump",
             "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.14'; exit 0; fi\n"
             "tr '\\0' '\\n' < /proc/$$/environ > \"$here/environ\"\n"
             "echo \"$PGPASSFILE\" > \"$here/path\"\ncat \"$PGPASSFILE\" > \"$here/passfile\"\n"
             "stat -c %a \"$PGPASSFILE\" > \"$here/mode\"\n"
             "for a; do case \"$a\" in --file=*) : > \"${a#--file=}\";; esac; done");
  json answer = backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump");
  ASSERT_EQ(answer["format"], "custom") << answer.dump();
  const std::string environ_text = read(pg_dump + "/environ");
  EXPECT_EQ(environ_text.find("PGPASSWORD"), std::string::npos) << environ_text;
  EXPECT_EQ(environ_text.find("p@ss"), std::string::npos) << environ_text;
  const std::vector<std::string> path = lines(pg_dump + "/path");
  ASSERT_EQ(path.size(), 1u);
  EXPECT_TRUE(path[0].starts_with(env.private_dir + "/zorvantis-")) << path[0];
  EXPECT_EQ(read(pg_dump + "/passfile"), "*:*:*:*:p@ss\\:word\\\\\n");
  EXPECT_EQ(read(pg_dump + "/mode"), "600\n");
  EXPECT_FALSE(fs::exists(path[0]));
}

TEST_F(BackupTools, RestoreSourcesThatAreNotFilesAnswerAtOnce) {
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string body =
      "if [ \"$1\" = --version ]; then echo \"$(basename \"$0\") (PostgreSQL) 15.14\"; exit 0; fi\n"
      "touch \"$here/ran\"; cat > /dev/null";
  const std::string psql = script("psql", body);
  const std::string pg_restore = script("pg_restore", body);
  // A FIFO without a writer would block the restore where no cancel reaches it,
  // /dev/zero would feed psql without end.
  const std::string fifo = dir + "/out/backup.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source : {fifo, std::string("/dev/zero")}) {
    for (const json& options :
         {json{{"database", "fresh"}}, json{{"database", "fresh"}, {"format", "plain"}},
          json{{"database", "fresh"}, {"format", "custom"}}}) {
      SCOPED_TRACE(source + " " + options.dump());
      json answer = restore(options, source);
      EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
      EXPECT_EQ(answer["message"], "Cannot read " + source + ": Not a regular file");
    }
  }
  EXPECT_FALSE(fs::exists(psql + "/ran"));
  EXPECT_FALSE(fs::exists(pg_restore + "/ran"));
}

TEST_F(BackupTools, PlainPostgresRestoresRunRestricted) {
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string file = dir + "/out/db.sql";
  std::ofstream(file)
      << "--\n-- dump\n--\n\n\\restrict TheirKey1\n\nselect 1;\n\n\\unrestrict TheirKey1\n\n";
  const std::string psql =
      script("psql",
             "if [ \"$1\" = --version ]; then echo 'psql (PostgreSQL) 15.14'; exit 0; fi\n"
             "for a; do echo \"$a\"; done > \"$here/args\"\ncat > \"$here/stdin\"");
  json answer = restore({{"database", "fresh"}}, file);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["format"], "plain");
  EXPECT_EQ(answer["value"]["tool"], "psql 15.14");
  const std::vector<std::string> fed = lines(psql + "/stdin");
  ASSERT_EQ(fed.size(), 8u);
  // Ours is the first line psql reads; the script's own is gone.
  ASSERT_TRUE(fed[0].starts_with("\\restrict ")) << fed[0];
  const std::string key = fed[0].substr(10);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, "TheirKey1");
  EXPECT_EQ(fed[6], "select 1;");
  EXPECT_EQ(read(psql + "/stdin").find("TheirKey1"), std::string::npos);
  EXPECT_EQ(read(psql + "/stdin").find("unrestrict"), std::string::npos);
  EXPECT_TRUE(lines(psql + "/args").at(0).starts_with("--dbname=host="));
  // Every restore gets a key of its own.
  ASSERT_EQ(restore({{"database", "fresh"}}, file)["status"], "done");
  EXPECT_NE(lines(psql + "/stdin").at(0), "\\restrict " + key);

  // A psql that refused a command of the script: our sentence.
  script(
      "psql",
      "if [ \"$1\" = --version ]; then echo 'psql (PostgreSQL) 16.10'; exit 0; fi\ncat >/dev/null\n"
      "echo 'backslash commands are restricted; only \\unrestrict is allowed' >&2\nexit 3");
  answer = restore({{"database", "fresh"}}, file);
  EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
  EXPECT_EQ(
      answer["message"],
      "This script runs psql commands (such as \\connect or \\!) that a restore does not run.");

  // A psql without \restrict is not given a plain script at all.
  const std::string old =
      script("psql",
             "if [ \"$1\" = --version ]; then echo 'psql (PostgreSQL) 15.13'; exit 0; fi\n"
             "touch \"$here/ran\"");
  answer = restore({{"database", "fresh"}}, file);
  EXPECT_EQ(answer["kind"], "unsupported") << answer.dump();
  EXPECT_NE(answer["message"].get<std::string>().find("17.6, 16.10, 15.14, 14.19, 13.22"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(old + "/ran"));
}

// The uid of `nobody`, standing in for another local user.
constexpr uid_t kOtherUser = 65534;

void own(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, -1), 0) << path; }

void mode(const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; }

// A fake pg_dump and pg_restore in one: it notes each run in `mark`, and
// writes the file a backup names.
std::string fake_pg_tool(const std::string& path, const std::string& version, const std::string& mark) {
  std::ofstream(path) << "#!/bin/sh\necho \"$0 $1\" >> '" << mark << "'\n"
                      << "if [ \"$1\" = --version ]; then echo \"$(basename \"$0\") (PostgreSQL) " << version
                      << "\"; exit 0; fi\n"
                      << "for a; do case \"$a\" in --file=*) : > \"${a#--file=}\";; esac; done\n";
  fs::permissions(path, fs::perms(0755));
  return path;
}

// A program another user placed where the search looks, or could change
// there, is never run, whatever version it claims; the user's own keeps
// working. Backups (pg_dump) and restores (pg_restore) take the same road.
TEST_F(BackupTools, ToolsOtherUsersCouldHavePlantedAreNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string dump = dir + "/out/db.dump";
  std::ofstream(dump) << "PGDMP custom archive";
  const std::string good_mark = dir + "/good.log";
  const std::string good = dir + "/good";
  fs::create_directories(good);
  mode(good, 0755);
  for (const char* name : {"pg_dump", "pg_restore"}) fake_pg_tool(good + "/" + name, "17.0", good_mark);

  // Each case lays out the tools (claiming 15.4, the version the choice
  // prefers for this server) in `bin` under a folder of its own, changes what
  // it plants, and answers the folder searched; `why` is the reason for a tool.
  using Plant = std::function<std::string(const std::string& top, const std::string& bin)>;
  using Why = std::function<std::string(const std::string& top, const std::string& tool)>;
  auto each_tool = [](const std::string& bin, const std::function<void(const std::string&)>& f) {
    for (const char* name : {"pg_dump", "pg_restore"}) f(bin + "/" + name);
  };
  const struct {
    const char* name;
    Plant plant;
    Why why;
  } cases[] = {
      {"another user's file",
       [&](auto&, auto& bin) { each_tool(bin, [](auto& f) { own(f, kOtherUser); }); return bin; },
       [](auto& top, auto& tool) { return top + "/bin/" + tool + " belongs to another user"; }},
      {"a file its group can write",
       [&](auto&, auto& bin) { each_tool(bin, [](auto& f) { mode(f, 0775); }); return bin; },
       [](auto& top, auto& tool) { return "other users can change " + top + "/bin/" + tool; }},
      {"a file anyone can write",
       [&](auto&, auto& bin) { each_tool(bin, [](auto& f) { mode(f, 0777); }); return bin; },
       [](auto& top, auto& tool) { return "other users can change " + top + "/bin/" + tool; }},
      {"a folder anyone can write", [](auto&, auto& bin) { mode(bin, 0777); return bin; },
       [](auto& top, auto&) { return "other users can change " + top + "/bin"; }},
      {"a sticky folder anyone can write, as /tmp", [](auto&, auto& bin) { mode(bin, 01777); return bin; },
       [](auto& top, auto&) { return "other users can change " + top + "/bin"; }},
      {"a folder of another user", [](auto&, auto& bin) { own(bin, kOtherUser); return bin; },
       [](auto& top, auto&) { return top + "/bin belongs to another user"; }},
      {"a folder above that anyone can write", [](auto& top, auto& bin) { mode(top, 0777); return bin; },
       [](auto& top, auto&) { return "other users can change " + top; }},
      {"the user's link to another user's file",
       [&](auto& top, auto& bin) {
         fs::create_directories(top + "/theirs");
         each_tool(bin, [&](auto& f) {
           const std::string moved = top + "/theirs/" + fs::path(f).filename().string();
           fs::rename(f, moved);
           own(moved, kOtherUser);
           fs::create_symlink(moved, f);
         });
         return bin;
       },
       [](auto& top, auto& tool) { return top + "/theirs/" + tool + " belongs to another user"; }},
      {"another user's link, in a sticky folder, to the user's own tools",
       [](auto& top, auto& bin) {
         fs::create_directories(top + "/shared");
         mode(top + "/shared", 01777);
         fs::create_symlink(bin, top + "/shared/bin");
         own(top + "/shared/bin", kOtherUser);
         return top + "/shared/bin";
       },
       [](auto& top, auto&) { return top + "/shared/bin is another user's link"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under a folder of the user's: /tmp above it is sticky and open to all, which alone refuses nothing.
    const std::string top = dir + "/case" + std::to_string(++n);
    const std::string bin = top + "/bin";
    const std::string mark = top + ".log";
    fs::create_directories(bin);
    mode(top, 0755);
    mode(bin, 0755);
    each_tool(bin, [&](auto& f) { fake_pg_tool(f, "15.4", mark); });
    const std::string searched = c.plant(top, bin);
    search.folders = {good, searched};

    json answer = backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump");
    EXPECT_EQ(answer["tool"], "pg_dump 17.0") << answer.dump();
    answer = restore({{"database", "shop"}}, dump);
    EXPECT_EQ(answer["value"]["tool"], "pg_restore 17.0") << answer.dump();
    EXPECT_FALSE(fs::exists(mark)) << transfer_cases::read(mark);

    // Alone, it is reported as why the tool was not found.
    search.folders = {searched};
    for (const auto tool : {core::backup::ToolKind::pg_dump, core::backup::ToolKind::pg_restore}) {
      const std::string name(core::backup::tool_name(tool));
      const DiscoveredTool d =
          discover_tool(tool, core::EngineKind::postgres, std::nullopt, std::nullopt, search);
      EXPECT_EQ(d.info.error, searched + "/" + name + ": Not run: " + c.why(top, name) + ".");
      EXPECT_EQ(d.info.path, std::nullopt);
    }
    answer = backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump");
    EXPECT_EQ(answer["kind"], "not_found") << answer.dump();
    EXPECT_FALSE(fs::exists(mark)) << transfer_cases::read(mark);
  }
  EXPECT_NE(transfer_cases::read(good_mark).find("good/pg_dump --"), std::string::npos);
}

// A path chosen in the settings is the user's own choice of owner: it is
// refused only when others can change it, and then nothing else is tried.
TEST_F(BackupTools, AChosenToolIsRefusedOnlyWhenOthersCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string dump = dir + "/out/db.dump";
  std::ofstream(dump) << "PGDMP custom archive";
  // What the search finds, offered in place of a refused choice.
  const std::string found = dir + "/found";
  fs::create_directories(found);
  mode(found, 0755);
  for (const char* name : {"pg_dump", "pg_restore"})
    fake_pg_tool(found + "/" + name, "15.18", found + ".log");
  search.folders = {found};
  const struct {
    const char* name;
    uid_t owner;
    mode_t file_mode;
    mode_t folder_mode;
    const char* fault;  // empty: it runs
  } cases[] = {
      {"the user's own", 0, 0755, 0755, ""},
      {"another user's, which only they can change", kOtherUser, 0755, 0755, ""},
      {"one anyone can change", 0, 0777, 0755, "TOOL"},
      {"one its group can change", kOtherUser, 0775, 0755, "TOOL"},
      {"in a folder anyone can change", 0, 0755, 0777, "."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir + "/chosen" + std::to_string(++n);
    const std::string mark = folder + ".log";
    fs::create_directories(folder);
    for (const char* name : {"pg_dump", "pg_restore"}) {
      const std::string path = fake_pg_tool(folder + "/" + name, "16.2", mark);
      mode(path, c.file_mode);
      own(path, c.owner);
      settings.backup_tools[name] = path;
    }
    mode(folder, c.folder_mode);
    json backed = backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump");
    json restored = restore({{"database", "shop"}}, dump);
    if (*c.fault == '\0') {
      EXPECT_EQ(backed["tool"], "pg_dump 16.2") << backed.dump();
      EXPECT_EQ(restored["value"]["tool"], "pg_restore 16.2") << restored.dump();
      continue;
    }
    const std::string fault = c.fault == std::string(".") ? folder : folder + "/pg_dump";
    EXPECT_EQ(backed["kind"], "not_found") << backed.dump();
    EXPECT_EQ(backed["message"], folder + "/pg_dump: Not run: other users can change " + fault + ".");
    const std::string what = fault == folder ? "folder" : "file";
    EXPECT_EQ(backed["action"], "Make the " + what + " writable only by you or root (chmod go-w " +
                                    fault + "), or clear the Settings entry to use " + found +
                                    "/pg_dump 15.18.");
    // The settings screen reads the same sentences as one text.
    const json tools = call(backup_tools_in, "backup_tools", json::object());
    ASSERT_TRUE(tools.is_array()) << tools.dump();
    for (const json& t : tools) {
      if (t["tool"] == "pg_dump") {
        EXPECT_EQ(t["error"],
                  backed["message"].get<std::string>() + " " + backed["action"].get<std::string>());
      }
    }
    EXPECT_EQ(restored["kind"], "not_found") << restored.dump();
    EXPECT_FALSE(fs::exists(mark)) << transfer_cases::read(mark);
  }
}

// pg_restore reads a directory backup's entries by name and follows links:
// one planted in a folder handed over would put any file this user can read
// into the database. Such a folder is refused before pg_restore runs,
// whichever format the restore names; plain files of another user are fine.
TEST_F(BackupTools, ADumpFolderHoldingAnythingButFilesIsNotRestored) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string mark = dir + "/pg_restore.log";
  settings.backup_tools["pg_restore"] = fake_pg_tool(dir + "/pg_restore", "15.14", mark);
  const std::string secret = dir + "/id_ed25519";
  std::ofstream(secret) << "PRIVATE KEY";
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> plant;
    const char* refusal;  // empty: restored; else the message after the entry's path
  } cases[] = {
      {"files of another user", [](auto& f) { own(f + "/3337.dat", kOtherUser); }, ""},
      {"a link to a private file",
       [&](auto& f) {
         fs::create_symlink(secret, f + "/3338.dat");
         own(f + "/3338.dat", kOtherUser);
       },
       "/3338.dat is a link, which a backup folder does not hold. Nothing was restored."},
      {"its table of contents a link",
       [&](auto& f) {
         fs::remove(f + "/toc.dat");
         fs::create_symlink(secret, f + "/toc.dat");
       },
       "/toc.dat is a link, which a backup folder does not hold. Nothing was restored."},
      {"a link leading nowhere", [](auto& f) { fs::create_symlink("/nonexistent/x", f + "/3339.dat"); },
       "/3339.dat is a link, which a backup folder does not hold. Nothing was restored."},
      {"a link to a folder", [](auto& f) { fs::create_symlink("/etc", f + "/blobs"); },
       "/blobs is a link, which a backup folder does not hold. Nothing was restored."},
      {"a folder", [](auto& f) { fs::create_directory(f + "/3340.dat"); },
       "/3340.dat is not a regular file, which a backup folder does not hold. Nothing was restored."},
      {"a FIFO", [](auto& f) { ASSERT_EQ(::mkfifo((f + "/3341.dat").c_str(), 0644), 0); },
       "/3341.dat is not a regular file, which a backup folder does not hold. Nothing was restored."},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const json& options : {json{{"database", "fresh"}}, json{{"database", "fresh"}, {"format", "directory"}},
                                json{{"database", "fresh"}, {"format", "custom"}}}) {
      SCOPED_TRACE(std::string(c.name) + " " + options.dump());
      const std::string folder = dir + "/dump" + std::to_string(++n);
      fs::create_directories(folder);
      std::ofstream(folder + "/toc.dat") << "PGDMP toc";
      std::ofstream(folder + "/3337.dat") << "1\tone\n";
      c.plant(folder);
      fs::remove(mark);
      json answer = restore(options, folder);
      if (*c.refusal == '\0') {
        EXPECT_EQ(answer["status"], "done") << answer.dump();
        EXPECT_TRUE(fs::exists(mark));
        continue;
      }
      EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
      EXPECT_EQ(answer["message"], folder + c.refusal);
      EXPECT_FALSE(fs::exists(mark)) << transfer_cases::read(mark);
    }
  }
  // The folder itself may be the user's own link, not another user's: theirs
  // could be pointed elsewhere after the check.
  const std::string real = dir + "/dump-real";
  fs::create_directories(real);
  std::ofstream(real + "/toc.dat") << "PGDMP toc";
  fs::create_symlink(real, dir + "/dump-link");
  fs::remove(mark);
  json followed = restore({{"database", "fresh"}}, dir + "/dump-link");
  EXPECT_EQ(followed["status"], "done") << followed.dump();
  EXPECT_TRUE(fs::exists(mark));
  fs::create_symlink(real, dir + "/their-link");
  own(dir + "/their-link", kOtherUser);
  fs::remove(mark);
  json answer = restore({{"database", "fresh"}}, dir + "/their-link");
  EXPECT_EQ(answer["message"],
            dir +
                "/their-link is another user's link to a file of yours; copy the dump itself "
                "and restore the copy. Nothing was restored.")
      << answer.dump();
  EXPECT_FALSE(fs::exists(mark)) << transfer_cases::read(mark);
}

// A backup holds the database's contents: whatever the program's umask, no
// kind of backup may be readable by other local users. The fake tools create
// their files as the real ones do, leaving the mode to the umask.
TEST_F(BackupTools, EveryKindOfBackupIsReadableByItsUserAlone) {
  const mode_t umask_before = ::umask(022);
  saved.config.host = "db.example.com";
  script("pg_dump",
         "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.14'; exit 0; fi\n"
         "for a; do case \"$a\" in --file=*) out=\"${a#--file=}\";; --format=d) d=1;; esac; done\n"
         "if [ -n \"$d\" ]; then mkdir \"$out\" && echo toc > \"$out/toc.dat\"; else echo dump > \"$out\"; fi");
  script("mysqldump",
         "if [ \"$1\" = --version ]; then echo 'mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB'; exit 0; fi\n"
         "for a; do case \"$a\" in --result-file=*) echo dump > \"${a#--result-file=}\";; esac; done");
  mongo_tool("mongodump");
  const std::string sqlite_db = dir + "/app.db";
  std::ofstream(sqlite_db).close();
  const struct {
    const char* name;
    core::EngineKind engine;
    const char* version;
    json options;
  } cases[] = {
      {"pg_dump custom", core::EngineKind::postgres, "PostgreSQL 15.4", {{"format", "custom"}, {"database", "shop"}}},
      {"pg_dump plain", core::EngineKind::postgres, "PostgreSQL 15.4", {{"format", "plain"}, {"database", "shop"}}},
      {"pg_dump directory", core::EngineKind::postgres, "PostgreSQL 15.4",
       {{"format", "directory"}, {"database", "shop"}}},
      {"pg_dump tar", core::EngineKind::postgres, "PostgreSQL 15.4", {{"format", "tar"}, {"database", "shop"}}},
      {"mysqldump", core::EngineKind::mariadb, "10.11.19-MariaDB-0+deb12u1", {{"format", "plain"}, {"database", "shop"}}},
      {"mongodump", core::EngineKind::mongodb, "7.0.14", {{"format", "archive"}, {"database", "zv_test"}}},
      {"SQLite's own backup", core::EngineKind::sqlite, "", {{"format", "file"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.engine == core::EngineKind::sqlite) {
      auto config = std::make_shared<core::ConnConfig>();
      config->engine = c.engine;
      config->database = sqlite_db;
      core::ConnectionRequest request;
      request.profile = config;
      auto session = engines::sqlite::make_adapter()->connect(request);
      ASSERT_TRUE(session) << session.error().message;
      saved.config.engine = c.engine;
      state.insert_session("s", std::make_shared<SessionEntry>("c1", *session, nullptr, 0));
    } else {
      open(c.engine, c.version);
    }
    const std::string target = dir + "/out/backup" + std::to_string(++n);
    const json answer = backup(c.options, target);
    ASSERT_EQ(answer["path"], target) << answer.dump();
    EXPECT_EQ(transfer_cases::open_to_others(target), std::vector<std::string>{});
  }
  ::umask(umask_before);
}

// The tools' private folder is taken from XDG_RUNTIME_DIR only when that is
// the user's own folder that only they can enter; the leftovers of runs that
// died are swept only from a folder accepted as the user's, never through a
// link to somewhere else. Backups and restores take the same road.
TEST_F(BackupTools, LeftoversAreSweptOnlyFromTheUsersOwnPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
  open(core::EngineKind::postgres, "PostgreSQL 15.4 on x86_64-pc-linux-gnu");
  const std::string dump = dir + "/out/db.dump";
  std::ofstream(dump) << "PGDMP custom archive";
  std::vector<std::string> reports;
  for (const char* name : {"pg_dump", "pg_restore"}) {
    const std::string folder =
        script(name,
               "if [ \"$1\" = --version ]; then echo \"$(basename \"$0\") (PostgreSQL) 15.14\"; exit 0; fi\n"
               "dirname \"$PGPASSFILE\" > \"$here/private\"\n"
               "for a; do case \"$a\" in --file=*) : > \"${a#--file=}\";; esac; done");
    reports.push_back(folder + "/private");
  }
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = "zorvantis-" + std::to_string(gone) + "-abc123";
  const std::string live = "zorvantis-" + std::to_string(::getpid()) + "-abc123";
  const std::string fallback = dir + "/data-tmp";
  // Each case changes the runtime folder `run` (made 0700) and answers the
  // folder holding leftover files of its owner's: one of a process that is
  // gone, one of this process.
  using Plant = std::function<std::string(const std::string& run, const std::string& elsewhere)>;
  const struct {
    const char* name;
    Plant plant;
    bool runtime_taken;  // else the fallback
    bool dead_swept;
  } cases[] = {
      {"a shared runtime folder with another user's link in our place",
       [](auto& run, auto& elsewhere) {
         mode(run, 01777);
         fs::create_symlink(elsewhere, run + "/com.zorvantis.app");
         own(run + "/com.zorvantis.app", kOtherUser);
         return elsewhere;
       },
       false, false},
      {"another user's runtime folder",
       [](auto& run, auto&) {
         fs::create_directory(run + "/com.zorvantis.app");
         mode(run + "/com.zorvantis.app", 0700);
         own(run + "/com.zorvantis.app", kOtherUser);
         own(run, kOtherUser);
         return run + "/com.zorvantis.app";
       },
       false, false},
      {"the user's runtime folder that others can enter",
       [](auto& run, auto&) {
         mode(run, 0755);
         fs::create_directory(run + "/com.zorvantis.app");
         return run + "/com.zorvantis.app";
       },
       false, false},
      {"the user's private runtime folder",
       [](auto& run, auto&) {
         fs::create_directory(run + "/com.zorvantis.app");
         return run + "/com.zorvantis.app";
       },
       true, true},
      {"no runtime folder", [](auto& run, auto&) {
         fs::remove(run);
         return std::string();
       },
       false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = dir + "/sweep" + std::to_string(++n);
    const std::string run = top + "/run";
    const std::string elsewhere = top + "/elsewhere";
    fs::create_directories(run);
    fs::create_directories(elsewhere);
    mode(run, 0700);
    mode(elsewhere, 0700);
    const std::string held = c.plant(run, elsewhere);
    if (!held.empty()) {
      struct stat folder {};
      ASSERT_EQ(::stat(held.c_str(), &folder), 0);
      for (const std::string& name : {dead, live}) {
        std::ofstream(held + "/" + name) << "password=kept";
        own(held + "/" + name, folder.st_uid);
        // A restore's private copy of a backup folder, as a run leaves it.
        fs::create_directory(held + "/" + name + "-copy");
        std::ofstream(held + "/" + name + "-copy/toc.dat") << "PGDMP toc";
        own(held + "/" + name + "-copy/toc.dat", folder.st_uid);
        own(held + "/" + name + "-copy", folder.st_uid);
      }
    }
    const bool runtime_exists = fs::exists(run);
    env.private_dir = tool_private_dir(runtime_exists ? run.c_str() : nullptr, fallback);
    const std::string expected = c.runtime_taken ? run + "/com.zorvantis.app" : fallback;
    EXPECT_EQ(env.private_dir, expected);

    for (const std::string& report : reports) fs::remove(report);
    json answer = backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump");
    EXPECT_EQ(answer["tool"], "pg_dump 15.14") << answer.dump();
    answer = restore({{"database", "shop"}}, dump);
    EXPECT_EQ(answer["status"], "done") << answer.dump();
    for (const std::string& report : reports) EXPECT_EQ(transfer_cases::read(report), expected + "\n");
    if (!held.empty()) {
      EXPECT_EQ(fs::exists(held + "/" + dead), !c.dead_swept);
      EXPECT_TRUE(fs::exists(held + "/" + live));
      EXPECT_EQ(fs::exists(held + "/" + dead + "-copy"), !c.dead_swept);
      EXPECT_TRUE(fs::exists(held + "/" + live + "-copy/toc.dat"));
    }
  }

  // A private folder that is not a folder of the user's is refused before
  // anything in it, or where it leads, is touched.
  const std::string elsewhere = dir + "/linked-elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere + "/" + dead) << "password=kept";
  fs::create_symlink(elsewhere, dir + "/linked");
  env.private_dir = dir + "/linked";
  for (const json& answer : {backup({{"format", "custom"}, {"database", "shop"}}, dir + "/out/shop.dump"),
                             restore({{"database", "shop"}}, dump)}) {
    EXPECT_EQ(answer["message"], "Cannot write a temporary file: " + dir +
                                     "/linked is not a private folder of this user.")
        << answer.dump();
  }
  EXPECT_TRUE(fs::exists(elsewhere + "/" + dead));
}

}  // namespace
}  // namespace zv::app

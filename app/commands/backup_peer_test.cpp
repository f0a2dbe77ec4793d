// Backups and restores through the engines' own tools (Debian's
// postgresql-client and mariadb-client) against the test peers: round trips
// in every format under verify-full, again through the SSH tunnel, and
// scripts that try to run commands on this computer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/backup.h"
#include "app/commands/pg_peer_fixture.h"
#include "app/commands/transfer.h"
#include "app/commands/transfer_test_cases.h"
#include "app/state.h"
#include "core/profile/conn_config.h"
#include "core/unique_fd.h"
#include "engines/mysql/adapter.h"
#include "engines/postgres/adapter.h"
#include "ssh/known_hosts.h"
#include "ssh/tunnel.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads a whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// check that some text is absent means little unless another check finds text that must be
// present.
std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listener on another loopback address, 127.0.0.2, at `port`: where a
// client told to dial another server at this one's port would land.
class DecoyListener {
 public:
  // The socket moves into fd_ only once bind and listen have both succeeded. On any failure the
  // constructor just returns and leaves fd_ without a socket, so callers must check listening()
  // before they rely on dialled().
  explicit DecoyListener(std::uint16_t port) {
    // Non-blocking matters here: the accept4 in dialled() then returns at once with an error when
    // nobody has connected, where a blocking socket would hang the test in its passing case.
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // The port is already the server's, so the bind works only if that server is not listening on
    // all addresses of this computer. Otherwise listening() stays false and the test stops there.
    if (::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0)
      return;
    fd_ = std::move(fd);
  }
  bool listening() const { return fd_.get() >= 0; }
  // Whether a connection is waiting; a client that has ended would have left it here.
  bool dialled() const {
    // The kernel completes a connection into the listen queue without any accept, so a client that
    // has dialled and gone is still found here. Each call takes one waiting connection off the
    // queue and closes it.
    const core::UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return accepted.get() >= 0;
  }

 private:
  core::UniqueFd fd_;
};

// The session table's view of a tunnel opened by the test.
class TestTunnel final : public Tunnel {
 public:
  // Takes sole ownership of the handle; the other methods forward to it. The fixture and the
  // session entry then share this wrapper, so both see the same open or closed state.
  explicit TestTunnel(std::unique_ptr<ssh::TunnelHandle> h) : handle_(std::move(h)) {}
  bool is_closed() const override { return handle_->is_closed(); }
  void close() override { handle_->close(); }
  std::optional<core::SocketAddress> local_addr() const override { return handle_->local_addr(); }

 private:
  std::unique_ptr<ssh::TunnelHandle> handle_;
};

// What both engines' fixtures share: a folder, the environment of the commands and the callers.
class ToolPeer : public ::testing::Test {
 protected:
  // Must run before the other helpers, which need root and env. The callbacks capture this and
  // read saved, settings and password when they are called, so SetUp may fill those in afterwards.
  // If mkdtemp fails, root stays empty and TearDown removes nothing.
  void make_dir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zv-backup-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    env.state = &state;
    env.events = &events;
    env.private_dir = root + "/private";
    env.progress_interval = std::chrono::nanoseconds(0);
    // The id is ignored: whichever connection is asked for, the fixture's one saved profile comes
    // back.
    env.saved_connection = [this](const std::string&) -> core::Result<store::ConnectionSummary> {
      return saved;
    };
    env.settings = [this]() -> core::Result<Settings> { return settings; };
    env.tool_password =
        [this](const store::ConnectionSummary&) -> core::Result<std::optional<std::string>> {
      return std::optional<std::string>(password);
    };
  }
  // Derived fixtures call this last, because it closes every session that connect() opened,
  // including the admin session they need for dropping their databases. The error_code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    for (auto& s : sessions) (void)s->close();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
  // Opens a session on the given database with the fixture's profile and keeps it for TearDown.
  // The profile is copied, so saved keeps its own database. If a tunnel is open its local address
  // goes into the request, so open_tunnel() has to come before the first connect(). A failure is
  // recorded without ending the test, and null is returned.
  std::shared_ptr<core::Session> connect(const std::string& database) {
    core::ConnectionRequest request;
    auto config = std::make_shared<core::ConnConfig>(saved.config);
    config->database = database;
    request.profile = config;
    request.password = password;
    request.tunnel = tunnel ? tunnel->local_addr() : std::nullopt;
    auto session = adapter->connect(request);
    EXPECT_TRUE(session) << session.error().message;
    if (!session) return nullptr;
    sessions.push_back(*session);
    return *session;
  }
  // Registers the session under "s", the id that call() puts in every request, and under "c1", the
  // id of the saved profile. The tunnel is handed over as it stands now, null when the connection
  // is direct.
  void enter(const std::shared_ptr<core::Session>& s) {
    state.insert_session("s", std::make_shared<SessionEntry>("c1", s, tunnel, 0));
  }
  // Returns the first cell as text: an empty string for no rows, "NULL" for an SQL null, and
  // "error: ..." when the statement fails. An error is thus an ordinary string, which cannot equal
  // an expected count such as "0" or "8".
  std::string one(core::Session& s, const std::string& sql) {
    auto r = s.execute(sql, {}, 1, 0);
    if (!r) return "error: " + r.error().message;
    if (r->rows.empty()) return "";
    return r->rows.at(0).at(0).to_text().value_or("NULL");
  }
  // ASSERT_TRUE returns from this helper only. After a failed statement the test is marked as
  // failed, but the caller carries on with its next line.
  void run(core::Session& s, const std::string& sql) {
    auto r = s.execute(sql, {}, 1, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // Sends the arguments through JSON text, runs the command body directly and parses its reply. An
  // unsuccessful reply gains "failed": true, so tests can look for that key whatever else the
  // error object holds.
  json call(Reply (*body)(TransferEnv&, const ToolSearch&, const Args&), std::string_view name,
            json args) {
    args["sessionId"] = "s";
    ArgBody b = ArgBody::from_json_text(args.dump());
    Reply r = body(env, search, Args(name, b));
    json out = json::parse(r.json);
    if (!r.ok) out["failed"] = true;
    return out;
  }
  json backup(json options, const std::string& file) {
    return call(backup_database_with, "backup_database",
                {{"options", options}, {"path", file}, {"jobId", "b"}});
  }
  // The acknowledgement goes along with the first call, so these tests cover the restore itself
  // and not the question put to the user before it.
  json restore(json options, const std::string& file) {
    return call(restore_database_with, "restore_database",
                {{"options", options},
                 {"path", file},
                 {"jobId", "r"},
                 {"confirmation", {{"acknowledged", true}}}});
  }
  // Opens a tunnel for the rest of the test. Returning early, on a missing peer or a failed
  // assertion, leaves only this helper, so the caller has to check tunnel before going on.
  void open_tunnel() {
    const auto ssh = testing::SshPeer::from_env();
    ZV_REQUIRE_PEER(ssh);
    auto hosts = std::make_shared<ssh::KnownHosts>(fs::path(root) / "known_hosts", std::nullopt);
    // A public key file reads "type key comment". The inner find locates the first space and the
    // outer one the second, so "ssh-ed25519 AAAA me@box" is cut to "ssh-ed25519 AAAA". With no
    // second space, substr keeps the whole text.
    const std::string pub = read(ssh->host_key_pub);
    std::ofstream(root + "/known_hosts") << ssh::known_hosts_host_text(ssh->host, ssh->port) << " "
                                         << pub.substr(0, pub.find(' ', pub.find(' ') + 1)) << "\n";
    // Only this copy gets the SSH hop. The saved profile stays as it was, and sessions reach the
    // server through the tunnel's local address, which connect() adds.
    core::ConnConfig profile = saved.config;
    core::SshHop hop;
    hop.host = ssh->host;
    hop.port = ssh->port;
    hop.username = ssh->user;
    hop.auth.method = core::SshAuth::Method::private_key;
    hop.auth.path = ssh->key;
    core::SshTunnel t;
    t.host = hop;
    profile.ssh = t;
    profile.connect_timeout_secs = 20;
    auto handle = ssh::open_tunnel(profile, {}, hosts);
    ASSERT_TRUE(handle) << handle.error().message;
    tunnel = std::make_shared<TestTunnel>(std::move(*handle));
  }

  std::string root;
  std::string password;
  std::shared_ptr<core::Adapter> adapter;
  std::vector<std::shared_ptr<core::Session>> sessions;
  // Null means a direct connection; connect() and enter() both read it at the moment they are
  // called.
  std::shared_ptr<Tunnel> tunnel;
  AppState state{nullptr, nullptr, nullptr};
  store::ConnectionSummary saved;
  Settings settings;
  transfer_cases::Events events;
  TransferEnv env;
  ToolSearch search = ToolSearch::from_environment();
};

class PgTools : public ToolPeer {
 protected:
  void SetUp() override {
    const auto pg = testing::PgPeer::from_env();
    ZV_REQUIRE_PEER(pg);
    make_dir();
    saved.id = "c1";
    saved.name = "Sales";
    saved.config = pg_peer_config(*pg);
    password = pg->password;
    base = pg->database;
    adapter = engines::postgres::make_adapter(core::EngineKind::postgres);
    // The process id keeps test runs on one server apart: process 4242 names its source database
    // zv_bk_4242_src. The names are lower case with no special characters, so the SQL below can
    // use them unquoted.
    prefix = "zv_bk_" + std::to_string(getpid()) + "_";
  }
  // The test's own sessions on these databases are still open at this point, as the base class
  // closes them afterwards. A plain drop would be refused because of them; "with (force)" ends
  // them first. A test that never called database() has no admin session and nothing to drop.
  void TearDown() override {
    if (admin) {
      for (const std::string& db : made)
        (void)admin->execute("drop database if exists " + db + " with (force)", {}, 1, 0);
    }
    ToolPeer::TearDown();
  }
  // A fresh database under `suffix`.
  std::string database(const std::string& suffix) {
    // The admin session is opened on first use, on the peer's own database, because a database
    // cannot be dropped by a session connected to it. In the tunnel test this also makes it go
    // through the tunnel.
    if (!admin) admin = connect(base);
    const std::string name = prefix + suffix;
    // Clears a database left by an earlier run that had the same process id and never reached
    // TearDown.
    run(*admin, "drop database if exists " + name + " with (force)");
    run(*admin, "create database " + name);
    made.push_back(name);
    return name;
  }
  // Row count and checksum of every table the source holds.
  std::string digest(core::Session& s) {
    std::string out;
    // Casting the row alias k to text covers every column, and ordering by id makes the checksum
    // independent of the order in which rows are stored. For the filled source the result looks
    // like "2000:<md5> 50:<md5> 70:<md5> "; an empty table would give "0:".
    for (const char* t : {"\"Sales\".\"Orders\"", "public.\"a*\"", "public.ab"}) {
      out += one(s, std::string("select count(*) || ':' || coalesce(md5(string_agg(k::text, '|' "
                                "order by id)), '') from ") +
                        t + " k") +
             " ";
    }
    return out;
  }
  void fill(core::Session& s) {
    // The names are picked to trip a careless tool call: "Sales" and "Orders" are lost if their
    // case is folded, and a* read as a pattern would also match ab.
    run(s, "create schema \"Sales\"");
    run(s, "create table \"Sales\".\"Orders\" (id integer primary key, note text, amount numeric)");
    // After C++ and SQL escaping, row 1 holds back\slash, a tab, then "tab 1", with the amount
    // 1.5. Backslash and tab are the characters that PostgreSQL's COPY text format has to escape,
    // so an escaping mistake changes the checksum.
    run(s,
        "insert into \"Sales\".\"Orders\" select i, E'back\\\\slash\\ttab ' || i, i * 1.5 from "
        "generate_series(1, 2000) i");
    run(s, "create table public.\"a*\" (id integer primary key, v text)");
    run(s, "insert into public.\"a*\" select i, 'star' || i from generate_series(1, 50) i");
    run(s, "create table public.ab (id integer primary key, v text)");
    run(s, "insert into public.ab select i, 'ab' || i from generate_series(1, 70) i");
  }
  // Every format backs up and restores into a fresh database with the same rows.
  void round_trips() {
    const std::string source = database("src");
    auto src = connect(source);
    ASSERT_TRUE(src);
    fill(*src);
    enter(src);
    // Taken once before the first backup; every restored copy is compared with this value.
    const std::string expected = digest(*src);
    for (const char* format : {"custom", "plain", "directory", "tar"}) {
      SCOPED_TRACE(format);
      const std::string file = root + "/backup." + format;
      json answer = backup({{"format", format}, {"database", source}}, file);
      ASSERT_FALSE(answer.contains("failed")) << answer.dump();
      EXPECT_TRUE(answer["tool"].get<std::string>().starts_with("pg_dump ")) << answer.dump();
      EXPECT_GT(answer["objects"].get<int>(), 0);
      EXPECT_EQ(transfer_cases::open_to_others(file), std::vector<std::string>{});
      // Each format gets a new empty target, so rows from an earlier restore cannot make a later
      // one pass.
      const std::string target = database(std::string("to_") + format);
      // The request does not name the format. The check on value.format below therefore shows that
      // the restore worked it out from the backup.
      answer = restore({{"database", target}}, file);
      ASSERT_EQ(answer["status"], "done") << answer.dump();
      EXPECT_EQ(answer["value"]["format"], format);
      // Four characters are enough to tell the tools apart: "psql" for a plain script and "pg_r"
      // from pg_restore for the other three formats.
      EXPECT_EQ(answer["value"]["tool"].get<std::string>().substr(0, 4),
                std::string(format) == "plain" ? "psql" : "pg_r");
      auto copy = connect(target);
      ASSERT_TRUE(copy);
      EXPECT_EQ(digest(*copy), expected);
    }
    // Chosen names are exact: "Sales.Orders" is that table alone, a bare "a*" that table and not
    // "ab".
    const struct {
      std::string table;
      std::string dumped;
      std::vector<std::string> left_out;
    } choices[] = {
        {"Sales.Orders", "CREATE TABLE \"Sales\".\"Orders\"", {"CREATE TABLE public."}},
        {"a*", "CREATE TABLE public.\"a*\"", {"CREATE TABLE public.ab", "\"Orders\""}},
    };
    for (const auto& c : choices) {
      SCOPED_TRACE(c.table);
      // Both choices write to the same path, so the second backup has to replace the first. If it
      // did not, the text of "Orders" would still be found in the a* case.
      const std::string file = root + "/chosen.sql";
      json answer =
          backup({{"format", "plain"}, {"database", source}, {"tables", {c.table}}}, file);
      ASSERT_FALSE(answer.contains("failed")) << answer.dump();
      const std::string dump = read(file);
      // This check gives the absence checks below their meaning, since a missing or empty dump
      // would contain none of the unwanted tables either.
      EXPECT_NE(dump.find(c.dumped), std::string::npos);
      for (const std::string& other : c.left_out)
        EXPECT_EQ(dump.find(other), std::string::npos) << other;
    }
  }

  std::string base;
  std::string prefix;
  std::shared_ptr<core::Session> admin;
  std::vector<std::string> made;
};

TEST_F(PgTools, EveryFormatRoundTripsUnderVerifyFull) { round_trips(); }

TEST_F(PgTools, EveryFormatRoundTripsThroughTheSshTunnel) {
  open_tunnel();
  // open_tunnel() can return without a tunnel when the peer is absent or the assertion fails.
  // Going on would run the round trips over a direct connection and prove nothing about SSH.
  if (!tunnel) return;
  round_trips();
}

TEST_F(PgTools, APlainScriptCannotRunCommandsHere) {
  const std::string target = database("shell");
  enter(connect(target));
  // The client runs on this computer, so a shell command that got through would create this file.
  const std::string marker = root + "/marker";
  const struct {
    std::string name;
    std::string script;
  } cases[] = {
      {"alone", "create table t1 (id int);\n\\! touch " + marker + "\n"},
      {"after a statement", "select 1; \\! touch " + marker + "\n"},
      {"its own restrict", "\\restrict abc\n\\! touch " + marker + "\n"},
      {"a second restrict", "\\restrict abc\n\\restrict def\n\\! touch " + marker + "\n"},
      {"an early unrestrict",
       "\\restrict abc\n\\unrestrict abc\n\\! touch " + marker + "\n\\restrict abc\n"},
      // psql ends a comment at a CR, so these lines hold a command for it.
      {"a comment ended by a CR", "-- x\r\\! touch " + marker + "\n\\restrict abc\n"},
      {"CRLF lines", "-- x\r\n\\restrict abc\r\n-- y\r\\! touch " + marker + "\r\n"},
      {"a form feed", "\f-- x\r\\! touch " + marker + "\n"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const std::string file = root + "/evil.sql";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the restore reads it. Opening it again truncates what the previous case wrote.
    std::ofstream(file) << t.script;
    json answer = restore({{"database", target}, {"format", "plain"}}, file);
    EXPECT_TRUE(answer.contains("failed")) << answer.dump();
    EXPECT_FALSE(fs::exists(marker));
  }
  // The refusal of \! itself comes back in our words.
  std::ofstream(root + "/evil.sql") << "\\! touch " + marker + "\n";
  // Unlike the loop above, this request leaves out the format, so a script that opens with a psql
  // command has to be recognised as plain before it is refused.
  json answer = restore({{"database", target}}, root + "/evil.sql");
  EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
  EXPECT_EQ(
      answer["message"],
      "This script runs psql commands (such as \\connect or \\!) that a restore does not run.");
  EXPECT_FALSE(fs::exists(marker));
}

// Every psql command that can open a connection or run a program, and the
// ones that read or write files, stop a plain restore under restricted mode:
// a listener on another loopback address at the server's port hears nothing
// and no program leaves its marker.
TEST_F(PgTools, APlainScriptCannotDialOrRunProgramsWithAnyCommand) {
  const auto pg = testing::PgPeer::from_env();
  ASSERT_TRUE(pg);
  const std::string target = database("dial");
  enter(connect(target));
  DecoyListener listener(pg->port);
  ASSERT_TRUE(listener.listening()) << "cannot listen on 127.0.0.2:" << pg->port;
  const std::string port = std::to_string(pg->port);
  const std::string marker = root + "/marker";
  const std::string touch = "touch " + marker;
  // For the include commands: the outer script then holds no shell command itself, and the marker
  // appears only if psql opens this file and obeys it.
  std::ofstream(root + "/inner.sql") << "\\! " << touch << "\n";
  // The entries reach a program or a server by different routes: a dash in \c keeps the current
  // user, a bar after \o, \g or \w pipes output to a program, and backquotes in \set or \if run
  // their content while the argument is being read. \gexec sends the query's result back as a
  // statement.
  const std::string lines[] = {
      "\\connect \"host=127.0.0.2 port=" + port + " dbname=" + target + "\"",
      "\\c " + target + " - 127.0.0.2 " + port,
      "\\c -reuse-previous=on " + target + " - 127.0.0.2 " + port,
      "\\! " + touch,
      "\\o |" + touch,
      "select 1 \\g |" + touch,
      "select 1 \\gx |" + touch,
      "\\w |" + touch,
      "\\copy (select 1) to program '" + touch + "'",
      "\\copy pg_catalog.pg_am from program '" + touch + "'",
      "\\setenv PAGER '" + touch + "'",
      "\\i " + root + "/inner.sql",
      "\\ir " + root + "/inner.sql",
      "\\include " + root + "/inner.sql",
      "\\lo_import " + root + "/inner.sql",
      "\\e",
      "\\ef",
      "select '\\\\! " + touch + "' \\gexec",
      "\\set x `" + touch + "`",
      "\\if `" + touch + "`\n\\endif",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The command sits between two ordinary statements, so it is met in the middle of a script and
    // not just at its start.
    std::ofstream(root + "/dial.sql") << "select 1;\n" << line << "\nselect 2;\n";
    json answer = restore({{"database", target}, {"format", "plain"}}, root + "/dial.sql");
    EXPECT_TRUE(answer.contains("failed") || answer["kind"] == "invalid_input") << answer.dump();
    // The marker is not removed between lines. If one line creates it, the later ones fail here as
    // well, so the first reported line is the one to look at.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(listener.dialled()) << "psql dialled the listener";
  }
}

class MariaTools : public ToolPeer {
 protected:
  void SetUp() override {
    const auto my = testing::MariaDbPeer::from_env();
    ZV_REQUIRE_PEER(my);
    make_dir();
    saved.id = "c1";
    saved.name = "Shop";
    saved.config.engine = core::EngineKind::mariadb;
    saved.config.host = my->host;
    saved.config.port = my->port;
    saved.config.username = my->user;
    saved.config.ssl_mode = core::SslMode::verify_full;
    saved.config.tls_files.ca_file = my->ca;
    password = my->password;
    adapter = engines::mysql::make_adapter(core::EngineKind::mariadb);
    // The admin session uses the peer's own database, so both test databases can be dropped and
    // created from it.
    admin = connect(my->database);
    ASSERT_TRUE(admin);
    source = "zv_bk_" + std::to_string(getpid());
    copy = source + "_copy";
    // Both databases start out empty on every run; the tests restore into copy and compare it with
    // source.
    for (const std::string& db : {source, copy}) {
      run(*admin, "drop database if exists " + db);
      run(*admin, "create database " + db);
    }
  }
  void TearDown() override {
    if (admin) {
      for (const std::string& db : {source, copy})
        (void)admin->execute("drop database if exists " + db, {}, 1, 0);
    }
    ToolPeer::TearDown();
  }
  // Joins each row as id|note in id order before hashing, so equal digests mean equal rows
  // whatever their stored order. It expects a table named orders in the given database; an empty
  // one gives "0:".
  std::string digest(const std::string& db) {
    return one(*admin,
               "select concat(count(*), ':', coalesce(md5(group_concat(id, '|', note order by "
               "id)), '')) from " +
                   db + ".orders");
  }
  std::shared_ptr<core::Session> admin;
  std::string source;
  std::string copy;
};

TEST_F(MariaTools, RoundTripIgnoresTheUsersOwnOptionFile) {
  // A ~/.my.cnf naming another port and user: the tools read only our option file.
  const std::string home = root + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/.my.cnf") << "[client]\nport=1\nuser=nobody\nhost=192.0.2.1\n";
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  // The tools are looked for and started from this process, so the changed HOME has to be in place
  // before both the backup and the restore.
  setenv("HOME", home.c_str(), 1);
  run(*admin, "create table " + source + ".orders (id int primary key, note varchar(100))");
  run(*admin, "insert into " + source +
                  ".orders values (1, 'it''s'), (2, 'back\\\\slash'), (3, 'quote \"q\"')");
  enter(admin);
  const std::string file = root + "/shop.sql";
  json answer = backup({{"format", "plain"}, {"database", source}}, file);
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_GT(answer["objects"].get<int>(), 0);
  EXPECT_EQ(transfer_cases::open_to_others(file), std::vector<std::string>{});
  answer = restore({{"database", copy}}, file);
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(digest(copy), digest(source));
  // Equal digests alone would also fit two empty tables or two identical error texts. The prefix
  // "3:" shows that the three inserted rows were really counted.
  EXPECT_EQ(digest(copy).substr(0, 2), "3:");
}

// An SQL INSERT export read by the mariadb client brings back every byte:
// line ends, NUL and Ctrl-Z inside values included.
TEST_F(MariaTools, SqlInsertExportSurvivesTheClient) {
  const std::string create = ".orders (id int primary key, note varchar(100))";
  run(*admin, "create table " + source + create);
  // The target table is made from the same column text as the source, so any difference found
  // later comes from the export or the client and not from the table definitions.
  run(*admin, "create table " + copy + create);
  // After C++ unescaping, the server still sees \r, \n, \0 and \Z and turns them into CR, LF, NUL
  // and Ctrl-Z. The rows place them in the middle and at the end of values, and the last row
  // checks that an empty string does not turn into a null.
  run(*admin, "insert into " + source +
                  ".orders values (1, 'a\\r\\nb'), (2, 'end\\r'), (3, 'x\\0y'), (4, 'z\\Zz'), "
                  "(5, 'back\\\\slash\\n'), (6, 'it''s'), (7, '\\r\\r\\n\\n'), (8, '')");
  enter(admin);
  const std::string file = root + "/orders.sql";
  // The sql_table option is the bare name orders, with no database in front, so the statements can
  // be restored into copy although they were exported from source.
  ArgBody body = ArgBody::from_json_text(json{
      {"sessionId", "s"},
      {"source",
       {{"type", "table"},
        {"object",
         {{"kind", "table"}, {"database", source}, {"schema", nullptr}, {"name", "orders"}}}}},
      {"format", "sql_insert"},
      {"path", file},
      {"options", {{"sql_table", "orders"}}},
      {"jobId", "e"}}.dump());
  Reply exported = export_data_in(env, Args("export_data", body));
  ASSERT_TRUE(exported.ok) << exported.json;
  json answer = restore({{"database", copy}}, file);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  // The note is hashed as hex, so the comparison is by bytes and control characters cannot be
  // altered on the way to the digest: "a", CR, LF, "b" in row 1 becomes 1|610D0A62.
  const std::string digest =
      "select concat(count(*), ':', md5(group_concat(id, '|', hex(note) order by id))) from ";
  EXPECT_EQ(one(*admin, digest + copy + ".orders"), one(*admin, digest + source + ".orders"));
  // Without a coalesce, an empty table makes the query above return null, and two nulls would
  // compare as equal text. The explicit count of 8 rules that out.
  EXPECT_EQ(one(*admin, "select count(*) from " + copy + ".orders"), "8");
}

TEST_F(MariaTools, AScriptCannotRunCommandsHere) {
  enter(admin);
  const std::string marker = root + "/marker";
  // Covers both spellings of the client's shell command, the word and the backslash form.
  for (const std::string& command : {"system touch " + marker, "\\! touch " + marker}) {
    SCOPED_TRACE(command);
    std::ofstream(root + "/evil.sql") << "create table if not exists evil (id int);\n"
                                      << command << "\n";
    json answer = restore({{"database", copy}}, root + "/evil.sql");
    EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
    EXPECT_EQ(
        answer["message"],
        "This script runs mysql commands (such as system or source) that a restore does not run.");
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A client command that would dial another server with this login dials
// nothing: a listener on another loopback address, at the port the client
// would take from its login, hears no connection, whether the script is
// refused before the client starts or the client reads it.
TEST_F(MariaTools, AScriptCannotDialAnotherServer) {
  enter(admin);
  const auto my = testing::MariaDbPeer::from_env();
  ASSERT_TRUE(my);
  DecoyListener listener(my->port);
  ASSERT_TRUE(listener.listening()) << "cannot listen on 127.0.0.2:" << my->port;
  // Begins with a space because it is pasted straight after the command word. It names a database
  // and a host but no port, so the client would keep the port it logged in with, the one the decoy
  // listens on.
  const std::string there = " " + copy + " 127.0.0.2";
  // The last two scripts rest on one string read in two ways. If a backslash escapes the quote,
  // 'a\'; \r ... -- ' is a single string and no command shows. Under NO_BACKSLASH_ESCAPES the
  // string ends after a\, which leaves \r outside it and the rest behind a comment. ANSI_QUOTES
  // does the same to the double-quoted form, which becomes a name.
  const struct {
    std::string name;
    std::string script;
    bool refused;  // before the client starts; else the client runs it and fails
  } cases[] = {
      {"connect", "select 1;\nconnect" + there + "\nselect 2;\n", true},
      {"CONNECT;", "select 1;\nCONNECT;\n", true},
      {"\\r", "select 1; \\r" + there + "\n", true},
      {"\\r in a version comment", "/*!40101 \\r" + there + " */;\n", true},
      {"\\r after a new delimiter", "DELIMITER //\nselect 1 //\n\\r" + there + "\n", true},
      // The server's setting makes the client read the string otherwise than
      // a dump is read: the client parses no command at all.
      {"a string read without backslashes",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nSELECT 'a\\'; \\r" + there + " -- ';\n", false},
      {"a double-quoted string read as a name",
       "SET sql_mode = 'ANSI_QUOTES';\nSELECT \"a\\\"; \\r" + there + " -- \";\n", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::ofstream(root + "/dial.sql") << t.script;
    json answer = restore({{"database", copy}}, root + "/dial.sql");
    // A script refused beforehand must give the fixed message. For the others the failure comes
    // from the client's run, so only the fact that it failed is checked.
    if (t.refused) {
      EXPECT_EQ(answer["kind"], "invalid_input") << answer.dump();
      EXPECT_EQ(
          answer["message"],
          "This script runs mysql commands (such as system or source) that a restore does not "
          "run.");
    } else {
      EXPECT_TRUE(answer.contains("failed")) << answer.dump();
    }
    // The client has ended: a connection it made would be waiting here.
    EXPECT_FALSE(listener.dialled()) << "the client dialled the listener";
  }
}

TEST_F(MariaTools, AScriptCannotReadLocalFiles) {
  enter(admin);
  const std::string secret = root + "/secret.txt";
  std::ofstream(secret) << "only here\n";
  // LOCAL makes the client, not the server, open the file, so this would send a file from this
  // computer to the database. The table is created first so that there is something to count
  // afterwards.
  std::ofstream(root + "/evil.sql")
      << "create table loaded (line text);\n"
      << "load data local infile '" << secret << "' into table loaded;\n";
  json answer = restore({{"database", copy}}, root + "/evil.sql");
  EXPECT_TRUE(answer.contains("failed")) << answer.dump();
  // The "0" shows two things: no line of the file arrived, and the script got as far as creating
  // the table, since a missing table would make one() return an error text instead.
  EXPECT_EQ(one(*admin, "select count(*) from " + copy + ".loaded"), "0");
}

}  // namespace
}  // namespace zv::app

// The tools' command lines, connection settings and the restricted feed of plain scripts.

#include "core/backup/command_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::core::backup {
namespace {

using namespace std::string_literals;

using Args = std::vector<std::string>;

ToolConnection connection(EngineKind engine, SslMode mode) {
  ToolConnection c;
  c.config.engine = engine;
  c.config.host = "db.example.com";
  c.config.port = 5432;
  c.config.username = "app";
  c.config.ssl_mode = mode;
  c.config.connect_timeout_secs = 7;
  c.password = "s3cret";
  return c;
}

ToolVersion version(std::uint32_t major, std::uint32_t minor, bool mariadb = false) {
  return ToolVersion{std::to_string(major) + "." + std::to_string(minor), major, minor, mariadb};
}

SocketAddress loopback(std::uint16_t port) { return *SocketAddress::parse("127.0.0.1", port); }

bool has(const Args& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(LibpqConninfo, PairsEscapesAndTheRootCertificate) {
  ToolConnection c = connection(EngineKind::postgres, SslMode::verify_full);
  EXPECT_EQ(
      libpq_conninfo_arg(c, 15, "it's"),
      "--dbname=host='db.example.com' port='5432' user='app' dbname='it\\'s' sslmode='verify-full' "
      "sslrootcert='/etc/ssl/certs/ca-certificates.crt' connect_timeout='7' "
      "application_name='Zorvantis'");
  const struct {
    SslMode mode;
    std::uint32_t major;
    std::optional<std::string> ca;
    std::string root;  // the sslrootcert pair, or "" when absent
  } cases[] = {
      {SslMode::verify_full, 16, std::nullopt, "sslrootcert='system'"},
      {SslMode::verify_ca, 14, std::nullopt, "sslrootcert='/etc/ssl/certs/ca-certificates.crt'"},
      {SslMode::verify_full, 15, "/ca\\x.pem", "sslrootcert='/ca\\\\x.pem'"},
      {SslMode::require, 16, std::nullopt, ""},
      {SslMode::disable, 16, "/ca.pem", ""},
  };
  for (const auto& t : cases) {
    c.config.ssl_mode = t.mode;
    c.config.tls_files.ca_file = t.ca;
    const std::string arg = libpq_conninfo_arg(c, t.major, "db");
    if (t.root.empty()) {
      EXPECT_EQ(arg.find("sslrootcert"), std::string::npos) << arg;
    } else {
      EXPECT_NE(arg.find(t.root), std::string::npos) << arg;
    }
  }
  // Through a tunnel the socket goes to its listener; the certificate name stays the host.
  c.tunnel = loopback(40001);
  const std::string tunnelled = libpq_conninfo_arg(c, 16, "db");
  EXPECT_TRUE(
      tunnelled.starts_with("--dbname=host='db.example.com' hostaddr='127.0.0.1' port='40001' "))
      << tunnelled;

  // The password goes in a password file, never the environment (readable in /proc).
  ToolCommand command;
  ASSERT_TRUE(libpq_conninfo_args(command, c, 16, "db").has_value());
  EXPECT_EQ(command.args.size(), 1u);
  EXPECT_EQ(command.args[0].find("s3cret"), std::string::npos);
  EXPECT_TRUE(command.env.empty());
  EXPECT_EQ(command.passfile, "*:*:*:*:s3cret\n");
  c.password.reset();
  ToolCommand without;
  ASSERT_TRUE(libpq_conninfo_args(without, c, 16, "db").has_value());
  EXPECT_EQ(without.passfile, std::nullopt);
}

TEST(LibpqPassfile, EscapesAndLineBreaks) {
  const struct {
    std::string password;
    std::optional<std::string> line;  // nullopt: refused
  } cases[] = {
      {"", "*:*:*:*:\n"},
      {"a:b\\c*", "*:*:*:*:a\\:b\\\\c*\n"},
      {"two\nlines", std::nullopt},
      {"ends in cr\r", std::nullopt},
  };
  for (const auto& t : cases) {
    auto line = libpq_passfile(t.password);
    if (t.line) {
      EXPECT_EQ(line.value_or("refused"), *t.line) << t.password;
    } else {
      ASSERT_FALSE(line.has_value()) << t.password;
      EXPECT_EQ(line.error().kind, ErrorKind::invalid_input);
    }
  }
}

TEST(MysqlOptionFile, ValuesAndQuotes) {
  const struct {
    std::string value;
    std::string quoted;  // "" for a refusal
  } cases[] = {
      {"plain", "\"plain\""}, {"say \"hi\"", "'say \"hi\"'"},
      {"it's", "\"it's\""},   {"a\\b\nc\rd\te", "\"a\\\\b\\nc\\rd\\te\""},
      {"", "\"\""},           {"both ' and \"", ""},
  };
  for (const auto& t : cases) {
    auto r = mysql_option_value(t.value);
    if (t.quoted.empty()) {
      ASSERT_FALSE(r) << t.value;
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(r.error().message,
                "The password contains both kinds of quotes, which MySQL option files cannot hold. "
                "Change the "
                "password or back up with another tool.");
    } else {
      ASSERT_TRUE(r) << t.value;
      EXPECT_EQ(*r, t.quoted);
    }
  }
}

TEST(MysqlOptionFile, TlsLinesByModeAndBuild) {
  const struct {
    SslMode mode;
    bool mariadb;
    bool tunnel;
    std::string tls;  // the lines after "password=..."
    std::size_t warnings;
  } cases[] = {
      {SslMode::disable, false, false, "ssl-mode=DISABLED\nget-server-public-key\n", 0},
      {SslMode::disable, true, false, "skip-ssl\n", 0},
      {SslMode::prefer, false, false, "ssl-mode=PREFERRED\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::prefer, true, false, "skip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::require, true, false, "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::verify_ca, false, false, "ssl-mode=VERIFY_CA\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::verify_ca, true, false, "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n",
       1},
      {SslMode::verify_full, false, false, "ssl-mode=VERIFY_IDENTITY\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::verify_full, true, false, "ssl\nssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n", 0},
      {SslMode::verify_full, false, true, "ssl-mode=VERIFY_CA\nssl-ca=\"/ca.pem\"\n", 1},
      {SslMode::verify_full, true, true, "ssl\nskip-ssl-verify-server-cert\nssl-ca=\"/ca.pem\"\n",
       2},
  };
  for (const auto& t : cases) {
    ToolConnection c = connection(EngineKind::mysql, t.mode);
    c.config.port = 3306;
    c.config.tls_files.ca_file = "/ca.pem";
    if (t.tunnel) c.tunnel = loopback(40002);
    ToolCommand command;
    ASSERT_TRUE(mysql_option_file(command, c, version(t.mariadb ? 10 : 8, 0, t.mariadb)));
    ASSERT_TRUE(command.option_file);
    EXPECT_EQ(command.option_file->first, "--defaults-file=");
    const std::string head = t.tunnel ? "[client]\nhost=\"127.0.0.1\"\nport=40002\n"
                                      : "[client]\nhost=\"db.example.com\"\nport=3306\n";
    EXPECT_EQ(command.option_file->second,
              head + "protocol=TCP\nuser=\"app\"\npassword=\"s3cret\"\n" + t.tls)
        << static_cast<int>(t.mode) << t.mariadb << t.tunnel;
    EXPECT_EQ(command.warnings.size(), t.warnings);
    if (t.tunnel) {
      EXPECT_EQ(command.warnings.front(), kTunnelWarning);
    }
  }
  ToolConnection c = connection(EngineKind::mysql, SslMode::require);
  c.config.tls_files.client_cert_file = "/c.pem";
  ToolCommand command;
  ASSERT_TRUE(mysql_option_file(command, c, version(8, 0)));
  EXPECT_TRUE(command.option_file->second.ends_with("ssl-cert=\"/c.pem\"\nssl-key=\"/c.pem\"\n"));
  c.password = "'\"";
  EXPECT_FALSE(mysql_option_file(command, c, version(8, 0)));
}

TEST(MongoConfig, HostPieces) {
  const struct {
    std::string hosts;
    std::string list;  // "" for a refusal
  } cases[] = {
      {"a, b:27018,,", "a:27017,b:27018"},
      {"10.0.0.1", "10.0.0.1:27017"},
      {"[::1]:27019,[fe80::1]", "[::1]:27019,[fe80::1]:27017"},
      {"db_1.example.com", "db_1.example.com:27017"},
      {"", ""},
      {"a b", ""},
      {"host:12x", ""},
      {"host:99999", ""},
      {"[zz]:1", ""},
      {"[::1", ""},
      {"h\"x", ""},
      {"h\\x", ""},
      {"-h", ""},
      {"user@host", ""},
  };
  for (const auto& t : cases) {
    auto r = mongo_host_list(t.hosts, 27017);
    if (t.list.empty()) {
      EXPECT_FALSE(r) << t.hosts;
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
      }
    } else {
      ASSERT_TRUE(r) << t.hosts << ": " << r.error().message;
      EXPECT_EQ(*r, t.list);
    }
  }
}

TEST(MongoConfig, UriParts) {
  ToolConnection c = connection(EngineKind::mongodb, SslMode::verify_full);
  c.config.host = "a, b:27018";
  c.config.port = 27017;
  c.config.username = " us er ";
  c.password = "p@ss\"word";
  c.config.tls_files.ca_file = "/ca \"x\".pem";
  c.config.properties = {
      {"auth_source", " ops "}, {"replica_set", "rs0"}, {"read_preference", "secondary"}};
  ToolCommand command;
  ASSERT_TRUE(mongo_tool_config(command, c));
  EXPECT_EQ(command.option_file->first, "--config=");
  EXPECT_EQ(command.option_file->second,
            "uri: "
            "\"mongodb://us%20er:p%40ss%22word@a:27017,b:27018/"
            "?appName=Zorvantis&authSource=ops&replicaSet=rs0&"
            "readPreference=secondary&connectTimeoutMS=7000&serverSelectionTimeoutMS=7000&tls=true&"
            "tlsCAFile=%2Fca%20%22x%"
            "22.pem\"\n");
  EXPECT_TRUE(command.warnings.empty());

  // No user: no credentials and no authSource, even with a password.
  c.config.username = " ";
  c.config.properties = {{"srv", " true "}};
  c.config.ssl_mode = SslMode::disable;
  command = ToolCommand{};
  ASSERT_TRUE(mongo_tool_config(command, c));
  EXPECT_EQ(command.option_file->second,
            "uri: "
            "\"mongodb+srv://a/"
            "?appName=Zorvantis&connectTimeoutMS=7000&serverSelectionTimeoutMS=7000&tls=false\"\n");

  // Through a tunnel: its listener, a direct connection, no SRV, the name check off with a warning.
  c.tunnel = *SocketAddress::parse("::1", 40003);
  c.config.ssl_mode = SslMode::verify_ca;
  c.config.tls_files = {};
  c.config.tls_files.client_cert_file = "/c.pem";
  c.config.tls_files.client_key_file = "/k.pem";
  command = ToolCommand{};
  ASSERT_TRUE(mongo_tool_config(command, c));
  EXPECT_EQ(
      command.option_file->second,
      "uri: \"mongodb://[::1]:40003/?appName=Zorvantis&directConnection=true&connectTimeoutMS=7000&"
      "serverSelectionTimeoutMS=7000&tls=true&tlsAllowInvalidHostnames=true&tlsCertificateKeyFile=%"
      "2Fc.pem\"\n");
  ASSERT_EQ(command.warnings.size(), 2u);
  EXPECT_EQ(command.warnings[0], kTunnelWarning);

  c.tunnel.reset();
  c.config.host = "bad host";
  EXPECT_EQ(mongo_tool_config(command, c).error().message, "The host `bad host` is not valid.");
}

TEST(BackupCommand, PostgresArguments) {
  const ToolConnection c = connection(EngineKind::postgres, SslMode::disable);
  const std::vector<std::string> schemas = {"Sales", "x\"y"};
  const std::vector<std::string> tables = {"Sales.Orders"};
  BackupRequest r;
  r.database = "db";
  r.format = Format::plain;
  r.content = Scope::data_only;
  r.schemas = schemas;
  r.tables = tables;
  r.no_owner = true;
  r.clean = true;
  auto command = backup_tool_command(Family::postgres, c, version(15, 4), r, "/out/.x.partial");
  ASSERT_TRUE(command);
  Args expected = {libpq_conninfo_arg(c, 15, "db"),
                   "--verbose",
                   "--no-password",
                   "--format=p",
                   "--file=/out/.x.partial",
                   "--data-only",
                   "--schema=\"Sales\"",
                   "--schema=\"x\"\"y\"",
                   "--table=\"Sales\".\"Orders\"",
                   "--strict-names",
                   "--no-owner",
                   "--clean",
                   "--if-exists"};
  EXPECT_EQ(command->args, expected);
  EXPECT_EQ(command->progress_path, "/out/.x.partial");
  EXPECT_FALSE(command->stdin_file);

  // A custom archive gets no clean statements; a bare name is searched in the search path.
  const std::vector<std::string> bare = {"a*"};
  r.format = Format::custom;
  r.schemas = {};
  r.tables = bare;
  command = backup_tool_command(Family::postgres, c, version(15, 4), r, "/o");
  EXPECT_TRUE(has(command->args, "--table=\"a*\""));
  EXPECT_FALSE(has(command->args, "--clean"));
  EXPECT_TRUE(has(command->args, "--format=c"));
}

TEST(BackupCommand, MysqlAndMongoArguments) {
  const std::vector<std::string> tables = {"t1", "t2"};
  BackupRequest r;
  r.database = "shop";
  r.format = Format::plain;
  r.tables = tables;
  r.triggers = false;
  r.clean = true;
  const struct {
    EngineKind engine;
    ToolVersion tool;
    Args tail;  // after the fixed head
    std::size_t warnings;
  } cases[] = {
      {EngineKind::mariadb,
       version(10, 11, true),
       {"--single-transaction", "--routines", "--skip-triggers", "shop", "t1", "t2"},
       0},
      {EngineKind::mysql,
       version(8, 0),
       {"--single-transaction", "--routines", "--skip-triggers", "--set-gtid-purged=OFF",
        "--skip-column-statistics", "shop", "t1", "t2"},
       0},
      {EngineKind::mysql,
       version(5, 7),
       {"--single-transaction", "--routines", "--skip-triggers", "--set-gtid-purged=OFF", "shop",
        "t1", "t2"},
       0},
      {EngineKind::singlestore,
       version(8, 0),
       {"--routines", "--skip-triggers", "--set-gtid-purged=OFF", "--skip-column-statistics",
        "shop", "t1", "t2"},
       1},
  };
  for (const auto& t : cases) {
    const ToolConnection c = connection(t.engine, SslMode::disable);
    auto command = backup_tool_command(Family::mysql, c, t.tool, r, "/o.sql");
    ASSERT_TRUE(command);
    Args expected = {"--verbose", "--result-file=/o.sql", "--default-character-set=utf8mb4",
                     "--hex-blob", "--no-tablespaces"};
    expected.insert(expected.end(), t.tail.begin(), t.tail.end());
    EXPECT_EQ(command->args, expected) << static_cast<int>(t.engine);
    EXPECT_EQ(command->warnings.size(), t.warnings);
    ASSERT_TRUE(command->option_file);
    EXPECT_NE(command->option_file->second.find("password=\"s3cret\""), std::string::npos);
  }
  r.clean = false;
  r.content = Scope::schema_only;
  auto command =
      backup_tool_command(Family::mysql, connection(EngineKind::mariadb, SslMode::disable),
                          version(10, 11, true), r, "/o.sql");
  EXPECT_TRUE(has(command->args, "--skip-add-drop-table"));
  EXPECT_TRUE(has(command->args, "--no-data"));

  r.format = Format::archive;
  command = backup_tool_command(Family::mongodb, connection(EngineKind::mongodb, SslMode::disable),
                                version(100, 9), r, "/o.archive");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->args,
            (Args{"--archive=/o.archive", "--gzip", "--db=shop", "--collection=t1"}));
  EXPECT_EQ(command->option_file->first, "--config=");
  EXPECT_EQ(backup_tool_command(Family::sqlite, connection(EngineKind::sqlite, SslMode::disable),
                                version(3, 0), r, "/o")
                .error()
                .message,
            "SQLite backups run inside the engine.");
}

TEST(RestoreCommand, ToolsAndTheirRefusals) {
  const ToolConnection pg = connection(EngineKind::postgres, SslMode::disable);
  RestoreRequest r;
  r.database = "fresh";
  r.plain = true;
  r.restrict_key = "Key123";
  auto psql = restore_tool_command(Family::postgres, pg, version(15, 14), r, "/in.sql");
  ASSERT_TRUE(psql) << psql.error().message;
  EXPECT_EQ(psql->args, (Args{libpq_conninfo_arg(pg, 15, "fresh"), "--no-psqlrc", "--quiet",
                              "--no-password", "--set=ON_ERROR_STOP=1"}));
  EXPECT_EQ(psql->stdin_file, "/in.sql");
  EXPECT_EQ(psql->restrict_key, "Key123");
  EXPECT_FALSE(psql->progress_path);

  auto old =
      restore_tool_command(Family::postgres, pg, ToolVersion{"15.13", 15, 13, false}, r, "/in.sql");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind, ErrorKind::unsupported);
  EXPECT_NE(old.error().message.find("psql 15.13 has no \\restrict"), std::string::npos);
  EXPECT_NE(old.error().message.find("17.6, 16.10, 15.14, 14.19, 13.22"), std::string::npos);
  r.restrict_key = "not a key";
  EXPECT_EQ(restore_tool_command(Family::postgres, pg, version(16, 10), r, "/in.sql").error().kind,
            ErrorKind::internal);

  r.plain = false;
  r.clean = true;
  r.content = Scope::data_only;
  // An archive is pg_restore's own standard input, where it can seek; a
  // directory backup it reads by name.
  auto pg_restore = restore_tool_command(Family::postgres, pg, version(15, 4), r, "/in.dump");
  EXPECT_EQ(pg_restore->args,
            (Args{libpq_conninfo_arg(pg, 15, "fresh"), "--verbose", "--no-password", "--clean",
                  "--if-exists", "--exit-on-error", "--data-only"}));
  EXPECT_EQ(pg_restore->stdin_file, "/in.dump");
  EXPECT_TRUE(pg_restore->stdin_seekable);
  r.folder = true;
  auto folder = restore_tool_command(Family::postgres, pg, version(15, 4), r, "/in.d");
  EXPECT_EQ(folder->args.back(), "/in.d");
  EXPECT_FALSE(folder->stdin_file);
  r.folder = false;

  const ToolConnection my = connection(EngineKind::mariadb, SslMode::disable);
  r.sandbox = false;
  auto refused = restore_tool_command(Family::mysql, my, version(8, 0), r, "/in.sql");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
  EXPECT_NE(refused.error().message.find("has no --sandbox"), std::string::npos);
  r.sandbox = true;
  auto mysql = restore_tool_command(Family::mysql, my, version(10, 11, true), r, "/in.sql");
  EXPECT_EQ(mysql->args, (Args{"--default-character-set=utf8mb4", "--database=fresh", "--sandbox",
                               "--binary-mode", "--local-infile=0"}));
  EXPECT_EQ(mysql->option_file->first, "--defaults-file=");
  EXPECT_EQ(mysql->stdin_file, "/in.sql");

  r.gzip = true;
  auto mongo =
      restore_tool_command(Family::mongodb, connection(EngineKind::mongodb, SslMode::disable),
                           version(100, 9), r, "/in.archive");
  EXPECT_EQ(mongo->args,
            (Args{"--archive", "--gzip", "--drop", "--nsFrom=$db$.$coll$", "--nsTo=fresh.$coll$"}));
  EXPECT_EQ(mongo->stdin_file, "/in.archive");
}

TEST(RestoreCommand, PsqlVersionsWithRestrict) {
  const struct {
    std::uint32_t major, minor;
    bool restricts;
  } cases[] = {{18, 0, true},   {17, 6, true},  {17, 5, false},  {16, 10, true},
               {16, 9, false},  {15, 14, true}, {15, 13, false}, {14, 19, true},
               {14, 18, false}, {13, 22, true}, {13, 21, false}, {12, 99, false}};
  for (const auto& t : cases)
    EXPECT_EQ(psql_restricts(version(t.major, t.minor)), t.restricts) << t.major << "." << t.minor;
}

std::string restricted(std::string_view script, std::size_t chunk) {
  RestrictFeed feed("OURS");
  std::string out;
  for (std::size_t i = 0; i < script.size(); i += chunk) feed.feed(script.substr(i, chunk), out);
  feed.finish(out);
  return out;
}

TEST(RestrictFeedTest, OurKeyInPlaceOfTheScripts) {
  const struct {
    std::string script;
    std::string fed;
  } cases[] = {
      // A pg_dump file: its key becomes ours and its closing \unrestrict goes.
      {"--\n-- dump\n--\n\n\\restrict Abc123\n\nSET x = 1;\nCOPY t FROM "
       "stdin;\n1\ta\\\\b\n\\.\n\n-- done\n--\n\n"
       "\\unrestrict Abc123\n\n",
       "\\restrict OURS\n--\n-- dump\n--\n\n\nSET x = 1;\nCOPY t FROM stdin;\n1\ta\\\\b\n\\.\n\n-- "
       "done\n--\n\n"},
      // No \restrict of its own: ours still goes first.
      {"-- hand written\nselect 1;\n", "\\restrict OURS\n-- hand written\nselect 1;\n"},
      {"select 1;", "\\restrict OURS\nselect 1;"},
      {"", "\\restrict OURS\n"},
      {"-- only a comment\n", "\\restrict OURS\n-- only a comment\n"},
      // psql ends a comment at a CR: what follows it is read after ours,
      // whatever else hides it (CRLF lines, a form feed, a NUL).
      {"-- x\r\\! touch m\n\\restrict K\n", "\\restrict OURS\n-- x\r\\! touch m\n"},
      {"-- x\r\n\\restrict K\r\n-- y\r\\! touch m\r\n",
       "\\restrict OURS\n-- x\r\n-- y\r\\! touch m\r\n"},
      {"\f-- x\r\\! touch m\n", "\\restrict OURS\n\f-- x\r\\! touch m\n"},
      {"-- x\0\r\\! touch m\n"s, "\\restrict OURS\n-- x\0\r\\! touch m\n"s},
      // An \unrestrict that is not the last command stays and stops psql.
      {"\\restrict K\n\\unrestrict K\nselect 1;\n", "\\restrict OURS\n\\unrestrict K\nselect 1;\n"},
      {"\\restrict K\nselect 1;\n\\unrestrict K\n-- x\n\nselect 2;\n",
       "\\restrict OURS\nselect 1;\n\\unrestrict K\n-- x\n\nselect 2;\n"},
      // A second \restrict, or one after a command, stays.
      {"\\restrict K\n\\restrict K\n", "\\restrict OURS\n\\restrict K\n"},
      {"select 1;\n\\restrict K\n", "\\restrict OURS\nselect 1;\n\\restrict K\n"},
      // Shell escapes are fed as they are: restricted psql refuses them.
      {"\\! touch marker\n", "\\restrict OURS\n\\! touch marker\n"},
      {"select 1; \\! touch marker\n", "\\restrict OURS\nselect 1; \\! touch marker\n"},
      // A closing \unrestrict without a line end, and with CRLF lines.
      {"\\restrict K\r\nselect 1;\r\n\\unrestrict K", "\\restrict OURS\nselect 1;\r\n"},
      // "\restrictX" is not \restrict.
      {"\\restrictX\nselect 1;\n", "\\restrict OURS\n\\restrictX\nselect 1;\n"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(restricted(t.script, 1 << 16), t.fed) << t.script;
    // Chunk boundaries anywhere give the same feed.
    for (std::size_t chunk : {1u, 2u, 3u, 7u})
      EXPECT_EQ(restricted(t.script, chunk), t.fed) << t.script << chunk;
  }
}

TEST(RestrictFeedTest, LongLinesGoOutBeforeTheirEnd) {
  // A COPY row of a large value is one line; it is never held whole.
  const std::string row(1 << 20, 'a');
  const std::string comment = "-- " + std::string(RestrictFeed::kMaxJudgedBytes, 'c');
  const struct {
    std::string head;
    std::string fed_head;
  } cases[] = {
      {"COPY t FROM stdin;\n", "\\restrict OURS\nCOPY t FROM stdin;\n"},
      // A long comment before the script's \restrict leaves that line still dropped.
      {comment + "\n\\restrict K\nCOPY t FROM stdin;\n",
       "\\restrict OURS\n" + comment + "\nCOPY t FROM stdin;\n"},
      // After a closing \unrestrict only a short tail is held: psql gets the rest and stops.
      {"\\unrestrict K\n-- ", "\\restrict OURS\n\\unrestrict K\n-- "},
  };
  for (const auto& c : cases) {
    RestrictFeed feed("OURS");
    std::string out;
    feed.feed(c.head, out);
    for (std::size_t i = 0; i < row.size(); i += 4096) feed.feed(row.substr(i, 4096), out);
    EXPECT_GE(out.size(), c.fed_head.size() + row.size() - RestrictFeed::kMaxJudgedBytes - 4096)
        << c.head.substr(0, 20);
    feed.feed("\n\\.\n", out);
    feed.finish(out);
    EXPECT_EQ(out, c.fed_head + row + "\n\\.\n") << c.head.substr(0, 20);
  }
}

TEST(RestrictFeedTest, RefusedCommandsBecomeOurError) {
  const std::vector<std::string> psql = {
      "select 1", "backslash commands are restricted; only \\unrestrict is allowed"};
  auto e = refused_command_error(Family::postgres, psql);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ErrorKind::invalid_input);
  EXPECT_EQ(
      e->message,
      "This script runs psql commands (such as \\connect or \\!) that a restore does not run.");
  const std::vector<std::string> mysql = {"ERROR at line 2: Not allowed in the sandbox mode"};
  EXPECT_EQ(refused_command_error(Family::mysql, mysql)->kind, ErrorKind::invalid_input);
  EXPECT_FALSE(refused_command_error(Family::postgres, mysql));
  const std::vector<std::string> other = {"ERROR: relation \"t\" does not exist"};
  EXPECT_FALSE(refused_command_error(Family::postgres, other));
}

}  // namespace
}  // namespace zv::core::backup

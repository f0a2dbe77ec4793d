#include "core/profile/connection_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/profile/whatwg_url.h"
#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::zv::testing::ErrorIs;

struct Want {
  EngineKind engine;
  std::string host;
  std::uint16_t port;
  std::string database;
  std::string username;
  SslMode ssl;
  std::optional<std::string> password;
  std::string name;
};

TEST(ConnectionUrl, Accepted) {
  using E = EngineKind;
  using S = SslMode;
  const struct {
    std::string_view url;
    Want want;
    std::map<std::string, std::string> props = {};
    std::uint32_t timeout = 10;
  } cases[] = {
      {"  postgres://app:s3cret@db.example:6543/sales  ",
       {E::postgres, "db.example", 6543, "sales", "app", S::verify_full, "s3cret", "sales@db.example"}},
      {"postgresql://app@[2001:DB8::1]/d?sslmode=REQUIRE&connect_timeout=%2B30",
       {E::postgres, "2001:db8::1", 5432, "d", "app", S::require, {}, "d@2001:db8::1"}, {}, 30},
      {"postgres://u:p%2Bq+r%40@h/db%20x", {E::postgres, "h", 5432, "db x", "u", S::verify_full, "p+q+r@", "db x@h"}},
      {"postgres://u:pa@ss@h/db", {E::postgres, "h", 5432, "db", "u", S::verify_full, "pa@ss", "db@h"}},
      {"postgres://u@h/a/b", {E::postgres, "h", 5432, "a/b", "u", S::verify_full, {}, "a/b@h"}},
      {"postgres://u:x@h/db?authToken=", {E::postgres, "h", 5432, "db", "u", S::verify_full, {}, "db@h"}},
      {"postgres://u@h?authToken=a+b", {E::postgres, "h", 5432, "", "u", S::verify_full, "a b", "h"}},
      {"mysql://root@localhost?tls=false&sslmode=verify-ca", {E::mysql, "localhost", 3306, "", "root", S::disable, {}, "localhost"}},
      {"mariadb://m@h", {E::mariadb, "h", 3306, "", "m", S::verify_full, {}, "h"}},
      {"mssql://sa@h?encrypt=true&trustServerCertificate=yes", {E::sqlserver, "h", 1433, "", "sa", S::require, {}, "h"}},
      {"oracle://o@h/ORCL", {E::oracle, "h", 1521, "ORCL", "o", S::verify_full, {}, "ORCL@h"}},
      {"cockroach://c@h/defaultdb", {E::cockroachdb, "h", 26257, "defaultdb", "c", S::verify_full, {}, "defaultdb@h"}},
      {"redshift://r@cluster.example/dev", {E::redshift, "cluster.example", 5439, "dev", "r", S::verify_full, {}, "dev@cluster.example"}},
      {"cloudberry://g@h", {E::greenplum, "h", 5432, "", "g", S::verify_full, {}, "h"}},
      {"clickhouse://default@h", {E::clickhouse, "h", 8123, "", "default", S::verify_full, {}, "h"}},
      {"snowflake://me@acme.snowflakecomputing.com/DB/PUBLIC?warehouse=WH&role=R%20x",
       {E::snowflake, "acme.snowflakecomputing.com", 443, "DB", "me", S::verify_full, {}, "DB@acme.snowflakecomputing.com"},
       {{"role", "R x"}, {"schema", "PUBLIC"}, {"warehouse", "WH"}}},
      {"snowflake://me@h/DB/", {E::snowflake, "h", 443, "DB", "me", S::verify_full, {}, "DB@h"}},
      {"vertica://v@h", {E::vertica, "h", 5433, "", "v", S::verify_full, {}, "h"}},
      {"redis://h?sslmode=require", {E::redis, "h", 6379, "0", "", S::disable, {}, "0@h"}},
      {"rediss://:pw@h/3", {E::redis, "h", 6379, "3", "", S::verify_full, "pw", "3@h"}},
      {"valkeys://h", {E::valkey, "h", 6379, "0", "", S::verify_full, {}, "0@h"}},
      {"dragonfly://h:6380", {E::dragonfly, "h", 6380, "0", "", S::disable, {}, "0@h"}},
      {"neo4j://n@h", {E::neo4j, "h", 7474, "", "n", S::disable, {}, "h"}},
      {"neo4j+s://n@h:7687", {E::neo4j, "h", 7473, "", "n", S::verify_full, {}, "h"}},
      {"bolt+ssc://n@h", {E::neo4j, "h", 7473, "", "n", S::require, {}, "h"}},
      {"neo4j://n@h:7688", {E::neo4j, "h", 7688, "", "n", S::disable, {}, "h"}},
      {"neo4j+s://n@h?sslmode=disable", {E::neo4j, "h", 7474, "", "n", S::disable, {}, "h"}},
      {"libsql://db.turso.io?authToken=tok", {E::libsql, "db.turso.io", 443, "", "", S::verify_full, "tok", "db.turso.io"}},
      {"libsql://127.0.0.1?tls", {E::libsql, "127.0.0.1", 8080, "", "", S::disable, {}, "127.0.0.1"}},
      {"libsql://h?sslmode=disable", {E::libsql, "h", 8080, "", "", S::disable, {}, "h"}},
      {"mongodb://u:p%40ss@a:1,b:2,c/app?replicaSet=rs0&authSource=admin",
       {E::mongodb, "a:1,b:2,c", 27017, "app", "u", S::disable, "p@ss", "app@a:1"},
       {{"auth_source", "admin"}, {"replica_set", "rs0"}}},
      {"mongodb+srv://cluster.example", {E::mongodb, "cluster.example", 27017, "", "", S::verify_full, {}, "cluster.example"},
       {{"srv", "true"}}},
      {"mongodb+srv://c?tls=false", {E::mongodb, "c", 27017, "", "", S::disable, {}, "c"}, {{"srv", "true"}}},
      {"mongodb://h:27018/?tlsInsecure=true&TLS=true&connectTimeoutMS=1500",
       {E::mongodb, "h", 27018, "", "", S::require, {}, "h"}, {}, 2},
      {"mongodb://h/?connectTimeoutMS=0", {E::mongodb, "h", 27017, "", "", S::disable, {}, "h"}, {}, 1},
      {"mongodb://h:0x/?connectTimeoutMS=60000", {E::mongodb, "h:0x", 27017, "", "", S::disable, {}, "h:0x"}, {}, 60},
      {"DUCKDB:///data/my%20file.duckdb", {E::duckdb, "", 0, "/data/my file.duckdb", "", S::verify_full, {}, "my file.duckdb"}},
      {"sqlite3://:memory:", {E::sqlite, "", 0, ":memory:", "", S::verify_full, {}, ":memory:"}},
      {"sqlite:///tmp/a?b#c.db", {E::sqlite, "", 0, "/tmp/a?b#c.db", "", S::verify_full, {}, "a?b#c.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_connection_url(c.url);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const ConnConfig& g = r->config;
    EXPECT_EQ(g.engine, c.want.engine);
    EXPECT_EQ(g.host, c.want.host);
    EXPECT_EQ(g.port, c.want.port);
    EXPECT_EQ(g.database, c.want.database);
    EXPECT_EQ(g.username, c.want.username);
    EXPECT_EQ(g.ssl_mode, c.want.ssl);
    EXPECT_EQ(g.connect_timeout_secs, c.timeout);
    EXPECT_EQ(g.properties, c.props);
    EXPECT_EQ(r->password, c.want.password);
    EXPECT_EQ(r->name_suggestion, c.want.name);
  }
}

TEST(ConnectionUrl, TlsFileParameters) {
  auto r = parse_connection_url("postgres://u@h/d?sslrootcert=/ca.pem&sslcert=/c.pem&ssl-key=/k%20.pem");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->config.tls_files, (TlsFiles{"/ca.pem", "/c.pem", "/k .pem"}));
}

TEST(ConnectionUrl, Refused) {
  // Long inputs are quoted by their first 160 characters only.
  const std::string huge(1'000'000, 'x');
  const std::string cut = std::string(160, 'x') + "\u2026";
  const std::string huge_scheme = huge + "://h/db", huge_scheme_message = "Unsupported URL scheme `" + cut + "`.";
  const std::string huge_sslmode = "postgres://h/d?sslmode=" + huge, huge_sslmode_message = "Unknown sslmode `" + cut + "`.";
  const struct {
    std::string_view url;
    ErrorKind kind;
    std::string_view message;
  } cases[] = {
      {"not a url", ErrorKind::invalid_input, "This is not a valid connection URL."},
      {"postgres://u@h:70000/d", ErrorKind::invalid_input, "This is not a valid connection URL."},
      {"postgres://u@h d/x", ErrorKind::invalid_input, "This is not a valid connection URL."},
      {"MONGODB://h/db", ErrorKind::unsupported, "Unsupported URL scheme `mongodb`."},
      {"http://h/db", ErrorKind::unsupported, "Unsupported URL scheme `http`."},
      {"postgres:///db", ErrorKind::invalid_input, "The URL has no host."},
      {"postgres:db", ErrorKind::invalid_input, "The URL has no host."},
      {"postgres:/db", ErrorKind::invalid_input, "The URL has no host."},
      {"mongodb:///db", ErrorKind::invalid_input, "The URL has no host."},
      {"mongodb://u:p@/db", ErrorKind::invalid_input, "The URL has no host."},
      {"mongodb://h:/db", ErrorKind::invalid_input, "The port is not valid."},
      {"mongodb://h:70000/db", ErrorKind::invalid_input, "The port is not valid."},
      {"mongodb://h:0/db", ErrorKind::invalid_input, "Port must be between 1 and 65535."},
      {"mongodb://h/?connectTimeoutMS=1.5", ErrorKind::invalid_input, "connectTimeoutMS must be a number."},
      {"postgres://u@h/d?connect_timeout=-1", ErrorKind::invalid_input, "connect_timeout must be a number."},
      {"postgres://h/d?sslmode=sometimes", ErrorKind::invalid_input, "Unknown sslmode `sometimes`."},
      {huge_scheme, ErrorKind::unsupported, huge_scheme_message},
      {huge_sslmode, ErrorKind::invalid_input, huge_sslmode_message},
      {"postgres://h/d", ErrorKind::invalid_input, "Username is required."},
      {"postgres://-oProxy@h/d", ErrorKind::invalid_input, "Username cannot start with a hyphen (-)."},
      {"duckdb://", ErrorKind::invalid_input, "Choose a database file, or enter :memory: for a temporary database."},
      {"sqlite://rel/a.db", ErrorKind::invalid_input, "The database file must be chosen with the file dialog (absolute paths)."},
      {"postgres://u@h/d?connect_timeout=0", ErrorKind::invalid_input, "Connect timeout must be between 1 and 300 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_THAT(parse_connection_url(c.url), ErrorIs(c.kind, std::string(c.message)));
  }
}

TEST(WhatwgUrl, SpecialAndOpaqueHosts) {
  const struct {
    std::string_view url;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
  } cases[] = {
      {"HTTP://Ex%41mple.COM:80/a/./b/../c", "example.com", std::nullopt, "/a/c"},
      {"https://0x7f.1/", "127.0.0.1", std::nullopt, "/"},
      {"http://[0:0::1]:9050", "[::1]", 9050, "/"},
      {"http://[::ffff:192.0.2.1]/", "[::ffff:c000:201]", std::nullopt, "/"},
      {"postgres://MyHost:0/x%2fy", "MyHost", 0, "/x%2fy"},
      {"redis://h\\x/", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_absolute_url(c.url);
    if (!c.host) {
      EXPECT_FALSE(u.has_value());
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  EXPECT_FALSE(parse_absolute_url("http://256.0.0.1/"));
  EXPECT_FALSE(parse_absolute_url("http:///"));
  EXPECT_TRUE(is_loopback_host("127.9.9.9"));
  EXPECT_FALSE(is_loopback_host("127.example"));
  EXPECT_FALSE(is_loopback_host("localhost.evil.example"));
}

}  // namespace
}  // namespace zv::core

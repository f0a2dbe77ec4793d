/*
 * Checks how parse_jdbc_url splits connection URLs and how apply_jdbc_target carries the result
 * into an ImportedConnection. Rows of Expect go through check, which runs both calls and starts
 * each row from an empty connection. URLs that must be refused, and merging into a partly filled
 * connection, have their own assertions, because a row describes only a URL that parses and lands
 * in an empty record.
 */
#include "store/import/jdbc.h"

#include <gtest/gtest.h>

namespace zv::store::import {
namespace {

using core::EngineKind;
using core::SslMode;

// An empty optional means the URL leaves the setting open, which is a different result from a set
// value: port 0 is not the same as no port, and SslMode::disable is not the same as no mode.
struct Expect {
  std::string_view url;
  std::optional<EngineKind> engine;
  std::string host, database, username;
  std::optional<std::uint16_t> port;
  std::optional<SslMode> ssl;
  // Rows that leave this out expect an empty map, so they also prove that options such as sslmode,
  // user or mode=ro do not linger as properties.
  std::map<std::string, std::string> properties = {};
};

// ASSERT_TRUE returns only from this function, so a URL that fails to parse is reported and the
// table loop goes on to the next row. The rows share these assertions, so the URL in the message
// is what tells them apart.
void check(const Expect& e) {
  auto t = parse_jdbc_url(e.url);
  ASSERT_TRUE(t.has_value()) << e.url;
  // The engine is compared on the connection, after the apply step, because the target itself
  // carries only an engine name.
  ImportedConnection c;
  apply_jdbc_target(*t, c);
  EXPECT_EQ(c.engine, e.engine) << e.url;
  EXPECT_EQ(t->host, e.host) << e.url;
  EXPECT_EQ(t->database, e.database) << e.url;
  EXPECT_EQ(t->username, e.username) << e.url;
  EXPECT_EQ(t->port, e.port) << e.url;
  EXPECT_EQ(t->ssl_mode, e.ssl) << e.url;
  if (e.engine != EngineKind::mongodb) {
    EXPECT_EQ(t->properties, e.properties) << e.url;
  }
}

TEST(JdbcTest, TheDocumentedForms) {
  // With several hosts the first one counts, together with its own port: db1 and 5432. TLS may
  // come from an option, from the scheme (https, bolt+s) or from PROTOCOL=TCPS; where nothing
  // mentions it, the mode stays empty instead of becoming disable. A bare Oracle alias yields the
  // engine and nothing else.
  const Expect cases[] = {
      {"jdbc:postgresql://db1:5432,db2:5433/sales?sslmode=verify-full&user=reader", EngineKind::postgres, "db1",
       "sales", "reader", 5432, SslMode::verify_full},
      {"jdbc:mysql://10.0.0.5:3306/shop?user=root&useSSL=true", EngineKind::mysql, "10.0.0.5", "shop", "root", 3306,
       SslMode::require},
      {"jdbc:mariadb://[::1]:3307/app", EngineKind::mariadb, "::1", "app", "", 3307, std::nullopt},
      {"jdbc:redshift://rs1:5439/dev;ssl=false", EngineKind::redshift, "rs1", "dev", "", 5439, SslMode::disable},
      {"jdbc:sqlserver://srv\\SQLEXPRESS:1433;databaseName=crm;encrypt=true;trustServerCertificate=true",
       EngineKind::sqlserver, "srv", "crm", "", 1433, SslMode::require},
      {"jdbc:jtds:sqlserver://srv:1433/crm;user=sa", EngineKind::sqlserver, "srv", "crm", "sa", 1433, std::nullopt},
      {"jdbc:oracle:thin:@dbhost:1521:ORCL", EngineKind::oracle, "dbhost", "ORCL", "", 1521, std::nullopt},
      {"jdbc:oracle:thin:@//10.0.0.9:1521/sales", EngineKind::oracle, "10.0.0.9", "sales", "", 1521, std::nullopt},
      {"jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCPS)(HOST=db)(PORT=2484))(CONNECT_DATA=(SERVICE_NAME=svc)))",
       EngineKind::oracle, "db", "svc", "", 2484, SslMode::verify_full},
      {"jdbc:oracle:thin:@ORCLALIAS", EngineKind::oracle, "", "", "", std::nullopt, std::nullopt},
      {"jdbc:clickhouse:https://10.0.0.7:8443/logs", EngineKind::clickhouse, "10.0.0.7", "logs", "", 8443,
       SslMode::require},
      {"jdbc:ch://ch1/logs", EngineKind::clickhouse, "ch1", "logs", "", std::nullopt, std::nullopt},
      {"jdbc:snowflake://acct1/?warehouse=WH&db=SALES&role=ANALYST", EngineKind::snowflake, "acct1", "SALES", "",
       std::nullopt, std::nullopt, {{"role", "ANALYST"}, {"warehouse", "WH"}}},
      {"jdbc:sqlite:file:C:/data/app.db?mode=ro", EngineKind::sqlite, "", "C:/data/app.db", "", std::nullopt,
       std::nullopt},
      {"jdbc:duckdb:/data/lake.duckdb", EngineKind::duckdb, "", "/data/lake.duckdb", "", std::nullopt, std::nullopt},
      {"jdbc:neo4j:bolt+s://graph1:7687", EngineKind::neo4j, "graph1", "", "", 7687, SslMode::require},
      {"jdbc:es://search1:9200", EngineKind::elasticsearch, "search1", "", "", 9200, std::nullopt},
  };
  for (const Expect& e : cases) check(e);

  // The srv suffix must survive as a property, since the engine name is plain mongodb for both
  // schemes.
  auto mongo = parse_jdbc_url("mongodb+srv://cluster1/app");
  ASSERT_TRUE(mongo.has_value());
  EXPECT_EQ(mongo->engine_name, "mongodb");
  EXPECT_EQ(mongo->host, "cluster1");
  EXPECT_EQ(mongo->database, "app");
  EXPECT_EQ(mongo->properties.at("srv"), "true");
  // A MongoDB URL without a port gets the default, unlike the ClickHouse row for ch1 above, whose
  // port stays empty.
  auto local = parse_jdbc_url("mongodb://localhost");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->port, 27017);
}

TEST(JdbcTest, EdgeCases) {
  // A bad port (65536, -1, 5a) is dropped without failing the URL, while +5432 and 0 are accepted.
  // Where sources compete, the path beats the db option, the user before the @ beats user=, and a
  // recognised sslmode beats ssl in either order; the unknown value bogus leaves ssl=true in
  // force, giving require. Percent escapes are decoded in the path but a plus sign stays a plus,
  // and in the semicolon form an ampersand is part of the value.
  const Expect cases[] = {
      {"JDBC:PostgreSQL://H/db", EngineKind::postgres, "H", "db", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h/?db=fromprop", EngineKind::postgres, "h", "fromprop", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h/path?db=fromprop", EngineKind::postgres, "h", "path", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://ann:secret@h/d?password=x&user=bob", EngineKind::postgres, "h", "d", "ann", std::nullopt,
       std::nullopt},
      {"jdbc:postgresql://h:65536/d", EngineKind::postgres, "h", "d", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h:-1/d", EngineKind::postgres, "h", "d", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h:5a/d", EngineKind::postgres, "h", "d", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h:+5432/d", EngineKind::postgres, "h", "d", "", 5432, std::nullopt},
      {"jdbc:postgresql://h:0/d", EngineKind::postgres, "h", "d", "", 0, std::nullopt},
      {"jdbc:postgresql://a:1,b:2/d", EngineKind::postgres, "a", "d", "", 1, std::nullopt},
      {"jdbc:postgresql://h/d?sslmode=allow", EngineKind::postgres, "h", "d", "", std::nullopt, SslMode::prefer},
      {"jdbc:postgresql://h/d?sslmode=verify_identity", EngineKind::postgres, "h", "d", "", std::nullopt,
       SslMode::verify_full},
      {"jdbc:postgresql://h/d?ssl=true&sslmode=bogus", EngineKind::postgres, "h", "d", "", std::nullopt,
       SslMode::require},
      {"jdbc:postgresql://h/d?ssl=true&sslmode=disable", EngineKind::postgres, "h", "d", "", std::nullopt,
       SslMode::disable},
      {"jdbc:postgresql://h/d?sslmode=verify-full&ssl=true", EngineKind::postgres, "h", "d", "", std::nullopt,
       SslMode::verify_full},
      {"jdbc:sqlserver://h;ssl=false;trustServerCertificate=true", EngineKind::sqlserver, "h", "", "",
       std::nullopt, SslMode::disable},
      {"jdbc:postgresql://h/my%20db", EngineKind::postgres, "h", "my db", "", std::nullopt, std::nullopt},
      {"jdbc:postgresql://h/a+b", EngineKind::postgres, "h", "a+b", "", std::nullopt, std::nullopt},
      {"jdbc:sqlserver://h;databaseName=a&b;user=u", EngineKind::sqlserver, "h", "a&b", "u", std::nullopt,
       std::nullopt},
      {"jdbc:oracle:thin:@(description=(address=(host=low)(port=1))(connect_data=(sid=S)))", EngineKind::oracle,
       "low", "S", "", 1, std::nullopt},
      {"jdbc:oracle:thin:@(DESCRIPTION=(HOST =spaced)(PORT=7))", EngineKind::oracle, "", "", "", 7, std::nullopt},
      {"jdbc:oracle:thin:@//dbhost/svc", EngineKind::oracle, "", "", "", std::nullopt, std::nullopt},
      {"jdbc:oracle:thin:@//localhost/svc", EngineKind::oracle, "localhost", "svc", "", std::nullopt, std::nullopt},
      {"jdbc:sqlite::memory:", EngineKind::sqlite, "", ":memory:", "", std::nullopt, std::nullopt},
  };
  for (const Expect& e : cases) check(e);

  // These must give no target at all: blank text, a missing jdbc prefix, a missing // or @ before
  // the host, a jTDS URL for another server type, and a MongoDB URL with no host.
  for (std::string_view none : {"", "  ", "postgresql", "jdbc:postgresql:h/d", "jdbc:oracle:thin:dbhost",
                                "jdbc:sqlserver:h", "jdbc:jtds:sybase://h", "mongodb://"}) {
    EXPECT_FALSE(parse_jdbc_url(none).has_value()) << none;
  }
}

TEST(JdbcTest, ApplyFillsOnlyWhatIsMissing) {
  // A host of blanks counts as missing and is replaced. The URL has no port, so the 0 set here
  // must come through untouched.
  ImportedConnection c;
  c.host = "  ";
  c.port = 0;
  c.database = "mine";
  // Properties merge key by key: warehouse keeps OWN although the URL says WH, and role is added
  // because it was absent. The user option goes to the username and must not show up in the map.
  c.properties = {{"warehouse", "OWN"}};
  auto t = parse_jdbc_url("jdbc:snowflake://acct/theirs?warehouse=WH&role=R&user=u");
  ASSERT_TRUE(t.has_value());
  apply_jdbc_target(*t, c);
  EXPECT_EQ(c.host, "acct");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.database, "mine");
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.engine, EngineKind::snowflake);
  EXPECT_EQ(c.properties, (std::map<std::string, std::string>{{"role", "R"}, {"warehouse", "OWN"}}));

  // An engine and an SSL mode that are already set win over the URL, even though mysql and
  // useSSL=true on their own would give mysql and require.
  ImportedConnection known;
  known.engine = EngineKind::mariadb;
  known.ssl_mode = SslMode::disable;
  apply_jdbc_target(*parse_jdbc_url("jdbc:mysql://h/d?useSSL=true"), known);
  EXPECT_EQ(known.engine, EngineKind::mariadb);
  EXPECT_EQ(known.ssl_mode, SslMode::disable);
}

}  // namespace
}  // namespace zv::store::import

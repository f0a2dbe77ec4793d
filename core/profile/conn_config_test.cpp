/*
 * Tests that pin the JSON form of ConnConfig and its side records down to the byte and the error
 * column. Texts go in through `from_text`, `from_value` and the `read_from_*` templates; what
 * comes back is checked field by field, through `to_compact_json`, or as an exact error message.
 * The text reader must refuse a repeated field and name a position, while the value reader must
 * accept the repeat and name none. Changing a member's order, name or default breaks these
 * expectations on purpose, since the compact text is what gets stored and hashed.
 */
#include "core/profile/conn_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json.h"

namespace zv::core {
namespace {

// Shows which empty things are still written: unset paths and `ssh` appear as null, while empty
// `properties` vanish and password sign-in writes no `region` or `profile`.
constexpr std::string_view kDefaultLine =
    R"({"engine":"postgres","host":"localhost","port":5432,"database":"","username":"",)"
    R"("ssl_mode":"verify-full","connect_timeout_secs":10,"tls_files":{"ca_file":null,)"
    R"("client_cert_file":null,"client_key_file":null},"ssh":null,"read_only":false,)"
    R"("options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},)"
    R"("auth":{"method":"password"}})";

// Left open, without the closing brace, so that `with` can append members. It is 115 characters
// long and the error columns below count from there: in a tail starting `,"port"` the comma is
// column 116 and the key ends at 122. Editing this text shifts those columns.
constexpr std::string_view kMinimal =
    R"({"engine":"postgres","host":"h","port":1,"database":"","username":"","ssl_mode":"disable","connect_timeout_secs":10)";

// Closes the object after `tail`. A non-empty tail has to bring its own leading comma.
std::string with(std::string_view tail) { return std::string(kMinimal) + std::string(tail) + "}"; }

TEST(ConnConfig, DefaultProfileIsTheOneCompactLine) {
  EXPECT_EQ(connection_config_default().to_compact_json(), kDefaultLine);
}

// Reading and writing must cancel out exactly, otherwise a stored profile would change its text,
// and so its hash, merely by being loaded and saved.
TEST(ConnConfig, CompactTextRoundTripsByteForByte) {
  // Each text is already in the writer's form, with members in declaration order and properties
  // sorted by bytes ("A", "B", "a"). They cover the upper bounds of the integer types (port 65535,
  // timeout 4294967295), escapes beside unescaped non-ASCII letters, an empty and a filled jump
  // list, and `aws_iam` with its profile both null and set. The raw literals hand the backslashes
  // to the JSON parser untouched.
  const std::string_view texts[] = {
      kDefaultLine,
      R"({"engine":"snowflake","host":"acme.snowflakecomputing.com","port":443,"database":"DB \"q\" \\ é/x",)"
      R"("username":"u\b\t\n\f\r\u0001\u001f","ssl_mode":"verify-ca","connect_timeout_secs":4294967295,)"
      R"("tls_files":{"ca_file":"/ca.pem","client_cert_file":null,"client_key_file":"/k.pem"},)"
      R"("ssh":{"host":{"host":"bastion","port":22,"username":"me","auth":{"method":"private_key","path":"/id"}},)"
      R"("jumps":[{"host":"j1","port":2222,"username":"a","auth":{"method":"agent"}}]},"read_only":true,)"
      R"("options":{"keepalive_secs":0,"connect_retries":10,"idle_timeout_mins":1440,"pool_size":32},)"
      R"("auth":{"method":"aws_iam","region":"eu-west-1","profile":null},)"
      R"("properties":{"A":"1","B":"","a":"ü"}})",
      R"({"engine":"d1","host":"","port":65535,"database":"","username":"","ssl_mode":"prefer",)"
      R"("connect_timeout_secs":0,"tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},)"
      R"("ssh":{"host":{"host":"h","port":1,"username":"u","auth":{"method":"password"}},"jumps":[]},)"
      R"("read_only":false,"options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},)"
      R"("auth":{"method":"aws_iam","region":"r","profile":"p"}})",
  };
  for (std::string_view t : texts) {
    auto c = ConnConfig::from_text(t);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->to_compact_json(), t);
  }
}

// Members may be missing at two levels: `auth` and `read_only` are absent altogether, while
// `options` is present with one member and keeps the defaults for the other three. A null `ssh`
// reads as no tunnel, and an empty `properties` object is not written back.
TEST(ConnConfig, AbsentMembersTakeTheirDefaults) {
  auto c = ConnConfig::from_text(with(R"(,"options":{"pool_size":8},"ssh":null,"tls_files":{},"properties":{})"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->options, (ConnOptions{60, 0, 0, 8}));
  EXPECT_FALSE(c->ssh);
  EXPECT_EQ(c->tls_files, TlsFiles{});
  EXPECT_EQ(c->auth.method, AuthMethod::Method::password);
  EXPECT_THAT(c->to_compact_json(),
              ::testing::EndsWith(R"("tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},)"
                                  R"("ssh":null,"read_only":false,"options":{"keepalive_secs":60,"connect_retries":0,)"
                                  R"("idle_timeout_mins":0,"pool_size":8},"auth":{"method":"password"}})"));
}

// `method` decides which other members matter, yet here it follows `region` and `path`, so a
// reader cannot rely on meeting it first. Unknown keys are skipped at every depth used here,
// including one with a nested value.
TEST(ConnConfig, TaggedMembersMayStandAnywhereAndUnknownKeysAreDropped) {
  auto a = ConnConfig::from_text(with(
      R"(,"x":[1,{"y":2}],"auth":{"region":"r","zz":null,"method":"aws_iam"},"ssh":{"host":{"host":"b","port":22,"username":"u","auth":{"path":"/k","method":"private_key","q":1},"extra":true}})"));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->auth.region, "r");
  EXPECT_FALSE(a->auth.profile);
  EXPECT_EQ(a->ssh->host.auth.path, "/k");
  EXPECT_EQ(a->ssh->hops().size(), 1u);
  EXPECT_THAT(a->to_compact_json(), ::testing::Not(::testing::HasSubstr("extra")));
}

// Keys of `properties` are data, not fields, so even the text reader accepts a repeat and keeps
// the later value ("b" becomes "3"). Upper case sorts first because the byte of `Z` is below that
// of `a`.
TEST(ConnConfig, PropertiesKeepTheLaterValueAndSortByBytes) {
  auto c = ConnConfig::from_text(with(R"(,"properties":{"b":"1","a":"2","b":"3","Z":"4"})"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_THAT(c->to_compact_json(), ::testing::EndsWith(R"("properties":{"Z":"4","a":"2","b":"3"}})"));
}

// Array elements are matched to members by declaration order. Seven values reach
// `connect_timeout_secs`, and the remaining six of the 13 members take their defaults; two values
// stop before `port` and are refused with the count found.
TEST(ConnConfig, ArrayFormMayLeaveDefaultedMembersOff) {
  auto c = ConnConfig::from_text(R"(["mysql","h",3306,"db","u","require",5])");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->engine, EngineKind::mysql);
  EXPECT_EQ(c->options, ConnOptions{});
  auto short_one = ConnConfig::from_text(R"(["mysql","h"])");
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), "invalid length 2, expected struct ConnConfig with 13 elements at line 1 column 13");
}

// Columns count from 1 and point at the last character of the offending item: 70000 fills columns
// 40 to 44 and is reported at 44. A missing field is reported at the closing brace of the object
// that lacks it. A repeated key is refused at the key itself, before its value is read, so the
// second `ssl_mode` fails as a duplicate although `verify_full` is also an unknown variant.
TEST(ConnConfig, TextReaderErrorsNameLineAndColumn) {
  // `text` owns its characters because `with` returns temporaries, which a view would outlive; the
  // messages are literals, so a view is enough.
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {R"({"engine":"postgres"})", "missing field `host` at line 1 column 21"},
      {with(R"(,"port":2)"), "duplicate field `port` at line 1 column 122"},
      {"{\n\"engine\": \"Postgres\"}", "unknown variant `Postgres`, expected one of `postgres`, `mysql`, "
                                       "`mariadb`, `singlestore`, `sqlite`, `sqlserver`, `oracle`, "
                                       "`cockroachdb`, `redshift`, `greenplum`, `clickhouse`, `duckdb`, "
                                       "`snowflake`, `bigquery`, `vertica`, `redis`, `valkey`, `dragonfly`, "
                                       "`mongodb`, `dynamodb`, `cassandra`, `scylladb`, `elasticsearch`, "
                                       "`neo4j`, `libsql`, `d1` at line 2 column 20"},
      {R"({"engine":"postgres","host":"h","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 44"},
      {R"({"engine":"postgres","host":"h","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 41"},
      {R"({"engine":"postgres","host":"h","port":5432.5})", "invalid type: floating point `5432.5`, expected u16 at line 1 column 45"},
      {R"({"engine":"postgres","host":"h","port":"5432"})", "invalid type: string \"5432\", expected u16 at line 1 column 45"},
      {with(R"(,"ssl_mode":"verify_full")"), "duplicate field `ssl_mode` at line 1 column 126"},
      {R"({"engine":"postgres","host":"h","port":1,"database":"","username":"","ssl_mode":"verify_full"})",
       "unknown variant `verify_full`, expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify-full` at line 1 column 93"},
      {with(R"(,"tls_files":null)"), "invalid type: null, expected struct TlsFiles at line 1 column 132"},
      {with(R"(,"ssh":{"host":{"host":"b","port":22,"username":"u","auth":{"method":"agent"}},"jumps":null})"),
       "invalid type: null, expected a sequence at line 1 column 206"},
      {with(R"(,"auth":{"method":"aws_iam"})"), "missing field `region` at line 1 column 143"},
      {with(R"(,"auth":{"method":"kerberos"})"),
       "unknown variant `kerberos`, expected one of `password`, `aws_iam`, `azure_ad`, `gcp_iam` at line 1 column 143"},
      {with(R"(,"auth":{})"), "missing field `method` at line 1 column 125"},
      {with(R"(,"ssh":{"host":{"host":"b","username":"u","auth":{"method":"agent"}}})"),
       "missing field `port` at line 1 column 183"},
      {with(R"(,"ssh":{"host":{"host":"b","port":1,"username":"u","auth":{"method":"private_key"}}})"),
       "missing field `path` at line 1 column 197"},
      {with(R"(,"read_only":"yes")"), "invalid type: string \"yes\", expected a boolean at line 1 column 133"},
      {with(R"(,"properties":{"a":1})"), "invalid type: integer `1`, expected a string at line 1 column 135"},
      {R"({"engine":"postgres",)", "EOF while parsing an object at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto r = ConnConfig::from_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// The same repeats that `from_text` refuses are collapsed here, at the top level and inside
// `auth`, and the later value wins: port 1 then 2 gives 2.
TEST(ConnConfig, ValueReaderCollapsesDuplicatesAndHasNoPosition) {
  auto parsed = json::parse(with(R"(,"port":2,"auth":{"method":"password","method":"gcp_iam"})"));
  ASSERT_TRUE(parsed.has_value());
  auto c = ConnConfig::from_value(*parsed);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->port, 2);
  EXPECT_EQ(c->auth.method, AuthMethod::Method::gcp_iam);

  // The source text is passed to `text()` deliberately: with the offset cleared by `from_value`,
  // no line or column may appear even so.
  auto bad = json::parse(R"({"engine":"postgres"})");
  auto r = ConnConfig::from_value(*bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(R"({"engine":"postgres"})"), "missing field `host`");
}

// Environment names are matched case-sensitively. In ImportSecrets `ssh` is required while
// `password` may be absent or null, and a null hop keeps its place so that later entries still
// line up with their hops.
TEST(SideRecords, EnvironmentImportSecretsAndPasswordChange) {
  EXPECT_TRUE(read_from_text<Environment>(R"("Production")").has_value());
  EXPECT_EQ(read_from_text<Environment>(R"("production")").error(),
            "unknown variant `production`, expected one of `Local`, `Development`, `Staging`, `Production` "
            "at line 1 column 12");

  EXPECT_EQ(read_from_text<ImportSecrets>(R"({"password":"x"})").error(), "missing field `ssh` at line 1 column 16");
  auto empty = read_from_text<ImportSecrets>(R"({"ssh":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ImportSecrets{});
  auto hops = read_from_text<ImportSecrets>(R"({"password":null,"ssh":["a",null]})");
  ASSERT_TRUE(hops.has_value());
  EXPECT_EQ(hops->ssh, (std::vector<std::optional<std::string>>{"a", std::nullopt}));

  // A `value` beside `keep` is tolerated, whereas `set` without one is an error, since there would
  // be nothing to store.
  auto keep = read_from_value<PasswordChange>(*json::parse(R"({"value":"x","action":"keep"})"));
  ASSERT_TRUE(keep.has_value());
  EXPECT_EQ(keep->action, PasswordChange::Action::keep);
  auto set = read_from_value<PasswordChange>(*json::parse(R"({"action":"set"})"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "missing field `value`");
}

}  // namespace
}  // namespace zv::core

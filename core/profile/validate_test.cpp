/*
 * Runs validate_conn_config and redis_database_index over tables of inputs with their expected
 * answers. Profile rows start from one accepted default profile, edit a few fields, and state the
 * error text to expect, or an empty text for acceptance. Several rows break more than one rule on
 * purpose, so the text they expect also fixes the order of the rules. Rewording a message or
 * moving a rule in the validator can therefore fail a row here.
 */
#include "core/profile/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::zv::testing::ErrorIs;
using ::zv::testing::IsOk;

// The baseline has to pass validation by itself, which the first table row asserts. If it did not,
// other rows could be answered by a rule they were not written for. The username is filled in so
// that rows do not stop at "Username is required."
ConnConfig pg() {
  ConnConfig c = connection_config_default();
  c.username = "app";
  return c;
}

// Sets the engine before running `f`, so the callback has the last word on every field. Nothing
// else follows the engine: port, SSL mode and username stay those of the baseline, and a row that
// needs other values must set them itself. Each call edits its own copy, so rows cannot affect
// each other.
ConnConfig with(EngineKind e, std::function<void(ConnConfig&)> f) {
  ConnConfig c = pg();
  c.engine = e;
  f(c);
  return c;
}

// A hop with a valid port and username, so a row can spoil just one part of it. Passing an empty
// host is the short way to get a bad hop.
SshHop hop(std::string host) { return SshHop{std::move(host), 22, "u", {}}; }

// The tunnel rows fix the order within the SSH rules. With five jumps the count is reported
// although the SSH host and the first jump have empty names, so the count is tested before the
// hops. With one jump on port 0 and an empty SSH host the port message wins, so jumps are tested
// before the host behind them.
TEST(Validate, FirstFailingRuleDecides) {
  using E = EngineKind;
  // One byte over the limit of 128, in one-byte letters, so bytes and characters agree.
  const std::string u129(129, 'u');
  // Exactly at the limit when counted in bytes: 126 letters plus the two UTF-8 bytes of "é",
  // though only 127 characters. The row expects acceptance, so a multi-byte character ending on
  // the limit must not be refused.
  const std::string u128 = std::string(126, 'u') + "é";  // 128 bytes
  // A 1 MB key is quoted by its first 160 characters only.
  const std::string huge_key(1'000'000, 'k');
  // The ellipsis stands inside the backticks, directly after the 160 kept characters, and is not
  // counted among them. The cut keeps the error short however long the key is.
  const std::string huge_key_message = "The setting `" + std::string(160, 'k') + "\u2026` is not valid.";
  // The sign-in rows depend on rule order too. Redshift with aws_iam gets the region message for
  // "us east" but the user name and password message for "us-east-1", so the shape of the region
  // is tested before the engine's support for the method. SSL mode disable is refused for Postgres
  // with azure_ad, yet accepted for DynamoDB with aws_iam and a valid region.
  const struct {
    const char* name;
    // Built in full while the table is initialized, so the lambdas that capture locals by
    // reference have already run when the loop starts. The ":memory:" row carries port 0, pool
    // size 0 and a relative CA path and is still accepted: a temporary database skips those rules.
    // The name is trimmed but case-sensitive, so ":MEMORY:" is treated as a relative path and
    // refused.
    ConnConfig config;
    // Only a view, so a computed text such as `huge_key_message` must be a named string declared
    // before the table. A temporary string here would be gone before the loop compares it.
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"plain postgres", pg(), ""},
      {"hyphen in a property key", with(E::sqlite, [](auto& c) { c.properties["a-b"] = "1"; }),
       "The setting `a-b` is not valid."},
      {"control char in a property value", with(E::postgres, [](auto& c) { c.properties["k"] = "a\x7f"; }),
       "The setting `k` is not valid."},
      {"1 MB property key", with(E::postgres, [&](auto& c) { c.properties[huge_key] = "1"; }), huge_key_message},
      {":memory: with spaces", with(E::sqlite, [](auto& c) { c.database = " :memory: "; c.port = 0; c.options.pool_size = 0; c.tls_files.ca_file = "rel"; }), ""},
      {":MEMORY: is a relative path", with(E::duckdb, [](auto& c) { c.database = ":MEMORY:"; }),
       "The database file must be chosen with the file dialog (absolute paths)."},
      {"empty local file", with(E::sqlite, [](auto& c) { c.database = "  "; }),
       "Choose a database file, or enter :memory: for a temporary database."},
      {"local file with tunnel", with(E::sqlite, [](auto& c) { c.database = "/x.db"; c.ssh = SshTunnel{hop("h"), {}}; }),
       "A local database file cannot use an SSH tunnel."},
      {"bigquery password with http loopback endpoint",
       with(E::bigquery, [](auto& c) { c.database = "my-project-123"; c.properties["endpoint"] = "http://localhost:9050"; }), ""},
      {"bigquery password without endpoint", with(E::bigquery, [](auto& c) { c.database = "p"; }),
       "Choose a service account key file, or sign in with the Google Cloud CLI."},
      {"bigquery endpoint with user", with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["endpoint"] = "https://u@x.example"; }),
       "The endpoint is a base URL such as http://localhost:9050."},
      {"bigquery endpoint other scheme", with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["endpoint"] = "ftp://x.example"; }),
       "The endpoint is a base URL such as http://localhost:9050."},
      {"bigquery plain http off this machine",
       with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["endpoint"] = "http://emulator.example:9050"; }),
       "The endpoint must use https; plain http is only allowed to localhost."},
      {"bigquery https endpoint", with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["endpoint"] = "https://bq.example/"; }), ""},
      {"bigquery http 127.0.0.2", with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["endpoint"] = "http://127.0.0.2"; }), ""},
      {"bigquery project starting with a hyphen", with(E::bigquery, [](auto& c) { c.database = "-p"; c.auth.method = AuthMethod::Method::gcp_iam; }),
       "Enter the Google Cloud project ID, e.g. my-project-123."},
      {"bigquery key file with azure", with(E::bigquery, [](auto& c) { c.database = "p"; c.properties["key_file"] = "/k.json"; c.auth.method = AuthMethod::Method::azure_ad; }),
       "BigQuery signs in with a service account key or the Google Cloud CLI."},
      {"dynamodb aws_iam empty region", with(E::dynamodb, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "", {}}; c.ssl_mode = SslMode::disable; }),
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"dynamodb upper-case region property", with(E::dynamodb, [](auto& c) { c.properties["region"] = "EU-WEST-1"; }),
       "Enter an AWS region such as eu-west-1."},
      {"dynamodb aws_iam with disable passes step 14", with(E::dynamodb, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "eu-west-1", {}}; c.ssl_mode = SslMode::disable; c.username = ""; }), ""},
      {"empty host", with(E::postgres, [](auto& c) { c.host = " "; }), "Host is required."},
      {"host with a slash", with(E::postgres, [](auto& c) { c.host = "a/b"; }), "Host contains characters that are not allowed."},
      {"host read as an option", with(E::postgres, [](auto& c) { c.host = "-oProxyCommand=x"; }), "Host cannot start with a hyphen (-)."},
      {"user read as an option", with(E::postgres, [](auto& c) { c.username = "-U"; }), "Username cannot start with a hyphen (-)."},
      {"aws profile read as an option", with(E::postgres, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "eu-west-1", "-x"}; }),
       "The AWS region and profile name cannot start with a hyphen (-)."},
      {"d1 bad account", with(E::d1, [](auto& c) { c.properties["account_id"] = "xyz"; }),
       "Enter the Cloudflare account ID (32 hexadecimal characters)."},
      {"d1 account with spaces", with(E::d1, [](auto& c) { c.properties["account_id"] = " 0123456789abcdefABCDEF0123456789 "; c.database = "db"; c.username = ""; }), ""},
      {"port 0", with(E::postgres, [](auto& c) { c.port = 0; }), "Port must be between 1 and 65535."},
      {"no user", with(E::mysql, [](auto& c) { c.username = " "; }), "Username is required."},
      {"redis needs no user", with(E::redis, [](auto& c) { c.username = ""; }), ""},
      {"user of 128 bytes", with(E::postgres, [&](auto& c) { c.username = u128; }), ""},
      {"user of 129 bytes", with(E::postgres, [&](auto& c) { c.username = u129; }),
       "Username and database must be at most 128 characters."},
      {"control char in database", with(E::postgres, [](auto& c) { c.database = "a\u0085"; }),
       "Username and database cannot contain control characters."},
      {"timeout 0", with(E::postgres, [](auto& c) { c.connect_timeout_secs = 0; }), "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 300", with(E::postgres, [](auto& c) { c.connect_timeout_secs = 300; }), ""},
      {"timeout 301", with(E::postgres, [](auto& c) { c.connect_timeout_secs = 301; }), "Connect timeout must be between 1 and 300 seconds."},
      {"redis db -1", with(E::redis, [](auto& c) { c.database = "-1"; }), "The database is a number such as 0."},
      {"redis db +7", with(E::valkey, [](auto& c) { c.database = "+7"; }), ""},
      {"redis db over u32", with(E::dragonfly, [](auto& c) { c.database = "4294967296"; }), "The database is a number such as 0."},
      {"key without cert", with(E::postgres, [](auto& c) { c.tls_files.client_key_file = "/k.pem"; }),
       "Choose the client certificate for this key."},
      {"relative ca", with(E::postgres, [](auto& c) { c.tls_files.ca_file = "ca.pem"; }),
       "Certificate files must be chosen with the file dialog (absolute paths)."},
      {"four jumps", with(E::postgres, [](auto& c) { c.ssh = SshTunnel{hop("h"), {hop("a"), hop("b"), hop("c"), hop("d")}}; }), ""},
      {"five jumps", with(E::postgres, [](auto& c) { c.ssh = SshTunnel{hop(""), {hop(""), hop("b"), hop("c"), hop("d"), hop("e")}}; }),
       "At most 4 jump hosts are supported."},
      {"bad jump reported before bad host", with(E::postgres, [](auto& c) { auto j = hop("j"); j.port = 0; c.ssh = SshTunnel{hop(""), {j}}; }),
       "SSH port must be between 1 and 65535."},
      {"hop without user", with(E::postgres, [](auto& c) { auto h = hop("h"); h.username = " "; c.ssh = SshTunnel{h, {}}; }),
       "Each SSH host needs a username of at most 128 characters."},
      {"relative ssh key", with(E::postgres, [](auto& c) { auto h = hop("h"); h.auth = {SshAuth::Method::private_key, "id_rsa"}; c.ssh = SshTunnel{h, {}}; }),
       "SSH key files must be chosen with the file dialog (absolute paths)."},
      {"redshift aws_iam valid region", with(E::redshift, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "us-east-1", {}}; }),
       "Amazon Redshift connects with a user name and password."},
      {"redshift aws_iam bad region", with(E::redshift, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "us east", {}}; }),
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"empty aws profile", with(E::postgres, [](auto& c) { c.auth = {AuthMethod::Method::aws_iam, "us-east-1", ""}; }),
       "Enter an AWS region such as eu-west-1 (and an optional profile name)."},
      {"azure with disable", with(E::postgres, [](auto& c) { c.auth.method = AuthMethod::Method::azure_ad; c.ssl_mode = SslMode::disable; }),
       "Cloud IAM authentication requires TLS. Choose an SSL mode other than disable."},
      {"keepalive 7201", with(E::postgres, [](auto& c) { c.options.keepalive_secs = 7201; }), "Keepalive must be at most 7200 seconds."},
      {"retries 11", with(E::postgres, [](auto& c) { c.options.connect_retries = 11; }), "At most 10 connect retries are allowed."},
      {"idle 1441", with(E::postgres, [](auto& c) { c.options.idle_timeout_mins = 1441; }), "Idle timeout must be at most 1440 minutes."},
      {"pool 0", with(E::postgres, [](auto& c) { c.options.pool_size = 0; }), "Pool size must be between 1 and 32."},
      {"zero keepalive and idle", with(E::postgres, [](auto& c) { c.options.keepalive_secs = 0; c.options.idle_timeout_mins = 0; }), ""},
  };
  for (const auto& c : cases) {
    // All rows fail on the same two source lines, so the trace is what tells which row it was. The
    // checks are EXPECT, not ASSERT, so one bad row does not hide the rows after it.
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_THAT(validate_conn_config(c.config), IsOk());
    } else {
      // All refusals share the kind `invalid_input`, so only the text shows which rule answered.
      EXPECT_THAT(validate_conn_config(c.config), ErrorIs(ErrorKind::invalid_input, std::string(c.message)));
    }
  }
}

// Covers both ends of the unsigned 32-bit range: 4294967295 is the largest index, and one more
// gives nullopt instead of wrapping to 0. An empty text means 0, but a lone "+" has no digits and
// is refused.
TEST(Validate, RedisDatabaseIndex) {
  const struct {
    std::string_view db;
    std::optional<std::uint32_t> want;
  } cases[] = {{"", 0}, {" 0 ", 0}, {"+12", 12}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
               {"-1", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& c : cases) {
    // The engine is left at its default, since the index is read from the `database` text;
    // checking the engine is not part of what this table expects.
    ConnConfig cfg;
    cfg.database = std::string(c.db);
    // Compares whole optionals, so a refused text (nullopt) is not mistaken for database 0.
    EXPECT_EQ(redis_database_index(cfg), c.want) << c.db;
  }
}

}  // namespace
}  // namespace zv::core

#include "core/redact.h"

#include "core/dialect/dialect.h"
#include "core/sql/lexer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zv::core {
namespace {

struct Case {
  std::string_view in;
  std::string_view out;
};

// Outcomes that both the base rules and the full masking must give.
const Case kBaseCases[] = {
    {"", ""},
    {"connection refused by host db1", "connection refused by host db1"},
    // URLs
    {"postgres://alice:s3cr3t@db.example.com:5432/app?x=1",
     "postgres://alice:***@db.example.com:5432/app?x=1"},
    {"mysql://:s3cr3t@db/app", "mysql://:***@db/app"},
    {"mongodb://alice@db/app", "mongodb://alice@db/app"},
    {"neo4j+s://neo:p@ss:w0rd@graph.local", "neo4j+s://neo:***@ss:w0rd@graph.local"},
    {"at 9db://u:p@h", "at 9db://u:p@h"},
    {"see (redis://u:p w@h)", "see (redis://u:p w@h)"},
    {"a://b://c:x@h", "a://b:***@h"},
    // Key and value
    {"password = \"hunter 2\" rest", "password = \"***\" rest"},
    {"password: hunter2; user=bob", "password: ***; user=bob"},
    {"PWD=x&passwd=y,Secret = z", "PWD=***&passwd=***,Secret = ***"},
    {"api_key=1 api-key=2 apikey=3 ACCESS_KEY=4 access-key=5 accesskey=6",
     "api_key=*** api-key=*** apikey=*** ACCESS_KEY=*** access-key=*** accesskey=***"},
    {"xpassword=a my_token=b 2secret=c", "xpassword=a my_token=b 2secret=c"},
    {"token='unclosed value", "token=*** value"},
    {"token=;x", "token=;x"},
    {"password\n=\n'a b'", "password\n=\n'***'"},
    // A masked statement still reads as SQL: the literal keeps its quotes,
    // doubled quotes included.
    {"UPDATE u SET password='it''s' WHERE id=1", "UPDATE u SET password='***' WHERE id=1"},
    {"pwd = 'a''b''c", "pwd = '***''c"},
    // SQL literals
    {"CREATE USER u IDENTIFIED   BY \"pa ss\"", "CREATE USER u IDENTIFIED   BY '***'"},
    {"IDENTIFIED\nby 'x'", "IDENTIFIED\nby '***'"},
    {"ALTER ROLE r PASSWORD 'it''s' VALID", "ALTER ROLE r PASSWORD '***' VALID"},
    {"PASSWORD='quoted'", "PASSWORD='***'"},
    {"password 'ab''cd", "password '***''cd"},
    {"password 'never closed", "password 'never closed"},
    // Bearer
    {"bearer abc.DEF-ghi_jkl rest", "Bearer *** rest"},
    {"Authorization: BEARER \t abc+def/ghi", "Authorization: Bearer ***+def/ghi"},
    {"bearer", "bearer"},
    // Unicode: case folding, word boundary, white space
    {"to\u212Aen=abc \u017Fecret=def", "to\u212Aen=*** \u017Fecret=***"},
    {"\u00E9password=x \u4E2Dtoken=y", "\u00E9password=x \u4E2Dtoken=y"},
    {"\u20ACpassword=x \u2014token=y \u00ABpwd=z\u00BB",
     "\u20ACpassword=*** \u2014token=*** \u00ABpwd=***"},
    {"password\u3000=\u00A0ab\u2028cd", "password\u3000=\u00A0***\u2028cd"},
    {"https://u:p\u00A0q@h", "https://u:p\u00A0q@h"},
    // Invalid UTF-8 bytes are neither word characters nor white space.
    {"\xFFpassword=a\xC3"
     "b c",
     "\xFFpassword=*** c"},
};

TEST(RedactTest, SecretNames) {
  const struct {
    std::string_view name;
    bool secret;
  } cases[] = {
      {"password", true},         {"PGPASSWORD", true},
      {"passwd", true},           {"pwd", true},
      {"client_secret", true},    {"token", true},
      {"ApiKey", true},           {"api_key", true},
      {"api-key", true},          {"accesskey", true},
      {"aws_access_key", true},   {"private_key_passphrase", true},
      {"credentials_json", true}, {"Private-Key", true},
      {"sshPrivateKey", true},    {"application_name", false},
      {"sslmode", false},         {"dataset", false},
      {"keepalive", false},       {"private_host", false},
      {"key_file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
}

TEST(RedactTest, BaseCases) {
  for (const Case& c : kBaseCases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(internal::redact_base_patterns(c.in), c.out) << c.in;
  }
}

TEST(RedactTest, WidenedKeyFormsAndBasicCredentials) {
  const Case cases[] = {
      {R"({"password":"x"})", R"({"password":"***"})"},
      {R"({'password': 'x y', 'user': 'a'})", R"({'password': '***', 'user': 'a'})"},
      {R"({"token": 12345, "user": "a"})", R"({"token": ***, "user": "a"})"},
      {R"("password"=unquoted)", R"("password"=***)"},
      {"access_token=abc&refresh_token=def", "access_token=***&refresh_token=***"},
      {"client_secret: abc id_token=x Auth_Token=y",
       "client_secret: *** id_token=*** Auth_Token=***"},
      {R"({"access_token":"abc"})", R"({"access_token":"***"})"},
      {"PGPASSWORD=abc psql", "PGPASSWORD=*** psql"},
      {"MYSQL_PWD='x y' DB_PASSWORD=1 AWS_SECRET_ACCESS_KEY=2 GH_API_KEY=3",
       "MYSQL_PWD='***' DB_PASSWORD=*** AWS_SECRET_ACCESS_KEY=*** GH_API_KEY=***"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
      {"proxy-authorization=basic dXNlcjpw+/YXNz== next", "proxy-authorization=Basic *** next"},
      {R"({"Authorization": "Basic dXNlcjpwYXNz"})", R"({"Authorization": "Basic ***"})"},
      // Still left alone: ordinary words, lower-case glued names, prefixes of compounds.
      {"basic authentication failed", "basic authentication failed"},
      {"db_password=x my_access_token=y _PASSWORD=z",
       "db_password=x my_access_token=y _PASSWORD=z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
  }
  // The base rules alone miss the quoted, compound, environment and Basic forms.
  for (std::string_view in :
       {R"({"password":"x"})", "access_token=abc", "PGPASSWORD=abc", "Authorization: Basic dXNl"}) {
    EXPECT_EQ(internal::redact_base_patterns(in), in);
  }
}

// Passwords in account statements beyond PASSWORD 'x' and IDENTIFIED BY 'x',
// and the cloud keys of credential files.
TEST(RedactTest, AccountStatementsAndCloudKeys) {
  const Case cases[] = {
      {"CREATE USER u IDENTIFIED WITH caching_sha2_password BY 'pw'",
       "CREATE USER u IDENTIFIED WITH caching_sha2_password BY '***'"},
      {"ALTER USER u IDENTIFIED WITH 'mysql_native_password' AS '*2470C0C06DEE42FD1618'",
       "ALTER USER u IDENTIFIED WITH 'mysql_native_password' AS '***'"},
      {"alter user u identified with sha256_password by 'new' replace 'old'",
       "alter user u identified with sha256_password by '***' replace '***'"},
      {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw')",
       "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
      {"CREATE USER u IDENTIFIED VIA mysql_native_password USING '*ABC' OR unix_socket",
       "CREATE USER u IDENTIFIED VIA mysql_native_password USING '***' OR unix_socket"},
      {"CREATE USER u IDENTIFIED VIA pam USING 'a''b' OR ed25519 USING PASSWORD( \"c\" )",
       "CREATE USER u IDENTIFIED VIA pam USING '***' OR ed25519 USING PASSWORD( '***' )"},
      {"CREATE USER scott IDENTIFIED BY tiger;", "CREATE USER scott IDENTIFIED BY ***;"},
      {"ALTER USER scott IDENTIFIED BY lion REPLACE tiger ACCOUNT UNLOCK",
       "ALTER USER scott IDENTIFIED BY *** REPLACE *** ACCOUNT UNLOCK"},
      {"GRANT CONNECT TO scott IDENTIFIED BY tiger, jones IDENTIFIED\nBY  th0mas",
       "GRANT CONNECT TO scott IDENTIFIED BY ***, jones IDENTIFIED\nBY  ***"},
      {"ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
       "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
      {"CREATE USER u IDENTIFIED BY VALUES 'S:8F2D'", "CREATE USER u IDENTIFIED BY VALUES '***'"},
      {"CREATE USER u IDENTIFIED BY PASSWORD '*A4B6'",
       "CREATE USER u IDENTIFIED BY PASSWORD '***'"},
      {"ALTER USER u IDENTIFIED BY RANDOM PASSWORD", "ALTER USER u IDENTIFIED BY RANDOM PASSWORD"},
      // PostgreSQL's escape string, which the dialect writes for a password holding a backslash.
      {R"(ALTER ROLE "app" PASSWORD E'a\\b')", R"(ALTER ROLE "app" PASSWORD '***')"},
      {R"(CREATE ROLE r LOGIN PASSWORD e'it\'s''x' VALID UNTIL 'infinity')",
       "CREATE ROLE r LOGIN PASSWORD '***' VALID UNTIL 'infinity'"},
      {"SET PASSWORD FOR 'u'@'%' = 'pw'", "SET PASSWORD FOR 'u'@'%' = '***'"},
      {"set password for bob@localhost=\"pw\"", "set password for bob@localhost='***'"},
      {"SET PASSWORD FOR u = PASSWORD('pw')", "SET PASSWORD FOR u = PASSWORD('***')"},
      {"SET PASSWORD = PASSWORD('pw')", "SET PASSWORD = ***"},
      {"SET PASSWORD = 'pw'", "SET PASSWORD = '***'"},
      {"SELECT OLD_PASSWORD('pw'), password ('x')", "SELECT OLD_PASSWORD('***'), password ('***')"},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG\naws_session_token=IQoJb3JpZ2lu",
       "aws_secret_access_key = ***\naws_session_token=***"},
      {"secret_access_key: abc, SECRET_KEY=def session_token='x y'",
       "secret_access_key: ***, SECRET_KEY=*** session_token='***'"},
      // Still left alone: these name no secret.
      {"CREATE USER u IDENTIFIED WITH auth_socket", "CREATE USER u IDENTIFIED WITH auth_socket"},
      {"SET PASSWORD FOR u TO RANDOM", "SET PASSWORD FOR u TO RANDOM"},
      {"SELECT a FROM t JOIN u USING (id) WHERE x = 1 OR y",
       "SELECT a FROM t JOIN u USING (id) WHERE x = 1 OR y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
  }
}

// A secret inside a string literal of a statement (a connection string in
// history or a log) is masked in that string's own quoting: the statement
// keeps its tokens and no byte of the secret remains.
TEST(RedactTest, MasksInsideStringLiteralsInEachDialectsQuoting) {
  const SqlDialect* dialects[] = {
      &postgres_dialect(),  &mysql_dialect(),      &mysql_dialect(MysqlBackslashes::literal),
      &sqlserver_dialect(), &oracle_dialect(),     &sqlite_dialect(),
      &duckdb_dialect(),    &clickhouse_dialect(), &snowflake_dialect(),
      &bigquery_dialect(),  &vertica_dialect(),    &cassandra_dialect()};
  const std::string_view contents[] = {
      "host=h password='Zq9x'",
      "host=h password=Zq9x",
      "host=h password=\"Zq9x\" port=5",
      "password=Zq9'x port=5",
      "password='Zq9''x' port=5",
      "password=Zq9\\x",
      "password='Zq9\\'x'",
      "token=Zq9x",
      "{\"password\":\"Zq9x\"}",
      "password = 'Zq9x'",
      "password='Zq9x",
      "password=Zq9x'",
  };
  const auto kinds = [&](std::string_view text, const SqlDialect* d) {
    std::vector<int> out;
    const PlainStringEscapes escapes =
        d == dialects[2] ? PlainStringEscapes::doubling : PlainStringEscapes::language;
    for (const Token& t : tokenize_sql(text, d->flavor(), escapes))
      if (t.kind != TokenKind::Whitespace) out.push_back(static_cast<int>(t.kind));
    return out;
  };
  for (const SqlDialect* d : dialects) {
    for (std::string_view content : contents) {
      const std::string sql = "SELECT " + d->string_literal(content) + " AS c";
      const std::string masked = redact_secrets(sql);
      EXPECT_EQ(masked.find("Zq9"), std::string::npos)
          << static_cast<int>(d->flavor()) << ": " << sql << " -> " << masked;
      EXPECT_EQ(kinds(masked, d), kinds(sql, d))
          << static_cast<int>(d->flavor()) << ": " << sql << " -> " << masked;
    }
  }
  // The forms written by hand, beside what the dialects write.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"SELECT 'host=h password=''s3cret'''", "SELECT 'host=h password=''***'''"},
      {"SELECT 'host=h password=s3cret'", "SELECT 'host=h password=***'"},
      {"SELECT 'password=s3''cret'", "SELECT 'password=***'"},
      {"SELECT 'password=\\'s3cret\\''", "SELECT 'password=\\'***\\''"},
      {"SELECT \"password=\"\"s3cret\"\"\"", "SELECT \"password=\"\"***\"\"\""},
      {"SELECT \"password=\\\"s3cret\\\"\"", "SELECT \"password=\\\"***\\\"\""},
      {"SELECT E'password=\\'s3\\\\cret\\''", "SELECT E'password=\\'***\\''"},
      {"SELECT $$password='s3cret'$$", "SELECT $$password='***'$$"},
      {"f('password=s3cret')", "f('password=***')"},
      {"password=ab'cd", "password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactTest, WithSecret) {
  const struct {
    std::string_view text, secret, out;
  } cases[] = {
      {"ab a ab", "", "ab a ab"},
      {"ab a ab", "a", "ab a ab"},
      {"ab a ab", "ab", "ab a ab"},
      {"abc and abc, abcabc", "abc", "*** and ***, ******"},
      {"aaaaa", "aaa", "***aa"},
      {"Hunter2 HUNTER2", "hunter2", "Hunter2 HUNTER2"},
      {"aabaabaaab", "aabaaab", "aab***"},
      {"hunter2 refused; password=hunter2", "hunter2", "*** refused; password=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_with_secret(c.text, c.secret), c.out) << c.text << " / " << c.secret;
  }
  const std::string_view url = "failed: postgres://u:hunter2@h/db";
  EXPECT_EQ(redact_with_secret(url, "hunter2"), redact_secrets(url));
  EXPECT_EQ(redact_secrets(url), "failed: postgres://u:***@h/db");
}

// PCRE2 as the reference for the regex semantics the scanners implement.
class Pcre {
 public:
  explicit Pcre(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
    EXPECT_NE(code_, nullptr) << pattern << " at " << off;
    match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(match_);
    pcre2_code_free(code_);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;

  std::string substitute(const std::string& s, std::string_view replacement) const {
    std::string out(s.size() * 2 + 64, '\0');
    for (;;) {
      PCRE2_SIZE len = out.size();
      const int rc =
          pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                           PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                           nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                           replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(len + 1);
        continue;
      }
      EXPECT_GE(rc, 0) << s;
      out.resize(len);
      return out;
    }
  }

  // Global replacement where `make` builds each replacement from the captures.
  template <typename Make>
  std::string replace_each(const std::string& s, Make make) const {
    std::string out;
    std::size_t copied = 0;
    std::size_t start = 0;
    while (start <= s.size() && pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(),
                                            start, 0, match_, nullptr) > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match_);
      const auto group = [&](int g) {
        return ov[2 * g] == PCRE2_UNSET
                   ? std::string_view()
                   : std::string_view(s).substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
      };
      out.append(s, copied, ov[0] - copied);
      out += make(group);
      copied = start = ov[1];
      if (ov[0] == ov[1]) break;  // the patterns never match empty
    }
    out.append(s, copied);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

constexpr std::string_view kKeyWords =
    "password|passwd|pwd|secret|token|api[_-]?key|access[_-]?key";
constexpr const char* kLiteral = R"('(?:[^']|'')*'|"[^"]*")";
constexpr const char* kPlugin = R"((?:[a-z0-9_]+|'[^']*'|"[^"]*"|`[^`]*`))";

struct Oracle {
  Pcre url{R"(\b([a-z][a-z0-9+.\-]*://[^:/@\s]*):[^@\s]*@)"};
  Pcre key{std::string(R"(\b()") + std::string(kKeyWords) +
           R"()(\s*[=:]\s*)(?:(")[^"]*"|(')(?:[^']|'')*'|[^\s;&,]+))"};
  Pcre sql{R"(\b(password|identified\s+by)(\s+)('(?:[^']|'')*'|"[^"]*"))"};
  Pcre bearer{R"(\bbearer\s+[a-z0-9._\-]+)"};
  Pcre wide_key{
      std::string(R"(\b()") + std::string(kKeyWords) +
      R"(|(?:access|refresh|id|auth)_token|client_secret|aws_secret_access_key|aws_session_token|)"
      R"(secret_access_key|secret_key|session_token|)"
      R"((?-i:PGPASSWORD|[A-Z][A-Z0-9_]*_(?:PASSWORD|PASSWD|PWD|SECRET|TOKEN|API_?KEY|ACCESS_?KEY))))"
      R"((["']?)(\s*[=:]\s*)(?:('')(?:[^'\\]|\\''|\\[^']|'''')*''|("")(?:[^"\\]|\\""|\\[^"]|"""")*""|)"
      R"((\\')(?:[^'\\]|\\[\s\S])*\\'|(\\")(?:[^"\\]|\\[\s\S])*\\"|)"
      R"((")(?!"[^\s;&,])[^"]*"|(')(?!'[^\s;&,])(?:[^']|'')*'|)"
      R"((?:\\[^\s;&,]|''|""|[^\s;&,'"]|'(?:[^\s;&,']|'')*'|"(?:[^\s;&,"]|"")*"|['"](?=[^\s;&,'")]))+))"};
  Pcre basic{R"(\b(authorization["']?\s*[=:]\s*["']?)basic\s+[a-z0-9\-._~+/=]+)"};
  // The account-statement rules of the widened masking.
  Pcre plugin{std::string(R"(\b((?:identified\s+(?:with|via)\s+)") + kPlugin +
              R"(\s+(?:by|as|using)|or\s+)" + kPlugin + R"(\s+using)\s+)(?:)" + kLiteral +
              R"()(?:(\s+replace\s+)(?:)" + kLiteral + "))?"};
  Pcre call{std::string(R"(\b((?:old_)?password\s*\(\s*)(?:)") + kLiteral + ")"};
  Pcre identified_by{std::string(R"(\b(identified\s+by\s+)(?:((?:values|password)\s+)?(?:)") +
                     kLiteral + R"()|(?!random\s+password\b)([^\s;,'"]+))(?:(\s+replace\s+)(?:()" +
                     kLiteral + R"()|([^\s;,'"]+)))?)"};
  Pcre set_password{std::string(R"(\b(set\s+password\s+for\s+[^=;\n]*=\s*)(?:)") + kLiteral + ")"};

  std::string base(const std::string& s) const {
    std::string t = url.substitute(s, "$1:***@");
    t = key.replace_each(t, [](auto group) {
      const std::string quote(!group(3).empty() ? group(3) : group(4));
      return std::string(group(1)) + std::string(group(2)) + quote + "***" + quote;
    });
    t = sql.substitute(t, "$1$2'***'");
    return bearer.substitute(t, "Bearer ***");
  }

  std::string widened(const std::string& s) const {
    std::string t = url.substitute(s, "$1:***@");
    t = wide_key.replace_each(t, [](auto group) {
      std::string r = std::string(group(1)) + std::string(group(2)) + std::string(group(3));
      std::string_view quote;
      for (int g = 4; g <= 9 && quote.empty(); ++g) quote = group(g);
      return r + std::string(quote) + "***" + std::string(quote);
    });
    t = sql.substitute(t, "$1$2'***'");
    t = plugin.replace_each(t, [](auto group) {
      std::string r = std::string(group(1)) + "'***'";
      if (!group(2).empty()) r += std::string(group(2)) + "'***'";
      return r;
    });
    t = call.substitute(t, "$1'***'");
    t = identified_by.replace_each(t, [](auto group) {
      std::string r(group(1));
      r += group(3).empty() ? std::string(group(2)) + "'***'" : std::string("***");
      if (!group(4).empty()) r += std::string(group(4)) + (group(5).empty() ? "***" : "'***'");
      return r;
    });
    t = set_password.substitute(t, "$1'***'");
    t = bearer.substitute(t, "Bearer ***");
    return basic.substitute(t, "${1}Basic ***");
  }
};

// Short inputs from pieces rich in what the rules look at. U+180E is left out:
// it is not White_Space, while PCRE2 still counts it as \s.
std::vector<std::string> differential_inputs() {
  const std::vector<std::string_view> pieces = {"password",
                                                "PassWord",
                                                "passwd",
                                                "pwd",
                                                "PWD",
                                                "secret",
                                                "token",
                                                "to\u212Aen",
                                                "\u017Fecret",
                                                "api",
                                                "Api",
                                                "access",
                                                "key",
                                                "KEY",
                                                "_",
                                                "-",
                                                "identified",
                                                "IDENTIFIED",
                                                "by",
                                                "BY",
                                                "bearer",
                                                "Bearer",
                                                "basic",
                                                "authorization",
                                                "Authorization",
                                                "postgres",
                                                "neo4j+s",
                                                "://",
                                                "access_token",
                                                "refresh_token",
                                                "client_secret",
                                                "PGPASSWORD",
                                                "MYSQL",
                                                "_PWD",
                                                "DB_",
                                                "PASSWORD",
                                                "TOKEN",
                                                "a",
                                                "b",
                                                "x",
                                                "Z",
                                                "k",
                                                "s",
                                                "1",
                                                "0",
                                                ":",
                                                ":",
                                                "/",
                                                "@",
                                                "@",
                                                "=",
                                                "=",
                                                "\"",
                                                "\"",
                                                "'",
                                                "'",
                                                "''",
                                                "''''",
                                                "\"\"",
                                                "\\",
                                                "\\'",
                                                ")",
                                                " ",
                                                " ",
                                                "  ",
                                                "\n",
                                                "\t",
                                                ";",
                                                "&",
                                                ",",
                                                ".",
                                                "+",
                                                "{",
                                                "}",
                                                "\u00E9",
                                                "\u4E2D",
                                                "\u20AC",
                                                "\u2014",
                                                "\u00A0",
                                                "\u3000",
                                                "\u2028",
                                                "\u00AB",
                                                "\u0085"};
  const std::vector<std::string_view> chars = {
      "a", "p", "s", "k", "t",  "o",      "e",      "n",      "w",     "d", "r",
      ":", "/", "@", "=", "\"", "'",      " ",      "\n",     ";",     "&", ",",
      ".", "-", "_", "+", "1",  "\u212A", "\u017F", "\u00E9", "\u00A0"};
  const std::vector<std::string_view> templates = {"postgres://u:p@h",
                                                   "password = \"v\"",
                                                   "token: 'v'",
                                                   "IDENTIFIED BY 'a''b'",
                                                   "bearer t.k-n",
                                                   "{\"password\":\"v\"}",
                                                   "Authorization: Basic dXM=",
                                                   "PGPASSWORD=v",
                                                   "access_token=v",
                                                   "a.b-c://:@",
                                                   "password ''''"};

  std::mt19937 rng(20240611);
  const auto pick = [&](const auto& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  const auto count = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };

  std::vector<std::string> inputs;
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    for (int k = count(1, 24); k > 0; --k) s += pick(pieces);
    inputs.push_back(std::move(s));
  }
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    for (int k = count(1, 40); k > 0; --k) s += pick(chars);
    inputs.push_back(std::move(s));
  }
  // Templates with pieces spliced in, so that near-misses of real secrets occur.
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    for (int k = count(1, 3); k > 0; --k) {
      std::string t(pick(templates));
      for (int e = count(0, 3); e > 0; --e) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size())(rng);
        const std::string_view piece = pick(pieces);
        // Only splice at a character boundary.
        if (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;
        t.insert(at, piece);
      }
      s += t;
      s += pick(pieces);
    }
    inputs.push_back(std::move(s));
  }
  // The words of account statements, drawn after the groups above so that
  // those stay as they were.
  const std::vector<std::string_view> account_pieces = {"identified", "IDENTIFIED",
                                                        "by",         "BY",
                                                        "with",       "via",
                                                        "using",      "as",
                                                        "or",         "OR",
                                                        "values",     "random",
                                                        "replace",    "set",
                                                        "SET",        "for",
                                                        "password",   "PASSWORD",
                                                        "old_",       "(",
                                                        ")",          "'x'",
                                                        "\"y\"",      "'a''b'",
                                                        "`p`",        "caching_sha2_password",
                                                        "tiger",      "aws_secret_access_key",
                                                        "secret_key", "session_token",
                                                        "=",          " ",
                                                        " ",          "  ",
                                                        "\n",         ";",
                                                        ",",          "'",
                                                        "\"",         "@",
                                                        "%",          "\u00A0",
                                                        "\u017F",     "\u00E9"};
  const std::vector<std::string_view> account_templates = {
      "IDENTIFIED WITH p BY 'x'",
      "identified via p using password('x') or q using 'y'",
      "IDENTIFIED BY tiger REPLACE lion",
      "IDENTIFIED BY VALUES 'h'",
      "IDENTIFIED BY RANDOM PASSWORD",
      "SET PASSWORD FOR 'u'@'%' = 'x'",
      "old_password(\"x\")",
      "aws_secret_access_key=v"};
  for (int i = 0; i < 30000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      for (int k = count(1, 24); k > 0; --k) s += pick(account_pieces);
    } else {
      for (int k = count(1, 3); k > 0; --k) {
        std::string t(pick(account_templates));
        for (int e = count(0, 2); e > 0; --e) {
          const std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size())(rng);
          if (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) continue;
          t.insert(at, pick(account_pieces));
        }
        s += t;
        s += pick(account_pieces);
      }
    }
    inputs.push_back(std::move(s));
  }
  return inputs;
}

TEST(RedactTest, MatchesPcre2OnTheBasePatterns) {
  const Oracle oracle;
  int failures = 0;
  for (const std::string& in : differential_inputs()) {
    const std::string want = oracle.base(in);
    const std::string got = internal::redact_base_patterns(in);
    if (got != want && ++failures <= 10) {
      ADD_FAILURE() << "input: " << in << "\nwant:  " << want << "\ngot:   " << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RedactTest, MatchesPcre2WithTheWidenedRules) {
  const Oracle oracle;
  int failures = 0;
  for (const std::string& in : differential_inputs()) {
    const std::string want = oracle.widened(in);
    const std::string got = redact_secrets(in);
    if (got != want && ++failures <= 10) {
      ADD_FAILURE() << "input: " << in << "\nwant:  " << want << "\ngot:   " << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Inputs of about 1 MB that would make a backtracking or restart-at-every-position
// scanner quadratic; only the outputs are checked here.
TEST(RedactTest, LargeAdversarialInputs) {
  constexpr std::size_t kTimes = 100'000;
  const struct {
    std::string in, out;
  } cases[] = {
      {repeat("a.", kTimes * 5), repeat("a.", kTimes * 5)},
      {repeat("a://", kTimes * 2), repeat("a://", kTimes * 2)},
      {repeat("postgres://", kTimes), repeat("postgres://", kTimes)},
      {repeat("postgres://", kTimes) + "@", "postgres://postgres:***@"},
      {repeat("a://b:", kTimes) + "@h", "a://b:***@h"},
      {repeat("password=", kTimes), "password=***"},
      {repeat("password ", kTimes) + "'x'", repeat("password ", kTimes) + "'***'"},
      {"password '" + repeat("''", kTimes * 4), "password '***''"},
      {repeat("token=\"", kTimes), repeat("token=\"***\"", kTimes / 2)},
      {repeat("bearer ", kTimes), repeat("Bearer *** ", kTimes / 2)},
      {repeat("IDENTIFIED ", kTimes), repeat("IDENTIFIED ", kTimes)},
      {repeat("authorization: ", kTimes), repeat("authorization: ", kTimes)},
      {repeat("A_", kTimes * 4) + "TOKEN=v", repeat("A_", kTimes * 4) + "TOKEN=***"},
      {repeat("\u00A0", kTimes * 4), repeat("\u00A0", kTimes * 4)},
      {repeat("identified with ", kTimes), repeat("identified with ", kTimes)},
      {repeat("or x using ", kTimes), repeat("or x using ", kTimes)},
      {repeat("password(", kTimes), repeat("password(", kTimes)},
      {repeat("set password for ", kTimes), repeat("set password for ", kTimes)},
      {"set password for " + repeat("u ", kTimes * 4) + "= 'x'",
       "set password for " + repeat("u ", kTimes * 4) + "= '***'"},
      {repeat("identified by random ", kTimes), repeat("identified by *** ", kTimes)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(redact_secrets(c.in) == c.out) << c.in.substr(0, 40);
  }
  EXPECT_TRUE(redact_with_secret(repeat("a", kTimes * 10), repeat("a", 999) + "b") ==
              repeat("a", kTimes * 10));
}

}  // namespace
}  // namespace zv::core

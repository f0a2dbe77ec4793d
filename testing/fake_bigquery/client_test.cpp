// The fake is protocol-true when the official Node.js client, unmodified,
// reads its catalog as the model holds it; the token endpoint is checked with
// the run's key and the grants Google defines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "core/json/json.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/session.h"
#include "testing/fake_bigquery/fake_bigquery.h"
#include "testing/own_temp.h"
#include "testing/peers.h"
#include "testing/test_pki.h"

namespace zv::testing::fake_bigquery {
namespace {

namespace json = core::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::unique_ptr<FakeBigQuery> start_tls(std::string preset = {}) {
  const TestPki& pki = test_pki();
  if (!pki.ok) return nullptr;
  Config c;
  c.cert_file = pki.cert;
  c.key_file = pki.key;
  c.preset_token = std::move(preset);
  return FakeBigQuery::start(c);
}

// The engine's session on `fake`, signed in with its service account.
std::shared_ptr<engines::bigquery::BigQuerySession> engine_on(const FakeBigQuery& fake) {
  const std::string key = zv::testing::own_temp_folder() + "/zv-bq-client-sa.json";
  {
    FILE* f = std::fopen(key.c_str(), "w");
    if (!f) return nullptr;
    const std::string text = fake.service_account_json();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  core::ConnConfig c;
  c.engine = core::EngineKind::bigquery;
  c.database = fake.project();
  c.ssl_mode = core::SslMode::verify_full;
  c.tls_files.ca_file = test_pki().ca;
  c.properties["endpoint"] = fake.base_url();
  c.properties["key_file"] = key;
  core::ConnectionRequest r;
  r.profile = std::make_shared<const core::ConnConfig>(std::move(c));
  auto s = engines::bigquery::open_session(r);
  if (!s) ADD_FAILURE() << "open_session: " << s.error().message;
  return s ? *s : nullptr;
}

TEST(FakeBigQueryClient, TheOfficialClientReadsTheModel) {
  auto fake = start_tls("preset-check-token");
  ASSERT_TRUE(fake);
  auto engine = engine_on(*fake);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine
                  ->execute("INSERT INTO `zv-test.zv_sales.customers` (name) VALUES (@n)",
                            {"Engine"}, 10, 0)
                  .has_value());
  ASSERT_TRUE(engine
                  ->execute("CREATE TABLE zv_sales.keyed (id INT64, part INT64, note STRING, "
                            "PRIMARY KEY (part, id) NOT ENFORCED)",
                            {}, 10, 0)
                  .has_value());
  const std::string dir = ZV_FAKE_BIGQUERY_NODE_DIR;
  ASSERT_TRUE(engine->execute("CREATE MACRO zv_sales.add_one(x) AS x + 1", {}, 10, 0).has_value());
  ::setenv("FAKE_KEYED_TABLE", "keyed", 1);
  ::setenv("FAKE_TOKEN", "preset-check-token", 1);
  ::setenv("FAKE_PROJECT", fake->project().c_str(), 1);
  ::setenv("FAKE_ENDPOINT", fake->base_url().c_str(), 1);
  ::setenv("NODE_EXTRA_CA_CERTS", test_pki().ca.c_str(), 1);
  const std::string out =
      run_capture("cd '" + dir + "' && '" + node_binary() + "' client_check.mjs 2>&1");
  auto v = json::parse(out);
  ASSERT_TRUE(v && v->is_object()) << out;
  ASSERT_EQ(v->find("error"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("datasets")), R"(["zv_empty","zv_sales"])");
  EXPECT_EQ(
      json::to_string(*v->find("tables")),
      R"([["big_orders","VIEW"],["customers","TABLE"],["keyed","TABLE"],["orders","TABLE"]])");
  ASSERT_NE(v->find("orders"), nullptr) << out;
  const json::Value& orders = *v->find("orders");
  EXPECT_EQ(orders.find("numRows")->as_string(), "3");
  EXPECT_EQ(
      json::to_string(*orders.find("fields")),
      R"([{"name":"id","type":"INTEGER","mode":"REQUIRED"},)"
      R"({"name":"customer","type":"RECORD","mode":"NULLABLE","fields":[)"
      R"({"name":"name","type":"STRING","mode":"NULLABLE"},{"name":"city","type":"STRING","mode":"NULLABLE"}]},)"
      R"({"name":"tags","type":"STRING","mode":"REPEATED"},)"
      R"({"name":"amount","type":"NUMERIC","mode":"NULLABLE","precision":"10","scale":"2"},)"
      R"({"name":"placed_at","type":"TIMESTAMP","mode":"NULLABLE"},)"
      R"({"name":"note","type":"STRING","mode":"NULLABLE"}])");
  const auto text = [&](const char* key) {
    const json::Value* m = v->find(key);
    return m ? json::to_string(*m) : std::string("absent");
  };
  EXPECT_EQ(text("keyed"),
            R"({"type":"TABLE","constraints":{"primaryKey":{"columns":["part","id"]}}})");
  EXPECT_EQ(
      text("view"),
      R"x({"type":"VIEW","query":"SELECT id, amount FROM zv_sales.orders WHERE (amount > 100)"})x");
  EXPECT_EQ(text("routines"),
            R"([[["add_one","SCALAR_FUNCTION","SQL"]],[["with_tax","SCALAR_FUNCTION","SQL"]]])");
  EXPECT_EQ(text("routine"), R"x({"arguments":["x"],"body":"(x * 1.2)"})x");
  EXPECT_EQ(text("runningJobs"), R"([["held","RUNNING","SELECT 1 AS zv_hold"]])");
  EXPECT_EQ(text("allJobs"),
            R"([["dml","DONE","INSERT INTO `zv-test.zv_sales.customers` (name, vip) )"
            R"x(VALUES (@name, true)"],["held","RUNNING","SELECT 1 AS zv_hold"]])x");
  ASSERT_NE(v->find("rows"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("rows")),
            R"([[2,null,"2024-02-03T04:05:06.000Z"],[3,"third","2024-03-04T05:06:07.000Z"]])");
  ASSERT_NE(v->find("missing"), nullptr) << out;
  EXPECT_EQ(json::to_string(*v->find("missing")), "404") << out;
  EXPECT_EQ(json::to_string(*v->find("dml")), R"("1")") << out;
  EXPECT_EQ(json::to_string(*v->find("fromEngine")), R"(["Engine"])") << out;
  EXPECT_EQ(json::to_string(*v->find("pages")), "[10,10,5]") << out;
  EXPECT_EQ(text("formatted"), "[1,3]");
  EXPECT_EQ(text("missingTable"),
            R"({"code":404,"reason":"notFound",)"
            R"("message":"Not found: Table zv-test:zv_sales.nope was not found in location US"})");
  EXPECT_EQ(text("dryRead"), R"(["zv_sales.orders"])");
  EXPECT_EQ(text("otherCase"),
            R"({"code":404,"reason":"notFound",)"
            R"("message":"Not found: Table zv-test:zv_sales.Orders was not found in location US"})");
  EXPECT_EQ(text("uuidType"), R"({"code":400,"reason":"invalidQuery",)"
                              R"("message":"Type not found: UUID at [1:34]"})");
  EXPECT_EQ(text("refused"),
            R"(["Field s: STRING(3) has maximum length 3 but got a value with length 4",)"
            R"("Invalid date: '10000-01-01'",)"
            R"("Transaction control statements are supported only in scripts or sessions",)"
            R"("division by zero: 1 / 0"])");
  EXPECT_EQ(text("typed"), R"([["abc","9999-12-31",4.5]])");
  EXPECT_EQ(
      text("badValues"),
      R"([{"code":400,"reason":"invalidQuery","message":"Invalid time string \"24:00:00\""},)"
      R"({"code":400,"reason":"invalidQuery","message":"Invalid time string \"24:00:00\""},)"
      R"({"code":400,"reason":"invalidQuery","message":"Bad int64 value: 9223372036854775808"},)"
      R"({"code":400,"reason":"invalidQuery","message":"Bad bool value: yes"},)"
      R"({"code":400,"reason":"invalidQuery","message":"Bad double value: abc"}])");
  EXPECT_EQ(text("times"), R"([["23:59:59.999999","-9223372036854775808",true]])");
  EXPECT_EQ(text("divided"), R"([0.625,4,2.5,"division by zero: 10 / 0"])");
  EXPECT_EQ(text("values"), R"([["2024-02-03T04:05:06",36,"2024-01-02T03:04:05.000Z"]])");
  EXPECT_EQ(json::to_string(*v->find("cancelled")), R"("stopped")") << out;

  auto linus =
      engine->execute("SELECT vip FROM zv_sales.customers WHERE name = 'Linus'", {}, 10, 0);
  ASSERT_TRUE(linus) << linus.error().message;
  ASSERT_EQ(linus->rows.size(), 1u);
  EXPECT_EQ(linus->rows[0][0].to_text(), "true");
}

// Names, types and values as BigQuery answers them, through our engine: a
// table or dataset named in another case is not found, UUID is no type,
// DATETIME comes as its text, and a zero divisor fails.
TEST(FakeBigQueryStrictness, NamesTypesAndValuesThroughTheEngine) {
  auto fake = start_tls();
  ASSERT_TRUE(fake);
  auto engine = engine_on(*fake);
  ASSERT_TRUE(engine);
  const struct {
    std::string sql;
    std::string value;    // the first cell's text, when it runs
    std::string refusal;  // the error's text, when it is refused
  } cases[] = {
      {"SELECT CAST('2024-02-03 04:05:06' AS DATETIME)", "2024-02-03 04:05:06", ""},
      {"SELECT CAST('2024-02-03 04:05:06.25' AS DATETIME)", "2024-02-03 04:05:06.250000", ""},
      {"SELECT placed_at FROM zv_sales.orders WHERE id = 1", "2024-01-02 03:04:05+00:00", ""},
      {"SELECT count(*) FROM zv_sales.orders", "3", ""},
      {"SELECT * FROM zv_sales.ORDERS", "",
       "Not found: Table zv-test:zv_sales.ORDERS was not found in location US"},
      {"SELECT * FROM `zv-test.zv_sales.Orders`", "",
       "Not found: Table zv-test:zv_sales.Orders was not found in location US"},
      {"SELECT * FROM ZV_SALES.orders", "", "Not found: Dataset zv-test:ZV_SALES"},
      {"INSERT INTO zv_sales.Customers (name) VALUES ('x')", "",
       "Not found: Table zv-test:zv_sales.Customers was not found in location US"},
      {"UPDATE zv_sales.CUSTOMERS SET vip = true WHERE name = 'Ada'", "",
       "Not found: Table zv-test:zv_sales.CUSTOMERS was not found in location US"},
      {"DELETE FROM zv_sales.Customers WHERE name = 'Ada'", "",
       "Not found: Table zv-test:zv_sales.Customers was not found in location US"},
      {"CREATE TABLE zv_sales.tokens (id UUID, note STRING)", "", "Type not found: UUID at [1:34]"},
      {"SELECT CAST('6b1f7f8e-0000-4000-8000-000000000000' AS UUID)", "",
       "Type not found: UUID at [1:55]"},
      // A zero divisor fails wherever it comes from; other divisions, and a
      // slash in a text or a comment, are as written.
      {"SELECT 7 / 2", "3.5", ""},
      {"SELECT 6 / (4 - 1) * 2 /* 1/0 */, '1/0'", "4.0", ""},
      {"SELECT id / -POW(2, 2) FROM zv_sales.orders WHERE id = 1", "-0.25", ""},
      {"SELECT CONCAT('a/', '/b')", "a//b", ""},
      {"SELECT 1 / 0", "", "division by zero: 1 / 0"},
      {"SELECT 5 / (2 - 2)", "", "division by zero: 5 / 0"},
      {"SELECT id / (id - 1) FROM zv_sales.orders WHERE id = 1", "", "division by zero: 1 / 0"},
      {"SELECT 4 / 2 / 0", "", "division by zero"},
      {"SELECT DIV(1, 0)", "", "division by zero: 1 / 0"},
  };
  for (const auto& c : cases) {
    auto r = engine->execute(c.sql, {}, 10, 0);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().message;
      ASSERT_FALSE(r->rows.empty()) << c.sql;
      EXPECT_EQ(r->rows[0][0].to_text().value_or("NULL"), c.value) << c.sql;
    } else {
      ASSERT_FALSE(r.has_value()) << c.sql << " ran";
      EXPECT_THAT(r.error().message + " " + r.error().detail.value_or(""), HasSubstr(c.refusal))
          << c.sql;
    }
  }
  // GoogleSQL's UUIDs are STRINGs with their text, never empty.
  for (const char* sql : {"SELECT GENERATE_UUID() AS u", "SELECT gen_random_uuid() AS u"}) {
    auto r = engine->execute(sql, {}, 10, 0);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    ASSERT_EQ(r->rows.size(), 1u);
    const std::string text = r->rows[0][0].to_text().value_or("");
    EXPECT_EQ(text.size(), 36u) << sql << ": " << text;
    EXPECT_EQ(r->columns[0].type_name, "STRING") << sql;
  }
}

// A GET or POST to the fake's API with the preset bearer; the answer body.
std::string api_call(const FakeBigQuery& fake, const std::string& path, const std::string& body) {
  CURL* h = curl_easy_init();
  std::string out;
  const std::string url = fake.base_url() + path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, test_pki().ca.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer preset-rest-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
        static_cast<std::string*>(o)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// A value its column's type cannot hold is refused on every road that
// writes it, with BigQuery's words, and nothing of the statement is kept;
// the limits themselves are taken. Statements BigQuery runs only in a script
// or a session, and DML without a WHERE, are refused before they run.
TEST(FakeBigQueryStrictness, ValuesTheColumnCannotHoldAreRefusedOnEveryWrite) {
  auto fake = start_tls("preset-rest-token");
  ASSERT_TRUE(fake);
  auto engine = engine_on(*fake);
  ASSERT_TRUE(engine);
  const auto run = [&](const std::string& sql, core::Params params = {}) {
    return engine->execute(sql, params, 10, 0);
  };
  ASSERT_TRUE(run("CREATE TABLE zv_sales.typed (id INT64, s STRING(3), b BYTES(2), n NUMERIC(5, "
                  "2), big BIGNUMERIC(40, 20), d DATE, dt DATETIME, ts TIMESTAMP, f FLOAT64)")
                  .has_value());
  auto filled = run(
      "INSERT INTO zv_sales.typed VALUES (1, 'abc', CAST('ab' AS BYTES), 123.45, 1.5, DATE "
      "'9999-12-31', DATETIME '9999-12-31 23:59:59.999999', TIMESTAMP '0001-01-01 00:00:00+00', "
      "CAST('2.5' AS FLOAT64))");
  ASSERT_TRUE(filled.has_value()) << filled.error().message << " "
                                  << filled.error().detail.value_or("");
  const std::string too_long =
      "Field s: STRING(3) has maximum length 3 but got a value with length 4";
  const std::string bad_date = "Invalid date: '10000-01-01'";
  const struct {
    std::string sql;
    core::Params params;
    std::string refusal;
  } cases[] = {
      {"INSERT INTO zv_sales.typed (id, s) VALUES (2, 'abcd')", {}, too_long},
      {"INSERT INTO zv_sales.typed (id, s) SELECT 2, 'abcd'", {}, too_long},
      {"UPDATE zv_sales.typed SET s = 'abcd' WHERE id = 1", {}, too_long},
      {"UPDATE zv_sales.typed SET s = @v WHERE id = 1", {"abcd"}, too_long},
      {"UPDATE zv_sales.typed SET s = CONCAT(s, 'x') WHERE id = 1", {}, too_long},
      {"MERGE INTO zv_sales.typed t USING (SELECT 1 AS id) u ON t.id = u.id WHEN MATCHED THEN "
       "UPDATE SET s = 'abcd'",
       {},
       too_long},
      {"INSERT INTO zv_sales.typed (id, b) VALUES (2, CAST('abc' AS BYTES))",
       {},
       "Field b: BYTES(2) has maximum length 2 but got a value with length 3"},
      {"INSERT INTO zv_sales.typed (id, n) VALUES (2, 1234.5)", {}, "1234.5"},
      {"INSERT INTO zv_sales.typed (id, d) VALUES (2, DATE '10000-01-01')", {}, bad_date},
      {"UPDATE zv_sales.typed SET d = CAST(@v AS DATE) WHERE id = 1", {"10000-01-01"}, bad_date},
      {"UPDATE zv_sales.typed SET d = DATE_ADD(d, INTERVAL 1 DAY) WHERE id = 1", {}, bad_date},
      {"INSERT INTO zv_sales.typed (id, dt) VALUES (2, DATETIME '10000-01-01 00:00:00')",
       {},
       "Invalid datetime string \"10000-01-01 00:00:00\""},
      {"INSERT INTO zv_sales.typed (id, ts) VALUES (2, TIMESTAMP '10000-01-01 00:00:00+00')",
       {},
       "Invalid timestamp: '10000-01-01"},
      {"UPDATE zv_sales.typed SET s = 'a'", {}, "UPDATE must have a WHERE clause"},
      {"DELETE FROM zv_sales.typed", {}, "DELETE must have a WHERE clause"},
      {"UPDATE zv_sales.typed SET s = (SELECT 'a' FROM zv_sales.typed WHERE id = 1)",
       {},
       "UPDATE must have a WHERE clause"},
      {"BEGIN TRANSACTION",
       {},
       "Transaction control statements are supported only in scripts or sessions"},
      {"COMMIT TRANSACTION",
       {},
       "Transaction control statements are supported only in scripts or sessions"},
      {"ROLLBACK", {}, "Transaction control statements are supported only in scripts or sessions"},
      {"CREATE TEMP TABLE scratch (id INT64)",
       {},
       "Use of CREATE TEMPORARY TABLE requires a script or session"},
      {"USE zv_sales", {}, "Syntax error: Unexpected identifier \"USE\" at [1:1]"},
      {"  SET threads = 1", {}, "Syntax error: Unexpected identifier \"SET\" at [1:3]"},
  };
  for (const auto& c : cases) {
    auto r = run(c.sql, c.params);
    ASSERT_FALSE(r.has_value()) << c.sql << " ran";
    EXPECT_THAT(r.error().message + " " + r.error().detail.value_or(""), HasSubstr(c.refusal))
        << c.sql;
  }
  // Nothing of a refused statement is kept, and no request left a
  // transaction open for the next: a statement that fails is followed by
  // one that runs.
  auto failed = run("SELECT * FROM zv_sales.typed WHERE no_such_column = 1");
  EXPECT_FALSE(failed.has_value());
  auto kept =
      run("SELECT CONCAT(id, ' ', s, ' ', CAST(n AS STRING), ' ', CAST(d AS STRING), ' ', "
          "CAST(f AS STRING), ' ', CAST(COUNT(*) OVER () AS STRING)) FROM zv_sales.typed");
  ASSERT_TRUE(kept.has_value()) << kept.error().message << " " << kept.error().detail.value_or("");
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(kept->rows[0][0].to_text().value_or("NULL"), "1 abc 123.45 9999-12-31 2.5 1");

  // Types the grid writes into a statement's casts are GoogleSQL's.
  auto cast = run("SELECT CAST(@a AS FLOAT64) + CAST(@b AS INT64), CAST(@c AS NUMERIC)",
                  {"1.25", "2", "0.123456789"});
  ASSERT_TRUE(cast.has_value()) << cast.error().message << " " << cast.error().detail.value_or("");
  EXPECT_EQ(cast->rows[0][0].to_text().value_or("NULL"), "3.25");
  EXPECT_EQ(cast->rows[0][1].to_text().value_or("NULL"), "0.123456789");

  // The declared types are what the table reports.
  auto columns = run(
      "SELECT STRING_AGG(CONCAT(column_name, ' ', data_type), ', ' ORDER BY ordinal_position) FROM "
      "`zv_sales`.INFORMATION_SCHEMA.COLUMNS WHERE table_name = 'typed'");
  ASSERT_TRUE(columns.has_value())
      << columns.error().message << " " << columns.error().detail.value_or("");
  EXPECT_EQ(columns->rows[0][0].to_text().value_or("NULL"),
            "id INT64, s STRING(3), b BYTES(2), n NUMERIC(5, 2), big BIGNUMERIC(40, 20), d DATE, "
            "dt DATETIME, ts TIMESTAMP, f FLOAT64");
  const std::string resource =
      api_call(*fake, "/bigquery/v2/projects/zv-test/datasets/zv_sales/tables/typed", "");
  EXPECT_THAT(resource,
              HasSubstr(R"({"name":"s","type":"STRING","mode":"NULLABLE","maxLength":"3"})"));
  EXPECT_THAT(
      resource,
      HasSubstr(R"({"name":"n","type":"NUMERIC","mode":"NULLABLE","precision":"5","scale":"2"})"));
}

// TIMESTAMP values come in the form the request's formatOptions ask for:
// float seconds by default, int64 microseconds or ISO 8601 text when asked.
TEST(FakeBigQueryStrictness, TimestampFormsFollowFormatOptions) {
  auto fake = start_tls("preset-rest-token");
  ASSERT_TRUE(fake);
  const std::string base = "/bigquery/v2/projects/" + fake->project() + "/queries";
  const std::string sql =
      R"("query":"SELECT placed_at, CAST('2024-02-03 04:05:06' AS DATETIME) AS d FROM zv_sales.orders WHERE id = 1","useLegacySql":false)";
  auto first = json::parse(api_call(*fake, base, "{" + sql + "}"));
  ASSERT_TRUE(first && first->find("rows")) << (first ? json::to_string(*first) : "not JSON");
  EXPECT_EQ(json::to_string(*first->find("rows")),
            R"([{"f":[{"v":"1.704164645E9"},{"v":"2024-02-03T04:05:06"}]}])");
  auto as_int = json::parse(
      api_call(*fake, base, "{" + sql + R"(,"formatOptions":{"useInt64Timestamp":true}})"));
  ASSERT_TRUE(as_int && as_int->find("rows"));
  EXPECT_EQ(json::to_string(*as_int->find("rows")),
            R"([{"f":[{"v":"1704164645000000"},{"v":"2024-02-03T04:05:06"}]}])");
  const std::string job = as_int->find("jobReference")->find("jobId")->as_string();
  const struct {
    std::string query;
    std::string value;
  } reads[] = {
      {"", "1.704164645E9"},
      {"?formatOptions.useInt64Timestamp=true", "1704164645000000"},
      {"?formatOptions.timestampOutputFormat=ISO8601_STRING", "2024-01-02T03:04:05.000000Z"},
  };
  for (const auto& read : reads) {
    auto page = json::parse(api_call(*fake, base + "/" + job + read.query, ""));
    ASSERT_TRUE(page && page->find("rows")) << read.query;
    EXPECT_EQ(page->find("rows")->items()[0].find("f")->items()[0].find("v")->as_string(),
              read.value)
        << read.query;
  }
}

// A POST of `form` to the token endpoint with the run's CA; the answer body.
std::string post_token(const FakeBigQuery& fake, const std::string& form, long* status) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, fake.token_uri().c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, test_pki().ca.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(h);
  return body;
}

TEST(FakeBigQueryToken, RefusesWhatGoogleRefuses) {
  auto fake = start_tls();
  ASSERT_TRUE(fake);
  const struct {
    std::string form;
    std::string refusal;
  } cases[] = {
      {"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=YQ.Yg.Yw",
       "signature"},
      {"grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b.c",
       "not base64url"},
      {"grant_type=refresh_token&client_id=x&client_secret=y&refresh_token=z", "client"},
      {"grant_type=refresh_token&refresh_token=z&client_id=x&client_secret=y", "form pairs"},
      {"grant_type=password", "grant type"},
  };
  for (const auto& c : cases) {
    long status = 0;
    const std::string body = post_token(*fake, c.form, &status);
    EXPECT_GE(status, 400) << c.form;
    EXPECT_THAT(body, HasSubstr("\"error\"")) << c.form;
    EXPECT_EQ(fake->last_token_refusal(), c.refusal) << c.form;
  }
  EXPECT_EQ(fake->tokens_issued(), 0u);
}

}  // namespace
}  // namespace zv::testing::fake_bigquery

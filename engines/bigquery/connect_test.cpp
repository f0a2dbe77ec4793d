// Opening sessions against the fake BigQuery in process: the three sign-ins,
// the probe, the 401 retry, TLS by destination and unusable key files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/json/json.h"
#include "engines/bigquery/adapter.h"
#include "engines/bigquery/client.h"
#include "engines/bigquery/connect_internal.h"
#include "engines/bigquery/jobs.h"
#include "engines/bigquery/session.h"
#include "engines/bigquery/test_support.h"
#include "testing/test_pki.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

// Keeps the order of arrival, so `back()` is the latest match. "/bigquery/" leaves out the calls
// to "/token", while "/" takes in every path.
std::vector<zv::testing::fake_http::Request> requests_to(const fb::FakeBigQuery& fake,
                                                         std::string_view path_prefix) {
  std::vector<zv::testing::fake_http::Request> out;
  for (auto& r : fake.transcript())
    if (r.path.starts_with(path_prefix)) out.push_back(r);
  return out;
}

// Every text of `e` that a user or a log could see.
std::string visible(const core::Error& e) { return e.to_json(); }

// Follows one open from key file to probe and checks both ends: what the session reports and what
// went over the wire.
TEST(BigQueryConnect, ServiceAccountKeyFileSignsInAndProbes) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  // The spaces around the path are deliberate: the open has to trim them or the file is not found.
  c.properties["key_file"] = " " + write_file("sa.json", fake->service_account_json()) + " ";
  auto info = make_adapter()->test(request_for(c));
  ASSERT_TRUE(info) << info.error().message << " " << fake->last_token_refusal();
  EXPECT_EQ(info->version, "BigQuery (REST API v2)");
  EXPECT_EQ(info->user, fake->client_email());
  EXPECT_EQ(info->database, fake->project());
  ASSERT_TRUE(info->tls);
  EXPECT_TRUE(info->tls->verified);
  EXPECT_EQ(info->tls->mode, core::SslMode::verify_full);
  // One open needs one token, since the probe is its only API request.
  EXPECT_EQ(fake->tokens_issued(), 1u);

  const auto token = requests_to(*fake, "/token");
  ASSERT_EQ(token.size(), 1u);
  // The signed assertion differs from run to run, so just the fixed start of the form is compared.
  // Its colons have to arrive as %3A.
  EXPECT_THAT(token[0].body,
              ::testing::StartsWith(
                  "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="));
  const auto api = requests_to(*fake, "/bigquery/v2/");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].method, "GET");
  // The exact target pins the base path, the project segment and the one-entry limit that keeps
  // the probe small.
  EXPECT_EQ(api[0].target, "/bigquery/v2/projects/" + fake->project() + "/datasets?maxResults=1");
  EXPECT_THAT(api[0].header("Authorization").value_or(""), ::testing::StartsWith("Bearer ya29."));
  EXPECT_THAT(api[0].header("User-Agent").value_or(""), ::testing::StartsWith("Zorvantis/"));
}

TEST(BigQueryConnect, AuthorizedUserSendsTheRefreshGrant) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("user.json", fake->authorized_user_json());
  auto info = make_adapter()->test(request_for(c));
  ASSERT_TRUE(info) << info.error().message << " " << fake->last_token_refusal();
  // This kind of key file makes no `ServiceAccount`, the one source `open_session` takes a user
  // name from.
  EXPECT_EQ(info->user, "");
  const auto token = requests_to(*fake, "/token");
  ASSERT_EQ(token.size(), 1u);
  // The expression must match the whole body: four fields in this order, none empty and nothing
  // after them.
  EXPECT_THAT(
      token[0].body,
      ::testing::MatchesRegex(
          "grant_type=refresh_token&client_id=[^&]+&client_secret=[^&]+&refresh_token=[^&]+"));
}

// The auth method has to win over a key file that is also set. The file here is not JSON, so
// reading it would fail the open.
TEST(BigQueryConnect, CliSignInNeverReadsTheKeyFile) {
  fb::Config config;
  // The same text that `token_source` returns below, which lets the probe pass without the token
  // endpoint.
  config.preset_token = "cli-token-123";
  auto fake = start_fake(config);
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.auth.method = core::AuthMethod::Method::gcp_iam;
  c.properties["key_file"] = write_file("broken.json", "not json");
  core::ConnectionRequest r = request_for(c);
  int runs = 0;
  r.token_source = [&]() -> core::Result<std::string> {
    ++runs;
    return std::string("cli-token-123");
  };
  auto info = make_adapter()->test(r);
  ASSERT_TRUE(info) << info.error().message;
  // One run serves the whole open, and no call to "/token" may stand beside it.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(info->user, "");
  EXPECT_TRUE(requests_to(*fake, "/token").empty());
}

// Holds `send_request` to a single retry, counted at both endpoints.
TEST(BigQueryConnect, TwoUnauthorizedAnswersRefetchOnce) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("sa.json", fake->service_account_json());
  // The first 401 empties the token cache and a second token is fetched; the second 401 ends the
  // request. That makes two calls to "/token" and two to the API, and a third of either would mean
  // an extra retry.
  fake->reject_bearer(2);
  auto info = make_adapter()->test(request_for(c));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, core::ErrorKind::auth);
  // The sign-in advice must replace the default one on a final 401.
  EXPECT_EQ(info.error().action, std::string(kSignInAgainAction));
  EXPECT_EQ(requests_to(*fake, "/token").size(), 2u);
  EXPECT_EQ(requests_to(*fake, "/bigquery/").size(), 2u);

  // One 401 and then the fresh token passes.
  fake->reject_bearer(1);
  // A new open has its own token cache, so this goes through fetch, 401, second fetch and success.
  EXPECT_TRUE(make_adapter()->test(request_for(c)));
}

TEST(BigQueryConnect, AProbeRefusedOrPlainReportsAsItShould) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("sa.json", fake->service_account_json());
  // Status and reason both lead to `permission` here; the code checked below is what shows that
  // the reason inside `errors` was read.
  fake->script(
      fb::Route::api,
      {403,
       R"({"error":{"code":403,"message":"Access Denied: Project zv-test","errors":[{"reason":"accessDenied"}]}})"});
  auto refused = make_adapter()->connect(request_for(c));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::permission);
  EXPECT_EQ(refused.error().code, "accessDenied");

  // An invalid byte in an answer is replaced, not a reason to refuse it.
  fake->script(fb::Route::api, {200, "{\"datasets\":[],\"etag\":\"\xff\"}"});
  // The bad byte sits in `etag`, outside anything the probe needs. It has to be replaced before
  // parsing for the answer to count as a success.
  EXPECT_TRUE(make_adapter()->test(request_for(c)));

  // Over plain http (an emulator on this machine) there is no TLS to report.
  fb::Config plain;
  // With no sign-in asked for, a profile without a key file can pass the probe.
  plain.require_auth = false;
  auto http = fb::FakeBigQuery::start(plain);
  ASSERT_TRUE(http);
  core::ConnConfig p = fake_profile(*http);
  auto info = make_adapter()->test(request_for(p));
  ASSERT_TRUE(info) << info.error().message;
  // An unset `tls` tells "no TLS" apart from TLS whose certificate was not verified, which is a
  // set value with `verified` false.
  EXPECT_FALSE(info->tls);
  EXPECT_EQ(info->read_only, false);
}

// Takes the client out of an open session to drive the pager directly, first on the fake's own
// tables and then on scripted pages.
TEST(BigQueryConnect, ListingsPageUntilTheLastTokenAndRefuseARepeat) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("sa.json", fake->service_account_json());
  // The adapter's `test` returns only the server info, so the session is opened by hand to reach
  // its `RestClient`.
  auto opened = open_session(request_for(c));
  ASSERT_TRUE(opened) << opened.error().message;
  RestClient& client = (*opened)->client();
  auto tables =
      list_all_pages(client, fake->project(), {"datasets", "zv_sales", "tables"}, "tables");
  ASSERT_TRUE(tables) << tables.error().message;
  std::vector<std::string> names;
  for (const auto& t : *tables)
    names.push_back(t.find("tableReference")->find("tableId")->as_string());
  EXPECT_THAT(names, ::testing::ElementsAre("big_orders", "customers", "orders"));
  // The last argument caps the entries: 1 must give exactly one data set, without an error for
  // those left out.
  auto capped = list_all_pages(client, fake->project(), {"datasets"}, "datasets", 1);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 1u);

  // The same page twice: its token comes back and the pager stops.
  fb::Fault loop{200, R"({"datasets":[{"id":"x"}],"nextPageToken":"t1"})"};
  // Two equal answers are enough: the first hands out "t1", the request with "t1" gets "t1" again,
  // and the pager must stop there. One that did not compare tokens would go on asking.
  loop.times = 2;
  fake->script(fb::Route::api, loop);
  auto repeated = list_all_pages(client, fake->project(), {"datasets"}, "datasets");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, core::ErrorKind::server);
  EXPECT_EQ(repeated.error().message, "BigQuery repeated a page token.");
  // Shows that the second request did carry the token, along with the page size of 1000 used when
  // no cap is given.
  const auto last = requests_to(*fake, "/bigquery/").back();
  EXPECT_THAT(last.target, ::testing::EndsWith("datasets?maxResults=1000&pageToken=t1"));
}

// Walks through the job calls in their usual order: insert, read the reference, read the
// statistics, cancel. Each step scripts one answer and then looks at the result or at the request
// sent.
TEST(BigQueryConnect, JobCallsReadTheirAnswers) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("sa.json", fake->service_account_json());
  // The spaces must be gone by the time the name appears in `defaultDataset` below.
  c.properties["dataset"] = " zv_sales ";
  auto opened = open_session(request_for(c));
  ASSERT_TRUE(opened) << opened.error().message;
  RestClient& client = (*opened)->client();
  JobRequest request;
  request.sql = "SELECT 1";
  request.location = "EU";
  request.use_default_dataset = true;

  // The HTTP status is 200 although the job failed, so the error has to come from `errorResult`.
  // Reason `invalidQuery` with a text not starting "Not found" gives `syntax`.
  fake->script(
      fb::Route::api,
      {200, R"({"status":{"errorResult":{"reason":"invalidQuery","message":"Syntax error: x"}}})"});
  auto failed = insert_query_job(client, request, "zorvantis_1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::ErrorKind::syntax);
  const auto sent = requests_to(*fake, "/bigquery/").back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/bigquery/v2/projects/" + fake->project() + "/jobs");
  EXPECT_THAT(sent.body,
              HasSubstr(R"("defaultDataset":{"projectId":"zv-test","datasetId":"zv_sales"})"));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  // The answer names no job, so `inserted_job_ref` has to fall back on what was asked for: the
  // client's project, the id passed in and the request's location "EU".
  fake->script(fb::Route::api, {200, R"({"kind":"bigquery#job"})"});
  auto job = insert_query_job(client, request, "zorvantis_2");
  ASSERT_TRUE(job);
  const JobRef ref = inserted_job_ref(*job, client, request, "zorvantis_2");
  EXPECT_EQ(ref.project_id, fake->project());
  EXPECT_EQ(ref.job_id, "zorvantis_2");
  EXPECT_EQ(ref.location, "EU");

  fake->script(fb::Route::api, {200, R"({"statistics":{"query":{"totalBytesProcessed":"0"}}})"});
  // Just the `statistics` member comes back, with its count still a text as it was sent.
  EXPECT_EQ(json::to_string(job_statistics(client, ref)),
            R"({"query":{"totalBytesProcessed":"0"}})");
  // The location travels in the query here, whereas the insert sent it as part of the request; the
  // cancel below does the same as this call.
  EXPECT_EQ(requests_to(*fake, "/bigquery/").back().target,
            "/bigquery/v2/projects/zv-test/jobs/zorvantis_2?location=EU");
  // A failed lookup must give null and not an error, so a caller can go on without statistics.
  fake->script(fb::Route::api, {404, R"({"error":{"message":"Not found: Job x"}})"});
  EXPECT_TRUE(job_statistics(client, ref).is_null());
  fake->script(fb::Route::api, {200, "{}"});
  EXPECT_TRUE(cancel_job(client, ref));
  EXPECT_EQ(requests_to(*fake, "/bigquery/").back().target,
            "/bigquery/v2/projects/zv-test/jobs/zorvantis_2/cancel?location=EU");
}

// The profile has neither key file nor CLI sign-in, so the fake's 401 is final: one request, no
// Authorization header, and still the sign-in advice.
TEST(BigQueryConnect, WithoutCredentialsNothingIsRetriedOrSigned) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  auto info = make_adapter()->test(request_for(fake_profile(*fake)));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, core::ErrorKind::auth);
  EXPECT_EQ(info.error().action, std::string(kSignInAgainAction));
  const auto api = requests_to(*fake, "/bigquery/");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_FALSE(api[0].header("Authorization"));
}

// Uses one self-signed server in three roles: as a user-set API endpoint, as the token endpoint
// and under the public API's name. Only the first may accept its certificate.
TEST(BigQueryConnect, TlsByDestination) {
  fb::Config open;
  open.require_auth = false;
  auto self_signed = start_fake(open, /*self_signed=*/true);
  ASSERT_TRUE(self_signed);

  // A user-set endpoint follows the SSL mode: require accepts any certificate.
  core::ConnConfig c = fake_profile(*self_signed);
  c.ssl_mode = core::SslMode::require;
  // With no CA files named, the open can pass only because `require` does not check the
  // certificate.
  c.tls_files = {};
  auto info = make_adapter()->test(request_for(c));
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->tls);
  // Encrypted but not verified: the session must not claim more than the check it made.
  EXPECT_FALSE(info->tls->verified);

  // The token endpoint is always verified.
  c.properties["key_file"] = write_file("sa-self.json", self_signed->service_account_json());
  // The profile still says `require`, yet the open now needs a token, and the token client's check
  // is forced. The failure therefore comes before any API request.
  auto token = make_adapter()->test(request_for(c));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, core::ErrorKind::tls) << token.error().message;

  // So is the public API's name, reached here through a test-only redirect.
  auto seam = std::make_shared<OpenSeam>();
  // Sends connections meant for the public name and port 443 to the fake instead. The URL keeps
  // the public name, so endpoint choice and TLS check run as they would for the real host.
  seam->http.connect_to.push_back("bigquery.googleapis.com:443:127.0.0.1:" +
                                  std::to_string(self_signed->port()));
  core::ConnConfig pub = c;
  // Without an endpoint `rest_base_url` picks the public one and `api_tls_check` forces the check,
  // although the SSL mode is still `require`.
  pub.properties.erase("endpoint");
  pub.properties.erase("key_file");
  pub.auth.method = core::AuthMethod::Method::gcp_iam;
  core::ConnectionRequest r = request_for(pub);
  // A ready token keeps the token endpoint out of play, so the TLS error can come from the API's
  // client alone.
  r.token_source = [] { return core::Result<std::string>(std::string("t")); };
  auto public_api = make_adapter_with_seam(seam)->test(r);
  ASSERT_FALSE(public_api);
  EXPECT_EQ(public_api.error().kind, core::ErrorKind::tls) << public_api.error().message;
}

// Each path must fail with its own message, as an `auth` error and before any request.
TEST(BigQueryConnect, UnusableKeyFilesFailAtConnect) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  const std::filesystem::path fifo = scratch() / "key.fifo";
  // A pipe left from an earlier run would make `mkfifo` fail.
  std::filesystem::remove(fifo);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. Code that
  // opened it like a plain file would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path folder = scratch() / "key-folder";
  std::filesystem::create_directories(folder);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {write_file("empty.json", ""),
       "The key file is not a usable Google credentials file: it is not JSON."},
      {write_file("big.json", std::string(2'000'000, ' ')),
       "The key file could not be read (it is larger than 1 MiB)."},
      {folder.string(), "The key file could not be read (is a directory)."},
      {fifo.string(), "The key file could not be read (not a regular file)."},
      {(scratch() / "missing.json").string(), "The key file could not be read (entity not found)."},
  };
  // A fresh profile per case, so that the cases differ in the path alone.
  for (const auto& k : cases) {
    core::ConnConfig c = fake_profile(*fake);
    c.properties["key_file"] = k.path;
    auto r = make_adapter()->connect(request_for(c));
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().kind, core::ErrorKind::auth) << k.path;
    EXPECT_EQ(r.error().message, k.message) << k.path;
  }
  // "/" matches every path, so this rules out token calls as well as API calls across all five
  // cases.
  EXPECT_TRUE(requests_to(*fake, "/").empty());
}

// Provokes three failures at different stages and searches the full JSON of each error for pieces
// of the credentials in use.
TEST(BigQueryConnect, NoSecretReachesAnError) {
  auto fake = start_fake();
  ASSERT_TRUE(fake);
  const std::string sa = fake->service_account_json();
  const auto parsed = core::json::parse(sa);
  ASSERT_TRUE(parsed);
  const std::string pem = parsed->find("private_key")->as_string();
  // Skips the PEM header line and takes 40 characters of the key itself. They lie within one line,
  // so the piece is found even where line breaks are escaped.
  const std::string pem_body = pem.substr(pem.find('\n') + 1, 40);
  const auto user = core::json::parse(fake->authorized_user_json());
  const std::string secret = user->find("client_secret")->as_string();
  const std::string refresh = user->find("refresh_token")->as_string();

  std::vector<core::Error> errors;
  core::ConnConfig c = fake_profile(*fake);
  c.properties["key_file"] = write_file("sa.json", sa);
  // Fails after tokens were issued, so this error could hold a bearer token as well as the key.
  fake->reject_bearer(2);
  errors.push_back(make_adapter()->test(request_for(c)).error());
  c.properties["key_file"] = write_file("user.json", fake->authorized_user_json());
  // The token endpoint refuses the grant itself, after the client secret and the refresh token
  // were sent to it.
  fake->script(fb::Route::token,
               {400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"});
  errors.push_back(make_adapter()->test(request_for(c)).error());
  // An answer that is not JSON, to see that reading it leads to a fixed message.
  fake->script(fb::Route::token, {502, "<html>Bad Gateway</html>", "text/html"});
  errors.push_back(make_adapter()->test(request_for(c)).error());
  for (const core::Error& e : errors) {
    const std::string text = visible(e);
    EXPECT_THAT(text, Not(HasSubstr(pem_body)));
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(text, Not(HasSubstr(refresh)));
    EXPECT_THAT(text, Not(HasSubstr("ya29.")));
  }
  // Index 2 is the HTML answer, as the errors stand in the order they were provoked.
  EXPECT_EQ(errors[2].message, "The Google token endpoint sent an unreadable answer.");
}

}  // namespace
}  // namespace zv::engines::bigquery

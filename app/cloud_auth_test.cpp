#include "app/cloud_auth.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/lifecycle_testing.h"
#include "app/connector.h"
#include "app/process_guard.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zv::testing::ErrorIs;
using zv::testing::IsOk;
using Method = core::AuthMethod::Method;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Fake command-line tools in a folder of their own: each records its
// arguments, one per line, in "<name>.args" and then runs `body`.
class FakeTools {
 public:
  CloudToolSettings settings() const {
    CloudToolSettings s;
    s.folders = {dir_.path()};
    return s;
  }
  void add(const std::string& name, const std::string& body) {
    std::string path = dir_.file(name);
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << args_file(name) << "'; done\n"
        << "echo run >> '" << dir_.file(name + ".runs") << "'\n"
        << body << "\n";
    out.close();
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> args(const std::string& name) const {
    return lines_of(read_file(args_file(name)));
  }
  std::size_t runs(const std::string& name) const {
    return lines_of(read_file(dir_.file(name + ".runs"))).size();
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  std::string args_file(const std::string& name) const { return dir_.file(name + ".args"); }
  store::testing::TempDir dir_;
};

core::ConnConfig profile(core::EngineKind engine, Method method) {
  core::ConnConfig c;
  c.engine = engine;
  c.host = "db.example.test";
  c.port = 5432;
  c.username = "iam_user";
  c.database = "app";
  c.ssl_mode = core::SslMode::require;
  c.auth.method = method;
  if (method == Method::aws_iam) c.auth.region = "eu-west-1";
  return c;
}

TEST(CloudAuth, EachMethodRunsItsCommandLine) {
  FakeTools tools;
  for (const char* name : {"aws", "az", "gcloud"}) tools.add(name, "printf 'tok-%s\\n' \"$1\"");

  core::ConnConfig rds = profile(core::EngineKind::postgres, Method::aws_iam);
  rds.host = "my db.example.test";  // a space stays inside one argument
  rds.auth.profile = "prod";
  auto token = cloud_auth_token("stored", rds, tools.settings());
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, "tok-rds");  // the trailing line break is not part of it
  EXPECT_THAT(
      tools.args("aws"),
      ElementsAre("rds", "generate-db-auth-token", "--hostname", "my db.example.test", "--port",
                  "5432", "--region", "eu-west-1", "--username", "iam_user", "--profile", "prod"));

  core::ConnConfig az = profile(core::EngineKind::postgres, Method::azure_ad);
  EXPECT_EQ(*cloud_auth_token("stored", az, tools.settings()), "tok-account");
  EXPECT_THAT(tools.args("az"), ElementsAre("account", "get-access-token", "--resource-type",
                                            "oss-rdbms", "--query", "accessToken", "-o", "tsv"));

  core::ConnConfig gcp = profile(core::EngineKind::postgres, Method::gcp_iam);
  EXPECT_EQ(*cloud_auth_token(std::nullopt, gcp, tools.settings()), "tok-sql");
  EXPECT_THAT(tools.args("gcloud"), ElementsAre("sql", "generate-login-token"));
}

TEST(CloudAuth, DynamoDbAsksForCredentialsAndIgnoresTheServerFields) {
  FakeTools tools;
  tools.add("aws", "echo '{\"Version\":1}'");
  core::ConnConfig p = profile(core::EngineKind::dynamodb, Method::aws_iam);
  p.host = "-ignored";
  p.auth.profile = "dev";
  ASSERT_THAT(cloud_auth_token(std::nullopt, p, tools.settings()), IsOk());
  EXPECT_THAT(tools.args("aws"), ElementsAre("configure", "export-credentials", "--format",
                                             "process", "--profile", "dev"));
}

TEST(CloudAuth, MethodsWithoutAToolRunNothing) {
  FakeTools tools;  // no tool at all: any run would fail
  EXPECT_EQ(*cloud_auth_token("pw", profile(core::EngineKind::postgres, Method::password),
                              tools.settings()),
            std::optional<std::string>("pw"));
  EXPECT_EQ(*cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::password),
                              tools.settings()),
            std::nullopt);
  EXPECT_EQ(*cloud_auth_token("pw", profile(core::EngineKind::bigquery, Method::gcp_iam),
                              tools.settings()),
            std::nullopt);
}

TEST(CloudAuth, OptionLikeValuesAreRefusedBeforeTheToolRuns) {
  FakeTools tools;
  tools.add("aws", "echo tok");
  const struct {
    const char* label;
    void (*change)(core::ConnConfig&);
  } cases[] = {
      {"The host", [](core::ConnConfig& c) { c.host = "--endpoint-url=http://evil"; }},
      {"The username", [](core::ConnConfig& c) { c.username = "-x"; }},
      {"The AWS region", [](core::ConnConfig& c) { c.auth.region = "-eu"; }},
      {"The AWS profile name", [](core::ConnConfig& c) { c.auth.profile = "--debug"; }},
  };
  for (const auto& c : cases) {
    core::ConnConfig p = profile(core::EngineKind::postgres, Method::aws_iam);
    c.change(p);
    EXPECT_THAT(cloud_auth_token(std::nullopt, p, tools.settings()),
                ErrorIs(core::ErrorKind::invalid_input,
                        HasSubstr(std::string(c.label) + " cannot start with \"-\"")));
  }
  EXPECT_THAT(tools.args("aws"), IsEmpty());
}

TEST(CloudAuth, ToolFailuresSayWhatToDo) {
  FakeTools tools;
  tools.add("aws", "printf '\\n   \\n  expired token\\nmore\\n' >&2; exit 3");
  tools.add("gcloud", "exit 0");
  tools.add("az", "echo 'line' >&2; exit 1");
  auto settings = tools.settings();

  auto failed = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::aws_iam),
                                 settings);
  EXPECT_THAT(failed, ErrorIs(core::ErrorKind::auth, "`aws` failed: expired token"));
  EXPECT_EQ(failed.error().action, "Sign in with the aws CLI, then connect again.");

  EXPECT_THAT(cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::gcp_iam),
                               settings),
              ErrorIs(core::ErrorKind::auth, "`gcloud` returned no token."));

  settings.folders = {tools.file("nowhere")};
  auto missing = cloud_auth_token(std::nullopt,
                                  profile(core::EngineKind::postgres, Method::azure_ad), settings);
  EXPECT_THAT(missing, ErrorIs(core::ErrorKind::auth, "The `az` command was not found."));
  EXPECT_EQ(missing.error().action, "Install the Azure CLI and run `az login`.");
}

// A token that cannot be sent as printed is refused: the drivers would send
// only the part before a NUL, and a lossy decoding would send another token.
TEST(CloudAuth, ATokenThatCannotBeSentAsPrintedIsRefused) {
  const struct {
    const char* what;
    const char* printed;  // printf's format
    const char* message;
  } cases[] = {
      {"a NUL", "tok\\000junk\\n", "The sign-in token that `az` printed holds a NUL"},
      {"a byte that is never UTF-8", "tok\\377junk\\n",
       "The sign-in token that `az` printed is not valid UTF-8 text, which cannot be sent: the "
       "connection was not opened."},
      {"a cut sequence", "tok\\303\\n", "The sign-in token that `az` printed is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.add("az", std::string("printf '") + c.printed + "'");
    auto r = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::azure_ad),
                              tools.settings());
    EXPECT_THAT(r, ErrorIs(core::ErrorKind::invalid_input, HasSubstr(c.message)));
    if (!r) {
      EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("junk")));
    }
  }
}

TEST(CloudAuth, AStuckToolIsKilledAtItsTimeLimit) {
  FakeTools tools;
  tools.add("az", "echo $$ > '" + tools.file("az.pid") + "'; sleep 30; echo late");
  auto settings = tools.settings();
  settings.time_limit = std::chrono::milliseconds(300);
  auto r = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::azure_ad),
                            settings);
  EXPECT_THAT(r, ErrorIs(core::ErrorKind::timeout, HasSubstr("`az` did not answer within")));
  EXPECT_EQ(r.error().action, "The server did not answer in time. Try again or raise the timeout.");
  pid_t pid = std::stoi(read_file(tools.file("az.pid")));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CloudAuth, WithoutPidfdsTheToolsAnswerTheSame) {
  FakeTools tools;
  tools.add("az", "echo az-token");
  tools.add("aws", "echo 'expired' >&2; exit 2");
  tools.add("gcloud", "echo $$ > '" + tools.file("gcloud.pid") + "'; sleep 30");
  auto settings = tools.settings();
  settings.time_limit = std::chrono::milliseconds(300);
  testing::set_pidfd_unavailable(true);
  auto token = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::azure_ad),
                                settings);
  auto failed = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::aws_iam),
                                 settings);
  auto stuck = cloud_auth_token(std::nullopt, profile(core::EngineKind::postgres, Method::gcp_iam),
                                settings);
  testing::set_pidfd_unavailable(false);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, std::optional<std::string>("az-token"));
  EXPECT_THAT(failed, ErrorIs(core::ErrorKind::auth, "`aws` failed: expired"));
  EXPECT_THAT(stuck,
              ErrorIs(core::ErrorKind::timeout, HasSubstr("`gcloud` did not answer within")));
  EXPECT_EQ(::kill(std::stoi(read_file(tools.file("gcloud.pid"))), 0), -1);
}

TEST(CloudAuth, OutputIsDecodedLeniently) {
  EXPECT_EQ(decode_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

class CloudConnectTest : public testing::LifecycleFixture {};

TEST_F(CloudConnectTest, TheTokenReplacesTheStoredPasswordOnEveryAttempt) {
  FakeTools tools;
  tools.add("az", "echo az-token");
  ConnectorEnv env = connector_env();
  env.tools = tools.settings();
  ConnectionSecrets secrets;
  secrets.password = "stored";
  adapter_->fail_next(core::Error::network("blip"));
  ASSERT_THAT(
      connect_with_retry(app_, profile(core::EngineKind::postgres, Method::azure_ad), secrets, env),
      ::testing::Not(IsOk()));
  core::ConnConfig p = profile(core::EngineKind::postgres, Method::azure_ad);
  p.options.connect_retries = 1;
  adapter_->fail_next(core::Error::network("blip"));
  ASSERT_THAT(connect_with_retry(app_, p, secrets, env), IsOk());
  EXPECT_EQ(tools.runs("az"), 3u);
  auto last = adapter_->requests().back();
  EXPECT_EQ(last.token, std::optional<std::string>("az-token"));
  EXPECT_EQ(last.password, "");
}

TEST_F(CloudConnectTest, AToolTimeOutIsRetried) {
  FakeTools tools;
  tools.add("gcloud", "sleep 30");
  ConnectorEnv env = connector_env();
  env.tools = tools.settings();
  env.tools.time_limit = std::chrono::milliseconds(200);
  core::ConnConfig p = profile(core::EngineKind::postgres, Method::gcp_iam);
  p.options.connect_retries = 1;
  EXPECT_THAT(connect_with_retry(app_, p, {}, env),
              ErrorIs(core::ErrorKind::timeout, HasSubstr("`gcloud`")));
  EXPECT_EQ(tools.runs("gcloud"), 2u);
  EXPECT_THAT(adapter_->requests(), IsEmpty());
  EXPECT_THAT(sleeps(), ElementsAre(500));
}

// BigQuery's CLI sign-in: the engine gets a source it calls for each fresh
// token, which runs the CLI of the injected folders under the injected limit.
TEST_F(CloudConnectTest, BigQueryGetsATokenSourceThatRunsTheCli) {
  auto bigquery = std::make_shared<testing::ScriptedAdapter>(core::EngineKind::bigquery);
  state_->add_adapter(bigquery);
  core::ConnConfig p;
  p.engine = core::EngineKind::bigquery;
  p.database = "my-project";
  p.auth.method = Method::gcp_iam;

  FakeTools tools;
  tools.add("gcloud", "echo $$ > '" + tools.file("gcloud.pid") + "'; if [ -e '" +
                          tools.file("slow") + "' ]; then sleep 30; fi; echo ' ya29.cli '");
  ConnectorEnv env = connector_env();
  env.tools = tools.settings();
  env.tools.time_limit = std::chrono::milliseconds(300);
  ASSERT_THAT(connect_with_retry(app_, p, {}, env), IsOk());
  EXPECT_EQ(tools.runs("gcloud"), 0u) << "the engine decides when a token is needed";
  core::ConnectionRequest request = bigquery->requests().back();
  ASSERT_TRUE(request.token_source);
  EXPECT_FALSE(request.token);
  auto token = request.token_source();
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, "ya29.cli");
  EXPECT_THAT(tools.args("gcloud"), ElementsAre("auth", "print-access-token"));

  std::ofstream(tools.file("slow")) << "";
  EXPECT_THAT(request.token_source(), ErrorIs(core::ErrorKind::timeout, HasSubstr("`gcloud`")));
  pid_t pid = std::stoi(read_file(tools.file("gcloud.pid")));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  env.tools.folders = {tools.file("nowhere")};
  ASSERT_THAT(connect_with_retry(app_, p, {}, env), IsOk());
  auto missing = bigquery->requests().back().token_source();
  EXPECT_THAT(missing,
              ErrorIs(core::ErrorKind::auth, HasSubstr("The `gcloud` command was not found.")));
  EXPECT_EQ(missing.error().action, "Install the Google Cloud CLI and run `gcloud auth login`.");
}

}  // namespace
}  // namespace zv::app

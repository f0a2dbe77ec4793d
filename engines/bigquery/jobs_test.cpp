// Job ids, the insert body in member order and job references.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "engines/bigquery/jobs.h"
#include "engines/bigquery/values.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// Fifty draws are checked for form and for repeats. The pattern's groups add up to 32 hex digits
// (12 + 1 + 3 + 1 + 15): the 13th is the version 4, and the 17th must be 8, 9, a or b, the variant
// bits of a UUID.
TEST(BigQueryJobs, IdsAreFreshVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = new_job_id();
    EXPECT_THAT(id,
                ::testing::MatchesRegex("zorvantis_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(BigQueryJobs, InsertBodyInMemberOrder) {
  auto params = query_parameters("SELECT @n, @s", {"5", std::nullopt}, true);
  ASSERT_TRUE(params);
  JobRequest r;
  r.sql = "SELECT @n, @s";
  r.params = params->parameters;
  r.named = params->named;
  r.location = "EU";
  r.timeout_secs = 30;
  r.use_default_dataset = true;
  r.session_id = "sess-1";
  // The body is compared as text, so a member out of order fails too. dry_run and create_session
  // stay false here and leave no member behind, and the 30 seconds go out as the text "30000".
  EXPECT_EQ(json::to_string(job_insert_body(r, "zorvantis_00", "p", std::string("ds"))),
            R"({"jobReference":{"projectId":"p","jobId":"zorvantis_00","location":"EU"},)"
            R"("configuration":{"query":{"query":"SELECT @n, @s","useLegacySql":false,)"
            R"("parameterMode":"NAMED","queryParameters":[)"
            R"({"parameterType":{"type":"INT64"},"parameterValue":{"value":"5"},"name":"n"},)"
            R"({"parameterType":{"type":"STRING"},"parameterValue":{},"name":"s"}],)"
            R"("defaultDataset":{"projectId":"p","datasetId":"ds"},)"
            R"("connectionProperties":[{"key":"session_id","value":"sess-1"}]},)"
            R"("jobTimeoutMs":"30000"}})");

  JobRequest plain;
  plain.sql = "SELECT 1";
  // 100000 seconds is more than the 86400 of a day, so the expected timeout is 86400000 ms.
  plain.timeout_secs = 100000;
  plain.dry_run = true;
  plain.create_session = true;
  // With no dataset passed to job_insert_body, this flag alone adds no defaultDataset.
  plain.use_default_dataset = true;
  EXPECT_EQ(json::to_string(job_insert_body(plain, "j", "p", std::nullopt)),
            R"({"jobReference":{"projectId":"p","jobId":"j"},"configuration":{"query":)"
            R"({"query":"SELECT 1","useLegacySql":false,"createSession":true},)"
            R"("dryRun":true,"jobTimeoutMs":"86400000"}})");
}

TEST(BigQueryJobs, References) {
  const auto ref = [](std::string_view text) { return read_job_ref(*json::parse(text)); };
  auto object = ref(R"({"projectId":"p","jobId":"j","location":"US","x":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->location, "US");
  // The array form is read by position, and a null in third place means no location.
  auto array = ref(R"(["p","j",null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->job_id, "j");
  EXPECT_FALSE(array->location);
  EXPECT_FALSE(ref(R"({"projectId":"p"})"));
  EXPECT_FALSE(ref("null"));
}

}  // namespace
}  // namespace zv::engines::bigquery

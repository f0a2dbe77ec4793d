// The cost line of a job and its byte sizes.

#include <gtest/gtest.h>

#include "engines/bigquery/cost.h"

namespace zv::engines::bigquery {
namespace {

// The first case shows that a count outside the query object is not enough without that object,
// while the fourth shows the same count being used once the object exists. The rejected values are
// a string where a boolean is needed, negative numbers and a fraction. 12345 ms becomes 12.345 s
// and prints as 12.3.
TEST(BigQueryCost, SummaryLines) {
  const struct {
    std::string statistics;
    std::optional<std::string> line;
  } cases[] = {
      {R"({"totalBytesProcessed":"5"})", std::nullopt},
      {R"({"query":{"totalBytesProcessed":"0"}})", "BigQuery: 0 B processed."},
      {R"({"query":{"totalBytesProcessed":"1610612736","totalBytesBilled":"1610612736","totalSlotMs":"12345"}})",
       "BigQuery: 1.5 GiB processed \u00b7 1.5 GiB billed \u00b7 12.3 slot seconds."},
      {R"({"totalBytesProcessed":"1024","query":{"cacheHit":true}})",
       "BigQuery: 1.0 KiB processed \u00b7 from cache."},
      {R"({"query":{"cacheHit":"true"}})", std::nullopt},
      {R"({"query":{"totalSlotMs":-5}})", std::nullopt},
      {R"({"query":{"totalSlotMs":1.5}})", std::nullopt},
      {R"({"query":{"totalSlotMs":"-5"}})", std::nullopt},
      {R"({"query":{"totalSlotMs":"+1500"}})", "BigQuery: 1.5 slot seconds."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job_summary(*core::json::parse(c.statistics)), c.line) << c.statistics;
}

// Covers both sides of the 1024 boundary.
TEST(BigQueryCost, ByteSizes) {
  EXPECT_EQ(human_bytes(512), "512 B");
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(1024), "1.0 KiB");
  EXPECT_EQ(human_bytes(1536), "1.5 KiB");
  EXPECT_EQ(human_bytes(1073741824), "1.0 GiB");
  // 1024 << 50 is 2^60, one step past the largest unit, so the number grows instead.
  EXPECT_EQ(human_bytes(1024ull << 50), "1024.0 PiB");
}

}  // namespace
}  // namespace zv::engines::bigquery

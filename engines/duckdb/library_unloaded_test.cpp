// A process where DuckDB's library cannot be found: opening DuckDB fails with
// the loader's reason, every time and without a crash, and other engines work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "engines/duckdb/adapter.h"
#include "engines/duckdb/library.h"
#include "engines/sqlite/adapter.h"
#include "testing/matchers.h"

namespace zv::engines::duckdb {
namespace {

using core::ErrorKind;
using ::testing::AllOf;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// The slash makes this a path, not a name for the loader to search for, so a DuckDB installed on
// the system cannot be picked up.
constexpr const char* kMissing = "/nonexistent/zorvantis-test/libduckdb.so";

// Runs before the first test, while no load has begun. If something had already loaded the
// library, the setter would return false and the assertion would fail.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(set_library_candidates_for_testing({kMissing})); }
};
// The initializer registers the environment before main() runs. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

core::ConnectionRequest memory(core::EngineKind engine) {
  auto profile = std::make_shared<core::ConnConfig>();
  profile->engine = engine;
  profile->database = ":memory:";
  return core::ConnectionRequest{profile, "", std::nullopt, std::nullopt};
}

// The load is tried once and its failure kept, so the repeated calls check that the stored error
// is answered again in full.
TEST(DuckDbUnloaded, OpeningAnswersTheLoadersReasonEveryTime) {
  auto adapter = make_adapter();
  const auto reason =
      ErrorIs(ErrorKind::internal,
              AllOf(HasSubstr("DuckDB could not be loaded: "),
                    HasSubstr(std::string(kMissing) + ": cannot open shared object file")));
  EXPECT_THAT(adapter->connect(memory(core::EngineKind::duckdb)), reason);
  EXPECT_THAT(adapter->test(memory(core::EngineKind::duckdb)), reason);
  EXPECT_THAT(adapter->connect(memory(core::EngineKind::duckdb)), reason);
  EXPECT_THAT(load_library(), reason);
}

// Runs a real statement, not just an open, in the same process whose DuckDB candidates lead
// nowhere.
TEST(DuckDbUnloaded, OtherEnginesStillWork) {
  auto session = sqlite::make_adapter()->connect(memory(core::EngineKind::sqlite));
  ASSERT_THAT(session, IsOk());
  EXPECT_THAT((*session)->execute("select 1", {}, 10, 0), IsOk());
}

}  // namespace
}  // namespace zv::engines::duckdb

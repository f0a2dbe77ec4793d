// The table actions of every language as the connect answer writes them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/records/schema.h"
#include "core/engine.h"
#include "core/table_actions.h"
#include "testing/peers.h"

namespace zv::app {
namespace {

// Writes one line per case, holding a label, a space and the JSON of its table actions, and
// compares the whole text with a golden file. Line order counts too, so reordering the flavor
// names fails the test just as a changed action does.
std::string actual_lines() {
  std::string out;
  for (std::string_view name : core::sql_flavor_names()) {
    const core::SqlFlavor flavor = *core::sql_flavor_from_name(name);
    out += std::string(name) + " " + to_json(core::table_actions(flavor, std::nullopt)) + "\n";
  }
  // The loop above passes no engine. Here the postgres flavor is asked again with each engine
  // named.
  for (core::EngineKind engine : {core::EngineKind::postgres, core::EngineKind::cockroachdb,
                                  core::EngineKind::redshift, core::EngineKind::greenplum}) {
    out += "postgres/" + std::string(core::engine_kind_name(engine)) + " " +
           to_json(core::table_actions(core::SqlFlavor::postgres, engine)) + "\n";
  }
  return out;
}

TEST(TableActionsJson, MatchesTheGoldenText) {
  const auto path =
      zv::testing::source_root() / "app" / "commands" / "testdata" / "table_actions.golden";
  // A file that cannot be opened leaves the golden text empty, so the comparison fails and prints
  // the actual lines.
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  const std::string actual = actual_lines();
  EXPECT_EQ(actual, golden.str()) << "actual:\n" << actual;
}

}  // namespace
}  // namespace zv::app

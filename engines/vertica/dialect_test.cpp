// The landed Vertica dialect, checked where the engine relies on it.

#include <gtest/gtest.h>

#include "core/dialect/dialect.h"

namespace zv::engines::vertica {
namespace {

const core::SqlDialect& dialect() { return core::dialect_for_engine(core::EngineKind::vertica); }

TEST(VerticaDialect, QuotesWhatNeedsIt) {
  const struct {
    std::string_view name;
    bool quoted;
  } cases[] = {{"customer_id", false}, {"Customer$1", false},  {"1abc", true},
               {"first name", true},   {"na\xC3\xAFve", true}, {"", true},
               {"Select", true},       {"INTERVALYM", true},   {"current_timestamp", true}};
  for (const auto& c : cases) EXPECT_EQ(dialect().needs_quoting(c.name), c.quoted) << c.name;
  EXPECT_EQ(dialect().quote_identifier("a\"b"), "\"a\"\"b\"");
}

TEST(VerticaDialect, FiltersAndPaging) {
  EXPECT_EQ(dialect().contains_filter("x", "p"), "CAST(x AS VARCHAR(65000)) ILIKE p ESCAPE '\\'");
  EXPECT_EQ(dialect().paging_clause("SELECT 1", true, 0, 100), "SELECT 1 LIMIT 100");
  EXPECT_EQ(dialect().paging_clause("SELECT 1", true, 200, 100), "SELECT 1 LIMIT 100 OFFSET 200");
}

}  // namespace
}  // namespace zv::engines::vertica

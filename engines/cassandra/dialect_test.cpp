// The CQL dialect the session answers with, on the cases where CQL differs
// from SQL: quoting, paging, equality on collections, single-row inserts.

#include <gtest/gtest.h>

#include "core/adapter.h"
#include "core/dialect/dialect.h"

namespace zv::engines::cassandra {
namespace {

TEST(CqlDialect, NamesPagingAndComparableTypes) {
  const core::SqlDialect& d = core::cassandra_dialect();
  EXPECT_EQ(d.flavor(), core::SqlFlavor::cql);
  core::ObjectRef t;
  t.database = "Ks";
  t.name = "t";
  EXPECT_EQ(d.qualified_table(t), "\"Ks\".\"t\"");
  EXPECT_EQ(d.qualified_name(t), "\"Ks\".t");
  EXPECT_EQ(d.quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(d.string_literal("it's"), "'it''s'");
  EXPECT_EQ(d.placeholder(1), "?");

  // The offset is dropped by the reader, so the server is asked for both.
  EXPECT_TRUE(d.paging_clause("SELECT * FROM t WHERE a = 1", false, 100, 50)
                  .ends_with("LIMIT 150 ALLOW FILTERING"));
  EXPECT_TRUE(d.paging_clause("SELECT * FROM t", false, 100, 50).ends_with("LIMIT 150"));
  EXPECT_TRUE(d.client_side_offset());

  struct Case {
    const char* type;
    bool comparable;
  } cases[] = {{"frozen<list<int>>", false}, {"counter", false},        {"vector", false},
               {"map<text, int>", false},    {"duration", false},       {"text", true},
               {"timeuuid", true},           {"vector<float, 3>", true}, {"ab", true}};
  for (const auto& c : cases) EXPECT_EQ(d.is_comparable_type(c.type), c.comparable) << c.type;
  EXPECT_EQ(d.max_insert_rows(), 1u);
  EXPECT_EQ(d.max_bind_params(), 65535u);
}

}  // namespace
}  // namespace zv::engines::cassandra

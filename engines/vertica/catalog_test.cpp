// The catalog's pure parts: relation nodes, constraint grouping, the foreign
// key built from a group, and the gone-object message.

#include "engines/vertica/catalog.h"

#include <gtest/gtest.h>

namespace zv::engines::vertica {
namespace {

TEST(VerticaCatalog, RelationNodes) {
  const auto view = relation_node("db", {"w", "VIEW", "", "s"});
  EXPECT_EQ(view.object.kind, core::ObjectKind::view);
  EXPECT_EQ(view.comment, std::nullopt);  // an empty comment is none
  EXPECT_EQ(view.row_estimate, std::nullopt);
  const auto lower = relation_node("db", {"t", "view", "about t", std::nullopt});
  EXPECT_EQ(lower.object.kind, core::ObjectKind::table);
  EXPECT_EQ(lower.comment, "about t");
  EXPECT_EQ(lower.object.schema, "");
  EXPECT_EQ(relation_node("db", {"t", std::nullopt}).object.kind, core::ObjectKind::table);
}

TEST(VerticaCatalog, ConstraintRowsGroupByTableAndName) {
  const TextRow a{"t", "c", "f", "a", "s", "u", "x", std::nullopt};
  const TextRow b{"t", "c", "f", "b", "s", "u", "y", std::nullopt};
  const TextRow check{"t",          "k",          "c",          std::nullopt,
                      std::nullopt, std::nullopt, std::nullopt, "n > 0"};
  const auto groups = group_constraint_rows({a, b, a, check});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(groups[0].reference, (std::pair<std::string, std::string>("s", "u")));
  EXPECT_EQ(groups[0].reference_columns, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(groups[0].predicate, std::nullopt);
  EXPECT_TRUE(groups[1].columns.empty());
  EXPECT_EQ(groups[1].reference, std::nullopt);
  EXPECT_EQ(groups[1].predicate, "n > 0");

  const auto fk = constraint_foreign_key("db", "sales", groups[0]);
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->name, "c");
  EXPECT_EQ(fk->source.schema, "sales");
  EXPECT_EQ(fk->source.name, "t");
  EXPECT_EQ(fk->target.schema, "s");
  EXPECT_EQ(fk->target.name, "u");
  EXPECT_EQ(fk->target_columns, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_FALSE(constraint_foreign_key("db", "sales", groups[1]));
}

TEST(VerticaCatalog, GoneObjectsAreNamedAsShown) {
  const struct {
    std::optional<std::string> schema;
    std::string name, message;
  } cases[] = {{"sales", "orders", "sales.orders no longer exists."},
               {"public", "Order", "public.\"Order\" no longer exists."},
               {std::nullopt, "t", "t no longer exists."}};
  for (const auto& c : cases) {
    const auto e = vertica_gone_error(core::ObjectRef{.kind = core::ObjectKind::table,
                                                      .database = "db",
                                                      .schema = c.schema,
                                                      .name = c.name,
                                                      .parent = std::nullopt});
    EXPECT_EQ(e.kind, core::ErrorKind::not_found);
    EXPECT_EQ(e.message, c.message);
  }
  const auto huge = vertica_gone_error(core::ObjectRef{.kind = core::ObjectKind::table,
                                                       .database = "db",
                                                       .schema = std::nullopt,
                                                       .name = std::string(1 << 20, 'x'),
                                                       .parent = std::nullopt});
  EXPECT_LT(huge.message.size(), 1000u);
  EXPECT_TRUE(huge.message.ends_with(" no longer exists.")) << huge.message.substr(0, 40);
}

}  // namespace
}  // namespace zv::engines::vertica

/*
 * Builds the same listing twice, by serialize_tree_nodes and by a Writer with
 * core::write_tree_node, and requires equal text, so neither can change its format alone.
 */
#include "app/records/answers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/json/json.h"

namespace zv::app {
namespace {

using core::ObjectKind;
using core::TreeNode;

// The listing's own writer must give exactly the text of the shared one.
TEST(TreeNodeAnswers, ListingsMatchTheSharedWriter) {
  std::vector<TreeNode> nodes;
  // Runs several kinds through the same fields; the view is the only one not expandable, so both
  // spellings of that flag occur.
  for (ObjectKind kind :
       {ObjectKind::database, ObjectKind::schema, ObjectKind::table, ObjectKind::view,
        ObjectKind::materialized_view, ObjectKind::index, ObjectKind::trigger, ObjectKind::group}) {
    nodes.push_back({{kind, "db", "public", "t", std::nullopt},
                     kind != ObjectKind::view,
                     12,
                     std::nullopt,
                     false});
  }
  // Combines quotes, a backslash, control characters and UTF-8 with an absent schema, a present
  // parent and the longest 64-bit number.
  nodes.push_back({{ObjectKind::index, "db \"x\"", std::nullopt, "i\\dx", "tab\nle"},
                   false,
                   std::numeric_limits<std::int64_t>::min(),
                   "a \"comment\"\twith\x01 controls \xc3\xa9",
                   true});
  // Empty texts must come out as empty strings; only absent ones become null.
  nodes.push_back({{ObjectKind::table, "", "", "", std::nullopt},
                   true,
                   std::numeric_limits<std::int64_t>::max(),
                   "",
                   false});
  nodes.push_back(
      {{ObjectKind::function, "db", "s", "f(int)", std::nullopt}, false, 0, std::nullopt, true});

  // Zero nodes checks the bare brackets, one node the missing comma, and the full list the commas
  // between nodes.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, nodes.size()}) {
    std::string expected;
    core::json::Writer w(expected);
    w.begin_array();
    for (std::size_t i = 0; i < count; ++i) core::write_tree_node(w, nodes[i]);
    w.end_array();
    EXPECT_EQ(serialize_tree_nodes(std::span(nodes).first(count)), expected) << count;
  }
}

}  // namespace
}  // namespace zv::app

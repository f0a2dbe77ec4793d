/*
 * Runs the explorer command bodies against a fake session that records what it is asked, so a test
 * can check both the JSON answered and whether the engine was reached. The fixture registers that
 * session as "s1" in an AppState and sends arguments through JSON text, which exercises their
 * parsing too. Tests set the fake's error before a call and read its counters afterwards.
 */
#include "app/commands/explorer.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/schema_cache.h"
#include "app/state.h"
#include "testing/fake_session.h"

namespace zv::app {
namespace {

using nlohmann::json;

class TreeSession : public testing::FakeSession {
 public:
  TreeSession() : FakeSession(server()) {}
  static core::ServerInfo server() {
    core::ServerInfo i;
    i.engine = core::EngineKind::postgres;
    return i;
  }
  // Stores a copy of the query, since the view points into a string local to the command. The
  // result is empty, so a search that ran and one that was skipped both answer "[]"; `searches` is
  // what tells them apart.
  core::Result<std::vector<core::TreeNode>> search_objects(std::string_view query,
                                                           std::uint32_t limit) override {
    searches.emplace_back(query);
    last_limit = limit;
    return std::vector<core::TreeNode>{};
  }
  core::Result<std::vector<core::TreeNode>> list_children(
      const std::optional<core::ObjectRef>&) override {
    core::TreeNode n;
    // For a schema node the schema's name sits in the name field and the schema field stays empty;
    // a table carries it in the schema field instead.
    n.object = core::ObjectRef{core::ObjectKind::schema, "app", std::nullopt, "public", std::nullopt};
    n.expandable = true;
    return std::vector<core::TreeNode>{n};
  }
  core::Result<core::TableStructure> table_structure(const core::ObjectRef& object) override {
    // Counted before the error check, so a failed read counts as well.
    ++structure_reads;
    if (structure_error) return std::unexpected(*structure_error);
    core::TableStructure s;
    s.object = object;
    // Each column tests one thing: id identifies the row, Order Date needs quoting, and total is
    // generated, so insert and update must leave it out.
    for (const char* name : {"id", "Order Date", "total"}) {
      core::ColumnInfo c;
      c.name = name;
      c.generated = std::string_view(name) == "total";
      s.columns.push_back(c);
    }
    s.row_identity = {"id"};
    return s;
  }
  std::vector<std::string> searches;
  int structure_reads = 0;
  // While set, every structure read fails with this error.
  std::optional<core::Error> structure_error;
  std::uint32_t last_limit = 0;
};

class ExplorerCommands : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so counters and cache start fresh.
  void SetUp() override {
    session = std::make_shared<TreeSession>();
    entry = std::make_shared<SessionEntry>("c1", session, nullptr, 0);
    state.insert_session("s1", entry);
  }
  // `name` is the command name that argument errors quote.
  Reply call(Reply (*body)(AppState&, const Args&), std::string_view name, const json& args) {
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    return body(state, a);
  }
  AppState state{nullptr, nullptr, nullptr};
  std::shared_ptr<TreeSession> session;
  std::shared_ptr<SessionEntry> entry;
};

TEST_F(ExplorerCommands, SearchTrimsAndBoundsTheQuery) {
  // The "closed" id is never registered, so its "[]" shows that the text is checked before the
  // session. The next two rows sit on either side of the 200-byte limit, and the last ends in an
  // ideographic space, which trimming must remove too.
  const struct {
    std::string session;
    std::string query;
    std::string searched;  // empty: the engine is not asked
  } cases[] = {
      {"closed", "   \t ", ""},
      {"s1", std::string(201, 'a'), ""},
      {"s1", std::string(200, 'a'), std::string(200, 'a')},
      {"s1", "  orders\u3000", "orders"},
  };
  for (const auto& c : cases) {
    // The cases share one session, so without this the last would still see the search of the case
    // before it.
    session->searches.clear();
    Reply r = call(search_objects_in, "search_objects", {{"sessionId", c.session}, {"query", c.query}});
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "[]");
    if (c.searched.empty()) {
      EXPECT_TRUE(session->searches.empty());
    } else {
      EXPECT_THAT(session->searches, ::testing::ElementsAre(c.searched));
      // Written as a number, not as kSearchLimit, so changing the constant fails here.
      EXPECT_EQ(session->last_limit, 50u);
    }
  }
}

TEST_F(ExplorerCommands, ListingANodeDropsTheStructuresBelowIt) {
  auto cache = structure_cache_of(entry);
  // The two tables differ in schema alone, so dropping by database or table name would remove both
  // or neither.
  const core::ObjectRef in_public{core::ObjectKind::table, "app", "public", "t", std::nullopt};
  const core::ObjectRef in_other{core::ObjectKind::table, "app", "other", "t", std::nullopt};
  cache->put_structure(in_public, {});
  cache->put_structure(in_other, {});
  Reply r = call(list_children_in, "list_children",
                 {{"sessionId", "s1"},
                  {"parent", {{"kind", "schema"}, {"database", "app"}, {"schema", nullptr}, {"name", "public"}}}});
  ASSERT_TRUE(r.ok) << r.json;
  // The parent's name, public, has to be matched against the tables' schema; the table in other
  // stays cached.
  EXPECT_EQ(cache->size(), 1u);
  // A node without a parent has no parent key; one without a schema has schema null.
  EXPECT_EQ(r.json,
            R"([{"kind":"schema","database":"app","schema":null,"name":"public","expandable":true,)"
            R"("row_estimate":null,"comment":null,"current":false}])");

  // With no parent, the remaining entry goes as well.
  ASSERT_TRUE(call(list_children_in, "list_children", {{"sessionId", "s1"}, {"parent", nullptr}}).ok);
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ExplorerCommands, QualifiedNameUsesTheSessionDialect) {
  Reply r = call(qualified_name_in, "qualified_name",
                 {{"sessionId", "s1"},
                  {"object", {{"kind", "table"}, {"database", "app"}, {"schema", "public"}, {"name", "Order"}}}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"("public.\"Order\"")");
}

TEST_F(ExplorerCommands, GenerateSqlReadsTheStructureEveryTime) {
  const json orders = {
      {"kind", "table"}, {"database", "app"}, {"schema", "public"}, {"name", "orders"}};
  auto cache = structure_cache_of(entry);
  // Placeholders are numbered through the whole statement: in update, Order Date takes $1 and the
  // id in the WHERE clause takes $2.
  const struct {
    std::string kind;
    std::string want;  // the JSON string answered
  } cases[] = {
      {"select", R"("SELECT id, \"Order Date\", total\nFROM public.orders\nLIMIT 100;")"},
      {"insert", R"("INSERT INTO public.orders (id, \"Order Date\")\nVALUES ($1, $2);")"},
      {"update", R"("UPDATE public.orders\nSET \"Order Date\" = $1\nWHERE id = $2;")"},
      {"delete", R"("DELETE FROM public.orders\nWHERE id = $1;")"},
  };
  int reads = 0;
  for (const auto& c : cases) {
    Reply r = call(generate_sql_in, "generate_sql",
                   {{"sessionId", "s1"}, {"object", orders}, {"kind", c.kind}});
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, c.want) << c.kind;
    // The count must rise by exactly one per case, though all four ask for the same table.
    EXPECT_EQ(session->structure_reads, ++reads) << "the cache is bypassed";
  }
  // The fresh reads are not stored in the cache either.
  EXPECT_EQ(cache->size(), 0u);
}

TEST_F(ExplorerCommands, GenerateSqlAnswersTheStructureErrorOrTheArgumentError) {
  const json orders = {
      {"kind", "table"}, {"database", "app"}, {"schema", "public"}, {"name", "orders"}};
  session->structure_error = core::Error::make(core::ErrorKind::not_found, "No table orders.");
  Reply failed = call(generate_sql_in, "generate_sql",
                      {{"sessionId", "s1"}, {"object", orders}, {"kind", "select"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.json, ::testing::HasSubstr("No table orders."));

  Reply bad_kind = call(generate_sql_in, "generate_sql",
                        {{"sessionId", "s1"}, {"object", orders}, {"kind", "merge"}});
  EXPECT_FALSE(bad_kind.ok);
  EXPECT_THAT(bad_kind.json,
              ::testing::HasSubstr("invalid args `kind` for command `generate_sql`"));
  // The one read is the failed select. The unknown kind was refused while the arguments were
  // unpacked, before the structure was asked for.
  EXPECT_EQ(session->structure_reads, 1);
}

}  // namespace
}  // namespace zv::app

// The catalog tree and search over chDB's own system tables, on objects the
// test makes through the front.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "core/profile/conn_config.h"
#include "engines/clickhouse/client.h"
#include "engines/clickhouse/session.h"
#include "engines/clickhouse/test_support.h"
#include "testing/catalog_json.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace zv::engines::clickhouse {
namespace {

using core::ObjectKind;

// Reduces nodes to their names, in order, so that one comparison checks both the content and the
// sorting of a list.
std::vector<std::string> names(const std::vector<core::TreeNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.object.name);
  return out;
}

TEST(ClickHouseCatalogPeer, TreeAndSearchFromTheSystemTables) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto opened = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  // The process id keeps parallel runs on one server apart. The function needs it too, since
  // functions share one server-wide namespace.
  const std::string db = "zv_cat_" + std::to_string(::getpid());
  const std::string fn = "zv_fn_" + std::to_string(::getpid());
  // `a_b` and `axb` differ only at the underscore, which LIKE reads as any single character, so
  // the pair shows whether a search escapes its text. Both views read `a_b`, so it has to be
  // created before them.
  for (const std::string& sql :
       {"CREATE DATABASE " + db + " COMMENT 'catalog test'",
        "CREATE TABLE " + db +
            ".a_b (a UInt32, b String, INDEX ix_b b TYPE bloom_filter GRANULARITY 1) ENGINE = "
            "MergeTree ORDER BY a COMMENT 'the table'",
        "CREATE TABLE " + db + ".axb (a UInt32) ENGINE = MergeTree ORDER BY a",
        "CREATE VIEW " + db + ".v AS SELECT a FROM " + db + ".a_b",
        "CREATE MATERIALIZED VIEW " + db + ".mv ENGINE = MergeTree ORDER BY a AS SELECT a FROM " +
            db + ".a_b",
        "CREATE FUNCTION " + fn + " AS (x) -> x + 1"}) {
    auto r = s.execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  auto dbs = s.list_children(std::nullopt);
  ASSERT_TRUE(dbs) << dbs.error().message;
  bool saw_current = false, saw_made = false;
  for (const auto& n : *dbs) {
    EXPECT_NE(n.object.name, "system");
    if (n.object.name == peer->database) saw_current = n.current;
    // Two tables and two views make four. The comparison is a lower bound because the materialized
    // view's own storage table is counted as well. An absent estimate compares as less than any
    // number and fails the check.
    if (n.object.name == db) saw_made = n.comment == "catalog test" && n.row_estimate >= 4;
  }
  EXPECT_TRUE(saw_current);
  EXPECT_TRUE(saw_made);

  const core::ObjectRef database{ObjectKind::database, db, std::nullopt, db, std::nullopt};
  auto children = s.list_children(database);
  ASSERT_TRUE(children) << children.error().message;
  // Tables first, then both kinds of view, each part by name, and the group last because it is
  // appended after the query's rows. `a_b` precedes `axb` since the underscore sorts before
  // lowercase letters.
  EXPECT_EQ(names(*children), (std::vector<std::string>{"a_b", "axb", "mv", "v", "functions"}));
  EXPECT_EQ((*children)[0].comment, "the table");
  EXPECT_TRUE((*children)[0].expandable);
  EXPECT_EQ((*children)[2].object.kind, ObjectKind::materialized_view);
  // A view offers nothing to expand, in contrast to the table checked above.
  EXPECT_FALSE((*children)[3].expandable);
  EXPECT_EQ((*children)[4].object.kind, ObjectKind::group);

  // The object of a returned node is passed back unchanged as the next parent, which is how a
  // caller walks down the tree.
  auto indexes = s.list_children((*children)[0].object);
  ASSERT_TRUE(indexes) << indexes.error().message;
  ASSERT_EQ(names(*indexes), (std::vector<std::string>{"ix_b"}));
  // An index carries its table's name as parent; the name of the index alone would not identify it
  // within the database.
  EXPECT_EQ((*indexes)[0].object.parent, "a_b");
  auto functions = s.list_children((*children)[4].object);
  ASSERT_TRUE(functions);
  EXPECT_NE(std::find(names(*functions).begin(), names(*functions).end(), fn),
            names(*functions).end());
  // Group names are compared exactly, so a capital letter is enough to make the group unknown.
  core::ObjectRef wrong = (*children)[4].object;
  wrong.name = "Functions";
  EXPECT_THAT(s.list_children(wrong),
              zv::testing::ErrorIs(core::ErrorKind::invalid_input, "Unknown group `Functions`."));

  auto found = s.search_objects("a_b", 50);
  ASSERT_TRUE(found) << found.error().message;
  // Finding `axb` too would mean that the underscore acted as a wildcard. The search spans all
  // databases but the system ones, so the exact list also needs a server with no other table name
  // containing `a_b`.
  EXPECT_EQ(names(*found), (std::vector<std::string>{"a_b"}));
  // As a literal percent sign this matches no table here; unescaped it would match every one.
  auto percent = s.search_objects("%", 50);
  ASSERT_TRUE(percent);
  EXPECT_TRUE(percent->empty());
  // Empty text becomes the pattern `%%`, which matches every name, so only the cap of 1000 limits
  // the result, not the 5000 asked for.
  auto many = s.search_objects("", 5000);
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_LE(many->size(), 1000u);
  for (std::size_t i = 0; i < many->size(); ++i) {
    // The materialized view created above keeps its data in a table with such a name, so the
    // filter has something to hide.
    EXPECT_FALSE((*many)[i].object.name.starts_with(".inner")) << (*many)[i].object.name;
    if (i > 0) {
      // ClickHouse's `length` counts bytes, as `size()` does, so the two orders agree for names
      // outside ASCII too.
      EXPECT_LE((*many)[i - 1].object.name.size(), (*many)[i].object.name.size())
          << "shortest names first";
    }
  }

  // The system database is listed only where it is the connection's own.
  auto in_system_request = peer->request();
  // The request holds its profile by pointer, so the database is changed on a copy and the profile
  // that the peer's request points to stays as it was.
  auto profile = std::make_shared<core::ConnConfig>(*in_system_request.profile);
  profile->database = "system";
  in_system_request.profile = profile;
  auto in_system = ClickHouseSession::open(in_system_request);
  ASSERT_TRUE(in_system) << in_system.error().message;
  auto system_dbs = (*in_system)->list_children(std::nullopt);
  ASSERT_TRUE(system_dbs) << system_dbs.error().message;
  std::vector<std::string> system_like;
  for (const auto& n : *system_dbs)
    if (n.object.name == "system" || n.object.name == "INFORMATION_SCHEMA" ||
        n.object.name == "information_schema")
      system_like.push_back(n.object.name + (n.current ? " (current)" : ""));
  // Only the current database is let back in; both spellings of the information schema stay
  // hidden.
  EXPECT_EQ(system_like, std::vector<std::string>{"system (current)"});

  // Dropping the database would leave the function behind, since it does not live in one.
  ASSERT_TRUE(s.execute("DROP FUNCTION " + fn, {}, 10, 0));
  ASSERT_TRUE(s.execute("DROP DATABASE " + db, {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::clickhouse

namespace zv::engines::clickhouse {
namespace {

TEST(ClickHouseCatalogPeer, StructureKeysDefinitionsAndModel) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto opened = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  const std::string db = "zv_struct_" + std::to_string(::getpid());
  // Each column stands for one case: a key column, a plain one, a computed one, an aggregate
  // state, a nullable type inside a wrapper, and a default. The primary key is a shorter prefix of
  // the sorting key, so the two can be told apart in the index list.
  for (const std::string& sql :
       {"CREATE DATABASE " + db,
        "CREATE TABLE " + db +
            ".t (a UInt32, b String, m UInt64 MATERIALIZED a * 2, agg AggregateFunction(sum, "
            "UInt64), lc LowCardinality(Nullable(String)), d Decimal(10, 2) DEFAULT 1, INDEX ix b "
            "TYPE bloom_filter GRANULARITY 2) ENGINE = AggregatingMergeTree PRIMARY KEY (a) "
            "ORDER BY (a, b)",
        "CREATE VIEW " + db + ".v AS SELECT a FROM " + db + ".t"}) {
    auto r = s.execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  const core::ObjectRef t{core::ObjectKind::table, db, std::nullopt, "t", std::nullopt};
  auto st = s.table_structure(t);
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(st->columns.size(), 6u);
  EXPECT_TRUE(st->columns[0].primary_key);
  // The server computes a MATERIALIZED column and refuses values for it on insert. It is therefore
  // generated and closed to editing, and its expression is not passed off as a default.
  EXPECT_TRUE(st->columns[2].generated);
  EXPECT_FALSE(st->columns[2].editable);
  EXPECT_FALSE(st->columns[2].default_value);
  // An aggregate state is binary data with no readable literal, so the column needs a display form
  // and cannot be edited.
  EXPECT_TRUE(st->columns[3].display);
  EXPECT_FALSE(st->columns[3].editable);
  // The nullability sits inside `LowCardinality(...)`; looking only at the outermost type would
  // miss it.
  EXPECT_TRUE(st->columns[4].nullable);
  EXPECT_EQ(st->columns[5].default_value, "1");
  EXPECT_TRUE(st->columns[5].numeric);
  // Both keys are reported as index entries ahead of the one real skip index, which makes three.
  ASSERT_EQ(st->indexes.size(), 3u);
  EXPECT_EQ(st->indexes[0].name, "primary key");
  EXPECT_EQ(st->indexes[0].definition, "PRIMARY KEY (a)");
  EXPECT_EQ(st->indexes[1].name, "sorting key");
  EXPECT_EQ(st->indexes[1].definition, "ORDER BY (a, b)");
  EXPECT_EQ(st->indexes[2].definition, "INDEX ix b TYPE bloom_filter GRANULARITY 2");
  ASSERT_TRUE(st->size);

  auto ddl = s.table_ddl(t);
  ASSERT_TRUE(ddl) << ddl.error().message;
  // Exactly one semicolon and one line feed end the definition, whether or not the server's text
  // had its own.
  EXPECT_TRUE(ddl->ends_with(";\n")) << *ddl;
  EXPECT_FALSE(ddl->ends_with(";;\n"));
  const core::ObjectRef database{core::ObjectKind::database, db, std::nullopt, db, std::nullopt};
  EXPECT_THAT(s.table_ddl(database), zv::testing::ErrorIs(core::ErrorKind::invalid_input,
                                                          "This object has no definition."));
  const core::ObjectRef v{core::ObjectKind::view, db, std::nullopt, "v", std::nullopt};
  auto count = s.row_count(v);
  ASSERT_TRUE(count);
  // Counting a view succeeds but gives an unknown count, so callers must look at `known` before
  // using the number.
  EXPECT_FALSE(count->known);
  auto deps = s.object_dependencies(v);
  ASSERT_TRUE(deps) << deps.error().message;
  ASSERT_EQ(deps->uses.size(), 1u);
  EXPECT_EQ(deps->uses[0].object.name, "t");
  EXPECT_EQ(deps->uses[0].relation, "reads");
  const core::ObjectRef gone{core::ObjectKind::table, db, std::nullopt, "gone", std::nullopt};
  // A table that does not exist has to give this error rather than an empty structure.
  EXPECT_THAT(s.table_structure(gone),
              zv::testing::ErrorIs(core::ErrorKind::not_found, db + ".gone no longer exists."));

  auto model = s.schema_model(db, std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  // The model holds views next to tables, `t` before `v`.
  ASSERT_EQ(model->tables.size(), 2u);
  EXPECT_EQ(model->tables[0].object.name, "t");
  EXPECT_TRUE(model->tables[0].columns[4].nullable);
  EXPECT_EQ(model->tables[1].object.kind, core::ObjectKind::view);
  EXPECT_FALSE(model->truncated);

  // Explain names the skip index the server used for the filter.
  for (const std::string& sql :
       {"CREATE TABLE " + db +
            ".s (a UInt32, b String, INDEX ix_s b TYPE set(100) GRANULARITY 1) ENGINE = MergeTree "
            "ORDER BY a SETTINGS index_granularity = 8",
        "INSERT INTO " + db +
            ".s SELECT number, concat('x', toString(number)) FROM numbers(200)"}) {
    auto r = s.execute(sql, {}, 10, 0);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The trailing semicolon is deliberate input: explaining has to cope with a statement typed that
  // way. The value `x5` fills the `{b:String}` placeholder.
  auto plan = s.explain("SELECT a FROM " + db + ".s WHERE b = {b:String};", {"x5"}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(plan->plan);
  // Searches the properties, the detail and then the children of a node, so the index may be named
  // at any depth of the plan. The lambda calls itself, which needs a declared `std::function`
  // type; with `auto` it could not refer to its own name.
  const std::function<bool(const core::PlanNode&)> names_index = [&](const core::PlanNode& n) {
    for (const auto& [key, value] : n.props)
      if (value.find("ix_s") != std::string::npos) return true;
    if (n.detail && n.detail->find("ix_s") != std::string::npos) return true;
    return std::any_of(n.children.begin(), n.children.end(), names_index);
  };
  EXPECT_TRUE(names_index(*plan->plan)) << plan->raw;
  ASSERT_TRUE(s.execute("DROP DATABASE " + db, {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::clickhouse

namespace zv::engines::clickhouse {
namespace {

// Undoes URL encoding: `a%5Fb` becomes `a_b`. A percent sign with fewer than two characters after
// it is copied as it stands, and a plus sign is not turned into a space. Two characters that are
// not hexadecimal make `std::stoi` throw.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Every statement of the golden file, with its parameters and settings as
// the catalog sends them, runs on chDB: none misspells a column or a table.
TEST(ClickHouseCatalogPeer, GoldenStatementsRunOnTheServer) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto client = ClickHouseClient::build(peer->request());
  ASSERT_TRUE(client) << client.error().message;
  // A block of this file is a "# " title, the statement on a single line, then indented
  // `key=value` lines, and a blank line that ends it.
  const std::string golden =
      zv::testing::read_file(zv::testing::source_root() / "engines" / "clickhouse" / "testdata" /
                             "catalog_statements.txt");
  std::istringstream in(golden);
  std::string line, what;
  std::optional<std::string> sql;
  QueryOptions options;
  int ran = 0;
  // Runs the collected block and clears it. Without a pending statement it does nothing, so
  // repeated blank lines do no harm, and resetting the options keeps one block's parameters out of
  // the next.
  const auto run = [&] {
    if (!sql) return;
    auto r = (*client)->query_text_rows(*sql, options);
    EXPECT_TRUE(r) << what << ": " << *sql << ": " << r.error().message;
    ++ran;
    sql.reset();
    options = {};
  };
  while (std::getline(in, line)) {
    if (line.starts_with("# ")) {
      what = line.substr(2);
    } else if (line.starts_with("  ")) {
      // The key starts after the two spaces and ends at the first equals sign. In `
      // param_db=zv_test` that sign is at position 10, so the key is the 8 characters `param_db`,
      // and the parameter's name is what follows the sixth: `db`.
      const std::size_t eq = line.find('=');
      const std::string key = line.substr(2, eq - 2), value = percent_decoded(line.substr(eq + 1));
      // Of the recorded keys, only the two settings and the parameters are used; others, such as
      // `session_id`, are passed over.
      if (key == "readonly") options.readonly = value == "2";
      if (key == "max_execution_time") options.max_execution_time = std::stoul(value);
      if (key.starts_with("param_")) options.params.push_back({key.substr(6), value});
    } else if (line.empty()) {
      run();
    } else {
      // Each such line replaces the previous one, so a statement has to fit on one line of the
      // file.
      sql = line;
    }
  }
  // Covers a last block that no blank line follows.
  run();
  // A lower bound, so that an empty or misread file cannot pass by running nothing.
  EXPECT_GE(ran, 20);
}

}  // namespace
}  // namespace zv::engines::clickhouse

namespace zv::engines::clickhouse {
namespace {

TEST(ClickHouseCatalogPeer, SchemaModelOfAWideDatabaseStopsAt2000Tables) {
  const auto peer = ClickHousePeer::from_env();
  ZV_REQUIRE_CLICKHOUSE(peer);
  auto opened = ClickHouseSession::open(peer->request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  const std::string db = "zv_wide_" + std::to_string(::getpid());
  ASSERT_TRUE(s.execute("CREATE DATABASE " + db, {}, 10, 0));
  // The tables are made outside any session: a session's statements wait for
  // each other, and on a busy machine one still in chDB's DDL lock turns the
  // next into "session is locked" past the engine's retries.
  constexpr int kTables = 2500, kWorkers = 4;
  // Each worker writes only to its own slot, so no lock is needed; the slots are read after the
  // threads are joined.
  std::vector<std::string> failures(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      auto mine = ClickHouseClient::build(peer->request());
      if (!mine) {
        failures[w] = mine.error().message;
        return;
      }
      // Workers step by their number: worker 1 makes tables 1, 5, 9 and so on, so together they
      // cover each index once. A worker stops at its first failure and keeps that message.
      for (int i = w; i < kTables && failures[w].empty(); i += kWorkers) {
        // Starting at 10000 gives all names five digits, so sorting by text is sorting by number.
        // With bare indexes `t10` would come before `t2`, and the last name expected below would
        // be wrong.
        auto r = (*mine)->query_text_rows(
            "CREATE TABLE " + db + ".t" + std::to_string(10000 + i) + " (a UInt8) ENGINE = Memory",
            {});
        if (!r) failures[w] = r.error().message;
      }
    });
  }
  // Joining comes before the checks because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the program.
  for (auto& t : workers) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");
  auto model = s.schema_model(db, std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->tables.size(), 2000u);
  // 2500 tables exist and 2000 are returned, so the model must say that it was cut.
  EXPECT_TRUE(model->truncated);
  EXPECT_EQ(model->tables.front().object.name, "t10000");
  // The cut follows name order: the first 2000 names run from `t10000` to `t11999`.
  EXPECT_EQ(model->tables.back().object.name, "t11999");
  ASSERT_TRUE(s.execute("DROP DATABASE " + db, {}, 10, 0));
}

}  // namespace
}  // namespace zv::engines::clickhouse

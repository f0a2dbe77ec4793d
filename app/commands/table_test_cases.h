#pragma once

// The grid commands' cases that every SQL engine must pass, run against one
// fixture table through the command bodies. Each engine's test makes the
// fixture with its own SQL and calls these.
//
// Fixture `grid_t`: primary key (a integer, b text), `note` nullable text,
// `doc` json, `bin` binary, `big` text; 2,000 rows with a from 1 to 2000 and
// b "k"; row a=1 has a 100-byte `bin` and a 300,000-byte `big`, rows with an
// even a have a NULL note. Table `grid_nokey` (x integer, j json) has no key.

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/table.h"

namespace zv::app::table_cases {

using nlohmann::json;

struct Caller {
  TableEnv* env = nullptr;
  std::string session;
  json table;  // the fixture's ObjectRef

  json call(Reply (*body)(TableEnv&, const Args&), std::string_view name, json args) const {
    args["sessionId"] = session;
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    Reply r = body(*env, a);
    json out = json::parse(r.json);
    if (!r.ok) out = json{{"failed", true}, {"error", out}};
    return out;
  }
  json page(json extra) const {
    json request = {{"object", table}, {"offset", 0}, {"limit", 50}};
    for (auto& [k, v] : extra.items()) request[k] = v;
    return call(table_page_in, "table_page", {{"request", request}});
  }
  json count(json rows) const {
    return call(row_count_in, "row_count", {{"object", table}, {"rows", rows}});
  }
  json key(int a) const { return json::array({{{"column", "a"}, {"value", std::to_string(a)}}, {{"column", "b"}, {"value", "k"}}}); }
};

inline std::string message(const json& answer) {
  return answer.contains("error") ? answer["error"].value("message", "") : "";
}

inline void pages(const Caller& c) {
  EXPECT_EQ(c.page({{"limit", 0}})["rows"].size(), 1u);
  json big = c.page({{"limit", 100000}});
  EXPECT_EQ(big["rows"].size(), 2000u);  // the whole table; the 5,000 cap is the fake's case
  EXPECT_FALSE(big["has_more"]);

  // Exactly page-size rows left: no more; one row more: more.
  json last = c.page({{"offset", 1990}, {"limit", 10}});
  EXPECT_EQ(last["rows"].size(), 10u);
  EXPECT_FALSE(last["has_more"]);
  json before = c.page({{"offset", 1989}, {"limit", 10}});
  EXPECT_TRUE(before["has_more"]);
  EXPECT_EQ(before["offset"], 1989);

  json past = c.page({{"offset", 5000}});
  EXPECT_TRUE(past["rows"].empty());
  EXPECT_FALSE(past["has_more"]);
  EXPECT_EQ(past["columns"].size(), 6u);

  EXPECT_EQ(message(c.page({{"sort", {{"column", "x"}, {"descending", false}}}})), "Unknown sort column `x`.");
  json index = c.table;
  index["kind"] = "index";
  json refused = c.call(table_page_in, "table_page",
                        {{"request", {{"object", index}, {"offset", 0}, {"limit", 5}}}});
  EXPECT_EQ(message(refused), "Only tables and views have data.");

  // Sorted by the key without a sort; row 1 carries the large values.
  json first = c.page({{"limit", 1}});
  ASSERT_EQ(first["rows"].size(), 1u);
  const json& row = first["rows"][0];
  EXPECT_EQ(row[5]["kind"], "text");
  EXPECT_EQ(row[5]["value"].get<std::string>().size(), 262144u);
  EXPECT_EQ(row[5]["truncated"], true);
  EXPECT_EQ(row[4]["kind"], "binary");
  EXPECT_EQ(row[4]["length"], 100);
  EXPECT_EQ(row[4]["head_hex"].get<std::string>().size(), 64u);

  // Sort and filter together.
  json sorted = c.page({{"sort", {{"column", "a"}, {"descending", true}}},
                        {"conditions", {{{"column", "a"}, {"op", "lte"}, {"value", "10"}}}},
                        {"limit", 3}});
  ASSERT_EQ(sorted["rows"].size(), 3u);
  EXPECT_EQ(sorted["rows"][0][0]["value"], "10");
  EXPECT_TRUE(sorted["has_more"]);
}

inline void counts(const Caller& c) {
  json all = c.count(json::object());
  EXPECT_EQ(all["count"], 2000);
  EXPECT_EQ(all["exact"], true);
  json nulls = c.count({{"matches", {{{"column", "note"}, {"value", nullptr}}}}});
  EXPECT_EQ(nulls["count"], 1000);
  json blank = c.count({{"filter", "   "}, {"searches", {{{"column", "note"}, {"contains", ""}}}}});
  EXPECT_EQ(blank["count"], 2000);
  EXPECT_EQ(message(c.count({{"filter", "a = 1; drop table grid_t"}})),
            "The filter must be a single expression without `;`.");
}

inline void cells(const Caller& c, const std::string& folder) {
  json cell = c.call(cell_value_in, "cell_value", {{"object", c.table}, {"key", c.key(1)}, {"column", "big"}});
  EXPECT_EQ(cell["value"].get<std::string>().size(), 300000u);
  EXPECT_FALSE(cell.contains("truncated") && cell["truncated"] == true);

  const std::string path = folder + "/bin.out";
  json saved = c.call(save_cell_in, "save_cell",
                      {{"object", c.table}, {"key", c.key(1)}, {"column", "bin"}, {"path", path}});
  EXPECT_EQ(saved, 100);
  json null_saved = c.call(save_cell_in, "save_cell",
                           {{"object", c.table}, {"key", c.key(2)}, {"column", "note"}, {"path", folder + "/null.out"}});
  EXPECT_EQ(null_saved, 0);

  json gone = c.call(cell_value_in, "cell_value", {{"object", c.table}, {"key", c.key(99999)}, {"column", "a"}});
  EXPECT_EQ(message(gone), "The row changed or is no longer unique. Reload the data.");
  // A partial key that matches every row.
  json partial = c.call(cell_value_in, "cell_value",
                        {{"object", c.table}, {"key", {{{"column", "b"}, {"value", "k"}}}}, {"column", "a"}});
  EXPECT_EQ(message(partial), "The row changed or is no longer unique. Reload the data.");
  json relative = c.call(save_cell_in, "save_cell",
                         {{"object", c.table}, {"key", c.key(1)}, {"column", "a"}, {"path", "out.bin"}});
  EXPECT_EQ(message(relative), "Choose a file with the file dialog.");
}

inline void edits(const Caller& c) {
  json changes = json::array({
      {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "5001"}}, {{"column", "b"}, {"value", "k"}}}}},
      {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "5002"}}, {{"column", "b"}, {"value", "k"}}}}},
      {{"op", "update"}, {"key", c.key(3)}, {"values", {{{"column", "note"}, {"value", "it's"}}}}},
      {{"op", "delete"}, {"key", c.key(4)}},
      {{"op", "delete"}, {"key", c.key(6)}},
      {{"op", "delete"}, {"key", c.key(8)}},
  });
  json done = c.call(apply_changes_in, "apply_changes", {{"object", c.table}, {"changes", changes}});
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(done["value"]["inserted"], 2);
  EXPECT_EQ(done["value"]["updated"], 1);
  EXPECT_EQ(done["value"]["deleted"], 3);
  EXPECT_EQ(c.count(json::object())["count"], 1999);

  json preview = c.call(preview_changes_in, "preview_changes",
                        {{"object", c.table}, {"changes", {changes[2]}}});
  ASSERT_TRUE(preview.is_string()) << preview.dump();
  const std::string text = preview.get<std::string>();
  EXPECT_EQ(text.find(";\n"), text.size() - 2) << text;

  // A key that no longer matches fails the whole batch.
  json stale = json::array({
      {{"op", "insert"}, {"values", {{{"column", "a"}, {"value", "6001"}}, {{"column", "b"}, {"value", "k"}}}}},
      {{"op", "delete"}, {"key", c.key(4)}},
  });
  json failed = c.call(apply_changes_in, "apply_changes", {{"object", c.table}, {"changes", stale}});
  EXPECT_EQ(failed["error"]["kind"], "constraint") << failed.dump();
  EXPECT_EQ(c.count(json::object())["count"], 1999);
  // The detail names the change the save stopped at, for the grid to mark its row.
  const json& detail = failed["error"]["detail"];
  EXPECT_TRUE(detail.is_string() && detail.get<std::string>().starts_with("Change 2 of 2 failed (delete "))
      << failed.dump();

  json none = c.call(preview_changes_in, "preview_changes", {{"object", c.table}, {"changes", json::array()}});
  EXPECT_EQ(message(none), "Between 1 and 10000 changes can be saved at once.");
}

inline void structure(const Caller& c, const std::string& add_column_sql,
                      const std::function<void(const std::string&)>& run, const json& nokey_full_row) {
  json s = c.call(table_structure_in, "table_structure", {{"object", c.table}});
  EXPECT_EQ(s["row_identity"], json::array({"a", "b"})) << s.dump();
  EXPECT_EQ(s["columns"].size(), 6u);
  // Cached now: an outside change shows only after the next table_structure.
  c.page({{"limit", 1}});
  run(add_column_sql);
  EXPECT_EQ(c.page({{"limit", 1}})["columns"].size(), 6u);
  c.call(table_structure_in, "table_structure", {{"object", c.table}});
  EXPECT_EQ(c.page({{"limit", 1}})["columns"].size(), 7u);

  json nokey = c.table;
  nokey["name"] = "grid_nokey";
  json n = c.call(table_structure_in, "table_structure", {{"object", nokey}});
  EXPECT_TRUE(n["row_identity"].empty());
  EXPECT_EQ(n["full_row_key"], nokey_full_row) << n.dump();

  EXPECT_EQ(c.call(key_roles_in, "key_roles", {{"object", c.table}}), json::array());
  json ddl = c.call(table_ddl_in, "table_ddl", {{"object", c.table}});
  ASSERT_TRUE(ddl.is_string()) << ddl.dump();
  EXPECT_NE(ddl.get<std::string>().find("grid_t"), std::string::npos);
}

}  // namespace zv::app::table_cases

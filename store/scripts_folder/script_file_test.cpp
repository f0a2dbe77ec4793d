#include "store/scripts_folder/script_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"

namespace zv::store::scripts_folder {
namespace {

TEST(ScriptFileTest, SanitizeFileStem) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"Orders", "Orders"},
      {"CON", "CON_"},
      {"con", "con_"},
      {"lpt1.backup", "lpt1_.backup"},
      {"con .x", "con_ .x"},
      {"COM9", "COM9_"},
      {"com0", "com0"},
      {"lpt0", "lpt0"},
      {"console", "console"},
      {"..hidden", "hidden"},
      {"   ", "untitled"},
      {"...", "untitled"},
      {"", "untitled"},
      {"a/b", "a_b"},
      {"Daily: totals", "Daily_ totals"},
      {"q\"*<>?\\|", "q_______"},
      {"tab\there", "tab_here"},
      {"report.", "report"},
      {"report. . ", "report"},
      {"\u00A0 spaced \u3000", "spaced"},
      {"caf\u00e9", "caf\u00e9"},
      {"c\u0085d", "c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_stem(c.in), c.out) << c.in;

  // 150 characters keep their first 100, two-byte letters counted once.
  const std::string long_name(150, 'x');
  EXPECT_EQ(sanitize_file_stem(long_name), std::string(100, 'x'));
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\u00e9";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  EXPECT_EQ(sanitize_file_stem(accents), hundred);
}

TEST(ScriptFileTest, FolderSegmentsAndPaths) {
  using Levels = std::vector<std::string>;
  EXPECT_EQ(folder_segments(std::string("a//b/ ")), (Levels{"a", "b"}));
  EXPECT_EQ(folder_segments(std::string(".")), (Levels{"untitled"}));
  EXPECT_EQ(folder_segments(std::string(" / ")), Levels{});
  EXPECT_EQ(folder_segments(std::nullopt), Levels{});
  EXPECT_EQ(script_file_path("Daily: totals", std::string("Reports / 2024")),
            "Reports/2024/Daily_ totals.sql");
  EXPECT_EQ(script_file_path("CON", std::nullopt), "CON_.sql");
  EXPECT_EQ(path_stem("a/b/Orders (2).SQL"), "Orders (2)");
  EXPECT_EQ(path_dir("a/b/x.sql"), "a/b");
  EXPECT_EQ(path_dir("x.sql"), "");
}

TEST(ScriptFileTest, CopySuffixAndNameMatch) {
  const struct {
    std::string_view text;
    bool ok;
  } suffixes[] = {{"", true},       {" (12)", true}, {" (2)", true},    {" ()", false},
                  {" (2a)", false}, {"(2)", false},  {" (2) x", false}, {" (2))", false}};
  for (const auto& c : suffixes) EXPECT_EQ(is_copy_suffix(c.text), c.ok) << c.text;

  const struct {
    std::string_view stem, name;
    bool ok;
  } names[] = {
      {"Orders", "Orders", true},
      {"orders", "Orders", true},
      {"Orders (2)", "Orders", true},
      {"Orders2", "Orders", false},
      {"Order", "Orders", false},
      {"a_b", "a/b", true},
      {"CON_", "CON", true},
      {"CON", "CON", false},
      {"Caf\u00e9", "caf\u00e9", true},
      {"CAF\u00c9", "caf\u00e9", false},
  };
  for (const auto& c : names) EXPECT_EQ(stem_matches_name(c.stem, c.name), c.ok) << c.stem;

  EXPECT_TRUE(dir_matches_folder("reports/2024", std::string("Reports / 2024")));
  EXPECT_TRUE(dir_matches_folder("", std::nullopt));
  EXPECT_TRUE(dir_matches_folder("", std::string(" / ")));
  EXPECT_FALSE(dir_matches_folder("", std::string("a")));
  EXPECT_FALSE(dir_matches_folder("a", std::nullopt));
}

SavedScript script(std::string name, std::string sql) {
  SavedScript s;
  s.id = "id-1";
  s.name = std::move(name);
  s.sql = std::move(sql);
  return s;
}

TEST(ScriptFileTest, RenderWritesOnlyWhatThePathCannotTell) {
  SavedScript plain = script("Orders", "SELECT 1;\n");
  EXPECT_EQ(render_script_file(plain, std::nullopt, "Orders.sql"), "SELECT 1;\n");
  EXPECT_EQ(render_script_file(plain, std::nullopt, "Orders (2).sql"), "SELECT 1;\n");
  // Letter case differs: the name goes into the header.
  EXPECT_EQ(render_script_file(plain, std::nullopt, "orders.sql"),
            "-- zorvantis: {\"name\":\"Orders\"}\nSELECT 1;\n");

  SavedScript slash = script("a/b", "x");
  EXPECT_EQ(render_script_file(slash, std::nullopt, "a_b.sql"),
            "-- zorvantis: {\"name\":\"a/b\"}\nx");

  SavedScript full = script("Daily: totals", "q");
  full.folder = "Reports / 2024";
  full.tags = {"daily", "\u00e9t\u00e9 \"q\""};
  full.pinned = true;
  EXPECT_EQ(render_script_file(full, std::string("prod"), "Reports/2024/Daily_ totals.sql"),
            "-- zorvantis: {\"name\":\"Daily: totals\",\"tags\":[\"daily\","
            "\"\u00e9t\u00e9 \\\"q\\\"\"],\"pinned\":true,\"connection\":\"prod\"}\nq");

  SavedScript tidy = script("x", "q");
  tidy.folder = "a//b/ ";
  tidy.tags = {"daily"};
  tidy.pinned = true;
  EXPECT_EQ(render_script_file(tidy, std::nullopt, "a/b/x.sql"),
            "-- zorvantis: {\"tags\":[\"daily\"],\"pinned\":true}\nq");
}

TEST(ScriptFileTest, ParseHeaderLines) {
  const struct {
    std::string_view text;
    bool header;  // the first line was taken as a header
    std::string_view body;
  } cases[] = {
      {"SELECT 1", false, "SELECT 1"},
      {"-- zorvantis: {}\nSELECT 1", true, "SELECT 1"},
      {"-- zorvantis: {\"pinned\":true}", true, ""},
      {"-- zorvantis: {\"pinned\":true}\r\nA\r\nB", true, "A\r\nB"},
      {"-- zorvantis: {\"pinned\":true}  \nA", true, "A"},
      {"-- zorvantis: {\"pinned\":true} x\nA", false, "-- zorvantis: {\"pinned\":true} x\nA"},
      {"-- zorvantis: {\"pinned\":tru\nA", false, "-- zorvantis: {\"pinned\":tru\nA"},
      {"-- zorvantis: {\"pinned\":1}\nA", false, "-- zorvantis: {\"pinned\":1}\nA"},
      {"-- zorvantis: {\"name\":\"a\",\"name\":\"b\"}\nA", false,
       "-- zorvantis: {\"name\":\"a\",\"name\":\"b\"}\nA"},
      {"-- zorvantis: {\"tags\":null}\nA", false, "-- zorvantis: {\"tags\":null}\nA"},
      {"-- zorvantis: []\nA", false, "-- zorvantis: []\nA"},
      {"-- Zorvantis: {}\nA", false, "-- Zorvantis: {}\nA"},
      {"-- zorvantis:{}\nA", false, "-- zorvantis:{}\nA"},
      {"-- zorvantis: {\"name\":null,\"other\":[1],\"other\":2}\nA", true, "A"},
  };
  for (const auto& c : cases) {
    ParsedFile p = parse_script_file(c.text);
    EXPECT_EQ(p.body, c.body) << c.text;
    if (!c.header) {
      EXPECT_EQ(p.header, Header{}) << c.text;
    }
  }
  ParsedFile p = parse_script_file(
      "-- zorvantis: {\"name\":\"Orders\",\"folder\":\"a\",\"tags\":[\"t\"],\"pinned\":true,"
      "\"connection\":\"prod\"}\nSELECT 1");
  EXPECT_EQ(p.header, (Header{"Orders", "a", {"t"}, true, "prod"}));
  EXPECT_EQ(p.body, "SELECT 1");
}

TEST(ScriptFileTest, FieldsFromFile) {
  const std::map<std::string, std::string> connections = {
      {"c2", "prod"}, {"c1", "prod"}, {"c3", "dev"}};
  Header named;
  named.name = "Orders";
  // A copy keeps the header's name; a file renamed on disk takes the new name.
  EXPECT_EQ(script_fields_from_file("Orders (2).sql", named, "q", connections).name, "Orders");
  EXPECT_EQ(script_fields_from_file("Orders (2).sql", Header{}, "q", connections).name,
            "Orders (2)");
  EXPECT_EQ(script_fields_from_file("Sales.sql", named, "q", connections).name, "Sales");
  EXPECT_EQ(script_fields_from_file(" .sql", Header{}, "q", connections).name, "untitled");

  Header foldered;
  foldered.folder = "Reports / 2024";
  foldered.connection = "prod";
  ScriptFields f = script_fields_from_file("reports/2024/x.sql", foldered, "q", connections);
  EXPECT_EQ(f.folder, "Reports / 2024");
  EXPECT_EQ(f.connection_id, "c1");
  // Moved to another folder on disk: the directory wins.
  EXPECT_EQ(script_fields_from_file("archive/x.sql", foldered, "q", connections).folder, "archive");
  EXPECT_EQ(script_fields_from_file("x.sql", foldered, "q", connections).folder, std::nullopt);
  Header unknown;
  unknown.connection = "Prod";
  EXPECT_EQ(script_fields_from_file("x.sql", unknown, "q", connections).connection_id,
            std::nullopt);

  // What render writes reads back as the same script.
  SavedScript s;
  s.name = "a/b";
  s.folder = "Q1: plan";
  s.tags = {"daily"};
  s.pinned = true;
  s.connection_id = "c3";
  s.sql = "SELECT 1;\r\n";
  const std::string rel = script_file_path(s.name, s.folder);
  ParsedFile p = parse_script_file(render_script_file(s, std::string("dev"), rel));
  EXPECT_EQ(script_fields_from_file(rel, p.header, p.body, connections),
            (ScriptFields{"a/b", "Q1: plan", {"daily"}, true, "c3", "SELECT 1;\r\n"}));
}

TEST(ScriptFileTest, FingerprintsAndLowerCase) {
  EXPECT_EQ(text_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(text_fingerprint("a"), "af63dc4c8601ec8c");
  SavedScript a = script("Orders", "q");
  SavedScript b = a;
  b.id = "other";
  b.updated_at = 99;
  EXPECT_EQ(script_fingerprint(a), script_fingerprint(b));
  b.pinned = true;
  EXPECT_NE(script_fingerprint(a), script_fingerprint(b));
  SavedScript c = a;
  c.folder = "";
  EXPECT_NE(script_fingerprint(a), script_fingerprint(c));

  EXPECT_EQ(lower_path("Reports/ORDERS.SQL"), "reports/orders.sql");
  EXPECT_EQ(lower_path("\u00c9T\u00c9/\u0130.sql"), "\u00e9t\u00e9/i\u0307.sql");
  EXPECT_EQ(lower_path("\u03a3\u0399\u03a3"), "\u03c3\u03b9\u03c2");
}

}  // namespace
}  // namespace zv::store::scripts_folder

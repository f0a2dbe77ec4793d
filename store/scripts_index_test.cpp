#include "store/scripts_index.h"

#include <gtest/gtest.h>

namespace zv::store {
namespace {

core::json::Read<ScriptsIndex> read(std::string_view text) {
  return ScriptsIndex::from_value(core::json::parse(text).value());
}

constexpr const char* kEntry = R"({"path":"reports/q1.sql","file":"f","script":"s","len":3,"mtime":-1})";

TEST(ScriptsIndex, ReadsBothFormsAndRefusesMalformedEntries) {
  EXPECT_EQ(read("{}").value(), ScriptsIndex{});
  EXPECT_EQ(read("[]").value(), ScriptsIndex{});
  const ScriptsIndex want{"/home/u/sql", {{"id1", {"reports/q1.sql", "f", "s", 3, -1}}}};
  EXPECT_EQ(read(std::string(R"({"root":"/home/u/sql","entries":{"id1":)") + kEntry + "}}").value(), want);
  EXPECT_EQ(read(R"(["/home/u/sql",{"id1":["reports/q1.sql","f","s",3,-1]}])").value(), want);
  EXPECT_TRUE(read(R"({"entries":{"a":{"path":"x.sql","file":"f","script":"s","len":0,"mtime":0,"new":1}}})").has_value());

  for (const char* bad : {
           R"({"entries":{"a":{"path":"x.sql","file":"f","script":"s","len":0}}})",
           R"({"entries":{"a":{"path":"x.sql","file":"f","script":"s","len":-1,"mtime":0}}})",
           R"({"entries":{"a":{"path":"x.sql","file":"f","script":"s","len":1.5,"mtime":0}}})",
           R"({"entries":{"a":["x.sql","f","s",0]}})",
           R"({"entries":{"a":["x.sql","f","s",0,0,0]}})",
           R"({"root":"r","root":"s"})",
           R"(["r",{},3])",
           R"("text")",
       }) {
    EXPECT_FALSE(read(bad).has_value()) << bad;
  }
}

TEST(ScriptsIndex, PathsThatLeaveTheFolderMakeTheIndexUnreadable) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"a.sql", true},          {"dir/sub/a.sql", true}, {"..a.sql", true},
      {"", false},              {"/etc/passwd", false},  {"../a.sql", false},
      {"dir/../../a.sql", false}, {"./a.sql", false},    {"dir//a.sql", false},
      {"dir/", false},          {"dir\\a.sql", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_contained_relative_path(c.path), c.ok) << c.path;
    ScriptsIndex idx{"/r", {{"id", {c.path, "f", "s", 1, 1}}}};
    EXPECT_EQ(ScriptsIndex::from_value(idx.to_value()).has_value(), c.ok) << c.path;
  }
}

TEST(ScriptsIndex, WritesEntriesInKeyOrder) {
  ScriptsIndex idx{"/r", {{"b", {"b.sql", "1", "2", 3, 4}}, {"a", {"a.sql", "5", "6", 7, -8}}}};
  EXPECT_EQ(core::json::to_string(idx.to_value()),
            R"({"root":"/r","entries":{"a":{"path":"a.sql","file":"5","script":"6","len":7,"mtime":-8},)"
            R"("b":{"path":"b.sql","file":"1","script":"2","len":3,"mtime":4}}})");
}

}  // namespace
}  // namespace zv::store

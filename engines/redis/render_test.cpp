/*
 * Parses short RESP fixtures with RespReader and checks what the renderers make of them: console
 * text, a table cell, JSON, a grid, and the plain text of a double. The replies mostly pass
 * through parse first, so a reader fault shows up here as a failed expectation before any rendered
 * form is compared. Three of the tests are tables run in a loop, and a failure in the loop prints
 * its case. No state is shared between tests.
 */
#include "engines/redis/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "engines/redis/resp.h"

namespace zv::engines::redis {
namespace {

using core::Cell;

// Replies are written as RESP, so that the fixtures read as the wire does.
Reply parse(std::string_view resp) {
  RespReader r;
  r.feed(resp);
  RespReader::Fault f;
  auto out = r.next(f);
  // A failed parse is recorded but does not stop the test: the caller goes on with a null reply.
  // Bytes after the first reply are not looked at.
  EXPECT_TRUE(out) << resp << f.message;
  return out ? *out : Reply{};
}

// The three forms differ in places: the double 3.0 is a number cell 3 but JSON 3.0, and inf and
// the 20-digit big number are number cells but JSON strings. A map becomes a list of pairs in
// JSON, which also fits a key that is itself an array. An attribute shows just the reply it is
// attached to.
TEST(RenderReply, ConsoleCellAndJsonForms) {
  const struct {
    std::string_view name;
    // An owning string, since the binary case holds a zero byte: its length of 8 counts the 4-byte
    // header, 2 payload bytes and CRLF, where a plain literal would end at the zero.
    std::string resp;
    std::string text;
    Cell cell;
    std::string json;
  } cases[] = {
      {"nil", "$-1\r\n", "(nil)\n", Cell::null(), "null"},
      {"integer", ":5\r\n", "(integer) 5\n", Cell::number("5"), "5"},
      {"bulk with a quote", "$3\r\na\"b\r\n", "\"a\\\"b\"\n", Cell::text("a\"b"), R"("a\"b")"},
      {"binary bulk", std::string("$2\r\n\xff\x00\r\n", 8), "\"\\xff\\x00\"\n",
       core::binary_cell(std::string_view("\xff\x00", 2), 32), R"("\\xff00")"},
      {"control bytes", "$4\r\n\x07\t\x1b\\\r\n", "\"\\a\\t\\x1b\\\\\"\n",
       Cell::text("\x07\t\x1b\\"), R"("\u0007\t\u001b\\")"},
      {"simple", "+PONG\r\n", "PONG\n", Cell::text("PONG"), R"("PONG")"},
      {"ok", "+OK\r\n", "OK\n", Cell::text("OK"), R"("OK")"},
      {"error", "-ERR bad thing\r\n", "(error) ERR bad thing\n",
       Cell::text("(error) ERR bad thing"), R"("(error) ERR bad thing")"},
      {"error code alone", "-NOSCRIPT\r\n", "(error) NOSCRIPT\n", Cell::text("(error) NOSCRIPT"),
       R"("(error) NOSCRIPT")"},
      {"empty array", "*0\r\n", "(empty array)\n", Cell::json("[]"), "[]"},
      {"empty set", "~0\r\n", "(empty set)\n", Cell::json("[]"), "[]"},
      {"empty map", "%0\r\n", "(empty array)\n", Cell::json("[]"), "[]"},
      {"empty push", ">1\r\n$7\r\nmessage\r\n", "(empty array)\n", Cell::json("[]"), "[]"},
      {"nested array", "*2\r\n:1\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n",
       "1) (integer) 1\n2) 1) \"a\"\n   2) \"b\"\n", Cell::json(R"([1,["a","b"]])"),
       R"([1,["a","b"]])"},
      {"array of an empty array", "*1\r\n*0\r\n", "1) (empty array)\n", Cell::json("[[]]"), "[[]]"},
      {"array with nil", "*3\r\n:1\r\n$1\r\nx\r\n$-1\r\n", "1) (integer) 1\n2) \"x\"\n3) (nil)\n",
       Cell::json(R"([1,"x",null])"), R"([1,"x",null])"},
      {"map", "%2\r\n$2\r\nf1\r\n:1\r\n$2\r\nf2\r\n:2\r\n",
       "1# \"f1\" => (integer) 1\n2# \"f2\" => (integer) 2\n", Cell::json(R"([["f1",1],["f2",2]])"),
       R"([["f1",1],["f2",2]])"},
      {"map with an array key", "%1\r\n*1\r\n:1\r\n:2\r\n", "1# 1) (integer) 1 => (integer) 2\n",
       Cell::json("[[[1],2]]"), "[[[1],2]]"},
      {"set", "~2\r\n$1\r\nx\r\n$1\r\ny\r\n", "1~ \"x\"\n2~ \"y\"\n", Cell::json(R"(["x","y"])"),
       R"(["x","y"])"},
      {"double integral", ",3.0\r\n", "(double) 3\n", Cell::number("3"), "3.0"},
      {"double infinite", ",inf\r\n", "(double) inf\n", Cell::number("inf"), R"("inf")"},
      {"boolean", "#f\r\n", "(false)\n", Cell::boolean(false), "false"},
      {"verbatim", "=9\r\ntxt:hello\r\n", "hello\n", Cell::text("hello"), R"("hello")"},
      {"big number", "(12345678901234567890\r\n", "(big number) 12345678901234567890\n",
       Cell::number("12345678901234567890"), R"("12345678901234567890")"},
      {"push", ">3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$1\r\nm\r\n", "1) \"c\"\n2) \"m\"\n",
       Cell::json(R"(["c","m"])"), R"(["c","m"])"},
      {"attribute", "|1\r\n+ttl\r\n:5\r\n$1\r\nv\r\n", "\"v\"\n", Cell::text("v"), R"("v")"},
  };
  for (const auto& c : cases) {
    const Reply r = parse(c.resp);
    EXPECT_EQ(render_reply_text(r), c.text) << c.name;
    EXPECT_EQ(reply_cell(r, 262144, 32), c.cell) << c.name;
    EXPECT_EQ(reply_json(r), c.json) << c.name;
  }
}

// Ten elements need two-digit numbers, so 1 to 9 get one leading space. The second line of the
// nested pair is indented by four, the width of "10) ", to stand under the first.
TEST(RenderReply, WideAggregatesAlignTheirNumbers) {
  std::string resp = "*10\r\n";
  for (int i = 0; i < 9; ++i) resp += ":0\r\n";
  resp += "*2\r\n:1\r\n:2\r\n";
  const std::string text = render_reply_text(parse(resp));
  EXPECT_THAT(text, ::testing::StartsWith(" 1) (integer) 0\n 2) "));
  EXPECT_THAT(text, ::testing::EndsWith("10) 1) (integer) 1\n    2) (integer) 2\n"));
}

// Large and small magnitudes are written without an exponent: 1e21 gives 22 digits and 1e-7 gives
// 0.0000001. An integral value has no decimal point.
TEST(DoubleText, ShortestPlainDecimal) {
  const struct {
    double d;
    std::string_view want;
  } cases[] = {{2.5, "2.5"},
               {3.0, "3"},
               {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"},
               {-0.5, "-0.5"},
               {0.1, "0.1"},
               {123456.789, "123456.789"},
               {INFINITY, "inf"},
               {-INFINITY, "-inf"},
               {NAN, "NaN"},
               {0.0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(double_text(c.d), c.want) << c.d;
}

core::Row row(std::initializer_list<Cell> cells) { return core::Row(cells); }

// The layout follows both the reply and the command. A flat array becomes field and value pairs
// for HGETALL, CONFIG GET and ZRANGE with WITHSCORES, in upper or lower case, but HGETALL with an
// odd length falls back to numbered rows. In the nested case the widest element, with three items,
// sets the column count, and the shorter [4] and the plain 5 are filled up with null cells.
TEST(ReplyGrid, Shapes) {
  const Cell n1 = Cell::number("1"), n2 = Cell::number("2");
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string resp;
    std::vector<std::string> columns;
    std::vector<core::Row> rows;
  } cases[] = {
      {"map", {"HELLO"}, "%1\r\n+a\r\n:1\r\n", {"field", "value"}, {row({Cell::text("a"), n1})}},
      {"HGETALL pairs",
       {"hgetall", "h"},
       "*4\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\ng\r\n$1\r\nw\r\n",
       {"field", "value"},
       {row({Cell::text("f"), Cell::text("v")}), row({Cell::text("g"), Cell::text("w")})}},
      {"HGETALL odd",
       {"HGETALL", "h"},
       "*1\r\n$1\r\nf\r\n",
       {"#", "value"},
       {row({n1, Cell::text("f")})}},
      {"CONFIG GET",
       {"config", "get", "maxmemory"},
       "*2\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n",
       {"field", "value"},
       {row({Cell::text("maxmemory"), Cell::text("0")})}},
      {"CONFIG other",
       {"CONFIG", "HELP"},
       "*2\r\n+a\r\n+b\r\n",
       {"#", "value"},
       {row({n1, Cell::text("a")}), row({n2, Cell::text("b")})}},
      {"withscores lower case",
       {"ZRANGE", "z", "0", "-1", "withscores"},
       "*2\r\n$1\r\nm\r\n$1\r\n1\r\n",
       {"field", "value"},
       {row({Cell::text("m"), Cell::text("1")})}},
      {"no withscores",
       {"ZRANGE", "z", "0", "-1"},
       "*2\r\n$1\r\nm\r\n$1\r\n1\r\n",
       {"#", "value"},
       {row({n1, Cell::text("m")}), row({n2, Cell::text("1")})}},
      {"empty list", {"LRANGE", "k", "0", "-1"}, "*0\r\n", {"#", "value"}, {}},
      {"nested",
       {"X"},
       "*3\r\n*3\r\n:1\r\n:2\r\n:3\r\n*1\r\n:4\r\n:5\r\n",
       {"1", "2", "3"},
       {row({n1, n2, Cell::number("3")}), row({Cell::number("4"), Cell::null(), Cell::null()}),
        row({Cell::number("5"), Cell::null(), Cell::null()})}},
      {"scalar", {"GET", "k"}, "$1\r\nv\r\n", {"reply"}, {row({Cell::text("v")})}},
      {"integer", {"DBSIZE"}, ":3\r\n", {"reply"}, {row({Cell::number("3")})}},
  };
  for (const auto& c : cases) {
    const Grid g = reply_grid(c.args, parse(c.resp), 262144, 32);
    std::vector<std::string> names;
    for (const auto& col : g.columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns) << c.name;
    EXPECT_EQ(g.rows, c.rows) << c.name;
  }
  // An integer marks its column numeric and a text does not. The empty list still has a numeric
  // first column, because that is the row number and does not depend on the rows.
  EXPECT_TRUE(reply_grid({"DBSIZE"}, parse(":3\r\n"), 10, 10).columns[0].numeric);
  EXPECT_FALSE(reply_grid({"GET"}, parse("$1\r\nv\r\n"), 10, 10).columns[0].numeric);
  EXPECT_TRUE(reply_grid({"LRANGE"}, parse("*0\r\n"), 10, 10).columns[0].numeric);
}

TEST(ReplyCell, LimitsCutTextAndBinary) {
  // The second argument of reply_cell bounds text in bytes: four bytes pass a limit of 4 unmarked,
  // while five are cut and carry the true flag.
  const Reply exact = Reply::of_bulk("abcd");
  EXPECT_EQ(reply_cell(exact, 4, 32), Cell::text("abcd"));
  const Reply longer = Reply::of_bulk("abcde");
  EXPECT_EQ(reply_cell(longer, 4, 32), Cell(Cell::Text{"abcd", true}));
  const Reply wide = Reply::of_bulk("ab\xc3\xa9");  // a two-byte character across the cut
  // A cut at 3 bytes would leave the lone lead byte 0xc3, so the text goes back to the 2 bytes
  // before it.
  EXPECT_EQ(reply_cell(wide, 3, 32), Cell(Cell::Text{"ab", true}));
  // The last byte is not valid UTF-8, so the whole value counts as binary. The cell keeps the full
  // length of 100 but just the first 32 bytes, written as 64 hex digits.
  const Reply binary = Reply::of_bulk(std::string(99, 'a') + "\xff");
  const Cell b = reply_cell(binary, 262144, 32);
  // Stops here on another kind, because std::get would throw on the wrong alternative.
  ASSERT_EQ(b.kind(), core::CellKind::binary);
  EXPECT_EQ(std::get<Cell::Binary>(b.v).length, 100u);
  EXPECT_EQ(std::get<Cell::Binary>(b.v).head_hex.size(), 64u);
}

}  // namespace
}  // namespace zv::engines::redis

/*
 * Checks cells through their public functions: JSON written and read back, agreement between the
 * two writer routes, cuts, display text, and refusals. Tables of cases are run by a loop that puts
 * the input in the failure output. The reading tests go through read_cell, which turns an error
 * into a string, so refusals are compared by message.
 */
#include "core/cell.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/json/read.h"

namespace zv::core {
namespace {

std::expected<Cell, std::string> read_cell(std::string_view text) {
  return json::read_text<Cell>(text, [](const json::Value& v) -> json::Read<Cell> {
    Cell c;
    auto r = read_json(v, c);
    if (!r) return std::unexpected(r.error());
    return c;
  });
}

TEST(CellTest, WritesEveryVariantCompact) {
  // The expected strings fix the exact bytes, key order included. Cells without a cut have no
  // `truncated` key, while an unsupported cell without a value still has "value":null.
  const struct {
    Cell cell;
    std::string_view json;
  } cases[] = {
      {Cell::null(), R"({"kind":"null"})"},
      {Cell::text("a\"b\n"), R"({"kind":"text","value":"a\"b\n"})"},
      {Cell::text_limited("abcdef", 3), R"({"kind":"text","value":"abc","truncated":true})"},
      {Cell::number("12.50"), R"({"kind":"number","value":"12.50"})"},
      {Cell::number("123456789012345678901"), R"({"kind":"number","value":"123456789012345678901"})"},
      {Cell::boolean(false), R"({"kind":"bool","value":false})"},
      {Cell::temporal("2024-01-02 03:04:05+02", true),
       R"({"kind":"temporal","value":"2024-01-02 03:04:05+02","zoned":true})"},
      {Cell::json("[1,2]"), R"({"kind":"json","value":"[1,2]"})"},
      {Cell::json_limited("[1,2]", 2), R"({"kind":"json","value":"[1","truncated":true})"},
      {binary_cell(std::string_view("\x01\xAB\xFF", 3), PAGE_BINARY_HEAD),
       R"({"kind":"binary","length":3,"head_hex":"01abff"})"},
      {binary_cell(std::string_view(), PAGE_BINARY_HEAD), R"({"kind":"binary","length":0,"head_hex":""})"},
      {Cell::unsupported("geometry"), R"({"kind":"unsupported","type_name":"geometry","value":null})"},
      {Cell::unsupported("geometry", "POINT(1 2)"),
       R"j({"kind":"unsupported","type_name":"geometry","value":"POINT(1 2)"})j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.cell), c.json);
    // Every written form reads back to the same cell, cut ones included.
    auto back = read_cell(c.json);
    // Stops the test here on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.cell) << c.json;
  }
}

// A compact writer writes cells with literal keys; a pretty one through the
// ordinary calls. Both must give the same document, rows inside other values
// included (the commas before a row come from the writer either way).
TEST(CellTest, CompactAndPrettyWritersAgree) {
  // Holds each of the eight kinds, plus a cut text and a text whose flag is false. The binary
  // entry states its length of 2 because its first byte is zero, which would otherwise end the
  // literal, and it keeps only 1 of the 2 bytes.
  const std::vector<Cell> row = {
      Cell::null(),
      Cell::text("tab\there \"q\" \\ \x01 \u00e9"),
      Cell::text_limited("abcdef", 3),
      Cell::number("-1.5e3"),
      Cell::boolean(true),
      Cell::temporal("2024-01-02", false),
      Cell::json_limited("{\"a\":1}", std::nullopt),
      binary_cell(std::string_view("\x00\x10", 2), 1),
      Cell::unsupported("box", std::string("(1,2)")),
      Cell(Cell::Text{"flag off", false}),
  };
  for (bool pretty : {false, true}) {
    std::string out;
    json::Writer w(out, pretty);
    // Two rows in one array and a single cell under a second key put cells after a bracket, after
    // a comma and after a key, where a missing or doubled separator would show.
    w.begin_object().key("rows").begin_array();
    write_row(w, row);
    write_row(w, row);
    w.end_array().key("one");
    write_cell(w, row[1]);
    w.end_object();
    // Pretty output has extra whitespace, so it is parsed and written again in compact form before
    // the comparison. This relies on members keeping their order.
    auto parsed = json::parse(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    std::string one_row = "[";
    // The expected row is joined by hand from single cells, so it does not depend on write_row,
    // the function being tested.
    for (std::size_t i = 0; i < row.size(); ++i) one_row += (i ? "," : "") + to_json(row[i]);
    one_row += "]";
    const std::string expected =
        "{\"rows\":[" + one_row + "," + one_row + "],\"one\":" + to_json(row[1]) + "}";
    EXPECT_EQ(json::to_string(*parsed), expected) << (pretty ? "pretty" : "compact");
    // The compact text is also compared directly, because parsing it first would hide stray
    // whitespace.
    if (!pretty) {
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(CellTest, CutsOnCharacterBoundaries) {
  // The limit is inclusive: a text of exactly that size stays whole and unflagged, and one byte
  // more brings it back to the same text with the flag set.
  const std::string exact(PAGE_TEXT_LIMIT, 'x');
  Cell whole = Cell::text_limited(exact, PAGE_TEXT_LIMIT);
  EXPECT_EQ(std::get<Cell::Text>(whole.v).value.size(), PAGE_TEXT_LIMIT);
  EXPECT_FALSE(whole.is_shortened());

  Cell cut = Cell::text_limited(exact + "y", PAGE_TEXT_LIMIT);
  EXPECT_EQ(std::get<Cell::Text>(cut.v).value, exact);
  EXPECT_TRUE(cut.is_shortened());

  // The last rows cover the edges: "abc" with limit 0 keeps nothing and counts as cut, while an
  // empty text with limit 0 loses nothing because 0 > 0 is false. With limit 4 the four-byte text
  // just fits.
  const struct {
    std::string_view text;
    std::optional<std::size_t> limit;
    std::string_view kept;
    bool truncated;
  } cases[] = {
      {"a\xC3\xA9", 2, "a", true},             // é is two bytes: cut before it
      {"a\xE2\x82\xAC", 2, "a", true},         // € is three bytes
      {"a\xE2\x82\xAC", 3, "a", true},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC", false},
      {"\xF0\x9F\x98\x80z", 3, "", true},      // limit inside the first character
      {"abc", 0, "", true},
      {"", 0, "", false},
      {"abc", std::nullopt, "abc", false},
  };
  for (const auto& c : cases) {
    Cell t = Cell::text_limited(c.text, c.limit);
    // The same inputs go through the JSON constructor, which must cut at the same place even
    // though the result is no longer a valid document.
    Cell j = Cell::json_limited(c.text, c.limit);
    EXPECT_EQ(std::get<Cell::Text>(t.v).value, c.kept) << c.text;
    EXPECT_EQ(std::get<Cell::Text>(t.v).truncated.has_value(), c.truncated) << c.text;
    EXPECT_EQ(std::get<Cell::Json>(j.v).value, c.kept) << c.text;
    EXPECT_EQ(t.is_shortened(), c.truncated);
  }
}

TEST(CellTest, BinaryHeadsAndDisplayText) {
  // 40 bytes are more than the head keeps, so the cell has 32 bytes, or 64 digits, next to a
  // recorded length of 40.
  std::string forty(40, '\x7f');
  Cell long_bin = binary_cell(forty, PAGE_BINARY_HEAD);
  EXPECT_EQ(std::get<Cell::Binary>(long_bin.v).length, 40u);
  EXPECT_EQ(std::get<Cell::Binary>(long_bin.v).head_hex.size(), 64u);
  EXPECT_TRUE(long_bin.is_shortened());
  // Ten zero bytes must give twenty digits: each byte takes two, leading zeros included, and a
  // zero byte does not end the input.
  Cell short_bin = binary_cell(std::string(10, '\0'), PAGE_BINARY_HEAD);
  EXPECT_EQ(std::get<Cell::Binary>(short_bin.v).head_hex, "00000000000000000000");
  EXPECT_FALSE(short_bin.is_shortened());
  // Without a limit all 40 bytes are kept: 80 digits plus the two characters of the "\x" prefix.
  EXPECT_EQ(binary_cell(forty, std::nullopt).to_text()->size(), 82u);

  // Display text does not show that a value was cut: "abcdef" limited to 2 reads simply "ab". An
  // unsupported cell shows its type name in angle brackets only when it has no value.
  const struct {
    Cell cell;
    std::optional<std::string> text;
  } cases[] = {
      {Cell::null(), std::nullopt},
      {Cell::boolean(true), "true"},
      {Cell::text_limited("abcdef", 2), "ab"},
      {binary_cell(std::string_view("\x01\xAB\xFF", 3), 32), "\\x01abff"},
      {binary_cell(std::string_view(), 32), "\\x"},
      {Cell::unsupported("geometry"), "<geometry>"},
      {Cell::unsupported("geometry", "POINT(1 2)"), "POINT(1 2)"},
      {Cell::temporal("10:00", false), "10:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cell.to_text(), c.text);
}

TEST(CellTest, JsonValueOfCells) {
  // Spaces around the document do not matter once it is parsed.
  EXPECT_EQ(cell_to_json_value(Cell::json(" [1,2] ")),
            json::Value::array({json::Value::uint64(1), json::Value::uint64(2)}));
  // Text that does not parse is returned as a string and not reported as an error, and a cut
  // document is treated the same way.
  EXPECT_EQ(cell_to_json_value(Cell::json("{not json")), json::Value::string("{not json"));
  EXPECT_EQ(cell_to_json_value(Cell::json_limited("[1,2]", 3)), json::Value::string("[1,"));
  // A number stays a string, which keeps the final zero of 12.50.
  EXPECT_EQ(cell_to_json_value(Cell::number("12.50")), json::Value::string("12.50"));
  EXPECT_EQ(cell_to_json_value(Cell::null()), json::Value::null());
  EXPECT_EQ(cell_to_json_value(Cell::boolean(true)), json::Value::boolean(true));
  // The doubled backslash is one character in the string, so the value is a backslash, an x and
  // two digits.
  EXPECT_EQ(cell_to_json_value(binary_cell(std::string_view("\x01", 1), 32)),
            json::Value::string("\\x01"));
}

TEST(CellTest, ReadsOtherAcceptedForms) {
  // Covers what the reader tolerates: `kind` after other keys, an unknown key, a null flag read as
  // absent, a numeric kind (2 is number), and array forms with or without the flag. The largest
  // 64-bit length is accepted with a head of just one byte.
  const struct {
    std::string_view json;
    Cell cell;
  } cases[] = {
      {R"({"value":"x","kind":"text","extra":[1]})", Cell::text("x")},
      {R"({"kind":"text","value":"x","truncated":null})", Cell::text("x")},
      {R"({"kind":"text","value":"x","truncated":false})", Cell(Cell::Text{"x", false})},
      {R"({"kind":2,"value":"7"})", Cell::number("7")},
      {R"(["text","x"])", Cell::text("x")},
      {R"(["text","x",null])", Cell::text("x")},
      {R"(["unsupported","t",null])", Cell::unsupported("t")},
      {R"({"kind":"unsupported","type_name":"t"})", Cell::unsupported("t")},
      {R"({"kind":"null","value":5})", Cell::null()},
      {R"({"kind":"binary","length":18446744073709551615,"head_hex":"ab"})",
       Cell(Cell::Binary{18446744073709551615ull, "ab"})},
  };
  for (const auto& c : cases) {
    auto r = read_cell(c.json);
    ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
    EXPECT_EQ(*r, c.cell) << c.json;
  }
}

TEST(CellTest, RefusesMalformedCells) {
  // Each entry is the start of the message. A length of -1 is an integer out of range and gives
  // "invalid value", while 1.5 is the wrong type. A repeated `kind` is refused even when both
  // agree, and index 8 is the first one past the end.
  const struct {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"value":"x"})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"text"})", "missing field `value` at line 1 column 15"},
      {R"({"kind":"temporal","value":"x"})", "missing field `zoned`"},
      {R"({"kind":"number","value":12})", "invalid type: integer `12`, expected a string"},
      {R"({"kind":"bool","value":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"text","value":"x","truncated":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"text","kind":"text","value":"x"})", "duplicate field `kind`"},
      {R"({"kind":"text","value":"x","value":"y"})", "duplicate field `value`"},
      {R"({"kind":"txt"})",
       "unknown variant `txt`, expected one of `null`, `text`, `number`, `bool`, `temporal`, "
       "`json`, `binary`, `unsupported`"},
      {R"({"kind":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"binary","length":-1,"head_hex":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"binary","length":1.5,"head_hex":""})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"(["unsupported","t"])", "invalid length 1, expected struct variant Cell::Unsupported with 2 elements"},
      {R"(["number","1","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["null",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([])", "missing field `kind`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Cell"},
  };
  for (const auto& c : cases) {
    auto r = read_cell(c.json);
    // The error is read on the next line, so a case that was accepted has to stop the test here.
    ASSERT_FALSE(r.has_value()) << c.json;
    // Comparing only the start lets a case leave out the position at the end; the first two cases
    // include it.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.json << " gave " << r.error();
  }
}

TEST(CellTest, RefusesBinaryHeadsThatAreNotPlainHex) {
  // The head reaches SQL literals, so anything but the writer's own form is refused.
  for (std::string_view head : {"0", "zz", "AB", "ab'", "abcd", "ab cd"}) {
    // Length 1 allows at most two digits. "0", "ab'" and "ab cd" have an odd number of characters,
    // "zz" and "AB" have characters outside 0-9 and a-f, and "abcd" is well-formed but describes
    // two bytes.
    std::string text = std::string(R"({"kind":"binary","length":1,"head_hex":")") +
                       std::string(head) + "\"}";
    auto r = read_cell(text);
    ASSERT_FALSE(r.has_value()) << head;
    EXPECT_TRUE(r.error().starts_with("invalid value: `head_hex` must hold")) << r.error();
  }
  // A head shorter than the value is the normal result of a cut, so one byte out of two must still
  // be accepted.
  EXPECT_TRUE(read_cell(R"({"kind":"binary","length":2,"head_hex":"ab"})").has_value());
}

}  // namespace
}  // namespace zv::core

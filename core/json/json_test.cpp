/*
 * Pins the JSON layer by tables of input text against exact output or exact refusal text,
 * including line and column. Most tests go through parse and to_string, so a change in either
 * shows as a differing string. The cursor tests rebuild a document by hand and hold the result,
 * and each refusal, against parse on the same text. Random documents are checked against nlohmann
 * as an independent reader. The last group reads parsed values into a small record, name lists and
 * vectors, and fixes the wording of refusals.
 */
#include "core/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>

#include "core/json/check.h"
#include "core/json/cursor.h"
#include "core/json/read.h"

namespace zv::core::json {
namespace {

using ::testing::HasSubstr;

// A refusal comes back as text starting with "ERR ", so in a table of expected outputs an
// unexpected parse failure shows its message and position as a plain mismatch.
std::string roundtrip(std::string_view text) {
  auto v = parse(text);
  if (!v) return "ERR " + v.error().text(text);
  return to_string(*v);
}

// 1e2 is a whole number, yet its exponent makes it float64. 18446744073709551615 is the largest
// 64-bit unsigned value and must stay an exact integer.
TEST(JsonParse, KeepsOrderDuplicatesAndNumberKinds) {
  auto v = parse(R"({"b":1,"a":-2,"b":3.5,"c":18446744073709551615,"d":1e2})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members().size(), 5u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[2].key, "b");
  EXPECT_EQ(v->members()[0].value.type(), Type::uint64);
  EXPECT_EQ(v->members()[1].value.type(), Type::int64);
  EXPECT_EQ(v->members()[2].value.type(), Type::float64);
  EXPECT_EQ(v->members()[3].value.as_uint64(), 18446744073709551615u);
  EXPECT_EQ(v->members()[4].value.type(), Type::float64);
  // With "b" present twice, find answers the first, 1, and not the later 3.5.
  EXPECT_EQ(v->find("b")->as_uint64(), 1u);
  // In `{"b":1` the brace is byte 0, the key with its quotes bytes 1 to 3 and the colon byte 4, so
  // the value spans 5 up to but not including 6.
  EXPECT_EQ(v->members()[0].value.begin_offset(), 5u);
  EXPECT_EQ(v->members()[0].value.end_offset(), 6u);
}

// A large argument costs a small multiple of its text, not a hundred bytes
// a value.
static_assert(sizeof(Value) <= 24);

// Covers ownership of the heap block behind strings, arrays and objects: a copy must have its own,
// and an assignment must not free what it is still reading.
TEST(JsonValue, MovesCopiesAndOffsets) {
  auto v = parse(R"([[1,"two",{"k":[true]}],"x"])");
  ASSERT_TRUE(v.has_value());
  Value copy = *v;
  EXPECT_EQ(copy, *v);
  // Taking a part of a value into the value itself keeps the part.
  copy = std::move(copy.items()[0]);
  // The source of the move lives inside the array that the assignment gives up. Freeing the old
  // array before taking the element out would read freed memory.
  EXPECT_EQ(to_string(copy), R"([1,"two",{"k":[true]}])");
  Value s = Value::string("a long enough string to live on the heap");
  Value t = s;
  s = Value::uint64(7);
  // Overwriting s releases its string, so t shows the full text only because the copy made its own
  // block.
  EXPECT_EQ(to_string(t), R"("a long enough string to live on the heap")");
  EXPECT_EQ(to_string(s), "7");
  // Filling a null makes it the container that was filled.
  Value filled;
  filled.items().push_back(Value::boolean(false));
  EXPECT_EQ(to_string(filled), "[false]");
  Value members;
  members.members().push_back(Member{"a", Value::null()});
  EXPECT_EQ(to_string(members), R"({"a":null})");
  Value number = Value::uint64(3);
  // A number is not turned into an array. The list handed back is not part of the value, so the
  // pushed null leaves the 3 as it was.
  number.items().push_back(Value::null());
  EXPECT_EQ(to_string(number), "3");
  // Offsets past 4 GiB are not kept; the ones below are.
  Value far;
  // 5 << 30 is 5368709120, above the 32-bit limit of 4294967295, so the offset is stored as the
  // marker for none and read back as kNoOffset.
  far.set_offsets(std::size_t{5} << 30, (std::size_t{5} << 30) + 1);
  EXPECT_EQ(far.begin_offset(), kNoOffset);
  far.set_offsets(7, 9);
  EXPECT_EQ(far.begin_offset(), 7u);
  EXPECT_EQ(far.end_offset(), 9u);
}

TEST(JsonWrite, CompactTextIsExact) {
  // The number rows fix where the layout changes: 8613674488954880.0 is written out but 1e16 keeps
  // its exponent, and 0.00001 is written out but 0.000001 becomes 1e-6. 100000000000000000000
  // exceeds 64 bits, so it turns into a double and is written as 1e20. "-0" becomes "-0.0" because
  // an integer cannot hold the sign of zero.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"( { "a" : [ 1 , -2 , 12.0 , 1.5 , true , null ] } )", R"({"a":[1,-2,12.0,1.5,true,null]})"},
      {"1e100", "1e100"},
      {"1.5e-7", "1.5e-7"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},
      {"[0.1,1e300,-0,0]", "[0.1,1e300,-0.0,0]"},
      {"100000000000000000000", "1e20"},
      {"8613674488954880.0", "8613674488954880.0"},
      {"1e16", "1e16"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-12345.678", "-12345.678"},
      {"5e-324", "5e-324"},
      {R"("a\/b\u00e9\u0001\u001f\b\t\n\f\r\"\\")", "\"a/b\xc3\xa9\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\"\x7f\"", "\"\x7f\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[[],{}]", "[[],{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

// The expected text comes from a plain byte-at-a-time escaper written here, independent of the
// code under test, and both overloads of write_escaped are compared with it.
TEST(JsonWrite, EscapesEveryByteWhereverItFalls) {
  // The contract byte by byte: texts pass in blocks, so each byte that needs
  // escaping is tried at every place of a block and across its edges.
  auto one_by_one = [](std::string_view s) {
    std::string out = "\"";
    // Reading as unsigned char matters: where char is signed, bytes from 0x80 up would be
    // negative, pass the test for being below 0x20 and be escaped as control characters.
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::vector<std::string> texts;
  for (int c = 0; c < 256; ++c) {
    // The places lie at the start and on both sides of bytes 8 and 16. Nine plain bytes follow, so
    // the byte under test is never the last one here.
    for (std::size_t at : {0, 1, 7, 8, 9, 15, 16, 17}) {
      std::string s(at, 'a');
      s += static_cast<char>(c);
      s += "bcdefghij";
      texts.push_back(s);
    }
  }
  // Texts shorter than a block, and a block's length exactly.
  for (int c = 0; c < 256; ++c) {
    // The tested byte comes last here, giving lengths 1, 2, 3, 6, 7 and 8.
    for (std::size_t at : {0, 1, 2, 5, 6, 7}) {
      texts.push_back(std::string(at, 'a') + static_cast<char>(c));
    }
  }
  texts.push_back("");
  // Starts with a long run that needs no escape, then has adjacent escapes of two and six bytes.
  // 0x7f is not below 0x20 and passes unescaped, as does the lone byte 0x80.
  texts.push_back(std::string(64, 'x') + "\"\"" + std::string(3, '\x1f') + "\xc3\xa9 \x7f\x80");
  // U+2028 and U+2029 pass as they stand, as does UTF-8 that does not read.
  texts.push_back(std::string("a\xe2\x80\xa8") + "b\xe2\x80\xa9" + "c\xff\xfe\xc3");
  // Short texts are written into room for the worst case and long ones are
  // measured first: both sides of the edge, escapes throughout or none.
  for (std::size_t n : {4095, 4096, 4097, 20000}) {
    // The worst case: each byte grows to six, so 4096 bytes give 6 * 4096 + 2 = 24578, exactly
    // escaped_bound.
    texts.push_back(std::string(n, '\x01'));
    texts.push_back(std::string(n, 'q'));
    std::string mixed;
    // The literal has nine bytes, so the index modulo 9 cycles through them and never reaches the
    // terminating zero.
    for (std::size_t i = 0; i < n; ++i) mixed += "a\"\\\n\x7f\x1f\xe2\x80\xa8"[i % 9];
    texts.push_back(mixed);
    // One escape among the last few bytes, which are read as one word.
    for (std::size_t k = 1; k <= 9; ++k) {
      // k counts from the end: k = 1 puts the escape on the last byte, k = 9 on the ninth from the
      // end. Odd k uses the two-byte escape of a quote, even k the six-byte form of a control
      // character.
      std::string tail(n, 'q');
      tail[n - k] = k % 2 ? '"' : '\x1f';
      texts.push_back(tail);
    }
  }
  for (const std::string& t : texts) {
    // Text already in the output must survive, since write_escaped appends.
    std::string out = "head";
    write_escaped(out, t);
    EXPECT_EQ(out, "head" + one_by_one(t)) << ::testing::PrintToString(t.substr(0, 40));
    // The buffer has exactly the promised bound and no slack. The returned end pointer gives the
    // length, and the unused zeros after it are left out of the comparison.
    std::string room(escaped_bound(t), '\0');
    const auto written = static_cast<std::size_t>(write_escaped(room.data(), t) - room.data());
    EXPECT_EQ(room.substr(0, written), one_by_one(t)) << ::testing::PrintToString(t.substr(0, 40));
  }
  // An empty view without data, as an empty cell's may be.
  std::string out = "head";
  write_escaped(out, std::string_view());
  EXPECT_EQ(out, "head\"\"");
}

TEST(JsonWrite, PrettyUsesTwoSpaces) {
  auto v = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  ASSERT_TRUE(v.has_value());
  // Empty containers stay on one line as {} and [], and no newline follows the last brace.
  EXPECT_EQ(to_string(*v, true),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonWrite, StreamingWriterPlacesCommas) {
  std::string out;
  Writer w(out);
  // The literal "v" takes the const char* overload of member. With just the string_view and bool
  // ones, the pointer would convert to bool and the value would be written as true.
  w.begin_object().member("k", "v").key("n").uint64(3).key("list").begin_array();
  // 12 is written as 12.0, so it reads back as a double and not as an integer.
  w.float64(12).float64(0.1).boolean(false).null().end_array().end_object();
  EXPECT_EQ(out, R"({"k":"v","n":3,"list":[12.0,0.1,false,null]})");
}

TEST(JsonParse, RefusalsNameWhatAndWhere) {
  const struct {
    std::string_view in, text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,\n2", "EOF while parsing a list at line 2 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().text(c.in), c.text) << c.in;
    // Checking without building refuses the same way; only a prefix is read.
    if (c.text.starts_with("trailing characters")) continue;
    std::size_t end = 0;
    auto checked = check_prefix(c.in, &end);
    ASSERT_FALSE(checked.has_value()) << c.in;
    EXPECT_EQ(checked.error().text(c.in), c.text) << c.in;
  }
}

// The whole document walked with the cursor, containers by its structural
// calls and strings by `string`, rebuilt as a value.
Read<Value> walk(Cursor& c) {
  // Peeking must not consume anything: the branches below still read the value from its first
  // byte.
  auto t = c.peek();
  if (!t) return std::unexpected(t.error());
  if (*t == Type::string) {
    std::string s;
    auto r = c.string(s);
    if (!r) return std::unexpected(r.error());
    return Value::string(std::move(s));
  }
  if (*t != Type::object && *t != Type::array) return c.value();
  const bool object = *t == Type::object;
  auto opened = object ? c.begin_object() : c.begin_array();
  if (!opened) return std::unexpected(opened.error());
  Value out = object ? Value::object() : Value::array();
  // Each level of the recursion has its own key, so walking a nested object cannot overwrite this
  // one before it is stored with its value.
  std::string key;
  for (;;) {
    // Three outcomes: an error, false once the container has closed, or true when an element is
    // ready to be read. After true, exactly one value has to be consumed before asking again.
    auto more = object ? c.next_member(key) : c.next_item();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto v = walk(c);
    if (!v) return v;
    if (object)
      out.members().push_back({key, std::move(*v)});
    else
      out.items().push_back(std::move(*v));
  }
}

Read<Value> walk_all(std::string_view text) {
  Cursor c(text);
  auto v = walk(c);
  if (!v) return v;
  // Without this, `{"a":1}x` would be accepted, because the walk itself ends at the closing brace.
  auto end = c.finish();
  if (!end) return std::unexpected(end.error());
  return v;
}

TEST(JsonCursor, WalksAndRefusesAsTheParserDoes) {
  const std::string_view good[] = {
      R"({"a":[1,-2,3.5,{"b":null,"b":true}],"c":"\u00e9\ud83d\ude00\n\"","d":{},"e":[]})",
      " [ \"x\" , [ [ ] ] , { \"k\" : false } ] ",
      "\"plain\"",
      "-0",
      "18446744073709551615",
  };
  for (std::string_view in : good) {
    auto want = parse(in);
    ASSERT_TRUE(want.has_value()) << in;
    auto got = walk_all(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text(in);
    // Equality ignores offsets, so the containers built by the walk, which have none, still equal
    // the parsed ones.
    EXPECT_EQ(*got, *want) << in;
  }
  const std::string_view bad[] = {
      "",          "x",           "{\"a\":1}x",  "{\"a\" 1}",  "[1,]",   "{\"a\":1,}",
      "[1 2]",     "{1:2}",       "\"a\nb\"",    "\"\\x\"",    "01",     "\"abc",
      "[1,\n2",    "\"\xff\"",    "\"\\udc00\"", "tru",        "1e999",  "{\"a\":[1,{\"b\":",
      "{\"a\"",    "[\"a\",\"b\"", "{\"a\":}",
  };
  for (std::string_view in : bad) {
    auto want = parse(in);
    ASSERT_FALSE(want.has_value()) << in;
    auto got = walk_all(in);
    ASSERT_FALSE(got.has_value()) << in;
    // Message, line and column must all agree, so parser and cursor have to stop at the same byte,
    // also for texts cut off inside nested containers.
    EXPECT_EQ(got.error().text(in), want.error().text(in)) << in;
  }
}

TEST(JsonCursor, RewindsToAMarkAndKeepsTheDepthCap) {
  const std::string_view text = R"({"a":{"x":1,"y":[2]},"b":3})";
  Cursor c(text);
  ASSERT_TRUE(c.begin_object());
  std::string key;
  // An error counts as false here, so the assertion fails both on a refusal and on an early end.
  // Where the end is expected, value_or(true) does the same for the opposite answer.
  ASSERT_TRUE(c.next_member(key).value_or(false));
  // Taken after the key "a" was read and before its value, so the rewind lands on the inner
  // object's brace.
  const Cursor::Mark at_a = c.mark();
  // Read part of "a" one way, then all of it another.
  ASSERT_TRUE(c.begin_object());
  ASSERT_TRUE(c.next_member(key).value_or(false));
  EXPECT_EQ(key, "x");
  // At this point the inner object is open with "x" half read. The rewind must also undo that
  // nesting, or the later next_member would look for "b" in the wrong container.
  c.rewind(at_a);
  auto a = c.value();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(to_string(*a), R"({"x":1,"y":[2]})");
  ASSERT_TRUE(c.next_member(key).value_or(false));
  EXPECT_EQ(key, "b");
  ASSERT_TRUE(c.skip());
  EXPECT_FALSE(c.next_member(key).value_or(true));
  EXPECT_TRUE(c.finish());

  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Cursor d(deep);
  Read<void> opened;
  // Up to 129 calls, one more than kMaxDepth allows, stopping at the first refusal.
  for (std::size_t i = 0; i <= kMaxDepth && opened; ++i) opened = d.begin_array();
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message, HasSubstr("recursion limit exceeded"));
  // A partial text: a number that runs to its end waits for the rest.
  Cursor p("[12");
  // The flag marks the text as incomplete, so "12" may have more digits to come and value() must
  // refuse with an end-of-input error instead of answering 12.
  p.extend("[12", true);
  ASSERT_TRUE(p.begin_array());
  ASSERT_TRUE(p.next_item().value_or(false));
  const Cursor::Mark at_number = p.mark();
  auto cut = p.value();
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().message, HasSubstr("EOF while parsing"));
  p.rewind(at_number);
  // The longer text repeats the part already seen, so the position held by the mark still points
  // at the digit 1. With the flag off, the number is complete and reads as 123.
  p.extend("[123]", false);
  auto number = p.value();
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->as_uint64(), 123u);
  EXPECT_FALSE(p.next_item().value_or(true));

  // A value read inside counts the depth already open.
  Cursor e(deep);
  ASSERT_TRUE(e.begin_array());
  // After one begin_array, 128 levels remain, which would be within the cap on their own. The
  // refusal shows that the open level is added: 1 + 128 = 129.
  EXPECT_FALSE(e.value().has_value());
}

TEST(JsonParse, DepthIsCapped) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // A million open brackets would exhaust the stack of an uncapped recursive parser, so the
  // refusal has to come while descending.
  std::string deep(1'000'000, '[');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message, HasSubstr("recursion limit exceeded"));
  std::size_t end = 0;
  EXPECT_TRUE(check_prefix(ok + " x", &end).has_value());
  // The white space after the value is consumed as well: the brackets fill bytes 0 to 255, the
  // space is 256, and the end is 257, at the x.
  EXPECT_EQ(end, ok.size() + 1);
  // The optional third argument lowers the cap, here to 127, so 128 levels no longer pass.
  EXPECT_FALSE(check_prefix(ok, &end, kMaxDepth - 1).has_value());
  EXPECT_FALSE(check_prefix(deep, &end).has_value());
}

// Values kept as their own text: any number passes by the grammar alone, and
// the parse that keeps offsets reads one beyond a double's range.
TEST(JsonParse, NumbersOfAnySizeForTextsKeptAsWritten) {
  for (const char* ok : {"1e400", "-1e400", "[1e400]", "{\"a\": 1E+999999}", " 0.1000000000000000000001 ",
                         "123456789012345678901234567890123456789"}) {
    EXPECT_TRUE(check_text(ok).has_value()) << ok;
    auto v = parse_any_number(ok);
    ASSERT_TRUE(v.has_value()) << ok;
  }
  EXPECT_FALSE(parse("1e400").has_value());
  auto inf = parse_any_number("[1e400]");
  ASSERT_TRUE(inf.has_value());
  // The number fills bytes 1 to 5 of "[1e400]". Its end offset lets a caller cut out the original
  // digits, which the double cannot hold.
  EXPECT_EQ(inf->items()[0].end_offset(), 6u);
  for (const char* bad : {"1e", "01", "[1e400", "1e400 x", "", "NaN", "{\"a\" 1}"}) {
    EXPECT_FALSE(check_text(bad).has_value()) << bad;
    EXPECT_FALSE(parse_any_number(bad).has_value()) << bad;
  }
}

// The oracle: nlohmann parses the same texts to the same values, and reads our
// output back to what it read from the input.
TEST(JsonOracle, RandomDocumentsAgreeWithNlohmann) {
  // A fixed seed makes a failing document come up again on the next run.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // std::function gives the lambda a name it can call itself by, for nested containers.
  std::function<nlohmann::ordered_json(int)> gen = [&](int depth) -> nlohmann::ordered_json {
    // Below depth 4 the pick is limited to the first five cases, all scalars, which ends the
    // recursion.
    switch (depth > 4 ? pick(5) : pick(7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Shifts a 32-bit draw to the range from -2147483648 to 2147483647, so both integer kinds of
      // the parser occur.
      case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
      // Scales a 32-bit integer by a power of two from -40 to 39, giving fractions as well as
      // magnitudes beyond 64 bits.
      case 3: return std::ldexp(static_cast<double>(rng()), pick(80) - 40);
      case 4: {
        std::string s;
        for (int i = pick(8); i > 0; --i) {
          const char* parts[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "/", "\xf0\x9f\x98\x80", " "};
          s += parts[pick(9)];
        }
        return s;
      }
      case 5: {
        auto a = nlohmann::ordered_json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(gen(depth + 1));
        return a;
      }
      default: {
        auto o = nlohmann::ordered_json::object();
        // Assigning through the key means a repeated draw from k0 to k5 overwrites, so these
        // objects hold no duplicate keys.
        for (int i = pick(4); i > 0; --i) o["k" + std::to_string(pick(6))] = gen(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    auto doc = gen(0);
    std::string text = doc.dump(pick(2) == 0 ? -1 : 2);
    auto ours = parse(text);
    ASSERT_TRUE(ours.has_value()) << text;
    std::string written = to_string(*ours);
    // nlohmann compares integers by value, so a non-negative number held as signed in doc equals
    // the unsigned one it reads back.
    EXPECT_EQ(nlohmann::ordered_json::parse(written), doc) << text;
    EXPECT_EQ(to_string(*parse(written)), written) << "not stable: " << text;
  }
}

// --- typed reading ---------------------------------------------------------

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<bool> flag;
  std::uint16_t port = 5432;
};

Read<Sample> read_sample(const Value& v) {
  Sample s;
  // The order of this list is also the order of elements when the record is given as an array.
  // port keeps its preset value when absent but refuses an explicit null, while flag takes null as
  // unset.
  auto r = read_struct(v, "Sample",
                       {field("name", s.name), field("count", s.count), field("flag", s.flag),
                        field_or("port", s.port)});
  if (!r) return std::unexpected(r.error());
  return s;
}

TEST(JsonRead, RecordRefusalsUseTheBoundaryTexts) {
  // Positions depend on the refusal: a missing field points at the closing brace, a duplicate at
  // the closing quote of the second key, and a bad value at its last byte. 4294967296 and 70000
  // lie beyond what u32 and u16 can hold.
  const struct {
    std::string_view in, text;
  } cases[] = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
      {R"({"name":5,"count":1})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":1,"port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 34"},
      {R"({"name":"a","count":1,"port":null})",
       "invalid type: null, expected u16 at line 1 column 33"},
      {R"({"name":"a","count":1,"flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 34"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a",1,null,1,2])", "invalid length 5, expected at most 4 elements at line 1 column 16"},
      // A type error is found while walking, before the missing key.
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sample>(c.in, read_sample);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.text) << c.in;
  }
}

TEST(JsonRead, RecordAcceptsNullOptionalsUnknownKeysAndArrays) {
  auto r = read_text<Sample>(R"({"zz":[1],"name":"a","flag":null,"count":0})", read_sample);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(r->flag.has_value());
  EXPECT_EQ(r->port, 5432);
  auto a = read_text<Sample>(R"(["b",2,true,6000])", read_sample);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->count, 2u);
  EXPECT_EQ(a->flag, true);
  EXPECT_EQ(a->port, 6000);
  // Leaving out the last element works because port has a default. Dropping count as well is
  // refused as an invalid length.
  auto short_form = read_text<Sample>(R"(["b",2,false])", read_sample);
  ASSERT_TRUE(short_form.has_value()) << short_form.error();
  EXPECT_EQ(short_form->port, 5432);
}

TEST(JsonRead, EnumerationsAndTags) {
  constexpr std::string_view names[] = {"insert", "update", "delete"};
  // The answer is the index of the matching name, so the order of the list is part of its meaning.
  EXPECT_EQ(*read_name(*parse(R"("update")"), names), 1u);
  EXPECT_EQ(*read_name(*parse(R"({"delete":null})"), names), 2u);
  EXPECT_EQ(read_name(*parse(R"("upsert")"), names).error().message,
            "unknown variant `upsert`, expected one of `insert`, `update`, `delete`");
  EXPECT_EQ(read_name(*parse("5"), names).error().message,
            "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(read_name(*parse("{}"), names).error().message,
            "invalid value: map, expected map with a single key");
  constexpr std::string_view two[] = {"folder", "connection"};
  EXPECT_EQ(read_name(*parse(R"("x")"), two).error().message,
            "unknown variant `x`, expected `folder` or `connection`");

  // The tag need not come first: "op" is found after "key".
  EXPECT_EQ(*read_tag(*parse(R"({"key":[],"op":"delete"})"), "op", names, "RowChange"), 2u);
  EXPECT_EQ(read_tag(*parse(R"({"key":[]})"), "op", names, "RowChange").error().message,
            "missing field `op`");
  EXPECT_EQ(read_tag(*parse(R"({"op":1})"), "op", names, "RowChange").error().message,
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(read_tag(*parse(R"([1])"), "op", names, "RowChange").error().message,
            "invalid type: sequence, expected internally tagged enum RowChange");
  // Unlike find, which would take the first "op", the tag reader refuses a repeated one.
  EXPECT_EQ(read_tag(*parse(R"({"op":"insert","op":"delete"})"), "op", names, "RowChange")
                .error()
                .message,
            "duplicate field `op`");
}

TEST(JsonRead, RefusalsQuoteLongInputsAsExcerpts) {
  // A user's 1 MB key or value is quoted by its first 160 characters and "…".
  const std::string huge(1'000'000, 'k');
  const std::string cut = std::string(160, 'k') + "\u2026";
  constexpr std::string_view names[] = {"insert", "update"};
  const std::string quoted = "\"" + huge + "\"";
  // The parser keeps both members, so index 1 is the repeat that the duplicate message is built
  // from.
  const Value dup = *parse("{" + quoted + ":1," + quoted + ":2}");
  const struct {
    std::string_view what;
    std::string got, want;
  } cases[] = {
      {"variant", read_name(*parse(quoted), names).error().message,
       "unknown variant `" + cut + "`, expected `insert` or `update`"},
      {"variant key", read_name(*parse("{" + quoted + ":null}"), names).error().message,
       "unknown variant `" + cut + "`, expected `insert` or `update`"},
      {"string value", read_i64(*parse(quoted)).error().message,
       "invalid type: string \"" + cut + "\", expected i64"},
      {"missing field", missing_field(huge, dup).message, "missing field `" + cut + "`"},
      {"duplicate field", duplicate_field(dup.members()[1]).message, "duplicate field `" + cut + "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(JsonRead, ListsAndOptionals) {
  // The element type decides about null: an optional string takes it as empty.
  std::vector<std::optional<std::string>> params;
  ASSERT_TRUE(read_into(*parse(R"(["a",null])"), params).has_value());
  ASSERT_EQ(params.size(), 2u);
  EXPECT_FALSE(params[1].has_value());
  std::vector<std::string> names;
  EXPECT_EQ(read_into(*parse("[1]"), names).error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_into(*parse("{}"), names).error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace zv::core::json

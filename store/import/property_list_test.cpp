/*
 * Checks the property list reader by feeding it XML, binary and JSON input and looking at the tree
 * that comes back. The small builders at the top assemble binary lists byte by byte, so a test can
 * place a wrong reference, offset or cycle exactly where it wants one. The tests go from equal
 * results across the formats, over input that must give no value, to the limits on nesting and
 * node count. The last test skips parsing and calls the value readers on hand-made values.
 */
#include "store/import/property_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zv::store::import {
namespace {

using Kind = PropertyValue::Kind;

// A binary property list from raw objects; refs and offsets of the given
// widths, the trailer last.
std::string bplist(const std::vector<std::string>& objects, std::uint64_t top = 0, int ref_size = 1,
                   int offset_size = 4) {
  // The magic takes 8 bytes, so the first object starts at offset 8; offsets count from the start
  // of the file.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  // Big-endian writer: be(8, 4) appends 00 00 00 08.
  auto be = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // Taken before the table is written, since the trailer must point at the table's first byte.
  const std::uint64_t table = out.size();
  for (std::uint64_t off : offsets) be(off, offset_size);
  // Six zero bytes, two width bytes and three 8-byte numbers make the fixed 32-byte trailer, which
  // is found by counting back from the end.
  out += std::string(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  be(objects.size(), 8);
  be(top, 8);
  be(table, 8);
  return out;
}

// The low four bits hold the length, so this works for up to 14 characters; 15 would give 0x5F,
// which announces a separate length.
std::string ascii(std::string_view s) { return std::string(1, static_cast<char>(0x50 | s.size())) + std::string(s); }
// Writes one byte per reference, so it fits only lists built with ref_size 1.
std::string refs(unsigned char marker, std::vector<int> r) {
  std::string out(1, static_cast<char>(marker));
  for (int i : r) out.push_back(static_cast<char>(i));
  return out;
}

TEST(PropertyListTest, XmlBinaryAndJsonReadAlike) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE plist><plist version=\"1.0\"><dict>"
      "<key>Name</key><string> Prod </string><key>Port</key><integer>5432</integer>"
      "<key>Tags</key><array><string>a</string><true/></array><key>Blob</key><data>aGk=</data>"
      "</dict></plist>";
  // Object 0 is a dictionary of four pairs: references 1 to 4 are the keys, 5 to 8 their values in
  // the same order. Object 6 is a two-byte integer, 0x1538 = 5432, and the array at 7 points to 9
  // and 10, the string "a" and true.
  const std::string binary = bplist({refs(0xD4, {1, 2, 3, 4, 5, 6, 7, 8}), ascii("Name"), ascii("Port"),
                                     ascii("Tags"), ascii("Blob"), ascii(" Prod "), std::string("\x11\x15\x38", 3),
                                     refs(0xA2, {9, 10}), std::string("\x42hi", 3), ascii("a"), "\x09"});
  // Only the JSON form has nulls: the one in Tags must vanish, leaving 2 items, and Gone must look
  // absent.
  const std::string json = R"({"Name":" Prod ","Port":5432,"Tags":["a",true,null],"Blob":"hi","Gone":null})";
  for (const std::string& text : {xml, binary, json}) {
    auto v = read_property_list(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->kind, Kind::dictionary);
    EXPECT_EQ(property_text(property_get(*v, "Name")), "Prod");
    EXPECT_EQ(property_integer(property_get(*v, "Port")), 5432);
    const PropertyValue* tags = property_get(*v, "Tags");
    ASSERT_NE(tags, nullptr);
    ASSERT_EQ(tags->items.size(), 2u);
    EXPECT_TRUE(property_flag(&tags->items[1]));
    EXPECT_EQ(property_get(*v, "Blob")->text, "hi");
    EXPECT_EQ(property_get(*v, "Gone"), nullptr);
    EXPECT_EQ(property_get(*v, "name"), nullptr);  // keys match exactly
  }
}

TEST(PropertyListTest, WhatCannotBeReadIsNone) {
  // One level over the limit; the same shape with 128 brackets is read at the end of the test.
  const std::string deep_json = std::string(129, '[') + std::string(129, ']');
  for (std::string_view bad : {std::string_view(""), std::string_view(" \n"), std::string_view("plain"),
                               std::string_view(R"({"a":1,"a":2})"), std::string_view(R"({"a":1} x)"),
                               std::string_view("<plist><dict><key>a</key></dict></plist>"),
                               std::string_view("<plist><dict><key>a</key><integer>x</integer></dict></plist>"),
                               std::string_view("<plist><dict><key>a</key><string/><key>a</key><string/></dict></plist>"),
                               std::string_view("<plist><data>!!</data></plist>"), std::string_view("bplist00"),
                               std::string_view(deep_json)}) {
    EXPECT_FALSE(read_property_list(bad).has_value()) << bad.substr(0, 60);
  }
  EXPECT_TRUE(read_property_list(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(PropertyListTest, HostileBinaryListsAreBounded) {
  // An array that holds itself.
  EXPECT_FALSE(read_property_list(bplist({refs(0xA1, {0})})).has_value());
  // Two arrays that hold each other.
  EXPECT_FALSE(read_property_list(bplist({refs(0xA1, {1}), refs(0xA1, {0})})).has_value());
  // A reference and an offset past the table.
  EXPECT_FALSE(read_property_list(bplist({refs(0xA1, {7})})).has_value());
  std::string bad_offset = bplist({ascii("x")});
  // The byte before the 32-byte trailer is the low byte of the only offset, so 8 becomes 0x7F =
  // 127 in a file of 46 bytes.
  bad_offset[bad_offset.size() - 32 - 1] = 0x7F;
  EXPECT_FALSE(read_property_list(bad_offset).has_value());

  // Nesting: 128 arrays deep is read, 129 is not.
  auto chain = [](int depth) {
    std::vector<std::string> objects;
    // The last array is empty (0xA0) and ends the chain; the others are placeholders that the next
    // loop overwrites.
    for (int i = 0; i < depth; ++i) {
      objects.push_back(i + 1 < depth ? std::string("\xA1") + std::string(1, '\0') : std::string("\xA0"));
    }
    // Two-byte refs, so that every array names the next one.
    for (int i = 0; i + 1 < depth; ++i) objects[i] = std::string("\xA1") + char((i + 1) >> 8) + char((i + 1) & 0xFF);
    return bplist(objects, 0, 2);
  };
  EXPECT_TRUE(read_property_list(chain(128)).has_value());
  EXPECT_FALSE(read_property_list(chain(129)).has_value());

  // One string referenced a million times: the node count stops it.
  std::string big(1, static_cast<char>(0xAF));
  big += "\x12";  // a four-byte length follows
  const std::uint32_t n = 1'000'000;
  for (int i = 3; i >= 0; --i) big.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  // The explicit length 2 is needed because the reference 00 01 starts with a zero byte, which
  // would end a C string. Every reference names object 1, so a file of about 2 MB asks for a
  // million nodes.
  for (std::uint32_t i = 0; i < n; ++i) big += std::string("\x00\x01", 2);
  EXPECT_FALSE(read_property_list(bplist({big, ascii("repeated")}, 0, 2)).has_value());
}

TEST(PropertyListTest, ValueReaders) {
  auto s = [](std::string text) { return PropertyValue::string_value(std::move(text)); };
  // Integers and flags follow separate rules: the text "1" passes as both, " 42 " is an integer
  // but no set flag, and the boolean true has no integer. A real gives an integer only when it is
  // whole and below 1e15 in size, so 1e15 itself gives none.
  const struct {
    PropertyValue v;
    std::optional<std::int64_t> integer;
    bool flag;
  } cases[] = {
      {s(" 42 "), 42, false},
      {s("+7"), 7, false},
      {s("+"), std::nullopt, false},
      {s("-"), std::nullopt, false},
      {s("+-5"), std::nullopt, false},
      {s(" Yes "), std::nullopt, true},
      {s("on"), std::nullopt, false},
      {s("1"), 1, true},
      {PropertyValue::real_value(3.0), 3, false},
      {PropertyValue::real_value(3.5), std::nullopt, false},
      {PropertyValue::real_value(1e15), std::nullopt, false},
      {PropertyValue::real_value(-999999999999999.0), -999999999999999, false},
      {PropertyValue::integer_value(2), 2, true},
      {PropertyValue::integer_value(0), 0, false},
      {PropertyValue::integer_value(static_cast<Int128>(INT64_MAX) + 1), std::nullopt, false},
      {PropertyValue::boolean_value(true), std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_integer(&c.v), c.integer) << c.v.text << " " << c.v.real;
    EXPECT_EQ(property_flag(&c.v), c.flag) << c.v.text;
  }
  EXPECT_FALSE(property_flag(nullptr));
  EXPECT_EQ(property_text(nullptr), "");
  // Entry 12, counted from 0, is integer_value(2): a number has no text. A row added above it
  // shifts the index.
  EXPECT_EQ(property_text(&cases[12].v), "");
}

}  // namespace
}  // namespace zv::store::import

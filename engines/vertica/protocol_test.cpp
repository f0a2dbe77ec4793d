#include "engines/vertica/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::engines::vertica {
namespace {

Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
Bytes s(std::string_view t) { return Bytes(t.begin(), t.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes i16(int v) { return b({(v >> 8) & 0xFF, v & 0xFF}); }
Bytes i32(std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return b({int(u >> 24) & 0xFF, int(u >> 16) & 0xFF, int(u >> 8) & 0xFF, int(u) & 0xFF});
}

TEST(VerticaProtocol, FrontendMessagesHaveTheirExactBytes) {
  const struct {
    const char* name;
    Bytes got, want;
  } cases[] = {
      {"startup", startup_message({}),
       cat({i32(31), i32(0x00030005), s("protocol_version"), b({0, 0, 3, 0, 0x10, 0, 0})})},
      {"describe", describe_message(), b({0x44, 0, 0, 0, 8, 0x53, 0x73, 0x30, 0})},
      {"execute", execute_message(), b({0x45, 0, 0, 0, 9, 0, 0, 0, 0, 0})},
      {"sync", sync_message(), b({0x53, 0, 0, 0, 4})},
      {"flush", flush_message(), b({0x48, 0, 0, 0, 4})},
      {"terminate", terminate_message(), b({0x58, 0, 0, 0, 4})},
      {"empty bind", bind_message({}, {}),
       cat({s("B"), i32(14), b({0}), s("s0"), b({0, 0, 0, 0, 0, 0, 0})})},
      {"ssl request", ssl_request(), cat({i32(8), i32(80877103)})},
      {"cancel", cancel_request(7, 42), cat({i32(16), i32(80877102), i32(7), i32(42)})},
      {"bind with a NULL", bind_message({9, 6}, {s("ab"), std::nullopt}),
       cat({s("B"), i32(32), b({0}), s("s0"), b({0}), i16(0), i16(2), i32(9), i32(6), i32(2),
            s("ab"), i32(-1), i16(0)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(VerticaProtocol, StartupParametersFollowTheVersionInOrder) {
  const Bytes got = startup_message({{"user", "u"}, {"database", "d"}});
  const Bytes want = cat({i32(static_cast<std::int64_t>(31 + 7 + 11)), i32(0x00030005),
                          s("protocol_version"), b({0, 0, 3, 0, 0x10, 0}), s("user"), b({0}),
                          s("u"), b({0}), s("database"), b({0}), s("d"), b({0, 0})});
  EXPECT_EQ(got, want);
}

TEST(VerticaProtocol, DataRowLengths) {
  auto row = decode_message('D', cat({i16(4), i32(-2), i32(-1), i32(0), i32(2), s("hi")}), false);
  ASSERT_TRUE(row) << row.error();
  const auto& values = std::get<msg::DataRow>(*row).values;
  ASSERT_EQ(values.size(), 4u);
  EXPECT_FALSE(values[0]);
  EXPECT_FALSE(values[1]);
  ASSERT_TRUE(values[2]);
  EXPECT_TRUE(values[2]->empty());
  EXPECT_EQ(*values[3], s("hi"));
}

TEST(VerticaProtocol, MalformedPayloadsGiveTheirDecodeError) {
  // A pool of one entry and a column pointing at index 1.
  const Bytes pooled_column = cat({s("c"), b({0}), b({0, 0, 0, 0, 0, 0, 0, 0}), i16(1), b({1}),
                                   i32(1), i16(0), i16(1), i16(0), i32(-1), i16(0)});
  const struct {
    const char* name;
    char type;
    Bytes payload;
    std::string error;
  } cases[] = {
      {"short row", 'D', cat({i16(3), i32(1), s("a"), i32(1), s("b")}), "message ended early"},
      {"row without count", 'D', b({0}), "message ended early"},
      {"pool index at pool size", 'T',
       cat({i16(1), i32(1), i32(6), s("int"), b({0}), pooled_column}),
       "type pool index out of range"},
      {"user salt of 8", 'R', cat({i32(65536), b({1, 2, 3, 4}), i32(8), Bytes(8, 0)}),
       "unexpected user salt size 8"},
      {"error without end", 'E', cat({s("C"), s("42601"), b({0})}), "message ended early"},
      {"empty error", 'E', {}, "message ended early"},
      {"key data short", 'K', b({0, 0, 0, 1}), "message ended early"},
      {"ready empty", 'Z', {}, "message ended early"},
      {"string without terminator", 'C', s("SELECT"), "string without terminator"},
  };
  for (const auto& c : cases) {
    auto r = decode_message(static_cast<std::uint8_t>(c.type), c.payload, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(VerticaProtocol, RowDescriptionPoolsAndComplexTypes) {
  const auto field = [](std::string_view name, int parent, int pooled, int oid) {
    return cat({s(name), b({0}), b({0, 0, 0, 0, 0, 0, 0, 0}), i16(1), i16(parent),
                b({static_cast<int>(pooled)}), i32(oid), i16(0), i16(1), i16(0), i32(-1), i16(0)});
  };
  const Bytes payload = cat({i16(3), i32(1), i32(6), s("myint"), b({0}), field("a", 0, 1, 0),
                             field("b", 1, 0, 9), field("c", 0, 0, 9)});
  auto r = decode_message('T', payload, true);
  ASSERT_TRUE(r) << r.error();
  const auto& cols = std::get<msg::RowDescription>(*r).columns;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "a");
  EXPECT_EQ(cols[0].type_oid, 6u);
  EXPECT_EQ(cols[0].type_name, "myint");
  EXPECT_TRUE(cols[0].nullable);
  EXPECT_EQ(cols[1].name, "c");
  EXPECT_FALSE(cols[1].type_name);
}

TEST(VerticaProtocol, AuthenticationSaltsAndInvalidUtf8) {
  auto trailing = decode_message('R', cat({i32(3), b({9, 9, 9})}), false);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(std::get<msg::Authentication>(*trailing).request, (AuthRequest{3, {}, {}}));
  auto sha = decode_message('R', cat({i32(66048), b({1, 2, 3, 4}), i32(16), Bytes(16, 7)}), false);
  ASSERT_TRUE(sha);
  EXPECT_EQ(std::get<msg::Authentication>(*sha).request.user_salt, Bytes(16, 7));
  auto tag = decode_message('C', b({'a', 0xFF, 'b', 0}), false);
  ASSERT_TRUE(tag);
  EXPECT_EQ(std::get<msg::CommandComplete>(*tag).tag,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(VerticaProtocol, FrameLengthBounds) {
  EXPECT_EQ(frame_length_error(3), "message of 3 bytes");
  EXPECT_EQ(frame_length_error(536'870'913), "message of 536870913 bytes");
  EXPECT_EQ(frame_length_error(536'870'912), std::nullopt);
  EXPECT_EQ(frame_length_error(4), std::nullopt);
  // Before ReadyForQuery every frame is small; after it only rows may be long.
  EXPECT_EQ(frame_length_cap('R', false), 64 * 1024);
  EXPECT_EQ(frame_length_cap('E', false), 64 * 1024);
  EXPECT_EQ(frame_length_cap('E', true), 1024 * 1024);
  EXPECT_EQ(frame_length_cap('N', true), 1024 * 1024);
  EXPECT_EQ(frame_length_cap('D', true), kMaxFrameLength);
}

TEST(VerticaProtocol, ParameterEncoding) {
  const struct {
    std::string_view text;
    std::uint32_t oid;
    std::string_view want;
  } cases[] = {
      {"  TRUE\t", 5, "1"},
      {"Yes", 5, "1"},
      {"On", 5, "1"},
      {"\xC2\xA0t", 5, "1"},
      {"2", 5, "0"},
      {"off", 5, "0"},
      {"no", 5, "0"},
      {"", 5, "0"},
      {"\\x5c41", 17, "\\134A"},
      {"\\x5", 116, "\\134x5"},
      {"\\xzz", 117, "\\134xzz"},
      {"\\x", 17, ""},
      {"a\\b", 9, "a\\b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_parameter(c.text, c.oid), s(c.want)) << c.text << " as " << c.oid;
}

TEST(VerticaProtocol, DebugTextNamesTheMessage) {
  EXPECT_EQ(debug_text(msg::ReadyForQuery{73}), "ReadyForQuery(73)");
  EXPECT_EQ(debug_text(msg::Other{70}), "Other(70)");
  EXPECT_EQ(debug_text(msg::EmptyQuery{}), "EmptyQuery");
  EXPECT_EQ(debug_text(msg::KeyData{7, 42}), "KeyData { pid: 7, key: 42 }");
}

}  // namespace
}  // namespace zv::engines::vertica

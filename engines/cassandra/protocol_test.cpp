// Byte fixtures below are written by hand from the native protocol v4
// document, never produced by our encoder, so that a misreading of the
// document shows up as a mismatch rather than agreeing with itself.

#include "engines/cassandra/protocol.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/cassandra/values.h"

namespace zv::engines::cassandra {
namespace {

using ::testing::HasSubstr;

// Hex digits (spaces ignored) and 'quoted' ASCII runs, as bytes.
std::string bytes(std::string_view spec) {
  // Hex digits are read as adjacent pairs, so "2a" gives 2 * 16 + 10 = 42. Spaces may stand
  // between bytes but not inside one, because the second digit is taken without a look at what it
  // is. A spec therefore needs an even number of digits in each run and a closing quote for each
  // opening one.
  std::string out;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    if (c == ' ') continue;
    if (c == '\'') {
      // The text between the quotes is copied as it stands, spaces and digits included. Moving i
      // to the closing quote lets the loop's own step carry on just after it.
      std::size_t end = spec.find('\'', i + 1);
      out += spec.substr(i + 1, end - i - 1);
      i = end;
      continue;
    }
    // Setting bit 0x20 folds upper case to lower, so 'F' (0x46) and 'f' (0x66) both give 15.
    auto nib = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
    out.push_back(static_cast<char>(nib(c) * 16 + nib(spec[i + 1])));
    ++i;
  }
  return out;
}

TEST(CqlRequests, EncodeExactlyAsTheProtocolDocumentLaysThemOut) {
  // Each optional field is filled so that the flags byte comes out as 7f, all seven v4 query flags
  // at once. The fields must then follow in the document's order: values with their names, page
  // size (100 = 0x64), paging state, serial consistency, timestamp.
  QueryParams every;
  every.consistency = Consistency::one;
  every.values = {bytes("00 00 00 2a")};
  every.names = {"k"};
  every.skip_metadata = true;
  every.page_size = 100;
  every.paging_state = bytes("ab cd");
  every.serial_consistency = Consistency::local_serial;
  every.default_timestamp = 1;

  // A null bind value is written as length -1 (ffffffff) with no bytes after it, which differs
  // from an empty value of length 0. The consistency is left at its default, which the expected
  // bytes show as 0006.
  QueryParams exec;
  exec.values = {std::nullopt, bytes("07")};

  // The batch mixes both statement kinds: false sends the query text behind kind 00, true sends
  // the prepared id behind kind 01. With a serial consistency (0x10) and a timestamp (0x20) the
  // flags byte is 30, and the timestamp 42 ends the body as 2a.
  BatchParams bp;
  bp.consistency = Consistency::quorum;
  bp.serial_consistency = Consistency::serial;
  bp.default_timestamp = 42;
  std::vector<BatchStatement> batch = {{false, "Q1", {}}, {true, bytes("ab cd"), {bytes("05")}}};

  // Whole byte strings are compared, so a wrong length field fails as surely as wrong content. In
  // the startup row the length 0x16 = 22 is the 2-byte map count, 2 + 11 bytes of key and 2 + 5 of
  // value. The SASL token is 17 (0x11) bytes: a zero byte, 9 of user name, another zero byte and 6
  // of password. Rows built without encode_frame check the body alone, with no nine-byte header.
  const struct {
    std::string_view what;
    std::string got;
    std::string want;
  } cases[] = {
      {"startup", encode_frame(1, Opcode::startup, startup_body({{"CQL_VERSION", "3.0.0"}})),
       bytes("04 00 0001 01 00000016  0001 000b'CQL_VERSION' 0005'3.0.0'")},
      {"auth_response",
       encode_frame(2, Opcode::auth_response,
                    auth_response_body(plain_sasl_token("cassandra", "secret"))),
       bytes("04 00 0002 0f 00000015  00000011 00'cassandra'00'secret'")},
      {"options", encode_frame(0, Opcode::options, ""), bytes("04 00 0000 05 00000000")},
      {"query with every flag", query_body("SELECT", every),
       bytes("00000006'SELECT' 0001 7f 0001 0001'k' 00000004 0000002a 00000064 00000002 abcd 0009 "
             "0000000000000001")},
      {"query without options", query_body("USE ks", QueryParams{}),
       bytes("00000006'USE ks' 0006 00")},
      {"prepare", prepare_body("SELECT 1"), bytes("00000008'SELECT 1'")},
      {"execute", execute_body(bytes("0102"), exec),
       bytes("0002 0102 0006 01 0002 ffffffff 00000001 07")},
      {"logged batch", batch_body(batch, bp),
       bytes("00 0002  00 00000002'Q1' 0000  01 0002abcd 0001 00000001 05  0004 30 0008 "
             "000000000000002a")},
      {"negative stream", encode_frame(-2, Opcode::query, ""), bytes("04 00 fffe 07 00000000")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// One column of every type: its option bytes, its value bytes, its text.
struct TypedColumn {
  std::string_view name;
  // Follows the column's name in the metadata. Parameterised types nest their element options, so
  // 0021 000d 0009 reads as a map from text to int.
  std::string_view option;
  std::string_view value;  // with the [bytes] length
  std::string_view text;
  // What cql_type_name must give. A user-defined type goes by its bare name: column x expects pt,
  // without the keyspace ks that its option bytes carry.
  std::string_view type_name;
};

// Several values pin a rule of the encoding. The decimal is scale 2 with unscaled fb = -5, hence
// -0.05. The varint 255 needs its leading 00, since ff alone is -1. Dates count unsigned days with
// 1970-01-01 at 80000000. The tuple's null text is a length of ffffffff. Duration and vector have
// no option id of their own in v4, so they arrive as custom type 0000 with a class name, and a
// vector of fixed-size floats has neither a count nor element lengths: 2 * 4 = 8 bytes.
constexpr TypedColumn kEveryType[] = {
    {"a", "0001", "00000002 'hi'", "hi", "ascii"},
    {"b", "0002", "00000008 fffffffffffffffe", "-2", "bigint"},
    {"c", "0003", "00000002 cafe", "0xcafe", "blob"},
    {"d", "0004", "00000001 01", "true", "boolean"},
    {"e", "0005", "00000008 0000000000000007", "7", "counter"},
    {"f", "0006", "00000005 00000002 fb", "-0.05", "decimal"},
    {"g", "0007", "00000008 3ff8000000000000", "1.5", "double"},
    {"h", "0008", "00000004 3fc00000", "1.5", "float"},
    {"i", "0009", "00000004 ffffffd6", "-42", "int"},
    {"j", "000d", "00000003 e282ac", "\xE2\x82\xAC", "text"},
    {"k", "000b", "00000008 ffffffffffffffff", "1969-12-31T23:59:59.999Z", "timestamp"},
    {"l", "000c", "00000010 00112233445566778899aabbccddeeff",
     "00112233-4455-6677-8899-aabbccddeeff", "uuid"},
    {"m", "000e", "00000002 00ff", "255", "varint"},
    {"n", "000f", "00000010 0102030405061718 8999aabbccddeeff",
     "01020304-0506-1718-8999-aabbccddeeff", "timeuuid"},
    {"o", "0010", "00000004 7f000001", "127.0.0.1", "inet"},
    {"p", "0011", "00000004 80000000", "1970-01-01", "date"},
    {"q", "0012", "00000008 00001dbe49d9c400", "09:05:03.120000000", "time"},
    {"r", "0013", "00000002 8000", "-32768", "smallint"},
    {"s", "0014", "00000001 7f", "127", "tinyint"},
    {"t", "0020 0009", "00000014 00000002 00000004 00000001 00000004 00000002", "[1,2]",
     "list<int>"},
    {"u", "0021 000d 0009", "00000011 00000001 00000001 'a' 00000004 00000001", "{\"a\":1}",
     "map<text, int>"},
    {"v", "0022 0009", "00000004 00000000", "[]", "set<int>"},
    {"w", "0031 0002 0009 000d", "0000000c 00000004 00000005 ffffffff", "[5,null]",
     "tuple<int, text>"},
    {"x", "0030 0002'ks' 0002'pt' 0002 0001'x' 0009 0001'y' 000d",
     "0000000d 00000004 00000001 00000001 'z'", "{\"x\":1,\"y\":\"z\"}", "pt"},
    {"y", "0000 002c'org.apache.cassandra.db.marshal.DurationType'", "00000003 00 01 00", "-1d",
     "duration"},
    {"z",
     "0000 "
     "0058'org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, "
     "2)'",
     "00000008 3f800000 40000000", "[1.0,2.0]", "vector<float, 2>"},
};

// Builds a RESULT body of kind 2 (rows). Metadata flag 1 says one keyspace and table serve for the
// whole set, so ks and t are written once before the columns instead of with each. The column
// count follows the table's size (26 entries give 0000001a), so a new entry in kEveryType needs no
// change here. Two rows follow: the listed values, then a null in each column.
std::string every_type_rows_body() {
  constexpr std::size_t n = std::size(kEveryType);
  std::string body =
      bytes("00000002 00000001") + bytes(fmt::format("{:08x}", n)) + bytes("0002'ks' 0001't'");
  for (const auto& c : kEveryType) body += bytes(fmt::format("0001'{}'", c.name)) + bytes(c.option);
  body += bytes("00000002");
  for (const auto& c : kEveryType) body += bytes(c.value);
  for (std::size_t i = 0; i < n; ++i) body += bytes("ffffffff");
  return body;
}

TEST(CqlRows, EveryTypeDecodesFromTheDocumentsLayout) {
  auto r = decode_result(every_type_rows_body());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->kind, ResultBody::Kind::rows);
  const auto& rows = r->rows;
  // Both sizes must hold before the loop indexes columns and cells by the same i.
  ASSERT_EQ(rows.metadata.columns.size(), std::size(kEveryType));
  ASSERT_EQ(rows.rows.size(), 2u);
  for (std::size_t i = 0; i < std::size(kEveryType); ++i) {
    const auto& col = rows.metadata.columns[i];
    EXPECT_EQ(col.keyspace, "ks");
    EXPECT_EQ(col.table, "t");
    EXPECT_EQ(col.name, kEveryType[i].name);
    EXPECT_EQ(cql_type_name(col.type), kEveryType[i].type_name) << col.name;
    ASSERT_TRUE(rows.rows[0][i].has_value());
    // The cell holds the value without its length prefix, and decode_value depends on the type
    // taken from the metadata, so an error in reading an option would show here too.
    auto v = decode_value(col.type, *rows.rows[0][i]);
    ASSERT_TRUE(v.has_value()) << col.name << ": " << v.error();
    EXPECT_EQ(cql_value_to_text(*v), kEveryType[i].text) << col.name;
    // What we decode encodes back to the same bytes.
    auto again = encode_value(col.type, *v);
    ASSERT_TRUE(again.has_value()) << col.name;
    EXPECT_EQ(*again, *rows.rows[0][i]) << col.name;
    // The second row was written with lengths of -1, which must come out as an absent value rather
    // than an empty string.
    EXPECT_FALSE(rows.rows[1][i].has_value()) << col.name;
  }
}

TEST(CqlResponses, HeaderBodyAndErrorFieldsDecode) {
  // 84 is version 4 with the response bit 80 set. The flags byte 08 announces warnings, 0005 is
  // the stream and the second 08 is the RESULT opcode.
  auto h = decode_response_header(bytes("84 08 0005 08 00000010"));
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(h->stream, 5);
  EXPECT_EQ(h->length, 16u);
  // Because of the warning flag, a string list stands before the result proper: one string,
  // "warn!", then kind 00000001, a result without rows. Without skipping the list the decoder
  // would take the warning count for the start of the kind.
  auto resp = decode_response(*h, bytes("0001 0005'warn!' 00000001"));
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->warnings, std::vector<std::string>{"warn!"});

  // The fields after the message depend on the error code. Unavailable (1000) gives the required
  // count and then the alive one, while a write timeout (1100) gives the received count first and
  // the required one second, so its 00000000 00000001 means block_for 1. Fields that a code does
  // not carry stay zero or empty.
  const struct {
    std::string_view body;
    std::int32_t code;
    std::string_view message;
    std::int32_t block_for, alive;
    std::string_view unprepared_id, write_type;
  } errors[] = {
      {"00001000 0002'no' 0004 00000003 00000001", 0x1000, "no", 3, 1, "", ""},
      {"00002500 0003'old' 0002 abcd", 0x2500, "old", 0, 0, "\xAB\xCD", ""},
      {"00001100 0002'wt' 0001 00000000 00000001 0006'SIMPLE'", 0x1100, "wt", 1, 0, "", "SIMPLE"},
      {"00002200 0003'bad'", 0x2200, "bad", 0, 0, "", ""},
  };
  for (const auto& e : errors) {
    // Setting just the opcode is enough here: it selects the error layout, and these bodies have
    // no warning list in front.
    FrameHeader eh;
    eh.opcode = Opcode::error;
    auto r = decode_response(eh, bytes(e.body));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->error.code, e.code);
    EXPECT_EQ(r->error.message, e.message);
    EXPECT_EQ(r->error.block_for, e.block_for);
    EXPECT_EQ(r->error.alive, e.alive);
    EXPECT_EQ(r->error.unprepared_id, e.unprepared_id);
    EXPECT_EQ(r->error.write_type, e.write_type);
  }

  // PREPARED: id, bind metadata with one partition-key index, result metadata.
  auto p = decode_result(
      bytes("00000004 0002 beef  00000001 00000001 00000001 0000 0002'ks' 0001't' 0001'k' 0009"
            "  00000005 00000000"));
  // The bind metadata in v4 has a list of partition-key indexes between the column count and the
  // keyspace. Here it is one index, 0000, which points at column k.
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->prepared.id, "\xBE\xEF");
  ASSERT_EQ(p->prepared.bind.columns.size(), 1u);
  EXPECT_EQ(p->prepared.bind.pk_indexes, std::vector<std::uint16_t>{0});
  // Flags 00000005 are the shared-table bit 1 and the no-metadata bit 4. With bit 4 set nothing
  // follows the column count, not even the keyspace and table that bit 1 would otherwise announce.
  EXPECT_TRUE(p->prepared.result.no_metadata);

  // For a table the strings are change, target, keyspace and name, so the name is the fourth.
  auto sc = decode_result(bytes("00000005 0007'CREATED' 0005'TABLE' 0002'ks' 0001't'"));
  ASSERT_TRUE(sc.has_value()) << sc.error();
  EXPECT_EQ(sc->schema_change.name, "t");
}

TEST(CqlResponses, LengthsFromThePeerAreCheckedBeforeUse) {
  // The length 10000001 is one byte above 256 MB (10000000). The count cases claim far more
  // entries than the bytes left could hold, such as 7fffffff rows with nothing after the count,
  // and must be refused for the count itself.
  const struct {
    std::string_view what;
    std::string header;
    std::string body;
    std::string_view reason;
  } cases[] = {
      {"frame over 256 MB", bytes("84 00 0000 08 10000001"), "", "frame body"},
      {"request frame", bytes("04 00 0000 08 00000000"), "", "request frame"},
      {"string past the end", bytes("84 00 0000 00 00000000"), bytes("00002200 ffff'x'"), "ends"},
      {"row count past the end", bytes("84 00 0000 08 00000000"),
       bytes("00000002 00000001 00000001 0002'ks' 0001't' 0001'a' 0009 7fffffff"), "count"},
      {"column count past the end", bytes("84 00 0000 08 00000000"),
       bytes("00000002 00000000 7fffffff"), "count"},
      {"warnings count past the end", bytes("84 08 0000 02 00000000"), bytes("ffff"), "count"},
  };
  // A case may be refused at either step. A bad header ends it there, and a header that passes
  // must be followed by a body that fails, with the reason text telling which check caught it.
  for (const auto& c : cases) {
    auto h = decode_response_header(c.header);
    if (!h) {
      EXPECT_THAT(h.error(), HasSubstr(c.reason)) << c.what;
      continue;
    }
    auto r = decode_response(*h, c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_THAT(r.error(), HasSubstr(c.reason)) << c.what;
  }

  // The same rule inside a single value: the map claims two pairs but ends after its first key,
  // and a vector of three floats needs 12 bytes where 4 are given.
  const struct {
    std::string_view what;
    CqlType type;
    std::string value;
  } values[] = {
      {"list count beyond its bytes", CqlType::list(CqlType::of(NativeType::int_)),
       bytes("7fffffff")},
      {"map count beyond its bytes",
       CqlType::map(CqlType::of(NativeType::int_), CqlType::of(NativeType::int_)),
       bytes("00000002 00000004 00000001")},
      {"int of 3 bytes", CqlType::of(NativeType::int_), bytes("000001")},
      {"element longer than the value", CqlType::list(CqlType::of(NativeType::text)),
       bytes("00000001 7fffffff")},
      {"vector of the wrong size", CqlType::vector(CqlType::of(NativeType::float_), 3),
       bytes("3f800000")},
  };
  for (const auto& v : values) EXPECT_FALSE(decode_value(v.type, v.value).has_value()) << v.what;
}

// While connecting a frame's length is held to the handshake's bound, so a
// peer's 200 MB frame is refused from its nine header bytes.
TEST(CqlResponses, TheHandshakeBoundsTheFrameLength) {
  // The bound is inclusive: 00100000 is 1,048,576 bytes and passes, one more does not. 0bebc200 is
  // 200,000,000, which is below the protocol's own limit and so passes once the handshake bound no
  // longer applies. The last row shows that a caller's larger bound does not lift the protocol's
  // limit.
  const struct {
    std::string_view what;
    std::string header;
    std::uint32_t max_body;
    bool passes;
  } cases[] = {
      {"at the handshake bound", bytes("84 00 0000 06 00100000"), kMaxHandshakeFrameBody, true},
      {"one past it", bytes("84 00 0000 06 00100001"), kMaxHandshakeFrameBody, false},
      {"200 MB while connecting", bytes("84 00 0000 08 0bebc200"), kMaxHandshakeFrameBody, false},
      {"200 MB after", bytes("84 00 0000 08 0bebc200"), kMaxFrameBody, true},
      {"a bound above the protocol's", bytes("84 00 0000 08 10000001"), 0xffffffffu, false},
  };
  for (const auto& c : cases) {
    auto h = decode_response_header(c.header, c.max_body);
    EXPECT_EQ(h.has_value(), c.passes) << c.what;
    if (!h) {
      EXPECT_THAT(h.error(), HasSubstr("bytes allowed here")) << c.what;
    }
  }
}

TEST(CqlWire, VariableLengthIntegersMatchTheirByteForms) {
  // Signed values are zigzag-mapped first: 0, -1, 1 become 0, 1, 2, and 64 becomes 128. Seven bits
  // fit in one byte, so 63 (mapped to 126) is 7e, while 128 takes two, the leading one bits of the
  // first byte counting the bytes that follow: 80 80. The extremes need eight further bytes behind
  // ff.
  const struct {
    std::int64_t v;
    std::string want;
  } cases[] = {
      {0, bytes("00")},
      {-1, bytes("01")},
      {1, bytes("02")},
      {63, bytes("7e")},
      {64, bytes("80 80")},
      {-65, bytes("80 81")},
      {INT64_MAX, bytes("ff fffffffffffffffe")},
      {INT64_MIN, bytes("ff ffffffffffffffff")},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, since put_signed_vint appends to what is there.
    std::string got;
    put_signed_vint(got, c.v);
    EXPECT_EQ(got, c.want) << c.v;
    // Durations carry three of them: reading back gives the value.
    CqlValue d = CqlValue::integer(CqlValue::Kind::duration, c.v);
    // The round trip includes both 64-bit extremes, where a zigzag step done in signed arithmetic
    // could overflow.
    auto enc = encode_value(CqlType::of(NativeType::duration), d);
    ASSERT_TRUE(enc.has_value());
    auto dec = decode_value(CqlType::of(NativeType::duration), *enc);
    ASSERT_TRUE(dec.has_value()) << c.v;
    EXPECT_EQ(dec->i, c.v);
  }
}

}  // namespace
}  // namespace zv::engines::cassandra

/*
 * Checks two sets of pure conversions: server error fields and socket failures into the
 * application's error type, and column values into grid cells and column metadata. The helpers
 * `fields`, `col` and `val` build the smallest input a case needs, and the tests hand it straight
 * to the function under test, so no server or connection takes part. Most checks are tables walked
 * by a loop, with the code, text or OID printed on failure to show which row broke.
 */
#include "engines/vertica/values.h"

#include <gtest/gtest.h>

#include "engines/vertica/errors.h"

namespace zv::engines::vertica {
namespace {

using core::Cell;
using core::ErrorKind;

// Builds an error response in the order S, C, M. Without a code the C item is left out altogether,
// which is a different input from an empty code.
Fields fields(std::optional<std::string> code, std::string message = "m") {
  Fields f;
  f.items.emplace_back('S', "ERROR");
  if (code) f.items.emplace_back('C', *code);
  f.items.emplace_back('M', std::move(message));
  return f;
}

// The rows pin which input wins. 42501 keeps its own advice although its message speaks of a
// read-only transaction, while XX000 gets the read-only advice from its message. The two-character
// code 08 is handled like 08006, and 53200 differs from 53000 only in having no action.
TEST(VerticaErrors, CodesGiveKindAndAction) {
  const std::string creds = "Check the username and password. The saved password was not changed.";
  const std::string net =
      "Check the host, port and that the server is reachable from this machine.";
  const struct {
    std::optional<std::string> code;
    std::string message;
    ErrorKind kind;
    std::optional<std::string> action;
  } cases[] = {
      {"42501", "in a read-only transaction", ErrorKind::permission,
       "Your role lacks the privilege for this action."},
      {"25006", "cannot write", ErrorKind::permission, std::nullopt},
      {"28000", "read-only transaction", ErrorKind::permission, creds},
      {"28P01", "bad", ErrorKind::auth, creds},
      {"08006", "gone", ErrorKind::network, net},
      {"08", "gone", ErrorKind::network, net},
      {"53200", "busy", ErrorKind::server, std::nullopt},
      {"53000", "busy", ErrorKind::server,
       "The server has too few resources for this statement. Narrow it or try later."},
      {"22012", "x", ErrorKind::syntax, std::nullopt},
      {"23505", "x", ErrorKind::constraint, std::nullopt},
      {"42704", "x", ErrorKind::not_found, std::nullopt},
      {"57014", "x", ErrorKind::cancelled, std::nullopt},
      {"42V01", "x", ErrorKind::not_found, "Check the table name and the schema it lives in."},
      {std::nullopt, "x", ErrorKind::server, std::nullopt},
      {"XX000", "write in read-only transaction", ErrorKind::permission,
       "This connection is read-only."},
  };
  for (const auto& c : cases) {
    const auto e = server_error(fields(c.code, c.message));
    EXPECT_EQ(e.kind, c.kind) << c.code.value_or("none");
    EXPECT_EQ(e.action, c.action) << c.code.value_or("none");
    // A missing code must come out as an empty string, not as a made-up one.
    EXPECT_EQ(e.code, c.code.value_or("")) << c.code.value_or("none");
  }
}

TEST(VerticaErrors, AnErrorWithoutAMessageStillSaysWhat) {
  EXPECT_EQ(server_error(fields("42601", "")).message,
            "The server reported error 42601 without a message.");
  EXPECT_EQ(server_error(fields(std::nullopt, "")).message,
            "The server reported an error without a message.");
  EXPECT_EQ(server_error(fields("42601", "syntax error")).message, "syntax error");
  // A peer's raw bytes come out valid UTF-8 and short.
  EXPECT_EQ(server_error(fields("42601", std::string("a\xFF\0b", 4))).message, "a\uFFFD\uFFFDb");
  // 1 << 20 is 1,048,576 characters; 2000 of them stay and an ellipsis marks the cut.
  EXPECT_EQ(server_error(fields("42601", std::string(1 << 20, 'x'))).message,
            std::string(2000, 'x') + "\u2026");
}

// A position is a decimal that fits 32 unsigned bits. 4294967296 is 2^32, one more than fits, so
// it gives no position rather than a wrapped 0; a leading plus is accepted, a minus or a fraction
// is not.
TEST(VerticaErrors, PositionDetailHintAndMasking) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {{"12", 12}, {"+12", 12}, {"-1", {}}, {"1.5", {}}, {"4294967296", {}}, {"", {}}};
  for (const auto& c : cases) {
    Fields f = fields("42601");
    f.items.emplace_back('P', c.text);
    EXPECT_EQ(server_error(f).position, c.want) << c.text;
  }
  // The password sits in the middle of the message, so the check below is that its text is gone
  // wherever the mask falls.
  Fields f = fields("42601", "bad near password='hunter22'");
  f.items.emplace_back('D', "detail");
  f.items.emplace_back('H', "hint");
  const auto e = server_error(f);
  EXPECT_EQ(e.detail, "detail");
  EXPECT_EQ(e.hint, "hint");
  EXPECT_EQ(e.message.find("hunter22"), std::string::npos);
  // A response with no items at all takes the same path as one with an empty message.
  EXPECT_EQ(server_error(Fields{}).message, "The server reported an error without a message.");
}

TEST(VerticaErrors, IoFailuresByKind) {
  const auto t = io_error({IoFailure::Kind::timed_out, "timed out"});
  EXPECT_EQ(t.kind, ErrorKind::timeout);
  EXPECT_EQ(t.message, "Connection to the server failed: timed out");
  EXPECT_EQ(io_error({IoFailure::Kind::tls, "bad cert"}).kind, ErrorKind::tls);
  const auto f = io_error({IoFailure::Kind::invalid_data, "message of 3 bytes"});
  EXPECT_EQ(f.kind, ErrorKind::network);
  EXPECT_EQ(f.message, "Connection to the server failed: message of 3 bytes");
}

// Leaving `pooled` out means the type name has to come from the OID.
Column col(std::uint32_t oid, std::optional<std::string> pooled = std::nullopt) {
  Column c;
  c.name = "c";
  c.type_oid = oid;
  c.type_name = std::move(pooled);
  return c;
}
// Gives a value that is present, even for empty text; SQL null is written as std::nullopt in the
// tables.
Value val(std::string_view t) { return Bytes(t.begin(), t.end()); }

// The first binary row is the text \000\377\\A, which decodes to the four bytes 00 ff 5c 41. Octal
// 400 is 256 and fits no byte, so \400 stays as its four characters, 5c 34 30 30; a lone backslash
// at the end stays too.
TEST(VerticaValues, CellsByType) {
  // For booleans the whole text counts: "t" and "1" are true, but "true" is not. A zoned timestamp
  // gains the T and full offset minutes, +01 becoming +01:00, while a bare date passes through
  // unchanged.
  const struct {
    Column column;
    Value value;
    Cell want;
  } cases[] = {
      {col(6), std::nullopt, Cell::null()},
      {col(17), val("\\000\\377\\\\A"), Cell(Cell::Binary{4, "00ff5c41"})},
      {col(17), val("\\400"), Cell(Cell::Binary{4, "5c343030"})},
      {col(117), val("a\\"), Cell(Cell::Binary{2, "615c"})},
      {col(5), val("t"), Cell::boolean(true)},
      {col(5), val("1"), Cell::boolean(true)},
      {col(5), val("f"), Cell::boolean(false)},
      {col(5), val("true"), Cell::boolean(false)},
      {col(16), val("1.50"), Cell::number("1.50")},
      {col(12), val("2024-03-01 10:20:30"), Cell::temporal("2024-03-01 10:20:30", false)},
      {col(13), val("2024-03-01 10:20:30.5+01"),
       Cell::temporal("2024-03-01T10:20:30.5+01:00", true)},
      {col(13), val("2024-03-01 10:20:30-05:30"),
       Cell::temporal("2024-03-01T10:20:30-05:30", true)},
      {col(13), val("2024-03-01"), Cell::temporal("2024-03-01", true)},
      {col(15), val("10:00+02"), Cell::temporal("10:00+02", true)},
      {col(1505), val("[1,2]"), Cell::json("[1,2]")},
      {col(9),
       val("a\xFF"
           "b"),
       Cell::text("a\xEF\xBF\xBD"
                  "b")},
      {col(999), val("x"), Cell::unsupported("unknown", "x")},
      {col(6, "myint"), val("5"), Cell::text("5")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_cell(c.column, c.value, kGridTextLimit, kGridBinaryHead), c.want)
        << c.column.type_oid;
}

// The head limit cuts only what is shown: 100 bytes keep their length of 100, and the 32-byte head
// takes 64 hex digits.
TEST(VerticaValues, LimitsMetasAndRowLength) {
  const Bytes hundred(100, 'a');
  const Cell bin = value_cell(col(17), hundred, kGridTextLimit, kGridBinaryHead);
  EXPECT_EQ(std::get<Cell::Binary>(bin.v).length, 100u);
  EXPECT_EQ(std::get<Cell::Binary>(bin.v).head_hex.size(), 64u);
  const auto metas = column_metas({col(6, "myint"), col(301), col(2705), col(999)});
  EXPECT_TRUE(metas[0].numeric);
  EXPECT_EQ(metas[0].type_name, "myint");
  EXPECT_EQ(metas[1].type_name, "array");
  EXPECT_EQ(metas[2].type_name, "set");
  EXPECT_EQ(metas[3].type_name, "unknown");
  // Two columns against three values give two cells, so the surplus value is dropped.
  EXPECT_EQ(row_cells({col(6), col(6)}, {val("1"), val("2"), val("3")}, 10, 10).size(), 2u);
}

}  // namespace
}  // namespace zv::engines::vertica

/*
 * Runs SQL against a test database and checks the cells, column names and JSON text made from the
 * results. One table of SQL expressions drives several tests: it becomes a single wide SELECT, as
 * values or as NULLs, and result column i belongs to table entry i. Where a second source exists
 * the tests compare with that too: DuckDB's own VARCHAR casts for texts, its Arrow schema export
 * for type names, and the cell writer for the direct JSON writer. The fixture creates the `mood`
 * enum before a test runs, because the table refers to it. The decimal formatter is tested alone,
 * without a database.
 */
#include "engines/duckdb/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engines/duckdb/test_support.h"

namespace zv::engines::duckdb {
namespace {

using core::Cell;
using core::CellKind;
using testing::MemoryDb;

// One column of the every-type query: its SQL, the value's expected cell, and
// the column's expected type name.
struct TypeCase {
  // An expression without an alias: it is pasted straight into a SELECT list and also between THEN
  // and END, so it has to be valid in both places.
  const char* sql;
  // Used by the value query; the NULL query expects null whatever stands here.
  Cell cell;
  // Also steers the Arrow test: UHUGEINT, BIT, TIME WITH TIME ZONE and UNKNOWN are the names that
  // skip the comparison with the export.
  const char* type_name;
  bool numeric;
};

Cell text(const char* s) { return Cell::text(s); }
Cell num(const char* s) { return Cell::number(s); }
// `zoned` is set for TIMESTAMPTZ and TIMETZ values, the infinite ones included, although
// `infinity` shows no offset.
Cell when(const char* s, bool zoned = false) { return Cell::temporal(s, zoned); }
// `length` counts the bytes of the whole value and `hex` holds just the head that was kept, so the
// two part ways for long blobs: 100 bytes under a 32-byte head give length 100 and 64 hex digits.
Cell bin(std::uint64_t length, const char* hex) { return Cell(Cell::Binary{length, hex}); }

// The position of an entry is its column number in the generated queries, so the tests look up
// expectations by index alone. A new entry joins the value, NULL, JSON and Arrow tests at once.
const std::vector<TypeCase>& every_type() {
  static const std::vector<TypeCase> cases = {
      {"true", Cell::boolean(true), "BOOLEAN", false},
      {"(-8)::TINYINT", num("-8"), "TINYINT", true},
      {"(-16)::SMALLINT", num("-16"), "SMALLINT", true},
      {"(-32)::INTEGER", num("-32"), "INTEGER", true},
      {"(-9223372036854775808)::BIGINT", num("-9223372036854775808"), "BIGINT", true},
      {"255::UTINYINT", num("255"), "UTINYINT", true},
      {"65535::USMALLINT", num("65535"), "USMALLINT", true},
      {"4294967295::UINTEGER", num("4294967295"), "UINTEGER", true},
      {"18446744073709551615::UBIGINT", num("18446744073709551615"), "UBIGINT", true},
      {"1.5::FLOAT", num("1.5"), "FLOAT", true},
      {"0.1::DOUBLE", num("0.1"), "DOUBLE", true},
      {"TIMESTAMP '2024-05-01 12:00:00'", when("2024-05-01 12:00:00"), "TIMESTAMP", false},
      {"TIMESTAMP '1970-01-01 00:00:01.5'", when("1970-01-01 00:00:01.500"), "TIMESTAMP", false},
      {"TIMESTAMP '1969-12-31 23:59:59.000001'", when("1969-12-31 23:59:59.000001"), "TIMESTAMP",
       false},
      {"TIMESTAMP_S '2024-05-01 12:00:00'", when("2024-05-01 12:00:00"), "TIMESTAMP", false},
      {"TIMESTAMP_MS '2024-05-01 12:00:00.25'", when("2024-05-01 12:00:00.250"), "TIMESTAMP",
       false},
      {"TIMESTAMP_NS '2024-05-01 12:00:00.000000001'", when("2024-05-01 12:00:00.000000001"),
       "TIMESTAMP", false},
      {"TIMESTAMPTZ '2024-05-01 12:00:00+02'", when("2024-05-01 10:00:00+00:00", true),
       "TIMESTAMP WITH TIME ZONE", false},
      {"DATE '2024-02-29'", when("2024-02-29"), "DATE", false},
      {"DATE '0044-03-15'", when("0044-03-15"), "DATE", false},
      // Years past four digits take a sign; those before year 1 count down from 0.
      {"DATE '12345-06-07'", when("+12345-06-07"), "DATE", false},
      {"DATE '0001-01-01 (BC)'", when("0000-01-01"), "DATE", false},
      {"DATE '0010-01-01 (BC)'", when("-0009-01-01"), "DATE", false},
      {"DATE '20000-01-01 (BC)'", when("-19999-01-01"), "DATE", false},
      {"TIMESTAMP '12345-06-07 01:02:03'", when("+12345-06-07 01:02:03"), "TIMESTAMP", false},
      {"TIME '13:14:15.5'", when("13:14:15.500"), "TIME", false},
      {"TIMETZ '13:14:15+02'", when("13:14:15+02:00", true), "TIME WITH TIME ZONE", false},
      {"TIMETZ '12:34:56.5+05:30'", when("12:34:56.500+05:30", true), "TIME WITH TIME ZONE", false},
      {"TIMETZ '01:02:03-08'", when("01:02:03-08:00", true), "TIME WITH TIME ZONE", false},
      {"INTERVAL '1 year 2 months 3 days 04:05:06.5'", text("P1Y2M3DT4H5M6.500S"), "INTERVAL",
       false},
      {"INTERVAL '0 seconds'", text("PT0S"), "INTERVAL", false},
      {"170141183460469231731687303715884105727::HUGEINT",
       num("170141183460469231731687303715884105727"), "DECIMAL(38,0)", true},
      {"1::UHUGEINT", num("1"), "UHUGEINT", true},
      {"340282366920938463463374607431768211455::UHUGEINT",
       num("340282366920938463463374607431768211455"), "UHUGEINT", true},
      {"18446744073709551616::UHUGEINT", num("18446744073709551616"), "UHUGEINT", true},
      {"'h\xc3\xa9llo'", text("h\xc3\xa9llo"), "VARCHAR", false},
      {"'\\x01\\xAB'::BLOB", bin(2, "01ab"), "BLOB", false},
      {"''::BLOB", bin(0, ""), "BLOB", false},
      {"1::DECIMAL(18,3)", num("1.000"), "DECIMAL(18,3)", true},
      {"123.45::DECIMAL(10,2)", num("123.45"), "DECIMAL(10,2)", true},
      {"(-0.05)::DECIMAL(10,2)", num("-0.05"), "DECIMAL(10,2)", true},
      {"1.00::DECIMAL(10,2)", num("1.00"), "DECIMAL(10,2)", true},
      {"42::DECIMAL(4,0)", num("42"), "DECIMAL(4,0)", true},
      {"(-0.5)::DECIMAL(4,1)", num("-0.5"), "DECIMAL(4,1)", true},
      {"(-1234567890123456789.0123456789)::DECIMAL(38,10)", num("-1234567890123456789.0123456789"),
       "DECIMAL(38,10)", true},
      {"'b'::mood", text("b"), "ENUM", false},
      {"[1, NULL, 3]", text("[1, , 3]"), "LIST", false},
      {"[1, 2, 3]::INTEGER[3]", text("[1, 2, 3]"), "LIST", false},
      {"{'a': 1, 'b': 'x'}", text("{a: 1, b: x}"), "STRUCT", false},
      {"MAP {'k': 1, 'm': NULL}", text("{k: 1, m: }"), "MAP", false},
      {"union_value(s := 'x')::UNION(n INTEGER, s VARCHAR)", text("{s=x}"), "UNION", false},
      {"'6ba7b810-9dad-11d1-80b4-00c04fd430c8'::UUID", text("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       "VARCHAR", false},
      {"'{\"a\": 1}'::JSON", text("{\"a\": 1}"), "VARCHAR", false},
      {"'101'::BIT", text("101"), "BIT", false},
      {"'10110'::BIT", text("10110"), "BIT", false},
      {"'111100001'::BIT", text("111100001"), "BIT", false},
      {"'00000000'::BIT", text("00000000"), "BIT", false},
      {"'123'::BIGNUM", Cell::null(), "BLOB", false},  // the cell is checked below
      // Neither the C interface nor the Arrow export knows TIME_NS yet.
      {"'13:14:15.123456789'::TIME_NS", Cell::unsupported("UNKNOWN"), "UNKNOWN", false},
      {"NULL", Cell::null(), "INTEGER", true},
      {"'infinity'::TIMESTAMPTZ", when("infinity", true), "TIMESTAMP WITH TIME ZONE", false},
      {"'-infinity'::TIMESTAMPTZ", when("-infinity", true), "TIMESTAMP WITH TIME ZONE", false},
      {"'infinity'::TIMESTAMP", when("infinity"), "TIMESTAMP", false},
      {"'-infinity'::TIMESTAMP", when("-infinity"), "TIMESTAMP", false},
      {"'infinity'::DATE", when("infinity"), "DATE", false},
      {"'-infinity'::DATE", when("-infinity"), "DATE", false},
      {"'-0'::DOUBLE", num("-0"), "DOUBLE", true},
  };
  return cases;
}

// Builds one SELECT with columns c0, c1 and so on, in table order. With `nulls`, the expression
// sits in a CASE branch that is never taken and has no ELSE, so the value is NULL while the column
// keeps its type: `true` becomes `CASE WHEN false THEN true END AS c0`.
std::string every_type_select(bool nulls) {
  std::string sql = "SELECT ";
  const auto& cases = every_type();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i != 0) sql += ", ";
    // NULL of the column's type: the value cast through its own type.
    sql += nulls ? "CASE WHEN false THEN " + std::string(cases[i].sql) + " END" : cases[i].sql;
    // The alias ties a column to its index; the column test compares it with the reported name.
    sql += " AS c" + std::to_string(i);
  }
  return sql;
}

class DuckDbValues : public ::testing::Test {
 protected:
  // `mood` has to exist before a query that names it is bound. Both forms of the every-type query
  // contain `'b'::mood`, so without this step they would fail as a whole.
  void SetUp() override {
    testing::exec(db_.connection.get(), "CREATE TYPE mood AS ENUM ('a', 'b')");
  }
  duckdb_connection conn() { return db_.connection.get(); }
  MemoryDb db_;
};

// The whole table is read as one row, so an expression DuckDB rejects fails the query, not just
// its own entry. SCOPED_TRACE names the entry when a single comparison fails.
TEST_F(DuckDbValues, EveryTypeGivesItsColumnAndCell) {
  const testing::Page page = testing::run(conn(), every_type_select(false));
  const auto& cases = every_type();
  // The sizes are asserted rather than expected, since the loop below indexes the columns and the
  // first row by table position and would read past their end on a mismatch.
  ASSERT_EQ(page.columns.size(), cases.size());
  ASSERT_EQ(page.rows.size(), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sql);
    EXPECT_EQ(page.columns[i].name, "c" + std::to_string(i));
    EXPECT_EQ(page.columns[i].type_name, cases[i].type_name);
    EXPECT_EQ(page.columns[i].numeric, cases[i].numeric);
    // The big number is found by its SQL because its type name, BLOB, is shared with ordinary
    // blobs. Its column name and type are checked above like the others; the table's null cell is
    // not compared.
    if (std::string_view(cases[i].sql).find("::BIGNUM") != std::string_view::npos) {
      // DuckDB's own bytes of a big number: binary, whatever the layout.
      EXPECT_EQ(page.rows[0][i].kind(), CellKind::binary);
      continue;
    }
    // A null cell has no text, so the failure message falls back to a fixed word instead of
    // reading an empty optional.
    EXPECT_EQ(page.rows[0][i], cases[i].cell) << page.rows[0][i].to_text().value_or("(null)");
  }
}

// Values the Arrow display would lose or misname, read beside DuckDB's own text
// of each: the cell says what DuckDB itself writes.
TEST_F(DuckDbValues, CellsSayWhatDuckDbWrites) {
  // The kind and the zoned flag are listed beside the SQL because equal text alone would not tell
  // a temporal or number cell from a plain text cell.
  const struct {
    const char* sql;
    CellKind kind;
    bool zoned;
  } cases[] = {
      {"'infinity'::DATE", CellKind::temporal, false},
      {"'-infinity'::DATE", CellKind::temporal, false},
      {"'infinity'::TIMESTAMP", CellKind::temporal, false},
      {"'-infinity'::TIMESTAMP_MS", CellKind::temporal, false},
      {"'infinity'::TIMESTAMPTZ", CellKind::temporal, true},
      {"'-infinity'::TIMESTAMPTZ", CellKind::temporal, true},
      {"'12:34:56+05:30'::TIMETZ", CellKind::temporal, true},
      {"'23:59:59-03:30'::TIMETZ", CellKind::temporal, true},
      {"340282366920938463463374607431768211455::UHUGEINT", CellKind::number, false},
      {"0::UHUGEINT", CellKind::number, false},
      {"'10110'::BIT", CellKind::text, false},
      {"'1'::BIT", CellKind::text, false},
      {"'0101010101010101011'::BIT", CellKind::text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Selects the expression twice in one row, as itself and cast to VARCHAR. The parentheses make
    // the cast apply to the whole expression, which already ends in a cast of its own.
    const testing::Page page = testing::run(
        conn(), std::string("SELECT ") + c.sql + ", (" + c.sql + ")::VARCHAR");
    ASSERT_EQ(page.rows.size(), 1u);
    const Cell& cell = page.rows[0][0];
    // Has to stop the test on a mismatch: the std::get further down throws if the cell holds
    // something other than a temporal value.
    ASSERT_EQ(cell.kind(), c.kind);
    // A copy, because the offset may need completing. A text ending in `+02` has a sign third from
    // the end and gains `:00`; `12:34:56+05:30` has a colon there and stays as it is; `infinity`
    // has no offset to complete.
    std::string own = *page.rows[0][1].to_text();
    // DuckDB leaves out the minutes of a whole-hour offset; cells always write them.
    if (c.kind == CellKind::temporal && c.zoned && own.size() > 3 && own[own.size() - 3] != ':' &&
        own.find("infinity") == std::string::npos)
      own += ":00";
    EXPECT_EQ(*cell.to_text(), own);
    if (c.kind == CellKind::temporal) {
      EXPECT_EQ(std::get<Cell::Temporal>(cell.v).zoned, c.zoned);
    }
  }
}

// Both limits are zero here, so a null must stay null and not turn into an empty text or binary
// cell that is marked as cut.
TEST_F(DuckDbValues, NullOfEveryTypeIsNull) {
  const testing::Page page = testing::run(conn(), every_type_select(true), core::CellLimits{0, 0});
  ASSERT_EQ(page.rows.size(), 1u);
  for (std::size_t i = 0; i < page.rows[0].size(); ++i) {
    SCOPED_TRACE(every_type()[i].sql);
    EXPECT_TRUE(page.rows[0][i].is_null());
  }
}

TEST_F(DuckDbValues, TextsAreCutOnCharacterBoundaries) {
  // The texts are built from the page limit itself, so the cases at and just over the limit follow
  // it if it changes.
  const std::size_t limit = core::kPageTextLimit;
  // 100,000 three-byte characters: the limit falls inside one of them.
  const testing::Page page = testing::run(
      conn(), "SELECT repeat('\xe2\x82\xac', 100000), repeat('a', " + std::to_string(limit) +
                  "), '', [repeat('b', " + std::to_string(limit + 10) + ")]");
  ASSERT_EQ(page.rows.size(), 1u);
  const auto& long_text = std::get<Cell::Text>(page.rows[0][0].v);
  // Cutting goes back to the last whole character. With three-byte characters that is the largest
  // multiple of three within the limit: a limit of 10 would keep 9 bytes.
  EXPECT_EQ(long_text.value.size(), limit - limit % 3);
  EXPECT_EQ(long_text.value.size() % 3, 0u);
  EXPECT_EQ(long_text.truncated, true);
  // A text of exactly the limit is not cut and must not be marked as truncated; the mark is for
  // texts that lost something.
  EXPECT_EQ(page.rows[0][1], Cell::text(std::string(limit, 'a')));
  EXPECT_EQ(page.rows[0][2], Cell::text(""));
  // The limit applies to the list's whole text, opening bracket included, so the cut falls inside
  // the element and the closing bracket is lost.
  const auto& list = std::get<Cell::Text>(page.rows[0][3].v);
  EXPECT_EQ(list.value.size(), limit);
  EXPECT_EQ(list.truncated, true);
}

TEST_F(DuckDbValues, LimitsOfZeroAndBinaryHeads) {
  const testing::Page page =
      testing::run(conn(), "SELECT 'abc', '', [1], repeat('\\xAB', 100)::BLOB, 7",
                   core::CellLimits{0, core::kPageBinaryHead});
  ASSERT_EQ(page.rows.size(), 1u);
  // With no room for text, a value that had some becomes empty and marked as cut. The empty string
  // in the next column lost nothing, so it carries no mark.
  EXPECT_EQ(page.rows[0][0], Cell(Cell::Text{"", true}));
  EXPECT_EQ(page.rows[0][1], Cell::text(""));
  EXPECT_EQ(page.rows[0][2], Cell(Cell::Text{"", true}));
  std::string head;
  for (int i = 0; i < 32; ++i) head += "ab";
  // The text limit of zero leaves binary cells alone: the length is still that of the full value,
  // and the head follows its own limit.
  EXPECT_EQ(page.rows[0][3], bin(100, head.c_str()));
  EXPECT_EQ(page.rows[0][4], num("7"));  // numbers are never cut
}

// Rows written as text must be the bytes the cells of the same rows write,
// whichever way each row goes (straight into its room, or cell by cell for
// nested types and long texts), with the same counts for the page budget.
TEST_F(DuckDbValues, TextRowsAreTheBytesOfTheirCells) {
  // Both queries are kept in named strings because `cases` stores bare pointers into them; the
  // c_str() of a temporary would dangle after the array is built.
  const std::string every = every_type_select(false);
  const std::string every_null = every_type_select(true);
  const char* cases[] = {
      every.c_str(),
      every_null.c_str(),
      // Texts: every control byte, quotes, backslashes, U+2028 and U+2029,
      // empty, and lengths about the edge where a row stops going straight.
      "SELECT i, chr((i % 32 + 1)::INTEGER) || '\"\\' || chr(8232) || chr(8233) || 'é' AS t, "
      "'' AS e, CASE WHEN i % 3 = 0 THEN NULL ELSE repeat('a\"' || chr(1), (i % 7)::INTEGER) END "
      "AS n, repeat('x', (4090 + i % 12)::INTEGER) AS edge, "
      "repeat(chr(31), (4000 + i)::INTEGER) AS escaped FROM range(40) t(i)",
      // Numbers at their limits, floats that are not numbers, negative zero.
      "SELECT i, (-170141183460469231731687303715884105728)::HUGEINT AS hmin, "
      "340282366920938463463374607431768211455::UHUGEINT AS umax, "
      "(i - 20)::DECIMAL(4,1) / 3 AS d1, (i * 1234567.891)::DECIMAL(18,3) AS d18, "
      "0.1234567890123456789::DECIMAL(19,19) AS d19, "
      "(-12345678901234567890.123456789)::DECIMAL(38,9) AS d38, "
      "0.12345678901234567890123456789012345678::DECIMAL(38,38) AS frac, "
      "CASE i % 6 WHEN 0 THEN 'nan'::DOUBLE WHEN 1 THEN 'inf'::DOUBLE WHEN 2 THEN '-inf'::DOUBLE "
      "WHEN 3 THEN -0.0::DOUBLE WHEN 4 THEN 5e-324::DOUBLE ELSE 1.7976931348623157e308 END AS f, "
      "CASE i % 3 WHEN 0 THEN 'nan'::FLOAT WHEN 1 THEN -0.0::FLOAT ELSE 1e-45::FLOAT END AS r, "
      "(i - 128)::TINYINT AS ti, 18446744073709551615::UBIGINT - i AS ub "
      "FROM range(24) t(i)",
      // Times across their range and kinds, with NULLs between.
      "SELECT CASE WHEN i % 4 = 0 THEN NULL ELSE TIMESTAMP '1969-12-31 23:59:59.999999' + "
      "i * INTERVAL 1 DAY END AS ts, TIMESTAMPTZ '2024-01-01 00:00:00+00' + i * INTERVAL 7 HOUR "
      "AS tz, DATE '0044-03-15' + (i * 1000)::INTEGER AS day, "
      "TIMESTAMP_NS '2024-05-01 12:00:00.000000001' AS ns, TIMESTAMP_S '2024-05-01 12:00:00' AS s, "
      "TIMESTAMP_MS '2024-05-01 12:00:00.25' AS ms, TIME '23:59:59.5' AS tm, i % 2 = 0 AS b "
      "FROM range(3000) t(i)",
  };
  // Five bytes of text and three of binary: small enough that ordinary values are cut too, so both
  // writers have to agree on where a cut falls and how it is marked.
  const core::CellLimits cut{5, 3};
  for (const core::CellLimits& limits : {core::CellLimits{}, cut}) {
    for (const char* sql : cases) {
      SCOPED_TRACE(std::string(sql).substr(0, 120));
      // The query runs again for each pair of limits, because fetching uses up the chunks of a
      // result.
      QueryResult result;
      ASSERT_NE(duckdb_query(conn(), sql, result.out()), DuckDBError)
          << duckdb_result_error(result.get());
      const std::vector<ValueType> types = result_types(result.get());
      // One JsonRows collects all chunks of a result, so the comma between the last row of a chunk
      // and the first of the next is covered as well. The query of 3000 rows needs more than one
      // chunk at DuckDB's default vector size of 2048.
      JsonRows rows;
      std::string cells_text;
      std::vector<std::size_t> ends, bytes;
      // The fetch gives null once the rows are used up, which ends the loop. Both writers read the
      // same chunk before it is released.
      while (DataChunk chunk{duckdb_fetch_chunk(*result.get())}) {
        chunk_to_json_rows(chunk.get(), types, limits, rows);
        std::vector<core::Row> cells;
        chunk_to_cells(chunk.get(), types, limits, cells);
        for (const core::Row& row : cells) {
          // `ends` runs on across chunks, so the comma is left out before the first row of the
          // result and not before the first row of a chunk.
          if (!ends.empty()) cells_text += ',';
          core::json::Writer w(cells_text);
          core::write_row(w, row);
          // Taken after the row is written, so it points one past its `]`, and the comma that
          // follows belongs to no row: `[1],[2]` has the ends 3 and 7.
          ends.push_back(cells_text.size());
          // The budget count is the plain sum over the row's cells; brackets and commas are not
          // added here.
          std::size_t n = 0;
          for (const Cell& c : row) n += core::approx_json_bytes(c);
          bytes.push_back(n);
        }
      }
      // With no rows at all, the three comparisons below would hold without having tested
      // anything.
      ASSERT_FALSE(ends.empty());
      EXPECT_EQ(rows.text, cells_text);
      EXPECT_EQ(rows.ends, ends);
      EXPECT_EQ(rows.bytes, bytes);
    }
  }
}

// At the default vector size of 2048, row 4321 lies in the third chunk, so chunks taken out of
// order or overwritten would put another number there.
TEST_F(DuckDbValues, ManyChunksKeepRowOrder) {
  const testing::Page page = testing::run(conn(), "SELECT i, i::VARCHAR FROM range(5000) t(i)");
  ASSERT_EQ(page.rows.size(), 5000u);
  EXPECT_EQ(page.rows[4321][0], num("4321"));
  EXPECT_EQ(page.rows[4321][1], text("4321"));
}

TEST(DuckDbDecimal, Format) {
  // The cases cover both directions of scaling. -5 at scale 2 needs a zero before and after the
  // dot and keeps its sign, giving `-0.05`; 5 at scale -2 gains two zeros and no dot, giving
  // `500`.
  struct Case {
    Int128 value;
    std::int8_t scale;
    const char* text;
  } cases[] = {
      {12345, 2, "123.45"}, {-5, 2, "-0.05"}, {100, 2, "1.00"}, {7, 0, "7"},         {5, -2, "500"},
      {-5, -2, "-500"},     {0, 3, "0.000"},  {-1, 1, "-0.1"},  {123, 5, "0.00123"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_decimal128(c.value, c.scale), c.text);
  // The smallest 128-bit value, -2^127, reached without overflow: 2^127 itself does not fit the
  // signed type, so 2^126 is negated first and then doubled.
  const Int128 min = -(static_cast<Int128>(1) << 126) * 2;
  // The magnitude of this value has no positive counterpart in Int128, so a formatter that simply
  // negated its input would go wrong here.
  EXPECT_EQ(format_decimal128(min, 0), "-170141183460469231731687303715884105728");
}

// The C Data Interface's schema record, as the Arrow project fixes it.
struct ArrowSchema {
  // DuckDB fills this record through a reinterpret_cast pointer, so the order and types of the
  // fields are a binary contract and must not change.
  const char* format;
  const char* name;
  const char* metadata;
  std::int64_t flags;
  std::int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  // The strings and child records belong to the producer and last until this is called, so
  // whatever is needed from them has to be read first.
  void (*release)(ArrowSchema*);
  void* private_data;
};

// The name a column of an Arrow type gets in the program's table.
std::string name_of_arrow(const ArrowSchema& s) {
  // Has to come before the format is looked at: for a dictionary-encoded column the format
  // describes the index, and an enum would pass for an integer type.
  if (s.dictionary != nullptr) return "ENUM";
  const std::string f = s.format;
  static const std::vector<std::pair<std::string, std::string>> exact = {
      {"b", "BOOLEAN"},  {"c", "TINYINT"},   {"s", "SMALLINT"}, {"i", "INTEGER"}, {"l", "BIGINT"},
      {"C", "UTINYINT"}, {"S", "USMALLINT"}, {"I", "UINTEGER"}, {"L", "UBIGINT"}, {"e", "FLOAT"},
      {"f", "FLOAT"},    {"g", "DOUBLE"},    {"tdD", "DATE"},   {"tdm", "DATE"},  {"z", "BLOB"},
      {"Z", "BLOB"},     {"vz", "BLOB"},     {"u", "VARCHAR"},  {"U", "VARCHAR"}, {"vu", "VARCHAR"},
      {"+l", "LIST"},    {"+L", "LIST"},     {"+s", "STRUCT"},  {"+m", "MAP"},    {"n", "Null"},
  };
  for (const auto& [format, name] : exact) {
    if (f == format) return name;
  }
  // Times, durations and timestamps carry their unit in the third character, so a prefix is
  // enough. The date formats `tdD` and `tdm` were already matched exactly above.
  if (f.starts_with("tt")) return "TIME";
  if (f.starts_with("tD") || f.starts_with("ti")) return "INTERVAL";
  // The zone follows the colon: `tsu:` is four characters long and has none, while `tsu:UTC` is
  // longer and names one.
  if (f.starts_with("ts")) return f.size() > 4 ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP";
  if (f.starts_with("w:")) return "BLOB";
  if (f.starts_with("+w:")) return "LIST";
  if (f.starts_with("+u")) return "UNION";
  if (f.starts_with("d:")) {
    // d:precision,scale[,bits]; bits default to 128.
    const std::string body = f.substr(2);
    const auto first = body.find(',');
    const auto second = body.find(',', first + 1);
    const std::string bits = second == std::string::npos ? "128" : body.substr(second + 1);
    // For `d:18,3` there is no second comma, so the bits are 128 and the whole body gives
    // `DECIMAL(18,3)`. For `d:9,2,32` the bits are 32, and the parts on both sides of the first
    // comma give `Decimal32(9, 2)`.
    if (bits == "128" || bits == "256") return "DECIMAL(" + body.substr(0, second) + ")";
    return "Decimal" + bits + "(" + body.substr(0, first) + ", " +
           body.substr(first + 1, second - first - 1) + ")";
  }
  // The format goes into the name, so a type this table does not know shows its code in the failed
  // comparison.
  return "unknown Arrow format " + f;
}

// The NULL form of the query is enough here, since only the column types are exported and no
// values are read.
TEST_F(DuckDbValues, TypeNamesMatchDuckDbsArrowExport) {
  QueryResult result;
  ASSERT_EQ(duckdb_query(conn(), every_type_select(true).c_str(), result.out()), DuckDBSuccess)
      << duckdb_result_error(result.get());
  // These options serve all conversions in the loop, so they are destroyed after it.
  duckdb_arrow_options options = duckdb_result_get_arrow_options(result.get());
  const idx_t n = duckdb_column_count(result.get());
  for (idx_t c = 0; c < n; ++c) {
    // `type` owns the handle and `raw` borrows it. It needs a variable of its own because the
    // export takes the address of an array of types, here of length one.
    LogicalType type(duckdb_column_logical_type(result.get(), c));
    duckdb_logical_type raw = type.get();
    const char* name = "c";
    ArrowSchema schema{};
    duckdb_error_data error = duckdb_to_arrow_schema(
        options, &raw, &name, 1, reinterpret_cast<struct ::ArrowSchema*>(&schema));
    const bool failed = duckdb_error_data_has_error(error);
    // The message is copied before the error data is destroyed, since it lives inside that data.
    const std::string message = failed ? duckdb_error_data_message(error) : "";
    duckdb_destroy_error_data(&error);
    const std::string_view own = every_type()[c].type_name;
    if (own == "UHUGEINT" || own == "BIT" || own == "TIME WITH TIME ZONE") {
      // The export loses these values (bytes, or a time without its offset):
      // they are shown as DuckDB writes them, under DuckDB's own names.
      if (!failed) schema.release(&schema);
      continue;
    }
    if (own == "UNKNOWN") {
      // A type the export refuses: when it learns it, this table needs its name.
      EXPECT_TRUE(failed) << every_type()[c].sql;
      if (!failed) schema.release(&schema);
      continue;
    }
    ASSERT_FALSE(failed) << message;
    // The export wraps its columns in a struct record, so the column's own format is in the first
    // child and not at the top.
    ASSERT_EQ(schema.n_children, 1);
    SCOPED_TRACE(std::string(every_type()[c].sql) + " exported as " + schema.children[0]->format);
    EXPECT_EQ(duckdb_type_name(raw), name_of_arrow(*schema.children[0]));
    // Comes after the last use of the child's format, which is freed with the record.
    schema.release(&schema);
  }
  duckdb_destroy_arrow_options(&options);
}

}  // namespace
}  // namespace zv::engines::duckdb

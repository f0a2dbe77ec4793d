// Values: pure formatting, and one fake result with every type read through
// FreeTDS.

#include <gtest/gtest.h>

#include "engines/sqlserver/connect_internal.h"
#include "engines/sqlserver/pool.h"
#include "engines/sqlserver/test_support.h"
#include "engines/sqlserver/values.h"

namespace zv::engines::sqlserver {
namespace {

using testing::FakeTdsTest;
namespace ft = zv::testing::fake_tds;

// The two number formats treat trailing zeros differently: a decimal keeps as many digits as its
// scale (1250 at scale 2 is "12.50"), while money drops them (50000 units of 1/10000 is "5").
TEST(SqlServerValues, Formatting) {
  EXPECT_EQ(format_decimal(1250, 2), "12.50");
  // The integer part of -5 / 100 is zero, so the sign has to come from the value itself, and the
  // digits are padded to give "-0.05".
  EXPECT_EQ(format_decimal(-5, 2), "-0.05");
  EXPECT_EQ(format_decimal(0, 3), "0.000");
  EXPECT_EQ(format_decimal(7, 0), "7");
  EXPECT_EQ(format_money(123456), "12.3456");
  EXPECT_EQ(format_money(50000), "5");
  // The largest 64-bit value needs 19 digits, more than a double holds, so this passes only when
  // money is formatted with integer arithmetic.
  EXPECT_EQ(format_money(9223372036854775807LL), "922337203685477.5807");
  EXPECT_EQ(format_float(1.5, false), "1.5");
  // 1e20 is beyond the range of a 64-bit integer, so whole numbers cannot be printed by way of
  // one.
  EXPECT_EQ(format_float(1e20, false), "100000000000000000000");
  EXPECT_EQ(format_float(1e-7, false), "0.0000001");
  EXPECT_EQ(format_float(2, false), "2");
  // Widened to double, 0.1f is about 0.10000000149; the flag asks for the shortest text that reads
  // back as a float, which is "0.1".
  EXPECT_EQ(format_float(0.1f, true), "0.1");
}

// Gathers what a query delivers so that a test can look at it once the run is over.
struct Sink final : core::RowSink {
  core::Status push_batch(std::span<const core::ColumnMeta> c,
                          std::vector<core::Row> rows) override {
    // Columns are replaced with each batch while rows pile up, so after several batches the sink
    // holds the last batch's columns and the rows of them all.
    columns.assign(c.begin(), c.end());
    // The parameter hides the member of the same name, so `this->` is needed to append to the
    // sink.
    for (auto& r : rows) this->rows.push_back(std::move(r));
    return core::Status{};
  }
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
};

// One row with a value per column goes through the fake server, FreeTDS and the pool. The row's
// values and the `r[i]` checks below follow the order of `rs.columns`, so a new column belongs at
// the end or shifts every later index.
TEST_F(FakeTdsTest, EveryTypeBecomesTheRightCell) {
  using ft::Column;
  namespace t = ft::type;
  ft::ResultSet rs;
  rs.columns = {
      Column::of("int", t::intn, 8),
      Column::of("g", t::guid),
      Column::of("d2", t::datetime2n, 0, 0, 7),
      Column::of("dto", t::datetimeoffsetn, 0, 0, 7),
      Column::of("tm", t::timen, 0, 0, 7),
      Column::of("m", t::moneyn, 8),
      Column::of("m5", t::money),
      Column::of("mmax", t::money),
      Column::of("dec", t::decimaln, 0, 5, 3),
      Column::of("big", t::nvarchar, 0xFFFF),
      Column::of("exact", t::bigvarchar, 0xFFFF),
      Column::of("vb", t::bigvarbinary, 8000),
      Column::of("bit", t::bitn),
      Column::of("tiny", t::int1),
      Column::of("dt", t::datetime),
      Column::of("day", t::daten),
      Column::of("f", t::flt8),
      Column::of("nul", t::nvarchar, 10),
  };
  ft::DateTime d2{2024, 5, 1, 10, 15, 30, 123456700, 0};
  ft::DateTime dto{2024, 5, 1, 10, 0, 0, 0, 120};
  // A time value arrives with a date, here 1900-01-01, which must not show in its text.
  ft::DateTime tm{1900, 1, 1, 10, 0, 0, 500000000, 0};
  ft::DateTime dt{2024, 5, 1, 10, 15, 30, 0, 0};
  // The first day of the calendar, where the count of days since 0001-01-01 is 0.
  ft::DateTime day{1, 1, 1, 0, 0, 0, 0, 0};
  // The smallest 64-bit integer is written as a subtraction because its digits without the sign do
  // not fit a signed 64-bit literal.
  rs.rows.push_back({std::int64_t{-9223372036854775807LL - 1},
                     std::string("6F9619FF-8B86-D011-B42D-00C04FC964FF"), d2, dto, tm,
                     std::int64_t{123456}, std::int64_t{50000}, std::int64_t{9223372036854775807LL},
                     ft::Unscaled{-1}, std::string(300000, 'a'), std::string(262144, 'b'),
                     std::string(100, '\x01'), std::int64_t{1}, std::int64_t{255}, dt, day, 0.1,
                     std::monostate{}});
  fake_->on("SELECT types", {rs});
  ConnectionPool pool(testing::fake_request(*fake_), "zv_test", 1);
  Sink sink;
  auto n = run_pooled(pool, "", "SELECT types", {}, sink, core::CellLimits{});
  ASSERT_TRUE(n) << n.error().message;
  // Stops the test here on failure, since the reference below would otherwise point at a row that
  // does not exist.
  ASSERT_EQ(sink.rows.size(), 1u);
  const core::Row& r = sink.rows[0];
  EXPECT_EQ(sink.columns[0].type_name, "int");
  EXPECT_TRUE(sink.columns[0].numeric);
  EXPECT_EQ(sink.columns[1].type_name, "uniqueidentifier");
  EXPECT_FALSE(sink.columns[1].numeric);
  EXPECT_EQ(sink.columns[2].type_name, "datetime2");
  EXPECT_EQ(sink.columns[3].type_name, "datetimeoffset");
  EXPECT_EQ(sink.columns[5].type_name, "money");
  EXPECT_EQ(sink.columns[8].type_name, "decimal");
  EXPECT_EQ(sink.columns[9].type_name, "nvarchar");
  EXPECT_EQ(sink.columns[11].type_name, "varbinary");
  EXPECT_EQ(sink.columns[16].type_name, "float");
  EXPECT_EQ(r[0], core::Cell::number("-9223372036854775808"));
  EXPECT_EQ(r[1], core::Cell::text("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  // The length of the fraction follows the value: 123456700 ns shows nine digits, the 500000000 ns
  // of `tm` shows ".500", and a zero fraction shows nothing.
  EXPECT_EQ(r[2], core::Cell::temporal("2024-05-01 10:15:30.123456700", false));
  // The clock time stays in the value's own offset: 10:00 with 120 minutes reads "10:00:00
  // +02:00", not 08:00 in UTC.
  EXPECT_EQ(r[3], core::Cell::temporal("2024-05-01 10:00:00 +02:00", true));
  EXPECT_EQ(r[4], core::Cell::temporal("10:00:00.500", false));
  EXPECT_EQ(r[5], core::Cell::number("12.3456"));
  EXPECT_EQ(r[6], core::Cell::number("5"));
  EXPECT_EQ(r[7], core::Cell::number("922337203685477.5807"));
  EXPECT_EQ(r[8], core::Cell::number("-0.001"));
  const auto* big = std::get_if<core::Cell::Text>(&r[9].v);
  ASSERT_TRUE(big);
  // The 300000 bytes sent are cut to the default limit of 262144, and the cell is marked as cut.
  EXPECT_EQ(big->value.size(), 262144u);
  EXPECT_EQ(big->truncated, true);
  const auto* exact = std::get_if<core::Cell::Text>(&r[10].v);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value.size(), 262144u);
  // A text of exactly the limit is whole; only a longer one counts as truncated.
  EXPECT_FALSE(exact->truncated);
  const auto* vb = std::get_if<core::Cell::Binary>(&r[11].v);
  ASSERT_TRUE(vb);
  // The length tells the full size of 100 bytes although the head holds just the first 32, written
  // as 64 hex digits.
  EXPECT_EQ(vb->length, 100u);
  EXPECT_EQ(vb->head_hex.size(), 64u);
  EXPECT_EQ(r[12], core::Cell::boolean(true));
  // tinyint is unsigned; read as a signed byte, 255 would come out as -1.
  EXPECT_EQ(r[13], core::Cell::number("255"));
  EXPECT_EQ(r[14], core::Cell::temporal("2024-05-01 10:15:30", false));
  EXPECT_EQ(r[15], core::Cell::temporal("0001-01-01", false));
  EXPECT_EQ(r[16], core::Cell::number("0.1"));
  EXPECT_TRUE(r[17].is_null());
}

}  // namespace
}  // namespace zv::engines::sqlserver

namespace zv::engines::sqlserver {
namespace {

TEST(SqlServerValues, TextCutsOnCharacterBoundaries) {
  const core::CellLimits page;
  // The limit is 262144 bytes. Starting at 262142, two of the character's three bytes would fit,
  // and at 262143 only one; either way the cut must step back to where the character starts.
  for (std::size_t at : {262'142u, 262'143u}) {
    std::string text(at, 'a');
    text += "\xE2\x82\xAC";  // a three-byte character crossing the limit
    text += "tail";
    const core::Cell c = value_to_cell(TdsText{text}, page);
    const auto* t = std::get_if<core::Cell::Text>(&c.v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->value.size(), at);
    EXPECT_EQ(t->truncated, true);
  }
  // A GUID is a text like any other: a limit below 36 cuts it.
  const core::Cell g = value_to_cell(TdsGuid{}, core::CellLimits{10, 32});
  // Ten bytes of the 36-character text: the eight digits of the first group, the hyphen and one
  // more digit.
  EXPECT_EQ(std::get<core::Cell::Text>(g.v).value, "00000000-0");
  // 2^31 days is millions of years past year 9999 and one more than a signed 32-bit integer holds.
  // It has to become NULL, not wrap into some other date.
  EXPECT_EQ(value_to_cell(TdsTemporal{TdsTemporal::Kind::date, std::int64_t{1} << 31, 0, 0}, page),
            core::Cell::null());
}

// A table's columns take the base of their declared types, found by name
// (exactly first, else without ASCII case); what the table does not hold
// keeps its result type.
TEST(SqlServerValues, DeclaredTypesNameTheTablesColumns) {
  core::TableStructure table;
  // "Note" comes before "note" on purpose: a search that ignored case from the start would give
  // the column "note" the type "text" instead of "ntext".
  for (const auto& [name, type] :
       {std::pair{"code", "varchar(10)"}, std::pair{"Note", "text"}, std::pair{"note", "ntext"},
        std::pair{"Big", "varchar(max)"}, std::pair{"amount", "[dbo].[money_t]"},
        std::pair{"blank", ""}}) {
    core::ColumnInfo c;
    c.name = name;
    c.data_type = type;
    table.columns.push_back(c);
  }
  // "BIG" has no exact match and falls back to "Big", so "varchar(max)" gives "varchar".
  // "[dbo].[money_t]" has no length to strip and stays whole, and the empty declaration of "blank"
  // leaves the result type in place.
  const struct {
    const char* column;
    const char* result_type;
    const char* shown;
  } cases[] = {
      {"code", "nvarchar", "varchar"},
      {"note", "ntext", "ntext"},
      {"Note", "ntext", "text"},
      {"BIG", "nvarchar", "varchar"},
      {"amount", "decimal", "[dbo].[money_t]"},
      {"blank", "nvarchar", "nvarchar"},
      {"code_upper", "nvarchar", "nvarchar"},
  };
  std::vector<core::ColumnMeta> columns;
  for (const auto& c : cases) columns.push_back(core::ColumnMeta{c.column, c.result_type, false});
  declared_column_types(table, columns);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].column);
    // Only the type is taken from the table; "BIG" keeps the spelling of the result.
    EXPECT_EQ(columns[i].name, cases[i].column);
    EXPECT_EQ(columns[i].type_name, cases[i].shown);
  }
}

// A description in another order, with hidden key columns, still names each
// visible column's type; one that does not match the result changes nothing.
TEST(DescribedColumnTypes, EachVisibleColumnTakesItsDescribedType) {
  auto row = [](const char* hidden, const char* ordinal, const char* name, const char* type) {
    core::TextRow r{std::string(hidden), std::string(ordinal), std::string(name),
                    std::string("1"),    std::string("0"),     std::string(type)};
    return r;
  };
  // The third column has no name, as a computed one may, so descriptions have to be matched by
  // ordinal and not by name.
  const std::vector<core::ColumnMeta> wire = {
      {"a", "nvarchar", false}, {"b", "varbinary", false}, {"", "int", true}};
  // In the second case four rows less one hidden leave three visible, as many as the result has,
  // and ordinals 1, 2, 3 give char, varbinary, int. In the last case the count fits but one type
  // is missing, so even the two usable types are not applied: it is all or nothing.
  const struct {
    const char* what;
    std::vector<core::TextRow> described;
    std::vector<std::string> shown;
  } cases[] = {
      {"in order",
       {row("0", "1", "a", "varchar(10)"), row("0", "2", "b", "binary(4)"),
        row("0", "3", "", "bigint")},
       {"varchar", "binary", "bigint"}},
      {"out of order, a hidden key",
       {row("0", "3", "", "int"), row("1", "4", "id", "int"), row("0", "1", "a", "char(3)"),
        row("0", "2", "b", "varbinary(max)")},
       {"char", "varbinary", "int"}},
      {"one column fewer", {row("0", "1", "a", "varchar(10)")}, {"nvarchar", "varbinary", "int"}},
      {"nothing", {}, {"nvarchar", "varbinary", "int"}},
      {"a row without its type",
       {row("0", "1", "a", "varchar(10)"), row("0", "2", "b", "binary(4)"),
        core::TextRow{std::string("0"), std::string("3"), std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt}},
       {"nvarchar", "varbinary", "int"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call changes the columns in place, so each case starts from a fresh copy.
    std::vector<core::ColumnMeta> columns = wire;
    described_column_types(c.described, columns);
    ASSERT_EQ(columns.size(), c.shown.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(columns[i].type_name, c.shown[i]);
      EXPECT_EQ(columns[i].name, wire[i].name);
    }
  }
}

TEST_F(FakeTdsTest, VariantUdtAndXml) {
  ft::ResultSet rs;
  rs.columns = {ft::Column::of("v", ft::type::variant), ft::Column::of("n", ft::type::intn, 4),
                ft::Column::of("u", ft::type::udt), ft::Column::of("x", ft::type::xml)};
  rs.rows.push_back(
      {std::int64_t{5}, std::int64_t{6}, std::string("\x58"), std::string("<a>\xC3\xA9</a>")});
  rs.rows.push_back({std::monostate{}, std::int64_t{7}, std::monostate{}, std::monostate{}});
  fake_->on("SELECT v", {rs});
  ConnectionPool pool(testing::fake_request(*fake_), "zv_test", 1);
  Sink sink;
  auto n = run_pooled(pool, "", "SELECT v", {}, sink, core::CellLimits{});
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.columns[0].type_name, "sql_variant");
  // The 5 sent cannot be decoded, so the cell carries the type's name instead; the 6 in the next
  // column shows that the rest of the row still reads correctly.
  EXPECT_EQ(sink.rows[0][0], core::Cell::unsupported("sql_variant"));
  EXPECT_EQ(sink.rows[0][1], core::Cell::number("6"));
  // A user-defined type arrives as its bytes.
  EXPECT_EQ(sink.columns[2].type_name, "udt");
  EXPECT_EQ(sink.rows[0][2], core::binary_cell(std::string_view("\x58"), 32));
  EXPECT_EQ(sink.rows[0][3], core::Cell::text("<a>\xC3\xA9</a>"));
  // NULL is recognised before the type matters: a NULL sql_variant is a null cell, not an
  // unsupported one.
  EXPECT_TRUE(sink.rows[1][0].is_null());
  EXPECT_TRUE(sink.rows[1][2].is_null());
}

TEST_F(FakeTdsTest, ReaderGivesWholeValuesAsText) {
  ft::ResultSet rs;
  rs.columns = {ft::Column::of("vb", ft::type::bigvarbinary, 8000),
                ft::Column::of("b", ft::type::bitn), ft::Column::of("n", ft::type::nvarchar, 10)};
  // 100 bytes is well over the 32 that a page cell shows, so a reader that used the page limits
  // would be caught.
  rs.rows.push_back({std::string(100, '\xAB'), std::int64_t{0}, std::monostate{}});
  // A copy with the same row, so reading on into it would give two rows instead of one.
  ft::ResultSet second = rs;
  fake_->on("SELECT two", {rs, second});
  auto conn = open_connection(testing::fake_request(*fake_), std::nullopt);
  ASSERT_TRUE(conn) << conn.error().message;
  auto rows = read_text_rows(**conn, "SELECT two", {});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);  // the second result set is not read
  std::string hex;
  for (int i = 0; i < 100; ++i) hex += "ab";
  // 100 bytes give 200 hex digits.
  EXPECT_EQ((*rows)[0][0], hex);  // every byte, no prefix
  EXPECT_EQ((*rows)[0][1], "false");
  // NULL stays apart from an empty string.
  EXPECT_EQ((*rows)[0][2], std::nullopt);
  // Runs on the connection whose second result set was left unread, so those leftovers must not
  // turn up as this statement's row. Finding no row is a success that holds an empty optional, not
  // an error.
  auto none = read_first_text_row(**conn, "SELECT 1 WHERE 1 = 0", {});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace zv::engines::sqlserver

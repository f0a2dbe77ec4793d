// BigQuery values as cells and plain JSON, column texts, TIMESTAMP texts and
// the typing of bound parameters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/bigquery/values.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

Field field(std::string type, std::optional<std::string> mode = std::nullopt) {
  Field f;
  f.name = "c";
  f.type = std::move(type);
  f.mode = std::move(mode);
  return f;
}

// Dereferences the parse result unchecked, so each text passed in has to be valid JSON, even where
// a test wants it refused.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(BigQueryValues, ScalarsBecomeCells) {
  Field untyped;
  untyped.name = "c";
  Field range = field("RANGE");
  // These scalars arrive as JSON strings, so the column type decides the cell. The long INTEGER
  // and NUMERIC rows check that digits survive unchanged, which a trip through double would not
  // allow. Text that does not fit its type, such as "abc" for TIMESTAMP or the unpadded Base64
  // "AQI", becomes an unsupported cell that keeps the text.
  const struct {
    Field f;
    std::string value;  // JSON
    core::Cell cell;
  } cases[] = {
      {field("BOOL"), R"("true")", core::Cell::boolean(true)},
      {field("BOOLEAN"), R"("TRUE")", core::Cell::boolean(false)},
      {field("INTEGER"), R"("9223372036854775807")", core::Cell::number("9223372036854775807")},
      {field("NUMERIC"), R"("123456789012345678901234567890.123456789")",
       core::Cell::number("123456789012345678901234567890.123456789")},
      {field("DATE"), R"("2024-05-01")", core::Cell::temporal("2024-05-01", false)},
      {field("DATETIME"), R"("2024-05-01T10:20:30.5")",
       core::Cell::temporal("2024-05-01 10:20:30.5", false)},
      {field("TIMESTAMP"), R"("0")", core::Cell::temporal("1970-01-01 00:00:00+00:00", true)},
      {field("TIMESTAMP"), R"("1.7000000001234E9")",
       core::Cell::temporal("2023-11-14 22:13:20.123400+00:00", true)},
      {field("TIMESTAMP"), R"("abc")", core::Cell::unsupported("TIMESTAMP", "abc")},
      {field("BYTES"), R"("AQID")", core::binary_cell(std::string_view("\x01\x02\x03", 3), 2)},
      {field("BYTES"), R"("AQI")", core::Cell::unsupported("BYTES", "AQI")},
      {field("JSON"), R"("{\"a\":1}")", core::Cell::json(R"({"a":1})")},
      {untyped, R"("x")", core::Cell::text("x")},
      {field("string"), R"("x")", core::Cell::text("x")},
      {range, R"x("[2024-01-01, UNBOUNDED)")x", core::Cell::text("[2024-01-01, UNBOUNDED)")},
      {field("STRING", "REPEATED"), "null", core::Cell::null()},
      {field("RECORD"), R"("s")", core::Cell::json("{}")},
  };
  for (const auto& c : cases) {
    // 262'144 is the text limit and 2 the limit for binary cells: "AQID" decodes to three bytes,
    // and the expected cell is built by binary_cell with the same 2.
    EXPECT_EQ(value_to_cell(c.f, parse(c.value), 262'144, 2), c.cell)
        << c.f.type.value_or("-") << " " << c.value;
  }
}

TEST(BigQueryValues, TextLimitsCutOnCharacters) {
  const Field s = field("STRING");
  EXPECT_EQ(value_to_cell(s, parse(R"("abcd")"), 4, 0), core::Cell::text("abcd"));
  const core::Cell over = value_to_cell(s, parse(R"("abcde")"), 4, 0);
  EXPECT_EQ(over.to_text(), "abcd");
  EXPECT_TRUE(over.is_shortened());
  // "aé" takes three bytes in UTF-8, so a limit of 2 falls inside the é; the cut moves back to the
  // last whole character and leaves "a".
  const core::Cell cut = value_to_cell(s, parse(R"("aé")"), 2, 0);
  EXPECT_EQ(cut.to_text(), "a");
  EXPECT_TRUE(cut.is_shortened());
  // A limit of 0 gives an empty text that is still marked shortened, which keeps it apart from a
  // value that really is empty.
  const core::Cell empty = value_to_cell(s, parse(R"("x")"), 0, 0);
  EXPECT_EQ(empty.to_text(), "");
  EXPECT_TRUE(empty.is_shortened());
}

TEST(BigQueryValues, NestedValuesBecomePlainJson) {
  Field st = field("RECORD");
  // Row cells carry no names: the values in "f" are matched to these fields by position, and the
  // schema supplies the names in the result.
  st.fields = {field("INTEGER"), field("STRING"), field("FLOAT"), field("STRING", "REPEATED")};
  st.fields[0].name = "a";
  st.fields[1].name = "b";
  st.fields[2].name = "f";
  st.fields[3].name = "tags";
  const json::Value v = parse(R"({"f":[{"v":"1"},{"v":"x"},{"v":"NaN"},{"v":null}]})");
  EXPECT_EQ(value_to_cell(st, v, std::nullopt, std::nullopt),
            core::Cell::json(R"({"a":1,"b":"x","f":"NaN","tags":[]})"));
  EXPECT_EQ(value_to_cell(field("INTEGER", "REPEATED"), parse(R"([{"v":"1"},{"v":"2"}])"),
                          std::nullopt, std::nullopt),
            core::Cell::json("[1,2]"));
  // "-1" has neither point nor exponent, so it counts microseconds and lands just before 1970;
  // "zz" is not a timestamp and passes through as its own text instead of failing the whole array.
  EXPECT_EQ(value_to_cell(field("TIMESTAMP", "REPEATED"), parse(R"([{"v":"-1"},{"v":"zz"}])"),
                          std::nullopt, std::nullopt),
            core::Cell::json(R"(["1969-12-31 23:59:59.999999+00:00","zz"])"));
}

TEST(BigQueryValues, ColumnTexts) {
  Field num = field("NUMERIC");
  num.precision = "10";
  num.scale = "2";
  Field only_scale = field("BIGNUMERIC");
  only_scale.scale = "2";
  Field str = field("STRING", "REPEATED");
  str.max_length = "5";
  Field range = field("RANGE");
  Field st = field("RECORD", "REPEATED");
  st.fields = {field("INTEGER"), field("STRING")};
  st.fields[0].name = "a";
  st.fields[1].name = "b";
  // Scale is printed only along with a precision, so BIGNUMERIC with scale 2 alone stays bare.
  // RANGE without an element type is expected to read as a range of DATE, and REPEATED wraps the
  // finished text in ARRAY, which also makes an INTEGER column non-numeric.
  const struct {
    Field f;
    std::string text;
    bool numeric;
  } cases[] = {
      {num, "NUMERIC(10, 2)", true},
      {only_scale, "BIGNUMERIC", true},
      {str, "ARRAY<STRING(5)>", false},
      {range, "RANGE<DATE>", false},
      {st, "ARRAY<STRUCT<a INT64, b STRING>>", false},
      {field("FLOAT"), "FLOAT64", true},
      {field("INTEGER", "REPEATED"), "ARRAY<INT64>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(field_type_text(c.f), c.text);
    EXPECT_EQ(is_numeric_field(c.f), c.numeric) << c.text;
  }
}

TEST(BigQueryValues, Timestamps) {
  // A plain integer is read as microseconds; a point or exponent makes it seconds, so
  // 1.7000000001234E9 is 1700000000.1234 s, or 1700000000123400 microseconds. Digits below a
  // microsecond are dropped, not rounded: .1234567 gives 123456 and 1.5E-7 gives 0. An exponent
  // without digits and a number beyond 64 bits are refused.
  const struct {
    std::string text;
    std::optional<std::int64_t> micros;
  } reads[] = {
      {"1700000000123456", 1700000000123456},
      {"1.7000000001234E9", 1700000000123400},
      {"1700000000.1234567", 1700000000123456},
      {"1.5E-7", 0},
      {"1.5E-8", std::nullopt},
      {"-1.5", -1500000},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(parse_timestamp_micros(r.text), r.micros) << r.text;
  // The fraction has six digits or is left out when zero. For -1 the second is rounded down and
  // the fraction counts up from it.
  EXPECT_EQ(format_timestamp_micros(1700000000100000), "2023-11-14 22:13:20.100000+00:00");
  EXPECT_EQ(format_timestamp_micros(1700000000000000), "2023-11-14 22:13:20+00:00");
  EXPECT_EQ(format_timestamp_micros(-1), "1969-12-31 23:59:59.999999+00:00");
  // This many microseconds reaches far past the year 9999, and the result is nullopt, not a text
  // with a longer year.
  EXPECT_EQ(format_timestamp_micros(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(BigQueryValues, ParametersAreTyped) {
  // Text whose form a number would lose, such as "007", "+1" or "5.", stays STRING, and so does
  // the first integer above the signed 64-bit maximum. NUMERIC holds nine fractional digits, so
  // 2.718281828 qualifies and 1.1234567891, with ten, does not.
  const struct {
    std::string text;
    std::string_view type;
  } cases[] = {
      {"True", "BOOL"},
      {"-0", "INT64"},
      {"9223372036854775808", "STRING"},
      {"1.5", "NUMERIC"},
      {"", "STRING"},
      {"007", "STRING"},
      {"+1", "STRING"},
      {".5", "STRING"},
      {"5.", "STRING"},
      {"00.5", "STRING"},
      {"1e5", "STRING"},
      {"1.1234567891", "STRING"},
      {"-12.340", "NUMERIC"},
      {"2.718281828", "NUMERIC"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_parameter_type(c.text), c.type) << c.text;

  EXPECT_EQ(json::to_string(query_parameter("flag", "TRUE", true)),
            R"({"parameterType":{"type":"BOOL"},"parameterValue":{"value":"true"},"name":"flag"})");
  // A null value is sent as an empty parameterValue and typed STRING, as there is no text to infer
  // from.
  EXPECT_EQ(json::to_string(query_parameter(std::nullopt, std::nullopt, true)),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{}})");
  EXPECT_EQ(json::to_string(query_parameter(std::nullopt, "5", false)),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":"5"}})");

  auto named = query_parameters("SELECT @a, @b", {"1", "x"}, true);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->named);
  ASSERT_EQ(named->parameters.size(), 2u);
  EXPECT_EQ(named->parameters[1].find("name")->as_string(), "b");
  auto positional = query_parameters("SELECT ?, ?", {"1", "x"}, true);
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->named);
  EXPECT_EQ(positional->parameters.size(), 2u);
  // Without placeholders the named flag is true, so it cannot be taken as a sign that parameters
  // exist.
  auto none = query_parameters("SELECT 1", {}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->named);
  EXPECT_TRUE(none->parameters.empty());
  EXPECT_FALSE(query_parameters("SELECT @a, @b", {"1"}, true));
}

TEST(BigQueryValues, SchemasAreReadStrictly) {
  // The second field uses the positional form, an array whose seventh element is the maximum
  // length; the unknown key "x" in the first field is ignored.
  auto schema = read_schema(
      parse(R"({"fields":[{"name":"amount","type":"NUMERIC","precision":"10","scale":"2","x":1},)"
            R"(["tags","STRING","REPEATED",[],null,null,"5"],)"
            R"({"name":"span","type":"RANGE","rangeElementType":{"type":"TIMESTAMP"}},)"
            R"({"name":"who","type":"RECORD","fields":[{"name":"a","type":"INTEGER"}]}]})"));
  ASSERT_TRUE(schema);
  std::vector<std::string> texts;
  for (const auto& c : field_columns(*schema)) texts.push_back(c.name + " " + c.type_name);
  EXPECT_THAT(texts, ::testing::ElementsAre("amount NUMERIC(10, 2)", "tags ARRAY<STRING(5)>",
                                            "span RANGE<TIMESTAMP>", "who STRUCT<a INT64>"));
  // Leaving out "fields" is accepted, while an explicit null is refused. The list below also
  // refuses a field without a name, a numeric maxLength and a rangeElementType without a type.
  EXPECT_TRUE(read_schema(parse("{}")));
  for (const char* bad :
       {R"({"fields":null})", R"({"fields":[{"type":"STRING"}]})",
        R"({"fields":[{"name":"a","maxLength":5}]})", R"({"fields":[{"name":"a","fields":null}]})",
        R"({"fields":[{"name":"a","rangeElementType":{}}]})"})
    EXPECT_FALSE(read_schema(parse(bad))) << bad;
}

TEST(BigQueryValues, DmlAffectedRows) {
  // The count is expected as a JSON string with an optional plus sign; a JSON number, a negative
  // count or a missing member gives nullopt, which is distinct from zero rows.
  EXPECT_EQ(dml_affected_rows(parse(R"({"query":{"numDmlAffectedRows":"+5"}})")), 5u);
  EXPECT_EQ(dml_affected_rows(parse(R"({"query":{"numDmlAffectedRows":"-5"}})")), std::nullopt);
  EXPECT_EQ(dml_affected_rows(parse(R"({"query":{"numDmlAffectedRows":5}})")), std::nullopt);
  EXPECT_EQ(dml_affected_rows(parse(R"({"query":{}})")), std::nullopt);
}

}  // namespace
}  // namespace zv::engines::bigquery

// The export writers byte for byte, from one fixture result.

#include "core/transfer/export.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dialect/dialect.h"
#include "core/transfer/encoding.h"
#include "core/transfer/import.h"

namespace zv::core::transfer {
namespace {

namespace fs = std::filesystem;

// Gives each column the type name "text", even where the cells are numbers, booleans or JSON, so
// the outputs expected below follow from the kind of each cell and not from the column's declared
// type.
std::vector<ColumnMeta> columns(std::initializer_list<const char*> names) {
  std::vector<ColumnMeta> out;
  for (const char* n : names) out.push_back(ColumnMeta{n, "text", false});
  return out;
}

// A comma, a quote, CR LF, an empty text, null, é, ā, an emoji, binary, json
// with keys b then a, a 17-digit number, true.
std::vector<ColumnMeta> fixture_columns() {
  // The twelve names pair by position with the twelve cells of `fixture_row`. Add or drop a name
  // and a cell together, because the CSV writer refuses a record whose field count differs from
  // the header's.
  return columns({"text", "quote", "lines", "empty", "nil", "latin", "wide", "emoji", "bin", "doc", "digits", "flag"});
}
// Several tests lean on particular cells: `ā` fits neither single-byte encoding, the 17 digits
// exceed what a spreadsheet number may hold, and the JSON keys stand out of alphabetical order so
// that a writer that sorts them fails. The binary cell is whole: 3 bytes, six hex digits.
Row fixture_row() {
  return {Cell::text("a,b"),
          Cell::text("say \"hi\""),
          Cell::text("l1\r\nl2"),
          Cell::text(""),
          Cell::null(),
          Cell::text("é"),
          Cell::text("ā"),
          Cell::text("😀"),
          Cell(Cell::Binary{3, "0a0b0c"}),
          Cell::json(R"({"b":1,"a":2})"),
          Cell::number("12345678901234567"),
          Cell::boolean(true)};
}

// Gives each test a fresh folder of its own, so that a test can prove no temporary was left behind
// simply by finding the folder empty or holding one entry.
class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-export-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code passed in, a failed removal is reported there and not thrown out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string read(const std::string& path) {
    // Binary mode keeps CR LF as it stands. A missing file reads as an empty string, so a test
    // that expects no bytes cannot tell it from an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes the fixture with `options` and answers the file, or the error text.
  std::string write(ExportFormat format, const WriterOptions& options, std::vector<ColumnMeta> cols,
                    std::vector<Row> rows, const std::optional<SqlTarget>& target = std::nullopt) {
    const std::string path = dir + "/out";
    auto w = open_export_writer(path, format, options, target);
    // Each early return also drops the writer without `finish`, so the error cases run the removal
    // of the temporary as well as the message.
    if (!w) return "error: " + w.error().message;
    if (auto s = (*w)->begin(cols); !s) return "error: " + s.error().message;
    if (auto s = (*w)->write_rows(rows); !s) return "error: " + s.error().message;
    auto n = (*w)->finish();
    if (!n) return "error: " + n.error().message;
    std::string bytes = read(path);
    // The size that `finish` answers is checked against the bytes read back, for each format that
    // goes through this helper.
    EXPECT_EQ(*n, bytes.size());
    // The file is removed so that the next call in the same test starts without a target, and so
    // that a later check for an empty folder sees nothing but leftovers.
    fs::remove(path);
    return bytes;
  }
  // The same rows handed over as text, as an engine that writes text does.
  std::string write_text(const WriterOptions& options, std::vector<ColumnMeta> cols,
                         const std::vector<Row>& rows) {
    const std::string path = dir + "/out";
    auto w = open_export_writer(path, ExportFormat::csv, options, std::nullopt);
    if (!w) return "error: " + w.error().message;
    EXPECT_TRUE((*w)->takes_text());
    if (auto s = (*w)->begin(cols); !s) return "error: " + s.error().message;
    TextRows text;
    // The text is one unbroken run of fields, so the width is what tells the writer where a record
    // ends.
    text.width = cols.size();
    for (const Row& row : rows) {
      for (const Cell& cell : row) {
        // NULL and the empty text both add no bytes here; the flag given to `end_field` is all
        // that keeps them apart. The call must follow the append, since it closes the field just
        // added.
        text.text += cell.to_text().value_or("");
        text.end_field(cell.is_null());
      }
    }
    if (auto s = (*w)->write_text_rows(text); !s) return "error: " + s.error().message;
    auto n = (*w)->finish();
    if (!n) return "error: " + n.error().message;
    std::string bytes = read(path);
    fs::remove(path);
    return bytes;
  }
  std::string dir;
};

std::string utf16le(std::u16string_view s) {
  // Starts with the byte order mark FF FE, then puts the low byte of each unit first: `é` (U+00E9)
  // becomes E9 00. A character beyond U+FFFF arrives as two units, so the emoji U+1F600 becomes 3D
  // D8 00 DE.
  std::string out = "\xFF\xFE";
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST_F(ExportFiles, CsvGoldenBytes) {
  const std::string header = "text,quote,lines,empty,nil,latin,wide,emoji,bin,doc,digits,flag";
  // Has no line end, so that each case can add LF or CR LF; the CR LF inside the third field is
  // data and stays the same under both. The empty text is written as two quotes and the NULL after
  // it as nothing, which keeps the two distinct.
  const std::string row = "\"a,b\",\"say \"\"hi\"\"\",\"l1\r\nl2\",\"\",,é,ā,😀,\\x0a0b0c,\"{\"\"b\"\":1,\"\"a\"\":2}\",12345678901234567,true";
  WriterOptions defaults;
  WriterOptions quote_all;
  quote_all.quote_all = true;
  WriterOptions crlf;
  crlf.crlf = true;
  WriterOptions tab;
  // This is two characters, a backslash and a `t`, which the writer takes as a tab although other
  // two-character delimiters are refused. The tab byte itself is covered by later tests.
  tab.delimiter = "\\t";
  WriterOptions null_text;
  // Once NULL has a word of its own, the empty text no longer needs quotes to differ from it, so
  // the expected row has a bare empty field before NULL.
  null_text.null_text = "NULL";
  WriterOptions bom;
  bom.encoding = TextEncoding::utf8_bom;
  WriterOptions wide;
  wide.encoding = TextEncoding::utf16le;
  const struct {
    const char* name;
    WriterOptions options;
    std::string expected;
  } cases[] = {
      {"defaults", defaults, header + "\n" + row + "\n"},
      {"quote_all", quote_all,
       "\"text\",\"quote\",\"lines\",\"empty\",\"nil\",\"latin\",\"wide\",\"emoji\",\"bin\",\"doc\",\"digits\",\"flag\"\n"
       "\"a,b\",\"say \"\"hi\"\"\",\"l1\r\nl2\",\"\",\"\",\"é\",\"ā\",\"😀\",\"\\x0a0b0c\",\"{\"\"b\"\":1,\"\"a\"\":2}\","
       "\"12345678901234567\",\"true\"\n"},
      {"crlf", crlf, header + "\r\n" + row + "\r\n"},
      {"tab", tab,
       "text\tquote\tlines\tempty\tnil\tlatin\twide\temoji\tbin\tdoc\tdigits\tflag\n"
       "a,b\t\"say \"\"hi\"\"\"\t\"l1\r\nl2\"\t\"\"\t\té\tā\t😀\t\\x0a0b0c\t\"{\"\"b\"\":1,\"\"a\"\":2}\"\t12345678901234567\ttrue\n"},
      {"null_text", null_text,
       header + "\n\"a,b\",\"say \"\"hi\"\"\",\"l1\r\nl2\",,NULL,é,ā,😀,\\x0a0b0c,\"{\"\"b\"\":1,\"\"a\"\":2}\",12345678901234567,true\n"},
      {"utf8-bom", bom, "\xEF\xBB\xBF" + header + "\n" + row + "\n"},
      {"utf16le", wide,
       utf16le(u"text,quote,lines,empty,nil,latin,wide,emoji,bin,doc,digits,flag\n"
               u"\"a,b\",\"say \"\"hi\"\"\",\"l1\r\nl2\",\"\",,é,ā,😀,\\x0a0b0c,\"{\"\"b\"\":1,\"\"a\"\":2}\",12345678901234567,true\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(ExportFormat::csv, c.options, fixture_columns(), {fixture_row()}), c.expected) << c.name;
    // Two rows go through both paths, so the end of one record and the start of the next are
    // compared too, not just a single record.
    EXPECT_EQ(
        write_text(c.options, fixture_columns(), {fixture_row(), fixture_row()}),
        write(ExportFormat::csv, c.options, fixture_columns(), {fixture_row(), fixture_row()}))
        << c.name << " as text";
  }
}

// Which fields get quotes, from cells and from text alike: the four bytes
// that need them alone and after long runs, NULL and the empty text under
// each option, multibyte text beside a delimiter, one field a record.
TEST_F(ExportFiles, CsvQuotesOnlyTheFieldsThatNeedThem) {
  WriterOptions semicolon;
  // With these two characters swapped in, a comma and a double quote are plain data: `a,b` and
  // `"q"` stay bare, while `it's` is enclosed and its apostrophe doubled to give `'it''s'`.
  semicolon.delimiter = ";";
  semicolon.quote = "'";
  WriterOptions null_comma;
  // The NULL text holds the delimiter, so it must be quoted like any other field. In the file it
  // then has the same bytes as a real text `a,b`.
  null_comma.null_text = "a,b";
  WriterOptions quote_all;
  quote_all.quote_all = true;
  WriterOptions tab_crlf;
  tab_crlf.delimiter = "\t";
  tab_crlf.crlf = true;
  const Cell null = Cell::null();
  auto t = [](const char* v) { return Cell::text(v); };
  const struct {
    const char* name;
    WriterOptions options;
    std::vector<Row> rows;
    std::string expected;
  } cases[] = {
      {"defaults",
       {},
       {{t(""), null, t("\"")},
        {t(","), t("\r"), t("\n")},
        {t("plain"), t("12345678,"), t("1234567890123456\"")},
        {t("é,ü"), t("abcdefgh"), t("abcdefghijklmnop")}},
       "a,b,c\n\"\",,\"\"\"\"\n\",\",\"\r\",\"\n\"\nplain,\"12345678,\",\"1234567890123456\"\"\"\n"
       "\"é,ü\",abcdefgh,abcdefghijklmnop\n"},
      {"semicolon and apostrophe",
       semicolon,
       {{t("a,b"), t("it's"), t("x;y")}, {t("\"q\""), null, t("")}},
       "a;b;c\na,b;'it''s';'x;y'\n\"q\";;''\n"},
      {"null text that needs quotes",
       null_comma,
       {{null, t(""), t("a,b")}},
       "a,b,c\n\"a,b\",,\"a,b\"\n"},
      {"quote all", quote_all, {{null, t(""), t("say \"x\"")}},
       "\"a\",\"b\",\"c\"\n\"\",\"\",\"say \"\"x\"\"\"\n"},
      {"tab and CR LF", tab_crlf, {{t("a,b"), t("t\tu"), t("l\r\n")}},
       "a\tb\tc\r\na,b\t\"t\tu\"\t\"l\r\n\"\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(ExportFormat::csv, c.options, columns({"a", "b", "c"}), c.rows), c.expected)
        << c.name;
    EXPECT_EQ(write_text(c.options, columns({"a", "b", "c"}), c.rows), c.expected)
        << c.name << " as text";
  }
  // A record of one empty field is two quotes, NULL's too when it is written as nothing.
  const std::vector<Row> single = {{t("")}, {null}, {t("x,y")}};
  EXPECT_EQ(write(ExportFormat::csv, {}, columns({"a"}), single), "a\n\"\"\n\"\"\n\"x,y\"\n");
  EXPECT_EQ(write_text({}, columns({"a"}), single), "a\n\"\"\n\"\"\n\"x,y\"\n");

  // Each byte that needs quotes at every place of a field longer than a word,
  // between two fields that need none, all rows in one batch.
  std::vector<Row> rows;
  std::string expected = "a,b,c\n";
  for (char special : {',', '"', '\r', '\n'}) {
    // Twenty places cover two full eight-byte words (0 to 7 and 8 to 15) and a tail of four, so a
    // scan that takes several bytes at a time is tried at each offset and in the remainder. Four
    // bytes at twenty places make 80 records.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string value(20, 'x');
      value[at] = special;
      rows.push_back({t("lead"), Cell::text(value), t("tail")});
      std::string quoted = value;
      // Only the quote character is doubled: at place 3 the field becomes three x's, two quotes
      // and sixteen x's. A comma, CR or LF is left as it is inside the enclosing quotes.
      if (special == '"') quoted.insert(at, 1, '"');
      expected += "lead,\"" + quoted + "\",tail\n";
    }
  }
  // `write` takes its rows by value, so this passes a copy and the rows are still whole for the
  // text path on the next line.
  EXPECT_EQ(write(ExportFormat::csv, {}, columns({"a", "b", "c"}), rows), expected);
  EXPECT_EQ(write_text({}, columns({"a", "b", "c"}), rows), expected);
}

TEST_F(ExportFiles, SingleByteEncodings) {
  WriterOptions cp;
  cp.encoding = TextEncoding::windows1252;
  // é, the euro sign (0x80) and a right single quote (0x92).
  EXPECT_EQ(write(ExportFormat::csv, cp, columns({"a", "b"}), {{Cell::text("é€"), Cell::text("it’s")}}),
            "a,b\n\xE9\x80,it\x92s\n");

  WriterOptions latin1;
  latin1.encoding = TextEncoding::latin1;
  EXPECT_EQ(write(ExportFormat::csv, latin1, columns({"a"}), {{Cell::text("é")}}), "a\n\xE9\n");
  // `é` comes earlier in the row and fits, so the message names `ā`, the first character that does
  // not, and not the emoji after it.
  EXPECT_EQ(write(ExportFormat::csv, latin1, fixture_columns(), {fixture_row()}),
            "error: CSV error: `ā` cannot be written in Latin-1. Choose UTF-8.");
  EXPECT_EQ(write(ExportFormat::csv, cp, fixture_columns(), {fixture_row()}),
            "error: CSV error: `ā` cannot be written in Windows-1252. Choose UTF-8.");
  EXPECT_FALSE(fs::exists(dir + "/out"));
  EXPECT_TRUE(fs::is_empty(dir)) << "no temporary is left behind";
}

TEST_F(ExportFiles, CsvRecordsAndOptions) {
  WriterOptions o;
  // One empty field, and no field at all, are written as two quotes.
  EXPECT_EQ(write(ExportFormat::csv, o, columns({"a"}), {{Cell::text("")}}), "a\n\"\"\n");
  // The header is on by default, so with no columns it is a record without fields, and that is
  // what gives the one line here.
  EXPECT_EQ(write(ExportFormat::csv, o, {}, {}), "\"\"\n");
  WriterOptions no_header;
  no_header.header = false;
  no_header.encoding = TextEncoding::utf8_bom;
  // The byte order mark is written even when no record follows, so the file is three bytes long
  // and not empty.
  EXPECT_EQ(write(ExportFormat::csv, no_header, columns({"a"}), {}), "\xEF\xBB\xBF");
  // The header counts as the previous record, which is why the very first row can already be
  // refused for its field count.
  EXPECT_EQ(write(ExportFormat::csv, o, columns({"a", "b"}), {{Cell::text("1")}}),
            "error: CSV error: found record with 1 fields, but the previous record has 2 fields");

  const struct {
    const char* delimiter;
    const char* quote;
    const char* error;
  } refused[] = {
      {"ab", "\"", "The delimiter must be a single ASCII character."},
      {"", "\"", "The delimiter must be a single ASCII character."},
      {"é", "\"", "The delimiter must be a single ASCII character."},
      {",", "''", "The quote must be a single ASCII character."},
      {"'", "'", "The delimiter and the quote must be different characters."},
      {"\n", "\"", "The delimiter and the quote cannot be line breaks."},
      {",", "\r", "The delimiter and the quote cannot be line breaks."},
  };
  // `é` is one character but two bytes in UTF-8, so it is refused like `ab`. The empty folder
  // checked after the loop shows that none of these refusals leaves a file.
  for (const auto& r : refused) {
    WriterOptions bad;
    bad.delimiter = r.delimiter;
    bad.quote = r.quote;
    EXPECT_EQ(write(ExportFormat::csv, bad, columns({"a"}), {}), std::string("error: ") + r.error) << r.delimiter;
  }
  EXPECT_TRUE(fs::is_empty(dir));
  WriterOptions one_char_tab;
  one_char_tab.delimiter = "\t";
  EXPECT_EQ(write(ExportFormat::csv, one_char_tab, columns({"a", "b"}), {}), "a\tb\n");
}

// What the CSV writer gives back through the reader: NULL and the empty text
// stay apart when NULL is written as nothing and read with empty_as_null.
TEST_F(ExportFiles, CsvRoundTripKeepsNullsAndEmptyTexts) {
  WriterOptions marked;
  marked.null_text = "NULL";
  WriterOptions every;
  every.quote_all = true;
  // Only a field with nothing at all between its delimiters reads as NULL under this option; an
  // enclosed empty field stays an empty text. That is why the first case gets both values back,
  // while with `quote_all` NULL returns as `[]`.
  CsvOptions empty_null;
  empty_null.empty_as_null = true;
  CsvOptions null_word;
  null_word.null_text = "NULL";
  const struct {
    const char* name;
    WriterOptions write;
    CsvOptions read;
    std::vector<std::string> expected;
  } cases[] = {
      {"defaults, empty as null", {}, empty_null, {"<null>", "[]", "[x]", "[ ]"}},
      {"defaults, empty kept", {}, {}, {"[]", "[]", "[x]", "[ ]"}},
      {"null text", marked, null_word, {"<null>", "[]", "[x]", "[ ]"}},
      // Every field enclosed leaves nothing to tell NULL from the empty text.
      {"quote_all", every, empty_null, {"[]", "[]", "[x]", "[ ]"}},
  };
  const std::vector<Row> rows = {{Cell::null(), Cell::text("")}, {Cell::text("x"), Cell::text(" ")}};
  for (const auto& c : cases) {
    const std::string path = dir + "/round.csv";
    auto w = open_export_writer(path, ExportFormat::csv, c.write, std::nullopt);
    ASSERT_TRUE(w) << c.name;
    ASSERT_TRUE((*w)->begin(columns({"a", "b"})));
    // `write_rows` may consume what it is given, and the same rows serve all the cases.
    std::vector<Row> copy = rows;
    ASSERT_TRUE((*w)->write_rows(copy));
    ASSERT_TRUE((*w)->finish());
    auto stream = open_import_rows(ImportFile{ImportFile::Format::csv, path, c.read},
                                   {SourceSelector{0, std::nullopt}, SourceSelector{1, std::nullopt}});
    ASSERT_TRUE(stream) << c.name;
    std::vector<std::string> got;
    while (auto item = (*stream)->next()) {
      ASSERT_TRUE(item->row) << c.name;
      // The brackets make an empty text and a single space visible in a failure message, and keep
      // a text from being mistaken for the NULL marker.
      for (const auto& cell : *item->row) got.push_back(cell ? "[" + *cell + "]" : "<null>");
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ExportFiles, CsvFinishedAndLargeBatches) {
  auto w = open_export_writer(dir + "/big.csv", ExportFormat::csv, {}, std::nullopt);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->begin(columns({"v"})));
  // Many records through the 8 KiB buffer, each with a character split across its edge somewhere.
  std::vector<Row> rows;
  std::string expected = "v\n";
  for (int i = 0; i < 5000; ++i) {
    // Each value is 9 bytes of multibyte text (2, 3 and 4) plus one to four digits. With the line
    // ends and the header the file comes to 68,892 bytes, more than eight fills of an 8,192-byte
    // buffer.
    rows.push_back({Cell::text("ü€😀" + std::to_string(i))});
    expected += "ü€😀" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE((*w)->write_rows(rows));
  auto total = (*w)->finish();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, expected.size());
  EXPECT_EQ(read(dir + "/big.csv"), expected);
  // A second `finish` answers the same size again and is no error, whereas `begin` and
  // `write_rows` are refused from then on, even with an empty batch.
  EXPECT_EQ(*(*w)->finish(), *total);
  std::vector<Row> more;
  EXPECT_EQ((*w)->write_rows(more).error().message, "export already finished");
  EXPECT_EQ((*w)->begin({}).error().message, "export already finished");
}

TEST_F(ExportFiles, AnExistingFileStaysUntilFinish) {
  const std::string path = dir + "/kept.csv";
  // The stream is an unnamed temporary, so it is flushed and closed at the end of this statement,
  // before the writer opens.
  std::ofstream(path) << "old contents";
  {
    auto w = open_export_writer(path, ExportFormat::csv, {}, std::nullopt);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->begin(columns({"a"})));
    std::vector<Row> rows(100'000, Row{Cell::text("x")});
    ASSERT_TRUE((*w)->write_rows(rows));
    EXPECT_EQ(read(path), "old contents");
  }  // dropped without finish: a failure or a cancel
  EXPECT_EQ(read(path), "old contents");
  // The one entry is the old file itself; a temporary that outlived its writer would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ExportFiles, JsonMatchesTheExpectedValue) {
  const std::string file = write(ExportFormat::json, {}, fixture_columns(), {fixture_row(), fixture_row()});
  const auto expected_row = nlohmann::ordered_json::parse(
      R"({"text":"a,b","quote":"say \"hi\"","lines":"l1\r\nl2","empty":"","nil":null,"latin":"é","wide":"ā",)"
      R"("emoji":"😀","bin":"\\x0a0b0c","doc":{"b":1,"a":2},"digits":"12345678901234567","flag":true})");
  // `ordered_json` compares objects with their key order, so this also checks that columns stay in
  // order and that `b` stays before `a`. Parsing discards the layout, which the three checks below
  // pin down instead.
  EXPECT_EQ(nlohmann::ordered_json::parse(file), nlohmann::ordered_json::array({expected_row, expected_row}));
  EXPECT_TRUE(file.starts_with("[\n  {\"text\""));
  EXPECT_NE(file.find("},\n  {"), std::string::npos);
  EXPECT_TRUE(file.ends_with("true}\n]\n"));
  EXPECT_EQ(write(ExportFormat::json, {}, fixture_columns(), {}), "[\n]\n");
  EXPECT_EQ(write(ExportFormat::json, {}, {}, {}), "[\n]\n");

  // Numbers are strings; a repeated name keeps its first place and the later value;
  // invalid or cut JSON stays text; controls are escaped.
  Cell cut = Cell::json("{\"a\"");
  // This cell is marked as cut, while the cell before it is whole but invalid because its key has
  // no quotes. Both must come out as strings, since pasting either in raw would break the whole
  // document.
  std::get<Cell::Json>(cut.v).truncated = true;
  EXPECT_EQ(write(ExportFormat::json, {}, columns({"n", "x", "n", "bad", "cut", "ctl"}),
                  {{Cell::number("42"), Cell::text("1"), Cell::text("2"), Cell::json("{a:1}"), cut,
                    Cell::text(std::string("\x01\b/", 3))}}),
            "[\n  {\"n\":\"2\",\"x\":\"1\",\"bad\":\"{a:1}\",\"cut\":\"{\\\"a\\\"\",\"ctl\":\"\\u0001\\b/\"}\n]\n");
}

TEST_F(ExportFiles, JsonValuesKeepTheirOwnText) {
  // Never read into doubles: every digit stays, and a number beyond a
  // double's range stays a number.
  for (const std::string v : {"123456789012345678901234567890123456789",
                              "0.1000000000000000000001", "1e400", "[1e400]",
                              "{\"a\": -1E-400, \"b\": [1.50]}"}) {
    // The space and the line feed around the value are dropped, but spacing inside it is kept, as
    // in `{"a": -1E-400, "b": [1.50]}`. The trailing zero of 1.50 survives as well.
    EXPECT_EQ(write(ExportFormat::json, {}, columns({"j"}), {{Cell::json(" " + v + "\n")}}),
              "[\n  {\"j\":" + v + "}\n]\n");
  }
}

TEST_F(ExportFiles, SqlInsertStatements) {
  const SqlDialect& pg = dialect_for_engine(EngineKind::postgres);
  // One reference serves several dialects, and each uses the parts it needs: PostgreSQL writes
  // schema and table, `"public"."users"`, while MariaDB writes database and table, `db` and
  // `users`.
  ObjectRef users;
  users.database = "db";
  users.schema = "public";
  users.name = "users";
  const SqlTarget target{&pg, users};
  EXPECT_EQ(write(ExportFormat::sql_insert, {}, columns({"id", "name", "active"}),
                  {{Cell::number("1"), Cell::text("Ann"), Cell::boolean(true)},
                   {Cell::number("2"), Cell::null(), Cell::boolean(false)}},
                  target),
            "INSERT INTO \"public\".\"users\" (\"id\", \"name\", \"active\") VALUES\n  (1, 'Ann', TRUE),\n  (2, NULL, FALSE);\n");

  // Only numbers in the number grammar go bare.
  WriterOptions named;
  // A given name takes the place of the target's table. It is trimmed and then quoted as one
  // identifier, so the dot stays part of the name and does not separate a schema from a table.
  named.sql_table = "  sales.archive ";
  // `1-2` is made up of characters a number may contain, but left bare the server would compute it
  // and store -1. It therefore goes out as a quoted literal, like the other values that fail the
  // grammar.
  EXPECT_EQ(write(ExportFormat::sql_insert, named, columns({"n"}),
                  {{Cell::number("1e-5")}, {Cell::number("1-2")}, {Cell::number("e")}, {Cell::number("+")},
                   {Cell::number("1,5")}, {Cell::number("NaN")}, {Cell::number("-0.5")}},
                  target),
            "INSERT INTO \"sales.archive\" (\"n\") VALUES\n  (1e-5),\n  ('1-2'),\n  ('e'),\n  ('+'),\n  ('1,5'),\n"
            "  ('NaN'),\n  (-0.5);\n");

  // Rows per statement: 250 rows at 100 give 100, 100 and 50.
  std::vector<Row> many(250, Row{Cell::number("7")});
  const std::string three = write(ExportFormat::sql_insert, {}, columns({"n"}), many, target);
  // Counting semicolons counts statements here because the value 7 contains none.
  EXPECT_EQ(std::count(three.begin(), three.end(), ';'), 3);
  WriterOptions one;
  // Zero acts as one row per statement, so the two rows below give two statements.
  one.sql_batch_rows = 0;
  const std::string each = write(ExportFormat::sql_insert, one, columns({"n"}), {{Cell::number("1")}, {Cell::number("2")}}, target);
  EXPECT_EQ(std::count(each.begin(), each.end(), ';'), 2);
  // Without rows the file is empty: the INSERT line depends on there being a row to follow it.
  EXPECT_EQ(write(ExportFormat::sql_insert, {}, columns({"n"}), {}, target), "");
  EXPECT_EQ(write(ExportFormat::sql_insert, {}, columns({"n"}), {}), "error: SQL export needs a target table.");

  // MariaDB reads a backslash as an escape: a text ending in one must not end the literal early.
  const SqlDialect& maria = dialect_for_engine(EngineKind::mariadb);
  // Its client drops a CR before a line end and stops at NUL or Ctrl-Z: those travel as escapes,
  // which the file turns on for its own session whatever the server's sql_mode.
  const std::string preamble(maria.script_preamble());
  EXPECT_TRUE(preamble.starts_with("SET SESSION sql_mode = ")) << preamble;
  EXPECT_EQ(write(ExportFormat::sql_insert, {}, columns({"t"}), {{Cell::text("dir\\")}},
                  SqlTarget{&maria, users}),
            preamble + "INSERT INTO `db`.`users` (`t`) VALUES\n  ('dir\\\\');\n");
  // Even for a server set to take backslashes literally, the file starts with the same preamble
  // and doubles its backslashes. The escapes are right only because the preamble sets the mode
  // first, so the two must change together.
  const SqlDialect& no_escapes = mysql_dialect(MysqlBackslashes::literal);
  EXPECT_EQ(
      write(ExportFormat::sql_insert, {}, columns({"t"}),
            {{Cell::text(std::string("a\r\nb\0c\x1a'\\", 9))}}, SqlTarget{&no_escapes, users}),
      preamble + "INSERT INTO `db`.`users` (`t`) VALUES\n  ('a\\r\\nb\\0c\\Z''\\\\');\n");

  const SqlDialect& oracle = dialect_for_engine(EngineKind::oracle);
  const std::string rows_each = write(ExportFormat::sql_insert, {}, columns({"n"}), {{Cell::number("1")}, {Cell::number("2")}},
                                      SqlTarget{&oracle, users});
  // The default batch is 100 rows, yet two rows give two statements: for this dialect each INSERT
  // carries a single row.
  EXPECT_EQ(std::count(rows_each.begin(), rows_each.end(), ';'), 2);
}

std::string zip_entry(const std::string& path, const char* name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return "no package";
  std::string out;
  if (zip_file_t* f = zip_fopen(z, name, 0)) {
    char buf[4096];
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  } else {
    out = "no entry";
  }
  zip_close(z);
  return out;
}

TEST_F(ExportFiles, XlsxPackage) {
  WriterOptions o;
  // The library's working files go into the folder under test, so the entry count at the end of
  // this test would reveal one left behind.
  o.work_dir = dir;
  const std::string path = dir + "/book.xlsx";
  auto w = open_export_writer(path, ExportFormat::xlsx, o, std::nullopt);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->begin(columns({"flag", "big", "digits", "name", "nil"})));
  std::vector<Row> rows = {{Cell::boolean(true), Cell::number("1.5e10"), Cell::number("12345678901234567"),
                            Cell::text("Zoë"), Cell::null()}};
  ASSERT_TRUE((*w)->write_rows(rows));
  // 8 for the row, then the bytes of every string cell: the header's and the row's.
  EXPECT_EQ((*w)->bytes_written(), 8u + (4 + 3 + 6 + 4 + 3) + 17 + 4);
  EXPECT_FALSE(fs::exists(path));
  auto size = (*w)->finish();
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, fs::file_size(path));
  EXPECT_NE(zip_entry(path, "xl/workbook.xml").find("name=\"Sheet1\""), std::string::npos);
  // The cell texts are looked for in the sheet itself, so this test relies on strings being stored
  // inline and not in a separate shared table.
  const std::string sheet = zip_entry(path, "xl/worksheets/sheet1.xml");
  for (const char* part : {">flag<", ">digits<", "t=\"b\"><v>1</v>", "<v>15000000000</v>", ">12345678901234567<", ">Zoë<"}) {
    EXPECT_NE(sheet.find(part), std::string::npos) << part;
  }
  // E2 is the fifth column of the second row, the first row being the header.
  EXPECT_EQ(sheet.find("<c r=\"E2\""), std::string::npos) << "a null cell stays empty";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no working file is left";
}

TEST_F(ExportFiles, XlsxLimitsRefuseBeforeWriting) {
  WriterOptions o;
  o.work_dir = dir;
  const std::string path = dir + "/refused.xlsx";
  {
    auto w = open_export_writer(path, ExportFormat::xlsx, o, std::nullopt);
    ASSERT_TRUE(w);
    // One column more than `kMaxSheetColumns`.
    std::vector<ColumnMeta> wide(16'385, ColumnMeta{"c", "text", false});
    auto s = (*w)->begin(wide);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(s.error().message, "Excel sheets hold at most 16,384 columns.");
  }
  {
    auto w = open_export_writer(path, ExportFormat::xlsx, o, std::nullopt);
    ASSERT_TRUE((*w)->begin(columns({"a"})));
    // The rows hold no cells, so the refusal can come from their number alone. Without the header
    // this batch would fit exactly.
    std::vector<Row> rows(1'048'576);  // with the header, row 1,048,577
    auto s = (*w)->write_rows(rows);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Excel sheets hold at most 1,048,576 rows. Export CSV instead.");
  }
  const struct {
    std::string text;
    std::string message;
  } refused[] = {
      {std::string("a\0b", 3), "Excel export failed: The text holds a NUL character, which a spreadsheet cell cannot hold."},
      {std::string(40'000, 'x'), "Excel export failed: String exceeds Excel's limit of 32,767 characters."},
  };
  for (const auto& r : refused) {
    auto w = open_export_writer(path, ExportFormat::xlsx, o, std::nullopt);
    ASSERT_TRUE((*w)->begin(columns({"a"})));
    std::vector<Row> rows = {{Cell::text(r.text)}};
    auto s = (*w)->write_rows(rows);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::storage);
    EXPECT_EQ(s.error().message, r.message);
  }
  // Each writer above has gone out of scope without `finish` by now, so this one check covers all
  // the refusals of the test.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(SpreadsheetNumber, DigitsAndWords) {
  // A double keeps any decimal of 15 digits intact, so the 15-digit value is a number and the
  // 16-digit one stays text. `1e999` has few digits but is too large to be finite, and `inf` and
  // `NaN` are not decimals at all.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1.5e10", 1.5e10}, {"-0.25", -0.25}, {"+3", 3.0}, {"123456789012345", 123456789012345.0},
      {"1234567890123456", std::nullopt}, {"12345678901234567", std::nullopt}, {"inf", std::nullopt},
      {"NaN", std::nullopt}, {"1,5", std::nullopt}, {"", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(spreadsheet_number(c.text), c.value) << c.text;
}

TEST(WholeRows, ShortenedValuesAreRefused) {
  Cell cut_text = Cell::text("a");
  std::get<Cell::Text>(cut_text.v).truncated = false;  // present means cut, whatever it holds
  // For binary cells the stated length is compared with the hex: 3 bytes need six digits, so
  // `0a0b`, which shows two, counts as shortened although no flag is set.
  const struct {
    Cell cell;
    bool refused;
  } cases[] = {
      {Cell::text("whole"), false},
      {cut_text, true},
      {Cell(Cell::Binary{3, "0a0b0c"}), false},
      {Cell(Cell::Binary{3, "0a0b"}), true},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows = {{c.cell}};
    auto s = check_whole_rows(rows);
    EXPECT_EQ(!s, c.refused);
    if (!s) {
      EXPECT_EQ(s.error().message, kShortenedRowsMessage);
    }
  }
}

}  // namespace
}  // namespace zv::core::transfer

// Import readers, the preview, the cell checks and the small job buffers.

#include "core/transfer/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/transfer/buffers.h"
#include "core/transfer/encoding.h"

namespace zv::core::transfer {
namespace {

namespace fs = std::filesystem;
using Cells = std::vector<std::optional<std::string>>;

// Runs the import readers over real files and compares what they yield as short strings. A case
// passes bytes to csv() or json(), which write them to a new file and return the ImportFile naming
// it; items() then drains the stream and turns each row or error into one line such as
// `0:[1]<null>`. positions() and keys() build the selectors. The folder that holds the files
// exists from SetUp to TearDown, so the helpers belong inside a test body.
class ImportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-import-XXXXXX";
    // A fatal failure in SetUp keeps the test body from running, so no case writes its files
    // without a folder of its own.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& bytes) {
    // The counter goes up before use, giving f1, f2 and so on, so one test can hold several files
    // without overwriting an earlier one.
    const std::string path = dir + "/f" + std::to_string(++files);
    // The string is written by its length, so the NUL bytes of the UTF-16 case reach the file. The
    // temporary stream closes at the end of this statement, which puts the whole content on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  ImportFile csv(const std::string& bytes, CsvOptions o = {}) {
    return ImportFile{ImportFile::Format::csv, file(bytes), std::move(o)};
  }
  ImportFile json(const std::string& bytes) { return ImportFile{ImportFile::Format::json, file(bytes), {}}; }

  // Every item of the stream: the row's cells, or "!" and the error.
  std::vector<std::string> items(const ImportFile& f, std::vector<SourceSelector> sel) {
    std::vector<std::string> out;
    auto stream = open_import_rows(f, std::move(sel));
    // A refused open becomes a one-line result, so open errors are compared in the same way as
    // rows.
    if (!stream) return {"open: " + stream.error().message};
    // A row error does not stop the loop. The stream itself must return nullopt after an item
    // marked `ends`; if it went on, the extra line would fail the comparison.
    while (auto item = (*stream)->next()) {
      std::string line = std::to_string(item->index) + ":";
      if (!item->row) {
        line += "!" + item->row.error().message;
        if (item->ends) line += " (ends)";
      } else {
        // The brackets keep an empty text, `[]`, apart from no value, `<null>`, and make leading
        // and trailing spaces count.
        for (const auto& c : *item->row) line += c ? "[" + *c + "]" : "<null>";
      }
      out.push_back(line);
    }
    return out;
  }
  static std::vector<SourceSelector> positions(std::initializer_list<std::uint32_t> ps) {
    std::vector<SourceSelector> out;
    // Only the position is set; `json_value` keeps its default of false.
    for (auto p : ps) out.push_back(SourceSelector{p, std::nullopt});
    return out;
  }
  static std::vector<SourceSelector> keys(std::initializer_list<const char*> ks) {
    std::vector<SourceSelector> out;
    // The key is set and the position left out. A test that wants a JSON column sets `json_value`
    // on the result afterwards.
    for (auto k : ks) out.push_back(SourceSelector{std::nullopt, std::string(k)});
    return out;
  }

  // Has no trailing slash, so users add "/" before a name.
  std::string dir;
  // Files written so far by this test; googletest builds a new fixture for each test, so it starts
  // at 0 again.
  int files = 0;
};

using V = std::vector<std::string>;

// Item indexes and selector positions count from 0, while the messages count from 1. In "short
// row" the default options take `a,b` as the header, so `3` is the item with index 1 and its
// missing position 1 reads "Row 2 has no field 2."
TEST_F(ImportFiles, CsvReading) {
  CsvOptions headerless;
  headerless.has_header = false;
  CsvOptions tab = headerless;
  // Two characters, a backslash and a `t`: the option's spelling of a tab. The "tab" case expects
  // a split at the real tab byte, with the comma left in the field.
  tab.delimiter = "\\t";
  CsvOptions nulls = headerless;
  nulls.empty_as_null = true;
  // The match is exact: `null` and ` NULL` stay texts. Quotes protect an empty field from becoming
  // NULL but not this text, so `"NULL"` still gives no value.
  nulls.null_text = "NULL";
  CsvOptions latin = headerless;
  // Bytes 0x80 to 0x9F follow Windows-1252 here, as 0x80 gives the euro sign, which strict ISO
  // 8859-1 would not.
  latin.encoding = TextEncoding::latin1;
  CsvOptions wide = headerless;
  // The input of this case needs its explicit length of 10, since a C string would end at the
  // first NUL. Its literal is split after `\xFE` because the `a` that follows would be read as
  // another hex digit.
  wide.encoding = TextEncoding::utf16le;
  CsvOptions bom = headerless;
  bom.encoding = TextEncoding::utf8_bom;
  const struct {
    const char* name;
    std::string bytes;
    CsvOptions options;
    std::vector<SourceSelector> selectors;
    // Blank lines take no index, so in that case `2` is item 1. A record that fails does take one:
    // `1` fails as item 0 and the next row is item 1.
    V expected;
  } cases[] = {
      {"short row", "a,b\n1,2\n3\n", {}, positions({0, 1}), {"0:[1][2]", "1:!Row 2 has no field 2."}},
      {"quoted line break and quote", "\"a\"\"b\nc\",x\n", headerless, positions({0, 1}), {"0:[a\"b\nc][x]"}},
      {"CR, LF and CR LF", "1\r2\n3\r\n4", headerless, positions({0}), {"0:[1]", "1:[2]", "2:[3]", "3:[4]"}},
      {"blank lines give no record", "1\n\n\r\n2\n", headerless, positions({0}), {"0:[1]", "1:[2]"}},
      {"tab", "a\tb,c\n", tab, positions({1}), {"0:[b,c]"}},
      {"empty and null text", ",NULL,null, NULL\n", nulls, positions({0, 1, 2, 3}), {"0:<null><null>[null][ NULL]"}},
      {"empty kept", ",x\n", headerless, positions({0}), {"0:[]"}},
      {"quoted empty is a text", "\"\",,\"\"\"\",\"NULL\"\n", nulls, positions({0, 1, 2, 3}), {"0:[]<null>[\"]<null>"}},
      {"quoted and bare empty kept", "\"\",\n", headerless, positions({0, 1}), {"0:[][]"}},
      {"utf-8 byte-order mark", "\xEF\xBB\xBFid\n1\n", {}, positions({0}), {"0:[1]"}},
      {"bom encoding", "\xEF\xBB\xBFz\n", bom, positions({0}), {"0:[z]"}},
      {"0x80 is the euro sign", "\x80\xE9\n", latin, positions({0}), {"0:[€é]"}},
      {"utf16le", std::string("\xFF\xFE" "a\0,\0\xAC\x20\n\0", 10), wide, positions({0, 1}), {"0:[a][€]"}},
      {"malformed quoting reads on", "\"a\"b,c\n", headerless, positions({0, 1}), {"0:[ab][c]"}},
      {"fields are not trimmed", " a , b \n", headerless, positions({0, 1}), {"0:[ a ][ b ]"}},
      {"numbered after a failed first record", "1\n1,2\n", headerless, positions({1}), {"0:!Row 1 has no field 2.", "1:[2]"}},
      {"empty file", "", {}, positions({0}), {}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(items(csv(c.bytes, c.options), c.selectors), c.expected) << c.name;

  EXPECT_EQ(items(csv("a\n"), keys({"a"})), V{"open: CSV columns are mapped by position."});
  CsvOptions bad;
  bad.quote = "ab";
  EXPECT_EQ(items(csv("a\n", bad), positions({0})), V{"open: The quote must be a single ASCII character."});
  // Each character is valid alone; the pair is refused because a parser could not tell a separator
  // from a quote.
  CsvOptions same;
  same.delimiter = ";";
  same.quote = ";";
  EXPECT_EQ(items(csv("a\n", same), positions({0})), V{"open: The delimiter and the quote must be different characters."});
  EXPECT_EQ(items(ImportFile{ImportFile::Format::csv, dir + "/missing", {}}, positions({0})),
            V{"open: Cannot read " + dir + "/missing: No such file or directory"});
}

TEST_F(ImportFiles, ARecordOver64MiBIsARowError) {
  CsvOptions headerless;
  headerless.has_header = false;
  // Compared without printing: a failure would show 64 MiB of text.
  std::string big = "1\n\"" + std::string(kMaxImportRecordBytes + 1, 'x') + "\"\n3\n";
  // The quoted field is one byte over the limit. Item 2 shows that the reader skips to the end of
  // the oversized record and goes on from there.
  EXPECT_TRUE(items(csv(big, headerless), positions({0})) == (V{"0:[1]", "1:!Row 2 is larger than 64 MiB.", "2:[3]"}));
  // A field of exactly the limit passes, so its two quotes do not count towards the record's size.
  std::string fits = "\"" + std::string(kMaxImportRecordBytes, 'x') + "\"\n";
  const auto whole = items(csv(fits, headerless), positions({0}));
  // The 4 extra characters are `0:`, `[` and `]`, which items() puts around the cell.
  EXPECT_TRUE(whole.size() == 1 && whole[0].size() == kMaxImportRecordBytes + 4);
  // JSON counts the whole object: the value alone fills the limit and `{"a":"` with `"}` adds 8
  // bytes. Unlike the CSV reader, this one stops there, so the second object gives no item.
  std::string object = "{\"a\":\"" + std::string(kMaxImportRecordBytes, 'x') + "\"}\n{\"a\":1}";
  EXPECT_TRUE(items(json(object), keys({"a"})) ==
              V{"0:!JSON error: object 1 is larger than 64 MiB (ends)"});
}

// Fields cost memory of their own: a record of delimiters (or of many short
// fields) meets the same bound as one long field, and the next record is read.
TEST_F(ImportFiles, ARecordOfManyFieldsIsBounded) {
  CsvOptions headerless;
  headerless.has_header = false;
  // The length makes the text fit but not the text with its field costs. With a 32-byte
  // std::string, 100,000 fields hold 64,000,000 bytes and 99,999 of them cost 3,199,968 more,
  // which passes the limit of 67,108,864.
  std::string field(640, 'x');
  std::string many;
  // Adds 99,999 fields, each with its comma; the last one follows without a comma. The count is
  // then exactly the most allowed, so the size must be what refuses the record.
  for (std::size_t i = 0; i + 1 < kMaxImportRecordFields; ++i) many += field + ",";
  many += field;
  ASSERT_LT(many.size(), kMaxImportRecordBytes) << "the text alone fits";
  // N delimiters separate N + 1 fields, so 100,000 commas are one field too many, while the 99,999
  // commas tested after the loop are just allowed.
  const struct {
    const char* name;
    std::string record;
    std::string error;
  } cases[] = {
      {"20 MB of delimiters", std::string(20'000'000, ','), "Row 2 has more than 100000 fields."},
      {"a field past the limit", std::string(kMaxImportRecordFields, ','),
       "Row 2 has more than 100000 fields."},
      {"short fields over 64 MiB with their cost", many, "Row 2 is larger than 64 MiB."},
  };
  for (const auto& c : cases) {
    // The record stands between two good ones, so the result also shows that the numbering and the
    // reading recover.
    const auto got = items(csv("1\n" + c.record + "\n3\n", headerless), positions({0}));
    // Compared without printing the lists, which could be huge; the message shows at most 200
    // characters of the second item.
    EXPECT_TRUE(got == (V{"0:[1]", "1:!" + c.error, "2:[3]"}))
        << c.name << ": " << (got.size() > 1 ? got[1].substr(0, 200) : "");
  }
  const auto fits =
      items(csv(std::string(kMaxImportRecordFields - 1, ',') + "\n", headerless), positions({0}));
  EXPECT_TRUE(fits == V{"0:[]"});
}

TEST_F(ImportFiles, OnlyRegularFilesAreOpened) {
  const std::string fifo = dir + "/pipe";
  // Nothing ever opens the pipe for writing, so a plain blocking open for reading would hang this
  // test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto got = items(ImportFile{ImportFile::Format::csv, fifo, {}}, positions({0}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "open: Cannot read " + fifo + ": Not a regular file");
  EXPECT_EQ(items(ImportFile{ImportFile::Format::json, "/dev/zero", {}}, keys({"a"})),
            V{"open: Cannot read /dev/zero: Not a regular file"});
  // The checks above pair each path with one format; this loop covers all four pairs and the
  // error's kind.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    for (const auto format : {ImportFile::Format::csv, ImportFile::Format::json}) {
      // The selectors must suit the format, or the open would be refused for them before the path
      // is looked at.
      auto opened = open_import_rows(ImportFile{format, path, {}},
                                     format == ImportFile::Format::csv ? positions({0}) : keys({"a"}));
      // Must be fatal, since error() is meaningful only on a failed result.
      ASSERT_FALSE(opened) << path;
      EXPECT_EQ(opened.error().kind, ErrorKind::invalid_input) << path;
    }
  }
}

// Broken content is passed over while the end of the object or element can still be found; once it
// cannot, the item is marked `ends`. A value that is no object costs one item inside an array but
// ends a sequence of objects.
TEST_F(ImportFiles, JsonReading) {
  std::string deep;
  for (int i = 0; i < 128; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 128; ++i) deep += "}";
  // One level more than `deep`. Each `{"a":` is 5 characters, so the 129th brace stands at column
  // 128 * 5 + 1 = 641, the column in the expected error. For `deep` itself, the expected cell
  // drops the outer 5 characters and the last brace, 6 in all.
  std::string deeper = "{\"a\":" + deep + "}";
  const struct {
    const char* name;
    std::string bytes;
    V expected;
  } cases[] = {
      {"array", R"([{"a":1,"b":"x"},{"a":null}])", {"0:[1][x]", "1:<null><null>"}},
      {"sequence with a blank line",
       "{\"a\":1}\n{\"a\":2}\n\n{\"a\":3} {\"a\":4}",
       {"0:[1]<null>", "1:[2]<null>", "2:[3]<null>", "3:[4]<null>"}},
      {"object over lines", "{\n \"b\": [1, 2],\n \"a\": 1.50\n}", {"0:[1.50][[1, 2]]"}},
      {"strings", R"([{"a":"café","b":"caf\u00e9"}])", {"0:[café][café]"}},
      {"braces inside strings", R"({"a":"}{","b":"\"]"})", {"0:[}{][\"]]"}},
      {"last repeat wins", R"({"a":1,"a":2})", {"0:[2]<null>"}},
      {"array elements not objects are passed over",
       R"([{"a":1},5,["]",{"x":[]}],{"a":3}])",
       {"0:[1]<null>", "1:!JSON error: expected an object at line 1 column 10",
        "2:!JSON error: expected an object at line 1 column 12", "3:[3]<null>"}},
      {"a malformed object is passed over",
       "{\"a\":1}\n{\"a\":}\n{\"a\":3}",
       {"0:[1]<null>", "1:!JSON error: expected value at line 1 column 6", "2:[3]<null>"}},
      {"malformed objects in an array",
       R"([{"a":1},{"a":},{"a" 2},{"a":4}])",
       {"0:[1]<null>", "1:!JSON error: expected value at line 1 column 6",
        "2:!JSON error: expected `:` at line 1 column 6", "3:[4]<null>"}},
      {"a missing comma ends it",
       R"([{"a":1} {"a":2},{"a":3}])",
       {"0:[1]<null>", "1:!JSON error: expected `,` or `]` at line 1 column 10 (ends)"}},
      {"an element closing more than it opened ends it",
       R"([{"a":1},5}],{"a":3}])",
       {"0:[1]<null>", "1:!JSON error: expected an object at line 1 column 10 (ends)"}},
      {"an unclosed list ends it",
       R"([{"a":1},)",
       {"0:[1]<null>", "1:!JSON error: EOF while parsing a list at line 1 column 10 (ends)"}},
      {"an unclosed object ends it",
       "[{\"a\":1},\n{\"a\":\"}",
       {"0:[1]<null>", "1:!JSON error: EOF while parsing an object at line 2 column 8 (ends)"}},
      {"a sequence entry not an object ends it",
       "{\"a\":1}\n5\n{\"a\":3}",
       {"0:[1]<null>", "1:!JSON error: expected an object at line 2 column 1 (ends)"}},
      {"128 levels", deep, {"0:[" + deep.substr(5, deep.size() - 6) + "]<null>"}},
      {"129 levels", deeper, {"0:!JSON error: recursion limit exceeded at line 1 column 641"}},
      {"white space only", " \n\t ", {}},
      {"empty array", "[ ]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(items(json(c.bytes), keys({"a", "b"})), c.expected) << c.name;
  // A lone value is refused at open, whereas white space or an empty array opens and yields no
  // items.
  EXPECT_EQ(items(json("5"), keys({"a"})), V{"open: The JSON file must hold an array of objects or one object per line."});
  EXPECT_EQ(items(json("[]"), positions({0})), V{"open: JSON fields are mapped by key."});
}

// A JSON column takes the value as written; only an absent key is NULL.
TEST_F(ImportFiles, JsonColumnsKeepTheirValues) {
  // Both keys mostly carry the same value, so each line shows it read as a JSON column first and
  // as a text column second: `"42"` against `42`, and `null` against no value.
  std::vector<SourceSelector> sel = keys({"j", "t"});
  sel[0].json_value = true;
  EXPECT_EQ(
      items(
          json(
              R"([{"j":"42","t":"42"},{"j":null,"t":null},{"t":"x"},{"j": "s" ,"t":"s"},{"j":{"a":[1]},"t":true}])"),
          sel),
      (V{R"(0:["42"][42])", "1:[null]<null>", "2:<null>[x]", R"(3:["s"][s])",
         R"(4:[{"a":[1]}][true])"}));
}

// Numbers are taken as written, never through doubles, in a JSON column and
// in any other.
TEST_F(ImportFiles, JsonNumbersKeepTheirOwnText) {
  std::vector<SourceSelector> sel = keys({"j", "t"});
  sel[0].json_value = true;
  // 39 digits exceed both a 64-bit integer and the precision of a double, so any conversion on the
  // way would change the text. 1e400 below is likewise beyond the range of a double.
  const std::string big = "123456789012345678901234567890123456789";
  EXPECT_EQ(items(json(R"([{"j":)" + big + R"(,"t":)" + big + R"(},)"
                       R"({"j":0.1000000000000000000001,"t":0.1000000000000000000001},)"
                       R"({"j":1e400,"t":1e400},{"j":[1e400],"t":[1e400]}])"),
                  sel),
            (V{"0:[" + big + "][" + big + "]",
               "1:[0.1000000000000000000001][0.1000000000000000000001]", "2:[1e400][1e400]",
               "3:[[1e400]][[1e400]]"}));
  ColumnInfo json_column;
  json_column.name = "j";
  json_column.data_type = "jsonb";
  // The check must judge the grammar, not the value: a parser that turns numbers into doubles
  // could reject these as out of range.
  for (const char* v : {"1e400", "[1e400]", "-1e999999"})
    EXPECT_EQ(check_import_cell(json_column, std::string(v)), std::nullopt) << v;
  // An exponent without digits breaks the JSON grammar itself.
  EXPECT_EQ(check_import_cell(json_column, std::string("1e")), "is not valid JSON");
}

// An empty raw value gives the empty text, not NULL. `"a" x` starts as a string but is no complete
// literal, so it gives no value rather than its raw text.
TEST(JsonCell, RawValues) {
  const struct {
    const char* raw;
    std::optional<std::string> cell;
  } cases[] = {
      {" 42 ", "42"}, {"1.50", "1.50"}, {"true", "true"}, {"null", std::nullopt}, {"", ""},
      {"\"caf\\u00e9\"", "café"}, {"\"a\" ", "a"}, {"\"a\" x", std::nullopt}, {"[1, 2]", "[1, 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_json_cell(c.raw), c.cell) << c.raw;
}

TEST_F(ImportFiles, Preview) {
  ImportPreview p = *preview_import(csv("a,b\n1,2\n3,4\n"), 20);
  EXPECT_EQ(p.headers, (V{"a", "b"}));
  EXPECT_EQ(p.rows, (std::vector<Cells>{{"1", "2"}, {"3", "4"}}));
  CsvOptions headerless;
  headerless.has_header = false;
  // The generated headers follow the widest record, here the second with 4 fields, not the first
  // with 2.
  p = *preview_import(csv("1,2\n1,2,3,4\n1,2,3\n", headerless), 20);
  EXPECT_EQ(p.headers, (V{"column_1", "column_2", "column_3", "column_4"}));
  EXPECT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.rows[1].size(), 4u);
  std::string thousand;
  // The default options take the line `0` as the header, so the 20 rows come from the 999 lines
  // left.
  for (int i = 0; i < 1000; ++i) thousand += std::to_string(i) + "\n";
  EXPECT_EQ(preview_import(csv(thousand), 20)->rows.size(), 20u);
  EXPECT_TRUE(preview_import(csv(""), 20)->headers.empty());

  // Headers are collected over all the records in the order first seen, and rows are filled up to
  // that width: `c` appears in the second record, so the first row gets a missing cell for it. An
  // absent key and a null look the same here.
  p = *preview_import(json(R"([{"b":1,"a":"x"},{"c":null,"a":[1, 2]}])"), 20);
  EXPECT_EQ(p.headers, (V{"b", "a", "c"}));
  EXPECT_EQ(p.rows, (std::vector<Cells>{{"1", "x", std::nullopt}, {std::nullopt, "[1, 2]", std::nullopt}}));
  EXPECT_EQ(to_json(p), R"({"headers":["b","a","c"],"rows":[["1","x",null],[null,"[1, 2]",null]]})");
  // The good first record is not returned, whereas a row stream would yield it before the error.
  EXPECT_EQ(preview_import(json("{\"a\":1}\n{\"a\":}"), 20).error().message,
            "JSON error: expected value at line 1 column 6");
}

ColumnInfo col(const char* type, bool nullable = true) {
  ColumnInfo c;
  c.name = "c";
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

// Whole numbers are trimmed and may carry several signs, but need a digit; their size is not
// checked, so 40 nines pass for a smallint. UUIDs are not trimmed. Array types and types outside
// the known families, such as date or interval, accept any text.
TEST(ImportCheck, Families) {
  const struct {
    const char* type;
    // Length limits count characters, not bytes: five `é` take 10 bytes and fit varchar(5), six do
    // not.
    std::optional<std::string> cell;
    std::optional<std::string> problem;
    // Defaults to true, so only the case of a NOT NULL column has to give it.
    bool nullable = true;
  } cases[] = {
      {"integer", std::nullopt, "cannot be NULL", false},
      {"integer", std::nullopt, std::nullopt},
      {"integer", " 42 ", std::nullopt},
      {"integer", "--7", std::nullopt},
      {"INT UNSIGNED", "+-3", std::nullopt},
      {"integer", "-", "`-` is not a whole number"},
      {"integer", "4.0", "`4.0` is not a whole number"},
      {"bigint", "", "`` is not a whole number"},
      {"smallint", std::string(40, '9'), std::nullopt},
      {"tinyint(1)", "true", "`true` is not a whole number"},
      {"interval", "three days", std::nullopt},
      {"numeric(10,2)", "1e3", std::nullopt},
      {"numeric(10,2)", ".5", std::nullopt},
      {"double precision", "-0.5", std::nullopt},
      {"real", "NaN", std::nullopt},
      {"float8", "-Infinity", std::nullopt},
      {"numeric", "1,5", "`1,5` is not a number"},
      {"numeric", "1e", "`1e` is not a number"},
      {"boolean", "YES", std::nullopt},
      {"bool", " off ", std::nullopt},
      {"boolean", "T", std::nullopt},
      {"boolean", "2", "`2` is not a boolean"},
      {"jsonb", "[1, 2]", std::nullopt},
      {"json", " {} ", std::nullopt},
      {"jsonb", "{a:1}", "is not valid JSON"},
      {"uuid", "550e8400e29b41d4a716446655440000", std::nullopt},
      {"uuid", "550e8400-e29b-41d4-a716-446655440000", std::nullopt},
      {"uuid", "{550e8400-e29b-41d4-a716-446655440000}",
       "`{550e8400-e29b-41d4-a716-446655440000}` is not a UUID"},
      {"uuid", " 550e8400e29b41d4a716446655440000",
       "` 550e8400e29b41d4a716446655440000` is not a UUID"},
      {"varchar(5)", "abcde", std::nullopt},
      {"varchar(5)", "éééééé", "is longer than 5 characters"},
      {"varchar(5)", "ééééé", std::nullopt},
      {"VARCHAR (5)", "abcdef", "is longer than 5 characters"},
      {"varchar(max)", std::string(9000, 'x'), std::nullopt},
      {"nvarchar(10)", std::string(11, 'x'), "is longer than 10 characters"},
      {"character varying(10)", std::string(11, 'x'), "is longer than 10 characters"},
      {"character varying", std::string(11, 'x'), std::nullopt},
      {"varchar2(3)", "abcd", std::nullopt},
      {"date", "not a date", std::nullopt},
      {"integer[]", "{1,-2}", std::nullopt},
      {"boolean[]", "{t,f}", std::nullopt},
      {"character varying(3)[]", "{abcd,efgh}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_import_cell(col(c.type, c.nullable), c.cell), c.problem) << c.type << " " << c.cell.value_or("<null>");
  }
  // The text is cut at the bracket first and trimmed after, so ` INT[] ` becomes ` INT` and then
  // `int`. The space inside a name such as `double precision` stays.
  EXPECT_EQ(base_type_name(" INT[] "), "int");
  EXPECT_EQ(base_type_name("DOUBLE PRECISION"), "double precision");
}

TEST(Encoding, DecoderAndEncoderPieces) {
  // A character cut between two pieces is written whole.
  TextEncoder enc(TextEncoding::utf16le);
  std::string out;
  // These are the first two of the four bytes of U+1F600. The encoder holds them and reports
  // success with no output.
  ASSERT_TRUE(enc.encode("\xF0\x9F", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(enc.encode("\x98\x80", out));
  // U+1F600 less 0x10000 is 0xF600, which splits into the surrogates D83D and DE00, low byte
  // first. The length of 4 keeps the NUL byte in the comparison.
  EXPECT_EQ(out, std::string("\x3D\xD8\x00\xDE", 4));
  TextEncoder bad(TextEncoding::utf8);
  // The text is checked even when the target is UTF-8 too, so a bad byte is an error and is not
  // copied through.
  EXPECT_EQ(bad.encode("\xFF", out).error().message, "invalid UTF-8 in export");

  TextDecoder dec(TextEncoding::utf8);
  std::string text;
  // The pieces cut both the byte-order mark and the `é` in two. The mark must vanish and the
  // letter come out whole, so the decoder has to keep unfinished bytes between calls.
  dec.decode("\xEF\xBB", text);
  dec.decode("\xBF" "a\xC3", text);
  dec.decode("\xA9\xFF", text);
  dec.finish(text);
  // The byte 0xFF becomes U+FFFD, the last three bytes here: decoding replaces what it cannot
  // read, where the encoder above fails.
  EXPECT_EQ(text, "aé\xEF\xBF\xBD");
}

TEST(ScriptBufferTest, HoldsExactlyItsLimit) {
  ScriptBuffer b(10);
  ASSERT_TRUE(b.write("12345678"));
  // Returns the bytes of this write, not the total; 8 + 2 fills the limit of 10 exactly and is
  // accepted.
  EXPECT_EQ(*b.write("90"), 2u);
  ScriptBuffer c(10);
  ASSERT_TRUE(c.write("12345678"));
  // 8 + 3 would be 11, so the write is refused as a whole: bytes() keeps the first 8 and no part
  // of `abc`.
  EXPECT_EQ(c.write("abc").error().message, "the script is too large");
  EXPECT_TRUE(c.overflowed());
  EXPECT_EQ(c.bytes(), "12345678");
  // An empty write still succeeds after the overflow.
  EXPECT_EQ(*c.write(""), 0u);
}

TEST_F(ImportFiles, JournalLines) {
  // The three lines end in CR LF, in LF and at the end of the file; each must come out without its
  // line ending.
  auto r = LineReader::open(file("{\"op\":1}\r\n{\"op\":2}\n{\"op\":3}"));
  ASSERT_TRUE(r);
  V lines;
  while (auto line = r->next()) lines.push_back(**line);
  EXPECT_EQ(lines, (V{"{\"op\":1}", "{\"op\":2}", "{\"op\":3}"}));
  auto bad = LineReader::open(file("ok\n\xFF\n"));
  // The star opens the optional, which says whether there is a line; the result inside says
  // whether it could be read. The second line is not valid UTF-8, so it is present but holds an
  // error.
  EXPECT_TRUE(*bad->next());
  EXPECT_FALSE(*bad->next());
}

}  // namespace
}  // namespace zv::core::transfer

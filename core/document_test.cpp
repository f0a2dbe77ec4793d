/*
 * Checks the document helpers against fixed inputs: reading text rows, building and exporting
 * grids, display text and binary text. The export test is one running sequence: its state and sink
 * carry over between calls, so the document numbers in the expected messages depend on the batches
 * before them.
 */
#include "core/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using zv::testing::ErrorIs;
using zv::testing::IsOk;

TEST(TextRowTest, Readers) {
  // The checks below address these texts by index, so new ones belong at the end.
  const TextRow row = {"yes", "t", "1", "True", " true", "2", "on", std::nullopt, "+5", "+", "3.9",
                       " 42 ", "-9223372036854775808", "9223372036854775808", "1e3", ""};
  for (std::size_t i : {0, 1, 2, 3}) EXPECT_TRUE(row_bool(row, i)) << i;
  // Index 4 fails for its leading space, 5 and 6 are not accepted words, 7 is NULL and 99 lies
  // past the end.
  for (std::size_t i : {4, 5, 6, 7, 99}) EXPECT_FALSE(row_bool(row, i)) << i;
  EXPECT_EQ(row_i64(row, 8), 5);
  EXPECT_EQ(row_i64(row, 9), std::nullopt);
  EXPECT_EQ(row_i64(row, 10), 3);
  EXPECT_EQ(row_i64(row, 11), 42);
  // The smallest 64-bit value must still fit; the text after it is one above the largest and must
  // not.
  EXPECT_EQ(row_i64(row, 12), INT64_MIN);
  EXPECT_EQ(row_i64(row, 13), std::nullopt);
  EXPECT_EQ(row_i64(row, 14), std::nullopt);
  EXPECT_EQ(row_i64(row, 15), std::nullopt);
  EXPECT_EQ(row_i64(row, 7), std::nullopt);
  EXPECT_EQ(row_text(row, 7), "");
  EXPECT_EQ(row_opt_text(row, 7), std::nullopt);
  EXPECT_EQ(row_text(row, 99), "");
  EXPECT_EQ(row_opt_text(row, 0), "yes");
}

// The detail stays empty because the grid functions do not read it.
DocumentField f(std::string name, std::string type, Cell v) {
  return {std::move(name), std::move(type), "", std::move(v)};
}

TEST(DocumentTest, Tabulates) {
  // The documents share only b, so each row needs a null in a different place. Int16 is not among
  // the numeric type names, so column c is not numeric although its cell is a number.
  const std::vector<Document> docs = {
      {f("a", "Int32", Cell::number("1")), f("b", "String", Cell::text("x"))},
      {f("b", "String", Cell::text("y")), f("c", "Int16", Cell::number("2"))},
  };
  DocumentTable t = tabulate_documents(docs);
  EXPECT_EQ(t.columns, (std::vector<ColumnMeta>{{"a", "Int32", true}, {"b", "String", false},
                                                {"c", "Int16", false}}));
  EXPECT_EQ(t.rows, (std::vector<Row>{{Cell::number("1"), Cell::text("x"), Cell::null()},
                                      {Cell::null(), Cell::text("y"), Cell::number("2")}}));
  EXPECT_TRUE(tabulate_documents({}).columns.empty());
  // Two names but one type name: y is dropped.
  EXPECT_EQ(document_column_metas(std::vector<std::string>{"x", "y"},
                                  std::vector<std::string>{"Decimal128"}),
            (std::vector<ColumnMeta>{{"x", "Decimal128", true}}));
}

// Keeps the columns of each call apart but joins the rows, so a test can see what the calls
// delivered in total.
class CollectingSink : public RowSink {
 public:
  std::vector<std::vector<ColumnMeta>> columns;
  std::vector<Row> rows;
  Status push_batch(std::span<const ColumnMeta> cols, std::vector<Row> batch) override {
    columns.emplace_back(cols.begin(), cols.end());
    for (Row& r : batch) rows.push_back(std::move(r));
    return ok();
  }
};

TEST(DocumentTest, ExportRefusesNewFieldsAfterTheFirstBatch) {
  DocumentExportState state;
  CollectingSink sink;
  // The second document lacks a, which is allowed: the export refuses extra fields, not absent
  // ones.
  const std::vector<Document> first = {{f("a", "N", Cell::number("1")), f("b", "S", Cell::text("x"))},
                                       {f("b", "S", Cell::text("y"))}};
  ASSERT_THAT(export_document_batch(state, first, sink), IsOk());
  // This empty batch must not disturb the count, or the number in the next message would change.
  ASSERT_THAT(export_document_batch(state, {}, sink), IsOk());
  // The first batch held two documents, so these are 3 and 4, and the field c is met in number 4.
  const std::vector<Document> second = {{f("a", "N", Cell::number("2"))},
                                        {f("c", "S", Cell::text("z"))}};
  EXPECT_THAT(export_document_batch(state, second, sink),
              ErrorIs(ErrorKind::invalid_input,
                      "Document 4 has the field `c`, which the first 3 documents do not have. Name "
                      "the fields with a projection to export every document."));
  // Still the two rows of the first batch: document 3 fitted, but was dropped together with its
  // batch.
  EXPECT_EQ(sink.rows.size(), 2u);
  EXPECT_EQ(sink.columns.front(), (std::vector<ColumnMeta>{{"a", "N", true}, {"b", "S", false}}));
  // A 1 MB field name is quoted by its first 160 characters.
  const std::vector<Document> third = {{f(std::string(1'000'000, 'n'), "S", Cell::text("z"))}};
  // The failed batch stays counted, which makes this document number 5.
  EXPECT_THAT(export_document_batch(state, third, sink),
              ErrorIs(ErrorKind::invalid_input,
                      "Document 5 has the field `" + std::string(160, 'n') +
                          "\u2026`, which the first 4 documents do not have. Name the fields with a "
                          "projection to export every document."));
}

TEST(DocumentTest, JsonValueTextAndDisplayCut) {
  auto v = json::parse(R"(["a",1,["b",null]])");
  ASSERT_TRUE(v.has_value());
  // The inner array is flattened, and its null appears as the JSON word.
  EXPECT_EQ(json_value_text(*v), "a, 1, b, null");
  EXPECT_EQ(json_value_text(*json::parse(R"({"k": [1, 2]})")), R"({"k":[1,2]})");
  EXPECT_EQ(json_value_text(*json::parse("[]")), "");

  EXPECT_EQ(truncate_display_text(std::nullopt), std::nullopt);
  std::string exact(kDisplayTextLimit, 'a');
  EXPECT_EQ(truncate_display_text(exact), exact);
  EXPECT_EQ(truncate_display_text(exact + "b"), exact + "\xE2\x80\xA6");
  // The last character takes two bytes, at offsets 3999 and 4000, so it straddles the limit and
  // must go as a whole.
  std::string split = std::string(kDisplayTextLimit - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(truncate_display_text(split), std::string(kDisplayTextLimit - 1, 'a') + "\xE2\x80\xA6");
}

TEST(BinaryTextTest, RoundTripsAndRefuses) {
  // One byte of each kind: printable, backslash, above ASCII and control.
  const std::string bytes("A\\\xFF\n", 4);
  EXPECT_EQ(escape_binary_text(bytes), "A\\\\\\xff\\x0a");
  EXPECT_EQ(unescape_binary_text("A\\\\\\xff\\x0a"), bytes);
  EXPECT_EQ(unescape_binary_text("\\xFF"), std::string("\xFF"));
  EXPECT_EQ(unescape_binary_text(""), std::string());
  const struct {
    // In turn: a backslash at the end, an unknown escape, a missing digit and a character that is
    // not hexadecimal.
    std::string_view text, error;
  } bad[] = {
      {"ab\\", "A backslash starts \\xNN or \\\\ in binary text."},
      {"\\n", "A backslash starts \\xNN or \\\\ in binary text."},
      {"\\xf", "Escaped bytes are written as \\xNN."},
      {"\\xg1", "Escaped bytes are written as \\xNN."},
  };
  for (const auto& c : bad) {
    auto r = unescape_binary_text(c.text);
    EXPECT_THAT(r, ErrorIs(ErrorKind::invalid_input, std::string(c.error))) << c.text;
    // The error can be read only when the result failed.
    if (!r) {
      EXPECT_EQ(r.error().action, std::nullopt);
    }
  }
  EXPECT_EQ(RString::from_bytes("h\xC3\xA9"), (RString{"h\xC3\xA9", false}));
  // 0xC3 announces a two-byte character, but 0x28 cannot continue it, so the whole text turns
  // binary; 0x28 is printable and shows as "(".
  RString bin = RString::from_bytes(std::string("\xC3\x28", 2));
  EXPECT_EQ(bin, (RString{"\\xc3(", true}));
  EXPECT_EQ(bin.to_bytes(), std::string("\xC3\x28", 2));
  // Decoding this text would fail, so getting it back unchanged shows that the flag decides.
  EXPECT_EQ((RString{"\\x", false}).to_bytes(), std::string("\\x"));
}

}  // namespace
}  // namespace zv::core

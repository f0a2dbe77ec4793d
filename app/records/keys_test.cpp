/*
 * Pins the exact JSON of the key and document writers, including nulls, empty arrays and nested
 * fields, and checks that a binary-safe string survives being read and written again. The page
 * tests go through the string-returning functions, while the fragment writers are driven by hand
 * inside an object.
 */
#include "app/records/keys.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::expect_golden;

TEST(KeyDocumentJson, Writers) {
  expect_golden(to_json(core::DocumentPage{{}, std::nullopt, 12}),
                R"({"documents":[],"next":null,"duration_ms":12})");

  // The label promises 3 items: one child is listed below and `more` is 2, which makes up the 3.
  // The child and the count must be set before `doc` is built, because `doc` takes a copy of
  // `tags`.
  core::ValueNode tags{"tags", "Array", core::Cell::text("[3 items]"), {}, 0};
  tags.children.push_back({"0", "String", core::Cell::text("a"), {}, 0});
  tags.more = 2;
  core::DocumentEntry doc{"k1", "Ann", std::nullopt, R"({"tags":["a","b","c"]})", false, {tags}};
  core::DocumentPage page{{doc}, "cursor-2", 3};
  expect_golden(
      to_json(page),
      R"({"documents":[{"key":"k1","label":"Ann","size_bytes":null,"text":"{\"tags\":[\"a\",\"b\",\"c\"]}",)"
      R"("truncated":false,"fields":[{"key":"tags","type_label":"Array","value":{"kind":"text","value":"[3 items]"},)"
      R"("children":[{"key":"0","type_label":"String","value":{"kind":"text","value":"a"},"children":[],"more":0}],)"
      R"("more":2}]}],"next":"cursor-2","duration_ms":3})");

  // The fragment writers emit members only, so the test has to open and close the surrounding
  // object itself.
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  write_key_type_entry(w, core::KeyType::zset);
  // A lone 0xff byte is not valid UTF-8, so it is expected as the four characters `\xff` with
  // `binary` true; JSON then doubles the backslash.
  const std::pair<core::RString, core::RString> pairs[] = {
      {core::RString{"f", false}, core::RString::from_bytes("\xff")}};
  write_field_values(w, "entries", pairs);
  write_field_values(w, "fields", {});
  w.end_object();
  expect_golden(out, R"({"key_type":"zset","entries":[{"field":{"text":"f","binary":false},)"
                     R"("value":{"text":"\\xff","binary":true}}],"fields":[]})");

  expect_golden(keys_to_json(std::nullopt), "null");
  expect_golden(keys_to_json(core::KeyspaceInfo{16, true}),
                R"({"databases":16,"memory_usage":true})");
  expect_golden(documents_to_json(nullptr), "null");
  // Values are given by position, so the three flags before the text format are sort, aggregation
  // and validation, in that order.
  const core::DocumentProfile profile{"PartiQL", "a = 1",         "a, b", false, false,
                                      true,      "dynamodb_json", "{}",   true};
  expect_golden(
      documents_to_json(&profile),
      R"({"language":"PartiQL","filter_example":"a = 1","projection_example":"a, b",)"
      R"("sort":false,"aggregation":false,"validation":true,"text_format":"dynamodb_json",)"
      R"("new_document":"{}","filtered_count":true})");
}

// Accepted key names go back out as they came in (with `binary` written).
TEST(KeyDocumentJson, RStringRoundTrip) {
  const std::string_view inputs[] = {
      R"({"text":"plain","binary":false})",
      R"({"text":"\\x00\\\\end\\xfe","binary":true})",
      R"({"text":"tab\there \u00e9","binary":false})",
  };
  for (std::string_view in : inputs) {
    const auto s = core::testing::accept<core::RString>(in);
    std::string out;
    core::json::Writer w(out);
    core::write_rstring(w, s);
    EXPECT_EQ(nlohmann::ordered_json::parse(out), nlohmann::ordered_json::parse(in)) << in;
  }
}

}  // namespace
}  // namespace zv::app

#include "engines/sqlite_http/hrana.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <limits>

#include "testing/matchers.h"

namespace zv::engines::sqlite_http {
namespace {

namespace json = core::json;
using core::ErrorKind;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

std::string compact(const json::Value& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The reply read from its text in one pass, checked against the same reply
// read as a tree: both accept or refuse alike, and give the same results.
std::expected<PipelineReply, std::string> read_both_ways(std::string_view text) {
  auto streamed = hrana_read_reply(text);
  auto tree = json::parse(text);
  if (!tree) {
    EXPECT_FALSE(streamed.has_value()) << text;
    return streamed;
  }
  auto built = hrana_read_reply(*tree);
  EXPECT_EQ(streamed.has_value(), built.has_value()) << text;
  if (!streamed || !built) {
    if (!streamed && !built) {
      EXPECT_EQ(streamed.error(), built.error()) << text;
    }
    return streamed;
  }
  EXPECT_EQ(streamed->baton, built->baton) << text;
  EXPECT_EQ(streamed->base_url, built->base_url) << text;
  EXPECT_EQ(streamed->results.size(), built->results.size()) << text;
  for (std::size_t i = 0; i < std::min(streamed->results.size(), built->results.size()); ++i) {
    // Converting moves the rows out, so each side is compared on a copy.
    HranaStreamResult a = streamed->results[i], b = built->results[i];
    EXPECT_EQ(a.ok, b.ok) << text;
    EXPECT_EQ(a.response.kind, b.response.kind) << text;
    EXPECT_EQ(a.response.is_autocommit, b.response.is_autocommit) << text;
    EXPECT_EQ(a.response.batch.step_results.size(), b.response.batch.step_results.size()) << text;
    auto ra = hrana_statement_result(&a, "");
    auto rb = hrana_statement_result(&b, "");
    EXPECT_EQ(ra.has_value(), rb.has_value()) << text;
    if (ra && rb) {
      EXPECT_EQ(ra->columns, rb->columns) << text;
      EXPECT_EQ(ra->affected_rows, rb->affected_rows) << text;
      EXPECT_EQ(ra->rows.size(), rb->rows.size()) << text;
      for (std::size_t r = 0; r < std::min(ra->rows.size(), rb->rows.size()); ++r) {
        EXPECT_EQ(ra->rows[r].size(), rb->rows[r].size()) << text;
        for (std::size_t c = 0; c < std::min(ra->rows[r].size(), rb->rows[r].size()); ++c) {
          const StoredValue& x = ra->rows[r][c];
          const StoredValue& y = rb->rows[r][c];
          // NaN is the one value unequal to itself.
          if (x.type == sqlite::SqliteValue::Type::real && std::isnan(x.real))
            EXPECT_TRUE(y.type == x.type && std::isnan(y.real)) << text;
          else
            EXPECT_EQ(x, y) << text;
        }
      }
    } else if (!ra && !rb) {
      EXPECT_EQ(ra.error().message, rb.error().message) << text;
    }
  }
  return streamed;
}

std::string execute_reply(std::string_view rows_json) {
  return R"({"baton":null,"results":[{"type":"ok","response":{"type":"execute",)"
         R"("result":{"cols":[{"name":"v"}],"rows":[)" +
         std::string(rows_json) + R"(],"affected_row_count":0}}}]})";
}

// One execute result holding `value` in a row of one column.
core::Result<StatementResult> one_value(std::string_view value_json) {
  auto read = read_both_ways(execute_reply("[" + std::string(value_json) + "]"));
  EXPECT_TRUE(read.has_value()) << read.error();
  if (!read) return core::Error::internal(read.error());
  return hrana_statement_result(&read->results.at(0), "");
}

TEST(HranaRequests, AreWrittenInTheirFixedShape) {
  EXPECT_EQ(compact(hrana_execute_request("SELECT 1", {})),
            R"({"type":"execute","stmt":{"sql":"SELECT 1","args":[],"want_rows":true}})");
  EXPECT_EQ(
      compact(hrana_execute_request("SELECT ?, ?, ?", {"1", std::nullopt, "x"})),
      R"({"type":"execute","stmt":{"sql":"SELECT ?, ?, ?","args":[{"type":"text","value":"1"},)"
      R"({"type":"null"},{"type":"text","value":"x"}],"want_rows":true}})");
  EXPECT_EQ(hrana_pipeline_body(std::nullopt, {hrana_close_request()}),
            R"({"baton":null,"requests":[{"type":"close"}]})");
  EXPECT_EQ(hrana_pipeline_body("b1", {hrana_get_autocommit_request()}),
            R"({"baton":"b1","requests":[{"type":"get_autocommit"}]})");
}

TEST(HranaRequests, ATransactionBatchConditionsEachStepOnTheOneBefore) {
  const std::vector<BatchStatement> three = {{{}, "A", {}}, {{}, "B", {"2"}}, {{}, "C", {}}};
  const json::Value batch = hrana_transaction_batch(three);
  const auto& steps = batch.find("batch")->find("steps")->items();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(compact(steps[0]), R"({"stmt":{"sql":"BEGIN IMMEDIATE","want_rows":false}})");
  EXPECT_EQ(
      compact(steps[3]),
      R"({"stmt":{"sql":"C","args":[],"want_rows":true},"condition":{"type":"ok","step":2}})");
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(steps[i].find("condition")->find("step")->as_uint64(), i - 1);
}

TEST(HranaValues, IntegersReadOnlyInTheirStrictDecimalForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"+5", 5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = one_value(std::string(R"({"type":"integer","value":")") + c.text + "\"}");
    if (c.value) {
      ASSERT_THAT(r, IsOk()) << c.text;
      EXPECT_EQ(r->rows[0][0], StoredValue::of_integer(*c.value)) << c.text;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorKind::network, "the server sent an invalid integer")) << c.text;
    }
  }
}

TEST(HranaValues, FloatsReadAsSentAndANullFloatIsTheInfinityTheServerCouldNotWrite) {
  const struct {
    const char* value;
    double want;  // NaN: the float the server sent as null
    const char* fault;
  } cases[] = {
      {R"({"type":"float","value":1.5})", 1.5, nullptr},
      {R"({"type":"float","value":-0.0})", -0.0, nullptr},
      {R"({"type":"float","value":1e308})", 1e308, nullptr},
      {R"({"type":"float","value":7})", 7.0, nullptr},
      {R"({"type":"float","value":null})", std::numeric_limits<double>::quiet_NaN(), nullptr},
      {R"({"type":"float","value":"inf"})", 0, "expected f64"},
      {R"({"type":"float"})", 0, "missing field `value`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string reply =
        R"({"baton":null,"results":[{"type":"ok","response":{"type":"execute",)"
        R"("result":{"cols":[{"name":"v"}],"rows":[[)" +
        std::string(c.value) + R"(]],"affected_row_count":0}}}]})";
    auto read = read_both_ways(reply);
    if (c.fault) {
      EXPECT_THAT(read.has_value() ? std::string() : read.error(), HasSubstr(c.fault));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    auto r = hrana_statement_result(&read->results.at(0), "");
    ASSERT_THAT(r, IsOk());
    const StoredValue& v = r->rows.at(0).at(0);
    EXPECT_EQ(v.type, sqlite::SqliteValue::Type::real);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(v.real));
    } else {
      EXPECT_EQ(v.real, c.want);
      EXPECT_EQ(std::signbit(v.real), std::signbit(c.want));
    }
  }
}

TEST(HranaValues, BlobsDecodeWithOrWithoutPaddingButNotWithLeftoverBits) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"AQID", std::string("\x01\x02\x03", 3)},
      {"AQI", std::string("\x01\x02", 2)},
      {"AQI=", std::string("\x01\x02", 2)},
      {"AQ==", std::string("\x01", 1)},
      {"", std::string()},
      {"AQJ", std::nullopt},   // spare bits set
      {"AR==", std::nullopt},  // spare bits set
      {"AQ*D", std::nullopt},
      {"A", std::nullopt},
      {"AQI==", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = one_value(std::string(R"({"type":"blob","base64":")") + c.text + "\"}");
    if (c.bytes) {
      ASSERT_THAT(r, IsOk()) << c.text;
      EXPECT_EQ(r->rows[0][0], StoredValue::of_blob(*c.bytes)) << c.text;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorKind::network, "the server sent an invalid blob")) << c.text;
    }
  }
}

TEST(HranaReplies, AreReadStrictly) {
  struct Case {
    const char* reply;
    const char* fault;  // nullptr: readable
  };
  const Case cases[] = {
      {R"({"results":[]})", nullptr},
      {R"({"baton":"b","base_url":null,"results":[{"response":{"type":"close"},"type":"ok"}],"extra":1})",
       nullptr},
      {R"({"baton":"b"})", "missing field `results`"},
      {R"({"results":[],"results":[]})", "duplicate field `results`"},
      {R"({"results":[{"type":"maybe"}]})", "unknown variant `maybe`"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[{"type":"integer","value":5}]],"affected_row_count":0}}}]})",
       "expected a string"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[],"affected_row_count":-1}}}]})",
       "invalid"},
      {R"({"results":[{"type":"ok","response":{"type":"get_autocommit","is_autocommit":"no"}}]})",
       "invalid type"},
      {"null", "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = read_both_ways(c.reply);
    if (c.fault == nullptr)
      EXPECT_TRUE(r.has_value()) << c.reply << ": " << r.error();
    else
      EXPECT_THAT(r.has_value() ? std::string() : r.error(), HasSubstr(c.fault)) << c.reply;
  }
}

TEST(HranaReplies, EveryValueTypeReadsTheSameFromTextAsFromATree) {
  const struct {
    const char* row;
    std::vector<StoredValue> want;
  } cases[] = {
      {R"([{"type":"integer","value":"9007199254740993"},{"type":"integer","value":"-9223372036854775808"}])",
       {StoredValue::of_integer(9007199254740993), StoredValue::of_integer(INT64_MIN)}},
      {R"([{"type":"float","value":0.1},{"type":"float","value":-1e-300},{"type":"float","value":2}])",
       {StoredValue::of_real(0.1), StoredValue::of_real(-1e-300), StoredValue::of_real(2)}},
      {R"([{"type":"text","value":"tab\tquote\"slash\\\/ nl\n \u00e9 \ud83d\ude00 é 日本"}])",
       {StoredValue::of_text("tab\tquote\"slash\\/ nl\n \xc3\xa9 \xf0\x9f\x98\x80 \xc3\xa9 "
                             "\xe6\x97\xa5\xe6\x9c\xac")}},
      {R"([{"type":"text","value":""},{"type":"blob","base64":""},{"type":"null"}])",
       {StoredValue::of_text(""), StoredValue::of_blob(""), StoredValue::null()}},
      {R"([{"type":"blob","base64":"AP8="}])", {StoredValue::of_blob(std::string("\0\xff", 2))}},
      // Shapes off the usual path: the tree reader takes the cell.
      {R"([{"value":"7","type":"integer"},{"type":"text","value":"x","extra":[1]}])",
       {StoredValue::of_integer(7), StoredValue::of_text("x")}},
      {R"([ { "type" : "null" , "value" : 1 } ])", {StoredValue::null()}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto read = read_both_ways(execute_reply(c.row));
    ASSERT_TRUE(read.has_value()) << read.error();
    auto r = hrana_statement_result(&read->results.at(0), "");
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0], c.want);
  }
}

TEST(HranaReplies, CellsWrittenCompactOrNotReadAsTheTreeReadsThem) {
  // Numbers and texts at the edges of the compact form the servers write,
  // and near misses of it; each must read (or be refused) as the tree does.
  const char* cells[] = {
      R"({"type":"float","value":1e5})",      R"({"type":"float","value":-0})",
      R"({"type":"float","value":1E+2})",     R"({"type":"float","value":0.000})",
      R"({"type":"float","value":18446744073709551615})",
      R"({"type":"float","value":18446744073709551616})",
      R"({"type":"float","value":-9223372036854775809})",
      R"({"type":"float","value":1e-400})",   R"({"type":"float","value":01})",
      R"({"type":"float","value":1.})",       R"({"type":"float","value":-})",
      R"({"type":"float","value":.5})",       R"({"type":"float","value":1.5 })",
      R"({"type":"float","value":1e999})",    R"({"type":"text","value":"a\"b"})",
      R"({"type":"text","value":"tab	in"})",  R"({"type":"text","value":"ü"})",
      R"({"type":"text","value":"x"} )",      R"({"type":"text","value":"x","value":"y"})",
      R"({"type":"integer","value":"12"})",   R"({"type":"integer","value":12})",
      R"({"type":"blob","base64":"AQ=="})",   R"({"type":"blob","value":"AQ=="})",
      R"({"type":"null"})",                   R"({"type":"nullx"})",
      R"({"type":"Null"})",                   R"({"type":"null","type":"null"})",
  };
  for (const char* cell : cells) read_both_ways(execute_reply("[" + std::string(cell) + "]"));
}

TEST(HranaReplies, ResultsTaggedAfterTheirBodiesOrInterleavedReadAlike) {
  const char* replies[] = {
      R"({"results":[{"response":{"result":{"rows":[[{"type":"integer","value":"1"}]],"cols":[{"name":"a","decltype":"INT"}],"affected_row_count":3},"type":"execute"},"type":"ok"}],"baton":"b"})",
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[]],"affected_row_count":0,"last_insert_rowid":null,"rows_read":5}}},{"type":"ok","response":{"type":"get_autocommit","is_autocommit":false}},{"type":"error","error":{"message":"no","code":"X"}}]})",
      R"({"results":[{"type":"ok","response":{"type":"batch","result":{"step_results":[null,{"cols":[],"rows":[[{"type":"text","value":"s"}]],"affected_row_count":1}],"step_errors":[null,null]}}}]})",
      R"({"results":[{"type":"ok","response":{"type":"execute","type":"execute","result":{"cols":[],"rows":[],"affected_row_count":0}}}]})",
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[],"rows":[],"affected_row_count":0}}}]})",
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"affected_row_count":0}}}]})",
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[5],"affected_row_count":0}}}]})",
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[{"type":"integer","value":"x"},{"type":"blob","base64":"A"}]],"affected_row_count":0}}}]})",
  };
  for (const char* reply : replies) read_both_ways(reply);
}

TEST(HranaReplies, ACutOrBrokenAnswerIsRefusedWherever) {
  const std::string whole = execute_reply(
      R"([{"type":"integer","value":"1"},{"type":"text","value":"é\n"}],[{"type":"float","value":1.5},{"type":"null"}])");
  ASSERT_TRUE(hrana_read_reply(whole).has_value());
  // Every strict prefix is refused, and so is anything after the value.
  for (std::size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(hrana_read_reply(std::string_view(whole).substr(0, n)).has_value()) << n;
  EXPECT_THAT(hrana_read_reply(whole + " x").error(), HasSubstr("trailing characters"));
  EXPECT_THAT(hrana_read_reply(whole.substr(0, whole.size() - 20)).error(),
              HasSubstr("EOF while parsing"));
  const std::string bad_utf8 = execute_reply(R"([{"type":"text","value":")" "\xff" R"("}])");
  EXPECT_THAT(hrana_read_reply(bad_utf8).error(), HasSubstr("invalid unicode code point"));
}

TEST(HranaReplies, AReplyReadWhileItArrivesReadsAsTheWholeText) {
  // Rows of every type, non-ASCII text and numbers that pieces split, one
  // row longer than the reader's lead, and parts after the rows.
  std::string rows;
  for (int i = 0; i < 400; ++i) {
    if (i > 0) rows += ',';
    rows += R"([{"type":"integer","value":")" + std::to_string(i * 7919) +
            R"("},{"type":"float","value":)" + std::to_string(i) + R"(.25},)" +
            R"({"type":"text","value":"é日\u00e9 )" + std::to_string(i) + R"("},{"type":"null"}])";
    if (i == 200) rows += R"(,[{"type":"text","value":")" + std::string(200'000, 'x') + R"("}])";
  }
  const std::string whole =
      R"({"baton":"b7","base_url":null,"results":[{"type":"ok","response":{"type":"execute",)"
      R"("result":{"cols":[{"name":"a"}],"rows":[)" +
      rows +
      R"(],"affected_row_count":12}}},{"type":"ok","response":{"type":"get_autocommit",)"
      R"("is_autocommit":false}}]})";
  auto want = hrana_read_reply(std::string_view(whole));
  ASSERT_TRUE(want.has_value()) << want.error();
  auto want_rows = hrana_statement_result(&want->results.at(0), "");
  ASSERT_THAT(want_rows, IsOk());
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{7}}) {
    for (bool cut : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece << (cut ? ", cut" : ""));
      ArrivingText text;
      text.expect(whole.size());
      const std::size_t sent = cut ? whole.size() - 100 : whole.size();
      std::thread writer([&] {
        for (std::size_t at = 0; at < sent; at += piece)
          ASSERT_THAT(text.append(std::string_view(whole).substr(at, std::min(piece, sent - at))),
                      IsOk());
        text.finish();
      });
      auto got = hrana_read_reply(text);
      writer.join();
      if (cut) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->baton, "b7");
      ASSERT_EQ(got->results.size(), 2u);
      EXPECT_FALSE(got->results[1].response.is_autocommit);
      auto got_rows = hrana_statement_result(&got->results[0], "");
      ASSERT_THAT(got_rows, IsOk());
      EXPECT_EQ(got_rows->affected_rows, 12u);
      EXPECT_EQ(got_rows->rows, want_rows->rows);
    }
  }
  // More than the stated length is refused, not taken.
  ArrivingText short_text;
  short_text.expect(4);
  EXPECT_THAT(short_text.append("12345"), ErrorIs(ErrorKind::network, HasSubstr("length")));
}

TEST(HranaReplies, AnUnlistedResponseIsNoStatementResult) {
  auto r = hrana_read_reply(
      parsed(R"({"results":[{"type":"ok","response":{"type":"describe","x":1}}]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(hrana_statement_result(&r->results[0], ""),
              ErrorIs(ErrorKind::network, "the libSQL server sent no statement result"));
  EXPECT_THAT(hrana_statement_result(nullptr, ""),
              ErrorIs(ErrorKind::network, "the libSQL server sent no statement result"));
}

TEST(HranaErrors, AreClassifiedAndMaskTheToken) {
  const core::Error parse = hrana_error({"near \"SELEC\": syntax error", "SQL_PARSE_ERROR"}, "");
  EXPECT_EQ(parse.kind, ErrorKind::syntax);
  EXPECT_EQ(parse.code, "SQL_PARSE_ERROR");
  const core::Error missing = hrana_error({"no such table: x", std::nullopt}, "");
  EXPECT_EQ(missing.kind, ErrorKind::not_found);
  const core::Error echoed = hrana_error({"bad token tok123 given", "X"}, "tok123");
  EXPECT_THAT(echoed.message, HasSubstr("***"));
  EXPECT_THAT(echoed.message, ::testing::Not(HasSubstr("tok123")));
  EXPECT_THAT(hrana_error({"ab is short", std::nullopt}, "ab").message, StartsWith("ab"));
}

TEST(HranaErrors, ErrorBodiesGiveMessageAndCode) {
  auto [m1, c1] = hrana_read_error_body(R"({"error":" gone ","code":"STREAM_EXPIRED"})",
                                        parsed(R"({"error":" gone ","code":"STREAM_EXPIRED"})"));
  EXPECT_EQ(m1, "gone");
  EXPECT_EQ(c1, "STREAM_EXPIRED");
  auto [m2, c2] = hrana_read_error_body("  <html>x</html>\n", json::Value());
  EXPECT_EQ(m2, "<html>x</html>");
  EXPECT_FALSE(c2.has_value());
}

}  // namespace
}  // namespace zv::engines::sqlite_http

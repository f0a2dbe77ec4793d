// The fake's searches answer from its data: each query form against a small
// fixture, and the writes' checks (mapping types, create conflicts).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_elasticsearch/model.h"

namespace zv::testing::fake_elasticsearch {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

class ModelSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Index* idx = nullptr;
    ASSERT_FALSE(model.write_target("orders", idx));
    const char* docs[][2] = {
        {"a", R"({"status":"paid","region":"eu","total":10,"note":"Fast delivery"})"},
        {"b", R"({"status":"open","region":"us","total":25.5,"tags":["gift","rush"]})"},
        {"c", R"({"status":"paid","region":"us","total":40,"note":null})"},
        {"d", R"({"status":"cancelled","region":"apac","total":5,"customer":{"name":"Ann"}})"},
    };
    for (const auto& d : docs) {
      json::Value result;
      int status = 0;
      ASSERT_FALSE(model.write(*idx, d[0], parse(d[1]), false, std::nullopt, result, status));
    }
  }

  std::string ids(std::string_view query, std::string_view sort = {}) {
    std::vector<Index*> found;
    EXPECT_FALSE(model.resolve("orders", found));
    std::vector<SearchHit> hits;
    std::vector<SortSpec> sorts;
    const json::Value s = sort.empty() ? json::Value() : parse(sort);
    if (auto e = model.search(found, parse(query), sort.empty() ? nullptr : &s, hits, sorts))
      return "error " + e->type + ": " + e->reason;
    std::string out;
    for (const SearchHit& h : hits) out += h.doc->id;
    return out;
  }

  Model model{false};
};

TEST_F(ModelSearch, EachQueryFormSelectsFromTheData) {
  const struct {
    std::string_view query;
    std::string_view want;
  } cases[] = {
      {R"({"match_all":{}})", "abcd"},
      {R"({"term":{"status":"paid"}})", "ac"},
      {R"({"term":{"status.keyword":{"value":"open"}}})", "b"},
      {R"({"terms":{"region":["eu","apac"]}})", "ad"},
      {R"({"match":{"note":"DELIVERY"}})", "a"},
      {R"({"match":{"tags":"rush"}})", "b"},
      {R"({"range":{"total":{"gte":10,"lt":40}}})", "ab"},
      {R"({"exists":{"field":"note"}})", "a"},
      {R"({"exists":{"field":"customer.name"}})", "d"},
      {R"({"bool":{"must":[{"term":{"region":"us"}}],"must_not":[{"term":{"status":"open"}}]}})",
       "c"},
      {R"({"bool":{"should":[{"term":{"region":"eu"}},{"term":{"total":5}}]}})", "ad"},
      {R"({"bool":{"filter":{"range":{"total":{"gt":20}}},"should":[{"term":{"status":"x"}}]}})",
       "bc"},
      {R"({"query_string":{"query":"status:paid AND NOT region:eu"}})", "c"},
      {R"j({"query_string":{"query":"region:apac OR (status:open AND total:25.5)"}})j", "bd"},
      {R"({"query_string":{"query":"ann"}})", "d"},
      {R"({"query_string":{"query":"note:*"}})", "a"},
      {R"({"ids":{"values":["d","a"]}})", "ad"},
      {R"({"fuzzy":{"status":"paid"}})", "error parsing_exception: unknown query [fuzzy]"},
      // A numeric field reads its term as a number; a text field matches it as text.
      {R"({"query_string":{"query":"total:lots"}})",
       R"(error query_shard_exception: failed to create query: For input string: "lots")"},
      {R"({"term":{"total":"99999999999999999999"}})",
       "error query_shard_exception: failed to create query: Value [99999999999999999999] is out "
       "of range for a long"},
      {R"({"match":{"status":"99999999999999999999"}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.want) << c.query;
}

TEST_F(ModelSearch, SortsByFieldsWithMissingValuesLast) {
  EXPECT_EQ(ids(R"({"match_all":{}})", R"([{"total":"desc"}])"), "cbad");
  EXPECT_EQ(ids(R"({"match_all":{}})", R"(["region.keyword",{"total":{"order":"desc"}}])"), "dacb");
  EXPECT_EQ(ids(R"({"match_all":{}})", R"([{"note.keyword":"asc"}])"), "abcd");
}

TEST_F(ModelSearch, SortsOnlyWhereTheShardsHaveFieldData) {
  const std::string text_refused =
      "error illegal_argument_exception: Text fields are not optimised for operations that "
      "require per-document field data like aggregations and sorting, so these operations are "
      "disabled by default. Please use a keyword field instead. Alternatively, set "
      "fielddata=true on [status] in order to load field data by uninverting the inverted index. "
      "Note that this can use significant memory.";
  const struct {
    std::string_view sort;
    std::string want;
  } cases[] = {
      {R"(["status"])", text_refused},
      {R"([{"status":"asc"}])", text_refused},
      {R"([{"status":{"order":"desc"}}])", text_refused},
      {R"([{"status.keyword":"asc"}])", "dbac"},
      {R"([{"customer.name":"asc"}])",
       "error illegal_argument_exception: Text fields are not optimised for operations that "
       "require per-document field data like aggregations and sorting, so these operations are "
       "disabled by default. Please use a keyword field instead. Alternatively, set "
       "fielddata=true on [customer.name] in order to load field data by uninverting the "
       "inverted index. Note that this can use significant memory."},
      {R"([{"customer.name.keyword":"asc"}])", "dabc"},
      {R"([{"missing":"asc"}])",
       "error query_shard_exception: No mapping found for [missing] in order to sort on"},
      {R"([{"status.raw":"asc"}])",
       "error query_shard_exception: No mapping found for [status.raw] in order to sort on"},
      {R"([{"missing":{"order":"asc","unmapped_type":"long"}}])", "abcd"},
      {R"([{"total":{"unmapped_type":"long"}}])", "dabc"},
      {R"(["_doc"])", "abcd"},
      {R"([{"_id":"desc"}])", "dcba"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(R"({"match_all":{}})", c.sort), c.want) << c.sort;

  Index* idx = nullptr;
  ASSERT_FALSE(model.create_index(
      "notes", parse(R"({"mappings":{"properties":{"t":{"type":"text","fielddata":true}}}})")));
  ASSERT_FALSE(model.write_target("notes", idx));
  json::Value result;
  int status = 0;
  ASSERT_FALSE(model.write(*idx, "x", parse(R"({"t":"b"})"), false, std::nullopt, result, status));
  ASSERT_FALSE(model.write(*idx, "y", parse(R"({"t":"a"})"), false, std::nullopt, result, status));
  std::vector<SearchHit> hits;
  std::vector<SortSpec> sorts;
  const json::Value sort = parse(R"([{"t":"asc"}])");
  ASSERT_FALSE(model.search({idx}, parse(R"({"match_all":{}})"), &sort, hits, sorts))
      << "a text field with field data sorts";
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc->id, "y");
}

TEST_F(ModelSearch, WritesCheckTheMappingAndConflicts) {
  Index* idx = model.find_index("orders");
  json::Value result;
  int status = 0;
  auto e =
      model.write(*idx, "x", parse(R"({"total":"lots"})"), false, std::nullopt, result, status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "document_parsing_exception");
  EXPECT_NE(e->reason.find("failed to parse field [total] of type [long] in document with id 'x'"),
            std::string::npos);
  EXPECT_EQ(model.find_index("orders")->docs.count("x"), 0u);

  e = model.write(*idx, "a", parse(R"({"total":1})"), true, std::nullopt, result, status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 409);
  ASSERT_FALSE(model.write(*idx, "a", parse(R"({"total":"12"})"), false, 0, result, status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::to_string(*result.find("result")), "\"updated\"");
  EXPECT_EQ(result.find("_seq_no")->as_uint64(), 4u);
}

// Each mapped type takes what a cluster takes, at the edges of its range and
// calendar; a value it refuses leaves no document behind.
TEST(ModelMapping, ValuesAreCheckedAgainstTheMappedType) {
  Model model(false);
  ASSERT_FALSE(model.create_index("typed", parse(R"({"mappings":{"properties":{
      "i":{"type":"integer"},"l":{"type":"long"},"u":{"type":"unsigned_long"},
      "f":{"type":"float"},"d":{"type":"date"},
      "custom":{"type":"date","format":"dd/MM/yyyy"}}}})")));
  Index* idx = model.find_index("typed");
  ASSERT_TRUE(idx);
  const struct {
    std::string_view doc;
    bool stored;
  } cases[] = {
      {R"({"i":-2147483648})", true},
      {R"({"i":"2147483647"})", true},
      {R"({"i":-1.9})", true},  // cut to its whole part
      {R"({"i":2147483647.5})", false},
      {R"({"i":"-2147483649"})", false},
      {R"({"i":"0x10"})", false},
      {R"({"i":"1e3"})", true},
      {R"({"i":true})", false},
      {R"({"l":9223372036854775807})", true},
      {R"({"l":9223372036854775808})", false},
      {R"({"l":-9223372036854775808})", true},
      {R"({"l":"-9223372036854775809"})", false},
      {R"({"u":18446744073709551615})", true},
      {R"({"u":-1})", false},
      {R"({"f":"inf"})", false},
      {R"({"f":"2.5"})", true},
      {R"({"d":"2000-02-29"})", true},
      {R"({"d":"1900-02-29"})", false},
      {R"({"d":"2024-04-31"})", false},
      {R"({"d":"2024"})", true},
      {R"({"d":"2024-06"})", true},
      {R"({"d":"2024-06-01T23:59:59.999999999Z"})", true},
      {R"({"d":"2024-06-01T12:60"})", false},
      {R"({"d":"2024-06-01 12:00"})", false},
      {R"({"d":"2024-06-01T12:00+0530"})", true},
      {R"({"d":"-86400000"})", true},
      {R"({"d":true})", false},
      {R"({"custom":"30/02/2024"})", true},  // a format of its own is not read
  };
  std::size_t stored = 0;
  for (const auto& c : cases) {
    json::Value result;
    int status = 0;
    auto e = model.write(*idx, "", parse(c.doc), false, std::nullopt, result, status);
    EXPECT_EQ(!e, c.stored) << c.doc << (e ? ": " + e->reason : "");
    if (e) {
      EXPECT_EQ(e->type, "document_parsing_exception") << c.doc;
      EXPECT_NE(e->reason.find("failed to parse field ["), std::string::npos) << e->reason;
    }
    stored += c.stored;
  }
  EXPECT_EQ(idx->docs.size(), stored);
}

TEST(ModelNames, ResolvesListsPatternsAliasesAndDataStreams) {
  Model model(false);
  ASSERT_FALSE(model.create_index("logs-a", parse(R"({"aliases":{"logs":{}}})")));
  ASSERT_FALSE(model.create_index("logs-b", parse("{}")));
  ASSERT_FALSE(model.create_data_stream("events"));
  const auto names = [&](std::string_view expr) {
    std::vector<Index*> found;
    if (auto e = model.resolve(expr, found)) return e->type;
    std::string out;
    for (Index* i : found) out += i->name + " ";
    return out;
  };
  EXPECT_EQ(names("logs-*"), "logs-a logs-b ");
  EXPECT_EQ(names("logs"), "logs-a ");
  EXPECT_EQ(names("events,logs-b"), ".ds-events-000001 logs-b ");
  EXPECT_EQ(names("missing"), "index_not_found_exception");
  EXPECT_EQ(names("_all"), ".ds-events-000001 logs-a logs-b ");
  EXPECT_TRUE(model.create_index("Bad", parse("{}")));
}

}  // namespace
}  // namespace zv::testing::fake_elasticsearch

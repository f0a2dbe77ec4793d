// Table resources as structures: informational keys, partitioning and
// clustering, editable columns, and views without a row identity.

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "engines/bigquery/catalog.h"
#include "engines/bigquery/structure.h"

namespace zv::engines::bigquery {
namespace {

namespace json = core::json;

// Each object sits in p1.sales, so expectations that mention "p1" or "sales" are checking names
// taken from the object and not from the resource text.
core::ObjectRef table(std::string name) {
  core::ObjectRef r;
  r.database = "p1";
  r.schema = "sales";
  r.name = std::move(name);
  return r;
}

// Bad text is recorded as a failure with the text itself, but the test goes on with a JSON null,
// so a typo in a fixture shows up here first and then in the expectations that follow.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::null();
}

// Column positions matter, because the first test addresses the columns by index: id is 0, order
// is 1, day is 2 and amount is 9, with the six columns that must not be editable at 3 to 8 between
// them. Insert new columns at the end or renumber the checks.
constexpr std::string_view kOrders = R"({
  "type": "TABLE", "description": "", "numRows": "42", "numBytes": "1024",
  "schema": {"fields": [
    {"name": "id", "type": "INTEGER", "mode": "REQUIRED"},
    {"name": "order", "type": "STRING", "maxLength": "10", "description": "the order's text"},
    {"name": "day", "type": "DATE"},
    {"name": "tags", "type": "STRING", "mode": "REPEATED"},
    {"name": "doc", "type": "JSON"}, {"name": "raw", "type": "BYTES"},
    {"name": "span", "type": "RANGE", "rangeElementType": {"type": "DATE"}},
    {"name": "where", "type": "GEOGRAPHY"},
    {"name": "who", "type": "RECORD", "fields": [{"name": "a", "type": "INT64"}]},
    {"name": "amount", "type": "NUMERIC", "precision": "10", "scale": "2"}]},
  "tableConstraints": {"primaryKey": {"columns": ["id", "order"]},
    "foreignKeys": [{"name": "fk_c", "referencedTable": {"tableId": "customers"},
                     "columnReferences": [{"referencingColumn": "id", "referencedColumn": "cid"}]}]},
  "timePartitioning": {"type": "DAY", "field": "day"},
  "clustering": {"fields": ["order", "id"]}})";

TEST(BigQueryStructure, KeysPartitioningAndEditableColumns) {
  const core::TableStructure s = structure_of(table("orders"), parse(kOrders));
  EXPECT_EQ(s.object.kind, core::ObjectKind::table);
  ASSERT_EQ(s.columns.size(), 10u);
  EXPECT_FALSE(s.columns[0].nullable);
  EXPECT_TRUE(s.columns[0].primary_key);
  EXPECT_TRUE(s.columns[0].numeric);
  // The length is part of the type text: maxLength "10" on a STRING gives STRING(10).
  EXPECT_EQ(s.columns[1].data_type, "STRING(10)");
  EXPECT_TRUE(s.columns[1].editable);
  EXPECT_EQ(s.columns[1].comment, std::optional<std::string>("the order's text"));
  // In order: a repeated field, JSON, BYTES, RANGE, GEOGRAPHY and a RECORD. None of these may be
  // offered for editing, while a plain STRING and a NUMERIC with precision may.
  for (std::size_t i : {3u, 4u, 5u, 6u, 7u, 8u})
    EXPECT_FALSE(s.columns[i].editable) << s.columns[i].data_type;
  EXPECT_EQ(s.columns[3].data_type, "ARRAY<STRING>");
  EXPECT_EQ(s.columns[6].data_type, "RANGE<DATE>");
  EXPECT_TRUE(s.columns[9].editable);

  ASSERT_EQ(s.constraints.size(), 2u);
  EXPECT_EQ(s.constraints[0].name, "PRIMARY KEY");
  // Only `order` is quoted, since it is a reserved word and id is not. Both constraints end in NOT
  // ENFORCED because BigQuery keeps keys as information only.
  EXPECT_EQ(s.constraints[0].definition, "PRIMARY KEY (id, `order`) NOT ENFORCED");
  EXPECT_EQ(s.constraints[1].definition,
            "FOREIGN KEY (id) REFERENCES sales.customers (cid) NOT ENFORCED");
  ASSERT_EQ(s.foreign_keys.size(), 1u);
  // The referencedTable in the fixture gives just a tableId, so the project here, like the dataset
  // in the definition above, has to be filled in from the object that owns the key.
  EXPECT_EQ(s.foreign_keys[0].target.database, "p1");
  EXPECT_EQ(s.row_identity, (std::vector<std::string>{"id", "order"}));
  // Partitioning comes before clustering. A DAY partition on a DATE column needs no function
  // around it, unlike the TIMESTAMP case in the next test.
  ASSERT_EQ(s.indexes.size(), 2u);
  EXPECT_EQ(s.indexes[0].definition, "PARTITION BY day");
  EXPECT_EQ(s.indexes[1].definition, "CLUSTER BY `order`, id");
  // The fixture has a description that is present but empty, which must count as no comment.
  EXPECT_FALSE(s.comment);
  // The counts arrive as JSON strings, "42" and "1024", and must come out as integers.
  EXPECT_EQ(s.row_estimate, std::optional<std::int64_t>(42));
  ASSERT_TRUE(s.size);
  EXPECT_EQ(s.size->total_bytes, std::optional<std::uint64_t>(1024));
  EXPECT_EQ(s.size->index_bytes, std::optional<std::uint64_t>(0));
}

TEST(BigQueryStructure, PartitionClausesAndViews) {
  // Each case is a member spliced into a resource whose single column is ts, a TIMESTAMP. The
  // cases cover a column missing from the schema, no column at all, no type at all, and an empty
  // rangePartitioning, which yields no entry even though a usable timePartitioning stands beside
  // it.
  const struct {
    const char* partitioning;
    const char* clause;
  } cases[] = {
      {R"("timePartitioning": {"type": "DAY", "field": "ts"})", "PARTITION BY DATE(ts)"},
      {R"("timePartitioning": {"type": "HOUR", "field": "gone"})",
       "PARTITION BY TIMESTAMP_TRUNC(gone, HOUR)"},
      {R"("timePartitioning": {"type": "MONTH"})",
       "PARTITION BY TIMESTAMP_TRUNC(_PARTITIONTIME, MONTH)"},
      {R"("timePartitioning": {})", "PARTITION BY _PARTITIONDATE"},
      {R"("rangePartitioning": {"field": "n", "range": {"start": "0", "end": "100", "interval": "10"}})",
       "PARTITION BY RANGE_BUCKET(n, GENERATE_ARRAY(0, 100, 10))"},
      {R"("rangePartitioning": {}, "timePartitioning": {"field": "ts"})", ""},
  };
  for (const auto& c : cases) {
    const json::Value r =
        parse(std::string(R"({"schema": {"fields": [{"name": "ts", "type": "TIMESTAMP"}]}, )") +
              c.partitioning + "}");
    const auto entries = resource_partition_entries(r, resource_columns(r, {}));
    // A clause that ends at its first character means that no entry is expected at all.
    if (*c.clause == '\0') {
      EXPECT_TRUE(entries.empty()) << c.partitioning;
    } else {
      ASSERT_EQ(entries.size(), 1u) << c.partitioning;
      EXPECT_EQ(entries[0].definition, c.clause);
    }
  }
  // The declared key still appears as a constraint, but these kinds must give no row identity, so
  // the key alone is not enough to identify rows for them.
  for (const char* type : {"VIEW", "MATERIALIZED_VIEW", "EXTERNAL"}) {
    const auto s = structure_of(
        table("v"), parse(std::string(R"({"type": ")") + type +
                          R"(", "tableConstraints": {"primaryKey": {"columns": ["id"]}}})"));
    EXPECT_TRUE(s.row_identity.empty()) << type;
    EXPECT_EQ(s.constraints.size(), 1u) << type;
  }
  // The lowest 64-bit value has no positive counterpart, so it is the case that a parser which
  // negates at the end would lose.
  EXPECT_EQ(json_i64_text(parse(R"({"n": "-9223372036854775808"})"), "/n"),
            std::optional<std::int64_t>(INT64_MIN));
  // A sign without digits, an empty text, a JSON number where a string is required, and one more
  // than the largest 64-bit value.
  for (const char* bad :
       {R"({"n": "+"})", R"({"n": ""})", R"({"n": 5})", R"({"n": "9223372036854775808"})"})
    EXPECT_FALSE(json_i64_text(parse(bad), "/n")) << bad;
}

}  // namespace
}  // namespace zv::engines::bigquery

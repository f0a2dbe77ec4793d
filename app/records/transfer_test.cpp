/*
 * Exercises the transfer records from both sides: JSON texts are read into records and compared
 * member by member or with operator==, tables of bad inputs are paired with the error text each
 * must give, and reports built by hand are compared with their JSON. The tests share no state and
 * touch no file. Expected error texts repeat the name tables of transfer.cpp in order, so a name
 * added or moved there has to be changed here too.
 */
#include "app/records/transfer.h"

#include <gtest/gtest.h>

#include "core/record_cases.h"

namespace zv::app {
namespace {

using core::testing::accept;
using core::testing::expect_golden;
using core::testing::expect_refusals;
using core::testing::Refusal;

constexpr std::string_view kFiveSources =
    "unknown variant `view`, expected one of `query`, `table`, `documents`, `keys`, `rows`";

TEST(TransferRecords, ExportSources) {
  // `type` comes last here: the tag is found wherever it stands among the keys.
  EXPECT_EQ(
      std::get<ExportSource::Query>(accept<ExportSource>(R"({"sql":"select 1","type":"query"})").v)
          .sql,
      "select 1");
  // `filter` and `match_any` stand on either side of `sort` at the top level and still have to
  // reach t.filter, while `object` and `sort` go to the table itself.
  const auto table = accept<ExportSource>(
      R"({"type":"table","object":{"kind":"table","database":"d","name":"t"},"filter":"id > 3",)"
      R"("sort":{"column":"id","descending":true},"match_any":true})");
  const auto& t = std::get<ExportSource::Table>(table.v);
  EXPECT_EQ(t.object.name, "t");
  EXPECT_EQ(t.filter.filter, "id > 3");
  EXPECT_TRUE(t.filter.match_any);
  EXPECT_EQ(t.sort, (core::SortSpec{"id", true}));
  const auto keys = accept<ExportSource>(R"({"type":"keys","request":{"database":0,"count":100}})");
  EXPECT_EQ(std::get<ExportSource::Keys>(keys.v).request.count, 100u);
  const auto docs = accept<ExportSource>(
      R"({"type":"documents","request":{"object":{"kind":"table","database":"d","name":"c"},"limit":5}})");
  EXPECT_EQ(std::get<ExportSource::Documents>(docs.v).request.limit, 5u);
  // One row with a single null and one row without cells, under no columns at all: the reader does
  // not match row widths to the columns.
  const auto rows =
      accept<ExportSource>(R"({"type":"rows","columns":[],"rows":[[{"kind":"null"}],[]]})");
  EXPECT_EQ(std::get<ExportSource::Rows>(rows.v).rows.size(), 2u);

  // The missing `object` is met in the first of the table's two reads; the input with `matches`
  // passes that read, so its error comes from the filter's. A second `sql` is an error rather than
  // the value that wins, and without `type` the `sql` key alone does not make the source a query.
  const Refusal bad[] = {
      {R"({"type":"query"})", "missing field `sql`"},
      {R"({"type":"table","filter":"x"})", "missing field `object`"},
      {R"({"type":"view"})", kFiveSources},
      {R"({"sql":"x"})", "missing field `type`"},
      {R"({"type":"table","object":{"kind":"table","database":"d","name":"t"},"matches":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"keys","request":{"database":0,"count":1,"pattern":null}})",
       "invalid type: null, expected a string"},
      {R"(["query","x"])", "invalid type: sequence, expected internally tagged enum ExportSource"},
      {R"({"type":"query","sql":"a","sql":"b"})", "duplicate field `sql`"},
  };
  expect_refusals<ExportSource>(bad);
}

TEST(TransferRecords, ExportFormatAndOptions) {
  EXPECT_EQ(accept<ExportFormat>(R"("sql_insert")"), ExportFormat::sql_insert);
  // Comparing with a default-built record checks every default at once, including those of members
  // added later.
  EXPECT_EQ(accept<ExportOptions>("{}"), ExportOptions{});
  const auto o = accept<ExportOptions>(
      R"({"delimiter":";","quote_all":true,"header":false,"sql_table":null,"sql_batch_rows":0,"encoding":"latin1"})");
  EXPECT_EQ(o.delimiter, ";");
  EXPECT_FALSE(o.header);
  EXPECT_FALSE(o.sql_table);
  EXPECT_EQ(o.sql_batch_rows, 0u);  // the export keeps it within its limits
  EXPECT_EQ(o.encoding, core::TextEncoding::latin1);

  // Names match case for case, and the number 1 is not taken as the position of `json`.
  const Refusal formats[] = {
      {R"("CSV")", "unknown variant `CSV`, expected one of `csv`, `json`, `xlsx`, `sql_insert`"},
      {"1", "invalid type: integer `1`, expected a string"},
  };
  expect_refusals<ExportFormat>(formats);
  // -1 fails because the member is unsigned, where 0 passed above; `utf-8` is close to two
  // accepted names and still refused.
  const Refusal options[] = {
      {R"({"delimiter":null})", "invalid type: null, expected a string"},
      {R"({"sql_batch_rows":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"encoding":"utf-8"})",
       "unknown variant `utf-8`, expected one of `utf8`, `utf8-bom`, `utf16le`, `windows1252`, "
       "`latin1`"},
  };
  expect_refusals<ExportOptions>(options);
}

TEST(TransferRecords, ImportRecords) {
  // Paths are taken as given; the commands check them before touching a file.
  EXPECT_EQ(accept<ImportSource>(R"({"type":"json","path":"relative/x.json"})"),
            (ImportSource{ImportSource::Json{"relative/x.json"}}));
  // In the raw literal \t is a JSON escape of two characters, which the reader turns into the
  // single tab expected below.
  const auto csv =
      accept<ImportSource>(R"({"type":"csv","path":"/a.csv","options":{"delimiter":"\t"}})");
  EXPECT_EQ(std::get<ImportSource::Csv>(csv.v).options.delimiter, "\t");
  EXPECT_EQ(accept<ImportOptions>("{}"), (ImportOptions{250, 0, false}));
  // The braces give batch_rows, commit_rows and skip_invalid in that order; batch_rows, which the
  // JSON leaves out, stays 250.
  EXPECT_EQ(accept<ImportOptions>(R"({"commit_rows":1000,"skip_invalid":true})"),
            (ImportOptions{250, 1000, true}));
  // An explicit null and an absent key both end as nullopt: the first mapping has two nulls, the
  // second has no `key`.
  EXPECT_EQ(
      accept<std::vector<ColumnMapping>>(
          R"([{"column":"a","field":null,"key":null},{"column":"b","field":2}])"),
      (std::vector<ColumnMapping>{{"a", std::nullopt, std::nullopt}, {"b", 2, std::nullopt}}));

  // A CSV source names its options, empty for the defaults.
  EXPECT_EQ(accept<ImportSource>(R"({"type":"csv","path":"/a.csv","options":{}})"),
            (ImportSource{ImportSource::Csv{"/a.csv", core::CsvOptions{}}}));
  const Refusal sources[] = {
      {R"({"type":"csv","path":"/a.csv"})", "missing field `options`"},
      {R"({"type":"xml","path":"/a"})", "unknown variant `xml`, expected `csv` or `json`"},
      {R"({"type":"json"})", "missing field `path`"},
      {"null", "invalid type: null, expected internally tagged enum ImportSource"},
  };
  expect_refusals<ImportSource>(sources);
  const Refusal options[] = {
      {R"({"batch_rows":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"skip_invalid":null})", "invalid type: null, expected a boolean"},
  };
  expect_refusals<ImportOptions>(options);
  const Refusal mappings[] = {
      {R"({"field":1})", "missing field `column`"},
      {R"({"column":"a","field":-1})", "invalid value: integer `-1`, expected u32"},
  };
  expect_refusals<ColumnMapping>(mappings);
}

TEST(TransferRecords, BackupAndRestoreOptions) {
  const BackupOptions backup = accept<BackupOptions>("{}");
  EXPECT_EQ(backup, BackupOptions{});
  EXPECT_EQ(backup.format, BackupFormat::custom);
  EXPECT_TRUE(backup.single_transaction && backup.routines && backup.triggers && backup.compress);
  EXPECT_FALSE(backup.events || backup.clean || backup.no_owner);
  const RestoreOptions restore = accept<RestoreOptions>("{}");
  EXPECT_FALSE(restore.format);
  EXPECT_FALSE(restore.single_transaction || restore.clean || restore.no_owner);
  EXPECT_EQ(restore.content, BackupScope::all);
  // Null and an absent key both leave the restore format open; for a backup null is an error, as
  // that member is no optional.
  EXPECT_FALSE(accept<RestoreOptions>(R"({"format":null})").format);
  EXPECT_EQ(accept<RestoreOptions>(R"({"format":"tar","content":"data_only"})").format,
            BackupFormat::tar);

  // `schema` is not completed to `schema_only`, and a single string is not wrapped into a list for
  // `tables`.
  const Refusal backups[] = {
      {R"({"format":null})", "invalid type: null, expected a string"},
      {R"({"format":"Custom"})",
       "unknown variant `Custom`, expected one of `custom`, `plain`, `directory`, `tar`, "
       "`archive`, `file`"},
      {R"({"content":"schema"})",
       "unknown variant `schema`, expected one of `all`, `schema_only`, `data_only`"},
      {R"({"tables":"t"})", "invalid type: string \"t\", expected a sequence"},
      {R"({"clean":true,"clean":false})", "duplicate field `clean`"},
  };
  expect_refusals<BackupOptions>(backups);
  const Refusal restores[] = {
      {R"({"format":"Custom"})",
       "unknown variant `Custom`, expected one of `custom`, `plain`, `directory`, `tar`, "
       "`archive`, `file`"},
      {R"({"single_transaction":null})", "invalid type: null, expected a boolean"},
  };
  expect_refusals<RestoreOptions>(restores);
}

TEST(TransferRecords, Reports) {
  // The empty tool shows as null, and an empty warnings list stays in the output as [].
  expect_golden(
      to_json(BackupResult{"/b/app.dump", BackupFormat::custom, 12, 4096, 30, std::nullopt, {}}),
      R"({"path":"/b/app.dump","format":"custom","objects":12,"bytes":4096,"duration_ms":30,)"
      R"("tool":null,"warnings":[]})");
  ImportReport report{10, 2,     {{3, "age", "not a number"}, {7, std::nullopt, "too many fields"}},
                      2,  false, std::nullopt,
                      15};
  expect_golden(
      to_json(report),
      R"({"rows":10,"skipped":2,"errors":[{"row":3,"column":"age","message":"not a number"},)"
      R"({"row":7,"column":null,"message":"too many fields"}],"error_count":2,"stopped":false,)"
      R"("message":null,"duration_ms":15})");
  // 2^64 - 1 lies beyond the signed 64-bit range, so a count written as signed would fail here.
  // The zero and the nullopt at the end leave out `replaced_values` and `notice`.
  expect_golden(to_json(ExportReport{18446744073709551615u, 0, 1, 0, std::nullopt}),
                R"({"rows":18446744073709551615,"bytes":0,"duration_ms":1})");
  // Between them the two tools have each optional member once with a value and once empty.
  const BackupToolInfo tools[] = {
      {BackupTool::pg_dump, "/usr/bin/pg_dump", "16.2", false, std::nullopt},
      {BackupTool::mongorestore, std::nullopt, std::nullopt, true, "not found"}};
  // Expected twice, alone and inside the plan, so both routes must write a tool the same way.
  const std::string tools_json =
      R"([{"tool":"pg_dump","path":"/usr/bin/pg_dump","version":"16.2","custom":false,"error":null},)"
      R"({"tool":"mongorestore","path":null,"version":null,"custom":true,"error":"not found"}])";
  expect_golden(backup_tools_to_json(tools), tools_json);
  // `archive` stands before `directory`, against the order of the enumeration, so sorted output
  // would fail.
  expect_golden(to_json(BackupPlan{BackupFamily::mongodb,
                                   {BackupFormat::archive, BackupFormat::directory},
                                   {tools[0], tools[1]},
                                   {"w"}}),
                R"({"family":"mongodb","formats":["archive","directory"],"tools":)" + tools_json +
                    R"(,"warnings":["w"]})");
}

}  // namespace
}  // namespace zv::app

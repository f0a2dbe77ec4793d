// The compare core on a real engine, SQLite in process: both sides read in key
// order with the grid's compare read, merged, and the synchronising statements
// run on the target, written out as a script or bound one by one with their
// expected row counts. A second compare must then find every row identical.

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/data_compare/merge.h"
#include "core/data_compare/plan.h"
#include "core/data_compare/script.h"
#include "core/data_compare/sync_statements.h"
#include "core/dialect/dialect.h"
#include "core/sql/builder.h"
#include "testing/matchers.h"

namespace zv::core::data_compare {
namespace {

using zv::testing::IsOk;

// Builds two in-memory databases with known differences, compares them, changes the target by the
// resulting journal and compares again. The compare helper turns two table structures into a plan
// and two ordered reads, feeds the rows in small batches to merge_batches, and returns the counts,
// the journal text and the sync target. The test then replays that journal either as one script
// through exec or statement by statement through apply_bound. Each pass starts from a freshly
// filled target, while the source is filled once and only read afterwards.
struct DbClose {
  // sqlite3_close refuses with SQLITE_BUSY while a statement is still open, so every Stmt has to
  // be gone before its Db. Here each Stmt is a local of a helper that returns first.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtClose {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtClose>;

// Each ":memory:" connection gets a database of its own, so source and target share nothing.
// SQLite can hand back a handle even when opening fails, and wrapping it lets that one be closed
// too.
Db open_memory() {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  return Db(raw);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  // sqlite3_exec runs all statements in the string, which both the two-table schema and a whole
  // synchronising script need.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
}

Stmt prepare(sqlite3* db, const std::string& sql, const Params& values) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db) << "\n"
      << sql;
  Stmt s(raw);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers its parameters from 1, so values[0] binds at 1.
    int at = static_cast<int>(i + 1);
    if (values[i]) {
      // Every value is bound as text, numbers included, and a numeric column's affinity converts
      // it when it is stored. SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does
      // not depend on values living on.
      sqlite3_bind_text(raw, at, values[i]->c_str(), static_cast<int>(values[i]->size()),
                        SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(raw, at);
    }
  }
  return s;
}

// Rows as the engine hands them over: numbers as number cells, text as text.
std::vector<Row> read_rows(sqlite3* db, const BuiltStatement& read) {
  Stmt s = prepare(db, read.text, read.values);
  std::vector<Row> rows;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(s.get()); ++c) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c));
      switch (sqlite3_column_type(s.get(), c)) {
        case SQLITE_NULL:
          r.push_back(Cell::null());
          break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
          r.push_back(Cell::number(text));
          break;
        default:
          r.push_back(Cell::text(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), c)))));
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

ColumnInfo col(std::string name, std::string type, bool nullable = true) {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.nullable = nullable;
  return c;
}

TableStructure structure(std::string name, std::vector<ColumnInfo> columns, std::string key) {
  TableStructure t;
  t.object.kind = ObjectKind::table;
  t.object.database = "main";
  t.object.name = std::move(name);
  t.columns = std::move(columns);
  // The same single column serves as the row identity and as the unique index.
  t.row_identity = {key};
  IndexInfo pk;
  pk.columns = {key};
  pk.unique = true;
  t.indexes = {pk};
  return t;
}

class Batches final : public BatchSource {
 public:
  Batches(std::vector<Row> rows, std::size_t size) {
    // The size must be above 0, or the loop would not advance. The last batch takes what is left:
    // 108 rows in sevens give 15 full batches and one of 3.
    for (std::size_t i = 0; i < rows.size(); i += size) {
      batches_.emplace_back(
          std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(i)),
          std::make_move_iterator(rows.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(i + size, rows.size()))));
    }
  }
  std::optional<Result<std::vector<Row>>> next() override {
    if (i_ == batches_.size()) return std::nullopt;
    return Result<std::vector<Row>>(std::move(batches_[i_++]));
  }

 private:
  std::vector<std::vector<Row>> batches_;
  std::size_t i_ = 0;
};

struct Compared {
  CompareCounts counts;
  std::string journal;
  std::shared_ptr<const CompareSyncTarget> target;
};

Compared compare(sqlite3* source_db, const TableStructure& source, sqlite3* target_db,
                 const TableStructure& target) {
  auto plan = build_compare_plan(source, sqlite_dialect(), target, sqlite_dialect(), {});
  EXPECT_THAT(plan, IsOk());
  std::vector<std::string> source_names;
  std::vector<std::string> target_names;
  // The two name lists are filled in step, because the merge matches cells by position: a column
  // renamed on the target still has to stand at the same index in both reads.
  for (const auto* c : compared_columns(*plan)) {
    source_names.push_back(c->name);
    target_names.push_back(c->target_name);
  }
  std::size_t keys = key_count(*plan);
  auto source_read = compare_rows_sql(sqlite_dialect(), source, source_names, keys, {});
  auto target_read = compare_rows_sql(sqlite_dialect(), target, target_names, keys, {});
  EXPECT_THAT(source_read, IsOk());
  EXPECT_THAT(target_read, IsOk());
  StringChangeSink sink;
  CompareTally tally(keys, source_names.size(), {}, sink);
  // Batches of 7 and 5 end at different rows, so one side regularly runs dry while the other still
  // has rows queued, and the merge has to stop and resume in the middle of a batch.
  Batches s(read_rows(source_db, *source_read), 7);
  Batches t(read_rows(target_db, *target_read), 5);
  EXPECT_THAT(merge_batches(tally, s, t), IsOk());
  return {tally.counts(), sink.lines(),
          std::make_shared<const CompareSyncTarget>(
              build_sync_target(sqlite_dialect(), target, plan->columns))};
}

// Orders keyed by an integer, and a directory keyed by a nullable text whose
// keys sort differently under byte order and under case-insensitive rules.
const char* kSchema = R"sql(
CREATE TABLE orders (id INTEGER PRIMARY KEY, name TEXT, amount NUMERIC, note TEXT);
CREATE TABLE directory (code TEXT UNIQUE, label TEXT);
)sql";

void fill(sqlite3* db, bool target) {
  exec(db, kSchema);
  exec(db, "BEGIN");
  for (int k = 1; k <= 120; ++k) {
    // Keys 3, 13, 23 and so on exist only in the target, and 7, 17, 27 and so on only in the
    // source. That leaves 108 rows on each side, 96 of them with a key in both.
    if ((!target && k % 10 == 3) || (target && k % 10 == 7)) continue;
    std::string name = (target && k % 10 == 5) ? "changed" : "name " + std::to_string(k);
    // The source holds NULL at 9, 19 and so on where the target holds text, so an update has to
    // write a NULL. The apostrophe in the other notes has to survive quoting in the script.
    std::string note = (!target && k % 10 == 9) ? "NULL" : "'it''s " + std::to_string(k) + "'";
    // The amount is an unquoted literal, so SQLite parses 10.5 and 10.50 to the same number before
    // storing it.
    std::string amount = target ? std::to_string(k) + ".50" : std::to_string(k) + ".5";
    exec(db, "INSERT INTO orders VALUES (" + std::to_string(k) + ", '" + name + "', " + amount +
                 ", " + note + ")");
  }
  const char* codes[] = {"a", "B", "b", "A", "\xc3\xa9", "_", "10", "9", "Z"};
  for (const char* c : codes) {
    if (target && std::string_view(c) == "Z") continue;
    exec(db, std::string("INSERT INTO directory VALUES ('") + c + "', '" +
                 (target && c[0] == 'b' ? "old" : "label") + "')");
  }
  // This row exists only in the source, so the sync has to insert a NULL key, and the second
  // compare has to pair it with its copy.
  if (!target) exec(db, "INSERT INTO directory VALUES (NULL, 'no code')");
  if (target) exec(db, "INSERT INTO directory VALUES ('only-in-target', 'x')");
  exec(db, "COMMIT");
}

TableStructure orders() {
  return structure("orders",
                   {col("id", "INTEGER", false), col("name", "TEXT"), col("amount", "NUMERIC"),
                    col("note", "TEXT")},
                   "id");
}
TableStructure directory() {
  return structure("directory", {col("code", "TEXT"), col("label", "TEXT")}, "code");
}

// Runs every statement bound, in one transaction, each with its row count.
void apply_bound(sqlite3* db, std::shared_ptr<const CompareSyncTarget> target,
                 const std::string& journal) {
  exec(db, "BEGIN");
  // The last argument is false for statements with bound values and true where the test builds a
  // script.
  SyncStatementStream stream({true, true, true}, std::move(target), journal_text_opener(journal),
                             false);
  while (auto item = stream.next()) {
    ASSERT_THAT(*item, IsOk());
    const BatchStatement& b = (*item)->statement;
    Stmt s = prepare(db, b.text, b.values);
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE) << sqlite3_errmsg(db) << "\n" << b.text;
    // sqlite3_changes reports on the latest completed write of the connection, so it has to be
    // read before the next statement runs.
    EXPECT_THAT(
        check_expected_rows(b.expected_rows, static_cast<std::uint64_t>(sqlite3_changes(db))),
        IsOk())
        << b.text;
  }
  exec(db, "COMMIT");
}

TEST(CompareRoundTripTest, SqliteTargetMatchesAfterTheScriptOrTheBoundStatements) {
  Db source = open_memory();
  fill(source.get(), false);
  for (bool script : {true, false}) {
    SCOPED_TRACE(script ? "script" : "bound");
    Db target = open_memory();
    fill(target.get(), true);

    auto first = compare(source.get(), orders(), target.get(), orders());
    // 12 rows only in the source (k % 10 == 7), 12 only in the target
    // (k % 10 == 3), changed names and notes; 10.5 and 10.50 are equal.
    EXPECT_EQ(first.counts, (CompareCounts{72, 12, 12, 24}));
    auto dir = compare(source.get(), directory(), target.get(), directory());
    EXPECT_EQ(dir.counts, (CompareCounts{7, 2, 1, 1}));

    // Both compares ran before anything was written, and each result carries its own journal and
    // target description.
    for (auto* c : {&first, &dir}) {
      if (script) {
        auto text =
            compare_script_text(SyncStatementStream({true, true, true}, c->target,
                                                    journal_text_opener(c->journal), true),
                                compare_script_header("t", "target", "s", "source", c->counts));
        ASSERT_THAT(text, IsOk());
        ASSERT_TRUE(text->has_value());
        exec(target.get(), **text);
      } else {
        apply_bound(target.get(), c->target, c->journal);
      }
    }
    // The target loses its 12 extra rows and gains 12, so all 108 source rows now match.
    EXPECT_EQ(compare(source.get(), orders(), target.get(), orders()).counts,
              (CompareCounts{108, 0, 0, 0}));
    // Ten rows are the nine codes plus the NULL key.
    EXPECT_EQ(compare(source.get(), directory(), target.get(), directory()).counts,
              (CompareCounts{10, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace zv::core::data_compare

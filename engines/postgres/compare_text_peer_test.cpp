// A data compare of two PostgreSQL tables through the engine's two roads: the
// rows as cells, and the rows as text with their kinds. Every mix of the two
// must give the answer the cells give.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/data_compare/merge.h"
#include "core/text_rows.h"
#include "engines/postgres/test_support.h"
#include "testing/matchers.h"

namespace zv::engines::postgres {
namespace {

using core::data_compare::CompareCounts;
using core::data_compare::CompareSide;
using core::data_compare::CompareTally;
using core::data_compare::StringChangeSink;
using testing::PgPeerTest;
using zv::testing::IsOk;

using Batch = std::variant<std::vector<core::Row>, core::TextRows>;

// Keeps a stream's batches in the form asked for.
class KeepingSink final : public core::RowSink, public core::TextRowSink {
 public:
  explicit KeepingSink(bool text) : text_(text) {}
  core::Status push_batch(std::span<const core::ColumnMeta>, std::vector<core::Row> rows) override {
    // Empty batches are dropped here and in push_text_batch, so an entry in batches holds at least
    // one row and merge can tell the end of a side by running out of entries.
    if (!rows.empty()) batches.emplace_back(std::move(rows));
    return core::ok();
  }
  bool takes_text() const override { return text_; }
  bool wants_kinds() const override { return true; }
  core::Status push_text_batch(std::span<const core::ColumnMeta>, core::TextRows& rows) override {
    // Copies the rows, since the parameter is an lvalue; the stream's own object is left as it
    // was.
    if (rows.rows() > 0) batches.emplace_back(rows);
    return core::ok();
  }
  std::vector<Batch> batches;

 private:
  bool text_;
};

// What one merge yields. The three result fields are filled even when status holds an error, with
// whatever the tally and the journal had gathered up to that point.
struct Answer {
  core::Status status;
  CompareCounts counts;
  std::vector<core::data_compare::CompareExample> examples;
  std::string journal;
};

class PgCompareTextPeer : public PgPeerTest {
 protected:
  // Runs the query once and keeps its batches in memory, so that merge can replay them several
  // times. The std::move on return is needed because batches is a member of a local object, which
  // would otherwise be copied.
  std::vector<Batch> read(PgSession& s, const std::string& sql, bool text) {
    KeepingSink sink(text);
    EXPECT_THAT(s.stream("", sql, {}, sink), IsOk()) << sql;
    // Proves that the session took the road asked for. If it fell back to cells without this
    // check, the mixes below would compare cells with cells and pass for the wrong reason.
    for (const Batch& b : sink.batches) EXPECT_EQ(std::holds_alternative<core::TextRows>(b), text);
    return std::move(sink.batches);
  }

  // Plays the part of the driver around CompareTally, with no server involved: it feeds a batch to
  // a side that asks for rows, tells the tally when a side has run out, and takes a comparing step
  // once neither side needs anything.
  static Answer merge(const std::vector<Batch>& source, const std::vector<Batch>& target,
                      std::size_t width) {
    StringChangeSink sink;
    CompareTally tally(1, width, {}, sink);
    const std::vector<Batch>* sides[2] = {&source, &target};
    std::size_t at[2] = {0, 0};
    Answer a;
    // The loop sits in a lambda called on the spot so that ZV_TRY leaves only the lambda on an
    // error; the counts, examples and journal are still collected below.
    a.status = [&]() -> core::Status {
      while (!tally.done()) {
        bool fed = false;
        // At most one side is fed per turn, then both are asked again. Reporting the end of a side
        // counts as feeding it, so no comparing step runs before needs_rows has been asked anew.
        for (std::size_t i = 0; i < 2 && !fed; ++i) {
          const auto s = static_cast<CompareSide>(i);
          if (!tally.needs_rows(s)) continue;
          fed = true;
          if (at[i] == sides[i]->size()) {
            tally.set_finished(s);
            continue;
          }
          const Batch& b = (*sides[i])[at[i]++];
          ZV_TRY(std::holds_alternative<core::TextRows>(b)
                     ? tally.to_compare_text(s, std::get<core::TextRows>(b))
                     : tally.to_compare_row(s, std::get<std::vector<core::Row>>(b)));
        }
        if (!fed) ZV_TRY(tally.next_row_difference());
      }
      return core::ok();
    }();
    a.counts = tally.counts();
    a.examples = tally.examples();
    a.journal = sink.lines();
    return a;
  }

  // Compares the two reads through every mix of roads; answers the cells' answer.
  Answer compare_both_roads(PgSession& s, const std::string& source_sql,
                            const std::string& target_sql, std::size_t width) {
    // Each query runs twice, once per road. The two reads hold the same rows in the same order
    // because the tables stay untouched in between and the callers' queries carry an ORDER BY.
    const auto source_cells = read(s, source_sql, false);
    const auto target_cells = read(s, target_sql, false);
    const auto source_text = read(s, source_sql, true);
    const auto target_text = read(s, target_sql, true);
    const Answer cells = merge(source_cells, target_cells, width);
    // The mixes refer to the vectors above instead of copying them; merge takes its batches as
    // const, so one read can serve several mixes.
    const struct {
      const char* name;
      const std::vector<Batch>& source;
      const std::vector<Batch>& target;
    } mixes[] = {{"text to text", source_text, target_text},
                 {"text to cells", source_text, target_cells},
                 {"cells to text", source_cells, target_text}};
    for (const auto& m : mixes) {
      const Answer text = merge(m.source, m.target, width);
      EXPECT_EQ(text.status.has_value(), cells.status.has_value()) << m.name;
      EXPECT_EQ(text.counts, cells.counts) << m.name;
      EXPECT_EQ(text.examples, cells.examples) << m.name;
      EXPECT_EQ(text.journal, cells.journal) << m.name;
    }
    // The cells' answer is only the yardstick here. The caller has to check it against counts
    // worked out by hand, or a mistake shared by both roads would go unseen.
    return cells;
  }
};

TEST_F(PgCompareTextPeer, TextAndCellsGiveTheSameCompare) {
  auto s = open();
  ASSERT_TRUE(s);
  // ASSERT_TRUE returns from the lambda alone, which is why the lambda returns nothing; a failed
  // statement is reported and the test body carries on.
  auto exec = [&](const std::string& sql) {
    auto r = s->execute(sql, {}, 10, 0);
    ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  };
  // Clears tables left by a run that ended before the final DROP.
  exec("DROP TABLE IF EXISTS zv_cmp_text_a, zv_cmp_text_b, zv_cmp_text_c, zv_cmp_text_d");
  // Text keys (NULL among them), every kind of value, and other types on
  // the target side where the values still agree.
  exec(
      "CREATE TABLE zv_cmp_text_a (k text, n integer, price numeric(10,2), at timestamptz, "
      "bin bytea, doc jsonb, note text, flag boolean, pos point, d date, tm time)");
  exec(
      "CREATE TABLE zv_cmp_text_b (k text, n bigint, price numeric, at timestamp, "
      "bin bytea, doc json, note varchar(40), flag boolean, pos point, d date, tm time)");
  exec(
      "INSERT INTO zv_cmp_text_a VALUES "
      "(NULL, 1, 1.50, '2024-01-01 10:00:00+02', '\\x00ff', '{\"a\": 1, \"b\": [true, null]}', "
      "'tab\there', true, '(1,2)', '2024-02-29', '23:59:59.5'), "
      "('007', 7, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "('7', 7, 2.00, '2024-06-01 00:00:00+00', '\\x', '[1, 2.5]', 'line\nfeed \u00e9\u0301', "
      "false, '(0,0)', '0001-01-01', '00:00'), "
      "('a', -1, -3.25, 'infinity', '\\xdeadbeef', '\"s\"', '', NULL, '(1.5,2)', 'infinity', "
      "'12:00'), "
      "('\u00e9', 2147483647, 99999999.99, '1999-12-31 23:59:59.999999+00', '\\x01', 'null', "
      "'\u00a0nbsp \U0001F600', true, NULL, NULL, NULL)");
  // Rows that must agree are written differently: 1.50 against 1.5, 10:00 at +02 against a plain
  // 08:00, and JSON keys in another order. Row 7 differs in n (7 against 8). Row a differs in both
  // bin and tm, yet counts as one differing row.
  exec(
      "INSERT INTO zv_cmp_text_b VALUES "
      "(NULL, 1, 1.5, '2024-01-01 08:00:00', '\\x00ff', '{\"b\": [true, null], \"a\": 1}', "
      "'tab\there', true, '(1,2)', '2024-02-29', '23:59:59.5'), "
      "('7', 8, 2, '2024-06-01 00:00:00', '\\x', '[1, 2.50]', 'line\nfeed \u00e9\u0301', "
      "false, '(0,0)', '0001-01-01', '00:00'), "
      "('a', -1, -3.250, 'infinity', '\\xdeadbeee', '\"s\"', '', NULL, '(1.5,2)', 'infinity', "
      "'12:00:00.000001'), "
      "('b', 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "('\u00e9', 2147483647, 99999999.99, '1999-12-31 23:59:59.999999', '\\x01', 'null', "
      "'\u00a0nbsp \U0001F600', true, NULL, NULL, NULL)");
  const std::string columns = "k, n, price, at, bin, doc, note, flag, pos, d, tm";
  // Both sides need the same key order. False sorts before true, so the NULL key comes first; the
  // C collation then orders by bytes, giving 007, 7, a, b, é whatever the database's locale.
  const std::string order = " ORDER BY k IS NOT NULL, k COLLATE \"C\"";
  const Answer texts = compare_both_roads(*s, "SELECT " + columns + " FROM zv_cmp_text_a" + order,
                                          "SELECT " + columns + " FROM zv_cmp_text_b" + order, 11);
  ASSERT_THAT(texts.status, IsOk());
  // NULL and é agree; 007 only in the source; 7 and a differ; b only in the target.
  EXPECT_EQ(texts.counts, (CompareCounts{2, 1, 1, 2}));

  // Number keys of two integer types, numerics of two scales.
  exec("CREATE TABLE zv_cmp_text_c (id integer primary key, v numeric(10,2), r real)");
  exec("CREATE TABLE zv_cmp_text_d (id bigint primary key, v numeric, r double precision)");
  exec(
      "INSERT INTO zv_cmp_text_c VALUES (-7, 1.50, 0.5), (0, 10, 1e10), (7, 0.10, -0.25), "
      "(70, 2, 3), (700, NULL, 'NaN')");
  // 9000000000 lies beyond integer's range, so only the bigint side can hold it. It also comes
  // after the source's last key, so the target's remaining rows must be counted once the source
  // has ended.
  exec(
      "INSERT INTO zv_cmp_text_d VALUES (-7, 1.5, 0.5), (0, 10.00, 1e10), (7, 0.1, -0.25), "
      "(71, 2, 3), (700, NULL, 'NaN'), (9000000000, 1, 1)");
  const Answer numbers = compare_both_roads(*s, "SELECT id, v, r FROM zv_cmp_text_c ORDER BY id",
                                            "SELECT id, v, r FROM zv_cmp_text_d ORDER BY id", 3);
  ASSERT_THAT(numbers.status, IsOk());
  // Keys -7, 0, 7 and 700 agree, with NULL equal to NULL and NaN to NaN; 70 is only in the source;
  // 71 and 9000000000 are only in the target; no matched row differs.
  EXPECT_EQ(numbers.counts, (CompareCounts{4, 1, 2, 0}));
  exec("DROP TABLE zv_cmp_text_a, zv_cmp_text_b, zv_cmp_text_c, zv_cmp_text_d");
}

}  // namespace
}  // namespace zv::engines::postgres

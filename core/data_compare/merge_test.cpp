/*
 * Tests the merge that compares two key-ordered row sets and journals the changes that would turn
 * the target into the source. Most tests go through run(), which wraps both sides in Batches,
 * drives merge_batches over a CompareTally and returns status, counts, examples and journal text
 * together in an Outcome. The journal is parsed back with changes_of(), so expectations are
 * written as changes rather than as raw lines. A second driver, run_roads(), feeds the tally by
 * hand so that either side can arrive as cells or as text and the two results can be compared. In
 * both drivers the rows must reach the tally in key order, because the merge holds each key
 * against the one before it.
 */
#include "core/data_compare/merge.h"

#include <random>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "testing/matchers.h"

namespace zv::core::data_compare {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Batches handed out in order; an error batch stands for a failed stream.
class Batches final : public BatchSource {
 public:
  explicit Batches(std::vector<std::vector<Row>> batches) : batches_(std::move(batches)) {}
  // The stream ends only when the list is used up; an empty batch in the middle is returned as a
  // batch, so it must not be taken for the end. The index stops at the size, so further calls keep
  // giving nullopt.
  std::optional<Result<std::vector<Row>>> next() override {
    if (i_ == batches_.size()) return std::nullopt;
    // Hands out a copy, so the merge may move cells out of its batch without touching the stored
    // one.
    return Result<std::vector<Row>>(batches_[i_++]);
  }

 private:
  std::vector<std::vector<Row>> batches_;
  std::size_t i_ = 0;
};

Row row(std::initializer_list<Cell> cells) { return Row(cells); }
// Builds the two-column row that run()'s defaults expect: one number key, then one text value. The
// key keeps the digits of std::to_string, so kv(5, "a") has key "5", never "5.0".
Row kv(int key, std::string value) {
  return Row{Cell::number(std::to_string(key)), Cell::text(std::move(value))};
}

// Holds copies of what the tally and the sink produced, so a test can read it after both are gone.
struct Outcome {
  Status status;
  CompareCounts counts;
  std::vector<CompareExample> examples;
  bool truncated = false;
  std::string journal;
};

// The status is stored rather than asserted, and the other fields are filled even when the merge
// fails, so tests of refusals can use the same helper. Defaults fit kv() rows: the first of two
// columns is the key.
Outcome run(std::vector<std::vector<Row>> source, std::vector<std::vector<Row>> target,
            std::size_t keys = 1, std::size_t width = 2, CompareOptions options = {}) {
  // The sink is declared before the tally because the tally pushes changes into it during the
  // merge; reverse destruction then ends the tally first.
  StringChangeSink sink;
  CompareTally tally(keys, width, options, sink);
  Batches s(std::move(source));
  Batches t(std::move(target));
  Outcome o;
  o.status = merge_batches(tally, s, t);
  o.counts = tally.counts();
  o.examples = tally.examples();
  o.truncated = tally.examples_truncated();
  o.journal = sink.lines();
  return o;
}

// Cuts the journal at newlines and parses each line by itself. Each change must take exactly one
// line that ends in a newline: the next start is the newline's position plus one, and a missing
// newline would give npos, which wraps round to 0.
std::vector<SyncChange> changes_of(const std::string& journal) {
  std::vector<SyncChange> out;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t end = journal.find('\n', start);
    auto c = read_compare_journal(journal.substr(start, end - start));
    // A line that cannot be parsed fails the test but is left out of the result, so the remaining
    // lines are still read.
    EXPECT_THAT(c, IsOk());
    if (c) out.push_back(*c);
    start = end + 1;
  }
  return out;
}

// Source keys are 1, 2, 3 and target keys 2, 3, 4. Keys 2 and 3 pair up as identical, 1 is left
// over in the source and 4 in the target.
TEST(CompareMergeTest, CountsOneSidedAndIdenticalRows) {
  auto o = run({{kv(1, "a"), kv(2, "b"), kv(3, "c")}}, {{kv(2, "b"), kv(3, "c"), kv(4, "d")}});
  ASSERT_THAT(o.status, IsOk());
  // The four counts are, in order, identical, only in source, only in target and different.
  EXPECT_EQ(o.counts, (CompareCounts{2, 1, 1, 0}));
  // An insert carries the whole source row, since the target has nothing of it, while a delete
  // carries only the key cells. Identical rows leave no line.
  EXPECT_THAT(changes_of(o.journal),
              ElementsAre(SyncChange{SyncChange::Insert{kv(1, "a")}},
                          SyncChange{SyncChange::Delete{{Cell::number("4")}}}));
  ASSERT_EQ(o.examples.size(), 2u);
  EXPECT_EQ(o.examples[0].kind, ExampleKind::only_in_source);
  EXPECT_EQ(o.examples[0].source, kv(1, "a"));
  EXPECT_TRUE(o.examples[0].target.empty());
  EXPECT_EQ(o.examples[1].kind, ExampleKind::only_in_target);
  EXPECT_EQ(o.examples[1].target, kv(4, "d"));
  EXPECT_FALSE(o.truncated);
}

TEST(CompareMergeTest, DifferentRowGivesItsPositionsAndAnUpdate) {
  // Keys (id, part); the third compared column differs, the fourth matches.
  Row s = {Cell::number("1"), Cell::text("x"), Cell::text("new"), Cell::number("5")};
  Row t = {Cell::text("1"), Cell::text("x"), Cell::text("old"), Cell::number("5.0")};
  // A number key and the same digits as text never match: they sort apart.
  auto mixed = run({{s}}, {{t}}, 2, 4);
  ASSERT_THAT(mixed.status, IsOk());
  EXPECT_EQ(mixed.counts, (CompareCounts{0, 1, 1, 0}));

  // Now both first key cells are numbers of equal value, 1 and 1.0, so the rows pair. Of the
  // values, "new" and "old" differ while 5 and 5.0 are equal, which leaves one change.
  t[0] = Cell::number("1.0");
  auto o = run({{s}}, {{t}}, 2, 4);
  ASSERT_THAT(o.status, IsOk());
  EXPECT_EQ(o.counts, (CompareCounts{0, 0, 0, 1}));
  ASSERT_EQ(o.examples.size(), 1u);
  EXPECT_EQ(o.examples[0].kind, ExampleKind::different);
  // Positions count from zero over the full row, key columns included: with two keys at 0 and 1,
  // the first value column is 2.
  EXPECT_THAT(o.examples[0].changed, ElementsAre(2u));
  EXPECT_EQ(o.examples[0].source, s);
  EXPECT_EQ(o.examples[0].target, t);
  // The key is the target's own cells; the value is the source's, beside the
  // target's value it replaces.
  EXPECT_THAT(
      changes_of(o.journal),
      ElementsAre(SyncChange{SyncChange::Update{
          {Cell::number("1.0"), Cell::text("x")}, {2}, {Cell::text("new")}, {Cell::text("old")}}}));
}

// With keys and width both 1 there is no value column left to compare, so a matching key alone
// makes the row identical.
TEST(CompareMergeTest, RowsOfOnlyKeyColumnsAreIdentical) {
  auto o = run({{row({Cell::number("1")}), row({Cell::number("2")})}},
               {{row({Cell::number("1")}), row({Cell::number("2")})}}, 1, 1);
  ASSERT_THAT(o.status, IsOk());
  EXPECT_EQ(o.counts, (CompareCounts{2, 0, 0, 0}));
  EXPECT_TRUE(o.journal.empty());
}

TEST(CompareMergeTest, EmptySideMakesEveryRowOneSided) {
  // A side without batches ends at once, so both rows of the other side are one-sided.
  auto none = run({}, {{kv(1, "a"), kv(2, "b")}});
  ASSERT_THAT(none.status, IsOk());
  EXPECT_EQ(none.counts, (CompareCounts{0, 0, 2, 0}));
  // The empty batch between keys 1 and 2 must not end the source early, and a target made of one
  // empty batch counts as having no rows.
  auto empty_batch = run({{kv(1, "a")}, {}, {kv(2, "b")}}, {{}});
  ASSERT_THAT(empty_batch.status, IsOk());
  EXPECT_EQ(empty_batch.counts, (CompareCounts{0, 2, 0, 0}));
  auto both = run({}, {});
  ASSERT_THAT(both.status, IsOk());
  EXPECT_EQ(both.counts, (CompareCounts{}));
}

// Splits `rows` at the given cut points.
std::vector<std::vector<Row>> split(const std::vector<Row>& rows, std::vector<std::size_t> cuts) {
  std::vector<std::vector<Row>> out;
  std::size_t start = 0;
  // The row count is added as the last cut so that the rows after the final given cut are not
  // lost.
  cuts.push_back(rows.size());
  for (std::size_t cut : cuts) {
    out.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(start),
                     rows.begin() + static_cast<std::ptrdiff_t>(cut));
    start = cut;
  }
  return out;
}

std::vector<std::size_t> random_cuts(std::mt19937& rng, std::size_t n) {
  std::vector<std::size_t> cuts;
  std::bernoulli_distribution cut(0.3);
  // Runs from 0 up to and including n, so a cut can also fall before the first row or after the
  // last one and give an empty batch at either end. Pushing i in rising order keeps the cuts
  // sorted, as split() needs.
  for (std::size_t i = 0; i <= n; ++i) {
    if (cut(rng)) cuts.push_back(i);  // repeated cut points make empty batches
    if (cut(rng)) cuts.push_back(i);
  }
  return cuts;
}

TEST(CompareMergeTest, AnySplitIntoBatchesGivesTheSameResult) {
  // Null keys first, then numbers; inserts, deletes, changes and equal rows.
  std::vector<Row> source = {row({Cell::null(), Cell::text("n")})};
  std::vector<Row> target = {row({Cell::null(), Cell::text("N")})};
  // The source skips 3, 10, 17 and so on, the target skips 1, 6, 11 and so on, and 31 is missing
  // from both. This gives 7 rows only in the source, 5 only in the target, 8 different with the
  // null key counted, and 20 identical.
  for (int k = 0; k < 40; ++k) {
    if (k % 7 != 3) source.push_back(kv(k, "v" + std::to_string(k)));
    if (k % 5 != 1) target.push_back(kv(k, k % 4 == 0 ? "changed" : "v" + std::to_string(k)));
  }
  CompareOptions few;
  // Far fewer than the 20 changes, so the splits must also agree on which examples are kept and on
  // the truncated flag.
  few.max_examples = 7;
  auto whole = run({source}, {target}, 1, 2, few);
  ASSERT_THAT(whole.status, IsOk());
  // Guards the fixture: if a kind of result were absent, the comparisons below would say nothing
  // about it.
  EXPECT_GT(whole.counts.identical, 0u);
  EXPECT_GT(whole.counts.only_in_source, 0u);
  EXPECT_GT(whole.counts.only_in_target, 0u);
  EXPECT_GT(whole.counts.different, 0u);

  // Every row alone, and seeded random splits with empty batches in them.
  auto singles = [](const std::vector<Row>& rows) {
    std::vector<std::vector<Row>> out;
    for (const auto& r : rows) out.push_back({r});
    return out;
  };
  // Splitting one side while the other stays whole makes the two sides run out of rows at
  // different moments; the third pair splits both.
  std::vector<std::pair<std::vector<std::vector<Row>>, std::vector<std::vector<Row>>>> splits = {
      {singles(source), {target}}, {{source}, singles(target)}, {singles(source), singles(target)}};
  // The fixed seed repeats the same splits on each run, so the index printed with a failure points
  // to a split that can be reproduced.
  std::mt19937 rng(20261219);
  for (int i = 0; i < 50; ++i) {
    splits.emplace_back(split(source, random_cuts(rng, source.size())),
                        split(target, random_cuts(rng, target.size())));
  }
  for (std::size_t i = 0; i < splits.size(); ++i) {
    auto o = run(splits[i].first, splits[i].second, 1, 2, few);
    ASSERT_THAT(o.status, IsOk()) << i;
    EXPECT_EQ(o.counts, whole.counts) << i;
    EXPECT_EQ(o.journal, whole.journal) << i;
    EXPECT_EQ(o.examples, whole.examples) << i;
    EXPECT_EQ(o.truncated, whole.truncated) << i;
  }
}

// Each message quotes the key at which the check failed, in the spelling of that row: after 5
// comes 5.00, equal in value, and the message says '5.00'. Two null keys also count as the same
// key, and NULL is shown without quotes.
TEST(CompareMergeTest, RefusesKeysOutOfOrderOrTwice) {
  const struct {
    std::string_view name;
    std::vector<Row> source;
    std::vector<Row> target;
    std::string message;
  } cases[] = {
      {"source out of order",
       {kv(1, "a"), kv(3, "a"), kv(2, "a")},
       {kv(1, "a"), kv(2, "a"), kv(3, "a")},
       "The source returned key ('2') out of order, so its sort order differs from the other "
       "side's. Choose key "
       "columns of matching types."},
      {"target out of order",
       {kv(1, "a"), kv(2, "a"), kv(3, "a")},
       {kv(1, "a"), kv(3, "a"), kv(2, "a")},
       "The target returned key ('2') out of order, so its sort order differs from the other "
       "side's. Choose key "
       "columns of matching types."},
      {"one-sided rows are checked too",
       {},
       {kv(3, "a"), kv(2, "a")},
       "The target returned key ('2') out of order, so its sort order differs from the other "
       "side's. Choose key "
       "columns of matching types."},
      {"duplicate in the source",
       {kv(5, "a"), kv(5, "b")},
       {kv(5, "a")},
       "The source has more than one row with key ('5'). Choose key columns that identify a row."},
      {"duplicate written differently",
       {kv(1, "a")},
       {row({Cell::number("5"), Cell::text("a")}), row({Cell::number("5.00"), Cell::text("b")})},
       "The target has more than one row with key ('5.00'). Choose key columns that identify a "
       "row."},
      {"two null keys",
       {row({Cell::null(), Cell::text("a")}), row({Cell::null(), Cell::text("b")})},
       {},
       "The source has more than one row with key (NULL). Choose key columns that identify a row."},
  };
  for (const auto& c : cases) {
    // All rows in one batch first, so the previous key is found within the same batch.
    auto o = run({c.source}, {c.target});
    EXPECT_THAT(o.status, ErrorIs(ErrorKind::invalid_input, c.message)) << c.name;
    // The same rows one per batch: the key checked against is the previous
    // batch's last.
    std::vector<std::vector<Row>> source, target;
    for (const Row& r : c.source) source.push_back({r});
    for (const Row& r : c.target) target.push_back({r});
    auto apart = run(source, target);
    EXPECT_THAT(apart.status, ErrorIs(ErrorKind::invalid_input, c.message)) << c.name << " apart";
  }
}

TEST(CompareMergeTest, NumberKeysMergeInNumericOrderAcrossBatches) {
  // 9 < 10 < 100 as numbers but not as texts; "7.50" and "7.5" are one key
  // and one value; null keys come first.
  std::vector<std::vector<Row>> source = {
      {row({Cell::null(), Cell::text("n")}), row({Cell::number("7.50"), Cell::number("1.0")}),
       kv(9, "a")},
      {kv(10, "b"), kv(100, "c")},
  };
  std::vector<std::vector<Row>> target = {
      {row({Cell::null(), Cell::text("n")})},
      {row({Cell::number("7.5"), Cell::number("1")}), kv(9, "a"), kv(10, "B")},
      {kv(11, "d"), kv(100, "c")},
  };
  // The batch borders of the two sides do not line up on purpose. Null, 7.5, 9 and 100 pair as
  // identical, 10 pairs with another value, and 11 exists only in the target.
  auto o = run(source, target);
  ASSERT_THAT(o.status, IsOk());
  EXPECT_EQ(o.counts, (CompareCounts{4, 0, 1, 1}));
  EXPECT_THAT(changes_of(o.journal),
              ElementsAre(SyncChange{SyncChange::Update{
                              {Cell::number("10")}, {1}, {Cell::text("b")}, {Cell::text("B")}}},
                          SyncChange{SyncChange::Delete{{Cell::number("11")}}}));
}

TEST(CompareMergeTest, HandsEveryBatchBackWhole) {
  StringChangeSink sink;
  CompareTally tally(1, 2, {}, sink);
  std::size_t returned[2] = {0, 0};
  std::vector<Row> source_rows;
  // The callback is set before the merge starts, so that the first spent batch is counted as well.
  // It receives each batch by value and the side's numeric value serves as the array index.
  tally.on_spent_batch([&](CompareSide s, std::vector<Row> batch) {
    returned[static_cast<std::size_t>(s)] += batch.size();
    if (s == CompareSide::source) source_rows.insert(source_rows.end(), batch.begin(), batch.end());
  });
  Batches s({{kv(1, "a"), kv(2, "b")}, {kv(3, "c")}});
  Batches t({{kv(1, "a")}, {kv(3, "x"), kv(4, "d")}});
  ASSERT_THAT(merge_batches(tally, s, t), IsOk());
  // Rows are counted whatever their outcome: the source has one identical, one source-only and one
  // different row, and all three must come back.
  EXPECT_EQ(returned[0], 3u);
  EXPECT_EQ(returned[1], 3u);
  // Rows merged as identical come back as they were read.
  ASSERT_EQ(source_rows.size(), 3u);
  // Key 1 is the identical row, so this is the one whose cells are checked; keys 2 and 3 are
  // journalled as changes.
  EXPECT_EQ(source_rows[0], kv(1, "a"));
}

TEST(CompareMergeTest, KeepsAtMostMaxExamplesAndJournalsEveryChange) {
  std::vector<Row> source;
  std::vector<Row> target;
  for (int k = 1; k <= 5; ++k) {
    source.push_back(kv(k, "new"));
    target.push_back(kv(k, "old"));
  }
  // The limit applies to the examples alone. All five different rows are still counted and
  // journalled, and the two kept are the first in key order.
  CompareOptions two;
  two.max_examples = 2;
  auto o = run({source}, {target}, 1, 2, two);
  ASSERT_THAT(o.status, IsOk());
  EXPECT_EQ(o.counts.different, 5u);
  ASSERT_EQ(o.examples.size(), 2u);
  EXPECT_EQ(o.examples[0].source, kv(1, "new"));
  EXPECT_EQ(o.examples[1].source, kv(2, "new"));
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(changes_of(o.journal).size(), 5u);

  CompareOptions zero;
  // A limit of zero keeps nothing, yet one change exists, so the flag must report that examples
  // were dropped.
  zero.max_examples = 0;
  auto z = run({{kv(1, "a")}}, {{}}, 1, 2, zero);
  EXPECT_TRUE(z.examples.empty());
  EXPECT_TRUE(z.truncated);
  // The limit of 5 equals the number of changes: reaching it exactly drops nothing, so the flag
  // stays false. The initializer is positional and depends on the field order of CompareOptions.
  auto exact = run({source}, {target}, 1, 2, CompareOptions{{}, {}, false, false, 5, 0});
  EXPECT_EQ(exact.examples.size(), 5u);
  EXPECT_FALSE(exact.truncated);
}

TEST(CompareMergeTest, ExampleCellsStayWithinTheirBudget) {
  // Two 1 KiB cells per example: the budget ends the examples before 10000.
  std::vector<Row> source;
  const std::string big(kExampleTextBytes, 'x');
  for (int k = 0; k < 10000; ++k)
    source.push_back(row({Cell::number(std::to_string(k)), Cell::text(big), Cell::text(big)}));
  CompareOptions most;
  // The example count is raised to its largest allowed value so that the byte budget is what stops
  // the collection.
  most.max_examples = kMaxExamplesLimit;
  auto o = run({source}, {}, 1, 3, most);
  ASSERT_THAT(o.status, IsOk());
  EXPECT_EQ(o.counts.only_in_source, 10000u);
  EXPECT_TRUE(o.truncated);
  // The bounds leave room for the key digits and for a moderate change of the budget; more than
  // 8000 examples at 2048 bytes each means over 16 million bytes of cells.
  EXPECT_LT(o.examples.size(), 10000u);
  EXPECT_GT(o.examples.size(), 8000u);
  std::size_t bytes = 0;
  for (const auto& e : o.examples) {
    // Adds up the text of all cells, the key's digits included; a cell without text counts as zero
    // bytes.
    for (const auto& c : e.source) bytes += c.to_text().value_or("").size();
  }
  EXPECT_LE(bytes, kExampleCellBudget);
}

// The value rows here stand for a faulty reader rather than faulty user data, so the error kind is
// internal, unlike the invalid_input of key errors. Even a text whose truncated flag is present
// but false is refused; only a text without the flag passes.
TEST(CompareMergeTest, RefusesBadRows) {
  const struct {
    std::string_view name;
    Row bad;
    std::string message;
  } cases[] = {
      {"too narrow", row({Cell::number("1")}), "compare row width does not match the column list"},
      {"too wide", row({Cell::number("1"), Cell::text("a"), Cell::text("b")}),
       "compare row width does not match the column list"},
      {"cut text", row({Cell::number("1"), Cell::text_limited("abcdef", 3)}),
       "compare read a shortened value"},
      {"text marked uncut", row({Cell::number("1"), Cell(Cell::Text{"abc", false})}),
       "compare read a shortened value"},
      {"cut json", row({Cell::number("1"), Cell(Cell::Json{"[1", true})}),
       "compare read a shortened value"},
      {"binary head short", row({Cell::number("1"), Cell(Cell::Binary{3, "0a0b"})}),
       "compare read a shortened value"},
  };
  for (const auto& c : cases) {
    // A valid row with key 0 goes first, so the bad row is found inside a batch and its key 1 is
    // in order.
    auto o = run({{kv(0, "a"), c.bad}}, {{}});
    EXPECT_THAT(o.status, ErrorIs(ErrorKind::internal, c.message)) << c.name;
  }
  // Three bytes need six hex digits. With "0a0b0c" the head covers the full length and the row is
  // accepted, while "0a0b" above covers only two bytes.
  auto whole_binary = run({{row({Cell::number("1"), Cell(Cell::Binary{3, "0a0b0c"})})}}, {{}});
  EXPECT_THAT(whole_binary.status, IsOk());
}

// The one source row needs an insert, whose push fails. The sink's own error must come out of
// merge_batches with kind and message unchanged.
TEST(CompareMergeTest, SinkFailureEndsTheMerge) {
  class Failing final : public ChangeSink {
   public:
    Status push(const SyncChange&) override { return file_error("disk full"); }
  } sink;
  CompareTally tally(1, 2, {}, sink);
  Batches s({{kv(1, "a")}});
  Batches t({});
  EXPECT_THAT(merge_batches(tally, s, t), ErrorIs(ErrorKind::storage, "File error: disk full"));
}

// Calls the tally directly, without feeding it, because the drivers ask for a row only once rows
// are there.
TEST(CompareMergeTest, TakingFromAnEmptyQueueIsAnError) {
  StringChangeSink sink;
  CompareTally tally(1, 2, {}, sink);
  EXPECT_THAT(tally.take_compare_row(CompareSide::source),
              ErrorIs(ErrorKind::internal, "merge read past the end"));
}

// Text and JSON are cut to 1024 bytes and a binary head to 64 hex digits, which show 32 bytes. The
// binary length stays 50, so the true size is still known, and numbers are not cut even at 2000
// digits.
TEST(CompareMergeTest, DisplayCopiesAreCut) {
  std::string long_text(2998, 'a');
  long_text += "é";  // 3000 bytes; the cut must not split the last character
  std::string head(100, 'f');
  auto shown = cells_for_display(
      std::vector<Cell>{Cell::text(long_text), Cell::text("ten bytes!"),
                        Cell(Cell::Binary{50, head}), Cell(Cell::Text{"kept", false}),
                        Cell::json(std::string(1500, '1')), Cell::number(std::string(2000, '9'))});
  const auto& t0 = std::get<Cell::Text>(shown[0].v);
  EXPECT_EQ(t0.value.size(), 1024u);
  EXPECT_EQ(t0.truncated, true);
  EXPECT_EQ(shown[1], Cell::text("ten bytes!"));
  // A text that fits gets no flag at all, and the cell that came with a false flag keeps it: the
  // copy changes only what it shortens.
  EXPECT_EQ(std::get<Cell::Text>(shown[1].v).truncated, std::nullopt);
  EXPECT_EQ(std::get<Cell::Binary>(shown[2].v).head_hex, std::string(64, 'f'));
  EXPECT_EQ(std::get<Cell::Binary>(shown[2].v).length, 50u);
  EXPECT_EQ(shown[3], Cell(Cell::Text{"kept", false}));
  EXPECT_EQ(std::get<Cell::Json>(shown[4].v).value.size(), 1024u);
  EXPECT_EQ(shown[5], Cell::number(std::string(2000, '9')));

  // 1023 + 2 = 1025 bytes, one over the limit. Keeping 1024 would leave half a character and
  // invalid UTF-8, so the cut steps back to 1023.
  std::string cut_char(1023, 'a');
  cut_char += "é";  // the two-byte character crosses byte 1024
  EXPECT_EQ(std::get<Cell::Text>(cells_for_display(std::vector<Cell>{Cell::text(cut_char)})[0].v)
                .value.size(),
            1023u);
}

TEST(CompareMergeTest, IgnoreOptionsReachTheValueRules) {
  CompareOptions o;
  o.ignore_case = true;
  o.ignore_whitespace = true;
  o.float_tolerance = std::numeric_limits<double>::infinity();
  // The capital sigma must fold to the same letter as the final form in the other text, which
  // plain lowercasing of single letters would not give. The leading space and the double space are
  // ignored too.
  auto r = run({{kv(1, " ΟΔΟΣ  x")}}, {{kv(1, "οδος x")}}, 1, 2, o);
  ASSERT_THAT(r.status, IsOk());
  EXPECT_EQ(r.counts.identical, 1u);
  StringChangeSink sink;
  // An infinite tolerance would make all numbers equal, so the tally replaces it with 0, which
  // means exact comparison.
  EXPECT_EQ(CompareTally(1, 2, o, sink).value_options().float_tolerance, 0);
  o.max_examples = 50000;
  // A request above the limit is lowered to it, not refused.
  EXPECT_EQ(CompareTally(1, 2, o, sink).max_examples(), kMaxExamplesLimit);
}

TEST(CompareMergeTest, BuildsTheSyncTarget) {
  TableStructure t;
  t.object.name = "orders";
  // A row identity that differs from the plan's key, to show that the plan replaces it.
  t.row_identity = {"other"};
  // The first two names are the source's and the target's spelling of a column. The result must
  // use the target's, "id" and "B", because the changes are applied there.
  std::vector<ComparePlanColumn> plan = {
      {"ID", "id", "int", "int", true, true, false, true},
      {"a", "A", "text", "text", false, false, false, true},
      {"b", "B", "bytea", "bytea", false, true, false, false},
  };
  auto st = build_sync_target(sqlite_dialect(), t, plan);
  EXPECT_THAT(st.structure.row_identity, ElementsAre("id"));
  EXPECT_THAT(st.columns, ElementsAre("id", "B"));
  // Runs parallel to the columns list: entry i tells about column i, so "B" is listed but not
  // synced.
  EXPECT_THAT(st.synced, ElementsAre(true, false));
  // Compares addresses: the result points to the dialect it was given, which must therefore
  // outlive it.
  EXPECT_EQ(st.dialect, &sqlite_dialect());
  EXPECT_EQ(st.structure.object.name, "orders");
}

TEST(CompareMergeTest, WritesExamplesAndCounts) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // A null cell is written with its kind and no value member, so it cannot be confused with an
  // empty text.
  write_json(w, CompareExample{ExampleKind::different, {Cell::number("1")}, {Cell::null()}, {0}});
  write_json(w, CompareCounts{1, 2, 3, 4});
  w.end_array();
  EXPECT_EQ(out,
            "[{\"kind\":\"different\",\"source\":[{\"kind\":\"number\",\"value\":\"1\"}],"
            "\"target\":[{\"kind\":\"null\"}],"
            "\"changed\":[0]},{\"identical\":1,\"only_in_source\":2,\"only_in_target\":3,"
            "\"different\":4}]");
}

// --- Rows read as text ---------------------------------------------------------

// Rows as an engine that writes text hands them over: each cell's text and
// kind, the unsupported cells beside.
TextRows as_text(const std::vector<Row>& rows, std::size_t width) {
  TextRows t;
  t.width = width;
  for (const Row& r : rows) {
    for (const Cell& c : r) {
      // The index counts fields over all rows, so with width 3 the last cell of the second row is
      // 5. It must be taken before end_field adds the current field.
      if (c.kind() == CellKind::unsupported) t.unsupported.emplace_back(t.ends.size(), c);
      auto text = c.to_text();
      if (text) t.text += *text;
      // The first argument marks a cell without text. Nothing was appended for it, so only this
      // mark tells it from an empty text.
      t.end_field(!text, field_kind(c));
    }
  }
  return t;
}

enum class Road : std::uint8_t { cells, text };

// The compare of `source` and `target`, each side fed as cells or as text,
// `per_batch` rows a batch; the driver is merge_batches' loop.
Outcome run_roads(const std::vector<Row>& source, const std::vector<Row>& target, std::size_t keys,
                  std::size_t width, const CompareOptions& options, Road source_road,
                  Road target_road, std::size_t per_batch) {
  StringChangeSink sink;
  CompareTally tally(keys, width, options, sink);
  const std::vector<Row>* rows[2] = {&source, &target};
  const Road roads[2] = {source_road, target_road};
  std::size_t at[2] = {0, 0};
  Outcome o;
  // The loop sits in a lambda so that a failing ZV_TRY leaves only the lambda. Counts, examples
  // and journal reached so far are still collected below and can be compared for failed runs too.
  o.status = [&]() -> Status {
    while (!tally.done()) {
      bool fed = false;
      // Feeds at most one side per pass and then asks again. A merge step is taken only when
      // neither side needs rows, since the next key cannot be chosen before both sides have a row
      // or are finished.
      for (std::size_t i = 0; i < 2 && !fed; ++i) {
        // The arrays above are indexed by this number, so source must be 0 and target 1 in
        // CompareSide.
        const auto s = static_cast<CompareSide>(i);
        if (!tally.needs_rows(s)) continue;
        fed = true;
        // The end is reported only when the side asks for rows again after its last batch, as a
        // separate step.
        if (at[i] == rows[i]->size()) {
          tally.set_finished(s);
          continue;
        }
        // The last batch may be smaller: five rows at two a batch give 2, 2 and 1. A batch size of
        // zero would never advance.
        const std::size_t n = std::min(per_batch, rows[i]->size() - at[i]);
        std::vector<Row> batch(rows[i]->begin() + static_cast<std::ptrdiff_t>(at[i]),
                               rows[i]->begin() + static_cast<std::ptrdiff_t>(at[i] + n));
        at[i] += n;
        ZV_TRY(roads[i] == Road::text ? tally.to_compare_text(s, as_text(batch, width))
                                      : tally.to_compare_row(s, std::move(batch)));
      }
      if (!fed) ZV_TRY(tally.next_row_difference());
    }
    return ok();
  }();
  o.counts = tally.counts();
  o.examples = tally.examples();
  o.truncated = tally.examples_truncated();
  o.journal = sink.lines();
  return o;
}

Row r3(Cell key, Cell a, Cell b) { return Row{std::move(key), std::move(a), std::move(b)}; }
Cell num(std::string s) { return Cell::number(std::move(s)); }
Cell txt(std::string s) { return Cell::text(std::move(s)); }

// Whichever side comes as text, the answer is the one the cells give: the
// same counts, examples and journal, and the same errors.
TEST(CompareMergeTest, RowsReadAsTextGiveTheAnswersOfTheirCells) {
  const Cell null = Cell::null();
  const Cell odd = Cell::unsupported("text");  // a value the engine could not read
  CompareOptions folded;
  folded.ignore_case = true;
  folded.ignore_whitespace = true;
  CompareOptions tolerant;
  // Lies between the two gaps in its case: 1.001 and 1.002 are 0.001 apart, within the tolerance,
  // while 5 and 5.5 are 0.5 apart.
  tolerant.float_tolerance = 0.01;
  const struct {
    const char* name;
    std::vector<Row> source;
    std::vector<Row> target;
    CompareOptions options = {};
  } cases[] = {
      {"one-sided, different and identical rows",
       {r3(num("1"), txt("a"), num("1")), r3(num("2"), txt("b"), num("2")),
        r3(num("4"), txt("d"), num("4")), r3(num("5"), txt("e"), null)},
       {r3(num("2"), txt("b"), num("2")), r3(num("3"), txt("c"), num("3")),
        r3(num("4"), txt("D"), num("4")), r3(num("5"), txt("e"), num("0")),
        r3(num("6"), txt(""), null)}},
      {"null keys first, text keys by bytes: 007 is not 7",
       {r3(null, txt("n"), null), r3(txt("007"), txt("x"), null), r3(txt("7"), txt("y"), null),
        r3(txt("\xc3\xa9"), txt("z"), null)},
       {r3(null, txt("n"), null), r3(txt("7"), txt("y"), null),
        r3(txt("\xc3\xa9"), txt("w"), null)}},
      {"numbers by value: keys and values written with other digits",
       {r3(num("-2.50"), num("1.50"), num("1e2")), r3(num("1.50"), num("2"), num("0.10")),
        r3(num("10"), num("3.0"), num("-0"))},
       {r3(num("-2.5"), num("1.5"), num("100")), r3(num("1.5"), num("2.00"), num("0.1")),
        r3(num("10.000"), num("3.1"), num("0"))}},
      {"a tolerance for numbers",
       {r3(num("1"), num("1.001"), num("5"))},
       {r3(num("1"), num("1.002"), num("5.5"))},
       tolerant},
      {"times with zones as instants, dates and times",
       {r3(Cell::temporal("2024-01-01 10:00:00+02", true), Cell::temporal("2024-01-01", false),
           Cell::temporal("2024-03-01 10:00:00.5+00", true)),
        r3(Cell::temporal("2024-01-02 00:00:00+00", true), Cell::temporal("10:00:00", false),
           null)},
       {r3(Cell::temporal("2024-01-01 08:00:00+00", true), txt("2024-01-01"),
           Cell::temporal("2024-03-01 10:00:00.500+00", true)),
        r3(Cell::temporal("2024-01-02 00:00:00Z", true), Cell::temporal("10:00:01", false),
           Cell::temporal("2024-01-02 00:00:00+00", true))}},
      {"binary, JSON and truth values",
       {r3(num("1"), binary_cell(std::string_view("\x01\xff"), std::nullopt),
           Cell::json(R"({"a":1,"b":[true,null]})")),
        r3(num("2"), Cell::boolean(true), Cell::json("[1.0]")),
        r3(num("3"), binary_cell(std::string_view(""), std::nullopt), Cell::json("{}"))},
       {r3(num("1"), binary_cell(std::string_view("\x01\xff"), std::nullopt),
           Cell::json(R"({"b":[true,null],"a":1})")),
        r3(num("2"), num("1"), Cell::json("[1]")),
        r3(num("3"), binary_cell(std::string_view("\x00"), std::nullopt), Cell::json("{ }"))}},
      {"odd bytes, unsupported values and texts that look like them",
       {r3(num("1"), odd, txt("\\x01")),
        r3(num("2"), txt("<text>"), binary_cell(std::string_view("\x01"), std::nullopt)),
        r3(num("3"), Cell::unsupported("point", "(1,2)"), txt("a\tb")),
        r3(num("4"), odd, txt(std::string("nul\0byte", 8))),
        r3(num("6"), Cell::boolean(true), txt("t"))},
       {r3(num("1"), txt("<text>"), binary_cell(std::string_view("\x01"), std::nullopt)),
        r3(num("2"), odd, txt("\\x01")),
        r3(num("3"), Cell::unsupported("line", "(1,2)"), txt("a b")), r3(num("5"), odd, null),
        // The same text as the truth value, but no truth value: they differ.
        r3(num("6"), Cell::unsupported("flag", "true"), Cell::boolean(true))}},
      {"case and white space ignored",
       {r3(txt("k"), txt("Hello  World"), txt("\xce\xa3")), r3(txt("l"), txt("x"), txt("y"))},
       {r3(txt("k"), txt(" hello world "), txt("\xcf\x83")), r3(txt("l"), txt("X "), txt("Y"))},
       folded},
      {"a key twice on one side",
       {r3(num("1"), txt("a"), null), r3(num("1.0"), txt("b"), null)},
       {r3(num("1"), txt("a"), null)}},
      {"keys out of order",
       {r3(num("1"), txt("a"), null), r3(num("3"), txt("c"), null), r3(num("2"), txt("b"), null)},
       {r3(num("1"), txt("a"), null), r3(num("2"), txt("b"), null), r3(num("3"), txt("c"), null)}},
      {"a key out of order on a side the other has run out on",
       {r3(num("1"), txt("a"), null)},
       {r3(num("1"), txt("a"), null), r3(num("5"), txt("e"), null), r3(num("4"), txt("d"), null)}},
  };
  for (const auto& c : cases) {
    // One row a batch puts a border between each key and the one before it; 100 is more than any
    // case holds, so everything comes in one batch.
    for (std::size_t per_batch : {1u, 2u, 100u}) {
      // The run with cells on both sides is the reference for the three mixes that follow.
      const Outcome cells =
          run_roads(c.source, c.target, 1, 3, c.options, Road::cells, Road::cells, per_batch);
      for (auto [s, t] : {std::pair{Road::text, Road::text}, std::pair{Road::text, Road::cells},
                          std::pair{Road::cells, Road::text}}) {
        const Outcome text = run_roads(c.source, c.target, 1, 3, c.options, s, t, per_batch);
        const std::string where =
            fmt::format("{}, {} a batch, source {}, target {}", c.name, per_batch,
                        s == Road::text ? "text" : "cells", t == Road::text ? "text" : "cells");
        EXPECT_EQ(text.status.has_value(), cells.status.has_value()) << where;
        if (!text.status && !cells.status) {
          EXPECT_EQ(text.status.error().message, cells.status.error().message) << where;
        }
        // Checked for failed runs as well, so both ways must have got equally far when the error
        // came.
        EXPECT_EQ(text.counts, cells.counts) << where;
        EXPECT_EQ(text.examples, cells.examples) << where;
        EXPECT_EQ(text.journal, cells.journal) << where;
      }
    }
  }
  // The fixture does reach every kind of answer.
  const Outcome first =
      run_roads(cases[0].source, cases[0].target, 1, 3, {}, Road::text, Road::text, 2);
  // Key 2 is identical, 1 exists only in the source, and 3 and 6 only in the target. Keys 4 ("d"
  // and "D") and 5 (null and 0) are different.
  EXPECT_EQ(first.counts, (CompareCounts{1, 1, 2, 2}));
}

TEST(CompareMergeTest, TextRowsOfAnotherWidthOrWithoutKindsAreRefused) {
  StringChangeSink sink;
  CompareTally tally(1, 2, {}, sink);
  TextRows narrow = as_text({row({num("1")})}, 1);
  EXPECT_THAT(tally.to_compare_text(CompareSide::source, narrow),
              ErrorIs(ErrorKind::internal, HasSubstr("width")));
  TextRows bare = as_text({kv(1, "a")}, 2);
  // The texts and field ends stay in place; without kinds the merge could not tell the number 1
  // from the text "1".
  bare.kinds.clear();
  EXPECT_THAT(tally.to_compare_text(CompareSide::source, bare),
              ErrorIs(ErrorKind::internal, HasSubstr("kinds")));
  // A refused batch must leave nothing queued, not even the rows before the problem was seen.
  EXPECT_TRUE(tally.queue_empty(CompareSide::source));
}

}  // namespace
}  // namespace zv::core::data_compare

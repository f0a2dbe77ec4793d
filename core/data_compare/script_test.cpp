/*
 * Checks the script text from end to end: journal lines are built in memory, run through a real
 * SyncStatementStream with the Postgres dialect and literal values, and compared with the exact
 * output. The fixtures share one table "t" with a key "k" and a value column "v". StringWriter
 * stands in for a destination that can run out of room, while lambdas act as sinks for
 * BufferedScriptWriter.
 */
#include "core/data_compare/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dialect/dialect.h"
#include "testing/matchers.h"

namespace zv::core::data_compare {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

// The order of `columns` matters to the journal records below: position 0 is "k" and position 1 is
// "v". Both are synced, so inserts carry both.
std::shared_ptr<const CompareSyncTarget> target() {
  auto st = std::make_shared<CompareSyncTarget>();
  st->structure.object.kind = ObjectKind::table;
  st->structure.object.name = "t";
  ColumnInfo k;
  k.name = "k";
  k.data_type = "text";
  k.nullable = false;
  ColumnInfo v;
  v.name = "v";
  v.data_type = "text";
  st->structure.columns = {k, v};
  st->structure.row_identity = {"k"};
  st->columns = {"k", "v"};
  st->synced = {true, true};
  st->dialect = &postgres_dialect();
  return st;
}

// The last argument asks for literal values, so the expected texts hold '1' where a bound
// statement would have a placeholder.
SyncStatementStream stream(std::string journal, SyncKinds kinds = {true, true, true}) {
  return SyncStatementStream(kinds, target(), journal_text_opener(std::move(journal)), true);
}

std::string deletes(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys)
    write_journal_line(out, SyncChange{SyncChange::Delete{{Cell::text(k)}}});
  return out;
}

// The zero counts are plain text that the writer copies, so they need not agree with the
// statements that follow in a test.
constexpr std::string_view kHeader =
    "Makes \"t\" on b match \"s\" on a.\n0 to insert, 0 to update, 0 to delete. Review before "
    "running.";

class StringWriter final : public ScriptWriter {
 public:
  Status write(std::string_view bytes) override {
    // A piece that would pass the limit is refused whole, so `out` ends at the last complete
    // piece.
    if (fail_after && out.size() + bytes.size() > *fail_after)
      return file_error("No space left on device");
    out.append(bytes);
    return ok();
  }
  Status flush() override {
    ++flushes;
    return ok();
  }
  std::string out;
  int flushes = 0;
  std::optional<std::size_t> fail_after;
};

TEST(CompareScriptTest, HeaderLines) {
  const struct {
    std::string_view header;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"one", "-- one\n"},
      {"one\ntwo", "-- one\n-- two\n"},
      {"one\r\ntwo\n", "-- one\n-- two\n"},
      {"one\n\ntwo", "-- one\n-- \n-- two\n"},
      {"a\rb\tc\x7f"
       "d\u0085e",
       "-- a b c d e\n"},
  };
  // In the last case the literal is split after \x7f because a hex escape would also swallow the
  // "d". U+0085 takes two bytes in UTF-8 yet gives a single space.
  for (const auto& c : cases) {
    StringWriter w;
    auto n = write_compare_script(stream(""), c.header, w);
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(w.out, c.want) << c.header;
    EXPECT_EQ(w.flushes, 1);
  }
}

TEST(CompareScriptTest, NamesCannotEndTheirCommentLine) {
  // The numbers differ so that a mix-up of fields shows: the initialiser holds 2, 3, 4 while the
  // header prints 2, 4, 3, as deletions are stored before differences but printed last.
  CompareCounts counts{1, 2, 3, 4};
  std::string header = compare_script_header("\"public\".\"evil\rDROP TABLE x; --\"", "prod\nlf",
                                             "\"s\"", "dev\x01", counts);
  EXPECT_EQ(header,
            "Makes \"public\".\"evil DROP TABLE x; --\" on prod lf match \"s\" on dev .\n"
            "2 to insert, 4 to update, 3 to delete. Review before running.");
  auto text = compare_script_text(stream(deletes({"1"})), header);
  ASSERT_THAT(text, IsOk());
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text,
            "-- Makes \"public\".\"evil DROP TABLE x; --\" on prod lf match \"s\" on dev .\n"
            "-- 2 to insert, 4 to update, 3 to delete. Review before running.\n"
            "DELETE FROM \"t\" WHERE \"k\" = '1';\n");
  EXPECT_THAT(**text, Not(HasSubstr("\r")));
}

TEST(CompareScriptTest, StatementsOneALine) {
  // The records are written in the order the stream emits kinds: delete, update, insert. The
  // update's {1} names column "v", and as it carries no read values its WHERE holds the key alone.
  std::string journal = deletes({"a"});
  write_journal_line(journal,
                     SyncChange{SyncChange::Update{{Cell::text("b")}, {1}, {Cell::text("it's")}}});
  write_journal_line(journal, SyncChange{SyncChange::Insert{{Cell::text("c"), Cell::null()}}});
  StringWriter w;
  auto n = write_compare_script(stream(journal), kHeader, w);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(w.out, std::string("-- Makes \"t\" on b match \"s\" on a.\n"
                               "-- 0 to insert, 0 to update, 0 to delete. Review before running.\n"
                               "DELETE FROM \"t\" WHERE \"k\" = 'a';\n"
                               "UPDATE \"t\" SET \"v\" = 'it''s' WHERE \"k\" = 'b';\n"
                               "INSERT INTO \"t\" (\"k\", \"v\") VALUES ('c', NULL);\n"));
  // No kind chosen: the header alone.
  auto header_only = compare_script_text(stream(journal, {}), kHeader);
  // With no kind set the stream has no pass to make, so its first next() already reports the end.
  ASSERT_THAT(header_only, IsOk());
  EXPECT_EQ(**header_only,
            std::string("-- Makes \"t\" on b match \"s\" on a.\n"
                        "-- 0 to insert, 0 to update, 0 to delete. Review before running.\n"));
}

TEST(CompareScriptTest, ExactlyTheLimitComesBackAndOneMoreByteIsNull) {
  // Deletes of 1000-byte keys, the last key sized so that the script is 2 MiB.
  std::vector<std::string> keys(2000, std::string(1000, 'k'));
  // The limit of 1 GiB is far above these scripts, so size_of measures the full length without
  // meeting the overflow path.
  auto size_of = [&](const std::vector<std::string>& ks) {
    auto t = compare_script_text(stream(deletes(ks)), kHeader, 1ull << 30);
    EXPECT_THAT(t, IsOk());
    return (*t)->size();
  };
  // A delete takes 32 bytes besides its key, so 2000 of them make 2,064,000 bytes, and the two
  // header lines add 99. The last key then grows by 33,053 bytes, one script byte per "k", to land
  // on 2,097,152.
  std::size_t base = size_of(keys);
  ASSERT_LT(base, kMaxCompareScriptBytes);
  keys.back().append(kMaxCompareScriptBytes - base, 'k');
  ASSERT_EQ(size_of(keys), kMaxCompareScriptBytes);

  auto exact = compare_script_text(stream(deletes(keys)), kHeader);
  ASSERT_THAT(exact, IsOk());
  ASSERT_TRUE(exact->has_value());
  EXPECT_EQ((*exact)->size(), 2'097'152u);

  // One byte more must give an empty optional inside a successful result, not an error.
  keys.back().push_back('k');
  auto over = compare_script_text(stream(deletes(keys)), kHeader);
  ASSERT_THAT(over, IsOk());
  EXPECT_FALSE(over->has_value());
}

TEST(CompareScriptTest, FailuresPassThrough) {
  StringWriter w;
  // The first header line takes 34 bytes and the second 65. Together they are 99, so the second is
  // refused and just the first stays in `out`.
  w.fail_after = 80;
  auto n = write_compare_script(stream(deletes({"a", "b"})), kHeader, w);
  EXPECT_THAT(n, ErrorIs(ErrorKind::storage, "File error: No space left on device"));
  EXPECT_THAT(w.out, HasSubstr("-- Makes"));  // what was written stays

  // The delete before the damaged line is produced normally; the error comes when the stream reads
  // on, and the text gathered so far is not returned.
  auto broken = compare_script_text(stream(deletes({"a"}) + "{oops}\n"), kHeader);
  EXPECT_THAT(broken, ErrorIs(ErrorKind::internal, HasSubstr("unreadable compare journal: ")));
}

TEST(CompareScriptTest, BufferedWriterGathersPieces) {
  std::vector<std::string> pieces;
  // With 8 bytes of room, "-- x\n" waits, "-- y\n" pushes it out, and the 33-byte DELETE pushes
  // that out and then goes through whole.
  BufferedScriptWriter w(
      [&](std::string_view b) {
        pieces.emplace_back(b);
        return ok();
      },
      8);
  auto n = write_compare_script(stream(deletes({"a"})), "x\ny", w);
  ASSERT_THAT(n, IsOk());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "-- x\n-- y\nDELETE FROM \"t\" WHERE \"k\" = 'a';\n");
  EXPECT_EQ(pieces.front(), "-- x\n");  // the second line would pass 8 bytes
  for (const auto& p : pieces) EXPECT_TRUE(p.size() <= 8 || p.find("DELETE") == 0) << p;

  int calls = 0;
  BufferedScriptWriter failing(
      [&](std::string_view) {
        ++calls;
        return Status(Error::storage("Cannot write /x: No space left on device"));
      },
      4);
  EXPECT_THAT(write_compare_script(stream(deletes({"a"})), "header", failing),
              ErrorIs(ErrorKind::storage, "Cannot write /x: No space left on device"));
  // "more" is 4 bytes and would fit the empty buffer, so without the remembered error this write
  // would succeed. The call count shows that the sink is not tried again.
  EXPECT_THAT(failing.write("more"), ErrorIs(ErrorKind::storage, HasSubstr("Cannot write")));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zv::core::data_compare

/*
 * Checks the compare journal from both ends: the exact bytes written for a change, the change read
 * back from them, and the message given when a line is refused. line_of and read_compare_journal
 * are used together for the round trip, so writer and reader must agree on one format. The last
 * test covers file errors and the shape check that has to pass before a change's positions are
 * used.
 */
#include "core/sync_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

std::string line_of(const SyncChange& c) {
  std::string out;
  write_journal_line(out, c);
  return out;
}

TEST(SyncChangeTest, WritesJournalLines) {
  // `read` is left empty here, and the expected line has no member for it. Columns 1 and 3 pair by
  // position with the text and the null, and a null cell carries no `value` member.
  SyncChange up{SyncChange::Update{{Cell::number("7")}, {1, 3}, {Cell::text("x"), Cell::null()}}};
  EXPECT_EQ(line_of(up),
            "{\"op\":\"update\",\"key\":[{\"kind\":\"number\",\"value\":\"7\"}],\"columns\":[1,3],"
            "\"values\":[{\"kind\":\"text\",\"value\":\"x\"},{\"kind\":\"null\"}]}\n");
  EXPECT_EQ(line_of(SyncChange{SyncChange::Insert{{Cell::boolean(true)}}}),
            "{\"op\":\"insert\",\"row\":[{\"kind\":\"bool\",\"value\":true}]}\n");
  EXPECT_EQ(line_of(SyncChange{SyncChange::Delete{}}), "{\"op\":\"delete\",\"key\":[]}\n");
}

TEST(SyncChangeTest, RoundTripsShortenedCells) {
  // Each limit is below its input's length (2 of 6, 32 of 40, 3 of 7), so shortened cells are
  // covered. Equality with the original is the check: what a cell compares by has to survive the
  // line.
  const SyncChange changes[] = {
      {SyncChange::Insert{{Cell::text_limited("abcdef", 2), binary_cell(std::string(40, 'a'), 32),
                           Cell::json_limited("{\"a\":1}", 3), Cell::unsupported("geo"),
                           Cell::temporal("2024-01-01", false)}}},
      {SyncChange::Update{{Cell::number("1")}, {0}, {Cell::text("v")}}},
      {SyncChange::Delete{{}}},
  };
  for (const SyncChange& c : changes) {
    auto back = read_compare_journal(line_of(c));
    // Stops the test on a refused line, since the next check dereferences the result.
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, c);
  }
  auto crlf = read_compare_journal("{\"op\":\"delete\",\"key\":[]}\r\n");
  EXPECT_THAT(crlf, IsOk());
}

TEST(SyncChangeTest, AcceptsExtraKeysAndSpace) {
  // The tag comes last and `note` is no known member: the order of members is free and extra ones
  // are skipped.
  auto r = SyncChange::from_json(R"(  {"key":[],"note":"x","op":"delete"}  )");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, SyncChange{SyncChange::Delete{}});
}

TEST(SyncChangeTest, RefusesMalformedLines) {
  // `error` is the start of the reader's explanation; the position follows it, hence the prefix
  // match below. 4294967296 is 2^32, one more than a u32 can hold.
  const struct {
    std::string_view line;
    std::string_view error;
  } cases[] = {
      {R"({"key":[]})", "missing field `op`"},
      {R"({"op":"upsert","key":[]})", "unknown variant `upsert`, expected one of `insert`, `update`, `delete`"},
      {R"({"op":"delete","op":"delete","key":[]})", "duplicate field `op`"},
      {R"({"op":"delete","key":[],"key":[]})", "duplicate field `key`"},
      {R"({"op":"insert"})", "missing field `row`"},
      {R"({"op":"update","key":[],"values":[]})", "missing field `columns`"},
      {R"({"op":"update","key":[],"columns":[-1],"values":[{"kind":"null"}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"op":"update","key":[],"columns":[4294967296],"values":[{"kind":"null"}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"update","key":[],"columns":[0],"values":[]})",
       "invalid length 0, expected one value for each of the 1 entries of `columns`"},
      {R"({"op":"insert","row":[{"kind":"number","value":1}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"op":"delete","key":[]}{"op":"delete","key":[]})", "trailing characters"},
      {R"(["delete",[]])", "invalid type: sequence, expected internally tagged enum SyncChange"},
  };
  for (const auto& c : cases) {
    auto r = read_compare_journal(c.line);
    EXPECT_THAT(r, ErrorIs(ErrorKind::internal,
                           StartsWith(std::string("unreadable compare journal: ") + std::string(c.error))))
        << c.line;
    // A failed EXPECT does not end the loop, so the error is read only when there is one.
    if (!r) {
      EXPECT_THAT(r.error().message, HasSubstr(" at line 1 column ")) << c.line;
    }
  }
}

TEST(SyncChangeTest, FileErrorsAndShapeChecks) {
  Error e = file_error("disk full at /tmp/x?password=hunter2");
  EXPECT_EQ(e.kind, ErrorKind::storage);
  EXPECT_THAT(e.message, StartsWith("File error: disk full"));
  EXPECT_THAT(e.message, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_FALSE(e.action || e.detail || e.code);
  EXPECT_THAT(read_compare_journal(std::make_error_code(std::errc::io_error)),
              ErrorIs(ErrorKind::storage, StartsWith("File error: ")));

  // Positions 0 and 2 fit three columns (0 to 2) but not two (0 and 1). The single key cell fits
  // one key column and not two.
  SyncChange up{SyncChange::Update{{Cell::number("1")}, {0, 2}, {Cell::null(), Cell::null()}}};
  EXPECT_THAT(check_sync_change(up, 3, 1), IsOk());
  EXPECT_THAT(check_sync_change(up, 2, 1), ErrorIs(ErrorKind::internal, HasSubstr("does not match")));
  EXPECT_THAT(check_sync_change(up, 3, 2), ErrorIs(ErrorKind::internal, HasSubstr("does not match")));
  SyncChange ins{SyncChange::Insert{{Cell::null()}}};
  EXPECT_THAT(check_sync_change(ins, 2, 1), ErrorIs(ErrorKind::internal, HasSubstr("does not match")));
}

}  // namespace
}  // namespace zv::core

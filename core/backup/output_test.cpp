// Filing tool output lines, and the error of a failed run.

#include "core/backup/output.h"

#include <string>

#include <gtest/gtest.h>

namespace zv::core::backup {
namespace {

// Each row files one line into a fresh ToolOutput, so no row depends on another. The rows pin the
// finer distinctions: `creating` counts an object for pg_restore but not for pg_dump, a line
// holding both `error:` and `warning:` is filed as an error alone, and a mongodb count of 0 failed
// documents is progress while 2 is a warning. Prefixes differ too: the postgres and mongodb ones
// are cut from what is filed, mysql warnings and errors keep theirs, and a sqlite line passes
// through whole even when it looks like a pg_dump error.
TEST(ToolLines, ClassesByFamily) {
  const struct {
    Family family;
    std::string line;
    std::uint64_t objects;
    std::string detail;
    std::vector<std::string> warnings;
    std::optional<std::string> last_error;
  } cases[] = {
      {Family::postgres, "   \n", 0, "", {}, std::nullopt},
      {Family::postgres, "pg_restore: processing data for table \"public.t\"\n", 1, "processing data for table \"public.t\"", {}, std::nullopt},
      {Family::postgres, "pg_restore: creating TABLE \"public.t\"", 1, "creating TABLE \"public.t\"", {}, std::nullopt},
      {Family::postgres, "pg_dump: creating TABLE x", 0, "creating TABLE x", {}, std::nullopt},
      {Family::postgres, "pg_dump: dumping contents of table \"public.t\"", 1, "dumping contents of table \"public.t\"", {}, std::nullopt},
      {Family::postgres, "pg_restore: warning: errors ignored on restore: 2", 0, "", {"warning: errors ignored on restore: 2"}, std::nullopt},
      {Family::postgres, "pg_dump: error: warning: both", 0, "", {}, "error: warning: both"},
      {Family::postgres, "psql: ERROR:  relation exists", 0, "", {}, "ERROR:  relation exists"},
      {Family::mysql, "-- -- Retrieving table structure for table `t`...", 1, "Retrieving table structure for table `t`...", {}, std::nullopt},
      {Family::mysql, "mysqldump: [Warning] Using a password on the command line interface can be insecure.", 0, "",
       {"mysqldump: [Warning] Using a password on the command line interface can be insecure."}, std::nullopt},
      {Family::mysql, "mysqldump: Got error: 1045: Access denied", 0, "", {}, "mysqldump: Got error: 1045: Access denied"},
      {Family::mysql, "ERROR 1064 (42000) at line 3", 0, "", {}, "ERROR 1064 (42000) at line 3"},
      {Family::mongodb, "2024-05-01T10:00:00.000+0000\tdone dumping db.c (3 documents)", 1, "done dumping db.c (3 documents)", {}, std::nullopt},
      {Family::mongodb, "2024-05-01T10:00:00.000+0000\t0 document(s) failed to restore.", 0, "0 document(s) failed to restore.", {}, std::nullopt},
      {Family::mongodb, "2024-05-01T10:00:00.000+0000\t2 document(s) failed to restore.", 0, "", {"2 document(s) failed to restore."}, std::nullopt},
      {Family::mongodb, "2024\tFailed: connection refused", 0, "", {}, "Failed: connection refused"},
      {Family::sqlite, "pg_dump: error: anything", 0, "pg_dump: error: anything", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ToolOutput out;
    classify_tool_line(out, c.family, c.line);
    EXPECT_EQ(out.objects, c.objects) << c.line;
    EXPECT_EQ(out.detail, c.detail) << c.line;
    EXPECT_EQ(out.warnings, c.warnings) << c.line;
    EXPECT_EQ(out.last_error, c.last_error) << c.line;
    // The tail takes every line that is not blank, whichever field it was filed under, so warnings
    // and errors show up there as well.
    EXPECT_EQ(out.tail.size(), c.line.find_first_not_of(" \n") == std::string::npos ? 0u : 1u) << c.line;
  }
}

TEST(ToolLines, Limits) {
  ToolOutput out;
  for (int i = 1; i <= 21; ++i) classify_tool_line(out, Family::postgres, "warning: w" + std::to_string(i));
  EXPECT_EQ(out.warnings.size(), 20u);
  EXPECT_EQ(out.detail, "warning: w21");
  ToolOutput tail;
  for (int i = 1; i <= 13; ++i) classify_tool_line(tail, Family::postgres, "pg_dump: line " + std::to_string(i));
  ASSERT_EQ(tail.tail.size(), 12u);
  EXPECT_EQ(tail.tail.front(), "pg_dump: line 2");
  EXPECT_EQ(tail.tail.back(), "pg_dump: line 13");
}

// The first row names two causes and expects `unsupported`, which fixes the precedence: a version
// mismatch must be tested before a failed password. Text with no known cause, empty text included,
// falls back to `server`.
TEST(ToolFailures, KindsAndAdvice) {
  const struct {
    const char* text;
    ErrorKind kind;
    bool advice;
  } cases[] = {
      {"server version mismatch; password authentication failed", ErrorKind::unsupported, true},
      {"FATAL: password authentication failed for user", ErrorKind::auth, false},
      {"invalid sslmode value", ErrorKind::tls, false},
      {"x509: certificate signed by unknown authority", ErrorKind::tls, false},
      {"could not translate host name", ErrorKind::network, false},
      {"operation timed out", ErrorKind::network, false},
      {"must be owner of table t", ErrorKind::permission, false},
      {"No space left on device", ErrorKind::storage, false},
      {"", ErrorKind::server, false},
      {"syntax error", ErrorKind::server, false},
  };
  for (const auto& c : cases) {
    const auto [kind, advice] = classify_tool_failure(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(advice.has_value(), c.advice) << c.text;
  }

  // The error line is older than the last tail line yet supplies the message, while the detail
  // joins both raw lines with a newline. The table above expects no advice for an authentication
  // failure, so the action checked here does not come from classify_tool_failure.
  ToolOutput out;
  classify_tool_line(out, Family::postgres, "pg_dump: error: connection to server failed: FATAL:  password authentication failed");
  classify_tool_line(out, Family::postgres, "pg_dump: detail line");
  Error e = tool_failure_error("pg_dump 15.4", 1, out);
  EXPECT_EQ(e.kind, ErrorKind::auth);
  EXPECT_EQ(e.message, "pg_dump 15.4 failed (exit code 1): error: connection to server failed: FATAL:  password authentication failed");
  EXPECT_EQ(e.action, "Check the username and password. The saved password was not changed.");
  EXPECT_EQ(e.detail, "pg_dump: error: connection to server failed: FATAL:  password authentication failed\npg_dump: detail line");
  EXPECT_EQ(e.code, std::nullopt);

  // With nothing captured the message drops its colon and text, and the detail is absent rather
  // than an empty string. The negative exit code is printed as it is.
  Error silent = tool_failure_error("mysqldump 8.0.36", -2, ToolOutput{});
  EXPECT_EQ(silent.kind, ErrorKind::server);
  EXPECT_EQ(silent.message, "mysqldump 8.0.36 failed (exit code -2) without a message.");
  EXPECT_EQ(silent.detail, std::nullopt);
  EXPECT_EQ(silent.action, std::nullopt);

  // The newest line, `closing`, names no cause, so the kind has to be found from the line before
  // it.
  ToolOutput details;
  classify_tool_line(details, Family::mongodb, "ts\tserver selection error: no reachable servers");
  classify_tool_line(details, Family::mongodb, "ts\tclosing");
  EXPECT_EQ(tool_failure_error("mongodump 100.9.4", 1, details).kind, ErrorKind::network);
  // Here the advice from classify_tool_failure becomes the action of the error.
  ToolOutput mismatch;
  classify_tool_line(mismatch, Family::postgres, "pg_dump: error: aborting because of server version mismatch");
  EXPECT_EQ(tool_failure_error("pg_dump 14.9", 1, mismatch).action,
            "Use a pg_dump at least as new as the server: install it, or choose it in Settings → Engines.");
}

}  // namespace
}  // namespace zv::core::backup

/*
 * Runs the export, import and cancel command bodies with JSON arguments and checks their answers,
 * the files they leave and the rows they write. An engine's test fills a Caller with its
 * environment, session, folder and table references, then passes it to the case functions.
 * Progress events reach an Events sink, whose hook lets a case cancel a job or alter its input
 * while the command is still running. Cases that count folder entries or rows of xfer_dst need
 * both to be empty at the start; the import cases delete the rows they commit.
 */
#pragma once

// The transfer commands' cases that every SQL engine passes, through the
// command bodies. Each engine's test makes the fixture tables with its own
// SQL and calls these:
//   xfer_src (id integer primary key, name text): `source_rows` rows, id 1..n,
//            name "n" + id;
//   xfer_dst (id integer primary key, qty integer not null, name varchar(20)): empty.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/commands/transfer.h"
#include "app/events.h"
#include "app/state.h"

namespace zv::app::transfer_cases {

using nlohmann::json;
namespace fs = std::filesystem;

/// Records every event and lets a test act on one as it arrives.
class Events final : public EventSink {
 public:
  // The hook is copied under the lock but run after it is released, because a hook may call
  // another command that emits on the same thread, and std::mutex cannot be locked twice. The
  // emitting command waits until the hook returns, so a case can act at a known point without
  // threads or sleeps.
  void emit(std::string_view name, std::string payload) override {
    json p = json::parse(payload);
    std::function<void(const json&)> hook;
    {
      std::lock_guard lock(mu_);
      names.emplace_back(name);
      payloads.push_back(p);
      hook = on_event;
    }
    if (hook) hook(p);
  }
  std::mutex mu_;
  // Grows in step with payloads: entry i of both belongs to the same event. Nothing here clears
  // them, so front() is the first event since the sink was made.
  std::vector<std::string> names;
  std::vector<json> payloads;
  // Empty means no hook. The cases set it back to nullptr once the command returns, since their
  // lambdas capture locals by reference.
  std::function<void(const json&)> on_event;
};

// The pointers are borrowed and must be set before the first call. `events` has to be the sink
// that `env` emits to, or the hooks never run and the cancel cases fail.
struct Caller {
  TransferEnv* env = nullptr;
  Events* events = nullptr;
  std::string session;
  // Must be absolute, since the commands refuse a relative path, as the relative.csv case shows.
  std::string dir;
  json src;  // ObjectRef of xfer_src
  json dst;  // ObjectRef of xfer_dst
  std::string src_sql = "xfer_src";  // xfer_src as a query names it
  std::function<std::int64_t(const std::string& table)> count;
  // Empties xfer_dst between imports; import files start again at id 1, so rows left behind would
  // break the primary key.
  std::function<void(const std::string& sql)> exec;

  // Sends the arguments through JSON text and ArgBody, so argument parsing is tested along with
  // the body. A success comes back as it is, even a bare `false`; a failure is wrapped as
  // {"failed": true, "error": ...}, which is what the cases look for.
  json call(Reply (*body)(TransferEnv&, const Args&), std::string_view name, json args) const {
    if (!args.contains("sessionId")) args["sessionId"] = session;
    ArgBody b = ArgBody::from_json_text(args.dump());
    Args a(name, b);
    Reply r = body(*env, a);
    json out = json::parse(r.json);
    if (!r.ok) out = json{{"failed", true}, {"error", out}};
    return out;
  }
  // The underscore is there because `export` is a C++ keyword. No `replace` key is sent, and an
  // existing file then does not stop the export, which export_cancel relies on; cases that need
  // the key call the body themselves.
  json export_(json source, std::string format, std::string path, json options = nullptr,
               std::string job = "job-1") const {
    return call(export_data_in, "export_data",
                {{"source", source}, {"format", format}, {"options", options}, {"path", path}, {"jobId", job}});
  }
  // Fields are zero-based positions that match the columns import_file writes: id, qty, name.
  json import(std::string path, json options = nullptr, std::string job = "imp-1") const {
    json mapping = json::array({{{"column", "id"}, {"field", 0}}, {{"column", "qty"}, {"field", 1}},
                                {{"column", "name"}, {"field", 2}}});
    return call(import_data_in, "import_data",
                {{"object", dst}, {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}}, {"mapping", mapping},
                 {"options", options}, {"jobId", job}});
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
};

// The error's message, or the text of an argument error.
inline std::string message(const json& answer) {
  // contains() is false for anything but an object, so a success or a bare `false` gives an empty
  // text rather than an exception.
  if (!answer.contains("error")) return "";
  const json& e = answer["error"];
  return e.is_string() ? e.get<std::string>() : e.value("message", "");
}
// Empty for a success and also for an argument error, which is a plain string and carries no kind.
inline std::string kind(const json& answer) {
  return answer.contains("error") && answer["error"].is_object() ? answer["error"].value("kind", "") : "";
}
// Binary mode keeps line ends as written, so the cases compare exact bytes. A missing file reads
// as an empty string.
inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Counts direct children of any sort, so a temporary file left beside the target shows up in the
// number.
inline std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
/// The paths of a backup (a file, or a folder and its entries) that other
/// local users may read or enter.
inline std::vector<std::string> open_to_others(const std::string& path) {
  std::vector<std::string> out;
  auto note = [&out](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 077) != 0) out.push_back(p.string());
  };
  note(path);
  std::error_code ec;
  if (fs::is_directory(path, ec))
    for (const auto& e : fs::directory_iterator(path, ec)) note(e.path());
  return out;
}

// Every request must be refused before a file is made, so the folder has to be empty when this
// starts: the closing check counts its entries.
inline void export_refusals(const Caller& c) {
  const json query = {{"type", "query"}, {"sql", "select 1; select 2"}};
  EXPECT_EQ(message(c.export_(query, "csv", c.file("a.csv"))), "Export a single statement at a time.");
  // A script of comments holds no statement at all, and gets the same answer as one that holds
  // two.
  EXPECT_EQ(message(c.export_({{"type", "query"}, {"sql", "-- nothing\n/* here */"}}, "csv", c.file("a.csv"))),
            "Export a single statement at a time.");
  EXPECT_EQ(message(c.export_({{"type", "query"}, {"sql", "delete from " + c.src_sql}}, "csv", c.file("a.csv"))),
            "Only read-only statements can be exported.");
  EXPECT_EQ(message(c.export_({{"type", "query"}, {"sql", "select 1"}}, "csv", "relative.csv")),
            "Choose a file with the file dialog.");
  // One cell marked `truncated` is enough to refuse the whole export, since the file would
  // otherwise hold a shortened value as if it were complete.
  const json cut = {{"type", "rows"},
                    {"columns", {{{"name", "a"}, {"type_name", "text"}, {"numeric", false}}}},
                    {"rows", {{{{"kind", "text"}, {"value", "ab"}, {"truncated", true}}}}}};
  EXPECT_EQ(message(c.export_(cut, "csv", c.file("a.csv"))),
            "Some selected values were shortened for display. Export the table or query instead to get full values.");
  EXPECT_EQ(message(c.export_({{"type", "keys"}, {"request", {{"pattern", "*"}, {"database", 0}, {"cursor", nullptr}, {"count", 10}}}},
                              "csv", c.file("a.csv"))),
            "This engine has no keys.");
  EXPECT_EQ(message(c.export_({{"type", "documents"}, {"request", {{"object", c.src}, {"filter", ""}, {"projection", ""},
                                                                  {"sort", ""}, {"limit", 10}}}},
                              "csv", c.file("a.csv"))),
            "This engine has no documents.");
  EXPECT_EQ(entries(c.dir), 0u) << "no file is created";
  // False means no running job has this id: a refused export must not leave its id registered.
  EXPECT_EQ(c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "job-1"}}), json(false));
}

// The steps build on each other: t.csv from the first export is the existing file of the replace
// check. xfer_src needs at least three rows.
inline void export_roads(const Caller& c) {
  // A table export follows the grid's filter and sort.
  json table = {{"type", "table"}, {"object", c.src}, {"sort", {{"column", "id"}, {"descending", true}}},
                {"conditions", {{{"column", "id"}, {"op", "lte"}, {"value", "3"}}}}};
  json answer = c.export_(table, "csv", c.file("t.csv"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(read(c.file("t.csv")), "id,name\n3,n3\n2,n2\n1,n1\n");
  EXPECT_EQ(answer["rows"], 3);
  // The header line is 8 bytes and each of the three rows is 5, such as "3,n3" and its newline: 8
  // + 15 = 23.
  EXPECT_EQ(answer["bytes"], 23);
  EXPECT_TRUE(answer["duration_ms"].is_number_unsigned());

  // Asked not to replace, an existing file is named and left as it was; a
  // new file is written.
  json keep = {{"source", table}, {"format", "json"}, {"path", c.file("t.csv")}, {"jobId", "job-1"}, {"replace", false}};
  // The format is json although the path ends in .csv, so a wrongful overwrite would change the
  // text read back below.
  answer = c.call(export_data_in, "export_data", keep);
  EXPECT_EQ(message(answer), c.file("t.csv") + " already exists.");
  EXPECT_EQ(answer["error"].value("code", ""), "file_exists");
  EXPECT_EQ(read(c.file("t.csv")), "id,name\n3,n3\n2,n2\n1,n1\n");
  keep["path"] = c.file("new.json");
  EXPECT_FALSE(c.call(export_data_in, "export_data", keep).contains("failed"));
  // A link is asked about as where the rows go, whether or not its target is there yet.
  std::filesystem::create_symlink("orders.csv", c.file("orders-link.csv"));
  keep["path"] = c.file("orders-link.csv");
  answer = c.call(export_data_in, "export_data", keep);
  EXPECT_EQ(message(answer), c.file("orders-link.csv") + " is a link to " + c.file("orders.csv") +
                                 "; exporting writes there.");
  EXPECT_EQ(answer["error"].value("code", ""), "file_exists");
  EXPECT_FALSE(std::filesystem::exists(c.file("orders.csv"))) << "nothing is written before the answer";
  // The same request now meets a link whose target exists, so the message changes from writing
  // there to replacing what it holds.
  std::ofstream(c.file("orders.csv")) << "kept\n";
  EXPECT_EQ(message(c.call(export_data_in, "export_data", keep)),
            c.file("orders-link.csv") + " is a link to " + c.file("orders.csv") +
                ", which exists: exporting replaces what it holds.");
  EXPECT_EQ(read(c.file("orders.csv")), "kept\n");

  // sql_table of spaces names the source's table.
  answer = c.export_(table, "sql_insert", c.file("t.sql"), {{"sql_table", "   "}});
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // Numbers stand bare and text is quoted. The comma after the first row shows that further rows
  // follow in the same INSERT.
  EXPECT_NE(read(c.file("t.sql")).find("\"xfer_src\" (\"id\", \"name\") VALUES\n  (3, 'n3'),"), std::string::npos)
      << read(c.file("t.sql"));

  answer = c.export_({{"type", "query"}, {"sql", "select id, name from " + c.src_sql + " where id = 2"}}, "json", c.file("q.json"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // The integer id comes out as the JSON string "2", not as a number.
  EXPECT_EQ(read(c.file("q.json")), "[\n  {\"id\":\"2\",\"name\":\"n2\"}\n]\n");

  answer = c.export_({{"type", "query"}, {"sql", "select id from " + c.src_sql + " where id < 0"}}, "json", c.file("none.json"));
  EXPECT_EQ(answer["rows"], 0);
  // An export without rows still has to be a valid JSON array.
  EXPECT_EQ(read(c.file("none.json")), "[\n]\n");

  const json rows = {{"type", "rows"},
                     {"columns", {{{"name", "a"}, {"type_name", "text"}, {"numeric", false}}}},
                     {"rows", {{{{"kind", "text"}, {"value", "x"}}}, {{{"kind", "null"}}}}}};
  answer = c.export_(rows, "csv", c.file("rows.csv"), {{"null_text", "-"}});
  EXPECT_EQ(read(c.file("rows.csv")), "a\nx\n-\n");
  EXPECT_EQ(answer["rows"], 2);

  answer = c.export_({{"type", "table"}, {"object", c.src}}, "xlsx", c.file("t.xlsx"));
  ASSERT_FALSE(answer.contains("failed")) << answer.dump();
  // An xlsx file is a ZIP archive whose directory is written last, so the sizes match only if the
  // count includes the closing of the archive.
  EXPECT_EQ(answer["bytes"], fs::file_size(c.file("t.xlsx")));
  // The last report carries the final figures; the first one always goes out.
  ASSERT_FALSE(c.events->payloads.empty());
  EXPECT_EQ(c.events->names.front(), "transfer-progress");
  EXPECT_EQ(c.events->payloads.back()["bytes"], answer["bytes"]);
  EXPECT_EQ(c.events->payloads.back()["total_bytes"], nullptr);
  EXPECT_EQ(c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "job-1"}}), json(false)) << "a finished id";
}

// The hook cancels from inside a progress event, so the job is certainly running and its id is
// known: that is why cancel answers true there and false after the end.
inline void export_cancel(const Caller& c) {
  const std::string path = c.file("kept.csv");
  std::ofstream(path) << "old";
  c.events->on_event = [&c](const json& p) {
    if (p["job_id"] == "job-c") {
      EXPECT_EQ(c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "job-c"}}), json(true));
    }
  };
  json answer = c.export_({{"type", "table"}, {"object", c.src}}, "csv", path, nullptr, "job-c");
  c.events->on_event = nullptr;
  EXPECT_EQ(kind(answer), "cancelled") << answer.dump();
  EXPECT_EQ(message(answer),
            "The export was cancelled. The partial file was removed; nothing was written to " + path + ".");
  // The old text must survive, so rows cannot go straight into the target while the export can
  // still be cancelled.
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(c.dir), 1u) << "no temporary is left";
  EXPECT_EQ(c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "job-c"}}), json(false));
}

// 100,000 rows for xfer_dst; `bad` rows (1-based) get the quantity "abc"; `dup`
// rows repeat id 1.
inline std::string import_file(const Caller& c, const std::string& name, int rows, std::vector<int> bad = {},
                               std::vector<int> dup = {}) {
  const std::string path = c.file(name);
  std::ofstream out(path);
  out << "id,qty,name\n";
  // Rows are numbered from 1 without the header, so a row number in an answer is the same `i`.
  for (int i = 1; i <= rows; ++i) {
    const bool is_bad = std::find(bad.begin(), bad.end(), i) != bad.end();
    const bool is_dup = std::find(dup.begin(), dup.end(), i) != dup.end();
    // A duplicate changes only the id: row 1 holds id 1 as well, and the two clash. Quantities run
    // from 0 to 96, so row 97 gets 0.
    out << (is_dup ? 1 : i) << ',' << (is_bad ? std::string("abc") : std::to_string(i % 97)) << ",name " << i << '\n';
  }
  // The stream is flushed and closed as the function returns, so the caller gets the path of a
  // complete file.
  return path;
}

// Rows that fail the check are not a failed command: the answer is "done", with `stopped`,
// `message` and `errors` telling what happened. Each part starts from an empty xfer_dst.
inline void import_checks_and_writes(const Caller& c) {
  const std::string one_bad = import_file(c, "bad.csv", 100'000, {50'000});
  json answer = c.import(one_bad);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["message"], "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
  EXPECT_EQ(answer["value"]["stopped"], true);
  EXPECT_EQ(answer["value"]["error_count"], 1);
  EXPECT_EQ(answer["value"]["errors"][0], (json{{"row", 50'000}, {"column", "qty"}, {"message", "qty `abc` is not a whole number"}}));
  // The 49,999 valid rows before the bad one must not stay either.
  EXPECT_EQ(c.count("xfer_dst"), 0);
  // A failure in the first statement stops the write; the rest of the file
  // is still checked, so every failed row is answered.
  answer = c.import(import_file(c, "two.csv", 100'000, {3, 99'000}));
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["error_count"], 2);
  EXPECT_EQ(answer["value"]["errors"][0]["row"], 3);
  EXPECT_EQ(answer["value"]["errors"][1]["row"], 99'000);
  EXPECT_EQ(c.count("xfer_dst"), 0);

  answer = c.import(one_bad, {{"skip_invalid", true}});
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  // The same file as before: 100,000 rows less the one skipped.
  EXPECT_EQ(answer["value"]["rows"], 99'999);
  EXPECT_EQ(answer["value"]["skipped"], 1);
  EXPECT_EQ(answer["value"]["stopped"], false);
  EXPECT_EQ(answer["value"]["message"], nullptr);
  EXPECT_EQ(c.count("xfer_dst"), 99'999);
  c.exec("delete from xfer_dst");

  // The third transaction of 1000 rows breaks the key: the first two stay.
  const std::string dup = import_file(c, "dup.csv", 3000, {}, {2500});
  // Row 2500 repeats an id committed with the first 1000 rows. Rows 2001 to 3000 share its
  // transaction and are undone with it, which leaves 2000.
  answer = c.import(dup, {{"commit_rows", 1000}});
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["rows"], 2000);
  EXPECT_EQ(answer["value"]["stopped"], true);
  // Only the end is compared, because the text before it comes from the engine's own error.
  EXPECT_TRUE(answer["value"]["message"].get<std::string>().ends_with(" 2000 rows were committed before this."))
      << answer.dump();
  EXPECT_EQ(c.count("xfer_dst"), 2000);
  c.exec("delete from xfer_dst");
  // All in one transaction: the failure is the answer and nothing stays.
  answer = c.call(import_data_in, "import_data",
                  {{"object", c.dst}, {"source", {{"type", "csv"}, {"path", dup}, {"options", json::object()}}},
                   {"mapping", {{{"column", "id"}, {"field", 0}}, {{"column", "qty"}, {"field", 1}}}},
                   {"jobId", "imp-x"}});
  // Without commit_rows nothing was committed before the clash, so the answer is a plain failure,
  // not a "done" with a count.
  EXPECT_TRUE(answer.contains("failed")) << answer.dump();
  EXPECT_EQ(c.count("xfer_dst"), 0);

  // A key the server refuses early and a row the check refuses late: the
  // checked rows are the answer, however far the writing got.
  const std::string both = import_file(c, "both.csv", 20'000, {19'000}, {10});
  answer = c.import(both);
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["message"],
            "Nothing was imported. Fix the rows below, or choose to skip invalid rows.");
  // Only the row refused by the check is counted; the repeated id in row 10 does not appear among
  // the errors.
  EXPECT_EQ(answer["value"]["error_count"], 1);
  EXPECT_EQ(answer["value"]["errors"][0]["row"], 19'000);
  EXPECT_EQ(c.count("xfer_dst"), 0);
}

inline void import_cancel_and_change(const Caller& c) {
  const std::string path = import_file(c, "rows.csv", 5000);
  // Cancelled while writing the second transaction: the first stays and is the answer's count.
  c.events->on_event = [&c](const json& p) {
    // With 1000 rows to a transaction, a count above 1000 means the first is complete. Later
    // reports may cancel again, so the answer is ignored.
    if (p["rows"].get<std::int64_t>() > 1000) (void)c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "imp-c"}});
  };
  json answer = c.import(path, {{"commit_rows", 1000}, {"batch_rows", 100}}, "imp-c");
  c.events->on_event = nullptr;
  ASSERT_EQ(answer["status"], "done") << answer.dump();
  EXPECT_EQ(answer["value"]["stopped"], true);
  EXPECT_EQ(answer["value"]["message"], "The transfer was cancelled. 1000 rows were committed before this.");
  EXPECT_EQ(answer["value"]["rows"], 1000);
  EXPECT_EQ(c.count("xfer_dst"), 1000);
  c.exec("delete from xfer_dst");

  // Appended to while the check pass reads it: refused with nothing written.
  c.events->on_event = [&path](const json& p) {
    // Zero rows and zero bytes mark the opening report. The added row is valid and its id is
    // unused, so only the change of the file can cause the refusal.
    if (p["rows"] == 0 && p["bytes"] == 0) std::ofstream(path, std::ios::app) << "9999999,1,late\n";
  };
  answer = c.import(path);
  c.events->on_event = nullptr;
  EXPECT_EQ(message(answer), "The file changed after it was checked. Import it again.") << answer.dump();
  EXPECT_EQ(c.count("xfer_dst"), 0);

  EXPECT_EQ(message(c.import("data.csv")), "Choose a file with the file dialog.");
  EXPECT_EQ(message(c.call(import_data_in, "import_data",
                           {{"object", c.dst}, {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
                            {"mapping", {{{"column", "id"}}}}, {"jobId", "imp-m"}})),
            "Choose a source field for `id`.");
  EXPECT_EQ(message(c.call(import_data_in, "import_data",
                           {{"object", c.dst}, {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
                            {"mapping", json::array()}, {"jobId", "imp-m"}})),
            "Map at least one column.");
  EXPECT_EQ(c.call(cancel_transfer_in, "cancel_transfer", {{"jobId", "imp-m"}}), json(false));
  // Column names are matched by case: `Name` is not the table's `name`.
  EXPECT_EQ(message(c.call(import_data_in, "import_data",
                           {{"object", c.dst}, {"source", {{"type", "csv"}, {"path", path}, {"options", json::object()}}},
                            {"mapping", {{{"column", "Name"}, {"field", 2}}}}, {"jobId", "imp-m"}})),
            "Unknown column `Name`.");
}

}  // namespace zv::app::transfer_cases

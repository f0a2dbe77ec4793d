// The arguments of the workspace, key, document, compare and transfer
// commands are read by their records' readers: a wrong value is refused with
// the reader's own message before any body runs, a good one reaches the body.

#include <gtest/gtest.h>

#include "app/router.h"
#include "core/json/json.h"

namespace zv::app {
namespace {

constexpr std::string_view kS = R"("sessionId":"s",)";
constexpr std::string_view kObj = R"({"kind":"table","database":"d","name":"t"})";

std::string body(std::string_view rest, bool session = false) {
  return "{" + std::string(session ? kS : "") + std::string(rest) + "}";
}

class CommandArgsTest : public ::testing::Test {
 protected:
  // Reads the arguments as the table says, with a body that only answers.
  Reply read_args(std::string_view name, const std::string& text) {
    const Command* c = find_command(name);
    EXPECT_NE(c, nullptr) << name;
    if (!c) return {};
    Command copy = *c;
    copy.body = [](CommandContext&) { return Reply::answer("\"read\""); };
    return run_command(app_, copy, ArgBody::from_json_text(text));
  }
  App app_;
};

TEST_F(CommandArgsTest, ReadersRefuseWithTheirMessages) {
  const std::string tables = R"("source":{"connection_id":"c","database":"d","table":"t"},)"
                             R"("target":{"connection_id":"c","database":"d","table":"t"})";
  const struct {
    std::string_view command;
    std::string body;
    std::string_view key;
    std::string_view message;
  } cases[] = {
      {"list_history", body(R"("query":{})"), "query", "missing field `limit`"},
      {"list_history", body(R"("query":{"limit":1,"status":"Error"})"), "query",
       "unknown variant `Error`, expected one of `ok`, `error`, `cancelled`"},
      {"save_script", body(R"("draft":{"tags":null})"), "draft",
       "invalid type: null, expected a sequence"},
      {"save_snippet", body(R"("draft":{"name":"n","prefix":"p"})"), "draft",
       "missing field `body`"},
      {"keys_scan", body(R"("request":{"database":0,"count":1,"pattern":null})", true), "request",
       "invalid type: null, expected a string"},
      {"keys_value", body(R"("request":{"key":{"database":0,"key":{"text":"k"}}})", true),
       "request", "missing field `count`"},
      {"keys_write",
       body(
           R"("write":{"key":{"database":0,"key":{"text":"k"}},"edit":{"op":"delete"},"create":null})",
           true),
       "write", "invalid type: null, expected a boolean"},
      {"documents_find",
       body(std::string(R"("request":{"object":)") + std::string(kObj) + "}", true), "request",
       "missing field `limit`"},
      {"documents_statement", body(R"("request":5)", true), "request",
       "invalid type: integer `5`, expected struct FindRequest"},
      {"documents_write",
       body(std::string(R"("object":)") + std::string(kObj) +
                R"(,"change":{"op":"delete","key":"k"})",
            true),
       "change", "missing field `label`"},
      {"data_compare_plan", body(R"("source":{"connection_id":"c","table":"t"})"), "source",
       "missing field `database`"},
      {"data_compare_plan", body(tables + R"(,"options":{"max_examples":-1})"), "options",
       "invalid value: integer `-1`, expected u32"},
      {"data_compare", body(tables + R"(,"options":{"rows":null},"jobId":"j")"), "options",
       "invalid type: null, expected struct RowFilter"},
      {"data_compare_sql", body(R"("compareId":"c","kinds":{"insert":true,"update":false})"),
       "kinds", "missing field `delete`"},
      {"data_compare_save", body(R"("compareId":"c","kinds":[true],"path":"/x")"), "kinds",
       "invalid length 1, expected struct SyncKinds with 3 elements"},
      {"data_compare_apply", body(R"("compareId":"c","kinds":{},"jobId":"j")"), "kinds",
       "missing field `insert`"},
      {"schema_diff",
       body(R"("source":{"connection_id":"c","database":"d"},"target":{"database":"d"})"), "target",
       "missing field `connection_id`"},
      {"backup_database", body(R"("options":{"format":null},"path":"/b","jobId":"j")", true),
       "options", "invalid type: null, expected a string"},
      {"restore_database", body(R"("options":{"format":"Custom"},"path":"/b","jobId":"j")", true),
       "options",
       "unknown variant `Custom`, expected one of `custom`, `plain`, `directory`, `tar`, "
       "`archive`, `file`"},
      {"export_data",
       body(R"("source":{"type":"view"},"format":"csv","path":"/e","jobId":"j")", true), "source",
       "unknown variant `view`, expected one of `query`, `table`, `documents`, `keys`, `rows`"},
      {"export_data",
       body(R"("source":{"type":"query","sql":"x"},"format":"CSV","path":"/e","jobId":"j")", true),
       "format", "unknown variant `CSV`, expected one of `csv`, `json`, `xlsx`, `sql_insert`"},
      {"export_data",
       body(
           R"("source":{"type":"query","sql":"x"},"format":"csv","options":{"header":null},"path":"/e","jobId":"j")",
           true),
       "options", "invalid type: null, expected a boolean"},
      // A CSV source without options reads the defaults; its path is still required.
      {"import_preview", body(R"("source":{"type":"csv","options":{}})"), "source",
       "missing field `path`"},
      {"import_data",
       body(std::string(R"("object":)") + std::string(kObj) +
                R"(,"source":{"type":"json","path":"/a"},"mapping":[{"field":1}],"jobId":"j")",
            true),
       "mapping", "missing field `column`"},
      {"import_data",
       body(
           std::string(R"("object":)") + std::string(kObj) +
               R"(,"source":{"type":"json","path":"/a"},"mapping":[],"options":{"batch_rows":1.5},"jobId":"j")",
           true),
       "options", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    Reply r = read_args(c.command, c.body);
    EXPECT_FALSE(r.ok) << c.command;
    std::string want;
    core::json::write_escaped(
        want, fmt::format("invalid args `{}` for command `{}`: {}", c.key, c.command, c.message));
    EXPECT_EQ(r.json, want) << c.command << " " << c.body;
  }
}

TEST_F(CommandArgsTest, GoodValuesReachTheBody) {
  const struct {
    std::string_view command;
    std::string body;
  } cases[] = {
      {"list_history", body(R"("query":["x",null,null,null,null,null,5])")},
      {"save_script", body(R"("draft":{})")},
      {"keys_scan", body(R"("request":{"database":0,"count":10,"key_type":null})", true)},
      {"data_compare_plan",
       body(R"("source":["c","d",null,"t"],"target":["c","d",null,"t"],"options":null)")},
      {"export_data",
       body(
           R"("source":{"type":"query","sql":"x"},"format":"json","options":null,"path":"/e","jobId":"j")",
           true)},
      {"backup_database", body(R"("options":{},"path":"/b","jobId":"j")", true)},
      {"restore_database", body(R"("options":{"format":null},"path":"/b","jobId":"j")", true)},
  };
  for (const auto& c : cases) {
    Reply r = read_args(c.command, c.body);
    // A command whose body is not in this build answers so after reading its arguments.
    const bool reached =
        (r.ok && r.json == "\"read\"") || r.json.starts_with(R"({"kind":"unsupported")");
    EXPECT_TRUE(reached) << c.command << " gave " << r.json;
  }
}

}  // namespace
}  // namespace zv::app

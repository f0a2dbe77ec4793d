// Black-box: saved scripts and snippets through the real binary in serve
// mode on a fresh data folder.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/serve_fixture.h"

namespace {

namespace json = zv::core::json;
using zv::testing::ServeAnswer;

// Gives `text` as a complete JSON string with its quotes, so callers splice it in without adding
// their own.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_escaped(out, text);
  return out;
}

std::vector<std::string> strings(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.items()) out.push_back(v.as_string());
  return out;
}

class ScriptsServeTest : public zv::testing::ServeFixture {
 protected:
  // `draft` goes into the request as it stands, so it must already be the text of a JSON object;
  // other text inside it has to pass through `json_text` first.
  ServeAnswer save_script(const std::string& draft) const {
    return ipc("save_script", R"({"draft":)" + draft + "}");
  }
  // Escapes all three fields, so spaces and non-ASCII letters reach the server unchanged. The
  // draft has no id, which is why the racing test builds its own request.
  ServeAnswer save_snippet(const std::string& name, const std::string& prefix,
                           const std::string& body) const {
    return ipc("save_snippet", R"({"draft":{"name":)" + json_text(name) + R"(,"prefix":)" +
                                   json_text(prefix) + R"(,"body":)" + json_text(body) + "}}");
  }
};

TEST_F(ScriptsServeTest, SaveResaveAndTags) {
  // The tags cover each cleaning step: " b" is trimmed and merges with "b", the empty one is
  // dropped, and "A" and "a" stay apart, which leaves A, a, b in order.
  ServeAnswer first =
      save_script(R"({"name":"Report","sql":"select 1","tags":[" b","a","b","","A"]})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string id = first.value.find("id")->as_string();
  // The new id has the form of a lowercase version 4 UUID: 36 characters, with the version digit
  // at index 14, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  EXPECT_EQ(id[14], '4');
  const std::int64_t created = first.value.find("created_at")->as_int64();
  EXPECT_EQ(first.value.find("updated_at")->as_int64(), created);
  EXPECT_EQ(strings(*first.value.find("tags")), (std::vector<std::string>{"A", "a", "b"}));

  // Without the pause both saves could get the same timestamp, and the strict comparison of
  // `updated_at` below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ServeAnswer again = save_script(R"({"id":")" + id + R"(","name":"Report 2","sql":"select 2"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(again.value.find("created_at")->as_int64(), created);
  EXPECT_GT(again.value.find("updated_at")->as_int64(), created);
  EXPECT_TRUE(again.value.find("tags")->items().empty()) << "nothing is merged from the stored row";
}

TEST_F(ScriptsServeTest, UpdateAgainstTheTextTheTabSaw) {
  ServeAnswer s = save_script(R"({"name":"S","sql":"v1"})");
  ASSERT_EQ(s.status, 200u) << s.body;
  const std::string id = s.value.find("id")->as_string();
  // `sql` is escaped here but `base` is raw JSON: `"v1"` in quotes sends a string, `null` sends a
  // JSON null, and an empty string leaves the member out.
  auto update = [&](const std::string& sql, const std::string& base) {
    return ipc("update_script_sql", R"({"id":)" + json_text(id) + R"(,"sql":)" + json_text(sql) +
                                        (base.empty() ? "" : R"(,"base":)" + base) + "}");
  };
  EXPECT_EQ(update("v2", R"("v1")").body, "null");
  // The stored text is "v2" by now, so a base of "v1" is stale and "v3" is refused.
  ServeAnswer stale = update("v3", R"("v1")");
  EXPECT_EQ(stale.status, 400u);
  EXPECT_EQ(stale.kind(), "invalid_input");
  EXPECT_EQ(stale.value.find("code")->as_string(), "script_conflict");
  EXPECT_EQ(stale.message(), "The script changed outside this tab.");
  // A null base skips the comparison, so this write succeeds without naming the stored text.
  EXPECT_EQ(update("v4", "null").body, "null");

  ServeAnswer missing = ipc("update_script_sql", R"({"id":"nope","sql":"x"})");
  EXPECT_EQ(missing.kind(), "not_found");
  EXPECT_EQ(missing.message(), "The script no longer exists.");

  // The limit is inclusive: 1,048,576 bytes pass and one more is refused, for the update as well
  // as for a full save.
  const std::string max(1'048'576, 'x');
  EXPECT_EQ(update(max, "").body, "null");
  ServeAnswer big = update(max + "x", "");
  EXPECT_EQ(big.message(), "Scripts are limited to 1 MB.");
  ServeAnswer big_save = save_script(R"({"name":"Big","sql":)" + json_text(max + "x") + "}");
  EXPECT_EQ(big_save.message(), "Scripts are limited to 1 MB.");
  EXPECT_EQ(save_script(R"({"name":"Big","sql":)" + json_text(max) + "}").status, 200u);
  // Deleting an unknown id succeeds, unlike updating one, which answers `not_found` above.
  EXPECT_EQ(ipc("delete_script", R"({"id":"nope"})").body, "null");
}

TEST_F(ScriptsServeTest, ListPinnedFirstThenNewest) {
  for (const char* draft : {R"({"name":"Old pinned","pinned":true})", R"({"name":"Older"})",
                            R"({"name":"Newer"})", R"({"name":"New pinned","pinned":true})"}) {
    ASSERT_EQ(save_script(draft).status, 200u);
    // Spaces the saves apart in time, so the expected order does not hang on equal timestamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ServeAnswer list = ipc("list_scripts", "{}");
  ASSERT_EQ(list.status, 200u) << list.body;
  std::vector<std::string> names;
  for (const auto& s : list.value.items()) names.push_back(s.find("name")->as_string());
  // The last save comes first because it is pinned; within the pinned and the unpinned group the
  // later save leads.
  EXPECT_EQ(names, (std::vector<std::string>{"New pinned", "Old pinned", "Newer", "Older"}));
}

// A delete between a save's write and its answer must not turn the save
// into a failure.
TEST_F(ScriptsServeTest, SaveAndDeleteOfOneIdRacing) {
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  // Deletes both kinds in a loop under the same fixed id that the saves use, so over many rounds a
  // delete can land at different points of a save.
  std::thread deleter([&] {
    while (!done.load()) {
      ipc("delete_script", R"({"id":"raced"})");
      ipc("delete_snippet", R"({"id":"raced"})");
    }
  });
  // Failures are counted, not asserted, inside the loop: leaving the test early with `deleter`
  // still joinable would end the process through `std::terminate`. Only the main thread touches
  // these two variables.
  int failures = 0;
  std::string last;
  for (int i = 0; i < kRounds; ++i) {
    ServeAnswer s = save_script(R"({"id":"raced","name":"Raced"})");
    ServeAnswer n =
        ipc("save_snippet", R"({"draft":{"id":"raced","name":"R","prefix":"r","body":"x"}})");
    for (const ServeAnswer* a : {&s, &n}) {
      if (a->status != 200u) {
        ++failures;
        last = a->body;
      }
    }
  }
  // The flag must be set before the join, or the deleter would loop on and the join would not
  // return.
  done = true;
  deleter.join();
  EXPECT_EQ(failures, 0) << last;
}

TEST_F(ScriptsServeTest, SnippetRules) {
  const std::string bad_prefix = "The prefix must be 1\u201340 letters, digits, `_` or `-`.";
  const std::string bad_body = "A snippet body must be 1 byte to 64 KB.";
  // 21 letters of two UTF-8 bytes each make 42 bytes. The refusal of this prefix shows that the
  // limit of 40 counts bytes, not letters.
  std::string e21;
  for (int i = 0; i < 21; ++i) e21 += "\u00e9";
  // The rows sit on both sides of each limit: 40 and 41 for the prefix, 65,536 and 65,537 bytes
  // for the body. Outer spaces in a prefix are accepted while an inner one is refused. The last
  // two rows break several rules at once and fix the order of the checks: name, then prefix, then
  // body.
  const struct {
    std::string name;
    std::string prefix;
    std::string body;
    std::string message;  // empty: saved
  } cases[] = {
      {"N", "\u00e9t\u00e9", "x", ""},
      {"N", "sel_1-a", "x", ""},
      {"N", " sel ", "x", ""},
      {"N", std::string(40, 'a'), "x", ""},
      {"N", std::string(41, 'a'), "x", bad_prefix},
      {"N", e21, "x", bad_prefix},
      {"N", "sel.x", "x", bad_prefix},
      {"N", "my snip", "x", bad_prefix},
      {"N", "ok", std::string(65'536, 'b'), ""},
      {"N", "ok", std::string(65'537, 'b'), bad_body},
      {"N", "ok", "", bad_body},
      {"N", "bad prefix", "", bad_prefix},  // the prefix message wins
      {" ", "bad prefix", "", "Snippet name must be 1\u2013200 characters."},
  };
  for (const auto& c : cases) {
    ServeAnswer r = save_snippet(c.name, c.prefix, c.body);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 200u) << c.prefix << ": " << r.body.substr(0, 200);
    } else {
      EXPECT_EQ(r.kind(), "invalid_input") << c.prefix;
      EXPECT_EQ(r.message(), c.message) << c.prefix;
    }
  }
  // The prefix is stored trimmed but the body is kept exactly, so a single space counts as a body
  // of 1 byte.
  ServeAnswer trimmed = save_snippet("T", " sel ", " ");
  EXPECT_EQ(trimmed.value.find("prefix")->as_string(), "sel");
  EXPECT_EQ(trimmed.value.find("body")->as_string(), " ");
}

TEST_F(ScriptsServeTest, SnippetsListByPrefixIgnoringAsciiCase) {
  for (const char* p : {"abe", "ABD", "abc"}) ASSERT_EQ(save_snippet("N", p, "x").status, 200u);
  ServeAnswer list = ipc("list_snippets", "{}");
  ASSERT_EQ(list.status, 200u) << list.body;
  std::vector<std::string> prefixes;
  for (const auto& s : list.value.items()) prefixes.push_back(s.find("prefix")->as_string());
  // Plain byte order would put "ABD" first, since capitals sort before small letters in ASCII;
  // ignoring case places it between "abc" and "abe", with its own spelling kept.
  EXPECT_EQ(prefixes, (std::vector<std::string>{"abc", "ABD", "abe"}));
  EXPECT_EQ(ipc("delete_snippet", R"({"id":"nope"})").body, "null");
}

}  // namespace

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::ElementsAre;
using zv::core::ErrorKind;
using zv::store::testing::RawDb;
using zv::testing::ErrorIs;
using zv::testing::IsOk;

ScriptDraft script(std::string name, std::string sql = "SELECT 1") {
  ScriptDraft d;
  d.name = std::move(name);
  d.sql = std::move(sql);
  return d;
}

class Scripts : public testing::StoreFixture {};

TEST_F(Scripts, TextLimitHoldsOnSaveAndUpdate) {
  const std::string max(kMaxScriptBytes, 'x');
  auto saved = store->save_script(script("Big", max));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->sql.size(), kMaxScriptBytes);
  EXPECT_THAT(store->save_script(script("Too big", max + "x")),
              ErrorIs(ErrorKind::invalid_input, "Scripts are limited to 1 MB."));
  EXPECT_THAT(store->update_script_sql(saved->id, max + "x", std::nullopt),
              ErrorIs(ErrorKind::invalid_input, "Scripts are limited to 1 MB."));
  EXPECT_THAT(store->save_script(script("   ")),
              ErrorIs(ErrorKind::invalid_input, "Script name must be 1\u2013200 characters."));
  ScriptDraft long_folder = script("F");
  long_folder.folder = std::string(201, 'f');
  EXPECT_THAT(store->save_script(long_folder),
              ErrorIs(ErrorKind::invalid_input, "Folder name must be 1\u2013200 characters."));
  EXPECT_EQ(store->list_scripts().value().size(), 1u);
}

TEST_F(Scripts, SaveCleansTagsAndFolderAndKeepsCreation) {
  ScriptDraft d = script(" Report ");
  d.id = "my-own-id";
  d.folder = "   ";
  d.tags = {" b ", "a", "b", "", std::string(41, 't'), "\u00e9t\u00e9"};
  auto first = store->save_script(d);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->id, "my-own-id");
  EXPECT_EQ(first->name, "Report");
  EXPECT_EQ(first->folder, std::nullopt);
  EXPECT_THAT(first->tags, ElementsAre("a", "b", "\u00e9t\u00e9"));
  EXPECT_EQ(first->created_at, clock);
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT tags FROM scripts"), "[\"a\",\"b\",\"\u00e9t\u00e9\"]");

  clock += 5;
  d.tags.clear();
  for (int i = 0; i < 25; ++i) d.tags.push_back(fmt::format("t{:02}", i));
  d.folder = " Reports ";
  auto second = store->save_script(d);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->created_at, clock - 5);
  EXPECT_EQ(second->updated_at, clock);
  EXPECT_EQ(second->folder, "Reports");
  ASSERT_EQ(second->tags.size(), 20u);
  EXPECT_EQ(second->tags.back(), "t19");

  raw.exec("UPDATE scripts SET tags = '{\"not\":\"a list\"}'");
  EXPECT_TRUE(store->list_scripts().value().at(0).tags.empty());
}

TEST_F(Scripts, OptimisticUpdate) {
  auto s = store->save_script(script("S", "v1"));
  ASSERT_THAT(s, IsOk());
  clock += 10;
  EXPECT_THAT(store->update_script_sql(s->id, "v2", std::string("v1")), IsOk());
  auto now = store->list_scripts().value().at(0);
  EXPECT_EQ(now.sql, "v2");
  EXPECT_EQ(now.updated_at, clock);

  auto stale = store->update_script_sql(s->id, "v3", std::string("v1"));
  ASSERT_THAT(stale, ErrorIs(ErrorKind::invalid_input, "The script changed outside this tab."));
  EXPECT_EQ(stale.error().code, "script_conflict");
  EXPECT_EQ(store->list_scripts().value().at(0).sql, "v2");

  EXPECT_THAT(store->update_script_sql(s->id, "v4", std::nullopt), IsOk());
  for (const std::optional<std::string>& base :
       {std::optional<std::string>(), std::optional<std::string>("v4")}) {
    EXPECT_THAT(store->update_script_sql("missing", "x", base),
                ErrorIs(ErrorKind::not_found, "The script no longer exists."));
  }
}

TEST_F(Scripts, ListPutsPinnedFirstThenNewest) {
  ScriptDraft pinned = script("Pinned");
  pinned.pinned = true;
  ASSERT_THAT(store->save_script(pinned), IsOk());
  clock += 1;
  ASSERT_THAT(store->save_script(script("Older")), IsOk());
  clock += 1;
  ASSERT_THAT(store->save_script(script("Newer")), IsOk());
  std::vector<std::string> names;
  const auto scripts = store->list_scripts().value();
  for (const auto& s : scripts) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("Pinned", "Newer", "Older"));
  EXPECT_THAT(store->delete_script("missing"), IsOk());
}

TEST_F(Scripts, SnippetRules) {
  const std::string forty(40, 'p');
  const struct {
    std::string prefix;
    std::string body;
    bool ok;
  } cases[] = {
      {forty, "x", true},
      {forty + "p", "x", false},
      {"  sel_ect-2  ", "x", true},
      {"caf\u00e9", "x", true},
      {"\u00e9t\u00e9", "x", true},
      {"sel_1-a", "x", true},
      // The limit is in bytes: 20 two-byte letters fit, 21 do not.
      {[] {
         std::string t;
         for (int i = 0; i < 20; ++i) t += "\u00e9";
         return t;
       }(),
       "x", true},
      {[] {
         std::string t;
         for (int i = 0; i < 21; ++i) t += "\u00e9";
         return t;
       }(),
       "x", false},
      {"sel.x", "x", false},
      {"two words", "x", false},
      {"a.b", "x", false},
      {"a/b", "x", false},
      {"", "x", false},
      {"ok", std::string(kMaxSnippetBodyBytes, 'b'), true},
      {"ok", std::string(kMaxSnippetBodyBytes + 1, 'b'), false},
      {"ok", "", false},
      {"ok", " ", true},
  };
  for (const auto& c : cases) {
    auto r = store->save_snippet(SnippetDraft{std::nullopt, "Name", c.prefix, c.body});
    EXPECT_EQ(r.has_value(), c.ok) << c.prefix << " / " << c.body.size();
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
    }
  }
  auto trimmed = store->save_snippet(SnippetDraft{std::nullopt, " N ", "  pre  ", " body "});
  ASSERT_THAT(trimmed, IsOk());
  EXPECT_EQ(trimmed->prefix, "pre");
  EXPECT_EQ(trimmed->body, " body ");
  EXPECT_THAT(store->save_snippet(SnippetDraft{std::nullopt, "N", "two words", "x"}),
              ErrorIs(ErrorKind::invalid_input,
                      "The prefix must be 1\u201340 letters, digits, `_` or `-`."));
  EXPECT_THAT(store->save_snippet(SnippetDraft{std::nullopt, "N", "ok", ""}),
              ErrorIs(ErrorKind::invalid_input, "A snippet body must be 1 byte to 64 KB."));
}

TEST_F(Scripts, SnippetsListByPrefixIgnoringCase) {
  ASSERT_THAT(store->save_snippet(SnippetDraft{std::nullopt, "Second", "abd", "x"}), IsOk());
  auto first = store->save_snippet(SnippetDraft{std::nullopt, "First", "Abc", "x"});
  ASSERT_THAT(first, IsOk());
  auto list = store->list_snippets().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].prefix, "Abc");
  ASSERT_THAT(store->save_snippet(SnippetDraft{first->id, "Renamed", "zzz", "y"}), IsOk());
  list = store->list_snippets().value();
  EXPECT_EQ(list[1].name, "Renamed");
  EXPECT_THAT(store->delete_snippet("missing"), IsOk());
}

// A delete between the write and the read-back must not turn a save that
// took place into a failure.
TEST_F(Scripts, SaveAndDeleteOfOneIdRacingNeverLoseTheAnswer) {
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    while (!done.load()) {
      (void)store->delete_script("raced");
      (void)store->delete_snippet("raced");
    }
  });
  ScriptDraft d = script("Raced");
  d.id = "raced";
  const SnippetDraft n{std::string("raced"), "Raced", "r", "x"};
  int failures = 0;
  std::string last;
  for (int i = 0; i < kRounds; ++i) {
    auto saved = store->save_script(d);
    if (!saved) {
      ++failures;
      last = saved.error().message;
    } else {
      EXPECT_EQ(saved->id, "raced");
    }
    auto kept = store->save_snippet(n);
    if (!kept) {
      ++failures;
      last = kept.error().message;
    }
  }
  done = true;
  deleter.join();
  EXPECT_EQ(failures, 0) << last;
}

}  // namespace
}  // namespace zv::store

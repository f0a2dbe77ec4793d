// The settings record as the query commands load it from the store.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands/query.h"
#include "app/runtime.h"
#include "app/state.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::app {
namespace {

using zv::testing::ErrorIs;
using zv::testing::IsOk;

// Bypasses the store's own saving code: records are put into the kv table through a raw handle on
// the same file, then read back with the settings callback that query_env builds from the App. A
// repeated field or an unknown value fails the whole load with a storage error, while a repeated
// key inside the key map is accepted.
TEST(StoredSettings, ARecordThatDoesNotReadIsRefusedWithTheStoreMessage) {
  store::testing::TempDir dir;
  auto opened = store::Store::open(dir.file("zorvantis.db"));
  ASSERT_THAT(opened, IsOk());
  std::shared_ptr<store::Store> st(std::move(*opened));
  AppState state(st, nullptr, nullptr);
  Runtime runtime(1, 1);
  App app;
  // The deleter does nothing because state lives on the stack; the shared_ptr only lends it to
  // App.
  app.state = std::shared_ptr<AppState>(&state, [](AppState*) {});
  app.runtime = &runtime;

  const struct {
    const char* stored;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"theme":"dark","row_limit":10,"theme":"light"})",
       "Local storage data is invalid: duplicate field `theme`"},
      {R"({"theme":"blue"})",
       "Local storage data is invalid: unknown variant `blue`, expected one of `dark`, `light`, "
       "`system`"},
      // Inside the key map a repeated key keeps its later value.
      {R"({"keymap":{"run":"Ctrl-R","run":"F5"}})", ""},
  };
  store::testing::RawDb raw(dir.file("zorvantis.db"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each round replaces the whole table, so the settings row is that round's record alone. The
    // JSON is spliced into a quoted SQL literal, so a case must not hold a single quote.
    raw.exec(std::string("DELETE FROM kv; INSERT INTO kv VALUES ('settings', '") + c.stored + "')");
    core::Result<Settings> s = query_env(app).settings();
    if (c.error.empty()) {
      ASSERT_THAT(s, IsOk());
      EXPECT_EQ(s->keymap.at("run"), "F5");
    } else {
      EXPECT_THAT(s, ErrorIs(core::ErrorKind::storage, c.error));
    }
  }
}

}  // namespace
}  // namespace zv::app

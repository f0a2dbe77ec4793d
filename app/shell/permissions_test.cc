/*
 * Checks the shell's permission rules as pure functions, with no window or display. One group
 * walks the operation table and the allow list built from it, then asks check_shell_access about
 * combinations of label, operation and page origin. The others cover the parts beneath that
 * decision: the label patterns, the test for the application's own page, and the wording sent back
 * on a refusal. Most cases sit in tables, and failure output names the row that broke.
 */
#include "app/shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/shell/window.h"

namespace zv::app::shell {
namespace {

// Pins the size of the table, so adding, removing or regranting an operation fails here until the
// numbers are changed on purpose. The area is the text before the colon: window:title counts
// towards window.
TEST(ShellAllowList, GrantsExactly105Of175OperationsIn13Areas) {
  std::set<std::string_view> areas;
  int granted = 0;
  for (const auto& op : shell_operations()) {
    areas.insert(op.name.substr(0, op.name.find(':')));
    // A bool adds 0 or 1, so the sum is the number of granted entries.
    granted += op.granted;
  }
  EXPECT_EQ(shell_operations().size(), 175u);
  EXPECT_EQ(granted, 105);
  EXPECT_EQ(areas.size(), 13u);
  EXPECT_EQ(ShellAllowList::build().size(), 105u);
}

// Crosses each label with each operation. An operation passes when it is on the list, the label
// fits and the page is the application's own; changing one of the three is enough for a refusal.
TEST(ShellAccess, LabelsTimesOperations) {
  const ShellAllowList list = ShellAllowList::build();
  const struct {
    std::string_view label;
    bool matches;
  } labels[] = {
      {"main", true},     {"window-x", true},  {"window-", true},  {"window-w-lx3k-1", true},
      {"Main", false},    {"mainx", false},    {"xmain", false},   {"window", false},
      {"windowx", false}, {"window_1", false}, {"xwindow-1", false}, {"", false},
  };
  const std::string_view allowed[] = {
      "dialog:open", "dialog:save", "window:title", "window:start_dragging", "window:toggle_maximize",
      "window:internal_toggle_maximize", "process:restart", "webview:create_webview_window",
      "webview:internal_toggle_devtools", "updater:check", "window-state:save_window_state", "app:version",
  };
  // These stay refused even for main and from the application's own page. The empty name at the
  // end must not slip through as a match.
  const std::string_view refused[] = {
      "dialog:message", "window:set_title", "window:close", "window:minimize", "window:maximize",
      "window:unmaximize", "window:set_position", "window:set_size", "window:start_resize_dragging",
      "process:exit", "window:create", "webview:create_webview", "webview:reparent", "webview:print",
      "webview:set_webview_zoom", "webview:clear_all_browsing_data", "app:set_app_theme",
      "fs:read_file", "clipboard-manager:read_text", "notification:notify", "shell:execute", "",
  };
  for (const auto& l : labels) {
    for (std::string_view op : allowed) {
      EXPECT_EQ(check_shell_access(list, RequestKind::shell_operation, op, l.label, true),
                l.matches ? Access::granted : Access::refused)
          << l.label << " " << op;
      // A page from anywhere else is refused in every window.
      EXPECT_EQ(check_shell_access(list, RequestKind::shell_operation, op, l.label, false), Access::refused);
    }
    for (std::string_view op : refused) {
      EXPECT_EQ(check_shell_access(list, RequestKind::shell_operation, op, l.label, true), Access::refused)
          << l.label << " " << op;
    }
    // The program's own commands pass from the application's pages whatever the label.
    EXPECT_EQ(check_shell_access(list, RequestKind::command, "run_sql", l.label, true), Access::granted);
    EXPECT_EQ(check_shell_access(list, RequestKind::command, "run_sql", l.label, false), Access::refused);
  }
}

// A pattern has to cover the label from first to last character, with * standing for zero or more.
// So a*b takes ab but not axxbc, and a*a refuses a single a because its two literals cannot share
// one character.
TEST(WindowPattern, MatchesTheWholeLabel) {
  const struct {
    std::string_view pattern, label;
    bool matches;
  } cases[] = {
      {"main", "main", true},   {"main", "Main", false},     {"main", "main ", false}, {"main", "", false},
      {"window-*", "window-", true}, {"window-*", "window-abc", true}, {"window-*", "xwindow-a", false},
      {"*", "", true},          {"*", "anything", true},     {"", "", true},           {"", "a", false},
      {"a*b", "ab", true},      {"a*b", "axxb", true},       {"a*b", "axxbc", false},  {"a*a", "a", false},
      {"*-x", "w-x", true},     {"*-x", "w-xy", false},      {"a*b*c", "abbc", true},  {"a*b*c", "acb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

// A name of a million characters is cut to its first 160 plus an ellipsis, which keeps the reply
// short whatever the page sent.
TEST(RefusalMessage, QuotesLongNamesAsExcerpts) {
  const std::string huge(1'000'000, 'o');
  const std::string cut = std::string(160, 'o') + "\u2026";
  const struct {
    RequestKind kind;
    std::string name, want;
  } cases[] = {
      {RequestKind::command, "run_sql", "Command run_sql is not allowed from this page."},
      {RequestKind::command, huge, "Command " + cut + " is not allowed from this page."},
      {RequestKind::shell_operation, huge, "Shell operation " + cut + " is not allowed in this window."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_message(c.kind, c.name), c.want) << c.name.substr(0, 20);
}

TEST(OwnPage, OriginAndViewAddressMustBothBeTheApp) {
  const struct {
    std::string_view origin, address;
    bool own;
  } cases[] = {
      {"zv://app", "zv://app/", true},          {"zv://app", "zv://app/settings?x", true},
      {"zv://app", "zv://app", true},           {"", "zv://app/", false},
      {"null", "zv://app/", false},             {"http://127.0.0.1", "zv://app/", false},
      {"zv://app", "http://evil.test/", false}, {"zv://app", "zv://application/", false},
      {"zv://apps", "zv://app/", false},        {"zv://app", "about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.origin, c.address), c.own) << c.origin << " " << c.address;
}

}  // namespace
}  // namespace zv::app::shell

/*
 * Decides whether a page's request may go ahead, from a constant table of operations and a small
 * matcher for window labels. The table is turned into a map holding the granted operations only,
 * so a refused name and an unknown one look the same: no entry. A check on a shell operation then
 * needs a grant that fits both the page and the window label, while a program command depends on
 * the page alone. Whatever finds no match is refused, and a separate function words the refusal
 * for the page.
 */
#include "app/shell/permissions.h"

#include <fmt/format.h>

#include "core/text.h"

namespace zv::app::shell {
namespace {

constexpr bool G = true;   // granted to "main" and "window-*"
constexpr bool R = false;  // refused everywhere

// The second field is what decides: a row marked R stays in the catalogue but never reaches the
// allow list. Row order has no effect on a check, because lookups go by name. Names must match the
// request exactly, letter case included.
constexpr ShellOperation kOperations[] = {
    // application
    {"app:name", G}, {"app:version", G}, {"app:identifier", G}, {"app:bundle_type", G},
    {"app:shell_version", G}, {"app:supports_multiple_windows", G}, {"app:register_listener", G},
    {"app:remove_listener", G}, {"app:hide", R}, {"app:show", R}, {"app:default_window_icon", R},
    {"app:fetch_data_store_identifiers", R}, {"app:remove_data_store", R}, {"app:set_app_theme", R},
    {"app:set_dock_visibility", R},
    // events
    {"event:listen", G}, {"event:unlisten", G}, {"event:emit", G}, {"event:emit_to", G},
    // images
    {"image:new", G}, {"image:from_bytes", G}, {"image:from_path", G}, {"image:rgba", G}, {"image:size", G},
    // menus
    {"menu:new", G}, {"menu:append", G}, {"menu:prepend", G}, {"menu:insert", G}, {"menu:remove", G},
    {"menu:remove_at", G}, {"menu:items", G}, {"menu:get", G}, {"menu:popup", G}, {"menu:create_default", G},
    {"menu:set_as_app_menu", G}, {"menu:set_as_window_menu", G}, {"menu:set_as_windows_menu", G},
    {"menu:set_as_help_menu", G}, {"menu:text", G}, {"menu:set_text", G}, {"menu:is_enabled", G},
    {"menu:set_enabled", G}, {"menu:is_checked", G}, {"menu:set_checked", G}, {"menu:set_accelerator", G},
    {"menu:set_icon", G},
    // paths
    {"path:resolve_directory", G}, {"path:resolve", G}, {"path:normalize", G}, {"path:join", G},
    {"path:dirname", G}, {"path:extname", G}, {"path:basename", G}, {"path:is_absolute", G},
    // resources
    {"resources:close", G},
    // tray
    {"tray:new", G}, {"tray:get_by_id", G}, {"tray:remove_by_id", G}, {"tray:set_icon", G}, {"tray:set_menu", G},
    {"tray:set_tooltip", G}, {"tray:set_title", G}, {"tray:set_visible", G}, {"tray:set_temp_dir_path", G},
    {"tray:set_icon_as_template", G}, {"tray:set_icon_with_as_template", G},
    {"tray:set_show_menu_on_left_click", G},
    // webviews
    {"webview:create_webview_window", G}, {"webview:get_all_webviews", G}, {"webview:webview_position", G},
    {"webview:webview_size", G}, {"webview:internal_toggle_devtools", G}, {"webview:create_webview", R},
    {"webview:reparent", R}, {"webview:webview_close", R}, {"webview:webview_hide", R}, {"webview:webview_show", R},
    {"webview:set_webview_position", R}, {"webview:set_webview_size", R}, {"webview:set_webview_focus", R},
    {"webview:set_webview_zoom", R}, {"webview:set_webview_background_color", R},
    {"webview:set_webview_auto_resize", R}, {"webview:clear_all_browsing_data", R}, {"webview:print", R},
    // windows
    {"window:get_all_windows", G}, {"window:scale_factor", G}, {"window:inner_position", G},
    {"window:outer_position", G}, {"window:inner_size", G}, {"window:outer_size", G}, {"window:is_fullscreen", G},
    {"window:is_minimized", G}, {"window:is_maximized", G}, {"window:is_focused", G}, {"window:is_decorated", G},
    {"window:is_resizable", G}, {"window:is_maximizable", G}, {"window:is_minimizable", G},
    {"window:is_closable", G}, {"window:is_visible", G}, {"window:is_enabled", G}, {"window:is_always_on_top", G},
    {"window:title", G}, {"window:theme", G}, {"window:current_monitor", G}, {"window:primary_monitor", G},
    {"window:monitor_from_point", G}, {"window:available_monitors", G}, {"window:cursor_position", G},
    {"window:activity_name", G}, {"window:scene_identifier", G}, {"window:toggle_maximize", G},
    {"window:internal_toggle_maximize", G}, {"window:start_dragging", G},
    {"window:create", R}, {"window:close", R}, {"window:destroy", R}, {"window:show", R}, {"window:hide", R},
    {"window:center", R}, {"window:maximize", R}, {"window:unmaximize", R}, {"window:minimize", R},
    {"window:unminimize", R}, {"window:set_title", R}, {"window:set_size", R}, {"window:set_min_size", R},
    {"window:set_max_size", R}, {"window:set_size_constraints", R}, {"window:set_position", R},
    {"window:set_icon", R}, {"window:set_theme", R}, {"window:set_background_color", R},
    {"window:set_decorations", R}, {"window:set_shadow", R}, {"window:set_effects", R},
    {"window:set_title_bar_style", R}, {"window:set_progress_bar", R}, {"window:set_overlay_icon", R},
    {"window:set_badge_count", R}, {"window:set_badge_label", R}, {"window:set_resizable", R},
    {"window:set_maximizable", R}, {"window:set_minimizable", R}, {"window:set_closable", R},
    {"window:set_enabled", R}, {"window:set_focusable", R}, {"window:set_fullscreen", R},
    {"window:set_simple_fullscreen", R}, {"window:set_always_on_top", R}, {"window:set_always_on_bottom", R},
    {"window:set_visible_on_all_workspaces", R}, {"window:set_skip_taskbar", R},
    {"window:set_content_protected", R}, {"window:set_focus", R}, {"window:request_user_attention", R},
    {"window:set_cursor_grab", R}, {"window:set_cursor_visible", R}, {"window:set_cursor_icon", R},
    {"window:set_cursor_position", R}, {"window:set_ignore_cursor_events", R},
    {"window:start_resize_dragging", R},
    // dialogs
    {"dialog:open", G}, {"dialog:save", G}, {"dialog:message", R},
    // process
    {"process:restart", G}, {"process:exit", R},
    // updater
    {"updater:check", G}, {"updater:download", G}, {"updater:install", G}, {"updater:download_and_install", G},
    // window state
    {"window-state:filename", G}, {"window-state:save_window_state", G}, {"window-state:restore_state", G},
};

}  // namespace

// Cuts the pattern at each '*' and keeps the literal text between as owned copies, so the argument
// need not outlive the call. The two flags record whether the ends are open. For example,
// "window-*" gives one piece, "window-", with only the trailing flag set, and "a*b" gives "a" and
// "b" with neither.
WindowPattern::WindowPattern(std::string_view pattern) : text_(pattern) {
  leading_star_ = !pattern.empty() && pattern.front() == '*';
  trailing_star_ = !pattern.empty() && pattern.back() == '*';
  std::size_t start = 0;
  // Runs one step past the last character so that a literal at the end is stored too; the size
  // test comes first, so that step reads no character.
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i == pattern.size() || pattern[i] == '*') {
      // Skips empty pieces, so "**" acts like "*" and a star at either end adds nothing to the
      // list.
      if (i > start) pieces_.emplace_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
}

// Tests the whole label without backtracking. An end of the pattern without a star is anchored to
// that end of the label; other pieces are searched for from left to right. pos is the end of the
// text already used, so pieces cannot overlap.
bool WindowPattern::matches(std::string_view label) const {
  // No pieces means the pattern was either all stars, which matches any label, or empty, which
  // matches only the empty label.
  if (pieces_.empty()) return leading_star_ || label.empty();
  // A greedy left-to-right search is exact for '*'-only patterns: each
  // piece taken at its earliest place leaves the most room for the rest.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& piece = pieces_[i];
    bool first = i == 0;
    bool last = i + 1 == pieces_.size();
    if (first && !leading_star_) {
      // substr clamps, so a label shorter than the piece compares unequal and is refused here.
      if (label.substr(0, piece.size()) != piece) return false;
      pos = piece.size();
      // A pattern without stars must use up the label: "main" accepts "main", but "main2" fails
      // because pos is 4 and the length is 5.
      if (last && !trailing_star_) return pos == label.size();
      continue;
    }
    // The last piece must sit at the very end, so it is compared there instead of searched for; an
    // earlier occurrence would leave text over.
    if (last && !trailing_star_) {
      // The length test does two jobs. It keeps the subtraction from wrapping below zero, and it
      // stops the last piece from reusing matched text: "ab*bc" refuses "abc", since 2 + 2 is more
      // than 3.
      return label.size() >= pos + piece.size() && label.substr(label.size() - piece.size()) == piece;
    }
    std::size_t found = label.find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  // Reached only when the pattern ends in a star, so whatever follows pos is accepted, even
  // nothing: "window-*" matches "window-" itself.
  return true;
}

// The view covers constant static data, refused rows included, and stays valid for the whole run.
std::span<const ShellOperation> shell_operations() { return kOperations; }

// Makes one grant per granted row. own_pages_only keeps its default of true, so no grant built
// here helps a foreign page. Operations that are not granted get no empty entry, which lets a
// missing entry mean refusal.
ShellAllowList ShellAllowList::build() {
  ShellAllowList list;
  for (const auto& op : kOperations) {
    if (!op.granted) continue;
    ShellGrant grant;
    grant.windows = {WindowPattern("main"), WindowPattern("window-*")};
    // Appends instead of assigning, so a name listed twice would hold two grants under one key,
    // and size() counts names, not grants.
    list.entries_[std::string(op.name)].push_back(std::move(grant));
  }
  return list;
}

// The map is keyed by std::string, so the lookup makes a temporary copy of the name. The pointer
// refers into the list and must not be used after the list is gone.
const std::vector<ShellGrant>* ShellAllowList::grants(std::string_view operation) const {
  auto it = entries_.find(std::string(operation));
  return it == entries_.end() ? nullptr : &it->second;
}

// Access needs one pattern of one applicable grant to match. From the application's own page,
// "window:title" passes for the label "window-2" but not for "settings", and "window:close" is
// refused for any label because it has no entry.
Access check_shell_access(const ShellAllowList& list, RequestKind kind, std::string_view name,
                          std::string_view window_label, bool own_page) {
  // For commands neither the name nor the window label is looked at, so an unknown command is
  // granted here as well; this check does not tell whether a command exists.
  if (kind == RequestKind::command) {
    // Commands declare no permission entries, so from a foreign page they find none.
    return own_page ? Access::granted : Access::refused;
  }
  const auto* grants = list.grants(name);
  if (!grants) return Access::refused;
  for (const ShellGrant& g : *grants) {
    // Skips this grant rather than refusing outright, so a later grant open to other pages could
    // still apply.
    if (g.own_pages_only && !own_page) continue;
    for (const WindowPattern& p : g.windows) {
      if (p.matches(window_label)) return Access::granted;
    }
  }
  return Access::refused;
}

// Words the refusal by what decided it: commands depend on the page, shell operations on the
// window too. It makes no decision itself, so call it only after a refusal.
std::string refusal_message(RequestKind kind, std::string_view name) {
  // The name comes from the page's request address, which can be of any length.
  const std::string shown = core::message_excerpt(name);
  if (kind == RequestKind::command) {
    return fmt::format("Command {} is not allowed from this page.", shown);
  }
  return fmt::format("Shell operation {} is not allowed in this window.", shown);
}

}  // namespace zv::app::shell

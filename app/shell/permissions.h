#pragma once

// Which shell operations a page may ask for, by window label. The list is
// fixed at build time: one grant, to the windows "main" and "window-*" and the
// application's own pages, on 105 of the shell's 175 operations. The
// program's own commands need no grant from the application's own pages.

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::app::shell {

/// A whole-label pattern: '*' matches any run of characters (the empty one
/// too), every other character only itself, case-sensitively.
class WindowPattern {
 public:
  /// Splits the pattern into its literal pieces once.
  explicit WindowPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literals between '*'s
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

struct ShellGrant {
  bool own_pages_only = true;
  std::vector<WindowPattern> windows;
};

/// One operation of the shell's catalogue: "area:operation".
struct ShellOperation {
  std::string_view name;
  bool granted;
};

/// All 175 operations of the shell's 13 areas, granted or not.
std::span<const ShellOperation> shell_operations();

class ShellAllowList {
 public:
  /// The built-in list: every granted operation of `shell_operations()`.
  static ShellAllowList build();

  /// nullptr when the operation has no entry.
  const std::vector<ShellGrant>* grants(std::string_view operation) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, std::vector<ShellGrant>> entries_;
};

/// What a page asks for: one of the program's own commands or a shell operation.
enum class RequestKind : unsigned char { command, shell_operation };

enum class Access : unsigned char { granted, refused };

/// The program's own commands pass from the application's own pages; a shell
/// operation passes when a grant applies to the page and the requesting
/// window's label. Everything else is refused.
Access check_shell_access(const ShellAllowList& list, RequestKind kind, std::string_view name,
                          std::string_view window_label, bool own_page);

/// The refusal text sent to the page.
std::string refusal_message(RequestKind kind, std::string_view name);

}  // namespace zv::app::shell

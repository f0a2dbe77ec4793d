/*
 * Turns the text of one shell statement into a ShellStatement variant. parse_shell_statement trims
 * the text, reads the first word through a LiteralCursor and branches on it; `db` hands the same
 * cursor to parse_db_chain, which pulls links from read_segment until none is left. The cursor is
 * the shared state: each helper continues where the last one stopped, and error_here reports from
 * that point. Names and arguments are checked for shape only, so an unknown method still parses.
 */
#include "engines/mongodb/shell.h"

#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "engines/mongodb/literal.h"
#include "engines/mongodb/literal_internal.h"

namespace zv::engines::mongodb {

using core::Result;

namespace {

constexpr std::string_view kStartHere =
    "Statements start with `db.`, `show` or `use`, e.g. db.orders.find({ status: 'paid' }).";
constexpr std::string_view kNameOneDatabase = "Name one database: `use app`.";
constexpr std::string_view kShowWhat = "Use `show dbs` or `show collections`.";
constexpr std::string_view kOneStatement = "Unexpected text. Run one statement at a time.";
constexpr std::string_view kNeedMethod =
    "Expected a collection and a method, e.g. db.orders.find().";

// Folds only A-Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decodes whole code points because a non-ASCII space spans several bytes. The loop ends only if
// decode_utf8 gives a length of at least 1.
bool has_unicode_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    auto d = internal::decode_utf8(s, pos);
    if (core::is_unicode_space(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

std::string_view normalise(std::string_view text) {
  text = core::trim_unicode_space(text);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  // The second trim is for input such as `use app ;`, where dropping the `;` exposes another
  // blank.
  return core::trim_unicode_space(text);
}

/// One `.name`, `['name']` or `.name(args)` link of a chain.
struct Segment {
  std::string name;
  // Tells `.find` from `.find()`: both have empty `args`, but only the second is a call.
  bool call = false;
  std::vector<Value> args;
};

/// The next segment, or nullopt at the end of the chain (blanks before it are consumed).
Result<std::optional<Segment>> read_segment(LiteralCursor& cur) {
  Segment seg;
  // The bracket form returns with `call` still false, so `db['find']()` yields a plain name and
  // the `(` after it ends the chain.
  if (cur.eat_char('[')) {
    cur.skip_blanks();
    // Checked here so that the position is that of the unquoted text itself.
    const char q = cur.at_end() ? '\0' : cur.text()[cur.pos()];
    if (q != '"' && q != '\'' && q != '`') return cur.error_here("Expected a string.");
    ZV_ASSIGN_OR_RETURN(seg.name, cur.read_quoted_string());
    if (!cur.eat_char(']')) return cur.error_here("Expected `]` here.");
    return std::optional<Segment>(std::move(seg));
  }
  // Any other character also ends the chain without an error here; the caller's at_end() check
  // later rejects leftover text.
  if (!cur.eat_char('.')) return std::optional<Segment>();
  auto name = cur.read_name();
  if (!name) {
    cur.skip_blanks();
    return cur.error_here("Expected a name after `.`.");
  }
  seg.name = std::string(*name);
  if (!cur.eat_char('(')) return std::optional<Segment>(std::move(seg));
  seg.call = true;
  // Testing for `)` before each value admits both `f()` and a trailing comma, as in `f(1,)`.
  while (!cur.eat_char(')')) {
    ZV_ASSIGN_OR_RETURN(Value v, cur.parse_value(0));
    seg.args.push_back(std::move(v));
    if (cur.eat_char(',')) continue;
    if (cur.eat_char(')')) break;
    return cur.error_here("Expected `)` here.");
  }
  return std::optional<Segment>(std::move(seg));
}

/// The one string argument of getCollection() / getSiblingDB().
Result<std::string> one_name(const LiteralCursor& cur, const Segment& seg) {
  // The count is tested first, so args[0] is never read from an empty list.
  if (seg.args.size() != 1 || seg.args[0].type() != BSON_TYPE_UTF8) {
    return cur.error_here(fmt::format("{}() takes one name in quotes.", seg.name));
  }
  const auto& s = seg.args[0].get().value.v_utf8;
  return std::string(s.str, s.len);
}

// Links before the first ordinary call build the target, later ones fill `chain`. For example,
// db.getSiblingDB('x').orders.old.find({}).limit(5) gives database "x", collection "orders.old",
// method find and a chain holding limit.
Result<ShellStatement> parse_db_chain(LiteralCursor& cur) {
  DbCall call;
  bool have_method = false;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<Segment> seg, read_segment(cur));
    if (!seg) break;
    // Comes before the accessor tests, so after the method even getCollection() is stored as an
    // ordinary call.
    if (have_method) {
      if (!seg->call) {
        std::string name = core::message_excerpt(seg->name);
        return cur.error_here(fmt::format("`.{0}` must be called, e.g. .{0}().", name));
      }
      call.chain.push_back(ShellCall{std::move(seg->name), std::move(seg->args)});
      continue;
    }
    if (!seg->call) {
      if (call.collection) {
        *call.collection += '.';
        *call.collection += seg->name;
      } else {
        call.collection = std::move(seg->name);
      }
    } else if (!call.collection && seg->name == "getCollection") {
      ZV_ASSIGN_OR_RETURN(call.collection, one_name(cur, *seg));
    } else if (!call.collection && seg->name == "getSiblingDB") {
      ZV_ASSIGN_OR_RETURN(call.database, one_name(cur, *seg));
    } else {
      call.method = ShellCall{std::move(seg->name), std::move(seg->args)};
      have_method = true;
    }
  }
  if (!have_method) return cur.error_here(kNeedMethod);
  return ShellStatement(std::move(call));
}

}  // namespace

// The quotes need not pair up: `'app"` gives app, and a text of quotes alone gives an empty
// string. Quotes inside the text stay.
std::string trim_quotes(std::string_view text) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return std::string(text);
}

Result<ShellStatement> parse_shell_statement(std::string_view raw) {
  const std::string_view text = normalise(raw);
  LiteralCursor cur(text);
  cur.skip_blanks();
  auto first = cur.read_name();
  if (!first) return cur.error_here(kStartHere);

  // Every branch below either returns or overwrites this default value.
  ShellStatement out;
  if (*first == "db") {
    ZV_ASSIGN_OR_RETURN(out, parse_db_chain(cur));
  } else if (*first == "use") {
    // `use` takes the raw remainder instead of a parsed name. White space is looked for before
    // unquoting, so `use 'my app'` is refused despite its quotes. It returns directly because the
    // cursor still stands before the name and would fail the at_end() check below.
    cur.skip_blanks();
    std::string_view rest = core::trim_unicode_space(text.substr(cur.pos()));
    std::string name = trim_quotes(rest);
    // A name made only of quotes would leave an empty database name, which no
    // server accepts; it is refused here like a missing name.
    if (rest.empty() || has_unicode_space(rest) || name.empty())
      return cur.error_here(kNameOneDatabase);
    return ShellStatement(UseStatement{std::move(name)});
  } else if (*first == "show") {
    auto target = cur.read_name();
    if (!target) {
      cur.skip_blanks();
      return cur.error_here(kShowWhat);
    }
    if (*target == "dbs" || *target == "databases") {
      out = ShowStatement{"dbs"};
    } else if (*target == "collections" || *target == "tables") {
      out = ShowStatement{"collections"};
    } else {
      // The cursor has already passed the unknown word, so the error is placed at the start of the
      // statement instead.
      return syntax_error_at(text, 0, kShowWhat);
    }
  } else if (ascii_iequals(*first, "begin")) {
    out = BeginStatement{};
  } else if (ascii_iequals(*first, "commit")) {
    out = CommitStatement{};
  } else if (ascii_iequals(*first, "rollback")) {
    out = RollbackStatement{};
  } else {
    return syntax_error_at(
        text, 0,
        fmt::format("`{}` is not supported here. Start with `db.`, `show` or `use`.",
                    core::message_excerpt(*first)));
  }
  cur.skip_blanks();
  // Catches what a branch left unread, such as `begin now` or a second statement after a finished
  // `db` chain.
  if (!cur.at_end()) return cur.error_here(kOneStatement);
  return out;
}

}  // namespace zv::engines::mongodb

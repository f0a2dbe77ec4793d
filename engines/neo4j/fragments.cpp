/*
 * Turns filter, projection and sort texts into one Cypher find statement. cypher_find_statement
 * chooses the MATCH pattern first, then runs each non-empty fragment through check_cypher_fragment
 * before writing it out, and the first failure ends the build with an error. Lists and sort
 * directions are read from lexer tokens, not raw characters, so a comma inside a string does not
 * split an item. The functions share no state and depend on their arguments alone.
 */
#include "engines/neo4j/fragments.h"

#include <fmt/format.h>

#include <array>

#include "core/sql/lexer.h"
#include "core/text.h"
#include "engines/neo4j/statements.h"

namespace zv::engines::neo4j {
namespace {

using core::Error;
using core::Token;
using core::TokenKind;

// INSERT is GQL's word for CREATE, which Cypher accepts as well.
constexpr std::array<std::string_view, 25> kClauseWords = {
    "CREATE", "MERGE",    "SET",    "DELETE", "DETACH", "REMOVE", "CALL",  "LOAD", "FOREACH",
    "UNION",  "RETURN",   "WITH",   "MATCH",  "UNWIND", "USE",    "YIELD", "SHOW", "TERMINATE",
    "DROP",   "OPTIONAL", "FINISH", "SKIP",   "LIMIT",  "ORDER",  "INSERT"};

// Folds ASCII letters only and compares other bytes exactly, so the result does not depend on the
// locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// With whitespace gone, the neighbours of a token are its syntactic neighbours: "n . set" reads
// like "n.set". Comments stay in, because the fragment check has to see them. Tokens are offsets,
// so they must be read against the same `text`.
std::vector<Token> significant(std::string_view text) {
  std::vector<Token> out;
  for (const Token& t : core::tokenize_sql(text, core::SqlFlavor::cypher))
    if (t.kind != TokenKind::Whitespace) out.push_back(t);
  return out;
}

// The sort example is the default, so a part name other than "filter" or "projection" gets it too.
Error fragment_error(std::string_view part) {
  std::string_view example = "n.name DESC";
  if (part == "filter") example = "n.age > 30 AND n.name STARTS WITH 'A'";
  if (part == "projection") example = "n.name, n.age";
  return Error::invalid_input(fmt::format(
      "The {} must be a single expression such as {}, without clauses or `;`.", part, example));
}

// A letter or digit (any non-ASCII character counts as one) or "_".
bool identifier_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

// Both patterns bind the match to `n`, so the rest of the statement is the same for nodes and
// relationships.
core::Result<std::string> cypher_match_clause(const core::ObjectRef& object) {
  if (object.kind == core::ObjectKind::table)
    return "MATCH (n:" + cypher_quote_if_needed(object.name) + ")";
  if (object.kind == core::ObjectKind::view)
    return "MATCH (a)-[n:" + cypher_quote_if_needed(object.name) + "]->(b)";
  return Error::invalid_input("Choose a label or relationship type.");
}

core::Status check_cypher_fragment(std::string_view fragment, std::string_view part) {
  // The line break is a sentinel: a string, a name or a comment left open
  // runs to the end and takes it in.
  const std::string text = std::string(fragment) + "\n";
  const std::vector<Token> tokens = significant(text);
  std::vector<char> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const std::string_view s = core::token_text(text, t);
    if (t.kind == TokenKind::Comment || t.kind == TokenKind::Semicolon) return fragment_error(part);
    // Trailing whitespace is not among the tokens, so a token that reaches the end has swallowed
    // the sentinel: in "n.a = 'open" the string takes in the line break.
    if (t.end == text.size()) return fragment_error(part);
    if (t.kind == TokenKind::Word) {
      bool clause = false;
      for (std::string_view w : kClauseWords) clause = clause || equals_ascii_nocase(s, w);
      // A clause word is harmless as a name: after "." it is a property (n.set), before ":" a map
      // key ({delete: 1}).
      const bool property = i > 0 && core::token_text(text, tokens[i - 1]) == ".";
      const bool key = i + 1 < tokens.size() && core::token_text(text, tokens[i + 1]) == ":";
      if (clause && !property && !key) return fragment_error(part);
      continue;
    }
    // Brackets inside a string or a quoted name are text and must not reach the stack.
    if (t.kind == TokenKind::StringLiteral || t.kind == TokenKind::QuotedIdent) continue;
    for (char c : s) {
      if (c == '(' || c == '[' || c == '{') open.push_back(c);
      if (c == ')' || c == ']' || c == '}') {
        const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
        // Counting would not be enough: "n.a = 1) OR (true" has one bracket of each kind, but its
        // ")" meets an empty stack and is refused. Left in, it would close the parenthesis that
        // the find statement puts around the filter.
        if (open.empty() || open.back() != want) return fragment_error(part);
        open.pop_back();
      }
    }
  }
  if (!open.empty()) return fragment_error(part);
  return {};
}

// A comma splits only at depth 0, so "n.a, [1, 2], f(x, 'a,b')" gives three items. Brackets are
// expected to balance, which check_cypher_fragment establishes beforehand in the find statement;
// an unclosed one would keep later commas from splitting.
std::vector<std::string> split_cypher_list(std::string_view text) {
  std::vector<std::string> items;
  int depth = 0;
  std::size_t from = 0;
  auto take = [&](std::size_t to) {
    const std::string_view item = core::trim_unicode_space(text.substr(from, to - from));
    if (!item.empty()) items.emplace_back(item);
  };
  for (const Token& t : core::tokenize_sql(text, core::SqlFlavor::cypher)) {
    const std::string_view s = core::token_text(text, t);
    if (t.kind == TokenKind::OpenParen || s == "[" || s == "{") ++depth;
    if (t.kind == TokenKind::CloseParen || s == "]" || s == "}") --depth;
    if (s == "," && depth == 0) {
      take(t.start);
      from = t.end;
    }
  }
  // The last item has no comma after it and is taken here; after a trailing comma it is empty and
  // dropped.
  take(text.size());
  return items;
}

std::vector<SortItem> cypher_sort_items(std::string_view sort) {
  std::vector<SortItem> out;
  for (const std::string& item : split_cypher_list(sort)) {
    const std::vector<Token> tokens = significant(item);
    SortItem sorted{item, false};
    if (!tokens.empty() && tokens.back().kind == TokenKind::Word) {
      const std::string_view last = core::token_text(item, tokens.back());
      const bool desc =
          equals_ascii_nocase(last, "DESC") || equals_ascii_nocase(last, "DESCENDING");
      if (desc || equals_ascii_nocase(last, "ASC") || equals_ascii_nocase(last, "ASCENDING")) {
        // Token offsets count from the start of `item`, so the cut must be made in `item` as well.
        sorted.expression = std::string(
            core::trim_unicode_space(std::string_view(item).substr(0, tokens.back().start)));
        sorted.descending = desc;
      }
    }
    out.push_back(std::move(sorted));
  }
  return out;
}

// `skip`, `limit` and `condition` are written as given, without the fragment check, so they must
// come from the program: numbers, or parameters such as $skip. With a `limit`, `skip` must not be
// empty, since both are then written.
core::Result<std::string> cypher_find_statement(const core::FindRequest& request,
                                                std::string_view skip, std::string_view limit,
                                                std::string_view condition, bool sort_key) {
  ZV_ASSIGN_OR_RETURN(std::string out, cypher_match_clause(request.object));
  const std::string_view filter = core::trim_unicode_space(request.filter);
  if (!filter.empty()) ZV_TRY(check_cypher_fragment(filter, "filter"));
  // The parentheses keep an OR in either part from regrouping: a OR b joined to c must read (a OR
  // b) AND (c).
  if (!condition.empty() && !filter.empty())
    out += fmt::format(" WHERE ({}) AND ({})", filter, condition);
  else if (!condition.empty())
    out += fmt::format(" WHERE {}", condition);
  else if (!filter.empty())
    out += fmt::format(" WHERE {}", filter);

  std::string document = "n";
  const std::string_view projection = core::trim_unicode_space(request.projection);
  if (!projection.empty()) {
    ZV_TRY(check_cypher_fragment(projection, "projection"));
    document = "{";
    bool first = true;
    for (const std::string& item : split_cypher_list(projection)) {
      std::string key = item;
      // A plain "n.name" is keyed by its property, giving {name: n.name}. In "size(n.tags)" the
      // text before the dot is "size(n", no identifier, so the whole expression becomes the quoted
      // key.
      if (const auto dot = item.rfind('.'); dot != std::string::npos && dot > 0) {
        const std::string_view before = std::string_view(item).substr(0, dot);
        const std::string_view after = std::string_view(item).substr(dot + 1);
        if (identifier_text(before) && identifier_text(after)) key = std::string(after);
      }
      if (!first) document += ", ";
      first = false;
      document += cypher_quote_if_needed(key) + ": " + item;
    }
    document += "}";
  }
  out += " RETURN elementId(n) AS id, " + document + " AS doc";

  const std::string_view sort = core::trim_unicode_space(request.sort);
  if (!sort.empty()) {
    ZV_TRY(check_cypher_fragment(sort, "sort"));
    // The sort expressions are returned as one list, without their directions, in the order they
    // sort by.
    if (sort_key) {
      std::string keys;
      for (const SortItem& item : cypher_sort_items(sort)) {
        if (!keys.empty()) keys += ", ";
        keys += item.expression;
      }
      out += ", [" + keys + "] AS sort_key";
    }
    // elementId(n) breaks ties, so rows with equal sort keys keep a definite order from one page
    // to the next. The sort text goes in whole, directions included.
    out += fmt::format(" ORDER BY {}, elementId(n)", sort);
  }
  // No limit reads every document from the skip on.
  if (!limit.empty())
    out += fmt::format(" SKIP {} LIMIT {}", skip, limit);
  else if (!skip.empty() && skip != "0")
    out += fmt::format(" SKIP {}", skip);
  return out;
}

// The terms are joined by OR without outer parentheses, so a caller that combines the result with
// AND must add them.
std::string cypher_type_test(std::string_view expression, const std::vector<std::string>& types) {
  if (types.empty()) return "false";
  std::string out;
  for (const std::string& type : types) {
    if (!out.empty()) out += " OR ";
    out += fmt::format("{} IS :: {} NOT NULL", expression, type);
  }
  return out;
}

}  // namespace zv::engines::neo4j

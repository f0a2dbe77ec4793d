/*
 * Re-flows SQL text by walking its tokens and writing them out again with new white space between
 * them. The Formatter constructor tokenizes the text and drops the white space; run() then hands
 * each position to step(), which writes a token or phrase and returns the index of the next one to
 * handle. The methods share the output string, the parenthesis depth and a flag for a fresh line,
 * so tokens must be handled strictly in order.
 */
#include "core/sql/format.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/sql/lexer.h"
#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;

// Words outside this list keep the case they were typed in. The size must follow the list: too
// many entries fail to compile, too few leave empty views at the end.
constexpr std::array<std::string_view, 86> kKeywords = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "BEGIN", "BETWEEN", "BY", "CASE", "CAST", "COLUMN",
    "COMMIT", "CONFLICT", "CONSTRAINT", "CREATE", "CROSS", "DEFAULT", "DELETE", "DESC", "DISTINCT", "DO", "DROP",
    "ELSE", "END", "EXCEPT", "EXISTS", "FALSE", "FETCH", "FOR", "FOREIGN", "FROM", "FULL", "GROUP", "HAVING",
    "ILIKE", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTERVAL", "INTO", "IS", "JOIN", "KEY", "LATERAL",
    "LEFT", "LIKE", "LIMIT", "NATURAL", "NOT", "NOTHING", "NULL", "NULLS", "OFFSET", "ON", "OR", "ORDER",
    "OUTER", "OVER", "PARTITION", "PRIMARY", "RECURSIVE", "REFERENCES", "RETURNING", "RIGHT", "ROLLBACK",
    "SELECT", "SET", "TABLE", "THEN", "TO", "TRUE", "TRUNCATE", "UNION", "UNIQUE", "UPDATE", "USING", "VALUES",
    "VIEW", "WHEN", "WHERE", "WINDOW", "WITH"};

constexpr std::array<std::string_view, 3> kPhrases3 = {"LEFT OUTER JOIN", "FULL OUTER JOIN", "RIGHT OUTER JOIN"};
constexpr std::array<std::string_view, 15> kPhrases2 = {
    "GROUP BY", "ORDER BY", "UNION ALL", "LEFT JOIN", "FULL JOIN", "INNER JOIN", "RIGHT JOIN", "CROSS JOIN",
    "NATURAL JOIN", "INSERT INTO", "DELETE FROM", "ON CONFLICT", "IS NOT", "IS NULL", "NOT NULL"};
constexpr std::array<std::string_view, 33> kClauseStarters = {
    "SELECT", "FROM", "WHERE", "SET", "WITH", "JOIN", "LIMIT", "OFFSET", "UNION", "EXCEPT", "HAVING", "VALUES",
    "WINDOW", "UPDATE", "INTERSECT", "RETURNING", "AND", "OR", "GROUP BY", "ORDER BY", "UNION ALL", "LEFT JOIN",
    "FULL JOIN", "INNER JOIN", "RIGHT JOIN", "CROSS JOIN", "NATURAL JOIN", "INSERT INTO", "DELETE FROM",
    "ON CONFLICT", "LEFT OUTER JOIN", "FULL OUTER JOIN", "RIGHT OUTER JOIN"};

template <std::size_t N>
bool in(std::string_view w, const std::array<std::string_view, N>& list) {
  for (auto x : list)
    if (x.size() == w.size() && x == w) return true;
  return false;
}

class Formatter {
 public:
  Formatter(std::string_view text, SqlFlavor flavor) : s_(text), f_(flavor) {
    // Dropping white space loses nothing that is needed later: each token keeps its offsets in the
    // text, so touches_prev() can still tell "a.b" from "a . b".
    for (const auto& t : tokenize_sql(text, flavor))
      if (t.kind != TokenKind::Whitespace) toks_.push_back(t);
    out_.reserve(text.size() + text.size() / 4 + 16);
  }

  // Call once per Formatter, since the result is moved out of out_. Empty input gives a single
  // line break.
  std::string run() {
    std::size_t i = 0;
    while (i < toks_.size()) i = step(i);
    while (!out_.empty() && is_ascii_ws(static_cast<unsigned char>(out_.back()))) out_.pop_back();
    std::string_view in_trim = s_;
    while (!in_trim.empty() && is_ascii_ws(static_cast<unsigned char>(in_trim.back()))) in_trim.remove_suffix(1);
    if (in_trim.ends_with(';') && !std::string_view(out_).ends_with(';')) out_ += ';';
    out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string_view text(std::size_t i) const { return token_text(s_, toks_[i]); }
  bool sym(std::size_t i, std::string_view s) const {
    return i < toks_.size() && toks_[i].kind == TokenKind::Symbol && text(i) == s;
  }
  bool touches_prev(std::size_t i) const { return i > 0 && toks_[i - 1].end == toks_[i].start; }

  void trim_spaces() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }
  // Indents by two spaces per open parenthesis, so an AND inside one parenthesis gets 2 + 2 = 4
  // spaces. Relies on depth_ not being negative, because the cast would turn that into a huge
  // count.
  void line_break(bool extra_indent = false) {
    trim_spaces();
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    if (extra_indent) out_ += "  ";
  }

  // The space before token i, or none. Tokens that touch in the input stay
  // touching (">=", "N'x'", "1e-5", "count(*)", "@var"); tokens apart are joined
  // only where joining cannot make them read differently.
  void separator(std::size_t i) {
    if (line_start_ || out_.empty()) return;
    char last = out_.back();
    if (last == '\n' || last == ' ') return;
    if (touches_prev(i) && !sym(i - 1, ",")) return;
    std::string_view piece = text(i);
    char first = piece.empty() ? ' ' : piece[0];
    if (last == '(' || first == ',' || first == ')') return;
    const bool prev_number = i > 0 && toks_[i - 1].kind == TokenKind::Number;
    const bool number = toks_[i].kind == TokenKind::Number;
    // Only a "." of its own joins: a number may end in "." ("5." then "a1"
    // would read as "5.a" and "1").
    const bool dot = toks_[i].kind == TokenKind::Symbol && piece == ".";
    const bool prev_dot = i > 0 && toks_[i - 1].kind == TokenKind::Symbol && text(i - 1) == ".";
    // With "a . b" both the dot and the b join, giving "a.b"; in "1 .5" the space stays, or the
    // two numbers would merge into one.
    if ((dot && !prev_number) || (prev_dot && !number && toks_[i].kind != TokenKind::Symbol)) return;
    out_ += ' ';
  }

  void append(std::size_t i, std::string_view piece) {
    separator(i);
    out_ += piece;
    line_start_ = false;
  }

  // A word that is part of a name: after ".", before ".", or right after a
  // sigil such as "@" or ":".
  bool in_name(std::size_t i) const {
    // Any symbol that touches the word counts, so "@from" is left alone. An opening parenthesis
    // has its own token kind, which is why the select in "(select" is still seen as a keyword.
    if (i > 0 && toks_[i - 1].kind == TokenKind::Symbol && (text(i - 1) == "." || touches_prev(i))) return true;
    return sym(i + 1, ".") && toks_[i + 1].start == toks_[i].end;
  }

  bool is_separator_line(std::size_t i) const {
    const Token& t = toks_[i];
    if (f_ == SqlFlavor::sqlserver) {
      if (t.kind != TokenKind::Word || !iequals(text(i), "GO")) return false;
    } else if (f_ == SqlFlavor::oracle) {
      if (t.kind != TokenKind::Symbol || text(i) != "/") return false;
    } else {
      return false;
    }
    return alone_on_line(s_, t.start, t.end);
  }

  // Copies the rest of the input line verbatim (a DELIMITER command).
  std::size_t verbatim_line(std::size_t i) {
    std::size_t nl = s_.find('\n', toks_[i].start);
    std::size_t end = nl == std::string_view::npos ? s_.size() : nl;
    if (!out_.empty() && out_.back() != '\n') {
      trim_spaces();
      out_ += '\n';
    }
    std::string_view line = s_.substr(toks_[i].start, end - toks_[i].start);
    while (!line.empty() && is_ascii_ws(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    out_ += line;
    out_ += '\n';
    depth_ = 0;
    line_start_ = true;
    while (i < toks_.size() && toks_[i].start < end) ++i;
    return i;
  }

  // Each path returns an index above i, which is what ends the loop in run().
  std::size_t step(std::size_t i) {
    const Token& t = toks_[i];
    switch (t.kind) {
      case TokenKind::Comment: {
        std::string_view c = text(i);
        while (!c.empty() && is_ascii_ws(static_cast<unsigned char>(c.back()))) c.remove_suffix(1);
        append(i, c);
        if (!c.starts_with("/*")) {
          line_break();
          line_start_ = true;
        }
        return i + 1;
      }
      case TokenKind::Semicolon:
        trim_spaces();
        out_ += ";\n\n";
        depth_ = 0;
        line_start_ = true;
        return i + 1;
      case TokenKind::OpenParen: {
        append(i, "(");
        ++depth_;
        if (i + 1 < toks_.size() && toks_[i + 1].kind == TokenKind::Word &&
            (iequals(text(i + 1), "SELECT") || iequals(text(i + 1), "WITH"))) {
          line_break();
          line_start_ = true;
        }
        return i + 1;
      }
      case TokenKind::CloseParen:
        // An unmatched ")" must not push depth_ below zero, since line_break() casts it to an
        // unsigned size.
        if (depth_ > 0) --depth_;
        // Removes spaces but not a line break, so a ")" after a line comment stays on its own line
        // and out of the comment.
        trim_spaces();
        out_ += ')';
        line_start_ = false;
        return i + 1;
      case TokenKind::Word:
        return word(i);
      default:
        if (is_separator_line(i)) return separator_line(i);
        append(i, text(i));
        return i + 1;
    }
  }

  std::size_t separator_line(std::size_t i) {
    trim_spaces();
    // The separator closes the batch above it: no blank line in between.
    while (std::string_view(out_).ends_with("\n\n")) out_.pop_back();
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_ += text(i);
    out_ += "\n\n";
    depth_ = 0;
    line_start_ = true;
    return i + 1;
  }

  std::size_t word(std::size_t i) {
    if (is_separator_line(i)) return separator_line(i);
    // Must come before the keyword handling: the rest of the line, such as "//" or ";", is the new
    // delimiter and not SQL.
    if (f_ == SqlFlavor::mysql && iequals(text(i), "DELIMITER") && alone_before(i)) return verbatim_line(i);
    if (in_name(i)) {
      append(i, text(i));
      return i + 1;
    }
    // Sixteen bytes are enough: the longest keyword has ten letters, so a longer word that was cut
    // off cannot match by accident.
    auto up = [&](std::size_t k) { return upper(text(k).substr(0, 16)); };
    auto is_w = [&](std::size_t k) { return k < toks_.size() && toks_[k].kind == TokenKind::Word; };
    std::string unit = up(i);
    std::size_t count = 1;
    if (is_w(i + 1) && is_w(i + 2) && !in_name(i + 2)) {
      std::string u3 = unit + " " + up(i + 1) + " " + up(i + 2);
      if (in(u3, kPhrases3)) {
        unit = u3;
        count = 3;
      }
    }
    if (count == 1 && is_w(i + 1) && !in_name(i + 1)) {
      std::string u2 = unit + " " + up(i + 1);
      if (in(u2, kPhrases2)) {
        unit = u2;
        count = 2;
      }
    }
    // For ClickHouse a phrase still decides the line break, but one word is written in its own
    // case and the next step goes on from the word after it.
    const bool keyword = in(up(i), kKeywords) && f_ != SqlFlavor::clickhouse;
    if (in(unit, kClauseStarters)) {
      bool brk = true;
      const bool and_or = unit == "AND" || unit == "OR";
      // The AND of a BETWEEN stays in its line. Looking back four tokens covers a lower bound of
      // up to three: in "BETWEEN t.a AND" the bound is t, "." and a, and BETWEEN is found at k =
      // 4.
      if (and_or)
        for (std::size_t k = 1; k <= 4 && k <= i; ++k)
          if (toks_[i - k].kind == TokenKind::Word && iequals(text(i - k), "BETWEEN")) brk = false;
      // On a fresh line, for example after "(" before SELECT, the break was already written, and a
      // second one would leave an empty line.
      if (brk && !out_.empty() && !line_start_) {
        line_break(and_or);
        line_start_ = true;
        out_ += keyword ? unit : std::string(text(i));
        line_start_ = false;
        return keyword ? i + count : i + 1;
      }
    }
    if (keyword) {
      append(i, unit);
      return i + count;
    }
    append(i, text(i));
    return i + 1;
  }

  bool alone_before(std::size_t i) const {
    std::size_t b = toks_[i].start;
    while (b > 0 && s_[b - 1] != '\n') {
      std::size_t n = ws_len_before(s_, b);
      if (n == 0) return false;
      b -= n;
    }
    return true;
  }

  std::string_view s_;
  SqlFlavor f_;
  std::vector<Token> toks_;
  std::string out_;
  // Open parentheses in the current statement; a semicolon, a batch separator or a DELIMITER line
  // resets it.
  int depth_ = 0;
  // True while the current line holds nothing but indentation, which suppresses both the
  // separating space and another line break.
  bool line_start_ = true;
};

}  // namespace

std::string format_sql_text(std::string_view text, SqlFlavor flavor) {
  switch (flavor) {
    case SqlFlavor::redis:
    case SqlFlavor::mongodb:
    case SqlFlavor::query_dsl:
    case SqlFlavor::cypher:
      return std::string(text);
    default:
      return Formatter(text, flavor).run();
  }
}

}  // namespace zv::core

/*
 * Turns a RowFilter into a " WHERE ..." string, with values going through a ValueBinder and column
 * names through lookup_column and the dialect's quoting. The free text is the exception: it is SQL
 * written by the user, so validate_filter lexes it and refuses what would not stay one closed
 * expression inside parentheses. filter_where_clause drives the build, and contains_expression
 * serves both the searches and the text conditions. The binder is the state the steps share: each
 * bound value takes the next placeholder number, so the pieces of one statement must use one
 * binder.
 */
#include "core/sql/filter.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/sql/lexer.h"
#include "core/text.h"

namespace zv::core {
namespace {

constexpr std::string_view kFilterTooLong = "The filter is too long.";
constexpr std::string_view kUnterminated = "The filter has an unterminated quote or comment.";
constexpr std::string_view kUnmatchedOpen = "The filter has an unmatched `(`.";
constexpr std::string_view kUnmatchedClose = "The filter has an unmatched `)`.";
constexpr std::string_view kSemicolon = "The filter must be a single expression without `;`.";
constexpr std::string_view kLineComment = "Line comments are not allowed in a filter.";
constexpr std::string_view kExecutableComment = "Executable comments are not allowed in a filter.";
constexpr std::string_view kEscapingDependent =
    "The filter's strings read differently depending on the server's backslash setting: put no "
    "backslash before a quote (write a quote inside a string as '').";
// Messages with {} are fmt patterns: the placeholders must match, in number and order, the
// arguments given where each is used.
constexpr std::string_view kSearchTooLong = "A column search is limited to {} characters.";
constexpr std::string_view kTooManyConditions = "Use at most {} filter conditions.";
constexpr std::string_view kValueTooLong = "The value for `{}` is longer than {} characters.";
constexpr std::string_view kNotComparable = "`{}` ({}) cannot be compared with values.";
constexpr std::string_view kInCount = "`in` needs 1\u2013{} comma-separated values.";
constexpr std::string_view kNoTextMatch = "The `{}` filter is not supported by this engine.";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A quote token closes with the character that pairs with its opening quote,
// which follows any letters of a prefix (E'', N'', X''). A dollar quote closes
// with its whole tag.
bool has_closing_shape(std::string_view s) {
  if (s.size() < 2) return false;
  if (s.front() == '$') {
    const std::size_t tag_end = s.find('$', 1);
    if (tag_end == std::string_view::npos) return false;
    const std::string_view tag = s.substr(0, tag_end + 1);
    // The opening and closing tags may not overlap: $t$ alone starts and ends with its tag, but
    // its 3 characters are fewer than the 6 needed.
    return s.size() >= 2 * tag.size() && s.ends_with(tag);
  }
  std::size_t open = 0;
  while (open < s.size() && is_ascii_letter(s[open])) ++open;
  if (open == s.size()) return false;
  const char close = s[open] == '[' ? ']' : s[open];
  // open + 2 asks for two separate quote characters after the prefix: E' has open 1 and size 2,
  // short of 3, though its last character matches.
  return s.size() >= open + 2 && s.back() == close;
}

// Only the last token can be open: the lexer runs an unterminated quote or
// comment to the end of the text. Whether it really closed (not on an escaped
// or doubled quote) is what the lexer makes of the same text with more after it.
bool last_token_closes(std::string_view text, const Token& last, SqlFlavor flavor) {
  // For 'it'' the doubled quote reads as data once more text follows, so the token runs into the
  // added characters and its end moves. A string that really closed ends at the same offset in
  // both readings.
  const std::string extended = std::string(text) + "\n1";
  for (const Token& t : tokenize_sql(extended, flavor)) {
    if (t.start == last.start) return t.end == last.end;
  }
  return false;
}

bool is_executable_comment(std::string_view s) {
  return s.starts_with("/*!") || s.starts_with("/*M!") || s.starts_with("/*m!");
}

std::string_view text_match_name(TextMatch match) {
  switch (match) {
    case TextMatch::contains:
      return "contains";
    case TextMatch::starts_with:
      return "starts_with";
    case TextMatch::ends_with:
      return "ends_with";
  }
  return "contains";
}

std::string_view comparison_word(FilterOp op) {
  switch (op) {
    case FilterOp::eq:
      return "=";
    case FilterOp::ne:
      return "<>";
    case FilterOp::gt:
      return ">";
    case FilterOp::gte:
      return ">=";
    case FilterOp::lt:
      return "<";
    case FilterOp::lte:
      return "<=";
    default:
      return "=";
  }
}

// Callers run this before bind_value, so a condition refused here adds no value to the binder.
Status check_comparable(const SqlDialect& d, const ColumnInfo& column) {
  if (d.is_comparable_type(column.data_type)) return ok();
  return Error::invalid_input(
      fmt::format(kNotComparable, message_excerpt(column.name), column.data_type));
}

}  // namespace

std::string inline_value_literal(const SqlDialect& dialect, std::string_view value,
                                 std::string_view type) {
  if (auto typed = dialect.typed_literal(value, type)) return *typed;
  return dialect.string_literal(value);
}

std::string ValueBinder::bind_value(const std::optional<std::string>& value,
                                    std::string_view type) {
  if (inline_) return value ? inline_value_literal(*dialect_, *value, type) : std::string("NULL");
  // Pushing first makes size() the 1-based position of this value, so the first placeholder is
  // number 1.
  values_.push_back(value);
  return dialect_->typed_placeholder(values_.size(), type);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 count as one
    // character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The input is read in one pass, so the backslashes written here are not escaped again: 5%_
    // becomes 5\%\_.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The pointer refers into table.columns, so the table must outlive it unchanged. The match is
// case-sensitive.
Result<const ColumnInfo*> lookup_column(const TableStructure& table, std::string_view name) {
  for (const ColumnInfo& c : table.columns) {
    if (c.name == name) return &c;
  }
  return Error::invalid_input(fmt::format("Unknown column `{}`.", message_excerpt(name)));
}

Result<std::optional<std::string>> validate_filter(const SqlDialect& dialect,
                                                   const std::optional<std::string>& filter) {
  if (!filter) return std::optional<std::string>();
  // Trimming comes before the length check, so outer blanks do not count towards the limit. text
  // is a view into *filter, hence the copy on return.
  const std::string_view text = trim_unicode_space(*filter);
  if (text.empty()) return std::optional<std::string>();
  if (text.size() > kMaxFilterBytes) return Error::invalid_input(kFilterTooLong);

  const SqlFlavor flavor = dialect.flavor();
  const std::vector<Token> tokens = tokenize_sql(text, flavor);
  int depth = 0;
  for (const Token& t : tokens) {
    const std::string_view s = token_text(text, t);
    const bool last = t.end == text.size();
    switch (t.kind) {
      case TokenKind::Comment:
        // A line comment would swallow the ) that filter_where_clause puts after the text, and
        // whatever follows on that line.
        if (s.starts_with("--") || s.starts_with("#")) return Error::invalid_input(kLineComment);
        // The server runs the body of /*! ... */ and /*M! ... */.
        if (flavor == SqlFlavor::mysql && is_executable_comment(s)) {
          return Error::invalid_input(kExecutableComment);
        }
        if (s.size() < 4 || !s.ends_with("*/") || (last && !last_token_closes(text, t, flavor))) {
          return Error::invalid_input(kUnterminated);
        }
        break;
      case TokenKind::QuotedIdent:
      case TokenKind::StringLiteral:
        // The shape test rejects a token without its closing quote; the second lexing, run only
        // for the final token, catches an end that is really an escaped or doubled quote.
        if (!has_closing_shape(s) || (last && !last_token_closes(text, t, flavor))) {
          return Error::invalid_input(kUnterminated);
        }
        break;
      case TokenKind::Semicolon:
        // A ; inside a string is part of the literal's token and does not come here.
        return Error::invalid_input(kSemicolon);
      case TokenKind::OpenParen:
        ++depth;
        break;
      case TokenKind::CloseParen:
        // Checked at each ) and not only at the end: in a = 1) OR (1 = 1 the total balances to 0,
        // but the first ) takes depth to -1 and would close the wrapping parenthesis early.
        if (--depth < 0) return Error::invalid_input(kUnmatchedClose);
        break;
      default:
        break;
    }
  }
  if (depth != 0) return Error::invalid_input(kUnmatchedOpen);
  // A server setting decides whether a backslash escapes inside a plain
  // string (NO_BACKSLASH_ESCAPES, standard_conforming_strings). A text whose
  // tokens do not depend on it is read by the server as it was checked here.
  if (!reads_alike_under_either_escaping(text, flavor)) {
    return Error::invalid_input(kEscapingDependent);
  }
  return std::optional<std::string>(std::string(text));
}

Result<std::string> contains_expression(ValueBinder& binder, std::string_view q, TextMatch match,
                                        std::string_view value) {
  const SqlDialect& d = binder.dialect();
  const std::string pattern = d.text_match_pattern(match, value);
  // The pattern is text whatever the column's type.
  const std::string expression = binder.bind_value(pattern, "text");
  std::optional<std::string> condition = d.text_match_filter(match, q, expression);
  // The pattern is bound by now, so in bound mode a refusal leaves it among the binder's values;
  // the statement being built has to be given up with it.
  if (!condition) {
    return Error::unsupported(fmt::format(kNoTextMatch, text_match_name(match)));
  }
  return std::move(*condition);
}

Result<std::string> filter_condition_sql(ValueBinder& binder, const TableStructure& table,
                                         const FilterCondition& condition) {
  const SqlDialect& d = binder.dialect();
  ZV_ASSIGN_OR_RETURN(const ColumnInfo* column, lookup_column(table, condition.column));
  const std::string q = d.quote_identifier(column->name);
  // Applies to every operator, even is_null, which ignores the value. The limit is in characters,
  // unlike the byte limit of the free filter.
  if (utf8_char_count(condition.value) > kMaxConditionValueChars) {
    return Error::invalid_input(
        fmt::format(kValueTooLong, message_excerpt(column->name), kMaxConditionValueChars));
  }
  switch (condition.op) {
    case FilterOp::eq:
    case FilterOp::ne:
    case FilterOp::gt:
    case FilterOp::gte:
    case FilterOp::lt:
    case FilterOp::lte: {
      ZV_TRY(check_comparable(d, *column));
      const std::string value = binder.bind_value(condition.value, column->data_type);
      return fmt::format("{} {} {}", q, comparison_word(condition.op), value);
    }
    case FilterOp::contains:
      return contains_expression(binder, q, TextMatch::contains, condition.value);
    case FilterOp::not_contains: {
      ZV_ASSIGN_OR_RETURN(std::string inner,
                          contains_expression(binder, q, TextMatch::contains, condition.value));
      // The parentheses make NOT cover the dialect's whole condition, whatever operators it
      // contains.
      return fmt::format("NOT ({})", inner);
    }
    case FilterOp::starts_with:
      return contains_expression(binder, q, TextMatch::starts_with, condition.value);
    case FilterOp::ends_with:
      return contains_expression(binder, q, TextMatch::ends_with, condition.value);
    case FilterOp::in: {
      ZV_TRY(check_comparable(d, *column));
      std::vector<std::string_view> pieces;
      std::string_view rest = condition.value;
      // Splits on every comma and drops blank pieces: "1, 2,,3" gives 1, 2 and 3. A comma has no
      // escape, so a listed value cannot contain one. When no comma is left, substr(0, npos) takes
      // the remainder and the loop ends.
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      // Counted after blanks are dropped, so a value of only commas and spaces is refused, as are
      // 101 values.
      if (pieces.empty() || pieces.size() > kMaxInValues) {
        return Error::invalid_input(fmt::format(kInCount, kMaxInValues));
      }
      std::vector<std::string> items;
      items.reserve(pieces.size());
      for (std::string_view piece : pieces) {
        // Each piece gets its own placeholder: in bound mode, three pieces after two earlier
        // values take positions 3, 4 and 5.
        items.push_back(binder.bind_value(std::string(piece), column->data_type));
      }
      return fmt::format("{} IN ({})", q, fmt::join(items, ", "));
    }
    case FilterOp::is_null:
      return fmt::format("{} IS NULL", q);
    case FilterOp::is_not_null:
      return fmt::format("{} IS NOT NULL", q);
  }
  // The switch has no default, so an op outside the enumerators ends here.
  return Error::internal("unknown filter operator");
}

Result<std::string> filter_where_clause(ValueBinder& binder, const TableStructure& table,
                                        const RowFilter& filter) {
  const SqlDialect& d = binder.dialect();
  std::vector<std::string> parts;

  ZV_ASSIGN_OR_RETURN(const std::optional<std::string> free_text,
                      validate_filter(d, filter.filter));
  // Without the parentheses, a = 1 OR b = 2 would let rows with a = 1 past the parts joined by AND
  // behind it.
  if (free_text) parts.push_back(fmt::format("({})", *free_text));

  for (const ColumnValue& m : filter.matches) {
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* column, lookup_column(table, m.column));
    const std::string q = d.quote_identifier(column->name);
    // A comparison with = NULL is never true in standard SQL, so a missing value needs IS NULL; it
    // binds nothing.
    if (!m.value) {
      parts.push_back(fmt::format("{} IS NULL", q));
    } else {
      parts.push_back(fmt::format("{} = {}", q, binder.bind_value(m.value, column->data_type)));
    }
  }

  for (const ColumnSearch& s : filter.searches) {
    // Skipped before the column lookup, so an empty search on an unknown column is no error.
    if (s.contains.empty()) continue;
    ZV_ASSIGN_OR_RETURN(const ColumnInfo* column, lookup_column(table, s.column));
    if (utf8_char_count(s.contains) > kMaxSearchChars) {
      return Error::invalid_input(fmt::format(kSearchTooLong, kMaxSearchChars));
    }
    ZV_ASSIGN_OR_RETURN(std::string part,
                        contains_expression(binder, d.quote_identifier(column->name),
                                            TextMatch::contains, s.contains));
    parts.push_back(std::move(part));
  }

  if (filter.conditions.size() > kMaxFilterConditions) {
    return Error::invalid_input(fmt::format(kTooManyConditions, kMaxFilterConditions));
  }
  std::vector<std::string> conditions;
  for (const FilterCondition& c : filter.conditions) {
    ZV_ASSIGN_OR_RETURN(std::string text, filter_condition_sql(binder, table, c));
    conditions.push_back(std::move(text));
  }
  if (conditions.size() == 1) {
    parts.push_back(std::move(conditions.front()));
  } else if (conditions.size() > 1) {
    // match_any picks the joiner inside this group only. The surrounding parts are still joined by
    // AND, which binds tighter than OR and so makes the parentheses necessary.
    parts.push_back(
        fmt::format("({})", fmt::join(conditions, filter.match_any ? " OR " : " AND ")));
  }

  // With no parts the result is empty, not a bare WHERE; otherwise it starts with a space, so it
  // can be appended directly to a statement.
  if (parts.empty()) return std::string();
  return fmt::format(" WHERE {}", fmt::join(parts, " AND "));
}

}  // namespace zv::core

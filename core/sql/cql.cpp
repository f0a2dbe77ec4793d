/*
 * Reads a CQL SELECT token by token, without a full parse, to find its table and to judge how
 * widely it reads. Both entry points first drop insignificant tokens and then work on indexes into
 * that list. For advice, the WHERE clause is cut at each top-level AND, cql_condition_operators
 * turns the pieces into column and operator-class entries, and an ordered chain of checks picks
 * the message. Tokens are offsets into the statement, so the same text must accompany them through
 * each helper.
 */
#include "core/sql/cql.h"

#include <fmt/format.h>

#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;

// Neighbours in this list are neighbours in the grammar, which lets callers test toks[i + 1]
// directly.
std::vector<Token> significant(std::string_view text) {
  std::vector<Token> out;
  for (const auto& t : tokenize_sql(text, SqlFlavor::cql))
    if (is_significant(t)) out.push_back(t);
  return out;
}

// The kind check stops a quoted identifier such as "from" from passing as a keyword.
bool word_is(std::string_view text, const Token& t, std::string_view upper_word) {
  return t.kind == TokenKind::Word && iequals(token_text(text, t), upper_word);
}
bool single(std::string_view text, const Token& t, char c) {
  return t.end == t.start + 1 && text[t.start] == c;
}

// The first entry decides when a column repeats: for a = 1 AND a > 0 the class of a is equal.
const CqlCondition* first_entry(std::span<const CqlCondition> entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.column == name) return &e;
  return nullptr;
}

}  // namespace

std::string_view advice_level_name(AdviceLevel level) {
  switch (level) {
    case AdviceLevel::good: return "good";
    case AdviceLevel::info: return "info";
    default: return "caution";
  }
}

std::optional<std::string> token_lowercase(std::string_view text, const Token& t) {
  std::string_view s = token_text(text, t);
  if (t.kind == TokenKind::Word) return lower(s);
  if (t.kind == TokenKind::QuotedIdent) {
    if (s.size() < 2) return std::nullopt;
    std::string_view inner = s.substr(1, s.size() - 2);
    std::string out;
    out.reserve(inner.size());
    // Keeps one of each doubled quote: a""b gives a"b, the second quote being skipped by the extra
    // ++i.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<CqlTable> cql_select_table(std::string_view text, std::string_view current_keyspace) {
  std::vector<Token> toks = significant(text);
  if (toks.empty() || !word_is(text, toks[0], "SELECT")) return std::nullopt;
  std::size_t from = 1;
  while (from < toks.size() && !word_is(text, toks[from], "FROM")) ++from;
  // Covers both a missing FROM (from equals the size) and a FROM with nothing after it.
  if (from + 1 >= toks.size()) return std::nullopt;
  auto first = token_lowercase(text, toks[from + 1]);
  if (!first) return std::nullopt;
  if (from + 2 < toks.size() && single(text, toks[from + 2], '.')) {
    // After a dot the first name is a keyspace, so ks. with no table fails instead of falling back
    // to current_keyspace.
    if (from + 3 >= toks.size()) return std::nullopt;
    auto second = token_lowercase(text, toks[from + 3]);
    if (!second || first->empty()) return std::nullopt;
    return CqlTable{*first, *second};
  }
  if (current_keyspace.empty()) return std::nullopt;
  return CqlTable{std::string(current_keyspace), *first};
}

void cql_condition_operators(std::string_view text, std::vector<Token>& cond, std::vector<CqlCondition>& entries) {
  if (cond.empty()) return;
  // The first operator found decides the class. op points into cond, so it must not be used after
  // the clear at the end.
  const Token* op = nullptr;
  for (const auto& t : cond) {
    if (single(text, t, '<') || single(text, t, '=') || single(text, t, '>') || word_is(text, t, "IN") ||
        word_is(text, t, "CONTAINS")) {
      op = &t;
      break;
    }
  }
  CqlOperatorClass cls = CqlOperatorClass::other;
  if (op && single(text, *op, '=')) {
    bool plain = true;
    // An = may be one half of an operator such as !=, so a separate !, < or > token in the
    // condition rules out equal.
    for (const auto& t : cond)
      if (single(text, t, '!') || single(text, t, '<') || single(text, t, '>')) plain = false;
    if (plain) cls = CqlOperatorClass::equal;
  } else if (op && word_is(text, *op, "IN")) {
    cls = CqlOperatorClass::in;
  }
  if (cond[0].kind != TokenKind::OpenParen) {
    // Only the leading token names the column, so token(id) > 100 yields an entry called token
    // with class other.
    if (auto c = token_lowercase(text, cond[0])) entries.push_back({*c, cls});
  } else {
    // A tuple gives each of its names the same class: (a, b) = (1, 2) adds a and b as equal.
    // Commas give no name and are passed over.
    for (std::size_t i = 1; i < cond.size() && cond[i].kind != TokenKind::CloseParen; ++i)
      if (auto c = token_lowercase(text, cond[i])) entries.push_back({*c, cls});
  }
  cond.clear();
}

bool all_key_columns(std::span<const std::string> names, std::span<const CqlCondition> entries) {
  for (const auto& n : names) {
    const CqlCondition* e = first_entry(entries, n);
    if (!e || e->op == CqlOperatorClass::other) return false;
  }
  return true;
}

std::optional<CqlAdvice> cql_query_advice(std::string_view text, std::span<const std::string> keys,
                                          bool has_key_columns) {
  std::vector<Token> toks = significant(text);
  if (toks.empty() || !word_is(text, toks[0], "SELECT") || !has_key_columns) return std::nullopt;
  bool allow_filtering = false;
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (word_is(text, toks[i], "ALLOW") && word_is(text, toks[i + 1], "FILTERING")) allow_filtering = true;
  std::vector<CqlCondition> entries;
  std::size_t where = 0;
  while (where < toks.size() && !word_is(text, toks[where], "WHERE")) ++where;
  if (where < toks.size()) {
    std::vector<Token> cond;
    // Clause keywords and AND count only at depth 0; an AND inside parentheses stays part of its
    // condition.
    int depth = 0;
    for (std::size_t i = where + 1; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if (depth == 0 && (word_is(text, t, "ORDER") || word_is(text, t, "GROUP") || word_is(text, t, "LIMIT") ||
                         word_is(text, t, "PER") || word_is(text, t, "ALLOW") || word_is(text, t, "BYPASS") ||
                         t.kind == TokenKind::Semicolon))
        break;
      if (depth == 0 && word_is(text, t, "AND")) {
        cql_condition_operators(text, cond, entries);
        continue;
      }
      if (t.kind == TokenKind::OpenParen) ++depth;
      if (t.kind == TokenKind::CloseParen) --depth;
      cond.push_back(t);
    }
    cql_condition_operators(text, cond, entries);
  }
  // The order of the checks matters: ALLOW FILTERING wins even when the whole key is given with =.
  if (allow_filtering)
    return CqlAdvice{AdviceLevel::caution,
                     "ALLOW FILTERING: Cassandra reads whole partitions and discards rows that do not match. It "
                     "can be slow and time out on large tables."};
  if (entries.empty())
    return CqlAdvice{AdviceLevel::caution, "Full table scan: without WHERE every partition on every node is read."};
  for (const auto& e : entries)
    if (e.column == "token")
      return CqlAdvice{AdviceLevel::info, "Token range scan: reads the partitions whose token falls in the range."};
  // Stays true for an empty key list, so a statement that gets this far then counts as a
  // single-partition read.
  bool single_partition = true;
  for (const auto& k : keys) {
    const CqlCondition* e = first_entry(entries, k);
    if (!e || e->op != CqlOperatorClass::equal) single_partition = false;
  }
  if (single_partition)
    return CqlAdvice{AdviceLevel::good, "Single-partition read. Partition key fully specified, no ALLOW FILTERING."};
  // Some key column was not equal, so if this holds at least one of them is restricted with IN.
  if (all_key_columns(keys, entries))
    return CqlAdvice{AdviceLevel::info,
                     "Multi-partition read: IN on the partition key queries several partitions, often on several "
                     "nodes."};
  std::string joined;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += ", ";
    joined += keys[i];
  }
  return CqlAdvice{AdviceLevel::caution,
                   fmt::format("The partition key ({}) is not fully restricted with = or IN; Cassandra rejects this "
                               "without ALLOW FILTERING or an index.",
                               joined)};
}

}  // namespace zv::core

#include "testing/fake_oci/sql_rewrite.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace fake_oci {

namespace {

enum class Tok { word, quoted, string, number, placeholder, punct, space, comment };

struct Token {
  Tok kind;
  std::string_view text;
  std::size_t offset;
};

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t b = i;
    const char c = s[i];
    Tok kind;
    if (std::isspace(static_cast<unsigned char>(c))) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      kind = Tok::space;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      kind = Tok::comment;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
      kind = Tok::comment;
    } else if (c == '\'') {
      ++i;
      while (i < s.size()) {
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      kind = Tok::string;
    } else if (c == '"') {
      auto e = s.find('"', i + 1);
      i = e == std::string_view::npos ? s.size() : e + 1;
      kind = Tok::quoted;
    } else if (c == ':' && i + 1 < s.size() && (word_char(s[i + 1]) || s[i + 1] == '"')) {
      ++i;
      if (s[i] == '"') {
        auto e = s.find('"', i + 1);
        i = e == std::string_view::npos ? s.size() : e + 1;
      } else {
        while (i < s.size() && word_char(s[i])) ++i;
      }
      kind = Tok::placeholder;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      kind = Tok::number;
    } else if (word_char(c)) {
      while (i < s.size() && word_char(s[i])) ++i;
      kind = Tok::word;
    } else {
      ++i;
      kind = Tok::punct;
    }
    out.push_back({kind, s.substr(b, i - b), b});
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

bool is_word(const Token& t, std::string_view w) {
  return t.kind == Tok::word && upper(t.text) == w;
}

// Index of the next token that is not blank or a comment, from `i`.
std::size_t next_sig(const std::vector<Token>& t, std::size_t i) {
  while (i < t.size() && (t[i].kind == Tok::space || t[i].kind == Tok::comment)) ++i;
  return i;
}

bool is_constraint_word(const Token& t) {
  for (std::string_view w : {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT",
                             "REFERENCES", "COLLATE", "GENERATED", "FOREIGN"})
    if (is_word(t, w)) return true;
  return false;
}

// The name a column token gives, as the store keeps it.
std::string column_name(const Token& t) {
  return t.kind == Tok::quoted ? std::string(t.text.substr(1, t.text.size() - 2)) : upper(t.text);
}

// The columns of the list's primary key, named on the column or in a
// PRIMARY KEY (...) of the table.
std::vector<std::string> key_columns(const std::vector<Token>& t, std::size_t open) {
  std::vector<std::string> keys;
  std::string column;  // the column being defined, empty in a table constraint
  bool at_column_start = true;
  int depth = 0;
  for (std::size_t i = open + 1; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind == Tok::space || tok.kind == Tok::comment) continue;
    if (tok.kind == Tok::punct && tok.text == "(") ++depth;
    if (tok.kind == Tok::punct && tok.text == ")" && depth-- == 0) break;
    if (depth == 0 && tok.kind == Tok::punct && tok.text == ",") {
      at_column_start = true;
      continue;
    }
    if (at_column_start) {
      at_column_start = false;
      column = (tok.kind == Tok::word || tok.kind == Tok::quoted) && !is_constraint_word(tok)
                   ? column_name(tok)
                   : std::string();
    }
    if (depth != 0 || !is_word(tok, "PRIMARY")) continue;
    const std::size_t key = next_sig(t, i + 1);
    if (key >= t.size() || !is_word(t[key], "KEY")) continue;
    const std::size_t list = next_sig(t, key + 1);
    if (list < t.size() && t[list].kind == Tok::punct && t[list].text == "(") {
      std::size_t j = list + 1;
      for (; j < t.size() && !(t[j].kind == Tok::punct && t[j].text == ")"); ++j)
        if ((t[j].kind == Tok::word && !is_word(t[j], "ASC") && !is_word(t[j], "DESC")) ||
            t[j].kind == Tok::quoted)
          keys.push_back(column_name(t[j]));
      i = j - 1;
    } else if (!column.empty()) {
      keys.push_back(column);
    }
  }
  return keys;
}

// CREATE TABLE name ( col type ..., ... ): each column's type text becomes a
// string literal, which SQLite keeps whole as the declared type.
// Each typed column also gets a check that refuses, as the server does, a
// value its declared precision, length or type does not take (zv_fit).
std::string quote_column_types(const std::vector<Token>& t, std::size_t open, std::string& out,
                               const std::string& table) {
  std::size_t i = open + 1;
  int depth = 0;
  bool at_column_start = true;
  std::string pending_check;
  // SQLite lets NULL into a key column that is not an INTEGER PRIMARY KEY;
  // Oracle's key columns are NOT NULL.
  const std::vector<std::string> keys = key_columns(t, open);
  bool pending_key = false;
  while (i < t.size()) {
    const Token& tok = t[i];
    if (depth == 0 && tok.kind == Tok::punct && (tok.text == ")" || tok.text == ",")) {
      out += pending_check;
      if (pending_key) out += kKeyNotNull;
      pending_check.clear();
      pending_key = false;
    }
    if (depth == 0 && tok.kind == Tok::punct && tok.text == ")") break;
    if (at_column_start && tok.kind != Tok::space && tok.kind != Tok::comment) {
      at_column_start = false;
      if ((tok.kind == Tok::word || tok.kind == Tok::quoted) && !is_constraint_word(tok)) {
        // The server keeps an unquoted name upper-cased, a quoted one as written.
        out += tok.kind == Tok::word ? upper(tok.text) : std::string(tok.text);
        const std::string column = column_name(tok);
        pending_key = std::find(keys.begin(), keys.end(), column) != keys.end();
        ++i;
        // The type: everything up to a constraint word, or "," / ")" at this level.
        std::string type;
        int tdepth = 0;
        while (i < t.size()) {
          const Token& x = t[i];
          if (tdepth == 0 && x.kind == Tok::punct && (x.text == "," || x.text == ")")) break;
          if (tdepth == 0 && is_constraint_word(x)) break;
          if (x.kind == Tok::punct && x.text == "(") ++tdepth;
          if (x.kind == Tok::punct && x.text == ")") --tdepth;
          if (x.kind == Tok::space) {
            if (!type.empty() && type.back() != ' ') type += ' ';
          } else if (x.kind != Tok::comment) {
            if (!type.empty() && type.back() == ' ' &&
                (x.text == "(" || x.text == ")" || x.text == ","))
              type.pop_back();
            type += x.text;
          }
          ++i;
        }
        while (!type.empty() && type.back() == ' ') type.pop_back();
        if (!type.empty()) {
          out += " '" + upper(type) + "' ";
          auto literal = [](const std::string& x) {
            std::string q = "'";
            for (char c : x) q += c == '\'' ? std::string("''") : std::string(1, c);
            return q + "'";
          };
          pending_check = " CHECK (zv_fit(" + std::string(tok.text) + ", " + literal(upper(type)) +
                          ", " + literal(table) + ", " + literal(column) + "))";
        }
        continue;
      }
    }
    if (tok.kind == Tok::punct && tok.text == "(") ++depth;
    if (tok.kind == Tok::punct && tok.text == ")") --depth;
    if (depth == 0 && tok.kind == Tok::punct && tok.text == ",") at_column_start = true;
    out += tok.text;
    ++i;
  }
  return {};
}

}  // namespace

std::vector<Placeholder> find_placeholders(std::string_view sql) {
  std::vector<Placeholder> out;
  for (const auto& t : tokenize(sql)) {
    if (t.kind != Tok::placeholder) continue;
    std::string_view name = t.text.substr(1);
    std::string n;
    if (!name.empty() && name.front() == '"')
      n = std::string(name.substr(1, name.size() >= 2 ? name.size() - 2 : 0));
    else
      n = upper(name);
    out.push_back({n, t.offset, t.text.size()});
  }
  return out;
}

std::string first_keyword(std::string_view sql) {
  for (const auto& t : tokenize(sql)) {
    if (t.kind == Tok::space || t.kind == Tok::comment || (t.kind == Tok::punct && t.text == "("))
      continue;
    return t.kind == Tok::word ? upper(t.text) : std::string();
  }
  return {};
}

std::vector<MergePart> merge_parts(std::string_view sql) {
  const auto all = tokenize(sql);
  // The significant tokens, each with its depth and placeholder position.
  struct Sig {
    const Token* tok;
    int depth;
    std::size_t position;  // 0: not a placeholder
  };
  std::vector<Sig> t;
  int depth = 0;
  std::size_t placeholders = 0;
  for (const Token& x : all) {
    if (x.kind == Tok::space || x.kind == Tok::comment) continue;
    if (x.kind == Tok::punct && x.text == ")") --depth;
    t.push_back({&x, depth, x.kind == Tok::placeholder ? ++placeholders : 0});
    if (x.kind == Tok::punct && x.text == "(") ++depth;
  }
  auto word = [&](std::size_t i, std::string_view w) {
    return i < t.size() && is_word(*t[i].tok, w);
  };
  auto punct = [&](std::size_t i, std::string_view p) {
    return i < t.size() && t[i].tok->kind == Tok::punct && t[i].tok->text == p;
  };
  auto name_at = [&](std::size_t i) {
    return i < t.size() && (t[i].tok->kind == Tok::word || t[i].tok->kind == Tok::quoted);
  };
  // The index after the parenthesis closing the one at `open`.
  auto past_group = [&](std::size_t open) {
    std::size_t k = open + 1;
    while (k < t.size() && !(punct(k, ")") && t[k].depth == t[open].depth)) ++k;
    return k + 1;
  };
  // Tokens [a, b) as text, with their placeholders' positions.
  struct Text {
    std::string sql;
    std::vector<std::size_t> positions;
  };
  auto text = [&](std::size_t a, std::size_t b) {
    Text out;
    b = std::min(b, t.size());
    if (a >= b) return out;
    // As written, with what lies between the tokens.
    const std::size_t from = t[a].tok->offset;
    const std::size_t to = t[b - 1].tok->offset + t[b - 1].tok->text.size();
    out.sql = std::string(sql.substr(from, to - from));
    for (std::size_t k = a; k < b; ++k)
      if (t[k].position) out.positions.push_back(t[k].position);
    return out;
  };
  auto append = [](Text& to, const Text& from) {
    to.sql += from.sql;
    to.positions.insert(to.positions.end(), from.positions.begin(), from.positions.end());
  };
  auto plain = [](std::string s) { return Text{std::move(s), {}}; };
  // MERGE INTO target [alias]
  std::size_t i = 0;
  if (!word(0, "MERGE") || !word(1, "INTO") || !name_at(2)) return {};
  i = 3;
  while (punct(i, ".") && name_at(i + 1)) i += 2;
  const Text target = text(2, i);
  std::string target_alias;
  if (name_at(i) && !word(i, "USING")) target_alias = std::string(t[i++].tok->text);
  // USING source [alias] ON (condition)
  if (!word(i, "USING")) return {};
  const std::size_t source_from = ++i;
  if (punct(i, "(")) {
    i = past_group(i);
  } else {
    if (!name_at(i)) return {};
    ++i;
    while (punct(i, ".") && name_at(i + 1)) i += 2;
  }
  const Text source = text(source_from, i);
  std::string source_alias;
  if (name_at(i) && !word(i, "ON")) source_alias = std::string(t[i++].tok->text);
  if (!word(i, "ON") || !punct(i + 1, "(")) return {};
  const std::size_t on_from = i + 1;
  i = past_group(i + 1);
  const Text on = text(on_from, i);
  const std::string target_as = target_alias.empty() ? "" : " AS " + target_alias;
  const std::string source_as = source_alias.empty() ? "" : " AS " + source_alias;
  // The end of a clause: the next WHEN, WHERE or DELETE at the top.
  auto clause_end = [&](std::size_t from, bool where_too) {
    std::size_t k = from;
    while (k < t.size() && !(t[k].depth == 0 && (word(k, "WHEN") || word(k, "DELETE") ||
                                                 (where_too && word(k, "WHERE")))))
      ++k;
    return k;
  };
  std::vector<MergePart> update, insert;
  while (i < t.size()) {
    if (word(i, "WHEN") && word(i + 1, "MATCHED") && word(i + 2, "THEN") && word(i + 3, "UPDATE") &&
        word(i + 4, "SET")) {
      // SET a.col = expr, ...: SQLite names the target's columns bare.
      std::size_t k = i + 5;
      const std::size_t set_end = clause_end(k, true);
      Text set;
      while (k < set_end) {
        std::size_t item_end = k;
        while (item_end < set_end && !(t[item_end].depth == 0 && punct(item_end, ","))) ++item_end;
        std::size_t lhs = k;
        while (lhs + 2 < item_end && punct(lhs + 1, ".")) lhs += 2;
        if (!set.sql.empty()) set.sql += ", ";
        append(set, text(lhs, item_end));
        k = item_end + 1;
      }
      i = set_end;
      Text where = plain("");
      if (word(i, "WHERE")) {
        const std::size_t w_end = clause_end(i + 1, false);
        where = plain(" AND (");
        append(where, text(i + 1, w_end));
        where.sql += ")";
        i = w_end;
      }
      if (word(i, "DELETE")) return {};
      Text u = plain("UPDATE ");
      append(u, target);
      u.sql += target_as + " SET ";
      append(u, set);
      u.sql += " FROM ";
      append(u, source);
      u.sql += source_as + " WHERE ";
      append(u, on);
      append(u, where);
      update.push_back({u.sql, u.positions});
      continue;
    }
    if (word(i, "WHEN") && word(i + 1, "NOT") && word(i + 2, "MATCHED") && word(i + 3, "THEN") &&
        word(i + 4, "INSERT")) {
      std::size_t k = i + 5;
      Text columns = plain("");
      if (punct(k, "(")) {
        const std::size_t end = past_group(k);
        columns = plain(" ");
        append(columns, text(k, end));
        k = end;
      }
      if (!word(k, "VALUES") || !punct(k + 1, "(")) return {};
      const std::size_t values_end = past_group(k + 1);
      const Text values = text(k + 2, values_end - 1);
      i = values_end;
      Text where = plain("");
      if (word(i, "WHERE")) {
        const std::size_t w_end = clause_end(i + 1, false);
        where = plain(" AND (");
        append(where, text(i + 1, w_end));
        where.sql += ")";
        i = w_end;
      }
      Text n = plain("INSERT INTO ");
      append(n, target);
      append(n, columns);
      n.sql += " SELECT ";
      append(n, values);
      n.sql += " FROM ";
      append(n, source);
      n.sql += source_as + " WHERE NOT EXISTS (SELECT 1 FROM ";
      append(n, target);
      n.sql += target_as + " WHERE ";
      append(n, on);
      n.sql += ")";
      append(n, where);
      insert.push_back({n.sql, n.positions});
      continue;
    }
    return {};
  }
  if (update.size() > 1 || insert.size() > 1 || (update.empty() && insert.empty())) return {};
  update.insert(update.end(), insert.begin(), insert.end());
  return update;
}

std::vector<MergePart> insert_all_parts(std::string_view sql, bool& malformed) {
  malformed = false;
  const auto all = tokenize(sql);
  struct Sig {
    const Token* tok;
    int depth;
    std::size_t position;
  };
  std::vector<Sig> t;
  int depth = 0;
  std::size_t placeholders = 0;
  for (const Token& x : all) {
    if (x.kind == Tok::space || x.kind == Tok::comment) continue;
    if (x.kind == Tok::punct && x.text == ")") --depth;
    t.push_back({&x, depth, x.kind == Tok::placeholder ? ++placeholders : 0});
    if (x.kind == Tok::punct && x.text == "(") ++depth;
  }
  auto word = [&](std::size_t i, std::string_view w) {
    return i < t.size() && is_word(*t[i].tok, w);
  };
  auto punct = [&](std::size_t i, std::string_view p) {
    return i < t.size() && t[i].tok->kind == Tok::punct && t[i].tok->text == p;
  };
  auto past_group = [&](std::size_t open) {
    std::size_t k = open + 1;
    while (k < t.size() && !(punct(k, ")") && t[k].depth == t[open].depth)) ++k;
    return k + 1;
  };
  auto text = [&](std::size_t a, std::size_t b, MergePart& to) {
    b = std::min(b, t.size());
    if (a >= b) return;
    const std::size_t from = t[a].tok->offset;
    const std::size_t end = t[b - 1].tok->offset + t[b - 1].tok->text.size();
    to.sql += std::string(sql.substr(from, end - from));
    for (std::size_t k = a; k < b; ++k)
      if (t[k].position) to.positions.push_back(t[k].position);
  };
  if (!word(0, "INSERT") || !word(1, "ALL")) return {};
  struct Into {
    std::size_t target_from, target_to, values_from, values_to;
  };
  std::vector<Into> intos;
  std::size_t i = 2;
  while (word(i, "INTO")) {
    Into into{};
    into.target_from = ++i;
    while (i < t.size() && !word(i, "VALUES") && !word(i, "INTO") && !word(i, "SELECT")) {
      if (punct(i, "(")) {
        i = past_group(i);
        continue;
      }
      ++i;
    }
    into.target_to = i;
    if (!word(i, "VALUES") || !punct(i + 1, "(")) {
      malformed = true;
      return {};
    }
    into.values_from = i + 2;
    i = past_group(i + 1);
    into.values_to = i - 1;
    intos.push_back(into);
  }
  if (intos.empty() || !word(i, "SELECT")) {
    malformed = true;
    return {};
  }
  const std::size_t select_from = i;
  std::vector<MergePart> parts;
  for (const Into& into : intos) {
    MergePart part;
    part.sql = "INSERT INTO ";
    text(into.target_from, into.target_to, part);
    part.sql += " SELECT ";
    text(into.values_from, into.values_to, part);
    part.sql += " FROM (";
    text(select_from, t.size(), part);
    part.sql += ")";
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<QuotedName> quoted_names(std::string_view sql) {
  std::vector<QuotedName> out;
  const auto t = tokenize(sql);
  std::size_t prev = t.size();  // the last significant token
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Tok::space || t[i].kind == Tok::comment) continue;
    if (t[i].kind == Tok::quoted && t[i].text.size() > 2) {
      // After AS, or right after a column, an expression or a table that is
      // not a keyword: `ID "x"`, `COUNT(*) "n"`, `FROM t "a"`.
      static constexpr std::string_view kKeywords[] = {
          "SELECT", "DISTINCT", "UNIQUE", "ALL",    "FROM",   "WHERE",  "AND",    "OR",
          "NOT",    "BY",       "ON",     "JOIN",   "SET",    "INTO",   "VALUES", "TABLE",
          "UPDATE", "IN",       "IS",     "WHEN",   "THEN",   "ELSE",   "CASE",   "UNION",
          "LIKE",   "WITH",     "HAVING", "EXISTS", "PRIOR",  "RETURNING", "INTERSECT",
          "MINUS",  "USING",    "VIEW",   "INDEX",  "DELETE", "INSERT", "MERGE",  "END"};
      bool alias = prev < t.size() && is_word(t[prev], "AS");
      if (!alias && prev < t.size()) {
        const Token& p = t[prev];
        const bool keyword =
            p.kind == Tok::word &&
            std::find(std::begin(kKeywords), std::end(kKeywords), upper(p.text)) !=
                std::end(kKeywords);
        alias = (p.kind == Tok::word && !keyword) || p.kind == Tok::quoted || p.text == ")";
      }
      // WITH "w" AS (...): a name the statement gives too.
      const std::size_t n = next_sig(t, i + 1);
      if (n < t.size() && is_word(t[n], "AS")) {
        const std::size_t m = next_sig(t, n + 1);
        if (m < t.size() && t[m].text == "(") alias = true;
      }
      out.push_back({std::string(t[i].text.substr(1, t[i].text.size() - 2)), t[i].offset, alias});
    }
    prev = i;
  }
  return out;
}

std::optional<SqlRefusal> refuse_foreign_forms(std::string_view sql) {
  // SQLite's own functions, which the server does not have.
  static constexpr std::string_view kSqliteOnly[] = {
      "IFNULL",         "IIF",           "GROUP_CONCAT",      "PRINTF",       "TOTAL",
      "TYPEOF",         "RANDOM",        "RANDOMBLOB",        "ZEROBLOB",     "HEX",
      "QUOTE",          "UNICODE",       "GLOB",              "LIKELY",       "UNLIKELY",
      "LIKELIHOOD",     "CHANGES",       "TOTAL_CHANGES",     "LAST_INSERT_ROWID",
      "SQLITE_VERSION", "SQLITE_SOURCE_ID", "JULIANDAY",      "STRFTIME",     "DATETIME",
      "UNIXEPOCH",      "JSON_EXTRACT",  "JSON_GROUP_ARRAY",  "JSON_EACH",    "JSON_TREE",
      "JSON_ARRAY_LENGTH", "JSON_TYPE",  "JSON_VALID",        "SUBSTRING",    "OCTET_LENGTH",
      "LOAD_EXTENSION", "FORMAT",        "STRING_AGG",        "UNHEX",        "CONCAT_WS",
  };
  const auto t = tokenize(sql);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::word) continue;
    const std::size_t n = next_sig(t, i + 1);
    if (n >= t.size()) continue;
    const std::string u = upper(t[i].text);
    const bool after_dot = i > 0 && t[i - 1].text == ".";
    if (u == "LIMIT" && (t[n].kind == Tok::number || t[n].kind == Tok::placeholder))
      return SqlRefusal{933, "SQL command not properly ended", t[i].offset};
    if (t[n].text == "(" && !after_dot &&
        std::find(std::begin(kSqliteOnly), std::end(kSqliteOnly), u) != std::end(kSqliteOnly))
      return SqlRefusal{904, "\"" + u + "\": invalid identifier", t[i].offset};
  }
  return std::nullopt;
}

std::string rewrite_for_sqlite(std::string_view sql, std::string_view user) {
  const auto t = tokenize(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  const std::string user_upper = upper(user);
  std::string pending_offset;  // an OFFSET n ROWS waiting for its LIMIT
  // Per parenthesis depth: whether the tokens are a SELECT's list.
  std::vector<bool> select_list(1, false);
  std::vector<std::string> row_limit(1);  // per depth: ROWNUM's limit
  auto prev_sig = [&](std::size_t i) {
    while (i > 0) {
      --i;
      if (t[i].kind != Tok::space && t[i].kind != Tok::comment) return i;
    }
    return t.size();
  };
  // Each divisor goes through zv_divisor, which refuses a zero (ORA-01476)
  // where SQLite answers NULL: where its operand ends, a parenthesis closes.
  std::vector<int> closes(t.size() + 1, 0);
  std::vector<bool> divisor_at(t.size(), false);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::punct || t[i].text != "/") continue;
    std::size_t k = next_sig(t, i + 1);
    while (k < t.size() && t[k].kind == Tok::punct && (t[k].text == "-" || t[k].text == "+"))
      k = next_sig(t, k + 1);
    if (k >= t.size()) break;
    auto matching = [&](std::size_t open) {
      int depth = 0;
      for (std::size_t j = open; j < t.size(); ++j) {
        if (t[j].kind != Tok::punct) continue;
        if (t[j].text == "(") ++depth;
        if (t[j].text == ")" && --depth == 0) return j;
      }
      return t.size();
    };
    std::size_t end = k;
    if (t[k].text == "(") {
      end = matching(k);
    } else {
      for (std::size_t d = next_sig(t, end + 1); d + 1 < t.size() && t[d].text == ".";
           d = next_sig(t, end + 1))
        end = next_sig(t, d + 1);
      const std::size_t call = next_sig(t, end + 1);
      if (t[end].kind == Tok::word && call < t.size() && t[call].text == "(") end = matching(call);
    }
    if (end >= t.size()) break;
    divisor_at[i] = true;
    ++closes[end + 1];
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    out.append(static_cast<std::size_t>(closes[i]), ')');
    const Token& tok = t[i];
    if (tok.kind == Tok::placeholder) {
      out += '?';
      continue;
    }
    if (tok.kind == Tok::punct && tok.text == "(") {
      select_list.push_back(false);
      row_limit.emplace_back();
    }
    if (tok.kind == Tok::punct && tok.text == ")" && select_list.size() > 1) {
      if (!row_limit.back().empty()) out += " LIMIT " + row_limit.back();
      select_list.pop_back();
      row_limit.pop_back();
    }
    // ROWNUM: the row's number in a SELECT's list; in a WHERE, "ROWNUM <= n"
    // (or < n, = 1) keeps that many rows, as a LIMIT on its SELECT.
    if (is_word(tok, "ROWNUM") && (out.empty() || out.back() != '.')) {
      const std::size_t n = next_sig(t, i + 1);
      if (select_list.back()) {
        out += "row_number() OVER ()";
        if (n >= t.size() || t[n].text == "," || t[n].text == ")" || is_word(t[n], "FROM"))
          out += " AS \"ROWNUM\"";
        continue;
      }
      std::size_t op_end = n;
      std::string op;
      while (op_end < t.size() && t[op_end].kind == Tok::punct &&
             (t[op_end].text == "<" || t[op_end].text == "=")) {
        op += t[op_end].text;
        ++op_end;
      }
      const std::size_t value = next_sig(t, op_end);
      if ((op == "<=" || op == "<" || op == "=") && value < t.size() &&
          t[value].kind == Tok::number) {
        const long long k = std::atoll(std::string(t[value].text).c_str());
        const long long keep = op == "<=" ? k : op == "<" ? k - 1 : (k == 1 ? 1 : 0);
        row_limit.back() = std::to_string(std::max(keep, 0LL));
        out += "1 = 1";
        i = value;
        continue;
      }
    }
    if (tok.kind == Tok::word &&
        (is_word(tok, "SELECT") || is_word(tok, "FROM") || is_word(tok, "INTO")))
      select_list.back() = is_word(tok, "SELECT");
    // NUMBER division keeps its fraction: 7/2 is 3.5, not SQLite's 3.
    if (tok.kind == Tok::punct && tok.text == "/") {
      out += divisor_at[i] ? "* 1.0 / zv_divisor(" : "* 1.0 /";
      continue;
    }
    // The empty string is NULL; beside || it stays the text that || ignores.
    if (tok.kind == Tok::string && tok.text == "''") {
      const std::size_t p = prev_sig(i), n = next_sig(t, i + 1);
      const bool joined = (p < t.size() && t[p].text == "|") || (n < t.size() && t[n].text == "|");
      out += joined ? "''" : "NULL";
      continue;
    }
    // ROWID reads as Oracle's: "AAAR3sAAMAAAACDAAA".
    if (is_word(tok, "ROWID")) {
      const std::size_t n = next_sig(t, i + 1);
      if (n >= t.size() || t[n].text != "(") {
        std::string qualifier;
        if (!out.empty() && out.back() == '.') {
          std::size_t q = out.size() - 1;
          while (q > 0 && (word_char(out[q - 1]) || out[q - 1] == '"' || out[q - 1] == '.')) --q;
          qualifier = out.substr(q);
          out.erase(q);
        }
        out += "zv_rowid(" + qualifier + "rowid)";
        const bool alias_needed = select_list.back() && (n >= t.size() || t[n].text == "," ||
                                                         t[n].text == ")" || is_word(t[n], "FROM"));
        if (alias_needed) out += " AS \"ROWID\"";
        continue;
      }
    }
    if (tok.kind == Tok::quoted && tok.text.size() > 2 &&
        tok.text.substr(1, tok.text.size() - 2) == user_upper &&
        (out.empty() || out.back() != '.')) {
      // "USER". is the user's own schema too.
      const std::size_t n = next_sig(t, i + 1);
      if (n < t.size() && t[n].text == ".") {
        i = n;
        continue;
      }
    }
    if (tok.kind == Tok::word) {
      const std::string u = upper(tok.text);
      const bool after_dot = !out.empty() && out.back() == '.';
      const std::size_t n = next_sig(t, i + 1);
      const bool before_dot = n < t.size() && t[n].text == ".";
      const bool before_paren = n < t.size() && t[n].text == "(";
      if (!after_dot && !before_dot && !before_paren) {
        if (u == "SYSDATE") {
          out += "zv_sysdate()";
          continue;
        }
        if (u == "SYSTIMESTAMP") {
          out += "zv_systimestamp()";
          continue;
        }
        if (u == "USER") {
          out += "zv_user()";
          continue;
        }
        if (u == "BINARY_FLOAT_NAN" || u == "BINARY_DOUBLE_NAN") {
          out += "'NaN'";
          continue;
        }
        if (u == "BINARY_FLOAT_INFINITY" || u == "BINARY_DOUBLE_INFINITY") {
          out += "'Infinity'";
          continue;
        }
      }
      if ((u == "DATE" || u == "TIMESTAMP") && n < t.size() && t[n].kind == Tok::string &&
          !after_dot) {
        out += (u == "DATE" ? "zv_date_literal(" : "zv_timestamp_literal(") +
               std::string(t[n].text) + ")";
        i = n;
        continue;
      }
      if (before_dot && !after_dot) {
        // A registered package function read without arguments.
        const std::size_t m = next_sig(t, n + 1);
        if (m < t.size() && t[m].kind == Tok::word) {
          const std::string qualified = u + "." + upper(t[m].text);
          const std::size_t after = next_sig(t, m + 1);
          const bool called = after < t.size() && t[after].text == "(";
          if (!called && qualified == "DBMS_DEBUG_JDWP.CURRENT_SESSION_SERIAL") {
            out += "zv_session_serial()";
            i = m;
            continue;
          }
        }
      }
      if (before_dot && !after_dot && u == user_upper) {
        i = n;  // the user's own schema: the main database
        continue;
      }
      if (u == "OFFSET") {
        // OFFSET n ROW[S]
        std::size_t a = next_sig(t, i + 1);
        std::size_t r = a < t.size() ? next_sig(t, a + 1) : t.size();
        if (a < t.size() && r < t.size() && (is_word(t[r], "ROWS") || is_word(t[r], "ROW"))) {
          pending_offset = std::string(t[a].text);
          std::size_t f = next_sig(t, r + 1);
          if (f >= t.size() || !is_word(t[f], "FETCH")) {
            out += "LIMIT -1 OFFSET " + pending_offset;
            pending_offset.clear();
          }
          i = r;
          continue;
        }
      }
      if (u == "FETCH") {
        // FETCH FIRST|NEXT n ROW[S] ONLY
        std::size_t a = next_sig(t, i + 1);
        std::size_t c = a < t.size() ? next_sig(t, a + 1) : t.size();
        std::size_t r = c < t.size() ? next_sig(t, c + 1) : t.size();
        std::size_t o = r < t.size() ? next_sig(t, r + 1) : t.size();
        if (o < t.size() && (is_word(t[a], "FIRST") || is_word(t[a], "NEXT")) &&
            (is_word(t[r], "ROWS") || is_word(t[r], "ROW")) && is_word(t[o], "ONLY")) {
          out += "LIMIT " +
                 (t[c].kind == Tok::placeholder ? std::string("?") : std::string(t[c].text));
          if (!pending_offset.empty()) out += " OFFSET " + pending_offset;
          pending_offset.clear();
          i = o;
          continue;
        }
      }
      if (u == "TABLE" && !after_dot) {
        // CREATE TABLE name (...): quote the column types.
        std::size_t k = out.size();
        while (k > 0 && std::isspace(static_cast<unsigned char>(out[k - 1]))) --k;
        const bool after_create =
            k >= 6 && upper(std::string_view(out).substr(k - 6, 6)) == "CREATE";
        if (after_create) {
          out += tok.text;
          std::size_t j = i + 1;
          std::string table;  // the last name before the list
          while (j < t.size() && !(t[j].kind == Tok::punct && t[j].text == "(")) {
            if (t[j].kind == Tok::word && !is_word(t[j], "IF") && !is_word(t[j], "NOT") &&
                !is_word(t[j], "EXISTS"))
              table = upper(t[j].text);
            if (t[j].kind == Tok::quoted && t[j].text.size() >= 2)
              table = std::string(t[j].text.substr(1, t[j].text.size() - 2));
            out += t[j].kind == Tok::word ? upper(t[j].text) : std::string(t[j].text);
            ++j;
          }
          const std::size_t first = next_sig(t, j + 1);
          if (j < t.size() && !(first < t.size() && is_word(t[first], "SELECT"))) {
            out += "(";
            quote_column_types(t, j, out, table);
            // skip to the closing parenthesis that quote_column_types stopped at
            int depth = 0;
            std::size_t k2 = j + 1;
            for (; k2 < t.size(); ++k2) {
              if (t[k2].kind != Tok::punct) continue;
              if (t[k2].text == "(") ++depth;
              if (t[k2].text == ")") {
                if (depth == 0) break;
                --depth;
              }
            }
            i = k2 - 1;
          } else {
            i = j - 1;
          }
          continue;
        }
      }
    }
    out += tok.text;
  }
  out.append(static_cast<std::size_t>(closes[t.size()]), ')');
  if (!row_limit.front().empty()) out += " LIMIT " + row_limit.front();
  return out;
}

}  // namespace fake_oci

/*
 * Runs a subset of Cypher over an in-memory graph. A statement is lexed into tokens, parsed by
 * recursive descent into clauses, and the clauses then run in order over a table of rows, each an
 * Env that binds names to values. Context evaluates expressions and patterns against the graph,
 * notes writes and counters in the Outcome and reports errors by throwing Failure, which
 * run_cypher turns into a returned CypherError. Nodes and relationships are referred to by their
 * index in the graph's vectors, so deleting clears an alive flag and creating appends.
 * written_nodes and merge_committed compare graphs as snapshots, while write_typed and read_typed
 * convert values to and from typed JSON.
 */
#include "testing/fake_neo4j/graph.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace zv::testing::fake_neo4j {
namespace json = core::json;

// The factories fill the one field that goes with their kind and leave the rest at their defaults.
// A default Val is null, which is why `return {}` means null throughout the evaluator.
Val Val::boolean(bool v) {
  Val x;
  x.kind = Kind::boolean;
  x.b = v;
  return x;
}
Val Val::integer(std::int64_t v) {
  Val x;
  x.kind = Kind::integer;
  x.i = v;
  return x;
}
Val Val::floating(double v) {
  Val x;
  x.kind = Kind::floating;
  x.d = v;
  return x;
}
Val Val::string(std::string v) {
  Val x;
  x.kind = Kind::string;
  x.s = std::move(v);
  return x;
}
namespace {
// YYYY-MM-DD of a day the calendar has: 2024-02-30 is no date.
bool calendar_date(const std::string& s) {
  // The length is checked first, so the indexes below stay inside the string: ten characters with
  // dashes at 4 and 7.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // A character that is no digit yields -1, which the range checks on year, month and day then
  // reject.
  const auto digits = [&](std::size_t from, std::size_t n) {
    int x = 0;
    for (std::size_t k = from; k < from + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return -1;
      x = x * 10 + (s[k] - '0');
    }
    return x;
  };
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // February has 29 days here, and the last condition below takes the 29th back in common years.
  // 1900 divides by 100 but not by 400, so 1900-02-29 is refused, while 2000-02-29 passes.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month is tested before it indexes kDays: && stops at the first false condition, so month 0 or
  // 13 does not reach the array.
  return year >= 0 && month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] &&
         !(month == 2 && day == 29 && !leap);
}
}  // namespace

// Stores the text as given, in the field strings use too, without checking that it is a calendar
// day. The date() function and read_typed call calendar_date before they come here.
Val Val::date(std::string v) {
  Val x;
  x.kind = Kind::date;
  x.s = std::move(v);
  return x;
}
Val Val::of_list(ValList v) {
  Val x;
  x.kind = Kind::list;
  x.list = std::move(v);
  return x;
}
Val Val::of_map(ValMap v) {
  Val x;
  x.kind = Kind::map;
  x.map = std::move(v);
  return x;
}

namespace {

using K = Val::Kind;

// ---------------------------------------------------------------- tokens

struct Token {
  // quoted_word is kept apart from word so that a name in backquotes is not taken for a keyword
  // and can spell MATCH or RETURN.
  enum class T : std::uint8_t { word, quoted_word, integer, floating, string, param, punct, end };
  T t = T::end;
  std::string text;
  // Byte offset in the statement, used for error positions and to cut a column's name out of the
  // source text.
  std::size_t offset = 0;
};

// Carries an error out of the parser or the evaluator, however deep the recursion. run_cypher and
// plan_operators catch it, so their callers see a return value and not this exception.
struct Failure {
  CypherError error;
};

std::string position_text(std::string_view src, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "(line " + std::to_string(line) + ", column " + std::to_string(col) +
         " (offset: " + std::to_string(offset) + "))";
}

// Throws and does not return, so callers need no value after it. The message ends with the
// position and the whole statement in quotes.
[[noreturn]] void syntax(std::string_view src, std::size_t offset, const std::string& what) {
  throw Failure{{"Neo.ClientError.Statement.SyntaxError",
                 what + " " + position_text(src, offset) + "\n\"" + std::string(src) + "\""}};
}

// Splits the statement into tokens and drops blanks and both kinds of comment. The list ends with
// an end token and so is not empty even for an empty statement; Parser::peek relies on that.
std::vector<Token> lex(std::string_view src) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const auto close = src.find("*/", i + 2);
      if (close == std::string_view::npos) syntax(src, i, "Failed to parse comment.");
      i = close + 2;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    Token tok;
    tok.offset = i;
    if (ident(c) && !(c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < src.size() && ident(src[j])) ++j;
      tok.t = Token::T::word;
      tok.text = std::string(src.substr(i, j - i));
      i = j;
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < src.size() && src[j] >= '0' && src[j] <= '9') ++j;
      bool fraction = false;
      // A dot belongs to the number only when a digit follows it, so 1.5 is one token while the
      // dot in 1.x stays punctuation.
      if (j + 1 < src.size() && src[j] == '.' && src[j + 1] >= '0' && src[j + 1] <= '9') {
        fraction = true;
        ++j;
        while (j < src.size() && src[j] >= '0' && src[j] <= '9') ++j;
      }
      // An exponent makes the literal a float even without a dot: 1e3 is 1000.0, not the integer
      // 1000.
      if (j < src.size() && (src[j] == 'e' || src[j] == 'E')) {
        fraction = true;
        ++j;
        if (j < src.size() && (src[j] == '+' || src[j] == '-')) ++j;
        while (j < src.size() && src[j] >= '0' && src[j] <= '9') ++j;
      }
      tok.t = fraction ? Token::T::floating : Token::T::integer;
      tok.text = std::string(src.substr(i, j - i));
      i = j;
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      std::string s;
      for (;;) {
        if (j >= src.size()) syntax(src, i, "Failed to parse string literal.");
        if (src[j] == c) break;
        // A backslash before n or t gives a newline or a tab. Before another character it gives
        // that character, and since both are consumed together, an escaped quote does not end the
        // string.
        if (src[j] == '\\' && j + 1 < src.size()) {
          const char e = src[j + 1];
          s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          j += 2;
          continue;
        }
        s += src[j++];
      }
      tok.t = Token::T::string;
      tok.text = std::move(s);
      i = j + 1;
    } else if (c == '`') {
      // A doubled backquote inside a quoted name stands for one backquote.
      std::string name;
      std::size_t j = i + 1;
      for (;;) {
        const auto close = src.find('`', j);
        if (close == std::string_view::npos) syntax(src, i, "Failed to parse quoted name.");
        name.append(src.substr(j, close - j));
        if (close + 1 < src.size() && src[close + 1] == '`') {
          name += '`';
          j = close + 2;
          continue;
        }
        j = close + 1;
        break;
      }
      tok.t = Token::T::quoted_word;
      tok.text = std::move(name);
      i = j;
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < src.size() && ident(src[j])) ++j;
      if (j == i + 1) syntax(src, i, "Invalid input '$': expected a parameter name");
      tok.t = Token::T::param;
      tok.text = std::string(src.substr(i + 1, j - i - 1));
      i = j;
    } else {
      // Two-character operators win over their first character, so <= is one token. Arrows without
      // brackets split by the same rule: --> becomes - and ->, and <-- becomes <- and -, which is
      // what path() reads.
      static constexpr std::string_view kTwo[] = {"<>", "<=", ">=", "->", "<-", "=~", "+="};
      tok.t = Token::T::punct;
      tok.text = std::string(1, c);
      for (std::string_view two : kTwo)
        if (src.substr(i, 2) == two) tok.text = std::string(two);
      if (std::string_view("()[]{},:.;=<>+-*/%|").find(c) == std::string_view::npos)
        syntax(src, i, "Invalid input '" + std::string(1, c) + "'");
      i += tok.text.size();
    }
    out.push_back(std::move(tok));
  }
  // The text of the end token stays empty. Its offset lies just past the statement, where errors
  // about a missing rest are reported.
  Token end;
  end.offset = src.size();
  out.push_back(end);
  return out;
}

// Changes ASCII letters only. Keywords, function names and type names are compared in upper case
// through it; variables, labels and property names are not, so they stay case-sensitive.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// ---------------------------------------------------------------- syntax tree

struct Expr {
  // The operator decides how the other fields are read: args holds the operands in source order,
  // name the operator or identifier, and keys the names that go with args in a map literal.
  enum class Op : std::uint8_t {
    lit,
    param,
    var,
    prop,
    list,
    map,
    call,
    count_star,
    binary,
    unary,
    is_null,
    not_null,
    type_test
  };
  // A fresh Expr is the literal null, because lit is the default operator and a default Val is
  // null. primary() returns it unchanged for NULL.
  Op op = Op::lit;
  Val lit;
  std::string name;  // variable, parameter, property, function or operator
  std::vector<Expr> args;
  std::vector<std::string> keys;  // map literal keys (type_test: its type names)
  bool distinct = false;          // type_test: NOT NULL
  std::size_t offset = 0;
};

// One node in parentheses. An empty var is an anonymous node, matched or created without being
// bound. Property values stay expressions because they can depend on the row.
struct NodePat {
  std::string var;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, Expr>> props;
  std::size_t offset = 0;
};

// types holds alternatives: MATCH accepts a relationship of one of them, or of any type when the
// list is empty, while CREATE demands exactly one.
struct RelPat {
  std::string var;
  std::vector<std::string> types;
  std::vector<std::pair<std::string, Expr>> props;
  int dir = 0;  // 1: left to right, -1: right to left, 0: either
  std::size_t offset = 0;
};

// nodes has one element more than rels, and rels[i] joins nodes[i] and nodes[i + 1]. path() builds
// it that way, and matching and creating index by it without a check.
struct Path {
  std::vector<NodePat> nodes;
  std::vector<RelPat> rels;
};

// One column of WITH or RETURN. The alias is the name after AS or, without AS, the source text of
// the expression.
struct Item {
  Expr expr;
  std::string alias;
};

struct Order {
  Expr expr;
  bool desc = false;
};

// One assignment of SET in one of three forms. run_cypher tells them apart by testing whole first,
// then prop, and takes what is left as labels.
struct SetItem {
  std::string var;
  std::string prop;  // empty: labels
  std::vector<std::string> labels;
  Expr value;
  /// SET n = map: the map replaces every property.
  bool whole = false;
  std::size_t offset = 0;
};

// One struct serves all kinds of clause, and kind tells which fields mean something. where belongs
// to MATCH and WITH; exprs holds what DELETE removes or the single expression of UNWIND, whose
// variable is alias.
struct Clause {
  enum class Kind : std::uint8_t { match, create, set, del, unwind, with, ret, call };
  Kind kind = Kind::match;
  std::vector<Path> paths;
  std::optional<Expr> where;
  std::vector<SetItem> sets;
  bool detach = false;
  std::vector<Expr> exprs;
  std::string alias;
  bool distinct = false;
  bool star = false;
  std::vector<Item> items;
  std::vector<Order> order;
  std::optional<Expr> skip, limit;
  std::string proc;
  std::vector<std::string> yields;
  std::size_t offset = 0;
};

// Expects the name in upper case. These functions fold a group of rows into one value, so call()
// refuses them and aggregate() computes them.
bool aggregate_name(std::string_view upper_name) {
  return upper_name == "COUNT" || upper_name == "COLLECT" || upper_name == "SUM" ||
         upper_name == "MIN" || upper_name == "MAX" || upper_name == "AVG";
}

// Searches the whole expression, so `count(n) + 1` is an aggregate as well. WITH and RETURN use
// the answer to split their items into grouping keys and aggregates.
bool has_aggregate(const Expr& e) {
  if (e.op == Expr::Op::count_star) return true;
  if (e.op == Expr::Op::call && aggregate_name(upper(e.name))) return true;
  for (const Expr& a : e.args)
    if (has_aggregate(a)) return true;
  return false;
}

// Recursive descent over the token list. pos_ is the one member that changes: methods consume what
// they recognise and throw at the first token that does not fit, without recovery. src_ is a view,
// so the statement must outlive the parser; the clauses it returns own their strings.
class Parser {
 public:
  // Lexing happens here, so the constructor itself can throw Failure and has to stand inside the
  // caller's try block.
  Parser(std::string_view src) : src_(src), toks_(lex(src)) {}

  // Collects clauses until the tokens end. One closing semicolon is accepted; more text after it
  // is an error, and so is a statement without a clause, such as one made of blanks and comments.
  std::vector<Clause> statement() {
    std::vector<Clause> out;
    while (!at_end()) {
      if (punct(";")) {
        ++pos_;
        if (!at_end()) fail("Multiple statements are not supported in one request");
        break;
      }
      out.push_back(clause());
    }
    if (out.empty()) fail("Invalid input '': expected a clause");
    return out;
  }

 private:
  // Clamping to the last token allows reading ahead from any position: past the end one sees the
  // end token again.
  const Token& peek(std::size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  bool at_end() const { return peek().t == Token::T::end; }
  // Matches an unquoted word whatever its case; w itself must be given in upper case.
  bool word(std::string_view w, std::size_t ahead = 0) const {
    return peek(ahead).t == Token::T::word && upper(peek(ahead).text) == w;
  }
  bool punct(std::string_view p, std::size_t ahead = 0) const {
    return peek(ahead).t == Token::T::punct && peek(ahead).text == p;
  }
  [[noreturn]] void fail(const std::string& what) const { syntax(src_, peek().offset, what); }
  // Quotes the offending token from the source. At the end of the statement it shows nothing, and
  // a token with empty text, such as an empty string literal, still shows one character.
  [[noreturn]] void unexpected(std::string_view expected) const {
    const Token& t = peek();
    const std::string shown =
        t.t == Token::T::end
            ? ""
            : std::string(src_.substr(t.offset, t.t == Token::T::punct
                                                    ? t.text.size()
                                                    : std::max<std::size_t>(1, t.text.size())));
    fail("Invalid input '" + shown + "': expected " + std::string(expected));
  }
  void expect_punct(std::string_view p) {
    if (!punct(p)) unexpected("'" + std::string(p) + "'");
    ++pos_;
  }
  void expect_word(std::string_view w) {
    if (!word(w)) unexpected(std::string(w));
    ++pos_;
  }
  // Accepts keywords too, so `MATCH (match)` parses: the grammar decides by position whether a
  // word is a name.
  std::string name() {
    if (peek().t != Token::T::word && peek().t != Token::T::quoted_word) unexpected("a name");
    return toks_[pos_++].text;
  }

  // Picks the clause by its first word and consumes it up to the start of the next one. The loop
  // condition `punct(",") && ++pos_`, used here and below, steps over a comma and goes on; the
  // incremented position is at least 1, so that half does not end the loop.
  Clause clause() {
    Clause c;
    c.offset = peek().offset;
    if (word("MATCH")) {
      ++pos_;
      c.kind = Clause::Kind::match;
      c.paths = paths();
      if (word("WHERE")) {
        ++pos_;
        c.where = expr();
      }
    } else if (word("CREATE")) {
      ++pos_;
      c.kind = Clause::Kind::create;
      c.paths = paths();
    } else if (word("SET")) {
      ++pos_;
      c.kind = Clause::Kind::set;
      do {
        SetItem s;
        s.offset = peek().offset;
        s.var = name();
        // The three forms are n.prop = value, n = map and n:Label, where further labels may follow
        // as in n:A:B.
        if (punct(".")) {
          ++pos_;
          s.prop = name();
          expect_punct("=");
          s.value = expr();
        } else if (punct("=")) {
          ++pos_;
          s.whole = true;
          s.value = expr();
        } else if (punct(":")) {
          while (punct(":")) {
            ++pos_;
            s.labels.push_back(name());
          }
        } else {
          unexpected("'.' or ':'");
        }
        c.sets.push_back(std::move(s));
      } while (punct(",") && ++pos_);
    } else if (word("DETACH") || word("DELETE")) {
      // DETACH alone is not a clause: DELETE has to follow, and the same expect_word serves the
      // form without DETACH.
      c.kind = Clause::Kind::del;
      if (word("DETACH")) {
        c.detach = true;
        ++pos_;
      }
      expect_word("DELETE");
      do c.exprs.push_back(expr());
      while (punct(",") && ++pos_);
    } else if (word("UNWIND")) {
      ++pos_;
      c.kind = Clause::Kind::unwind;
      c.exprs.push_back(expr());
      expect_word("AS");
      c.alias = name();
    } else if (word("WITH") || word("RETURN")) {
      c.kind = word("WITH") ? Clause::Kind::with : Clause::Kind::ret;
      ++pos_;
      projection(c);
      // WHERE is taken up here after WITH. After RETURN it is left for the next round of
      // statement(), which finds no clause in it and fails.
      if (c.kind == Clause::Kind::with && word("WHERE")) {
        ++pos_;
        c.where = expr();
      }
    } else if (word("CALL")) {
      ++pos_;
      c.kind = Clause::Kind::call;
      if (punct("{")) fail("CALL subqueries are outside the Cypher subset this server understands");
      std::string proc = name();
      while (punct(".")) {
        ++pos_;
        proc += "." + name();
      }
      c.proc = proc;
      // The parentheses are required and must be empty, as this grammar gives procedures no
      // arguments.
      expect_punct("(");
      if (!punct(")")) unexpected("')'");
      ++pos_;
      if (word("YIELD")) {
        ++pos_;
        do c.yields.push_back(name());
        while (punct(",") && ++pos_);
      }
    } else if (peek().t == Token::T::word) {
      // Words that begin a Cypher clause or command get a message about the subset; other words
      // are reported as an unexpected token.
      static constexpr std::string_view kKnown[] = {
          "MERGE", "OPTIONAL",  "FOREACH", "REMOVE",  "LOAD",   "SHOW",  "USE",
          "UNION", "TERMINATE", "EXPLAIN", "PROFILE", "DROP",   "ALTER", "START",
          "STOP",  "GRANT",     "REVOKE",  "DENY",    "FINISH", "ORDER", "LIMIT",
          "SKIP",  "INSERT",    "BEGIN",   "COMMIT"};
      const std::string w = upper(peek().text);
      for (std::string_view k : kKnown)
        if (w == k) fail(w + " is outside the Cypher subset this server understands");
      unexpected("a clause (MATCH, CREATE, SET, DELETE, UNWIND, WITH, RETURN or CALL)");
    } else {
      unexpected("a clause (MATCH, CREATE, SET, DELETE, UNWIND, WITH, RETURN or CALL)");
    }
    return c;
  }

  // Shared by WITH and RETURN. ORDER BY, SKIP and LIMIT are each optional but are accepted in this
  // order only.
  void projection(Clause& c) {
    if (word("DISTINCT")) {
      ++pos_;
      c.distinct = true;
    }
    if (punct("*")) {
      ++pos_;
      c.star = true;
    } else {
      do {
        Item it;
        const std::size_t start = peek().offset;
        it.expr = expr();
        // The next token is now the one behind the expression, so start to end covers the
        // expression and the blanks after it. `RETURN n.name , 1` gives the aliases "n.name" and
        // "1" once the blanks are cut off.
        const std::size_t end = peek().offset;
        if (word("AS")) {
          ++pos_;
          it.alias = name();
        } else {
          std::string text(src_.substr(start, end - start));
          while (!text.empty() && (text.back() == ' ' || text.back() == '\n' ||
                                   text.back() == '\t' || text.back() == '\r'))
            text.pop_back();
          it.alias = text;
        }
        c.items.push_back(std::move(it));
      } while (punct(",") && ++pos_);
    }
    if (word("ORDER")) {
      ++pos_;
      expect_word("BY");
      do {
        Order o;
        o.expr = expr();
        if (word("DESC") || word("DESCENDING")) {
          o.desc = true;
          ++pos_;
        } else if (word("ASC") || word("ASCENDING")) {
          ++pos_;
        }
        c.order.push_back(std::move(o));
      } while (punct(",") && ++pos_);
    }
    if (word("SKIP")) {
      ++pos_;
      c.skip = expr();
    }
    if (word("LIMIT")) {
      ++pos_;
      c.limit = expr();
    }
  }

  std::vector<Path> paths() {
    std::vector<Path> out;
    do out.push_back(path());
    while (punct(",") && ++pos_);
    return out;
  }

  // Keeps the pairs in source order and evaluates nothing. It serves node and relationship
  // patterns as well as map literals; {} gives an empty list.
  std::vector<std::pair<std::string, Expr>> prop_map() {
    std::vector<std::pair<std::string, Expr>> out;
    expect_punct("{");
    if (punct("}")) {
      ++pos_;
      return out;
    }
    do {
      std::string k = name();
      expect_punct(":");
      out.emplace_back(std::move(k), expr());
    } while (punct(",") && ++pos_);
    expect_punct("}");
    return out;
  }

  // Variable, labels and properties are each optional, so () is a pattern that fits any live node.
  NodePat node_pat() {
    NodePat n;
    n.offset = peek().offset;
    expect_punct("(");
    if (peek().t == Token::T::word || peek().t == Token::T::quoted_word) n.var = name();
    while (punct(":")) {
      ++pos_;
      n.labels.push_back(name());
    }
    if (punct("{")) n.props = prop_map();
    expect_punct(")");
    return n;
  }

  // Reads a node and then pairs of relationship and node until no dash follows. A pattern starts
  // with a parenthesis, so a word followed by = is recognised as a named path and gets a message
  // of its own.
  Path path() {
    Path p;
    if ((peek().t == Token::T::word) && punct("=", 1))
      fail("Named paths are outside the Cypher subset this server understands");
    p.nodes.push_back(node_pat());
    for (;;) {
      RelPat r;
      r.offset = peek().offset;
      bool left = false;
      if (punct("<-")) {
        left = true;
        ++pos_;
      } else if (punct("-")) {
        ++pos_;
      } else {
        break;
      }
      // The bracket is optional: --> and -- leave var, types and props empty, which matches a
      // relationship of any type.
      if (punct("[")) {
        ++pos_;
        if (peek().t == Token::T::word || peek().t == Token::T::quoted_word) r.var = name();
        if (punct(":")) {
          ++pos_;
          r.types.push_back(name());
          while (punct("|")) {
            ++pos_;
            // Further types may repeat the colon: [:A|B] and [:A|:B] mean the same.
            if (punct(":")) ++pos_;
            r.types.push_back(name());
          }
        }
        if (punct("*"))
          fail(
              "Variable-length relationships are outside the Cypher subset this server "
              "understands");
        if (punct("{")) r.props = prop_map();
        expect_punct("]");
      }
      bool right = false;
      if (punct("->")) {
        right = true;
        ++pos_;
      } else if (punct("-")) {
        ++pos_;
      } else {
        unexpected("'-' or '->'");
      }
      if (left && right) fail("A relationship cannot point both ways");
      // Plain dashes on both sides leave dir at 0, which MATCH takes as either direction and
      // CREATE refuses.
      r.dir = right ? 1 : left ? -1 : 0;
      p.rels.push_back(std::move(r));
      p.nodes.push_back(node_pat());
    }
    return p;
  }

  // Precedence: OR < XOR < AND < NOT < comparison < additive < multiplicative < unary < postfix.
  Expr expr() { return binary_level(0); }

  Expr make_binary(std::string op, Expr l, Expr r, std::size_t offset) {
    Expr e;
    e.op = Expr::Op::binary;
    e.name = std::move(op);
    e.offset = offset;
    e.args.push_back(std::move(l));
    e.args.push_back(std::move(r));
    return e;
  }

  // Levels 0 to 2 are OR, XOR and AND. Each level takes its operands from the next one, so
  // operators that bind tighter end up deeper in the tree: `a OR b AND c` becomes OR(a, AND(b,
  // c)). The loop groups equal operators from the left.
  Expr binary_level(int level) {
    if (level == 3) {
      // NOT calls its own level again, so NOT NOT a parses, and its operand is a whole comparison:
      // NOT a = b means NOT (a = b).
      if (word("NOT")) {
        Expr e;
        e.offset = peek().offset;
        ++pos_;
        e.op = Expr::Op::unary;
        e.name = "NOT";
        e.args.push_back(binary_level(3));
        return e;
      }
      return comparison();
    }
    static constexpr std::string_view kOps[] = {"OR", "XOR", "AND"};
    Expr left = binary_level(level + 1);
    while (word(kOps[level])) {
      const std::size_t off = peek().offset;
      ++pos_;
      left = make_binary(std::string(kOps[level]), std::move(left), binary_level(level + 1), off);
    }
    return left;
  }

  // Each round wraps what has been read so far as the left operand and looks for a further
  // operator; when there is none, the result is returned.
  Expr comparison() {
    Expr left = additive();
    for (;;) {
      const std::size_t off = peek().offset;
      for (std::string_view op : {"=", "<>", "<", "<=", ">", ">="})
        if (punct(op)) {
          ++pos_;
          left = make_binary(std::string(op), std::move(left), additive(), off);
          // Leaves the inner loop and starts another round of the outer one; a continue here would
          // just try the next operator.
          goto next;
        }
      // The lexer has no token for two colons, so they are tested one by one. This test must stand
      // before the plain IS below, which would demand NULL as its next word.
      if (word("IS") && punct(":", 1) && punct(":", 2)) {
        // e IS :: TYPE [NOT NULL]
        pos_ += 3;
        static constexpr std::string_view kTypeWords[] = {
            "INTEGER", "FLOAT",    "STRING", "BOOLEAN", "DATE", "ZONED",        "LOCAL", "DATETIME",
            "TIME",    "DURATION", "MAP",    "LIST",    "NODE", "RELATIONSHIP", "ANY"};
        Expr e;
        e.offset = off;
        e.op = Expr::Op::type_test;
        std::string type;
        // Consecutive type words join into one name with single spaces, so ZONED and DATETIME
        // become one type name instead of leaving the second word unread.
        while (peek().t == Token::T::word && std::find(std::begin(kTypeWords), std::end(kTypeWords),
                                                       upper(peek().text)) != std::end(kTypeWords))
          type += (type.empty() ? "" : " ") + upper(toks_[pos_++].text);
        if (type.empty()) unexpected("a type name");
        // Both words are tested before either is consumed. NOT NULL is stored in distinct, and
        // eval then answers false for a null value.
        if (word("NOT") && word("NULL", 1)) {
          pos_ += 2;
          e.distinct = true;
        }
        e.keys.push_back(type);
        e.args.push_back(std::move(left));
        left = std::move(e);
        continue;
      }
      if (word("IS")) {
        ++pos_;
        Expr e;
        e.offset = off;
        e.op = Expr::Op::is_null;
        if (word("NOT")) {
          ++pos_;
          e.op = Expr::Op::not_null;
        }
        expect_word("NULL");
        e.args.push_back(std::move(left));
        left = std::move(e);
        continue;
      }
      if (word("IN")) {
        ++pos_;
        left = make_binary("IN", std::move(left), additive(), off);
        continue;
      }
      if (word("CONTAINS")) {
        ++pos_;
        left = make_binary("CONTAINS", std::move(left), additive(), off);
        continue;
      }
      // The two words are stored as one operator name with a single space between them, the
      // spelling binary() compares with.
      if ((word("STARTS") || word("ENDS")) && word("WITH", 1)) {
        std::string op = upper(peek().text) + " WITH";
        pos_ += 2;
        left = make_binary(op, std::move(left), additive(), off);
        continue;
      }
      return left;
    next:;
    }
  }

  // Groups from the left: 7 - 2 - 1 is (7 - 2) - 1 = 4. The operands come from multiplicative(),
  // which makes *, / and % bind tighter.
  Expr additive() {
    Expr left = multiplicative();
    while (punct("+") || punct("-")) {
      const std::size_t off = peek().offset;
      std::string op = toks_[pos_++].text;
      left = make_binary(op, std::move(left), multiplicative(), off);
    }
    return left;
  }

  Expr multiplicative() {
    Expr left = unary();
    while (punct("*") || punct("/") || punct("%")) {
      const std::size_t off = peek().offset;
      std::string op = toks_[pos_++].text;
      left = make_binary(op, std::move(left), unary(), off);
    }
    return left;
  }

  // Minus wraps the result of the recursive call, so it applies after property access: -n.x is
  // -(n.x). Each dot wraps the expression read so far, so n.a.b reads b from the value of n.a.
  Expr unary() {
    if (punct("-")) {
      Expr e;
      e.offset = peek().offset;
      ++pos_;
      e.op = Expr::Op::unary;
      e.name = "-";
      e.args.push_back(unary());
      return e;
    }
    Expr e = primary();
    while (punct(".")) {
      ++pos_;
      Expr p;
      p.op = Expr::Op::prop;
      p.offset = peek().offset;
      p.name = name();
      p.args.push_back(std::move(e));
      e = std::move(p);
    }
    return e;
  }

  Expr primary() {
    // The reference stays valid after ++pos_ because toks_ does not change once it is built. t
    // therefore goes on meaning the token this call started with.
    const Token& t = peek();
    Expr e;
    e.offset = t.offset;
    switch (t.t) {
      case Token::T::integer: {
        std::int64_t v = 0;
        // from_chars reports a value beyond 64 bits as an error, so 9223372036854775808 is refused
        // and does not wrap around.
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (ec != std::errc()) fail("integer is too large");
        e.lit = Val::integer(v);
        ++pos_;
        return e;
      }
      case Token::T::floating:
        e.lit = Val::floating(std::strtod(t.text.c_str(), nullptr));
        ++pos_;
        return e;
      case Token::T::string:
        e.lit = Val::string(t.text);
        ++pos_;
        return e;
      case Token::T::param:
        e.op = Expr::Op::param;
        e.name = t.text;
        ++pos_;
        return e;
      case Token::T::quoted_word:
        e.op = Expr::Op::var;
        e.name = t.text;
        ++pos_;
        return e;
      case Token::T::word: {
        const std::string w = upper(t.text);
        if (w == "TRUE" || w == "FALSE") {
          e.lit = Val::boolean(w == "TRUE");
          ++pos_;
          return e;
        }
        if (w == "NULL") {
          ++pos_;
          return e;
        }
        // EXISTS, ALL and ANY are refused just in front of a parenthesis and can otherwise be
        // variable names; CASE is refused in either position.
        if (w == "CASE" || w == "EXISTS" || w == "ALL" || w == "ANY")
          if (punct("(", 1) || w == "CASE")
            fail(w + " expressions are outside the Cypher subset this server understands");
        std::string fn = t.text;
        ++pos_;
        // A dotted function name needs a word, a dot, a word and a parenthesis in a row. Without
        // the parenthesis the dot is left for unary(), which reads n.name as a property.
        if (punct(".") && peek(1).t == Token::T::word && punct("(", 2)) {
          ++pos_;
          fn += "." + toks_[pos_++].text;
        }
        if (punct("(")) {
          ++pos_;
          e.op = Expr::Op::call;
          e.name = fn;
          // count(*) has an operator of its own because it counts rows, while count(x) leaves out
          // the rows where x is null.
          if (upper(fn) == "COUNT" && punct("*")) {
            ++pos_;
            expect_punct(")");
            e.op = Expr::Op::count_star;
            return e;
          }
          if (word("DISTINCT")) {
            ++pos_;
            e.distinct = true;
          }
          if (!punct(")")) {
            do e.args.push_back(expr());
            while (punct(",") && ++pos_);
          }
          expect_punct(")");
          return e;
        }
        e.op = Expr::Op::var;
        e.name = t.text;
        return e;
      }
      case Token::T::punct:
        if (t.text == "(") {
          ++pos_;
          Expr inner = expr();
          expect_punct(")");
          return inner;
        }
        if (t.text == "[") {
          ++pos_;
          e.op = Expr::Op::list;
          if (!punct("]")) {
            do e.args.push_back(expr());
            while (punct(",") && ++pos_);
          }
          expect_punct("]");
          return e;
        }
        if (t.text == "{") {
          e.op = Expr::Op::map;
          // keys and args grow together, so keys[i] names args[i]; eval walks args and indexes
          // keys with the same number.
          for (auto& [k, v] : prop_map()) {
            e.keys.push_back(k);
            e.args.push_back(std::move(v));
          }
          return e;
        }
        break;
      case Token::T::end:
        break;
    }
    unexpected("an expression");
  }

  std::string_view src_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- evaluation

using Env = std::vector<std::pair<std::string, Val>>;

// Gives a null pointer for a name that is not bound. The pointer leads into env, so it must not be
// kept across a bind(), which may move or overwrite the entry.
const Val* lookup(const Env& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// Overwrites an existing binding in place and does not add a second one, so a name keeps its
// position. RETURN reads its result row from the Env in that order.
void bind(Env& env, const std::string& name, Val v) {
  for (auto& [k, val] : env)
    if (k == name) {
      val = std::move(v);
      return;
    }
  env.emplace_back(name, std::move(v));
}

// Spelled as error messages show the kinds, unlike the upper-case names that IS :: compares with.
std::string_view type_name(const Val& v) {
  switch (v.kind) {
    case K::null:
      return "NULL";
    case K::boolean:
      return "Boolean";
    case K::integer:
      return "Integer";
    case K::floating:
      return "Float";
    case K::string:
      return "String";
    case K::list:
      return "List";
    case K::map:
      return "Map";
    case K::node:
      return "Node";
    case K::rel:
      return "Relationship";
    case K::date:
      return "Date";
  }
  return "Any";
}

bool numeric(const Val& v) { return v.kind == K::integer || v.kind == K::floating; }
double as_double(const Val& v) { return v.kind == K::integer ? static_cast<double>(v.i) : v.d; }

// Plain equality without Cypher's third truth value: null equals null here, and binary() returns
// null before it comes this far when an operand is null. An integer and a float compare by value,
// so 1 equals 1.0, while two integers compare exactly and without a detour through double.
bool equal(const Val& a, const Val& b) {
  if (numeric(a) && numeric(b)) {
    if (a.kind == K::integer && b.kind == K::integer) return a.i == b.i;
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::null:
      return true;
    case K::boolean:
      return a.b == b.b;
    case K::string:
    case K::date:
      return a.s == b.s;
    case K::node:
    case K::rel:
      return a.ref == b.ref;
    case K::list:
      if (a.list.size() != b.list.size()) return false;
      for (std::size_t i = 0; i < a.list.size(); ++i)
        if (!equal(a.list[i], b.list[i])) return false;
      return true;
    case K::map:
      if (a.map.size() != b.map.size()) return false;
      // The order of the keys does not matter, so each is looked up in the other map. The sizes
      // were compared first, which is why a key found only in b does not slip through.
      for (const auto& [k, v] : a.map) {
        auto it =
            std::find_if(b.map.begin(), b.map.end(), [&](const auto& m) { return m.first == k; });
        if (it == b.map.end() || !equal(v, it->second)) return false;
      }
      return true;
    default:
      return false;
  }
}

// Order of ORDER BY: numbers, strings, booleans, then the rest; nulls last.
int rank(const Val& v) {
  // A lower rank sorts first, and just the order of these numbers counts: a map has 0 and null 9,
  // so an ascending sort puts nulls at the end.
  switch (v.kind) {
    case K::map:
      return 0;
    case K::node:
      return 1;
    case K::rel:
      return 2;
    case K::list:
      return 3;
    case K::string:
      return 5;
    case K::boolean:
      return 6;
    case K::integer:
    case K::floating:
      return 7;
    case K::date:
      return 8;
    case K::null:
      return 9;
  }
  return 9;
}

// Gives -1, 0 or 1 for ORDER BY, min, max and the inequality operators. Integers and floats are
// compared as numbers before the rank test, and values of other differing kinds are ordered by
// rank alone. Two maps give 0, so a stable sort leaves them in place.
int compare(const Val& a, const Val& b) {
  if (numeric(a) && numeric(b)) {
    const double x = as_double(a), y = as_double(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  switch (a.kind) {
    case K::string:
    case K::date:
      return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    case K::boolean:
      return a.b == b.b ? 0 : a.b ? 1 : -1;
    case K::node:
    case K::rel:
      return a.ref < b.ref ? -1 : a.ref == b.ref ? 0 : 1;
    case K::list:
      // The first element that differs decides. If one list is the beginning of the other, the
      // shorter one comes first: [1, 2] before [1, 2, 0].
      for (std::size_t i = 0; i < std::min(a.list.size(), b.list.size()); ++i)
        if (int c = compare(a.list[i], b.list[i])) return c;
      return a.list.size() < b.list.size() ? -1 : a.list.size() == b.list.size() ? 0 : 1;
    default:
      return 0;
  }
}

// What evaluating one statement needs, held mostly by reference, so it must not outlive the call.
// graph is whichever graph run_cypher chose to work on, and out gathers the counters and the
// writes flag.
struct Context {
  std::string_view src;
  Graph& graph;
  const ValMap& params;
  bool read_only;
  const ServerFacts& facts;
  Outcome& out;

  [[noreturn]] void type_error(const std::string& message) const {
    throw Failure{{"Neo.ClientError.Statement.TypeError", message}};
  }
  // Call it before a clause changes the graph. It refuses in read access mode and otherwise marks
  // the outcome as a write, whether or not a row then changes anything. offset is used for the
  // position in the message.
  void writing(std::size_t offset) {
    if (read_only)
      throw Failure{{"Neo.ClientError.Statement.AccessMode",
                     "Writing in read access mode not allowed. Attempted write to database '" +
                         graph.id + "' " + position_text(src, offset)}};
    out.writes = true;
  }
  void count(const std::string& key, std::int64_t n = 1) { out.counters[key] += n; }

  // A missing property is null, and so is a property of null: n.x.y on a node without x gives null
  // and no error. Reading a property of, say, an integer is a type error.
  Val prop_of(const Val& target, const std::string& key, std::size_t offset) const {
    const ValMap* props = nullptr;
    if (target.kind == K::node)
      props = &graph.nodes[target.ref].props;
    else if (target.kind == K::rel)
      props = &graph.rels[target.ref].props;
    else if (target.kind == K::map)
      props = &target.map;
    else if (target.is_null())
      return {};
    else
      type_error("Type mismatch: expected Map, Node or Relationship but was " +
                 std::string(type_name(target)) + " " + position_text(src, offset));
    for (const auto& [k, v] : *props)
      if (k == key) return v;
    return {};
  }

  // Evaluates an expression for one row, recursing into its operands. Nothing is cached, so the
  // same Expr can be evaluated for row after row.
  Val eval(const Expr& e, const Env& env) {
    switch (e.op) {
      case Expr::Op::lit:
        return e.lit;
      case Expr::Op::param: {
        for (const auto& [k, v] : params)
          if (k == e.name) return v;
        throw Failure{
            {"Neo.ClientError.Statement.ParameterMissing", "Expected parameter(s): " + e.name}};
      }
      case Expr::Op::var: {
        if (const Val* v = lookup(env, e.name)) return *v;
        syntax(src, e.offset, "Variable `" + e.name + "` not defined");
      }
      case Expr::Op::prop:
        return prop_of(eval(e.args[0], env), e.name, e.offset);
      case Expr::Op::list: {
        ValList items;
        for (const Expr& a : e.args) items.push_back(eval(a, env));
        return Val::of_list(std::move(items));
      }
      case Expr::Op::map: {
        ValMap m;
        for (std::size_t i = 0; i < e.args.size(); ++i)
          m.emplace_back(e.keys[i], eval(e.args[i], env));
        return Val::of_map(std::move(m));
      }
      case Expr::Op::is_null:
        return Val::boolean(eval(e.args[0], env).is_null());
      case Expr::Op::not_null:
        return Val::boolean(!eval(e.args[0], env).is_null());
      case Expr::Op::type_test: {
        const Val v = eval(e.args[0], env);
        // Null fits a type unless NOT NULL was written: `null IS :: INTEGER` is true, and `null IS
        // :: INTEGER NOT NULL` is false.
        if (v.is_null()) return Val::boolean(!e.distinct);
        const std::string& t = e.keys[0];
        const bool fits =
            t == "ANY" || (t == "INTEGER" && v.kind == K::integer) ||
            (t == "FLOAT" && v.kind == K::floating) || (t == "STRING" && v.kind == K::string) ||
            (t == "BOOLEAN" && v.kind == K::boolean) || (t == "DATE" && v.kind == K::date) ||
            (t == "MAP" && v.kind == K::map) || (t == "LIST" && v.kind == K::list) ||
            (t == "NODE" && v.kind == K::node) || (t == "RELATIONSHIP" && v.kind == K::rel);
        return Val::boolean(fits);
      }
      case Expr::Op::unary: {
        Val v = eval(e.args[0], env);
        // Null passes through NOT and minus alike; the kind checks below would otherwise reject
        // it.
        if (v.is_null()) return v;
        if (e.name == "NOT") {
          if (v.kind != K::boolean)
            type_error("Type mismatch: expected Boolean but was " + std::string(type_name(v)));
          return Val::boolean(!v.b);
        }
        if (v.kind == K::integer) return Val::integer(-v.i);
        if (v.kind == K::floating) return Val::floating(-v.d);
        type_error("Cannot negate `" + std::string(type_name(v)) + "`");
      }
      case Expr::Op::binary:
        return binary(e, env);
      case Expr::Op::call:
      case Expr::Op::count_star:
        return call(e, env);
    }
    return {};
  }

  // Gives true, false or, for null, nothing. The filters compare the result with true, so a null
  // condition drops a row just as false does.
  std::optional<bool> truth(const Val& v) {
    if (v.is_null()) return std::nullopt;
    if (v.kind != K::boolean)
      type_error("Type mismatch: expected Boolean but was " + std::string(type_name(v)));
    return v.b;
  }

  Val binary(const Expr& e, const Env& env) {
    const std::string& op = e.name;
    if (op == "AND" || op == "OR" || op == "XOR") {
      // Both sides are evaluated before either is used, so a type error on the right shows even
      // when the left side already decides the result.
      const auto a = truth(eval(e.args[0], env));
      const auto b = truth(eval(e.args[1], env));
      if (op == "AND") {
        // One false decides AND even beside a null: null AND false is false, while null AND true
        // is null. Comparing an empty optional with false gives false, so an unknown side falls
        // through to the next line.
        if (a == false || b == false) return Val::boolean(false);
        if (!a || !b) return {};
        return Val::boolean(true);
      }
      if (op == "OR") {
        // The mirror case: null OR true is true, and null OR false is null.
        if (a == true || b == true) return Val::boolean(true);
        if (!a || !b) return {};
        return Val::boolean(false);
      }
      // XOR needs both sides, so one unknown side makes the result null.
      if (!a || !b) return {};
      return Val::boolean(*a != *b);
    }
    const Val a = eval(e.args[0], env);
    const Val b = eval(e.args[1], env);
    if (op == "IN") {
      if (b.is_null()) return {};
      if (b.kind != K::list)
        type_error("Type mismatch: expected List but was " + std::string(type_name(b)));
      if (a.is_null()) return {};
      for (const Val& item : b.list)
        if (equal(a, item)) return Val::boolean(true);
      return Val::boolean(false);
    }
    // From here on neither operand is null, and the branches below need not test for it.
    if (a.is_null() || b.is_null()) return {};
    if (op == "=") return Val::boolean(equal(a, b));
    if (op == "<>") return Val::boolean(!equal(a, b));
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
      // Kinds without an order between them give null and no error: 1 < 'a' is null, and a WHERE
      // then drops the row. 1 < 1.5 is comparable, since both sides are numbers.
      const bool comparable =
          (numeric(a) && numeric(b)) ||
          (a.kind == b.kind && (a.kind == K::string || a.kind == K::date || a.kind == K::boolean));
      if (!comparable) return {};
      const int c = compare(a, b);
      return Val::boolean(op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0);
    }
    if (op == "CONTAINS" || op == "STARTS WITH" || op == "ENDS WITH") {
      if (a.kind != K::string || b.kind != K::string) return {};
      if (op == "CONTAINS") return Val::boolean(a.s.find(b.s) != std::string::npos);
      if (op == "STARTS WITH") return Val::boolean(a.s.starts_with(b.s));
      return Val::boolean(a.s.ends_with(b.s));
    }
    if (op == "+") {
      // With a string on either side + joins text, and a number on the other side is written out:
      // 'a' + 1 is 'a1'.
      if (a.kind == K::string || b.kind == K::string) {
        auto text = [&](const Val& v) -> std::string {
          if (v.kind == K::string) return v.s;
          if (v.kind == K::integer) return std::to_string(v.i);
          if (v.kind == K::floating) return std::to_string(v.d);
          type_error("Cannot add `" + std::string(type_name(a)) + "` and `" +
                     std::string(type_name(b)) + "`");
        };
        return Val::string(text(a) + text(b));
      }
      if (a.kind == K::list) {
        // Another list is appended element by element and another value as one element: [1] + [2,
        // 3] is [1, 2, 3], and [1] + 2 is [1, 2].
        ValList l = a.list;
        if (b.kind == K::list)
          l.insert(l.end(), b.list.begin(), b.list.end());
        else
          l.push_back(b);
        return Val::of_list(std::move(l));
      }
    }
    if (!numeric(a) || !numeric(b))
      type_error("Cannot apply `" + op + "` to `" + std::string(type_name(a)) + "` and `" +
                 std::string(type_name(b)) + "`");
    if (a.kind == K::integer && b.kind == K::integer) {
      if (op == "+") return Val::integer(a.i + b.i);
      if (op == "-") return Val::integer(a.i - b.i);
      if (op == "*") return Val::integer(a.i * b.i);
      // Integer division by zero is undefined in C++, so it has to be caught before the operators
      // below run. Division truncates toward zero: 7 / 2 is 3, and -7 % 2 is -1.
      if ((op == "/" || op == "%") && b.i == 0)
        throw Failure{{"Neo.ClientError.Statement.ArithmeticError", "/ by zero"}};
      if (op == "/") return Val::integer(a.i / b.i);
      return Val::integer(a.i % b.i);
    }
    // Reached when at least one side is a float, so 7 / 2.0 is 3.5. The zero check above does not
    // apply to floats.
    const double x = as_double(a), y = as_double(b);
    if (op == "+") return Val::floating(x + y);
    if (op == "-") return Val::floating(x - y);
    if (op == "*") return Val::floating(x * y);
    if (op == "/") return Val::floating(x / y);
    return Val::floating(std::fmod(x, y));
  }

  // Finds the function by its name in upper case; the branches that read args by index check the
  // count first. An aggregate gets here only where there is no group to fold, such as in WHERE or
  // inside another aggregate, and is refused.
  Val call(const Expr& e, const Env& env) {
    const std::string fn = upper(e.name);
    if (aggregate_name(fn) || e.op == Expr::Op::count_star)
      syntax(src, e.offset, "Aggregation is only allowed in WITH and RETURN items");
    auto arity = [&](std::size_t n) {
      if (e.args.size() != n)
        syntax(src, e.offset,
               "Function " + e.name + " takes " + std::to_string(n) + " argument(s)");
    };
    if (fn == "LABELS") {
      arity(1);
      const Val n = eval(e.args[0], env);
      if (n.is_null()) return {};
      if (n.kind != K::node)
        type_error("Type mismatch: expected Node but was " + std::string(type_name(n)));
      ValList l;
      for (const auto& lab : graph.nodes[n.ref].labels) l.push_back(Val::string(lab));
      return Val::of_list(std::move(l));
    }
    if (fn == "TYPE") {
      arity(1);
      const Val r = eval(e.args[0], env);
      if (r.is_null()) return {};
      if (r.kind != K::rel)
        type_error("Type mismatch: expected Relationship but was " + std::string(type_name(r)));
      return Val::string(graph.rels[r.ref].type);
    }
    // elementId joins 4: for a node or 5: for a relationship with the graph's id and the index, so
    // node 7 of a graph with id g is 4:g:7. write_typed builds the same text, and the two must
    // change together.
    if (fn == "ELEMENTID" || fn == "ID") {
      arity(1);
      const Val v = eval(e.args[0], env);
      if (v.is_null()) return {};
      if (v.kind != K::node && v.kind != K::rel)
        type_error("Type mismatch: expected Node or Relationship");
      if (fn == "ID") return Val::integer(static_cast<std::int64_t>(v.ref));
      return Val::string(std::string(v.kind == K::node ? "4:" : "5:") + graph.id + ":" +
                         std::to_string(v.ref));
    }
    if (fn == "DATE") {
      arity(1);
      const Val v = eval(e.args[0], env);
      if (v.is_null()) return {};
      // Refuses a well-formed text that names no day: date('2023-02-29') fails here.
      if (v.kind != K::string || !calendar_date(v.s))
        throw Failure{
            {"Neo.ClientError.Statement.ArgumentError", "Text cannot be parsed to a Date"}};
      return Val::date(v.s);
    }
    if (fn == "SIZE") {
      arity(1);
      const Val v = eval(e.args[0], env);
      if (v.is_null()) return {};
      if (v.kind == K::list) return Val::integer(static_cast<std::int64_t>(v.list.size()));
      if (v.kind == K::string) {
        // Characters, not the bytes of their UTF-8.
        std::int64_t n = 0;
        // Continuation bytes in UTF-8 have the form 10xxxxxx, so counting the other bytes counts
        // code points: é takes two bytes and counts once.
        for (char c : v.s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return Val::integer(n);
      }
      type_error("Type mismatch: expected String or List but was " + std::string(type_name(v)));
    }
    if (fn == "TOSTRING") {
      arity(1);
      const Val v = eval(e.args[0], env);
      if (v.kind == K::integer) return Val::string(std::to_string(v.i));
      if (v.kind == K::string || v.kind == K::date) return Val::string(v.s);
      if (v.kind == K::boolean) return Val::string(v.b ? "true" : "false");
      if (v.kind == K::floating) return Val::string(std::to_string(v.d));
      return {};
    }
    if (fn == "TOLOWER" || fn == "TOUPPER") {
      arity(1);
      Val v = eval(e.args[0], env);
      if (v.is_null()) return {};
      if (v.kind != K::string)
        type_error("Type mismatch: expected String but was " + std::string(type_name(v)));
      // ASCII only: the fake's texts are ASCII.
      for (char& c : v.s)
        if (fn == "TOLOWER" ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z'))
          c = static_cast<char>(fn == "TOLOWER" ? c + 32 : c - 32);
      return Val::string(v.s);
    }
    if (fn == "RANGE") {
      if (e.args.size() != 2) syntax(src, e.offset, "Function range takes 2 argument(s)");
      const Val from = eval(e.args[0], env), to = eval(e.args[1], env);
      if (from.kind != K::integer || to.kind != K::integer) type_error("range() expects integers");
      if (to.i - from.i > 10'000'000)
        throw Failure{{"Neo.ClientError.Statement.ArgumentError", "range() is too long"}};
      ValList l;
      // Both ends are included: range(1, 3) is [1, 2, 3], and range(3, 1) is an empty list.
      for (std::int64_t i = from.i; i <= to.i; ++i) l.push_back(Val::integer(i));
      return Val::of_list(std::move(l));
    }
    if (fn == "COALESCE") {
      // Stops at the first value that is not null, so the arguments after it are not evaluated and
      // cannot fail.
      for (const Expr& a : e.args) {
        Val v = eval(a, env);
        if (!v.is_null()) return v;
      }
      return {};
    }
    if (fn == "KEYS") {
      arity(1);
      const Val v = eval(e.args[0], env);
      if (v.is_null()) return {};
      const ValMap* props = v.kind == K::node  ? &graph.nodes[v.ref].props
                            : v.kind == K::rel ? &graph.rels[v.ref].props
                            : v.kind == K::map ? &v.map
                                               : nullptr;
      if (!props) type_error("Type mismatch: expected Map, Node or Relationship");
      ValList l;
      for (const auto& [k, x] : *props) l.push_back(Val::string(k));
      return Val::of_list(std::move(l));
    }
    throw Failure{{"Neo.ClientError.Statement.SyntaxError",
                   "Unknown function '" + e.name + "' " + position_text(src, e.offset)}};
  }

  // Computes one WITH or RETURN item for a group of rows. An aggregate folds over the rows; an
  // item without one is a grouping key, the same in the whole group, so the first row stands for
  // it. A group can be empty, which is why front() is guarded below.
  Val aggregate(const Expr& e, const std::vector<const Env*>& group) {
    if (e.op == Expr::Op::count_star) return Val::integer(static_cast<std::int64_t>(group.size()));
    if (e.op == Expr::Op::call && aggregate_name(upper(e.name))) {
      const std::string fn = upper(e.name);
      if (e.args.size() != 1) syntax(src, e.offset, "Function " + e.name + " takes 1 argument");
      // Nulls are left out before anything is folded, and DISTINCT keeps the first of several
      // equal values. For 1, null, 1 and 2, count(x) is 3 and count(DISTINCT x) is 2.
      ValList values;
      for (const Env* env : group) {
        Val v = eval(e.args[0], *env);
        if (v.is_null()) continue;
        if (e.distinct &&
            std::any_of(values.begin(), values.end(), [&](const Val& x) { return equal(x, v); }))
          continue;
        values.push_back(std::move(v));
      }
      if (fn == "COUNT") return Val::integer(static_cast<std::int64_t>(values.size()));
      if (fn == "COLLECT") return Val::of_list(std::move(values));
      // With no values left, sum is 0 and min, max and avg are null. count and collect have
      // already returned 0 and an empty list.
      if (values.empty()) return fn == "SUM" ? Val::integer(0) : Val();
      if (fn == "MIN" || fn == "MAX") {
        Val best = values[0];
        for (const Val& v : values)
          if ((fn == "MIN") ? compare(v, best) < 0 : compare(v, best) > 0) best = v;
        return best;
      }
      // Both totals are kept because the kind of the result is known only after the last value:
      // the sum of 1 and 2 is the integer 3, that of 1 and 2.5 the float 3.5. avg divides the
      // double total, so 1 and 2 give 1.5.
      bool all_int = true;
      double total = 0;
      std::int64_t itotal = 0;
      for (const Val& v : values) {
        if (!numeric(v)) type_error(fn + "() expects numbers");
        all_int = all_int && v.kind == K::integer;
        total += as_double(v);
        if (v.kind == K::integer) itotal += v.i;
      }
      if (fn == "SUM") return all_int ? Val::integer(itotal) : Val::floating(total);
      return Val::floating(total / static_cast<double>(values.size()));
    }
    if (e.op == Expr::Op::call || e.op == Expr::Op::binary || e.op == Expr::Op::unary ||
        e.op == Expr::Op::list || e.op == Expr::Op::map || e.op == Expr::Op::prop ||
        e.op == Expr::Op::is_null || e.op == Expr::Op::not_null || e.op == Expr::Op::type_test) {
      if (!has_aggregate(e)) return group.empty() ? Val() : eval(e, *group.front());
      // An expression over aggregates: evaluate its parts, then itself.
      Expr copy = e;
      // Each operand becomes a literal holding its value for the group, and the expression is then
      // evaluated without variables. For count(n) + 1 over three rows the operands turn into 3 and
      // 1, which gives 4. The work is done on a copy, since the next group needs the parsed
      // expression again.
      for (Expr& a : copy.args) {
        a.lit = aggregate(a, group);
        a.op = Expr::Op::lit;
        a.args.clear();
      }
      Env empty;
      return eval(copy, empty);
    }
    return group.empty() ? Val() : eval(e, *group.front());
  }

  // ---- patterns

  bool props_match(const ValMap& have, const std::vector<std::pair<std::string, Expr>>& want,
                   const Env& env) {
    // The wanted values are evaluated with the row's variables, so a pattern can refer to names
    // bound earlier. Properties beyond the wanted ones do not matter, and an empty list matches
    // anything.
    for (const auto& [k, e] : want) {
      const Val v = eval(e, env);
      auto it = std::find_if(have.begin(), have.end(), [&](const auto& m) { return m.first == k; });
      if (it == have.end() || !equal(it->second, v)) return false;
    }
    return true;
  }

  // Deleted nodes stay in the vector, and this test hides them from MATCH. The node must carry
  // each label of the pattern but may have more.
  bool node_fits(std::size_t id, const NodePat& p, const Env& env) {
    const Node& n = graph.nodes[id];
    if (!n.alive) return false;
    for (const auto& l : p.labels)
      if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) return false;
    return props_match(n.props, p.props, env);
  }

  // Extends a partial match depth first: node_id takes the place of path.nodes[at], each
  // relationship leading on is tried, and a complete path adds its row to out. The caller must
  // have checked node_id with node_fits. env comes by value so that one branch does not see the
  // bindings of another.
  void match_from(const Path& path, std::size_t at, std::size_t node_id, Env env,
                  std::set<std::size_t>& used, std::vector<Env>& out) {
    const NodePat& np = path.nodes[at];
    if (!np.var.empty()) {
      // A variable bound before, in this path or an earlier clause, must mean the same node again.
      // That is how (a)-->(b)-->(a) closes a circle.
      if (const Val* bound = lookup(env, np.var)) {
        if (bound->kind != K::node || bound->ref != node_id) return;
      } else {
        // Val is filled by position here, with ref in eighth place. A field inserted before ref
        // would put the index into another member.
        bind(env, np.var, Val{K::node, false, 0, 0, {}, {}, {}, node_id});
      }
    }
    if (at + 1 == path.nodes.size()) {
      out.push_back(std::move(env));
      return;
    }
    const RelPat& rp = path.rels[at];
    for (std::size_t r = 0; r < graph.rels.size(); ++r) {
      const Rel& rel = graph.rels[r];
      if (!rel.alive || used.count(r)) continue;
      if (!rp.types.empty() &&
          std::find(rp.types.begin(), rp.types.end(), rel.type) == rp.types.end())
        continue;
      if (!props_match(rel.props, rp.props, env)) continue;
      // Holds at most one node, the one at the far end. dir 1 needs node_id at the start, -1 at
      // the end, and 0 takes either. With dir 0 a relationship from a node to itself meets both
      // tests, so the second one leaves it out and the row appears once.
      std::vector<std::size_t> others;
      if (rp.dir >= 0 && rel.start == node_id) others.push_back(rel.end);
      if (rp.dir <= 0 && rel.end == node_id && !(rp.dir == 0 && rel.start == node_id))
        others.push_back(rel.start);
      for (std::size_t other : others) {
        if (!node_fits(other, path.nodes[at + 1], env)) continue;
        Env next = env;
        if (!rp.var.empty()) {
          if (const Val* bound = lookup(next, rp.var)) {
            if (bound->kind != K::rel || bound->ref != r) continue;
          } else {
            bind(next, rp.var, Val{K::rel, false, 0, 0, {}, {}, {}, r});
          }
        }
        // Marks the relationship while the rest of the path is matched and frees it again for
        // other branches. In (a)--(b)--(c) the second step therefore cannot go back over the
        // relationship of the first.
        used.insert(r);
        match_from(path, at + 1, other, std::move(next), used, out);
        used.erase(r);
      }
    }
  }

  // Runs the paths in turn, each starting from the rows the previous one left. Paths without a
  // shared variable combine as a product: two nodes for (a) and three for (b) give six rows. A
  // path that matches nothing empties the result.
  std::vector<Env> match(const std::vector<Path>& paths, const Env& start) {
    std::vector<Env> rows{start};
    std::set<std::size_t> used;
    for (const Path& p : paths) {
      std::vector<Env> next;
      for (const Env& env : rows) {
        const NodePat& first = p.nodes[0];
        // A first node that is already bound is the one starting point, and no scan is needed. If
        // the name is bound to null or to something that is not a node, the row yields nothing.
        if (!first.var.empty())
          if (const Val* bound = lookup(env, first.var)) {
            if (bound->kind == K::node && node_fits(bound->ref, first, env))
              match_from(p, 0, bound->ref, env, used, next);
            continue;
          }
        for (std::size_t id = 0; id < graph.nodes.size(); ++id)
          if (node_fits(id, first, env)) match_from(p, 0, id, env, used, next);
      }
      rows = std::move(next);
    }
    return rows;
  }

  // Computes the properties of a new node or relationship. A null is not stored, so {a: null} sets
  // nothing; maps, nodes and relationships are refused as property values.
  ValMap eval_props(const std::vector<std::pair<std::string, Expr>>& props, const Env& env) {
    ValMap out;
    for (const auto& [k, e] : props) {
      Val v = eval(e, env);
      if (v.is_null()) continue;
      if (v.kind == K::map || v.kind == K::node || v.kind == K::rel)
        type_error("Property values can only be of primitive types or arrays thereof");
      out.emplace_back(k, std::move(v));
    }
    return out;
  }

  // Returns the index of the node for one place in the pattern: the one its variable is bound to,
  // or a new one. Naming a bound variable again is allowed without labels and properties, which is
  // how MATCH (a), (b) CREATE (a)-[:T]->(b) joins nodes that exist.
  std::size_t create_node(const NodePat& p, Env& env) {
    if (!p.var.empty())
      if (const Val* bound = lookup(env, p.var)) {
        if (!p.labels.empty() || !p.props.empty())
          syntax(src, p.offset, "Variable `" + p.var + "` already declared");
        return bound->ref;
      }
    Node n;
    n.labels = p.labels;
    n.props = eval_props(p.props, env);
    count("nodesCreated");
    count("labelsAdded", static_cast<std::int64_t>(n.labels.size()));
    count("propertiesSet", static_cast<std::int64_t>(n.props.size()));
    graph.nodes.push_back(std::move(n));
    const std::size_t id = graph.nodes.size() - 1;
    if (!p.var.empty()) bind(env, p.var, Val{K::node, false, 0, 0, {}, {}, {}, id});
    return id;
  }

  // Creates the paths for one row and binds the new variables in env, where later clauses find
  // them. It goes from left to right, because a relationship stores the indexes of its ends and
  // both must exist first.
  void create(const std::vector<Path>& paths, Env& env, std::size_t offset) {
    writing(offset);
    for (const Path& p : paths) {
      std::size_t prev = create_node(p.nodes[0], env);
      for (std::size_t i = 0; i < p.rels.size(); ++i) {
        const RelPat& rp = p.rels[i];
        if (rp.types.size() != 1)
          syntax(src, rp.offset, "Exactly one relationship type must be specified for CREATE");
        if (rp.dir == 0)
          syntax(src, rp.offset, "Only directed relationships are supported in CREATE");
        const std::size_t next = create_node(p.nodes[i + 1], env);
        Rel r;
        r.type = rp.types[0];
        // prev and next follow the text, start and end the arrow: in (a)<-[:T]-(b) prev is a and
        // next is b, so start becomes b.
        r.start = rp.dir > 0 ? prev : next;
        r.end = rp.dir > 0 ? next : prev;
        r.props = eval_props(rp.props, env);
        count("relationshipsCreated");
        count("propertiesSet", static_cast<std::int64_t>(r.props.size()));
        graph.rels.push_back(std::move(r));
        if (!rp.var.empty())
          bind(env, rp.var, Val{K::rel, false, 0, 0, {}, {}, {}, graph.rels.size() - 1});
        prev = next;
      }
    }
  }
};

}  // namespace

// Writes a value as an object with $type and _value, recursing into lists, maps and properties.
// graph must be the one whose vectors the value's refs index.
void write_typed(json::Writer& w, const Graph& graph, const Val& v) {
  // Opens the object, writes $type and leaves the writer behind the _value key. The case that
  // called it must then write exactly one value; the end_object after the switch closes what was
  // opened here.
  auto typed = [&](std::string_view type) -> json::Writer& {
    w.begin_object();
    w.member("$type", type);
    return w.key("_value");
  };
  switch (v.kind) {
    case K::null:
      typed("Null").null();
      break;
    case K::boolean:
      typed("Boolean").boolean(v.b);
      break;
    case K::integer:
      // Written as a string, so a reader that keeps JSON numbers as doubles does not round a
      // 64-bit integer.
      typed("Integer").string(std::to_string(v.i));
      break;
    case K::floating: {
      std::string text = json::to_string(json::Value::float64(v.d));
      typed("Float").string(text);
      break;
    }
    case K::string:
      typed("String").string(v.s);
      break;
    case K::date:
      typed("Date").string(v.s);
      break;
    case K::list:
      typed("List").begin_array();
      for (const Val& item : v.list) write_typed(w, graph, item);
      w.end_array();
      break;
    case K::map:
      typed("Map").begin_object();
      for (const auto& [k, x] : v.map) {
        w.key(k);
        write_typed(w, graph, x);
      }
      w.end_object();
      break;
    case K::node: {
      // virt selects the vectors db.schema.visualization fills, where the same ref means something
      // else than in nodes. Virtual elements get negative ids counted from 1, so ref 0 becomes -1.
      const Node& n = v.virt ? graph.virtual_nodes[v.ref] : graph.nodes[v.ref];
      typed("Node").begin_object();
      w.member("_element_id", v.virt ? "-" + std::to_string(v.ref + 1)
                                     : "4:" + graph.id + ":" + std::to_string(v.ref));
      w.key("_labels").begin_array();
      for (const auto& l : n.labels) w.string(l);
      w.end_array();
      w.key("_properties").begin_object();
      for (const auto& [k, x] : n.props) {
        w.key(k);
        write_typed(w, graph, x);
      }
      w.end_object();
      w.end_object();
      break;
    }
    case K::rel: {
      const Rel& r = v.virt ? graph.virtual_rels[v.ref] : graph.rels[v.ref];
      // The ends of a virtual relationship index the virtual nodes, so their ids have to follow
      // the same choice as the relationship's own.
      const auto node_id = [&](std::size_t ref) {
        return v.virt ? "-" + std::to_string(ref + 1) : "4:" + graph.id + ":" + std::to_string(ref);
      };
      typed("Relationship").begin_object();
      w.member("_element_id", v.virt ? "-" + std::to_string(v.ref + 1)
                                     : "5:" + graph.id + ":" + std::to_string(v.ref));
      w.member("_start_node_element_id", node_id(r.start));
      w.member("_end_node_element_id", node_id(r.end));
      w.member("_type", r.type);
      w.key("_properties").begin_object();
      for (const auto& [k, x] : r.props) {
        w.key(k);
        write_typed(w, graph, x);
      }
      w.end_object();
      w.end_object();
      break;
    }
  }
  w.end_object();
}

// The reverse of write_typed for plain values; Node and Relationship are not accepted. An unknown
// type, a _value of the wrong JSON kind or a text that does not parse gives nothing, and one bad
// element rejects the whole list or map around it. Null too needs a _value, whatever it holds.
std::optional<Val> read_typed(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* t = v.find("$type");
  const json::Value* p = v.find("_value");
  if (!t || !t->is_string() || !p) return std::nullopt;
  const std::string& type = t->as_string();
  if (type == "Null") return Val{};
  if (type == "Boolean" && p->is_bool()) return Val::boolean(p->as_bool());
  if (type == "String" && p->is_string()) return Val::string(p->as_string());
  if (type == "Date" && p->is_string()) {
    if (!calendar_date(p->as_string())) return std::nullopt;
    return Val::date(p->as_string());
  }
  if (type == "Integer" && p->is_string()) {
    std::int64_t i = 0;
    const std::string& s = p->as_string();
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    // The whole text must be the number. For 12x the parse succeeds but stops at the x, so ptr is
    // not at the end.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return Val::integer(i);
  }
  if (type == "Float" && p->is_string()) {
    char* end = nullptr;
    const double d = std::strtod(p->as_string().c_str(), &end);
    // strtod leaves end at the beginning when it has read nothing, which catches an empty text; a
    // character left at end means trailing text.
    if (end == p->as_string().c_str() || *end) return std::nullopt;
    return Val::floating(d);
  }
  if (type == "List" && p->is_array()) {
    ValList l;
    for (const json::Value& item : p->items()) {
      auto x = read_typed(item);
      if (!x) return std::nullopt;
      l.push_back(std::move(*x));
    }
    return Val::of_list(std::move(l));
  }
  if (type == "Map" && p->is_object()) {
    ValMap m;
    for (const json::Member& mem : p->members()) {
      auto x = read_typed(mem.value);
      if (!x) return std::nullopt;
      m.emplace_back(mem.key, std::move(*x));
    }
    return Val::of_map(std::move(m));
  }
  return std::nullopt;
}

// Derives operator names and details from the parsed clauses alone, without a graph and without
// running anything. A statement that does not parse gives an empty list; one that does ends with
// ProduceResults.
std::vector<std::pair<std::string, std::string>> plan_operators(std::string_view statement) {
  std::vector<std::pair<std::string, std::string>> ops;
  try {
    Parser parser(statement);
    for (const Clause& c : parser.statement()) {
      switch (c.kind) {
        case Clause::Kind::match:
          for (const Path& p : c.paths) {
            const NodePat& first = p.nodes[0];
            // The first node of a path decides the scan: by its first label when it has one,
            // otherwise over all nodes.
            if (first.labels.empty())
              ops.emplace_back("AllNodesScan", first.var);
            else
              ops.emplace_back("NodeByLabelScan", first.var + ":" + first.labels[0]);
            for (std::size_t i = 0; i < p.rels.size(); ++i)
              ops.emplace_back("Expand(All)", "(" + first.var + ")-[" + p.rels[i].var + "]-(" +
                                                  p.nodes[i + 1].var + ")");
          }
          if (c.where) ops.emplace_back("Filter", "");
          break;
        case Clause::Kind::create:
          ops.emplace_back("Create", "");
          break;
        case Clause::Kind::set:
          ops.emplace_back("SetProperty", "");
          break;
        case Clause::Kind::del:
          ops.emplace_back(c.detach ? "DetachDelete" : "Delete", "");
          break;
        case Clause::Kind::unwind:
          ops.emplace_back("Unwind", c.alias);
          break;
        case Clause::Kind::call:
          ops.emplace_back("ProcedureCall", c.proc);
          break;
        case Clause::Kind::with:
        case Clause::Kind::ret: {
          // The operators are listed in the order in which run_cypher applies the steps: grouping,
          // sorting, SKIP, then LIMIT.
          const bool grouped = std::any_of(c.items.begin(), c.items.end(),
                                           [](const Item& it) { return has_aggregate(it.expr); });
          if (grouped) ops.emplace_back("EagerAggregation", "");
          if (!c.order.empty()) ops.emplace_back("Sort", "");
          if (c.skip) ops.emplace_back("Skip", "");
          if (c.limit) ops.emplace_back("Limit", "");
          if (c.kind == Clause::Kind::with) ops.emplace_back("Projection", "");
          break;
        }
      }
    }
  } catch (const Failure&) {
    return {};
  }
  ops.emplace_back("ProduceResults", "");
  return ops;
}

// Returns either an outcome or an error, not both. Inside, rows is the table handed from clause to
// clause, and each clause extends, filters or replaces it. When a writing statement fails, graph
// is left as it was.
std::pair<std::optional<Outcome>, std::optional<CypherError>> run_cypher(Graph& graph,
                                                                         std::string_view statement,
                                                                         const ValMap& parameters,
                                                                         bool read_only,
                                                                         const ServerFacts& facts) {
  // Only a statement that writes works on a copy, dropped when it fails.
  std::optional<Graph> copy;
  Outcome out;
  try {
    Parser parser(statement);
    const std::vector<Clause> clauses = parser.statement();
    if (std::any_of(clauses.begin(), clauses.end(), [](const Clause& c) {
          return c.kind == Clause::Kind::create || c.kind == Clause::Kind::set ||
                 c.kind == Clause::Kind::del;
        }))
      copy = graph;
    // The clauses must go through work from here on. A change made to graph directly would get
    // past the copy and stay after a failure.
    Graph& work = copy ? *copy : graph;
    Context cx{statement, work, parameters, read_only, facts, out};
    // One row without bindings, not an empty table: RETURN 1 then gives one row, and a CREATE at
    // the start runs once.
    std::vector<Env> rows{Env{}};
    bool returned = false;
    for (std::size_t ci = 0; ci < clauses.size(); ++ci) {
      const Clause& c = clauses[ci];
      if (returned) syntax(statement, c.offset, "RETURN can only be used at the end of the query");
      switch (c.kind) {
        case Clause::Kind::match: {
          std::vector<Env> next;
          for (const Env& env : rows)
            for (Env& m : cx.match(c.paths, env)) {
              if (c.where && cx.truth(cx.eval(*c.where, m)) != true) continue;
              next.push_back(std::move(m));
            }
          rows = std::move(next);
          break;
        }
        case Clause::Kind::create:
          for (Env& env : rows) cx.create(c.paths, env, c.offset);
          // Without rows create() is not called, so the access check and the writes flag are
          // handled here: a CREATE that makes nothing is still refused in read access mode.
          if (rows.empty()) cx.writing(c.offset);
          break;
        case Clause::Kind::set:
          cx.writing(c.offset);
          // Rows and assignments run in order on the same graph, and a later one sees the earlier:
          // after SET n.a = 1, n.b = n.a the property b is 1.
          for (Env& env : rows)
            for (const SetItem& s : c.sets) {
              const Val* target = lookup(env, s.var);
              if (!target) syntax(statement, s.offset, "Variable `" + s.var + "` not defined");
              if (target->is_null()) continue;
              if (target->kind != K::node && target->kind != K::rel)
                cx.type_error("Type mismatch: expected Node or Relationship");
              if (s.whole) {
                // v is a copy made before clear(), so SET n = {a: n.a} still reads the old a. Null
                // entries in the map are left out and not stored.
                const Val v = cx.eval(s.value, env);
                if (v.kind != K::map && !v.is_null())
                  cx.type_error("Type mismatch: expected Map but was " + std::string(type_name(v)));
                ValMap& props = target->kind == K::node ? work.nodes[target->ref].props
                                                        : work.rels[target->ref].props;
                props.clear();
                for (const auto& [k, x] : v.map) {
                  if (x.is_null()) continue;
                  if (x.kind == K::map || x.kind == K::node || x.kind == K::rel)
                    cx.type_error(
                        "Property values can only be of primitive types or arrays thereof");
                  props.emplace_back(k, x);
                  cx.count("propertiesSet");
                }
              } else if (!s.prop.empty()) {
                Val v = cx.eval(s.value, env);
                ValMap& props = target->kind == K::node ? work.nodes[target->ref].props
                                                        : work.rels[target->ref].props;
                auto it = std::find_if(props.begin(), props.end(),
                                       [&](const auto& m) { return m.first == s.prop; });
                // Setting a property to null removes it; if it is not there, nothing happens to
                // the properties.
                if (v.is_null()) {
                  if (it != props.end()) props.erase(it);
                } else if (it != props.end()) {
                  it->second = std::move(v);
                } else {
                  props.emplace_back(s.prop, std::move(v));
                }
                cx.count("propertiesSet");
              } else {
                if (target->kind != K::node) cx.type_error("Labels can only be set on nodes");
                auto& labels = work.nodes[target->ref].labels;
                // A label the node already has is neither added nor counted again.
                for (const auto& l : s.labels)
                  if (std::find(labels.begin(), labels.end(), l) == labels.end()) {
                    labels.push_back(l);
                    cx.count("labelsAdded");
                  }
              }
            }
          break;
        case Clause::Kind::del: {
          cx.writing(c.offset);
          // Collected over the whole table before anything is removed. A node found in several
          // rows is thus deleted and counted once, and the expressions are evaluated on the
          // unchanged graph.
          std::set<std::size_t> nodes, rels;
          for (const Env& env : rows)
            for (const Expr& e : c.exprs) {
              const Val v = cx.eval(e, env);
              if (v.kind == K::node)
                nodes.insert(v.ref);
              else if (v.kind == K::rel)
                rels.insert(v.ref);
              else if (!v.is_null())
                cx.type_error("Expected a Node, Relationship or Path but was " +
                              std::string(type_name(v)));
            }
          // Relationships go first, so DELETE r, n finds the node already free of r and needs no
          // DETACH.
          for (std::size_t r : rels)
            if (work.rels[r].alive) {
              work.rels[r].alive = false;
              cx.count("relationshipsDeleted");
            }
          for (std::size_t n : nodes) {
            if (!work.nodes[n].alive) continue;
            for (std::size_t r = 0; r < work.rels.size(); ++r) {
              Rel& rel = work.rels[r];
              if (!rel.alive || (rel.start != n && rel.end != n)) continue;
              // A live relationship stops the plain DELETE. Deletions made before this point were
              // made in the copy and vanish with it.
              if (!c.detach)
                throw Failure{{"Neo.ClientError.Schema.ConstraintValidationFailed",
                               "Cannot delete node<" + std::to_string(n) +
                                   ">, because it still has relationships. To delete this node, "
                                   "you must first delete its relationships."}};
              rel.alive = false;
              cx.count("relationshipsDeleted");
            }
            work.nodes[n].alive = false;
            cx.count("nodesDeleted");
          }
          break;
        }
        case Clause::Kind::unwind: {
          std::vector<Env> next;
          for (const Env& env : rows) {
            const Val v = cx.eval(c.exprs[0], env);
            // Null gives no row, and neither does an empty list, so the incoming row disappears. A
            // value that is not a list counts as a list of one.
            if (v.is_null()) continue;
            const ValList items = v.kind == K::list ? v.list : ValList{v};
            for (const Val& item : items) {
              Env e = env;
              bind(e, c.alias, item);
              next.push_back(std::move(e));
            }
          }
          rows = std::move(next);
          break;
        }
        // fields names the columns, and each entry of results is a row with its values in the same
        // order. The procedure is evaluated once, however many rows come in.
        case Clause::Kind::call: {
          ValList names;
          std::vector<std::string> fields;
          std::vector<ValList> results;
          if (c.proc == "dbms.components") {
            fields = {"name", "versions", "edition"};
            results.push_back({Val::string("Neo4j Kernel"),
                               Val::of_list({Val::string(facts.version)}),
                               Val::string(facts.edition)});
          } else if (c.proc == "db.labels" || c.proc == "db.relationshipTypes") {
            const bool labels = c.proc == "db.labels";
            fields = {labels ? "label" : "relationshipType"};
            // The set drops repeated names and sorts them, so the output does not depend on the
            // order in which the graph was built.
            std::set<std::string> seen;
            if (labels) {
              for (const Node& n : work.nodes)
                if (n.alive)
                  for (const auto& l : n.labels) seen.insert(l);
            } else {
              for (const Rel& r : work.rels)
                if (r.alive) seen.insert(r.type);
            }
            for (const auto& s : seen) results.push_back({Val::string(s)});
          } else if (c.proc == "db.schema.visualization") {
            fields = {"nodes", "relationships"};
            // The nodes and relationships of the result live in these vectors, and the values
            // returned are just indexes into them. They have to be written out before the next
            // call of this procedure replaces them. In a statement that does not write, work is
            // the caller's graph itself.
            work.virtual_nodes.clear();
            work.virtual_rels.clear();
            std::map<std::string, std::size_t> label_node;
            // Gives one virtual node per label. The size passed to emplace is the index the new
            // node receives when it is pushed; for a known label emplace keeps the old index and
            // nothing is added.
            const auto label_ref = [&](const std::string& label) {
              auto [it, added] = label_node.emplace(label, work.virtual_nodes.size());
              if (added) work.virtual_nodes.push_back({{label}, {{"name", Val::string(label)}}});
              return it->second;
            };
            for (const Node& n : work.nodes)
              if (n.alive)
                for (const auto& l : n.labels) label_ref(l);
            // Relationships are reduced to triples of start label, type and end label.
            // (:A:B)-[:R]->(:C) gives A to C and B to C, and the set drops repeats.
            std::set<std::tuple<std::size_t, std::string, std::size_t>> seen;
            for (const Rel& r : work.rels) {
              if (!r.alive) continue;
              for (const auto& from : work.nodes[r.start].labels)
                for (const auto& to : work.nodes[r.end].labels)
                  seen.emplace(label_ref(from), r.type, label_ref(to));
            }
            for (const auto& [from, type, to] : seen)
              work.virtual_rels.push_back({type, from, to, {}});
            ValList nodes, rels;
            for (std::size_t i = 0; i < work.virtual_nodes.size(); ++i)
              nodes.push_back(Val{K::node, false, 0, 0, {}, {}, {}, i, true});
            for (std::size_t i = 0; i < work.virtual_rels.size(); ++i)
              rels.push_back(Val{K::rel, false, 0, 0, {}, {}, {}, i, true});
            results.push_back({Val::of_list(std::move(nodes)), Val::of_list(std::move(rels))});
          } else {
            throw Failure{
                {"Neo.ClientError.Procedure.ProcedureNotFound",
                 "There is no procedure with the name `" + c.proc +
                     "` registered for this database instance. Please ensure you've spelled the "
                     "procedure name correctly and that the procedure is properly deployed."}};
          }
          // Without YIELD the columns are those of the procedure; with it, the ones named, in the
          // order they were written.
          std::vector<std::string> chosen = c.yields.empty() ? fields : c.yields;
          for (const auto& y : chosen)
            if (std::find(fields.begin(), fields.end(), y) == fields.end())
              syntax(statement, c.offset, "Unknown procedure output: `" + y + "`");
          std::vector<Env> next;
          // Each incoming row is combined with each result row: 2 rows and 3 labels give 6.
          for (const Env& env : rows)
            for (const ValList& r : results) {
              Env e = env;
              for (const auto& y : chosen) {
                const auto at = std::find(fields.begin(), fields.end(), y) - fields.begin();
                bind(e, y, r[static_cast<std::size_t>(at)]);
              }
              next.push_back(std::move(e));
            }
          rows = std::move(next);
          // A CALL in last place acts as its own RETURN. In front of other clauses its columns are
          // merely variables for them.
          if (ci + 1 == clauses.size()) {
            out.fields = chosen;
            for (const Env& env : rows) {
              ValList row;
              for (const auto& y : chosen) row.push_back(*lookup(env, y));
              out.rows.push_back(std::move(row));
            }
            returned = true;
          }
          break;
        }
        case Clause::Kind::with:
        case Clause::Kind::ret: {
          std::vector<Item> items = c.items;
          if (c.star) {
            if (rows.empty() || rows.front().empty())
              syntax(statement, c.offset,
                     "RETURN * is not allowed when there are no variables in scope");
            // The star becomes one plain variable item for each name in the first row, so the code
            // below needs no special case for it.
            for (const auto& [k, v] : rows.front()) {
              Item it;
              it.expr.op = Expr::Op::var;
              it.expr.name = k;
              it.alias = k;
              items.push_back(std::move(it));
            }
          }
          const bool grouped = std::any_of(items.begin(), items.end(),
                                           [](const Item& it) { return has_aggregate(it.expr); });
          struct Projected {
            Env env;    // the items by alias
            Env scope;  // what ORDER BY may also see
          };
          std::vector<Projected> projected;
          if (grouped) {
            // Groups are kept in the order in which they first appear. Their members are pointers
            // into rows, which must not change until aggregate() has read them.
            std::vector<std::pair<ValList, std::vector<const Env*>>> groups;
            for (const Env& env : rows) {
              // The items without an aggregate form the key. For RETURN n.city, count(*) it is the
              // city, and rows without a city fall into one group because two nulls count as the
              // same key.
              ValList key;
              for (const Item& it : items)
                if (!has_aggregate(it.expr)) key.push_back(cx.eval(it.expr, env));
              auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) {
                for (std::size_t i = 0; i < key.size(); ++i)
                  if (!equal(x.first[i], key[i]) && !(x.first[i].is_null() && key[i].is_null()))
                    return false;
                return true;
              });
              if (g == groups.end())
                groups.push_back({key, {&env}});
              else
                g->second.push_back(&env);
            }
            // Aggregating no rows still gives one row when there is no key item, so RETURN
            // count(n) over nothing is 0. With a key item there is no group, and the result stays
            // empty.
            if (groups.empty() && std::none_of(items.begin(), items.end(), [](const Item& it) {
                  return !has_aggregate(it.expr);
                }))
              groups.push_back({{}, {}});
            for (const auto& [key, members] : groups) {
              Projected p;
              for (const Item& it : items) bind(p.env, it.alias, cx.aggregate(it.expr, members));
              // After grouping, ORDER BY sees the aliases alone, since no single input row belongs
              // to the result row.
              p.scope = p.env;
              projected.push_back(std::move(p));
            }
          } else {
            for (const Env& env : rows) {
              Projected p;
              for (const Item& it : items) bind(p.env, it.alias, cx.eval(it.expr, env));
              // Without grouping, ORDER BY may also use variables that are not returned, as in
              // RETURN n.name ORDER BY n.age. The aliases are bound last and so override a
              // variable of the same name.
              p.scope = env;
              for (const auto& [k, v] : p.env) bind(p.scope, k, v);
              projected.push_back(std::move(p));
            }
          }
          if (c.distinct) {
            std::vector<Projected> unique;
            // Compares the projected columns by position, takes two nulls as the same, and keeps
            // the first of several equal rows.
            for (Projected& p : projected) {
              const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Projected& u) {
                for (std::size_t i = 0; i < p.env.size(); ++i)
                  if (!equal(u.env[i].second, p.env[i].second) &&
                      !(u.env[i].second.is_null() && p.env[i].second.is_null()))
                    return false;
                return true;
              });
              if (!seen) unique.push_back(std::move(p));
            }
            projected = std::move(unique);
          }
          if (!c.order.empty()) {
            // The sort keys are computed once per row and sorted together with the row's index;
            // the rows themselves are then moved into the new order.
            std::vector<std::pair<ValList, std::size_t>> keys;
            for (std::size_t i = 0; i < projected.size(); ++i) {
              ValList k;
              for (const Order& o : c.order) k.push_back(cx.eval(o.expr, projected[i].scope));
              keys.emplace_back(std::move(k), i);
            }
            // The first key that differs decides, and DESC flips its sign. Rows equal in all keys
            // keep their earlier order. Null has the highest rank, so it comes last ascending and
            // first descending.
            std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
              for (std::size_t i = 0; i < c.order.size(); ++i) {
                int cmp = compare(a.first[i], b.first[i]);
                if (c.order[i].desc) cmp = -cmp;
                if (cmp) return cmp < 0;
              }
              return false;
            });
            std::vector<Projected> sorted;
            for (auto& [k, i] : keys) sorted.push_back(std::move(projected[i]));
            projected = std::move(sorted);
          }
          // Evaluated without variables: a literal or a parameter works, and a variable is
          // reported as not defined. A missing clause gives the largest size_t, which serves as no
          // limit.
          auto count_of = [&](const std::optional<Expr>& e, const char* what) -> std::size_t {
            if (!e) return static_cast<std::size_t>(-1);
            Env empty;
            const Val v = cx.eval(*e, empty);
            if (v.kind != K::integer || v.i < 0)
              throw Failure{
                  {"Neo.ClientError.Statement.ArgumentError",
                   std::string("Invalid input. '") + what + "' must be a non-negative integer."}};
            return static_cast<std::size_t>(v.i);
          };
          const std::size_t skip =
              std::min(projected.size(), c.skip ? count_of(c.skip, "SKIP") : 0);
          const std::size_t limit = count_of(c.limit, "LIMIT");
          std::vector<Env> next;
          // Counts the rows taken so far, because adding skip to a missing limit would overflow.
          // With 10 rows, SKIP 3 LIMIT 4 takes the indexes 3 to 6.
          for (std::size_t i = skip; i < projected.size() && next.size() < limit; ++i)
            next.push_back(std::move(projected[i].env));
          // WITH passes on the projected names alone, so a variable it does not list is out of
          // scope afterwards. Its WHERE runs after sorting and LIMIT: in WITH n LIMIT 5 WHERE n.x
          // > 1 the condition filters those five rows.
          if (c.kind == Clause::Kind::with) {
            rows.clear();
            for (Env& env : next) {
              if (c.where && cx.truth(cx.eval(*c.where, env)) != true) continue;
              rows.push_back(std::move(env));
            }
          } else {
            for (const Item& it : items) out.fields.push_back(it.alias);
            for (const Env& env : next) {
              ValList row;
              for (const auto& [k, v] : env) row.push_back(v);
              out.rows.push_back(std::move(row));
            }
            returned = true;
          }
          break;
        }
      }
    }
    // A final CALL has already set returned, so besides the three writing clauses only MATCH, WITH
    // and UNWIND can remain here. Because this is thrown inside the try block, writes made by
    // earlier clauses are dropped with the copy.
    const Clause& last = clauses.back();
    if (!returned && last.kind != Clause::Kind::create && last.kind != Clause::Kind::set &&
        last.kind != Clause::Kind::del)
      syntax(statement, statement.size(),
             "Query cannot conclude with " +
                 std::string(last.kind == Clause::Kind::match  ? "MATCH"
                             : last.kind == Clause::Kind::with ? "WITH"
                                                               : "UNWIND") +
                 " (must be a RETURN clause, a FINISH clause, an update clause, a unit subquery "
                 "call, or a procedure call with no YIELD).");
  } catch (const Failure& f) {
    return {std::nullopt, f.error};
  }
  // Reached on success only. Moving the copy over graph publishes the statement's writes together,
  // and the refs in out go on fitting because the indexes are the same.
  if (copy) graph = std::move(*copy);
  return {std::move(out), std::nullopt};
}

namespace {

// Kinds count here: a property set from 1 to 1.0 is a change to keep.
bool identical(const Val& a, const Val& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::floating:
      // NaN is not equal to itself, so without the second test a property holding NaN would look
      // changed in each comparison.
      return a.d == b.d || (a.d != a.d && b.d != b.d);
    case K::list:
      return a.list.size() == b.list.size() &&
             std::equal(a.list.begin(), a.list.end(), b.list.begin(), identical);
    case K::map:
      return a.map.size() == b.map.size() && std::equal(a.map.begin(), a.map.end(), b.map.begin(),
                                                        [](const auto& x, const auto& y) {
                                                          return x.first == y.first &&
                                                                 identical(x.second, y.second);
                                                        });
    default:
      return equal(a, b) && a.i == b.i && a.ref == b.ref && a.virt == b.virt;
  }
}

// Compares position by position, so the same properties in a different order count as a change.
bool identical_props(const ValMap& a, const ValMap& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && identical(x.second, y.second);
         });
}

}  // namespace

// Gives the nodes a change from before to after touches, limited to ids below committed. With
// committed at 4, a new relationship between nodes 1 and 5 yields just 1.
std::set<std::size_t> written_nodes(const Graph& before, const Graph& after,
                                    std::size_t committed) {
  std::set<std::size_t> out;
  const auto add = [&](std::size_t i) {
    if (i < committed) out.insert(i);
  };
  for (std::size_t i = 0; i < after.nodes.size() && i < before.nodes.size(); ++i) {
    const Node& n = after.nodes[i];
    const Node& was = before.nodes[i];
    if (n.alive != was.alive || n.labels != was.labels || !identical_props(n.props, was.props))
      add(i);
  }
  for (std::size_t i = 0; i < after.rels.size(); ++i) {
    // A relationship that is new, deleted or given other properties counts as a write to both its
    // ends, even if the nodes themselves are as before.
    const Rel& r = after.rels[i];
    if (i < before.rels.size() && r.alive == before.rels[i].alive &&
        identical_props(r.props, before.rels[i].props))
      continue;
    add(r.start);
    add(r.end);
  }
  return out;
}

// Three-way merge: base is what the transaction started from, changed is its own state, and into
// is what has been committed since. It relies on both having grown from base by appending, so an
// index below the size of base means the same element in all three.
std::optional<CypherError> merge_committed(Graph& into, const Graph& base, const Graph& changed) {
  Graph out = into;
  // Nodes the transaction made go after whatever was committed meanwhile.
  std::vector<std::size_t> node_at(changed.nodes.size());
  for (std::size_t i = 0; i < changed.nodes.size(); ++i) {
    const Node& n = changed.nodes[i];
    if (i < base.nodes.size()) {
      node_at[i] = i;
      const Node& was = base.nodes[i];
      // The transaction left this node alone, so out keeps what into holds, which may be newer
      // than base.
      if (n.alive == was.alive && n.labels == was.labels && identical_props(n.props, was.props))
        continue;
      // Another session deleted it first: the change has nothing left to change.
      if (!out.nodes[i].alive) continue;
      // The merge works on whole nodes, not on single properties: labels, properties and the alive
      // flag are taken from the transaction together.
      out.nodes[i] = n;
    } else {
      // Records where the new node ends up. If base has 3 nodes and another session has since
      // added one, into has 4, and the transaction's node 3 is placed at 4.
      node_at[i] = out.nodes.size();
      out.nodes.push_back(n);
    }
  }
  // Runs parallel to out.rels and marks the relationships this transaction made; the final check
  // chooses its error by it.
  std::vector<bool> made(out.rels.size(), false);
  for (std::size_t i = 0; i < changed.rels.size(); ++i) {
    Rel r = changed.rels[i];
    // The ends are translated first, because a relationship may join new nodes whose indexes have
    // moved. For nodes from base the mapping changes nothing.
    r.start = node_at[r.start];
    r.end = node_at[r.end];
    if (i < base.rels.size()) {
      const Rel& was = base.rels[i];
      if (r.alive == was.alive && identical_props(r.props, was.props)) continue;
      // As with nodes, a relationship another session has deleted stays deleted, and the
      // transaction's change to it is dropped.
      if (!out.rels[i].alive) continue;
      out.rels[i] = std::move(r);
    } else {
      out.rels.push_back(std::move(r));
      made.push_back(true);
    }
  }
  // A relationship may not outlive its nodes: the commit that would leave one
  // fails whole, as the server's delete or create does.
  for (std::size_t i = 0; i < out.rels.size(); ++i) {
    const Rel& r = out.rels[i];
    if (!r.alive || (out.nodes[r.start].alive && out.nodes[r.end].alive)) continue;
    // Names the end that is gone, or the start when both are.
    const std::size_t gone = out.nodes[r.start].alive ? r.end : r.start;
    // A relationship the transaction made fails because its node was deleted. Any other one, made
    // by another session meanwhile for example, fails as a node that still has relationships.
    if (made[i])
      return CypherError{
          "Neo.ClientError.Statement.EntityNotFound",
          "Node with id " + std::to_string(gone) + " has been deleted in this transaction"};
    return CypherError{"Neo.ClientError.Schema.ConstraintValidationFailed",
                       "Cannot delete node<" + std::to_string(gone) +
                           ">, because it still has relationships. To delete this node, you must "
                           "first delete its relationships."};
  }
  // The errors have returned above while into was untouched, so it takes over the merged graph
  // whole or not at all.
  into = std::move(out);
  return std::nullopt;
}

}  // namespace zv::testing::fake_neo4j

// The tokenizer checked against the servers' own readers. Hundreds of
// generated hostile texts (every control byte after "--", comment openers and
// closers in every order, every quote and escape form) go through our lexer
// and through PostgreSQL and MariaDB; each row is a statement whose result
// tells what the server saw, and the two must agree on every row.

#include <libpq-fe.h>
#include <mysql.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sql/lexer.h"
#include "testing/peers.h"

namespace zv::core {
namespace {

using testing::MariaDbPeer;
using testing::PgPeer;

// One row of a result, or nullopt when the server refused the statement.
using Answer = std::optional<std::vector<std::string>>;
using Server = std::function<Answer(const std::string&)>;

// Lets unique_ptr close the session when a test returns early from a failed ASSERT.
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct MysqlDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

std::unique_ptr<PGconn, PgConnDeleter> pg_connect(const PgPeer& p) {
  // The two arrays run in parallel: the name at an index belongs to the value at the same index,
  // and a nullptr ends both. An entry added to one needs its partner at the same place in the
  // other.
  const char* keys[] = {"host",   "port",    "user",        "password",
                        "dbname", "sslmode", "sslrootcert", nullptr};
  // Kept in a named string because the array holds its c_str(), which must stay alive until the
  // connect call returns.
  const std::string port = std::to_string(p.port);
  const char* values[] = {p.host.c_str(),     port.c_str(),  p.user.c_str(), p.password.c_str(),
                          p.database.c_str(), "verify-full", p.ca.c_str(),   nullptr};
  // The final 0 turns off expansion of dbname, so a database name is never parsed as a connection
  // string.
  return std::unique_ptr<PGconn, PgConnDeleter>(PQconnectdbParams(keys, values, 0));
}

// Gives a row only when the statement returned exactly one; errors, empty results and several rows
// all become nullopt. The text goes to libpq as a C string and would stop at a NUL byte, which is
// why the PostgreSQL test runs check_comments with nul_allowed false. An SQL NULL comes out as an
// empty string, not as the "NULL" that my_answer writes.
Answer pg_answer(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  Answer out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
    out.emplace();
    for (int j = 0; j < PQnfields(r); ++j)
      out->emplace_back(PQgetvalue(r, 0, j), PQgetlength(r, 0, j));
  }
  // The values were copied out above, so the result can go; PQclear also accepts a null result.
  PQclear(r);
  return out;
}

std::unique_ptr<MYSQL, MysqlDeleter> my_connect(const MariaDbPeer& p) {
  std::unique_ptr<MYSQL, MysqlDeleter> m(mysql_init(nullptr));
  // Has to come before the connect, which is where the character set takes effect.
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), p.host.c_str(), p.user.c_str(), p.password.c_str(),
                          p.database.c_str(), p.port, nullptr, 0))
    ADD_FAILURE() << mysql_error(m.get());
  return m;
}

Answer my_answer(MYSQL* m, const std::string& sql) {
  // Sent with an explicit length, so a NUL byte inside the text reaches the server like any other
  // byte.
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::nullopt;
  MYSQL_RES* res = mysql_store_result(m);
  // Null here means a statement without a result set or a failed fetch; both count as refused.
  if (res == nullptr) return std::nullopt;
  Answer out;
  if (mysql_num_rows(res) == 1) {
    MYSQL_ROW row = mysql_fetch_row(res);
    // Lengths belong to the row fetched last, so they are read after mysql_fetch_row. They keep a
    // value whole even when it contains a NUL.
    const unsigned long* lengths = mysql_fetch_lengths(res);
    out.emplace();
    for (unsigned j = 0; j < mysql_num_fields(res); ++j)
      out->emplace_back(row[j] ? std::string(row[j], lengths[j]) : std::string("NULL"));
  }
  mysql_free_result(res);
  return out;
}

// Every sequence of one to `most` pieces.
std::vector<std::string> sequences(const std::vector<std::string>& pieces, int most) {
  // Both lists start from the empty string, so the result holds "" as well, and callers that don't
  // want it filter it out. With p pieces and most = 3 the size is 1 + p + p² + p³. Equal texts
  // built from different pieces stay in, such as "--" then " " beside "-- ".
  std::vector<std::string> out = {""};
  std::vector<std::string> level = {""};
  for (int n = 1; n <= most; ++n) {
    std::vector<std::string> next;
    for (const std::string& s : level)
      for (const std::string& p : pieces) next.push_back(s + p);
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

// Makes control bytes visible in failure messages: a newline becomes \x0a and DEL becomes \x7f.
// Bytes from 0x80 up pass through, so UTF-8 text stays readable. The loop variable is unsigned so
// that c >> 4 stays within the digit table.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// --- The comment rows: "SELECT 5 AS v" and a tail. The server answers 5
// exactly when it read the whole tail as closed comments; our reading says
// so when every token of the tail is white space or a closed comment.

bool closed_trivia_after(std::string_view sql, std::size_t from, SqlFlavor flavor,
                         bool open_comment_ok) {
  const std::vector<Token> tokens = tokenize_sql(sql, flavor);
  int version_open = 0;
  for (const Token& t : tokens) {
    if (t.end <= from) continue;
    if (is_significant(t)) return false;
    if (t.kind != TokenKind::Comment) continue;
    const std::string_view s = token_text(sql, t);
    if (flavor == SqlFlavor::mysql && (s.starts_with("/*!") || s.starts_with("/*M!"))) {
      version_open = 1;
    } else if (s == "*/") {
      version_open = 0;
    } else if (s.starts_with("/*") && !open_comment_ok &&
               tokenize_sql(std::string(s) + " ", flavor).size() != 2) {
      return false;  // unterminated: the text with a space after it still runs on
    }
  }
  return version_open == 0;
}

// MariaDB runs the body of "/*!NNNNN" when it has reached that version,
// except for 5.7's versions (50700 to 99999), which it skips; "/*M!" always
// by the version. A skipped comment ends at its first "*/", one plain comment
// allowed inside.
constexpr unsigned long kMariaDbVersion = 101100;  // the peer is 10.11

std::size_t skipped_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      const std::size_t e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return e;
      i = e + 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      return i + 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The text as MariaDB reads it: skipped version comments become a space (or
// make the text fail when they do not close).
std::optional<std::string> without_skipped_versions(std::string sql) {
  for (bool changed = true; changed;) {
    changed = false;
    for (const Token& t : tokenize_sql(sql, SqlFlavor::mysql)) {
      const std::string_view s = token_text(sql, t);
      if (t.kind != TokenKind::Comment) continue;
      const bool maria = s.starts_with("/*M!");
      if (!maria && !s.starts_with("/*!")) continue;
      const std::string_view digits = s.substr(maria ? 4 : 3);
      // An opener without a number sets no version condition, so its body stays as code.
      if (digits.empty()) continue;
      // std::stoul throws if no number can be read, so the token must be the opener followed
      // directly by its version digits.
      const unsigned long v = std::stoul(std::string(digits));
      if (v <= kMariaDbVersion && (v < 50700 || v > 99999 || maria)) continue;
      const std::size_t end = skipped_end(sql, t.end);
      if (end == std::string_view::npos) return std::nullopt;
      sql.replace(t.start, end - t.start, "/**/");
      changed = true;
      // The tokens and the view `s` describe the text before the replacement and must not be used
      // after it.
      break;
    }
  }
  return sql;
}

struct Disagreement {
  std::string text;
  std::string ours;
  std::string server;
};

std::string answer_text(const Answer& a) {
  if (!a) return "(refused)";
  std::string out = "[";
  for (const std::string& v : *a) out += shown(v) + "|";
  return out + "]";
}

// Each tail starts with a space so that it can't extend the alias v. The "+1" after an alias is a
// syntax error, so an answer of 5 proves that the comment swallowed it. The lists give 128 + 5 +
// 7239 = 7372 tails.
std::vector<std::string> comment_tails() {
  std::vector<std::string> tails;
  // "--" and every ASCII byte, then white space of other scripts.
  for (int b = 0; b < 128; ++b) tails.push_back(std::string(" --") + static_cast<char>(b) + "+1");
  for (const char* u : {"\u00a0", "\u0085", "\u2028", "\u3000", "\ufeff"})
    tails.push_back(std::string(" --") + u + "+1");
  for (const std::string& s :
       sequences({" ", "\n", "--", "-- ", "#", "/*", "*/", "/*!", "/*M!", "/*!50000", "/*!99999",
                  "/*!50700", "/*M!100000", "/*M!999999", "'", "\"", "+1", "\\", "$$"},
                 3))
    if (!s.empty()) tails.push_back(" " + s);
  return tails;
}

void check_comments(const Server& server, SqlFlavor flavor, bool nul_allowed, std::size_t& rows,
                    std::vector<Disagreement>& bad) {
  const std::string head = "SELECT 5 AS v";
  for (const std::string& tail : comment_tails()) {
    if (!nul_allowed && tail.find('\0') != std::string::npos) continue;
    const std::string sql = head + tail;
    bool ours = false;
    if (flavor == SqlFlavor::mysql) {
      const std::optional<std::string> seen = without_skipped_versions(sql);
      // The head holds no comment, so replacements happen after it and head.size() still marks
      // where the tail begins. A skipped comment that never closes gives nullopt, which counts as
      // code.
      ours = seen && closed_trivia_after(*seen, head.size(), flavor, false);
    } else {
      ours = closed_trivia_after(sql, head.size(), flavor, false);
    }
    const Answer a = server(sql);
    const bool theirs = a && a->size() == 1 && a->front() == "5";
    ++rows;
    if (ours != theirs) bad.push_back({sql, ours ? "comment" : "code", answer_text(a)});
  }
}

// --- The string rows: "SELECT" and one quoted text. When our reading is one
// closed string and trivia, the server must answer one column holding that
// string's value; otherwise it must not.

enum class Decode { doubling, mysql_backslash, pg_escape, dollar };

// Expects a literal with both its delimiters; the lengths below are wrong for an unclosed one.
std::string decoded(std::string_view lit, Decode how) {
  if (how == Decode::dollar) {
    // `open` is the length of the opening delimiter, and the closing one is as long. For
    // "$a$zx$a$" it is 3, and 8 - 6 leaves the two bytes "zx".
    const std::size_t open = lit.find('$', 1) + 1;
    return std::string(lit.substr(open, lit.size() - 2 * open));
  }
  std::size_t from = 0;
  if (lit[0] == 'E' || lit[0] == 'e') from = 1;
  const char q = lit[from];
  const std::string_view body = lit.substr(from + 1, lit.size() - from - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A backslash that is the last byte of the body has nothing to escape and is kept as it is.
    if (c == '\\' && how != Decode::doubling && i + 1 < body.size()) {
      const char n = body[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case '%':
        case '_':
          // MySQL keeps the backslash of \% and \_ so that LIKE patterns still see it; the
          // PostgreSQL reading drops it.
          if (how == Decode::mysql_backslash) out += '\\';
          out += n;
          break;
        default:
          out += n;
          break;
      }
    } else if (c == q && i + 1 < body.size() && body[i + 1] == q) {
      out += q;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives a value only for SELECT, one closed string and trivia. Any other significant token, an
// unclosed comment or any part of a version comment gives nullopt, as does SELECT with no string
// after it.
std::optional<std::string> our_value(const std::string& sql, SqlFlavor flavor,
                                     PlainStringEscapes escapes, Decode plain) {
  const std::vector<Token> tokens = tokenize_sql(sql, flavor, escapes);
  std::optional<std::string> value;
  std::size_t seen = 0;
  for (const Token& t : tokens) {
    if (t.kind == TokenKind::Whitespace) continue;
    const std::string_view s = token_text(sql, t);
    if (t.kind == TokenKind::Comment) {
      if (s.starts_with("/*") && tokenize_sql(std::string(s) + " ", flavor, escapes).size() != 2)
        return std::nullopt;
      if (s.starts_with("/*!") || s.starts_with("/*M!") || s == "*/") return std::nullopt;
      continue;
    }
    ++seen;
    if (seen == 1) {
      if (s != "SELECT") return std::nullopt;
      continue;
    }
    if (seen > 2 || t.kind != TokenKind::StringLiteral) return std::nullopt;
    const char last = s.back();
    // The last byte alone can't prove closure: with backslash escapes 'z\' ends in a quote that is
    // escaped. An added space settles it, since an unclosed string absorbs the space and stays one
    // token, while a closed one leaves two.
    const bool closed = s.size() >= 2 && (last == '\'' || last == '"' || last == '$') &&
                        tokenize_sql(std::string(s) + " ", flavor, escapes).size() == 2;
    if (!closed) return std::nullopt;
    Decode how = plain;
    if (s[0] == 'E' || s[0] == 'e') how = Decode::pg_escape;
    if (s[0] == '$') how = Decode::dollar;
    value = decoded(s, how);
  }
  return value;
}

void check_strings(const Server& server, SqlFlavor flavor, PlainStringEscapes escapes, Decode plain,
                   const std::vector<std::string>& openers, std::size_t& rows,
                   std::vector<Disagreement>& bad) {
  const std::vector<std::string> bodies = sequences(
      {"a", "'", "\"", "\\", "\\'", "\\\"", "\\\\", "\\n", "\\%", "--", "#", "/*", "*/", ","}, 3);
  for (const std::string& open : openers) {
    // The opener's last byte is the quote, so E' closes with a plain quote.
    const char q = open.back();
    for (const std::string& body : bodies) {
      // The "z" keeps a quote at the start of the body from pairing with the opening quote.
      const std::string sql = "SELECT " + open + "z" + body + q;
      const std::optional<std::string> ours = our_value(sql, flavor, escapes, plain);
      const Answer a = server(sql);
      // Two columns are not one string: the body "','" makes SELECT 'z','', which must not pass as
      // a single value.
      const std::optional<std::string> theirs =
          a && a->size() == 1 ? std::optional<std::string>(a->front()) : std::nullopt;
      ++rows;
      // Where we read no single string, the server must not have read the
      // whole text as one (what it answers else depends on the code that
      // follows the string).
      const std::string literal = sql.substr(7);
      const Decode how = literal[0] == 'E' || literal[0] == 'e' ? Decode::pg_escape : plain;
      const bool agree = ours ? ours == theirs : theirs != decoded(literal, how);
      if (!agree) bad.push_back({sql, ours ? shown(*ours) : "(not one string)", answer_text(a)});
    }
  }
}

// Crosses every opening tag with every closing tag, so pairs differing in case ("a" and "A") and
// tags that begin with a digit or hold a hyphen are tried too. That is 8 × 8 × 73 = 4672 rows.
void check_dollar_quotes(const Server& server, std::size_t& rows, std::vector<Disagreement>& bad) {
  const std::vector<std::string> tags = {"", "a", "A", "a1", "_", "\u00e9", "1", "a-b"};
  const std::vector<std::string> bodies =
      sequences({"x", "$", "$a$", "$$", "'", "\\'", "--", "/*"}, 2);
  for (const std::string& tag : tags) {
    for (const std::string& close : tags) {
      for (const std::string& body : bodies) {
        const std::string sql = "SELECT $" + tag + "$z" + body + "$" + close + "$";
        const std::optional<std::string> ours =
            our_value(sql, SqlFlavor::postgres, PlainStringEscapes::language, Decode::doubling);
        const Answer a = server(sql);
        const std::optional<std::string> theirs =
            a && a->size() == 1 ? std::optional<std::string>(a->front()) : std::nullopt;
        ++rows;
        const bool agree = ours ? ours == theirs : theirs != "z" + body;
        if (!agree) bad.push_back({sql, ours ? shown(*ours) : "(not one string)", answer_text(a)});
      }
    }
  }
}

void report(const std::vector<Disagreement>& bad, std::size_t rows) {
  std::string list;
  // Lists at most 40 rows to keep the message readable; the count printed before them covers all
  // disagreements.
  for (std::size_t i = 0; i < bad.size() && i < 40; ++i)
    list += shown(bad[i].text) + "  ours: " + bad[i].ours + "  server: " + bad[i].server + "\n";
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << rows << " rows disagree:\n" << list;
}

TEST(LexerPeerTest, MariaDbReadsCommentsStringsAndEscapesAsWeDo) {
  auto peer = MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto m = my_connect(*peer);
  ASSERT_TRUE(m);
  const Server server = [&](const std::string& sql) { return my_answer(m.get(), sql); };
  // Assigning sql_mode replaces the whole mode, so each call also clears what the previous one
  // set.
  const auto set_mode = [&](const char* mode) {
    ASSERT_EQ(mysql_query(m.get(), (std::string("SET SESSION sql_mode = '") + mode + "'").c_str()),
              0)
        << mysql_error(m.get());
  };
  std::size_t rows = 0;
  std::vector<Disagreement> bad;
  set_mode("");
  check_comments(server, SqlFlavor::mysql, true, rows, bad);
  check_strings(server, SqlFlavor::mysql, PlainStringEscapes::language, Decode::mysql_backslash,
                {"'", "\""}, rows, bad);
  set_mode("NO_BACKSLASH_ESCAPES");
  // This reads the tails with the language's own escaping even in this mode. The verdict is
  // unaffected: a string in the tail is significant, so the row is code wherever the string ends.
  check_comments(server, SqlFlavor::mysql, true, rows, bad);
  check_strings(server, SqlFlavor::mysql, PlainStringEscapes::doubling, Decode::doubling,
                {"'", "\""}, rows, bad);
  // ANSI_QUOTES makes "..." a name: the plain strings keep their backslashes.
  set_mode("ANSI_QUOTES");
  check_strings(server, SqlFlavor::mysql, PlainStringEscapes::language, Decode::mysql_backslash,
                {"'"}, rows, bad);
  // Keeps the test from passing on an almost empty set of rows.
  EXPECT_GT(rows, 10000u);
  report(bad, rows);
}

TEST(LexerPeerTest, MariaDbAnsiQuotesNamesEndWhereOurDoublingReadingEnds) {
  auto peer = MariaDbPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto m = my_connect(*peer);
  ASSERT_TRUE(m);
  ASSERT_EQ(mysql_query(m.get(), "SET SESSION sql_mode = 'ANSI_QUOTES'"), 0)
      << mysql_error(m.get());
  std::size_t rows = 0;
  std::vector<Disagreement> bad;
  for (const std::string& body : sequences({"a", "\"", "\"\"", "\\", "\\\"", "`", "'", "--"}, 3)) {
    // The alias of a column names it: the server's name is the decoded name.
    const std::string sql = "SELECT 1 AS \"z" + body + "\"";
    // our_value wants the quoted text right after SELECT, so it gets a shorter statement than the
    // server. The doubling reading applies because a backslash is an ordinary byte in a quoted
    // name.
    const std::optional<std::string> ours =
        our_value("SELECT \"z" + body + "\"", SqlFlavor::mysql, PlainStringEscapes::doubling,
                  Decode::doubling);
    std::optional<std::string> theirs;
    if (mysql_real_query(m.get(), sql.data(), sql.size()) == 0) {
      if (MYSQL_RES* res = mysql_store_result(m.get())) {
        if (mysql_num_fields(res) == 1)
          theirs = std::string(mysql_fetch_field_direct(res, 0)->name);
        mysql_free_result(res);
      }
    }
    ++rows;
    // Stricter than check_strings: when we read no single name, the server has to give none
    // either.
    if (ours != theirs)
      bad.push_back({sql, ours ? *ours : "(not one name)", theirs ? *theirs : "(refused)"});
  }
  report(bad, rows);
}

TEST(LexerPeerTest, PostgresReadsCommentsStringsAndEscapesAsWeDo) {
  auto peer = PgPeer::from_env();
  ZV_REQUIRE_PEER(peer);
  auto c = pg_connect(*peer);
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  const Server server = [&](const std::string& sql) { return pg_answer(c.get(), sql); };
  std::size_t rows = 0;
  std::vector<Disagreement> bad;
  check_comments(server, SqlFlavor::postgres, false, rows, bad);
  check_strings(server, SqlFlavor::postgres, PlainStringEscapes::language, Decode::doubling,
                {"'", "E'", "e'"}, rows, bad);
  check_dollar_quotes(server, rows, bad);
  // standard_conforming_strings = off: plain strings take backslashes too.
  PQclear(PQexec(c.get(), "SET standard_conforming_strings = off"));
  PQclear(PQexec(c.get(), "SET escape_string_warning = off"));
  check_strings(server, SqlFlavor::postgres, PlainStringEscapes::backslash, Decode::pg_escape,
                {"'", "E'"}, rows, bad);
  EXPECT_GT(rows, 10000u);
  report(bad, rows);
}

}  // namespace
}  // namespace zv::core

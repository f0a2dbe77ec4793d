// The statement splitter: one pass over the tokens of a script.

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "core/sql/analyze.h"
#include "core/sql/console.h"
#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;
using F = SqlFlavor;

bool is_continuation_symbol(std::string_view text, const Token& t) {
  if (t.kind != TokenKind::Symbol || t.end != t.start + 1) return false;
  char c = text[t.start];
  return c == '+' || c == ',' || c == '.' || c == ':' || c == '=' || c == '?';
}

bool has_executable_comment(std::string_view text, const Token& t) {
  if (t.kind != TokenKind::Comment) return false;
  std::string_view s = token_text(text, t);
  return s.starts_with("/*!") || s.starts_with("/*M!");
}

void count_params(std::string_view text, std::span<const Token> toks, SqlFlavor flavor, Statement& st) {
  std::uint32_t highest = 0, anonymous = 0;
  std::unordered_set<std::string_view> names;
  for (const auto& t : toks) {
    if (t.kind != TokenKind::Parameter) continue;
    st.has_params = true;
    std::string_view s = token_text(text, t);
    char c = s[0];
    std::string_view r = s.substr(1);
    std::optional<std::string_view> numbered;
    if (c == '{') {
      names.insert(r.substr(0, r.find(':')));
      continue;
    }
    if (c == '$' && !r.empty()) {
      if (is_digit(static_cast<unsigned char>(r[0]))) {
        numbered = r;
      } else {
        names.insert(r);
        continue;
      }
    } else if (c == '$') {
      ++anonymous;
      continue;
    } else if (c == ':') {
      numbered = r;
    } else if (c == '@' && flavor == F::bigquery && !r.empty()) {
      names.insert(r);
      continue;
    } else if (c == '@' && s.size() >= 2) {
      numbered = s.substr(2);
    } else {
      ++anonymous;
      continue;
    }
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(numbered->data(), numbered->data() + numbered->size(), v);
    if (numbered->empty() || ec != std::errc() || p != numbered->data() + numbered->size()) {
      ++anonymous;
    } else {
      highest = std::max(highest, v);
    }
  }
  st.param_count = std::max({highest, anonymous, static_cast<std::uint32_t>(names.size())});
}

class Splitter {
 public:
  Splitter(std::string_view text, SqlFlavor flavor) : s_(text), f_(flavor), toks_(tokenize_sql(text, flavor)) {
    counter_.text = text;
  }

  std::vector<Statement> run() {
    const std::size_t n = toks_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Token& t = toks_[i];
      if (f_ == F::mongodb || f_ == F::query_dsl) depth_ += bracket_depth_delta(s_, t);
      if (f_ == F::query_dsl) {
        if (t.kind == TokenKind::Word && i > piece_ && depth_ <= 0 && at_line_start(t.start) &&
            looks_like_http_request(request_line(t.start))) {
          build(piece_, i);
          depth_ = 0;
          piece_ = i;
        }
        note_significant(i);
        continue;
      }
      switch (t.kind) {
        case TokenKind::Whitespace:
          if (f_ == F::redis && contains_lf(t)) {
            cut(i);
          } else if (f_ == F::mongodb && depth_ <= 0 && contains_lf(t)) {
            std::size_t nx = next_sig(i);
            bool keep = last_sig_ == kNone || nx == kNone || is_continuation_symbol(s_, toks_[last_sig_]) ||
                        is_continuation_symbol(s_, toks_[nx]);
            if (!keep) cut(i);
          }
          break;
        case TokenKind::Semicolon:
          if (f_ == F::mongodb) {
            if (depth_ <= 0) cut(i);
          } else if (f_ != F::redis) {
            if (!block_ && block_depth_ == 0 && !declare_ && !batch_ && !script_ && !transaction_) cut(i);
          }
          break;
        case TokenKind::Word:
        case TokenKind::Symbol:
          if (is_batch_separator(i)) {
            cut(i);
          } else if (t.kind == TokenKind::Word) {
            keyword(i);
          }
          break;
        default:
          break;
      }
      note_significant(i);
    }
    build(piece_, n);
    widen();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The tokens of one statement's piece: [from, to) between its cuts, and its
  // first and last significant token.
  struct Piece {
    std::size_t from, to, first, last;
  };

  void note_significant(std::size_t i) {
    if (is_significant(toks_[i])) last_sig_ = i;
  }
  bool contains_lf(const Token& t) const { return token_text(s_, t).find('\n') != std::string_view::npos; }

  // Next significant token after i; remembered, so a long run of trivia is
  // walked once.
  std::size_t next_sig(std::size_t i) {
    if (next_sig_cache_ == kNone || next_sig_cache_ <= i) {
      std::size_t j = i + 1;
      while (j < toks_.size() && !is_significant(toks_[j])) ++j;
      next_sig_cache_ = j;
    }
    return next_sig_cache_ < toks_.size() ? next_sig_cache_ : kNone;
  }
  std::size_t prev_sig_of_current() const { return last_sig_; }

  // The text before `pos`, spaces and tabs removed, ends with a line feed, or is
  // all white space. The scan stops at the first other byte, so every byte is
  // looked at by one such test at most.
  bool at_line_start(std::size_t pos) const {
    std::size_t i = pos;
    while (i > 0 && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) --i;
    if (i > 0 && s_[i - 1] == '\n') return true;
    return only_ws_before(pos);
  }
  bool only_ws_before(std::size_t pos) const {
    std::size_t i = pos;
    while (i > 0) {
      std::size_t n = ws_len_before(s_, i);
      if (n == 0) return false;
      i -= n;
    }
    return true;
  }
  // Enough of the line at `pos` for looks_like_http_request: the first word,
  // the white space after it and one more byte. Scanning no further keeps the
  // splitter linear on a huge single line.
  std::string_view request_line(std::size_t pos) const {
    std::size_t a = pos;
    while (a < s_.size() && s_[a] != '\n' && ws_len_at(s_, a) == 0) ++a;
    while (a < s_.size() && s_[a] != '\n' && ws_len_at(s_, a) > 0) a += ws_len_at(s_, a);
    if (a < s_.size() && s_[a] != '\n') ++a;
    return s_.substr(pos, a - pos);
  }

  bool is_batch_separator(std::size_t i) const {
    const Token& t = toks_[i];
    std::string_view tx = token_text(s_, t);
    if (f_ == F::sqlserver) {
      if (t.kind != TokenKind::Word || tx.size() != 2 || !iequals(tx, "GO")) return false;
    } else if (f_ == F::oracle) {
      if (t.kind != TokenKind::Symbol || tx != "/") return false;
    } else {
      return false;
    }
    return alone_on_line(s_, t.start, t.end);
  }

  void cut(std::size_t i) {
    build(piece_, i);
    reset();
    piece_ = i + 1;
  }
  void reset() {
    depth_ = 0;
    words_.clear();
    block_ = false;
    block_depth_ = 0;
    declare_ = batch_ = script_ = transaction_ = false;
  }
  void sub_depth() {
    if (block_depth_ > 0) --block_depth_;
  }

  // Upper-cased text of a word token, or empty for any other token.
  std::string upper_word(std::size_t i) const {
    if (i == kNone || i >= toks_.size() || toks_[i].kind != TokenKind::Word) return {};
    return upper(token_text(s_, toks_[i]).substr(0, 32));
  }

  void keyword(std::size_t i) {
    const std::string_view raw = token_text(s_, toks_[i]);
    // Past the sixth word only the block words matter, and none is longer than
    // nine letters: most words need no copy at all.
    if (words_.size() >= 6 && (raw.size() > 9 || !has_block_rules())) return;
    std::string w = upper(raw.substr(0, 32));
    if (raw.size() > 32) w += '~';  // never equals a keyword
    bool added = false;
    if (words_.size() < 6) {
      words_.push_back(w);
      added = true;
    }
    if ((f_ == F::oracle || f_ == F::sqlserver) && added && !block_) {
      std::vector<std::string> sw;
      for (std::size_t k = 0; k < words_.size(); ++k) {
        if (words_[k] == "OR" || words_[k] == "REPLACE" || words_[k] == "EDITIONABLE" ||
            words_[k] == "NONEDITIONABLE" || words_[k] == "EDITIONING")
          continue;
        sw.push_back(words_[k]);
      }
      if (f_ == F::oracle) {
        if (!sw.empty() && (sw[0] == "BEGIN" || sw[0] == "DECLARE")) block_ = true;
        if (sw.size() >= 2 && sw[0] == "CREATE" &&
            (sw[1] == "TYPE" || sw[1] == "PACKAGE" || sw[1] == "TRIGGER" || sw[1] == "LIBRARY" ||
             sw[1] == "FUNCTION" || sw[1] == "PROCEDURE"))
          block_ = true;
      } else {
        auto routine = [](const std::string& x) {
          return x == "PROC" || x == "PROCEDURE" || x == "TRIGGER" || x == "FUNCTION";
        };
        if (sw.size() >= 3 && sw[1] == "ALTER" && (sw[0] == "ALTER" || sw[0] == "CREATE")) {
          if (routine(sw[2])) block_ = true;
        } else if (sw.size() >= 2 && (sw[0] == "ALTER" || sw[0] == "CREATE")) {
          if (routine(sw[1])) block_ = true;
        }
      }
    }
    if (!has_block_rules()) return;
    if (w.size() > 9) return;
    std::size_t nx = next_sig(i);
    std::string nw = upper_word(nx);
    const bool n_none = nx == kNone;
    const bool n_semi = !n_none && toks_[nx].kind == TokenKind::Semicolon;
    switch (f_) {
      case F::sqlite: {
        bool trigger = !words_.empty() && words_[0] == "CREATE" &&
                       std::find(words_.begin(), words_.begin() + std::min<std::size_t>(3, words_.size()),
                                 "TRIGGER") != words_.begin() + std::min<std::size_t>(3, words_.size());
        if (trigger) {
          if (w == "BEGIN" || w == "CASE") ++block_depth_;
          else if (w == "END") sub_depth();
        }
        break;
      }
      case F::snowflake:
        if (w == "BEGIN") {
          if (!(n_none || n_semi || nw == "WORK" || nw == "NAME" || nw == "TRANSACTION")) ++block_depth_;
        } else if (w == "CASE") {
          ++block_depth_;
        } else if (w == "END") {
          if (!(nw == "IF" || nw == "FOR" || nw == "LOOP" || nw == "WHILE" || nw == "REPEAT")) {
            std::size_t before = block_depth_;
            sub_depth();
            if (before <= 1) declare_ = false;
          }
        } else if (w == "DECLARE" && is_first_word(i)) {
          declare_ = true;
        }
        break;
      case F::bigquery: {
        std::size_t pv = prev_sig_of_current();
        std::string pw = upper_word(pv);
        if (pw == "END") break;
        bool stmt_start = pv == kNone || toks_[pv].kind == TokenKind::Semicolon || pw == "THEN" || pw == "ELSE" ||
                          pw == "DO" || pw == "BEGIN" || pw == "LOOP" || pw == "REPEAT";
        if (w == "IF" || w == "FOR" || w == "LOOP" || w == "WHILE" || w == "REPEAT") {
          if (stmt_start) ++block_depth_;
        } else if (w == "CASE") {
          ++block_depth_;
        } else if (w == "END") {
          sub_depth();
        } else if (w == "BEGIN") {
          if (n_none || n_semi || nw == "TRANSACTION") {
            if (block_depth_ == 0) transaction_ = true;
          } else {
            ++block_depth_;
          }
        } else if (w == "COMMIT" || w == "ROLLBACK") {
          if (block_depth_ == 0) transaction_ = false;
        } else if (w == "DECLARE" && is_first_word(i)) {
          script_ = true;
        } else if ((w == "TEMP" || w == "TEMPORARY") && !words_.empty() && words_.size() <= 4 &&
                   words_[0] == "CREATE") {
          script_ = true;
        }
        break;
      }
      case F::cql:
        if (w == "BATCH" && !words_.empty() && words_.size() <= 3 && words_[0] == "BEGIN") batch_ = true;
        else if (w == "APPLY") batch_ = false;
        break;
      case F::mysql: {
        if (!stored_program()) break;
        std::string pw = upper_word(prev_sig_of_current());
        if (w == "BEGIN") ++block_depth_;
        else if (w == "CASE") {
          if (pw != "END") ++block_depth_;
        } else if (w == "END") {
          if (!(nw == "IF" || nw == "LOOP" || nw == "WHILE" || nw == "REPEAT")) sub_depth();
        }
        break;
      }
      case F::sqlserver:
        if (w == "BEGIN") {
          if (!(nw == "TRAN" || nw == "TRANSACTION" || nw == "DISTRIBUTED" || nw == "DIALOG" ||
                nw == "CONVERSATION"))
            ++block_depth_;
        } else if (w == "CASE") {
          ++block_depth_;
        } else if (w == "END") {
          if (nw != "CONVERSATION") sub_depth();
        }
        break;
      case F::postgres:
        // SQL-standard function bodies (BEGIN ATOMIC ... END) hold ";" that
        // belong to the body.
        if (w == "BEGIN" && nw == "ATOMIC" && !words_.empty() && words_[0] == "CREATE") {
          ++block_depth_;
        } else if (block_depth_ > 0 && w == "CASE") {
          ++block_depth_;
        } else if (block_depth_ > 0 && w == "END") {
          sub_depth();
        }
        break;
      default:
        break;
    }
  }

  bool has_block_rules() const {
    switch (f_) {
      case F::sqlite: case F::snowflake: case F::bigquery: case F::cql: case F::mysql: case F::sqlserver:
      case F::postgres:
        return true;
      default:
        return false;
    }
  }

  bool is_first_word(std::size_t) const { return words_.size() == 1; }

  bool stored_program() const {
    if (words_.empty() || words_[0] != "CREATE") return false;
    for (std::size_t k = 1; k < words_.size(); ++k) {
      const std::string& x = words_[k];
      if (x == "EVENT" || x == "TRIGGER" || x == "FUNCTION" || x == "PROCEDURE") return true;
      if (x == "TABLE" || x == "VIEW" || x == "INDEX" || x == "DATABASE" || x == "SCHEMA" || x == "USER")
        return false;
    }
    return false;
  }

  void build(std::size_t from, std::size_t to) {
    std::size_t first = kNone, last = kNone;
    for (std::size_t i = from; i < to; ++i)
      if (is_significant(toks_[i])) {
        if (first == kNone) first = i;
        last = i;
      }
    if (first == kNone) return;
    sig_.clear();
    bool exec_comment = false;
    for (std::size_t i = from; i < to; ++i) {
      if (is_significant(toks_[i])) {
        if (i <= last) sig_.push_back(toks_[i]);
      } else if (f_ == F::mysql && has_executable_comment(s_, toks_[i])) {
        exec_comment = true;
      }
    }
    Classification c = classify_statement(s_, sig_, f_);
    Statement st;
    st.kind = c.kind;
    // A statement the server may read otherwise, as a backslash or version
    // setting of its own decides, may hide a write from this reading.
    st.writes =
        c.writes || exec_comment ||
        !reads_alike_under_either_escaping(
            std::string_view(s_).substr(toks_[first].start, toks_[last].end - toks_[first].start),
            f_);
    st.destructive = c.destructive;
    st.start = toks_[first].start;
    st.end = toks_[last].end;
    count_params(s_, sig_, f_, st);
    out_.push_back(st);
    pieces_.push_back(Piece{from, to, first, last});
  }

  // --- The statement as typed: its comments around its significant tokens.

  bool is_version_opener(const Token& t) const {
    return f_ == F::mysql && has_executable_comment(s_, t);
  }
  // The end of a version comment whose body is code ("*/" as a token of its own).
  bool is_version_closer(const Token& t) const {
    return f_ == F::mysql && t.kind == TokenKind::Comment && token_text(s_, t) == "*/";
  }
  // A comment that may go with a statement: an executable comment's markers
  // belong to the code they wrap and stay where that code is.
  bool plain_comment(const Token& t) const {
    return t.kind == TokenKind::Comment && !is_version_opener(t) && !is_version_closer(t);
  }
  std::size_t line_feeds(const Token& t) const {
    const std::string_view w = token_text(s_, t);
    return static_cast<std::size_t>(std::count(w.begin(), w.end(), '\n'));
  }

  // The engines whose text this program reads itself keep their comments out:
  // the Redis and MongoDB shell lines and the Elasticsearch console's requests
  // are read here, and their comments are the editor's notes, which no server
  // sees. DynamoDB's PartiQL has no comments: its server refuses a statement
  // that holds one ("unexpected character"). Every other server reads its own
  // comments (a tag for its activity view, a planner hint) and gets them as
  // typed.
  bool keeps_comments() const {
    return f_ != F::redis && f_ != F::mongodb && f_ != F::query_dsl && f_ != F::partiql;
  }
  // Where the comment after a statement's ";" on its line goes with it, the
  // ";" goes too: only to servers that take one closing ";" after a single
  // statement. Oracle takes none in SQL (its engine drops only a last one),
  // nor do the HTTP and graph engines; there such a comment stays out, the
  // comments before the ";" go.
  bool keeps_comment_after_semicolon() const {
    return f_ == F::postgres || f_ == F::mysql || f_ == F::sqlserver || f_ == F::sqlite ||
           f_ == F::duckdb;
  }

  // Widens each statement to the comments that are its own, in text order,
  // so that no comment goes with two statements. Each token is looked at a
  // bounded number of times: linear.
  void widen() {
    std::vector<std::size_t> pair;
    if (f_ == F::mysql) {
      pair.assign(toks_.size(), kNone);
      std::size_t open = kNone;
      for (std::size_t i = 0; i < toks_.size(); ++i) {
        if (is_version_opener(toks_[i])) {
          open = i;
        } else if (is_version_closer(toks_[i]) && open != kNone) {
          pair[open] = i;
          pair[i] = open;
          open = kNone;
        }
      }
    }
    std::size_t floor = 0;  // the first token the next statement may take
    for (std::size_t k = 0; k < out_.size(); ++k) {
      Statement& st = out_[k];
      const Piece& p = pieces_[k];
      std::size_t a = p.first, e = p.last;
      if (keeps_comments()) {
        a = leading_comment(p.first, floor);
        e = trailing_comment(p);
        if (!pair.empty()) {
          // An executable comment is sent whole or not at all: one whose
          // other end is in another statement stays where it is...
          for (std::size_t i = a; i < p.first; ++i)
            if (is_version_opener(toks_[i]) && (pair[i] == kNone || pair[i] >= p.to)) a = i + 1;
          while (a < p.first && toks_[a].kind == TokenKind::Whitespace) ++a;
          for (std::size_t i = p.last + 1; i <= e; ++i) {
            if (is_version_closer(toks_[i]) && pair[i] != kNone && pair[i] < p.from) {
              e = i - 1;
              break;
            }
          }
          while (e > p.last && toks_[e].kind == TokenKind::Whitespace) --e;
          // ...and one within the statement goes with it whole.
          for (std::size_t i = p.from; i < p.to; ++i) {
            const std::size_t q = pair[i];
            if (q == kNone || q < i || q >= p.to || i > e || q < a) continue;
            a = std::min(a, i);
            e = std::max(e, q);
          }
        }
      }
      floor = e + 1;
      st.text_start = toks_[a].start;
      st.text_end = toks_[e].end;
      st.from = utf16_offset(counter_, st.text_start);
      st.to = utf16_offset(counter_, st.text_end);
    }
  }

  // The first token of the comments that stand directly before the token
  // `first`, taking none before `floor`: back to a blank line, code, or the
  // comments that close the line of the statement before.
  std::size_t leading_comment(std::size_t first, std::size_t floor) const {
    std::size_t a = first;
    std::size_t j = first;
    while (j > floor) {
      const Token& t = toks_[j - 1];
      if (t.kind == TokenKind::Whitespace) {
        // Past a blank line the comments stand on lines of their own.
        if (line_feeds(t) >= 2) return a;
      } else if (plain_comment(t) || is_version_opener(t)) {
        a = j - 1;
      } else {
        break;
      }
      --j;
    }
    if (a == first || j == 0) return a;
    // `j` stands after code (or after the comments the statement before took):
    // comments still on that line, with the statement on a later line, close
    // that line and are not this statement's.
    bool later_line = false;
    for (std::size_t i = a; i < first; ++i)
      if (toks_[i].kind == TokenKind::Whitespace && line_feeds(toks_[i]) > 0) later_line = true;
    if (!later_line) return a;
    for (std::size_t i = j; i < first; ++i) {
      if (toks_[i].kind == TokenKind::Whitespace && line_feeds(toks_[i]) > 0) {
        for (std::size_t c = i + 1; c < first; ++c)
          if (toks_[c].kind == TokenKind::Comment) return c;
        return first;
      }
    }
    return first;
  }

  // The last token of the statement as typed: the comments after its last
  // token on that line, and past its ";" the comments that end that line.
  std::size_t trailing_comment(const Piece& p) const {
    std::size_t e = p.last;
    std::size_t j = p.last + 1;
    for (; j < toks_.size(); ++j) {
      const Token& t = toks_[j];
      if (t.kind == TokenKind::Whitespace) {
        if (line_feeds(t) > 0) return e;
      } else if (plain_comment(t) || is_version_closer(t)) {
        e = j;
      } else {
        break;
      }
    }
    if (j != p.to || j >= toks_.size() || toks_[j].kind != TokenKind::Semicolon ||
        !keeps_comment_after_semicolon())
      return e;
    std::size_t after = kNone;
    for (std::size_t i = j + 1; i < toks_.size(); ++i) {
      const Token& t = toks_[i];
      if (t.kind == TokenKind::Whitespace) {
        if (line_feeds(t) > 0) break;
      } else if (plain_comment(t)) {
        after = i;
      } else {
        // Code follows on the line: the comments lead that statement.
        return e;
      }
    }
    return after == kNone ? e : after;
  }

  std::string_view s_;
  SqlFlavor f_;
  std::vector<Token> toks_;
  Utf16Counter counter_;
  std::vector<Statement> out_;
  std::vector<Piece> pieces_;  // one per statement of out_
  std::vector<Token> sig_;

  std::size_t piece_ = 0;
  std::size_t last_sig_ = kNone;
  std::size_t next_sig_cache_ = kNone;
  long depth_ = 0;
  std::vector<std::string> words_;
  bool block_ = false;
  std::size_t block_depth_ = 0;
  bool declare_ = false, batch_ = false, script_ = false, transaction_ = false;
};

}  // namespace

namespace sql_internal {
bool alone_on_line(std::string_view s, std::size_t start, std::size_t end) {
  std::size_t b = start;
  while (b > 0 && s[b - 1] != '\n') {
    std::size_t n = ws_len_before(s, b);
    if (n == 0) return false;
    b -= n;
  }
  std::size_t a = end;
  while (a < s.size() && s[a] != '\n') {
    std::size_t n = ws_len_at(s, a);
    if (n == 0) break;
    a += n;
  }
  if (a >= s.size() || s[a] == '\n') return true;
  return s.substr(a).starts_with("--");
}
}  // namespace sql_internal

std::uint32_t utf16_offset(Utf16Counter& c, std::size_t offset) {
  offset = std::min(offset, c.text.size());
  if (offset < c.last_offset) {
    c.last_offset = 0;
    c.last_count = 0;
  }
  std::uint32_t n = c.last_count;
  for (std::size_t i = c.last_offset; i < offset; ++i) {
    auto b = static_cast<unsigned char>(c.text[i]);
    if ((b & 0xC0) == 0x80) continue;
    n += b >= 0xF0 ? 2 : 1;
  }
  c.last_offset = offset;
  c.last_count = n;
  return n;
}

std::vector<Statement> split_statements(std::string_view text, SqlFlavor flavor) {
  return Splitter(text, flavor).run();
}

std::optional<Statement> first_statement(std::string_view text, SqlFlavor flavor) {
  auto all = split_statements(text, flavor);
  if (all.empty()) return std::nullopt;
  return all.front();
}

namespace {
// The keyword of a text whose first statement starts at `start`.
std::string keyword_from(std::string_view text, std::size_t start) {
  std::string_view rest = text.substr(start);
  std::size_t a = 0;
  while (a < rest.size() && ws_len_at(rest, a) > 0) a += ws_len_at(rest, a);
  std::size_t b = a;
  while (b < rest.size() && ws_len_at(rest, b) == 0) ++b;
  return upper(rest.substr(a, b - a));
}
}  // namespace

std::string leading_keyword(std::string_view text, SqlFlavor flavor) {
  auto st = first_statement(text, flavor);
  if (!st) return {};
  return keyword_from(text, st->start);
}

std::string command_word(std::string_view text, SqlFlavor flavor) {
  auto st = first_statement(text, flavor);
  if (!st) return {};
  std::string word = keyword_from(text, st->start);
  if (word != "WITH") return word;
  switch (st->kind) {
    case StatementKind::insert:
    case StatementKind::update:
    case StatementKind::delete_:
    case StatementKind::merge:
      return upper(statement_kind_name(st->kind));
    default:
      return word;
  }
}

std::string_view statement_text(const Statement& st, std::string_view text) {
  return text.substr(st.text_start, st.text_end - st.text_start);
}

bool script_writes(std::string_view text, SqlFlavor flavor) {
  if (flavor == SqlFlavor::mysql) {
    for (const auto& t : tokenize_sql(text, flavor))
      if (has_executable_comment(text, t)) return true;
  }
  for (const auto& st : split_statements(text, flavor))
    if (st.writes) return true;
  return false;
}

StatementFacts statement_facts(std::string_view statement, SqlFlavor flavor) {
  StatementFacts f;
  f.flavor = flavor;
  f.writes = script_writes(statement, flavor);
  f.keyword = leading_keyword(statement, flavor);
  f.tx = transaction_effect(statement, flavor);
  return f;
}

StatementFacts statement_facts(const Statement& statement, std::string_view script,
                               SqlFlavor flavor) {
  const std::string_view text = statement_text(statement, script);
  StatementFacts f;
  f.flavor = flavor;
  // The splitter counted the executable comments among the statement's tokens.
  f.writes = statement.writes;
  // Read from its first token on, as its text alone reads: the comments
  // before it say nothing.
  f.keyword = keyword_from(text, statement.start - statement.text_start);
  f.tx = transaction_effect(script.substr(statement.start, statement.end - statement.start), flavor);
  return f;
}

}  // namespace zv::core

#include "core/backup/mysql_script.h"

#include <unistd.h>

#include <cerrno>

namespace zv::core::backup {
namespace {

// Named commands of the mysql and mariadb clients, "delimiter" and "use"
// aside; "?" is help.
constexpr std::string_view kNamedCommands[] = {
    "charset", "clear",   "connect", "edit",      "ego",    "exit",  "go",
    "help",    "nopager", "notee",   "nowarning", "pager",  "print", "prompt",
    "quit",    "rehash",  "source",  "status",    "system", "tee",   "warnings"};

// The longest word looked at to tell a command.
constexpr std::size_t kLongestWord = 16;

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_byte(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80;
}
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void MysqlScriptCheck::Reader::read(std::string& pending, bool end) {
  const std::string& s = pending;
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Whether `k` bytes from i are there to look at; at the end they never come.
  const auto have = [&](std::size_t k) { return end || i + k <= n; };
  const auto at = [&](std::size_t j) -> unsigned char {
    return j < n ? static_cast<unsigned char>(s[j]) : 0;
  };
  while (i < n && !refused) {
    const unsigned char c = at(i);
    switch (state_) {
      case State::single:
      case State::dbl:
      case State::backtick: {
        const char quote = state_ == State::single ? '\'' : state_ == State::dbl ? '"' : '`';
        const bool escapes =
            state_ == State::single ? single_escapes_ : state_ == State::dbl && double_escapes_;
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\' && escapes) {
          escaped_ = true;
        } else if (c == static_cast<unsigned char>(quote)) {
          state_ = State::code;
        }
        ++i;
        continue;
      }
      case State::block:
        if (!have(2)) break;
        if (c == '*' && at(i + 1) == '/') {
          state_ = State::code;
          i += 2;
        } else {
          ++i;
        }
        continue;
      case State::line:
        if (c == '\n') state_ = State::code;
        ++i;
        continue;
      case State::rest_of_line:
        if (c == '\n') {
          state_ = State::code;
          statement_start_ = true;
          if (new_delimiter_) {
            std::size_t a = 0;
            while (a < delimiter_line_.size() &&
                   is_space(static_cast<unsigned char>(delimiter_line_[a])))
              ++a;
            std::size_t b = a;
            while (b < delimiter_line_.size() &&
                   !is_space(static_cast<unsigned char>(delimiter_line_[b])))
              ++b;
            if (b > a) delimiter_ = delimiter_line_.substr(a, b - a);
            new_delimiter_ = false;
          }
        } else if (new_delimiter_ && delimiter_line_.size() < 64) {
          delimiter_line_ += static_cast<char>(c);
        }
        ++i;
        continue;
      case State::code:
        break;
    }
    if (state_ != State::code) break;  // waiting for more bytes
    if (!have(delimiter_.size())) break;
    if (s.compare(i, delimiter_.size(), delimiter_) == 0) {
      statement_start_ = true;
      i += delimiter_.size();
      continue;
    }
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      state_ = c == '\'' ? State::single : c == '"' ? State::dbl : State::backtick;
      statement_start_ = false;
      ++i;
      continue;
    }
    if (c == '#') {
      state_ = State::line;
      ++i;
      continue;
    }
    if (c == '-') {
      if (!have(3)) break;
      const unsigned char after = at(i + 2);
      // Only where every client takes "--" as a comment: a client that does
      // not would read on, and so does this check.
      if (at(i + 1) == '-' &&
          (i + 2 >= n || after == ' ' || after == '\t' || after == '\n' || after == '\r')) {
        state_ = State::line;
        i += 2;
        continue;
      }
      statement_start_ = false;
      ++i;
      continue;
    }
    if (c == '/' || c == '*') {
      if (!have(4)) break;
      // A version comment's body is code to the client, and its markers
      // leave the start of a statement where it is.
      if (c == '/' && at(i + 1) == '*' &&
          (at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!'))) {
        i += at(i + 2) == '!' ? 3 : 4;
        while (i < n && at(i) >= '0' && at(i) <= '9') ++i;
        continue;
      }
      if (c == '/' && at(i + 1) == '*') {
        state_ = State::block;
        i += 2;
        continue;
      }
      if (c == '*' && at(i + 1) == '/') {
        i += 2;
        continue;
      }
      statement_start_ = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (!have(2)) break;
      if (i + 1 >= n) {  // a last lone backslash runs nothing
        ++i;
        continue;
      }
      // "\N" is the NULL value; "\-" turns the sandbox mode on, as a dump's
      // first line asks ("/*M!999999\- enable the sandbox mode */").
      if (at(i + 1) == 'N' || at(i + 1) == '-') {
        statement_start_ = false;
        i += 2;
        continue;
      }
      refused = true;
      return;
    }
    if (statement_start_ && c == '?') {
      refused = true;
      return;
    }
    if (statement_start_ && is_letter(c)) {
      std::size_t e = i;
      while (e < n && is_letter(at(e)) && e - i <= kLongestWord) ++e;
      if (e == n && !end && e - i <= kLongestWord) break;  // the word may go on
      statement_start_ = false;
      if (e - i <= kLongestWord && !(e < n && is_word_byte(at(e)))) {
        const std::string word = lower(s.substr(i, e - i));
        if (word == "delimiter" || word == "use") {
          state_ = State::rest_of_line;
          new_delimiter_ = word == "delimiter";
          delimiter_line_.clear();
          i = e;
          continue;
        }
        for (std::string_view command : kNamedCommands) {
          if (word == command) {
            refused = true;
            return;
          }
        }
      }
      i = e;
      continue;
    }
    statement_start_ = false;
    ++i;
  }
  if (end && state_ == State::rest_of_line && new_delimiter_) new_delimiter_ = false;
  pending.erase(0, i);
}

void MysqlScriptCheck::feed(std::string_view chunk) {
  if (reader_.refused) return;
  pending_.append(chunk);
  reader_.read(pending_, false);
}

void MysqlScriptCheck::finish() {
  if (!reader_.refused) reader_.read(pending_, true);
}

bool MysqlScriptCheck::refused() const { return reader_.refused; }

Status check_mysql_script_file(int fd) {
  MysqlScriptCheck check;
  std::string buf(64 * 1024, '\0');
  off_t at = 0;
  while (!check.refused()) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error::storage("The script cannot be read.");
    if (got == 0) break;
    check.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    at += got;
  }
  check.finish();
  if (check.refused()) {
    return Error::invalid_input(
        "This script runs mysql commands (such as system or source) that a restore does not run.");
  }
  return {};
}

}  // namespace zv::core::backup

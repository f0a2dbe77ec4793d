#pragma once

// The client commands of a script for the mysql and mariadb clients.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zv::core::backup {

/// Reads a script as the mysql and mariadb clients read it, in pieces of any
/// size, to find their own commands: a backslash command outside strings and
/// comments ("\r", "\!"; "\N" is the NULL value and "\-" turns the sandbox
/// mode on) and a named command at the start of a statement ("connect",
/// "system", "source", "?"). A dump writes only `delimiter` and `use` (and
/// "\-"), so any other command refuses the script.
/// Strings are read with backslash escapes, as a dump writes them; where a
/// server setting makes the client read them otherwise, the client's
/// --binary-mode, which parses no command but "delimiter" and "\C", still
/// holds. Memory is bounded.
class MysqlScriptCheck {
 public:
  void feed(std::string_view chunk);
  /// The end of the script.
  void finish();
  /// True once a command other than `delimiter` and `use` was found.
  bool refused() const;

  /// One way of reading the strings.
  class Reader {
   public:
    Reader(bool single_escapes, bool double_escapes)
        : single_escapes_(single_escapes), double_escapes_(double_escapes) {}
    /// Reads what it can of `pending` and erases that; `end` at the end of the script.
    void read(std::string& pending, bool end);
    bool refused = false;

   private:
    enum class State : unsigned char { code, single, dbl, backtick, block, line, rest_of_line };
    bool single_escapes_;
    bool double_escapes_;
    State state_ = State::code;
    bool statement_start_ = true;
    bool escaped_ = false;
    bool new_delimiter_ = false;  // the rest of the line is a delimiter
    std::string delimiter_ = ";";
    std::string delimiter_line_;
  };

 private:
  Reader reader_{true, true};
  std::string pending_;
};

/// The open script file `fd` through `MysqlScriptCheck`, read from its start
/// without moving its offset (the tool reads it next): invalid_input when it
/// holds a client command a restore does not run, an error when it cannot be
/// read.
Status check_mysql_script_file(int fd);

}  // namespace zv::core::backup

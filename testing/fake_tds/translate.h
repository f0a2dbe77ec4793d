#pragma once

// The T-SQL the fake understands, turned into SQLite's dialect: a tokenizer,
// a splitter of batches into statements and a rewriter of one statement.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::testing::fake_tds {

struct Token {
  enum class Kind : std::uint8_t {
    space,
    word,
    quoted,
    text,
    number,
    hex,
    variable,
    global,
    symbol
  };
  Kind kind = Kind::space;
  /// As written.
  std::string raw;
  /// word/global: upper-cased; quoted: the name; text: the string's value;
  /// variable: the name with its @.
  std::string value;
  bool unicode = false;  // N'...'
  /// Where the token starts in the text.
  std::size_t at = 0;
};

/// Every token of `sql`, comments and spaces dropped (an error text when a
/// quote or comment is left open).
struct Tokens {
  std::vector<Token> list;
  std::string error;
};
Tokens tokenize(const std::string& sql);

/// The statements of a batch: split at semicolons and where a statement's
/// first keyword starts a new one.
std::vector<std::vector<Token>> split_statements(const std::vector<Token>& tokens);

/// The tokens written back as T-SQL, for messages and the transcript.
std::string join_tokens(const std::vector<Token>& tokens, std::size_t from = 0,
                        std::size_t to = static_cast<std::size_t>(-1));

/// The statement in SQLite's dialect, or the T-SQL error it answers
/// (number and message).
struct Translated {
  std::string sql;
  int error = 0;
  std::string message;
  /// CREATE TABLE: identity columns found (column, declared type, seed, step).
  struct Identity {
    std::string table, column, type;
    long long seed = 1, step = 1;
  };
  std::vector<Identity> identities;
};
Translated to_sqlite(const std::vector<Token>& statement, const std::string& database);

/// "int", "nvarchar(-1)" ...: the declared type's base name, lower case, and
/// its arguments (-1 stands for max).
struct DeclaredType {
  std::string base;
  std::vector<long long> args;
};
DeclaredType parse_declared_type(const std::string& decl);

/// The word a decimal or money column's SQLite type carries after its name
/// ("decimal zv_text(38,10)"), so that SQLite keeps its values as text.
inline constexpr std::string_view kExactMarker = "zv_text";

}  // namespace zv::testing::fake_tds

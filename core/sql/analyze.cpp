#include "core/sql/analyze.h"

#include <algorithm>
#include <array>

#include "core/sql/console.h"
#include "core/sql/mongo.h"
#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;
using K = StatementKind;
using R = StatementRisk;
using F = SqlFlavor;

template <std::size_t N>
bool in(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_word(const Token& t) { return t.kind == TokenKind::Word; }
bool word_is(std::string_view text, const Token& t, std::string_view upper_word) {
  return is_word(t) && iequals(token_text(text, t), upper_word);
}
bool sym_is(std::string_view text, const Token& t, std::string_view s) {
  return t.kind == TokenKind::Symbol && token_text(text, t) == s;
}

// ---------------------------------------------------------------- SQL rules

bool is_explain_word(std::string_view upper_word) {
  return upper_word == "EXPLAIN" || upper_word == "DESCRIBE" || upper_word == "DESC";
}
// ---------------------------------------------------------------- names
//
// Function and option names may be written as quoted identifiers, which the
// server reads by their unquoted name. Keywords can never be quoted, so only
// names are compared this way: a quoted "where" is an alias, not a WHERE.

// Longest name worth comparing; every listed name is shorter.
constexpr std::size_t kMaxName = 40;
// Longest quoted token worth decoding: kMaxName characters in the widest
// escape form (\+XXXXXX) with the quotes and prefix.
constexpr std::size_t kMaxQuotedName = kMaxName * 8 + 4;

struct Name {
  enum class State : std::uint8_t { none, known, unreadable };
  State state = State::none;
  std::string upper;  // set when known
};

bool adjacent(const Token& a, const Token& b) { return a.end == b.start; }

// The escape character of the U&"..." identifier at toks[i], when one is:
// a backslash, or the one given by a following UESCAPE 'c'. Sets `after` to
// the index of the first token after the identifier (and its UESCAPE clause).
std::optional<char> unicode_escape(std::string_view text, std::span<const Token> toks,
                                   std::size_t i, std::size_t& after) {
  after = i + 1;
  if (i < 2 || !sym_is(text, toks[i - 1], "&") || !word_is(text, toks[i - 2], "U") ||
      !adjacent(toks[i - 2], toks[i - 1]) || !adjacent(toks[i - 1], toks[i]))
    return std::nullopt;
  if (i + 2 < toks.size() && word_is(text, toks[i + 1], "UESCAPE") &&
      toks[i + 2].kind == TokenKind::StringLiteral) {
    std::string_view lit = token_text(text, toks[i + 2]);
    after = i + 3;
    // Anything but one plain character in quotes cannot be read here; a NUL
    // escape marks it so.
    return lit.size() == 3 && lit[0] == '\'' && lit[2] == '\'' ? lit[1] : '\0';
  }
  return '\\';
}

// Decodes the escapes of a Unicode identifier body. Code points outside ASCII
// become a byte no listed name holds. False when an escape cannot be read.
bool decode_unicode_name(std::string_view body, char esc, std::string& out) {
  if (esc == '\0') return false;
  for (std::size_t k = 0; k < body.size();) {
    if (body[k] != esc) {
      out += body[k++];
      continue;
    }
    std::size_t digits = k + 1 < body.size() && body[k + 1] == '+' ? 6 : 4;
    std::size_t from = digits == 6 ? k + 2 : k + 1;
    if (k + 1 < body.size() && body[k + 1] == esc) {
      out += esc;
      k += 2;
      continue;
    }
    if (from + digits > body.size()) return false;
    std::uint32_t cp = 0;
    for (char c : body.substr(from, digits)) {
      if (!is_hex_digit(c)) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(hex_digit_value(c));
    }
    out += cp < 0x80 ? static_cast<char>(cp) : '\x80';
    k = from + digits;
  }
  return true;
}

// The upper-cased name that the word or quoted identifier toks[i] stands for.
// `after` receives the index of the token after the name.
Name name_at(std::string_view text, std::span<const Token> toks, std::size_t i,
             std::size_t& after) {
  const Token& t = toks[i];
  after = i + 1;
  Name n;
  std::string_view raw = token_text(text, t);
  if (t.kind == TokenKind::Word) {
    if (raw.size() > kMaxName) return n;
    n.state = Name::State::known;
    n.upper = upper(raw);
    return n;
  }
  if (t.kind != TokenKind::QuotedIdent || raw.size() > kMaxQuotedName) return n;
  const char open = raw[0];
  const char close = open == '[' ? ']' : open;
  std::string_view body = raw.substr(1);
  if (!body.empty() && body.back() == close) body.remove_suffix(1);
  std::string name;
  if (open == '"') {
    if (std::optional<char> esc = unicode_escape(text, toks, i, after)) {
      std::string undoubled;
      for (std::size_t k = 0; k < body.size(); ++k) {
        undoubled += body[k];
        if (body[k] == '"' && k + 1 < body.size() && body[k + 1] == '"') ++k;
      }
      if (!decode_unicode_name(undoubled, *esc, name)) {
        n.state = Name::State::unreadable;
        return n;
      }
      if (name.size() > kMaxName) return n;
      n.state = Name::State::known;
      n.upper = upper(name);
      return n;
    }
  }
  for (std::size_t k = 0; k < body.size(); ++k) {
    name += body[k];
    if (body[k] == close && k + 1 < body.size() && body[k + 1] == close) ++k;
  }
  if (name.size() > kMaxName) return n;
  n.state = Name::State::known;
  n.upper = upper(name);
  return n;
}

Name name_at(std::string_view text, std::span<const Token> toks, std::size_t i) {
  std::size_t after = 0;
  return name_at(text, toks, i, after);
}

bool name_is(std::string_view text, std::span<const Token> toks, std::size_t i,
             std::string_view upper_name) {
  Name n = name_at(text, toks, i);
  return n.state == Name::State::known && n.upper == upper_name;
}

bool is_analyze_name(std::string_view text, std::span<const Token> toks, std::size_t i) {
  return name_is(text, toks, i, "ANALYZE") || name_is(text, toks, i, "ANALYSE");
}

bool embedded_write(std::string_view text, std::span<const Token> toks) {
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (!is_word(toks[i])) continue;
    std::string_view w = token_text(text, toks[i]);
    if ((iequals(w, "MERGE") || iequals(w, "DELETE") || iequals(w, "UPDATE") || iequals(w, "INSERT")) &&
        is_statement_start(text, toks, i))
      return true;
  }
  return false;
}

bool word_at_depth0(std::string_view text, std::span<const Token> toks, std::string_view upper_word) {
  int depth = 0;
  for (const auto& t : toks) {
    if (t.kind == TokenKind::OpenParen) ++depth;
    else if (t.kind == TokenKind::CloseParen) --depth;
    else if (depth == 0 && word_is(text, t, upper_word)) return true;
  }
  return false;
}

// Functions whose call changes data, files or server state although it sits
// in a SELECT, most of them allowed by a read-only transaction: settings
// (set_config lifts the read-only rule itself), sequences, large objects,
// server files, collations, replication slots and origins, statistics
// resets, advisory locks, server control and the upkeep of indexes, heap
// pages and visibility maps. Functions that run SQL given as text hide what
// they run, so they count too.
constexpr auto kWritingFunctions = std::to_array<std::string_view>(
    {// settings and sequences
     "SET_CONFIG", "NEXTVAL", "SETVAL",
     // server control
     "PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND", "PG_RELOAD_CONF", "PG_ROTATE_LOGFILE",
     "PG_ROTATE_LOGFILE_OLD", "PG_SWITCH_WAL", "PG_CREATE_RESTORE_POINT", "PG_PROMOTE",
     "PG_BACKUP_START", "PG_BACKUP_STOP", "PG_START_BACKUP", "PG_STOP_BACKUP",
     "PG_WAL_REPLAY_PAUSE", "PG_WAL_REPLAY_RESUME", "PG_LOG_BACKEND_MEMORY_CONTEXTS",
     "PG_LOGICAL_EMIT_MESSAGE", "PG_NOTIFY",
     // large objects
     "LO_IMPORT", "LO_EXPORT", "LO_UNLINK", "LO_CREATE", "LO_CREAT", "LO_FROM_BYTEA", "LO_PUT",
     "LO_OPEN", "LOWRITE", "LO_TRUNCATE", "LO_TRUNCATE64",
     // server files
     "PG_FILE_WRITE", "PG_FILE_UNLINK", "PG_FILE_RENAME", "PG_FILE_SYNC", "LOAD_EXTENSION",
     "WRITEFILE", "SYS_EXEC", "SYS_EVAL",
     // collations
     "PG_IMPORT_SYSTEM_COLLATIONS",
     // index, heap and visibility map upkeep
     "BRIN_SUMMARIZE_NEW_VALUES", "BRIN_SUMMARIZE_RANGE", "BRIN_DESUMMARIZE_RANGE",
     "GIN_CLEAN_PENDING_LIST", "HEAP_FORCE_KILL", "HEAP_FORCE_FREEZE", "PG_TRUNCATE_VISIBILITY_MAP",
     "AUTOPREWARM_DUMP_NOW", "AUTOPREWARM_START_WORKER",
     // replication slots and origins
     "PG_CREATE_LOGICAL_REPLICATION_SLOT", "PG_CREATE_PHYSICAL_REPLICATION_SLOT",
     "PG_DROP_REPLICATION_SLOT", "PG_COPY_LOGICAL_REPLICATION_SLOT",
     "PG_COPY_PHYSICAL_REPLICATION_SLOT", "PG_REPLICATION_SLOT_ADVANCE",
     "PG_LOGICAL_SLOT_GET_CHANGES", "PG_LOGICAL_SLOT_GET_BINARY_CHANGES",
     "PG_REPLICATION_ORIGIN_CREATE", "PG_REPLICATION_ORIGIN_DROP", "PG_REPLICATION_ORIGIN_ADVANCE",
     "PG_REPLICATION_ORIGIN_SESSION_SETUP", "PG_REPLICATION_ORIGIN_SESSION_RESET",
     "PG_REPLICATION_ORIGIN_XACT_SETUP", "PG_REPLICATION_ORIGIN_XACT_RESET",
     // statistics resets
     "PG_STAT_RESET", "PG_STAT_RESET_SHARED", "PG_STAT_RESET_SINGLE_TABLE_COUNTERS",
     "PG_STAT_RESET_SINGLE_FUNCTION_COUNTERS", "PG_STAT_RESET_SLRU",
     "PG_STAT_RESET_REPLICATION_SLOT", "PG_STAT_RESET_SUBSCRIPTION_STATS",
     "PG_STAT_STATEMENTS_RESET",
     // advisory locks
     "PG_ADVISORY_LOCK", "PG_ADVISORY_LOCK_SHARED", "PG_ADVISORY_UNLOCK",
     "PG_ADVISORY_UNLOCK_SHARED", "PG_ADVISORY_UNLOCK_ALL", "PG_ADVISORY_XACT_LOCK",
     "PG_ADVISORY_XACT_LOCK_SHARED", "PG_TRY_ADVISORY_LOCK", "PG_TRY_ADVISORY_LOCK_SHARED",
     "PG_TRY_ADVISORY_XACT_LOCK", "PG_TRY_ADVISORY_XACT_LOCK_SHARED", "GET_LOCK", "RELEASE_LOCK",
     "RELEASE_ALL_LOCKS",
     // SQL run from text
     "CONNECTBY", "XPATH_TABLE", "QUERY_TO_XML", "QUERY_TO_XMLSCHEMA", "QUERY_TO_XML_AND_XMLSCHEMA",
     "CURSOR_TO_XML", "CURSOR_TO_XMLSCHEMA", "TS_STAT", "TS_REWRITE", "QUERY",
     "JSON_EXECUTE_SERIALIZED_SQL",
     // logging to files
     "ENABLE_LOGGING", "DISABLE_LOGGING", "TRUNCATE_DUCKDB_LOGS"});

// Families named by their first letters. Every dblink function opens, drives
// or reads a second connection, which is not read-only; crosstab and the
// wrappers its documentation has users declare run SQL given as text.
constexpr auto kWritingFunctionPrefixes = std::to_array<std::string_view>({"DBLINK", "CROSSTAB"});

bool is_writing_function(std::string_view upper_name) {
  if (in(upper_name, kWritingFunctions)) return true;
  return std::any_of(kWritingFunctionPrefixes.begin(), kWritingFunctionPrefixes.end(),
                     [&](std::string_view p) { return upper_name.starts_with(p); });
}

// The index of the first token of the name whose word or quoted identifier
// is toks[i]: the U of a U&"..." name, else i.
std::size_t name_begin(std::string_view text, std::span<const Token> toks, std::size_t i) {
  if (toks[i].kind == TokenKind::QuotedIdent && i >= 2 && sym_is(text, toks[i - 1], "&") &&
      word_is(text, toks[i - 2], "U") && adjacent(toks[i - 2], toks[i - 1]) &&
      adjacent(toks[i - 1], toks[i]))
    return i - 2;
  return i;
}

// The name that starts at toks[j] (a word, a quoted identifier, or U&"...").
// Sets `name` to the index of its word or quoted identifier and returns the
// index after it; 0 when no name starts there.
std::size_t name_from(std::string_view text, std::span<const Token> toks, std::size_t j,
                      std::size_t& name) {
  if (j >= toks.size()) return 0;
  if (j + 2 < toks.size() && toks[j + 2].kind == TokenKind::QuotedIdent &&
      name_begin(text, toks, j + 2) == j)
    name = j + 2;
  else if (toks[j].kind == TokenKind::Word || toks[j].kind == TokenKind::QuotedIdent)
    name = j;
  else
    return 0;
  std::size_t after = 0;
  (void)name_at(text, toks, name, after);
  return after;
}

// Where each parenthesis group closes: close_of[i] for the "(" at i; an
// unclosed one closes at the end.
std::vector<std::size_t> closing_parens(std::span<const Token> toks) {
  std::vector<std::size_t> close_of(toks.size(), toks.size());
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind == TokenKind::OpenParen) {
      open.push_back(i);
    } else if (toks[i].kind == TokenKind::CloseParen && !open.empty()) {
      close_of[open.back()] = i;
      open.pop_back();
    }
  }
  return close_of;
}

// Marks the names that a WITH list defines with a column list
// (`WITH name(a, b) AS [NOT] [MATERIALIZED] (...)`, then `, name(...) AS (...)`):
// they are followed by "(" but are no calls. Only a WITH that opens a query
// (first in the statement, after "(" or after AS) starts such a list, so
// WITH ORDINALITY and the option clauses never do; each element must have
// the whole shape, or the list ends there. Every token is walked by at most
// one list, so the pass stays linear.
void mark_defined_names(std::string_view text, std::span<const Token> toks,
                        const std::vector<std::size_t>& close_of, std::vector<bool>& defined) {
  for (std::size_t w = 0; w < toks.size(); ++w) {
    if (!word_is(text, toks[w], "WITH")) continue;
    if (w > 0 && toks[w - 1].kind != TokenKind::OpenParen && !word_is(text, toks[w - 1], "AS"))
      continue;
    std::size_t j = w + 1;
    if (j < toks.size() && word_is(text, toks[j], "RECURSIVE")) ++j;
    for (;;) {
      std::size_t name = 0;
      std::size_t k = name_from(text, toks, j, name);
      if (k == 0 || k >= toks.size()) break;
      const bool has_columns = toks[k].kind == TokenKind::OpenParen;
      if (has_columns) k = close_of[k] + 1;
      if (k >= toks.size() || !word_is(text, toks[k], "AS")) break;
      ++k;
      if (k < toks.size() && word_is(text, toks[k], "NOT")) ++k;
      if (k < toks.size() && word_is(text, toks[k], "MATERIALIZED")) ++k;
      if (k >= toks.size() || toks[k].kind != TokenKind::OpenParen) break;
      if (has_columns) defined[name] = true;
      k = close_of[k] + 1;
      if (k >= toks.size() || !sym_is(text, toks[k], ",")) break;
      j = k + 1;
    }
  }
}

// A call of a listed function, named by a word or a quoted identifier
// (schema-qualified or not); a quoted name whose escapes cannot be read
// counts as one. A name being defined with its column list is no call: a
// WITH list's name, and an alias after AS (`f(1) AS x(a)`).
bool calls_writing_function(std::string_view text, std::span<const Token> toks) {
  std::vector<bool> defined;
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    // Only a quoted name can be followed by more than its "(" (a UESCAPE clause).
    if (toks[i].kind == TokenKind::Word ? toks[i + 1].kind != TokenKind::OpenParen
                                        : toks[i].kind != TokenKind::QuotedIdent)
      continue;
    std::size_t after = 0;
    Name n = name_at(text, toks, i, after);
    if (after >= toks.size() || toks[after].kind != TokenKind::OpenParen) continue;
    const bool listed = n.state == Name::State::unreadable ||
                        (n.state == Name::State::known && is_writing_function(n.upper));
    if (!listed) continue;
    const std::size_t b = name_begin(text, toks, i);
    if (b > 0 && word_is(text, toks[b - 1], "AS")) continue;
    if (defined.empty()) {
      // Built once, and only for a statement that names a listed function.
      defined.assign(toks.size(), false);
      mark_defined_names(text, toks, closing_parens(toks), defined);
    }
    if (!defined[i]) return true;
  }
  return false;
}

// A locking read (FOR UPDATE, FOR SHARE, FOR [NO] KEY ..., LOCK IN SHARE MODE)
// blocks other writers, and read-only transactions refuse it.
bool takes_row_locks(std::string_view text, std::span<const Token> toks) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (word_is(text, toks[i], "FOR")) {
      const Token& n = toks[i + 1];
      if (word_is(text, n, "UPDATE") || word_is(text, n, "SHARE") || word_is(text, n, "NO") ||
          word_is(text, n, "KEY"))
        return true;
    }
    if (word_is(text, toks[i], "LOCK") && word_is(text, toks[i + 1], "IN")) return true;
  }
  return false;
}

// SET and transaction statements that lift a session's read-only protection
// or change the server for everyone.
bool setting_writes(std::string_view text, std::span<const Token> toks, F flavor) {
  auto names_read_only = [](std::string_view s) {
    return icontains(s, "READ_ONLY") || icontains(s, "READONLY");
  };
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    std::string_view s = token_text(text, t);
    if ((t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdent ||
         t.kind == TokenKind::StringLiteral) &&
        names_read_only(s))
      return true;
    // A quoted name is compared as the server reads it: escapes decoded,
    // doubled quotes undone; one that cannot be read may be anything.
    if (t.kind == TokenKind::QuotedIdent) {
      Name n = name_at(text, toks, i);
      if (n.state == Name::State::unreadable ||
          (n.state == Name::State::known && names_read_only(n.upper)))
        return true;
    }
    if (word_is(text, t, "READ") && i + 1 < toks.size() && word_is(text, toks[i + 1], "WRITE")) return true;
    if (flavor == F::mysql && is_word(t) &&
        (iequals(s, "GLOBAL") || iequals(s, "PERSIST") || iequals(s, "PERSIST_ONLY"))) {
      // "@global" is a user variable; "@@global." and "GLOBAL x" are the server's.
      bool user_var = i >= 1 && sym_is(text, toks[i - 1], "@") && !(i >= 2 && sym_is(text, toks[i - 2], "@"));
      if (!user_var) return true;
    }
  }
  if (toks.size() >= 2 && is_word(toks[1])) {
    std::string_view w0 = token_text(text, toks[0]);
    std::string_view w1 = token_text(text, toks[1]);
    if (iequals(w0, "RESET") && iequals(w1, "ALL")) return true;
    if (flavor == F::mysql && iequals(w0, "SET") &&
        (iequals(w1, "PASSWORD") || iequals(w1, "DEFAULT") || iequals(w1, "RESOURCE")))
      return true;
  }
  return false;
}

// Whether some statement start DELETE or UPDATE lacks a WHERE in its own
// parenthesis group. Groups are numbered in one pass so that the check stays
// linear however deeply statements nest.
std::optional<R> where_risk(std::string_view text, std::span<const Token> toks) {
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < toks.size(); ++i)
    if ((word_is(text, toks[i], "DELETE") || word_is(text, toks[i], "UPDATE")) &&
        is_statement_start(text, toks, i))
      candidates.push_back(i);
  if (candidates.empty()) return std::nullopt;
  std::vector<std::uint32_t> group(toks.size());
  std::vector<std::uint32_t> stack;
  std::uint32_t cur = 0, next_id = 1;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind == TokenKind::OpenParen) {
      stack.push_back(cur);
      cur = next_id++;
    } else if (toks[i].kind == TokenKind::CloseParen) {
      if (!stack.empty()) {
        cur = stack.back();
        stack.pop_back();
      } else {
        cur = next_id++;  // an unmatched ")" ends every open scope
      }
      group[i] = static_cast<std::uint32_t>(-1);
      continue;
    }
    group[i] = cur;
  }
  std::vector<std::int64_t> last_where(next_id, -1);
  for (std::size_t i = 0; i < toks.size(); ++i)
    if (word_is(text, toks[i], "WHERE") && group[i] != static_cast<std::uint32_t>(-1))
      last_where[group[i]] = static_cast<std::int64_t>(i);
  for (std::size_t c : candidates) {
    if (last_where[group[c]] > static_cast<std::int64_t>(c)) continue;
    return word_is(text, toks[c], "DELETE") ? R::delete_without_where : R::update_without_where;
  }
  return std::nullopt;
}

bool has_mysql_executable_comment(std::string_view s) {
  return s.find("/*!") != std::string_view::npos || s.find("/*M!") != std::string_view::npos;
}

// Executable comments between the statement's tokens (comments are not in
// `toks`, so the gaps are white space and comments only).
bool gaps_hold_executable_comment(std::string_view text, std::span<const Token> toks) {
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    if (toks[i + 1].start > toks[i].end &&
        has_mysql_executable_comment(text.substr(toks[i].end, toks[i + 1].start - toks[i].end)))
      return true;
  }
  return false;
}

// The options and values of a parenthesised EXPLAIN option list.
constexpr std::array<std::string_view, 13> kExplainOptions = {
    "ANALYZE",   "ANALYSE", "VERBOSE", "COSTS",   "SETTINGS", "GENERIC_PLAN", "BUFFERS",
    "SERIALIZE", "WAL",     "TIMING",  "SUMMARY", "MEMORY",   "FORMAT"};
constexpr std::array<std::string_view, 10> kExplainValues = {
    "TRUE", "FALSE", "ON", "OFF", "TEXT", "XML", "JSON", "YAML", "NONE", "BINARY"};

// Reads the option list that opens at toks[i]; returns the index after it.
// Sets `analyze` for ANALYZE and for anything that is not a known option with
// a known value: an option this rule does not know may run the statement.
std::size_t explain_option_list(std::string_view text, std::span<const Token> toks, std::size_t i,
                                bool& analyze) {
  int depth = 0;
  bool at_name = true;
  for (; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind == TokenKind::OpenParen) {
      if (++depth > 1) analyze = true;
      continue;
    }
    if (t.kind == TokenKind::CloseParen) {
      if (--depth == 0) return i + 1;
      continue;
    }
    if (sym_is(text, t, ",")) {
      at_name = true;
      continue;
    }
    if (at_name) {
      Name n = name_at(text, toks, i);
      if (n.state != Name::State::known || !in(std::string_view(n.upper), kExplainOptions) ||
          is_analyze_name(text, toks, i))
        analyze = true;
      at_name = false;
      continue;
    }
    if (t.kind == TokenKind::Number) continue;
    std::string value;
    if (t.kind == TokenKind::StringLiteral) {
      std::string_view lit = token_text(text, t);
      if (lit.size() >= 2 && lit.size() <= kMaxName && lit.front() == '\'' && lit.back() == '\'')
        value = upper(lit.substr(1, lit.size() - 2));
    } else if (Name n = name_at(text, toks, i); n.state == Name::State::known) {
      value = std::move(n.upper);
    }
    if (!in(std::string_view(value), kExplainValues)) analyze = true;
  }
  return toks.size();
}

// Finds the statement an EXPLAIN runs. Returns the index of its first token
// within `toks` (from `i`, just after EXPLAIN), or toks.size() when none is
// found; sets `analyze` when the statement is run.
std::size_t explained_statement(std::string_view text, std::span<const Token> toks, std::size_t i, bool& analyze) {
  while (i < toks.size()) {
    const Token& t = toks[i];
    if (t.kind == TokenKind::OpenParen) {
      i = explain_option_list(text, toks, i, analyze);
      continue;
    }
    if (is_analyze_name(text, toks, i)) {
      analyze = true;
      ++i;
      continue;
    }
    if (is_word(t)) {
      std::string w = upper(token_text(text, t).substr(0, 16));
      if (keyword_kind(w) != K::other || w == "WITH") return i;
    }
    ++i;  // option words (VERBOSE, FORMAT, JSON, QUERY PLAN, ...) and their values
  }
  return toks.size();
}

Classification classify_sql_plain(std::string_view text, std::span<const Token> toks, F flavor);

// MariaDB's SET STATEMENT assignments FOR statement: the index of the first
// token after FOR when toks[off] opens such a prefix, else nullopt (toks.size()
// when no statement follows).
std::optional<std::size_t> set_statement_prefix(std::string_view text, std::span<const Token> toks,
                                                std::size_t off) {
  if (off + 1 >= toks.size() || !word_is(text, toks[off], "SET") ||
      !word_is(text, toks[off + 1], "STATEMENT"))
    return std::nullopt;
  int depth = 0;
  for (std::size_t i = off + 2; i < toks.size(); ++i) {
    if (toks[i].kind == TokenKind::OpenParen)
      ++depth;
    else if (toks[i].kind == TokenKind::CloseParen)
      --depth;
    else if (depth == 0 && word_is(text, toks[i], "FOR"))
      return i + 1;
  }
  return toks.size();
}

Classification classify_sql(std::string_view text, std::span<const Token> toks, F flavor) {
  // EXPLAIN and SET STATEMENT prefixes are peeled in a loop, not by
  // recursion: the text may be crafted with a great many of them.
  std::size_t off = 0;
  bool explained = false;
  // The statement a SET STATEMENT prefix carries decides what the whole does;
  // the prefix's own assignments can only add a write.
  bool prefix_writes = false;
  while (flavor == F::mysql) {
    std::optional<std::size_t> body = set_statement_prefix(text, toks, off);
    if (!body) break;
    std::span<const Token> assignments = toks.subspan(off, *body - off);
    prefix_writes = prefix_writes || setting_writes(text, assignments, flavor) ||
                    calls_writing_function(text, assignments);
    if (*body >= toks.size()) return {K::other, true, std::nullopt};
    off = *body;
  }
  while (off < toks.size() && is_word(toks[off]) && is_explain_word(upper(token_text(text, toks[off]).substr(0, 8))) &&
         token_text(text, toks[off]).size() <= 8) {
    bool analyze = false;
    std::size_t next = explained_statement(text, toks, off + 1, analyze);
    if (!analyze) {
      Classification c{K::explain, prefix_writes, std::nullopt};
      if (flavor == F::mysql && gaps_hold_executable_comment(text, toks)) c.writes = true;
      return c;
    }
    explained = true;
    if (next >= toks.size()) return {K::explain, true, std::nullopt};
    off = next;
  }
  Classification c = classify_sql_plain(text, toks.subspan(off), flavor);
  c.writes = c.writes || prefix_writes;
  if (explained) {
    c.kind = K::explain;
    c.writes = c.writes || embedded_write(text, toks);
  }
  if (flavor == F::mysql && !c.writes && gaps_hold_executable_comment(text, toks)) c.writes = true;
  return c;
}

Classification classify_sql_plain(std::string_view text, std::span<const Token> toks, F flavor) {
  // Keywords are short; a longer first word is no keyword at all.
  const bool short_word = is_word(toks[0]) && token_text(text, toks[0]).size() <= 32;
  const std::string first = short_word ? upper(token_text(text, toks[0])) : std::string();
  if (flavor == F::cql) {
    if (first == "LIST") return {K::show, false, std::nullopt};
    if (first == "BEGIN") return {K::merge, true, std::nullopt};
    if (first == "SERIAL" || first == "PAGING" || first == "EXPAND" || first == "TRACING" ||
        first == "CONSISTENCY")
      return {K::set, false, std::nullopt};
  }
  K k = keyword_kind(first);
  std::optional<std::string> second = second_word_uppercase(text, toks);
  switch (flavor) {
    case F::sqlserver:
      if (first == "END") k = K::other;
      if (first == "BEGIN")
        k = (second && (*second == "TRAN" || *second == "TRANSACTION" || *second == "DISTRIBUTED"))
                ? K::transaction
                : K::other;
      if (first == "SAVE") k = K::transaction;
      break;
    case F::oracle:
      if (first == "SET" && second && *second == "TRANSACTION") k = K::transaction;
      if (first == "BEGIN" || first == "DECLARE") k = K::call;
      break;
    case F::snowflake:
      if (first == "BEGIN" && second && not_transaction_filler(*second)) k = K::call;
      if (first == "DECLARE") k = K::call;
      break;
    case F::bigquery:
      if (first == "IF" || first == "FOR" || first == "LOOP" || first == "BEGIN" || first == "WHILE" ||
          first == "REPEAT" || first == "DECLARE")
        k = K::call;
      break;
    default:
      break;
  }
  if (first == "WITH") {
    k = K::select;
    int depth = 0;
    for (std::size_t i = 1; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if (t.kind == TokenKind::OpenParen) ++depth;
      else if (t.kind == TokenKind::CloseParen) --depth;
      else if (depth == 0 && is_word(t)) {
        std::string_view w = token_text(text, t);
        if (iequals(w, "TABLE") || iequals(w, "MERGE") || iequals(w, "DELETE") || iequals(w, "INSERT") ||
            iequals(w, "SELECT") || iequals(w, "UPDATE") || iequals(w, "VALUES")) {
          k = keyword_kind(w);
          break;
        }
      }
    }
  }
  Classification c{k, true, std::nullopt};
  switch (k) {
    case K::select:
      c.writes = embedded_write(text, toks) || word_at_depth0(text, toks, "INTO") ||
                 calls_writing_function(text, toks) || takes_row_locks(text, toks);
      break;
    case K::transaction:
    case K::set:
      c.writes = embedded_write(text, toks) || setting_writes(text, toks, flavor) ||
                 calls_writing_function(text, toks);
      break;
    case K::show:
    case K::use:
    case K::explain:
      c.writes = embedded_write(text, toks);
      break;
    default:
      c.writes = true;
      break;
  }
  if (k == K::drop) {
    c.destructive = R::drop;
  } else if (k == K::truncate) {
    c.destructive = R::truncate;
  } else if (k == K::alter && word_at_depth0(text, toks, "DROP")) {
    c.destructive = R::alter_drop;
  } else {
    c.destructive = where_risk(text, toks);
  }
  return c;
}

// ---------------------------------------------------------------- Redis rules

constexpr std::array<std::string_view, 121> kRedisReads = {
    "GET", "MGET", "GETRANGE", "SUBSTR", "STRLEN", "EXISTS", "TYPE", "TTL", "PTTL", "EXPIRETIME",
    "PEXPIRETIME", "SCAN", "HSCAN", "SSCAN", "ZSCAN", "RANDOMKEY", "DBSIZE", "HGET", "HMGET", "HGETALL",
    "HKEYS", "HVALS", "HLEN", "HEXISTS", "HSTRLEN", "HRANDFIELD", "HTTL", "HPTTL", "LRANGE", "LLEN", "LINDEX",
    "LPOS", "SMEMBERS", "SISMEMBER", "SMISMEMBER", "SCARD", "SRANDMEMBER", "SINTER", "SUNION", "SDIFF",
    "SINTERCARD", "ZRANGE", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZRANGEBYLEX", "ZREVRANGEBYLEX", "ZREVRANGE",
    "ZCARD", "ZSCORE", "ZMSCORE", "ZRANK", "ZREVRANK", "ZCOUNT", "ZLEXCOUNT", "ZRANDMEMBER", "ZINTER",
    "ZUNION", "ZDIFF", "ZINTERCARD", "XRANGE", "XREVRANGE", "XLEN", "XREAD", "XINFO", "XPENDING", "BITCOUNT",
    "BITPOS", "GETBIT", "BITFIELD_RO", "PFCOUNT", "GEOPOS", "GEODIST", "GEOHASH", "GEOSEARCH", "GEORADIUS_RO",
    "GEORADIUSBYMEMBER_RO", "LCS", "DUMP", "OBJECT", "MEMORY", "INFO", "PING", "ECHO", "TIME", "LASTSAVE",
    "ROLE", "COMMAND", "LOLWUT", "HELLO", "SELECT", "AUTH", "SLOWLOG", "LATENCY", "PUBSUB", "WAIT", "WAITAOF",
    "QUIT", "RESET", "READONLY", "READWRITE", "TOUCH", "SORT_RO", "EVAL_RO", "EVALSHA_RO", "FCALL_RO",
    "JSON.GET", "JSON.MGET", "JSON.TYPE", "JSON.STRLEN", "JSON.ARRLEN", "JSON.OBJKEYS", "JSON.OBJLEN", "TS.GET",
    "TS.MGET", "TS.RANGE", "TS.REVRANGE", "TS.INFO", "FT.SEARCH", "FT.AGGREGATE", "FT.INFO", "FT._LIST"};

std::string decode_upper(std::string_view bytes) {
  // Invalid UTF-8 would become U+FFFD, which never matches a command name;
  // a marker that matches nothing serves the same purpose.
  for (unsigned char c : bytes)
    if (c >= 0x80) return std::string("\xEF\xBF\xBD");
  return upper(bytes);
}

// ---------------------------------------------------------------- Lua scripts
//
// EVAL_RO runs a script that the server checks only for writes to keys; the
// commands it calls through redis.call and redis.pcall, and redis.log, can
// still clear the slow log or fill the server's log file. The script is read
// as Lua tokens (comments and every string form skipped in one pass) and each
// use of the `redis` table judged, and of `server`, its other name on Valkey.

struct LuaToken {
  enum class Kind : std::uint8_t { name, string, number, symbol };
  Kind kind = Kind::symbol;
  std::string_view text;  // a string's contents, without its quotes or brackets
  bool escaped = false;   // a short string holding an escape
};

// The level of the long bracket `[==[` at s[i] (the count of "="), or
// nullopt when none opens there.
std::optional<std::size_t> long_bracket_level(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  std::size_t j = i + 1;
  while (j < s.size() && s[j] == '=') ++j;
  if (j >= s.size() || s[j] != '[') return std::nullopt;
  return j - i - 1;
}

// The index just past the `]==]` that closes a long bracket of `level`
// opened before `from`, or npos when it never closes. Each "=" run is read
// once, after the one "]" before it, so the search is linear.
std::size_t long_bracket_end(std::string_view s, std::size_t from, std::size_t level) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] != ']') continue;
    std::size_t j = i + 1;
    while (j < s.size() && s[j] == '=') ++j;
    if (j - i - 1 == level && j < s.size() && s[j] == ']') return j + 1;
    i = j - 1;
  }
  return std::string_view::npos;
}

bool lua_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool lua_name_char(char c) { return lua_name_start(c) || (c >= '0' && c <= '9'); }

// The length of the line end at s[i]: Lua reads CR, LF, CR LF and LF CR each
// as one. 0 when none is there.
std::size_t lua_line_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != '\n' && s[i] != '\r')) return 0;
  return i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r') && s[i + 1] != s[i] ? 2 : 1;
}

// The tokens of a Lua chunk, or nullopt when a string or comment never ends.
std::optional<std::vector<LuaToken>> lua_tokens(std::string_view s) {
  std::vector<LuaToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      if (std::optional<std::size_t> level = long_bracket_level(s, i + 2)) {
        const std::size_t end = long_bracket_end(s, i + 2 + *level + 2, *level);
        if (end == std::string_view::npos) return std::nullopt;
        i = end;
      } else {
        while (i < s.size() && lua_line_end(s, i) == 0) ++i;
      }
    } else if (std::optional<std::size_t> level = long_bracket_level(s, i)) {
      std::size_t from = i + *level + 2;
      const std::size_t end = long_bracket_end(s, from, *level);
      if (end == std::string_view::npos) return std::nullopt;
      // A line end right after the opening bracket is not part of the string.
      from += lua_line_end(s, from);
      const std::size_t close = end - *level - 2;
      out.push_back({LuaToken::Kind::string, s.substr(from, close > from ? close - from : 0)});
      i = end;
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      bool escaped = false;
      while (j < s.size() && s[j] != c) {
        // Lua refuses a line end in a short string unless a backslash
        // continues the line; the escaped line end counts as one.
        if (lua_line_end(s, j) != 0) return std::nullopt;
        if (s[j] == '\\') {
          escaped = true;
          ++j;
          if (const std::size_t n = lua_line_end(s, j)) {
            j += n;
            continue;
          }
        }
        ++j;
      }
      if (j >= s.size()) return std::nullopt;
      out.push_back({LuaToken::Kind::string, s.substr(i + 1, j - i - 1), escaped});
      i = j + 1;
    } else if (lua_name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && lua_name_char(s[j])) ++j;
      out.push_back({LuaToken::Kind::name, s.substr(i, j - i)});
      i = j;
    } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      std::size_t j = i;
      while (j < s.size() && (lua_name_char(s[j]) || s[j] == '.')) ++j;
      out.push_back({LuaToken::Kind::number, s.substr(i, j - i)});
      i = j;
    } else {
      out.push_back({LuaToken::Kind::symbol, s.substr(i, 1)});
      ++i;
    }
  }
  return out;
}

bool lua_sym(const std::vector<LuaToken>& t, std::size_t i, char c) {
  return i < t.size() && t[i].kind == LuaToken::Kind::symbol && t[i].text[0] == c;
}

// A plain literal at t[i] that stands alone as an argument (a "," or ")"
// follows): a string without escapes, or a number.
bool lua_literal_arg(const std::vector<LuaToken>& t, std::size_t i) {
  if (i >= t.size()) return false;
  const bool literal = (t[i].kind == LuaToken::Kind::string && !t[i].escaped) ||
                       t[i].kind == LuaToken::Kind::number;
  return literal && (lua_sym(t, i + 1, ',') || lua_sym(t, i + 1, ')'));
}

// Globals through which a script reaches the `redis` table, or code, under
// another name, on Lua 5.1 (Redis, Valkey) and 5.4 (Dragonfly): the
// environment itself (`_G`, 5.4's `_ENV`, 5.1's `getfenv`/`setfenv`), a raw
// read of a table named by a key the script computes, a chunk run in an
// environment the script chooses (`load` and its kin), and the libraries
// that hold the environment (`debug`'s upvalues and registry,
// `package.loaded`).
constexpr auto kLuaIndirectGlobals = std::to_array<std::string_view>(
    {"_G", "_ENV", "getfenv", "setfenv", "rawget", "load", "loadstring", "dofile", "loadfile",
     "require", "debug", "module", "package"});

// Whether the name at t[i] is a field or method (`x.name`, `x:name`) rather
// than a global. A `..` before it is a concatenation and a `::` a label's
// end, after either of which the name is a global.
bool lua_field_name(const std::vector<LuaToken>& t, std::size_t i) {
  if (i == 0) return false;
  for (const char c : {'.', ':'})
    if (lua_sym(t, i - 1, c)) return !(i >= 2 && lua_sym(t, i - 2, c));
  return false;
}

// Commands whose reading or writing is decided by the subcommand or the one
// after it.
constexpr auto kRedisContainers = std::to_array<std::string_view>(
    {"ACL", "CLIENT", "CLUSTER", "CONFIG", "FUNCTION", "LATENCY", "MEMORY", "MODULE", "SCRIPT",
     "SLOWLOG", "OBJECT", "XINFO", "COMMAND", "PUBSUB"});

Classification classify_redis_args(const std::vector<std::string>& args);

// Whether a script may act beyond reading: it calls redis.log, calls
// redis.call or redis.pcall with a command refused typed alone or named by
// anything but a literal, uses the table in any other way that could hand
// those functions on, or cannot be read.
bool lua_script_writes(std::string_view script) {
  std::optional<std::vector<LuaToken>> toks = lua_tokens(script);
  if (!toks) return true;
  const std::vector<LuaToken>& t = *toks;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != LuaToken::Kind::name) continue;
    if (!lua_field_name(t, i) && in(t[i].text, kLuaIndirectGlobals)) return true;
    if (t[i].text != "redis" && t[i].text != "server") continue;
    // The field named: redis.f, redis:f or redis["f"]; anything else hands the table on.
    std::string_view f;
    std::size_t at = 0;
    if ((lua_sym(t, i + 1, '.') || lua_sym(t, i + 1, ':')) && i + 2 < t.size() &&
        t[i + 2].kind == LuaToken::Kind::name) {
      f = t[i + 2].text;
      at = i + 3;
    } else if (lua_sym(t, i + 1, '[') && i + 3 < t.size() &&
               t[i + 2].kind == LuaToken::Kind::string && !t[i + 2].escaped &&
               lua_sym(t, i + 3, ']')) {
      f = t[i + 2].text;
      at = i + 4;
    } else {
      return true;
    }
    if (f == "log") return true;
    if (f != "call" && f != "pcall") continue;
    std::vector<std::string> args;
    bool cut = false;
    if (at < t.size() && t[at].kind == LuaToken::Kind::string && !t[at].escaped) {
      args.emplace_back(t[at].text);  // redis.call'PING'
    } else if (lua_sym(t, at, '(') && lua_literal_arg(t, at + 1)) {
      // The name and the two words after it are what the rules read.
      for (std::size_t k = at + 1;; k += 2) {
        if (!lua_literal_arg(t, k)) {
          cut = true;
          break;
        }
        args.emplace_back(t[k].text);
        if (lua_sym(t, k + 1, ')') || args.size() == 3) break;
      }
    } else {
      return true;
    }
    const std::string name = decode_upper(args[0]);
    // A script cannot start another one; the server refuses it, and so do we.
    if (name.starts_with("EVAL") || name.starts_with("FCALL")) return true;
    if (cut && in(std::string_view(name), kRedisContainers)) return true;
    if (classify_redis_args(args).writes) return true;
  }
  return false;
}

Classification classify_redis(std::string_view text, std::span<const Token> toks) {
  std::string_view line = text.substr(toks.front().start, toks.back().end - toks.front().start);
  auto args = split_console_args(line);
  if (!args) return {K::other, true, std::nullopt};
  return classify_redis_args(*args);
}

Classification classify_redis_args(const std::vector<std::string>& args) {
  std::string name = args.size() > 0 ? decode_upper(args[0]) : "";
  std::string sub = args.size() > 1 ? decode_upper(args[1]) : "";
  std::string third = args.size() > 2 ? decode_upper(args[2]) : "";
  auto sub_in = [&](std::initializer_list<std::string_view> l) {
    return std::find(l.begin(), l.end(), sub) != l.end();
  };
  auto server = Classification{K::other, true, R::server_command};
  if (name == "FLUSHALL" || name == "FLUSHDB") return {K::other, true, R::flush_data};
  if (name == "KEYS") return {K::select, false, R::blocking_keys};
  if (name == "SAVE" || name == "DEBUG" || name == "SWAPDB" || name == "MONITOR" || name == "MIGRATE" ||
      name == "SLAVEOF" || name == "SHUTDOWN" || name == "FAILOVER" || name == "REPLICAOF")
    return server;
  if (name == "CONFIG" && sub_in({"SET", "REWRITE", "RESETSTAT"})) return server;
  if (name == "ACL" && sub_in({"LOAD", "DELUSER", "SETUSER"})) return server;
  if (name == "CLIENT" && sub_in({"KILL", "PAUSE"})) return server;
  if (name == "MODULE" && sub_in({"LOAD", "UNLOAD"})) return server;
  if ((name == "SCRIPT" || name == "FUNCTION") && sub_in({"FLUSH", "DELETE", "KILL"})) return server;
  if (name == "CLUSTER" && sub_in({"RESET", "FORGET", "SETSLOT", "FAILOVER", "DELSLOTS", "FLUSHSLOTS"}))
    return server;
  if (name == "MULTI" || name == "EXEC" || name == "DISCARD" || name == "WATCH" || name == "UNWATCH")
    return {K::transaction, false, std::nullopt};
  static constexpr std::array<std::string_view, 14> kDeletes = {
      "DEL", "HDEL", "SREM", "ZREM", "LREM", "XDEL", "LPOP", "RPOP", "SPOP", "XTRIM", "UNLINK", "GETDEL",
      "ZPOPMIN", "ZPOPMAX"};
  static constexpr std::array<std::string_view, 15> kInserts = {
      "SET", "MSET", "HSET", "SADD", "ZADD", "XADD", "HMSET", "LPUSH", "RPUSH", "SETNX", "SETEX", "APPEND",
      "PSETEX", "MSETNX", "HSETNX"};
  if (in(name, kDeletes)) return {K::delete_, true, std::nullopt};
  if (in(name, kInserts)) return {K::insert, true, std::nullopt};
  if (name == "SELECT") return {K::use, false, std::nullopt};
  // Container commands are reads except for the subcommands that clear
  // server-wide state.
  if ((name == "SLOWLOG" || name == "LATENCY") && sub == "RESET") return {K::other, true, std::nullopt};
  if (name == "MEMORY" && sub == "PURGE") return {K::other, true, std::nullopt};
  if (name == "ACL" && sub == "LOG" && third == "RESET") return {K::other, true, std::nullopt};
  if (name == "EVAL_RO" && args.size() > 1 && lua_script_writes(args[1]))
    return {K::other, true, std::nullopt};
  if (in(name, kRedisReads)) return {K::select, false, std::nullopt};
  struct SubReads {
    std::string_view name;
    std::initializer_list<std::string_view> subs;
  };
  static const SubReads kSubReads[] = {
      {"ACL", {"CAT", "LOG", "LIST", "USERS", "WHOAMI", "GETUSER"}},
      {"CONFIG", {"GET"}},
      {"CLIENT", {"ID", "LIST", "INFO", "GETNAME", "SETNAME", "GETREDIR", "NO-EVICT", "NO-TOUCH", "TRACKINGINFO"}},
      {"SCRIPT", {"EXISTS"}},
      {"MODULE", {"LIST"}},
      {"CLUSTER", {"INFO", "MYID", "NODES", "SLOTS", "SHARDS", "KEYSLOT", "GETKEYSINSLOT", "COUNTKEYSINSLOT"}},
      {"FUNCTION", {"STATS", "LIST", "DUMP"}},
  };
  for (const auto& r : kSubReads)
    if (name == r.name && std::find(r.subs.begin(), r.subs.end(), sub) != r.subs.end())
      return {K::select, false, std::nullopt};
  return {K::other, true, std::nullopt};
}

// ---------------------------------------------------------------- Elasticsearch rules

bool es_read_endpoint(std::string_view seg) {
  // _alias, _aliases, _mapping and _settings change the index under POST, and
  // most POSTs under _ml start, reset or update jobs, so they are not read
  // endpoints for POST.
  static constexpr std::array<std::string_view, 23> kReads = {
      "_search", "_msearch", "_count", "_mget", "_explain", "_validate", "_field_caps", "_sql",
      "_eql", "_async_search", "_knn_search", "_termvectors", "_mtermvectors", "_rank_eval", "_render",
      "_pit", "_terms_enum", "_analyze", "_cat", "_cluster", "_nodes", "_stats", "_resolve"};
  return in(seg, kReads);
}

Classification classify_es(std::string_view text, std::span<const Token> toks) {
  std::string_view req_text = text.substr(toks.front().start, toks.back().end - toks.front().start);
  auto req = parse_es_console_request(req_text);
  if (!req) return {K::other, true, std::nullopt};
  auto segs = es_path_segments(*req);
  std::string_view f, l;
  for (auto s : segs)
    if (s.starts_with('_')) {
      if (f.empty()) f = s;
      l = s;
    }
  const bool one = segs.size() == 1;
  const std::string& m = req->method;
  if (m == "GET" || m == "HEAD") return {K::select, false, std::nullopt};
  if (m == "DELETE") {
    if (f.empty() || (f == "_all" && one)) return {K::drop, true, R::drop};
    return {K::delete_, true, std::nullopt};
  }
  if (m == "PUT") {
    if (f == "_cluster") return {K::set, true, R::server_command};
    if (f.empty() && l.empty() && one) return {K::create, true, std::nullopt};
    if (l == "_doc" || l == "_bulk" || l == "_create") return {K::insert, true, std::nullopt};
    return {K::other, true, std::nullopt};
  }
  if (m == "POST") {
    if (l == "_close" || l == "_split" || l == "_clone" || l == "_freeze" || l == "_shrink" || l == "_restore")
      return {K::alter, true, R::server_command};
    const bool all = req->body.empty() || req->body.find("match_all") != std::string::npos;
    if (l == "_delete_by_query")
      return {K::delete_, true, all ? std::optional(R::delete_all_documents) : std::nullopt};
    if (l == "_update_by_query")
      return {K::update, true, all ? std::optional(R::update_all_documents) : std::nullopt};
    if (f == "_nodes" || f == "_cluster") {
      if (req->path.find("allocation/explain") != std::string::npos) return {K::select, false, std::nullopt};
      return {K::other, true, std::nullopt};
    }
    if (es_read_endpoint(f) || es_read_endpoint(l)) {
      if (l == "_reroute" || l == "_reload_secure_settings" || l == "_open") return {K::other, true, std::nullopt};
      // A read endpoint followed by a segment that acts (".../_search/..._update")
      // is not a read.
      if (!l.empty() && !es_read_endpoint(l) && l != "_doc") return {K::other, true, std::nullopt};
      return {K::select, false, std::nullopt};
    }
    if (l == "_doc" || l == "_create" || l == "_bulk") return {K::insert, true, std::nullopt};
    if (l == "_update") return {K::update, true, std::nullopt};
    return {K::other, true, std::nullopt};
  }
  return {K::other, true, std::nullopt};
}

// ---------------------------------------------------------------- Cypher rules

Classification classify_cypher(std::string_view text, std::span<const Token> toks) {
  std::vector<std::string> words;
  for (const auto& t : toks)
    if (is_word(t)) words.push_back(upper(token_text(text, t).substr(0, 32)));
  auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  std::string_view w1 = words.size() > 0 ? std::string_view(words[0]) : std::string_view();
  std::string_view w2 = words.size() > 1 ? std::string_view(words[1]) : std::string_view();
  if (w1 == "SHOW") {
    // SHOW TRANSACTIONS ... TERMINATE TRANSACTIONS ends other sessions' work.
    if (has("TERMINATE")) return {K::other, true, R::server_command};
    return {K::show, false, std::nullopt};
  }
  if (w1 == "USE" && words.size() < 3) return {K::use, false, std::nullopt};
  if (w1 == "EXPLAIN") return {K::explain, false, std::nullopt};
  if (w1 == "BEGIN" || w1 == "COMMIT" || w1 == "ROLLBACK") return {K::transaction, false, std::nullopt};
  if (w1 == "DROP") return {K::drop, true, R::drop};
  if (w1 == "STOP" || w1 == "TERMINATE" || w1 == "DEALLOCATE" || w1 == "REALLOCATE")
    return {K::other, true, R::server_command};
  if (w1 == "GRANT" || w1 == "DENY" || w1 == "REVOKE") return {K::create, true, std::nullopt};
  if ((w1 == "CREATE" || w1 == "ALTER" || w1 == "START" || w1 == "RENAME" || w1 == "ENABLE") &&
      words.size() >= 2 && is_cypher_admin_word(w2))
    return {K::create, true, std::nullopt};
  const bool write_word = has("CREATE") || has("MERGE") || has("SET") || has("DELETE") || has("REMOVE") ||
                          has("FOREACH");
  static constexpr std::array<std::string_view, 14> kReadProcs = {
      "db.info", "db.ping", "db.labels", "db.indexes", "db.constraints", "db.propertykeys", "dbms.components",
      "dbms.listconfig", "db.stats.retrieve", "db.relationshiptypes", "dbms.showcurrentuser",
      "db.schema.visualization", "db.schema.reltypeproperties", "db.schema.nodetypeproperties"};
  bool unlisted = false;
  for (std::size_t i = 0; i + 1 < toks.size() && !unlisted; ++i) {
    if (!word_is(text, toks[i], "CALL") || !is_word(toks[i + 1])) continue;
    std::string name;
    std::size_t j = i + 1;
    for (; j < toks.size(); ++j) {
      if (is_word(toks[j])) name += lower(token_text(text, toks[j]));
      else if (sym_is(text, toks[j], ".")) name += '.';
      else break;
      if (name.size() > 64) break;
    }
    if (!in(std::string_view(name), kReadProcs)) unlisted = true;
    i = j - 1;
  }
  Classification c;
  c.writes = write_word || unlisted;
  if (has("DELETE")) c.kind = K::delete_;
  else if (has("CREATE") || has("MERGE")) c.kind = K::insert;
  else if (has("SET") || has("REMOVE")) c.kind = K::update;
  else c.kind = c.writes ? K::call : K::select;
  if (has("DELETE") && !has("WHERE")) {
    bool brace = false;
    for (const auto& t : toks) brace |= sym_is(text, t, "{");
    if (!brace) c.destructive = R::delete_all_documents;
  }
  return c;
}

}  // namespace

std::string_view statement_kind_name(StatementKind kind) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "select", "insert", "update", "delete", "merge", "create", "alter", "drop", "truncate",
      "grant", "transaction", "set", "show", "explain", "call", "use", "other"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view statement_risk_name(StatementRisk risk) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "drop", "truncate", "alter_drop", "delete_without_where", "update_without_where", "delete_all_documents",
      "update_all_documents", "flush_data", "server_command", "blocking_keys"};
  return kNames[static_cast<std::size_t>(risk)];
}

StatementKind keyword_kind(std::string_view word) {
  if (word.empty() || word.size() > 9) return K::other;
  std::string w = upper(word);
  struct Entry {
    std::string_view word;
    K kind;
  };
  static constexpr Entry kTable[] = {
      {"WITH", K::select}, {"TABLE", K::select}, {"SELECT", K::select}, {"VALUES", K::select},
      {"COPY", K::insert}, {"LOAD", K::insert}, {"INSERT", K::insert}, {"REPLACE", K::insert},
      {"UPDATE", K::update}, {"DELETE", K::delete_}, {"MERGE", K::merge}, {"UPSERT", K::merge},
      {"CREATE", K::create}, {"ALTER", K::alter}, {"RENAME", K::alter}, {"VACUUM", K::alter},
      {"COMMENT", K::alter}, {"REINDEX", K::alter}, {"CLUSTER", K::alter}, {"ANALYZE", K::alter},
      {"REFRESH", K::alter}, {"DROP", K::drop}, {"TRUNCATE", K::truncate}, {"GRANT", K::grant},
      {"REVOKE", K::grant}, {"BEGIN", K::transaction}, {"START", K::transaction}, {"ABORT", K::transaction},
      {"COMMIT", K::transaction}, {"END", K::transaction}, {"ROLLBACK", K::transaction},
      {"RELEASE", K::transaction}, {"SAVEPOINT", K::transaction}, {"SET", K::set}, {"RESET", K::set},
      {"SHOW", K::show}, {"EXPLAIN", K::explain}, {"DESCRIBE", K::explain}, {"DESC", K::explain},
      {"CALL", K::call}, {"EXEC", K::call}, {"EXECUTE", K::call}, {"DO", K::call}, {"USE", K::use},
  };
  for (const auto& e : kTable)
    if (e.word.size() == w.size() && e.word == w) return e.kind;
  return K::other;
}

bool is_statement_start(std::string_view text, std::span<const Token> toks, std::size_t i) {
  if (i >= toks.size() || !is_word(toks[i])) return false;
  if (i == 0) return true;
  if (toks[i - 1].kind == TokenKind::OpenParen) return true;
  if (i == 1 && word_is(text, toks[0], "EXPLAIN")) return true;
  return word_is(text, toks[i - 1], "ANALYZE");
}

std::optional<std::string> second_word_uppercase(std::string_view text, std::span<const Token> toks) {
  if (toks.size() < 2 || !is_word(toks[1])) return std::nullopt;
  return upper(token_text(text, toks[1]).substr(0, 64));
}

bool not_transaction_filler(std::string_view word) {
  return !(iequals(word, "WORK") || iequals(word, "NAME") || iequals(word, "TRANSACTION"));
}

bool is_cypher_admin_word(std::string_view w) {
  static constexpr std::array<std::string_view, 16> kAdmin = {
      "OR", "USER", "ROLE", "TEXT", "ALIAS", "INDEX", "RANGE", "POINT", "SERVER", "LOOKUP", "VECTOR",
      "CURRENT", "DATABASE", "FULLTEXT", "COMPOSITE", "CONSTRAINT"};
  return in(w, kAdmin);
}

std::size_t skip_create_modifiers(std::span<const std::string> words, std::size_t pos) {
  while (pos < words.size() && (words[pos] == "OR" || words[pos] == "REPLACE" || words[pos] == "EDITIONABLE" ||
                                words[pos] == "NONEDITIONABLE" || words[pos] == "EDITIONING"))
    ++pos;
  return pos;
}

std::optional<std::string> decoded_name(std::string_view text, std::span<const Token> tokens,
                                        std::size_t position) {
  Name n = name_at(text, tokens, position);
  if (n.state == Name::State::unreadable) return std::nullopt;
  return n.state == Name::State::known ? std::move(n.upper) : std::string();
}

Classification classify_statement(std::string_view text, std::span<const Token> tokens, SqlFlavor flavor) {
  if (tokens.empty()) return {K::other, true, std::nullopt};
  switch (flavor) {
    case F::mongodb:
      return classify_mongo(text, tokens);
    case F::redis:
      return classify_redis(text, tokens);
    case F::query_dsl:
      return classify_es(text, tokens);
    case F::cypher:
      return classify_cypher(text, tokens);
    default:
      return classify_sql(text, tokens, flavor);
  }
}

}  // namespace zv::core

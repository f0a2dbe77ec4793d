/*
 * Judges from the first words of a statement whether running it opens, ends, partly rolls back or
 * leaves alone the session's transaction. The text is split into tokens, the insignificant ones
 * are dropped, and up to three capitalised words go through one switch arm per group of languages;
 * only MySQL's SET reads further, through mysql_autocommit(). Within an arm the order of the tests
 * matters, because a narrow form such as ROLLBACK TO has to be caught before the bare keyword
 * decides. Nothing is remembered between calls, so the answer cannot depend on whether a
 * transaction is open.
 */
#include "core/sql/tx_effect.h"

#include <string>
#include <vector>

#include "core/sql/lexer.h"
#include "core/sql/text_internal.h"

namespace zv::core {
namespace {

using namespace sql_internal;
using F = SqlFlavor;
using E = TxEffect;

// Compares exactly, so s must already be in capitals, as w0 is.
template <class... W>
bool one_of(const std::string& s, W... w) {
  return ((s == w) || ...);
}

// MySQL's autocommit switch: SET [SESSION|LOCAL|@@session.|@@]autocommit = v.
// Returns 1 for on, 0 for off, -1 when the statement is no such switch.
int mysql_autocommit(std::string_view text, const std::vector<Token>& sig) {
  // Starts at 1 because the caller has matched sig[0] as SET; whatever stands between it and the
  // name, such as SESSION, is passed over.
  for (std::size_t i = 1; i < sig.size(); ++i) {
    if (sig[i].kind != TokenKind::Word || !iequals(token_text(text, sig[i]), "AUTOCOMMIT")) continue;
    std::size_t j = i + 1;
    // Steps over "=", or over ":" and then "=" when the assignment arrives as two tokens.
    if (j < sig.size() && (token_text(text, sig[j]) == "=" || token_text(text, sig[j]) == ":")) ++j;
    if (j < sig.size() && token_text(text, sig[j]) == "=") ++j;
    if (j >= sig.size()) return -1;
    // Eight bytes hold the longest accepted word, FALSE, and spare copying a long literal. A value
    // cut here is still eight bytes long, so the cut cannot create a match.
    std::string v = upper(token_text(text, sig[j]).substr(0, 8));
    if (v == "1" || v == "ON" || v == "TRUE") return 1;
    if (v == "0" || v == "OFF" || v == "FALSE") return 0;
    return -1;
  }
  return -1;
}

}  // namespace

TxEffect transaction_effect(std::string_view text, SqlFlavor flavor) {
  std::vector<Token> sig;
  for (const auto& t : tokenize_sql(text, flavor))
    if (is_significant(t)) sig.push_back(t);
  if (sig.empty()) return E::Unchanged;
  auto w = [&](std::size_t i) -> std::string {
    // A missing word reads as an empty string, so w1 and w2 can be compared without a length
    // check. The keywords tested below are all far shorter than 32 bytes, so cutting a long token
    // cannot make it equal to one.
    return i < sig.size() ? upper(token_text(text, sig[i]).substr(0, 32)) : std::string();
  };
  const std::string w0 = w(0), w1 = w(1), w2 = w(2);
  const bool has1 = sig.size() > 1;
  switch (flavor) {
    case F::postgres:
    case F::mysql:
    case F::duckdb:
    case F::sqlite: {
      // MySQL's START and XA come first, or the shared START test below would report START REPLICA
      // as Begin.
      if (flavor == F::mysql) {
        // START TRANSACTION opens one; START REPLICA and the like only commit.
        if (w0 == "START") return w1 == "TRANSACTION" ? E::Begin : E::End;
        if (w0 == "XA") {
          if (w1 == "START" || w1 == "BEGIN") return E::Begin;
          if (w1 == "COMMIT" || w1 == "ROLLBACK") return E::End;
          return E::Unchanged;
        }
      }
      if (w0 == "BEGIN" || w0 == "START") return E::Begin;
      // With AND CHAIN a new transaction follows at once, so the session still has one open.
      // COMMIT AND NO CHAIN has NO as its third word and ends it.
      if (w0 == "COMMIT" || w0 == "END") return (w1 == "AND" && w2 == "CHAIN") ? E::Begin : E::End;
      if (w0 == "ROLLBACK") {
        if (w1 == "AND" && w2 == "CHAIN") return E::Begin;
        if (w1 == "TO") return E::RollbackToSavepoint;
        // The optional word moves TO into third place, as in "rollback work to s1".
        if ((w1 == "WORK" || w1 == "TRANSACTION") && w2 == "TO") return E::RollbackToSavepoint;
        return E::End;
      }
      if (w0 == "ABORT") return E::End;
      if (w0 == "PREPARE" && w1 == "TRANSACTION") return E::End;
      // Inside an open transaction Begin still describes the result, since one is open afterwards.
      if (flavor == F::sqlite && w0 == "SAVEPOINT") return E::Begin;
      if (flavor == F::mysql) {
        // Has to stand before the list below, which would take CREATE and DROP by their first word
        // alone.
        if ((w0 == "CREATE" || w0 == "DROP") && w1 == "TEMPORARY") return E::Unchanged;
        if (one_of(w0, "DROP", "ALTER", "CREATE", "RENAME", "REVOKE", "GRANT", "LOCK", "UNLOCK", "TRUNCATE",
                   "ANALYZE", "OPTIMIZE", "REPAIR", "CHECK", "FLUSH", "CACHE", "INSTALL", "UNINSTALL", "STOP",
                   "CHANGE"))
          return E::End;
        if (w0 == "LOAD" && w1 == "INDEX") return E::End;
        if (w0 == "RESET" && w1 != "PERSIST") return E::End;
        if (w0 == "SET" && w1 == "PASSWORD") return E::End;
        if (w0 == "SET") {
          int ac = mysql_autocommit(text, sig);
          // autocommit=1 commits what is open; autocommit=0 leaves every later
          // statement waiting for COMMIT, which the session shows as open.
          if (ac == 1) return E::End;
          if (ac == 0) return E::Begin;
        }
      }
      return E::Unchanged;
    }
    case F::sqlserver:
      // A bare BEGIN starts a statement block in T-SQL, so the second word is required.
      if (w0 == "BEGIN" && (w1 == "TRAN" || w1 == "TRANSACTION" || w1 == "DISTRIBUTED")) return E::Begin;
      if (w0 == "COMMIT" || w0 == "ROLLBACK") return E::End;
      return E::Unchanged;
    case F::oracle:
      // A plain BEGIN starts a PL/SQL block in Oracle and therefore falls through to Unchanged.
      if (w0 == "SET" && w1 == "TRANSACTION") return E::Begin;
      if (w0 == "COMMIT") return E::End;
      if (w0 == "ROLLBACK") {
        if (w1 == "TO") return E::RollbackToSavepoint;
        if (w1 == "WORK" && w2 == "TO") return E::RollbackToSavepoint;
        return E::End;
      }
      if (one_of(w0, "ALTER", "AUDIT", "ANALYZE", "COMMENT", "CREATE", "DROP", "FLASHBACK", "GRANT", "NOAUDIT",
                 "PURGE", "RENAME", "REVOKE", "TRUNCATE"))
        return E::End;
      return E::Unchanged;
    case F::snowflake:
      // BEGIN also opens a Snowflake script block, so only these followers count: "BEGIN LET x :=
      // 1" is Unchanged. The semicolon is a token of its own, which is why "BEGIN;" needs a test
      // besides has1.
      if (w0 == "BEGIN" && (!has1 || w1 == ";" || w1 == "WORK" || w1 == "NAME" || w1 == "TRANSACTION"))
        return E::Begin;
      if (w0 == "START" && w1 == "TRANSACTION") return E::Begin;
      if (w0 == "COMMIT" || w0 == "ROLLBACK") return E::End;
      if (one_of(w0, "ALTER", "COMMENT", "CREATE", "DROP", "GRANT", "REVOKE", "UNDROP")) return E::End;
      return E::Unchanged;
    case F::vertica:
      if (w0 == "BEGIN" || w0 == "START") return E::Begin;
      if (w0 == "COMMIT" || w0 == "END" || w0 == "ABORT") return E::End;
      if (w0 == "ROLLBACK") return w1 == "TO" ? E::RollbackToSavepoint : E::End;
      if (one_of(w0, "ALTER", "COMMENT", "CREATE", "DROP", "GRANT", "REVOKE", "TRUNCATE")) return E::End;
      return E::Unchanged;
    case F::mongodb:
    case F::partiql:
    case F::cypher:
      if (w0 == "BEGIN") return E::Begin;
      if (w0 == "COMMIT" || w0 == "ROLLBACK") return E::End;
      return E::Unchanged;
    case F::redis:
      if (w0 == "MULTI") return E::Begin;
      if (w0 == "EXEC" || w0 == "DISCARD") return E::End;
      return E::Unchanged;
    // A language without an arm, BigQuery for one, gets Unchanged even for BEGIN TRANSACTION.
    default:
      return E::Unchanged;
  }
}

}  // namespace zv::core

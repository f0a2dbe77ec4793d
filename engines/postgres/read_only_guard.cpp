/*
 * Guards a read-only connection on two sides: by the text of a statement and by the state the
 * server reports. reopens_writes judges text alone and needs no connection. read_only_lifted asks
 * the connection whether a statement that ran has lifted the mode, and restore_read_only puts the
 * mode back, then uses read_only_lifted to confirm it. Nothing is kept here between calls; the
 * state lives in the PGconn.
 */
#include "engines/postgres/read_only_guard_internal.h"

#include <libpq-fe.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/analyze.h"
#include "core/sql/lexer.h"

namespace zv::engines::postgres {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A substring test, so it matches both transaction_read_only and default_transaction_read_only.
// The argument must already be lower case.
bool names_read_only_setting(std::string_view lowered) {
  return lowered.find("transaction_read_only") != std::string::npos;
}

}  // namespace

bool reopens_writes(std::string_view sql) {
  const auto tokens = core::tokenize_sql(sql, core::SqlFlavor::postgres);
  std::string previous;
  bool names_setting = false;
  bool calls_set_config = false;
  bool first = true;
  bool shows = false;
  std::vector<core::Token> significant;
  for (const core::Token& t : tokens)
    if (core::is_significant(t)) significant.push_back(t);
  for (std::size_t i = 0; i < significant.size(); ++i) {
    const core::Token& t = significant[i];
    const std::string text = lower(core::token_text(sql, t));
    if (t.kind == core::TokenKind::Word) {
      if (first) shows = text == "show";
      if (previous == "read" && text == "write") return true;
      if (text == "set_config") calls_set_config = true;
      if (names_read_only_setting(text)) names_setting = true;
      previous = text;
    } else {
      if (t.kind == core::TokenKind::QuotedIdent) {
        // Read as the server reads it (U&"..." escapes, doubled quotes); a
        // name whose escapes cannot be read may be the setting.
        const std::optional<std::string> name = core::decoded_name(sql, significant, i);
        if (!name || names_read_only_setting(lower(*name)) || names_read_only_setting(text))
          names_setting = true;
      }
      // The setting's name inside a string counts only after set_config, so
      // current_setting('transaction_read_only') stays a permitted read.
      if (t.kind == core::TokenKind::StringLiteral && names_read_only_setting(text) && calls_set_config) {
        return true;
      }
      // Anything but a word breaks the pair: in "SELECT read, write" the comma clears "read"
      // before "write" arrives.
      previous.clear();
    }
    if (t.kind == core::TokenKind::Semicolon) {
      // Judged per statement, so a SHOW excuses its own mention of the setting but not a later SET
      // in the same text.
      if (names_setting && !shows) return true;
      first = true;
      names_setting = calls_set_config = false;
      continue;
    }
    first = false;
  }
  return names_setting && !shows;
}

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

bool command_ok(PGconn* conn, const char* sql) {
  Result r(PQexec(conn, sql));
  // PQexec may return null, which PQresultStatus reports as a fatal error, so that case gives
  // false too.
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

// Only these statements can make an open transaction read-write.
bool may_set_transaction_mode(std::string_view sql) {
  const auto tokens = core::tokenize_sql(sql, core::SqlFlavor::postgres);
  for (const core::Token& t : tokens) {
    if (!core::is_significant(t)) continue;
    // The first significant token decides. One that is not a word, such as "(", answers true,
    // which costs at most an extra SHOW.
    if (t.kind != core::TokenKind::Word) return true;
    const std::string w = lower(core::token_text(sql, t));
    return w == "set" || w == "reset" || w == "begin" || w == "start";
  }
  return false;
}

}  // namespace

bool read_only_lifted(PGconn* conn, std::string_view sql) {
  // Servers before 14 do not report the setting; the text guard is all
  // there is for them.
  const char* deflt = PQparameterStatus(conn, "default_transaction_read_only");
  if (deflt != nullptr && std::string_view(deflt) != "on") return true;
  if (PQtransactionStatus(conn) != PQTRANS_INTRANS || !may_set_transaction_mode(sql)) return false;
  // SHOW takes no snapshot, so SET TRANSACTION ISOLATION LEVEL still works after it.
  Result r(PQexec(conn, "SHOW transaction_read_only"));
  // An unreadable answer counts as lifted.
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return true;
  return std::string_view(PQgetvalue(r.get(), 0, 0)) != "on";
}

bool restore_read_only(PGconn* conn) {
  const PGTransactionStatusType tx = PQtransactionStatus(conn);
  // The order matters: a failed transaction block refuses SET, and a SET inside an open block
  // would be undone by its rollback. The empty text passed last limits the check to the reported
  // default.
  const bool restored = (tx == PQTRANS_IDLE || command_ok(conn, "ROLLBACK")) &&
                        command_ok(conn, "SET SESSION default_transaction_read_only = on") &&
                        !read_only_lifted(conn, "");
  // Shutting the socket down leaves the PGconn itself allocated, so its owner still has to finish
  // it.
  if (!restored && PQsocket(conn) >= 0) ::shutdown(PQsocket(conn), SHUT_RDWR);
  return restored;
}

}  // namespace zv::engines::postgres

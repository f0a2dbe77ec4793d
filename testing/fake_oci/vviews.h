#pragma once

// The fake's dynamic performance views: v$session, v$sql, v$lock and
// v$parameter over the sessions that really are logged on, in this process
// and in every other process loading the library from the same folder (a
// small registry database beside the fixture), and ALTER SYSTEM KILL SESSION.

#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_oci::vviews {

/// A database session as the views name it.
struct SessionKey {
  long long sid = 0;
  long long serial = 0;
};

/// An Oracle error to answer: its number and text (without the "ORA-nnnnn: ").
struct Failure {
  int code = 0;
  std::string text;
  /// The session a successful kill ended.
  SessionKey target;
};

/// At logon: registers the session and gives its connection the views and
/// the functions they need. `folder` holds the registry. A wait for another
/// connection's lock ends early once `*broken` is true (a break of the
/// session); `broken` outlives the connection's logoff.
void on_logon(sqlite3* db, const nlohmann::json& fixture, const std::string& folder, SessionKey key,
              const std::string& user, const std::atomic<bool>* broken);
/// At logoff, or when the session handle goes.
void on_logoff(sqlite3* db, SessionKey key);

/// At the start of a statement: the error of a killed session, or the
/// refusal of a switched-off view; otherwise the session is marked running.
std::optional<Failure> on_call(sqlite3* db, const nlohmann::json& fixture, SessionKey key,
                               const std::string& sql);
/// The kill of a session whose statement was just broken: that statement
/// hears it; nullopt when the session was not killed.
std::optional<Failure> killed(SessionKey key);

/// After a statement, commit or rollback: idle again, holding a TX lock while
/// its transaction has changed something (`tx`).
void on_call_end(SessionKey key, bool tx);

/// The table an INSERT, UPDATE, DELETE or MERGE changes, without its schema.
std::optional<std::string> changed_table(const std::string& sql);

/// Table locks, held from a transaction's first change of a table to its
/// end, among the sessions of every process using this folder.
/// Takes `table`'s lock: nullopt once the session holds it, else the sid of
/// the session that does.
std::optional<long long> try_lock(SessionKey key, const std::string& table);
/// The sid of another session holding `table`'s lock.
std::optional<long long> held_by_other(SessionKey key, const std::string& table);
/// Marks the session as waiting for `table`'s lock; true when the session
/// holding it waits in turn for a lock this one holds (a deadlock).
bool wait_for_lock(SessionKey key, const std::string& table);
/// Gives up `table`'s lock, or every lock the session holds (nullopt).
void unlock(SessionKey key, const std::optional<std::string>& table);

/// The text SQLite can run for a statement reading the views ("serial#").
std::string rewrite(const std::string& sql);

/// ALTER SYSTEM KILL SESSION 'sid,serial' [IMMEDIATE]: nullopt when `sql` is
/// not one; else the failure, or an empty one (code 0) on success.
std::optional<Failure> kill_session(const nlohmann::json& fixture, const std::string& sql);

}  // namespace fake_oci::vviews

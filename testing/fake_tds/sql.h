#pragma once

// The data behind the fake: one SQLite file per database in a folder,
// `master` and `tempdb` always present, one SQLite connection per TDS
// connection. Statements are translated from T-SQL and run there; the
// catalog views and the server's own views are emulated over SQLite's schema.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_tds/fake_tds.h"

struct sqlite3;

namespace zv::testing::fake_tds {

/// One RPC parameter as decoded from the wire.
struct Param {
  std::string name;
  bool output = false;
  Column type;
  Value value;
  bool binary = false;
};

/// A live connection, for the server's session views and KILL.
struct LiveSession {
  int spid = 0;
  std::string login, database, program, host;
  bool running = false;
  std::string sql;
  std::chrono::system_clock::time_point login_time, started;
  bool tls = false;
};

/// The folder of database files and the live sessions: one per server.
class Store {
 public:
  /// `dir` empty: a temporary folder removed with the store.
  Store(std::string dir, const std::string& default_database);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string path_of(const std::string& database) const;
  bool exists(const std::string& database) const;
  /// A new empty database file; false when it exists or the name is not one.
  bool create(const std::string& database);
  /// master and tempdb first, then the others by name.
  std::vector<std::string> databases() const;
  /// The id sys.databases gives the database (0: none).
  int database_id(const std::string& database) const;

  void update(const LiveSession& s);
  void remove(int spid);
  std::vector<LiveSession> sessions() const;
  /// Ends a live connection; false when no session has that id.
  std::function<bool(int)> kill;

  /// A table's write lock: held by a connection's open transaction from its
  /// first change of the table to its end, or by one statement outside a
  /// transaction while it runs. `table` names the database and the table.
  enum class Locked { taken, timed_out, deadlock, stopped };
  /// Takes `table`'s lock for `spid`, waiting for its holder as long as
  /// `wait` allows (none: until the holder lets go) and `stop` says nothing.
  /// A wait for a session that waits in turn for this one is a deadlock.
  Locked lock_table(int spid, const std::string& table,
                    std::optional<std::chrono::milliseconds> wait,
                    const std::function<bool()>& stop);
  /// Gives up every lock `spid` holds.
  void unlock_tables(int spid);

 private:
  std::string dir_;
  bool own_ = false;
  mutable std::mutex mu_;
  std::map<int, LiveSession> live_;
  std::mutex locks_mu_;
  std::condition_variable locks_cv_;
  std::map<std::string, int> locks_;  // Guarded by locks_mu_: table -> the spid holding it.
  std::map<int, std::string> waits_;  // Guarded by locks_mu_: spid -> the table it waits for.
};

/// The SQL side of one TDS connection.
class SqlSession {
 public:
  /// True when an ATTENTION arrived (and was answered) while a statement ran.
  using Interrupted = std::function<bool()>;

  SqlSession(Store& store, LiveSession live);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  /// Opens the login's database; false with a message when it cannot.
  bool open(const std::string& database, std::string& error);
  const std::string& database() const { return live_.database; }

  /// A SQL batch. `cancelled` is set when an attention stopped it (the reply
  /// is then already ended).
  Reply batch(const std::string& sql, const Interrupted& interrupted, bool& cancelled);
  /// An RPC by name (the ids are named by the caller).
  Reply rpc(const std::string& procedure, const std::vector<Param>& params,
            const Interrupted& interrupted, bool& cancelled);
  /// A Transaction Manager request (its payload after ALL_HEADERS).
  Reply transaction_manager(const std::vector<std::uint8_t>& payload, std::size_t at);

  struct Impl;

 private:
  Store& store_;
  LiveSession live_;
  // Last: it refers to live_.
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_tds

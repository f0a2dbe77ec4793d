#pragma once

// FreeTDS db-lib behind RAII: the process-wide set-up (handlers, the private
// configuration file), one connection with its failure and notice slots, and
// the reading of results. The one header that includes sybdb.h.

#include <sybdb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter.h"
#include "core/socket_cut.h"
#include "core/ssl_mode.h"
#include "engines/sqlserver/errors.h"
#include "engines/sqlserver/values.h"

namespace zv::engines::sqlserver {

/// What one connection attempt needs. Holds the secret: wiped on destruction.
struct TdsSettings {
  /// Where the socket goes: the profile's address or the tunnel's.
  std::string dial_host;
  std::uint16_t dial_port = 0;
  /// The profile's address, for every message.
  std::string profile_host;
  std::uint16_t profile_port = 0;
  std::string user;
  std::string password;
  /// Empty: the login's default database.
  std::string database;
  core::SslMode ssl_mode = core::SslMode::verify_full;
  std::optional<std::string> ca_file;
  bool client_certificate = false;
  bool tunnel = false;
  std::uint32_t connect_timeout_secs = 10;
  std::uint32_t keepalive_secs = 0;

  TdsSettings() = default;
  TdsSettings(const TdsSettings&) = default;
  TdsSettings& operator=(const TdsSettings&) = default;
  ~TdsSettings();
};

/// The section of the private FreeTDS configuration file for `s` (never a secret).
std::string config_section(const TdsSettings& s);

/// Per connection: filled by the process-wide handlers, read after each call.
struct ConnState {
  std::optional<TdsFailure> failure;
  std::vector<std::string> notices;
  /// Asked by FreeTDS while it waits on the socket; true sends an ATTENTION.
  std::function<bool()> interrupt;
};

struct DbprocDeleter {
  void operator()(DBPROCESS* p) const { dbclose(p); }
};
using DbprocHandle = std::unique_ptr<DBPROCESS, DbprocDeleter>;
struct LoginDeleter {
  void operator()(LOGINREC* l) const { dbloginfree(l); }
};
using LoginHandle = std::unique_ptr<LOGINREC, LoginDeleter>;

/// One open TDS connection; used by one thread at a time.
class TdsConnection {
 public:
  /// One attempt: resolve, log in (TLS as the settings say), then the
  /// session settings batch. Errors are mapped with `secret`.
  static core::Result<std::unique_ptr<TdsConnection>> open(const TdsSettings& settings,
                                                           std::optional<std::string_view> secret);
  ~TdsConnection();
  TdsConnection(const TdsConnection&) = delete;
  TdsConnection& operator=(const TdsConnection&) = delete;

  /// Sends `sql` as a batch, or as sp_executesql with @P1.. nvarchar values
  /// when `params` is not empty, and waits for the first answer. Whatever
  /// the previous request left unread is discarded first.
  /// `always_rpc` sends sp_executesql also without parameters (one row count
  /// per statement).
  core::Status send(std::string_view sql, const core::Params& params, bool always_rpc = false);
  /// The next result: true when one begins (with or without columns).
  core::Result<bool> next_result();
  /// The columns of the current result (empty for a statement without rows).
  std::vector<TdsColumn> columns();
  int column_count();
  /// The next row of the current result; false at its end.
  core::Result<bool> next_row();
  /// Column `i` (0-based) of the current row; views valid until the next row.
  TdsValue value(int i);
  /// The row count of the statement that just ended, or none.
  std::optional<std::uint64_t> affected();
  /// Stops the current request (an Attention when the answer is still
  /// coming) and discards its unread answer; false when the connection could
  /// not be brought back in step and must be closed.
  bool discard();
  /// Runs a batch and reads every result.
  core::Status run_batch(std::string_view sql);

  ConnState& state() { return *state_; }
  DBPROCESS* handle() { return proc_.get(); }
  /// The hold through which another thread shuts the socket down, so that a
  /// read blocked on it returns (core/socket_cut.h). Set at open.
  const std::shared_ptr<core::SocketCut>& socket_cut() const { return cut_; }
  /// After the last request: stops sending, so that the server ends the
  /// session and closes its end, and waits for that until `until`. False
  /// when the wait ran out or the socket was cut.
  bool ended_before(std::chrono::steady_clock::time_point until);
  std::optional<std::string_view> secret() const;

 private:
  TdsConnection(DbprocHandle proc, std::unique_ptr<ConnState> state, std::string secret);
  core::Error take_failure(std::string_view what);

  std::unique_ptr<ConnState> state_;
  DbprocHandle proc_;
  std::shared_ptr<core::SocketCut> cut_;
  std::string secret_;
  std::string buffer_;    // a value converted to text
  bool pending_ = false;  // an answer is not read to its end
};

/// Reads one column value of the current row of `proc` (1-based `column`).
TdsValue read_value(DBPROCESS* proc, int column, std::string& scratch);

/// FreeTDS refuses to run without a client library set up; once per process.
void ensure_client_library();

}  // namespace zv::engines::sqlserver

#pragma once

// The session of the PostgreSQL family (PostgreSQL, CockroachDB, Redshift,
// Greenplum): the editor's connection with its open result, per-database
// catalog connections, the kept edit connection, and cancel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/explain.h"
#include "core/session_overrides.h"
#include "engines/postgres/variant.h"

typedef struct pg_conn PGconn;

namespace zv::engines::postgres {

class PgClient;   // client_internal.h
struct OpenResult;
struct CancelToken;

/// The user's transaction on the editor's connection, as the server reports it.
enum class PgTxState : std::uint8_t { automatic, open, failed };

class PgSession final : public core::Session {
 public:
  /// Validates the profile, connects the editor's connection and probes the
  /// server (version, variant, user, database, recovery, TLS). One attempt;
  /// retries are the connector's. Failures leave no connection behind.
  static core::Result<std::shared_ptr<PgSession>> open(const core::ConnectionRequest& request);

  ~PgSession() override;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  const core::ServerInfo& info() const override { return server_; }
  PgVariant variant() const { return variant_; }
  bool pre_v10() const { return pre_v10_; }

  /// The transaction state after the last statement or page, from the
  /// server's own report: a failed transaction is `failed` until it ends.
  PgTxState transaction_state() const { return static_cast<PgTxState>(tx_.load()); }

  /// Sends a cancel request for the running statement. True when one was
  /// sent, false when nothing was running. Safe from any thread. libpq 15
  /// sends the request without TLS.
  core::Result<bool> send_cancel();

  /// The query plan of a statement, through the session's own execute.
  core::Result<core::QueryPlan> explain(std::string_view sql, const core::Params& params, bool analyze,
                                        std::uint32_t timeout_secs);

  // Catalog reads run on the catalog connection of the object's database, so
  // browsing never waits for the editor's statement. Redshift's catalog is
  // not read yet: those answer unsupported.
  ZV_SESSION_OVERRIDES;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  PgSession() = default;

  std::optional<std::string_view> secret() const;
  /// The catalog connection of `database` (the session's own when empty).
  core::Result<std::shared_ptr<PgClient>> client_for_database(std::string_view database);
  /// Runs `read(CatalogContext&)` on the catalog connection of `database`,
  /// holding that connection's lock.
  template <class F>
  auto with_catalog(std::string_view database, F&& read);
  /// Ends the open result: drained, or cancelled first when cancelling
  /// loses nothing (no transaction block, a statement that does not write).
  void close_open_result();
  void note_transaction_state();

  core::ConnectionRequest request_;
  std::optional<std::string> password_;
  core::ServerInfo server_;
  PgVariant variant_ = PgVariant::Postgres;
  bool pre_v10_ = false;
  std::unique_ptr<CancelToken> cancel_token_;

  std::mutex primary_mu_;
  // Guarded by primary_mu_.
  std::unique_ptr<PgClient> primary_;
  std::unique_ptr<OpenResult> open_;
  std::optional<std::uint32_t> applied_timeout_secs_;

  // Held while a cancel request is on its way, and to flip `busy_`, so that
  // a cancel never outlives the statement it was meant for.
  std::mutex cancel_mu_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancel_sent_{false};
  std::atomic<std::uint8_t> tx_{0};

  std::mutex catalog_mu_;
  // Guarded by catalog_mu_: least recently used first.
  std::list<std::pair<std::string, std::shared_ptr<PgClient>>> catalog_clients_;

  std::mutex edit_mu_;
  // Guarded by edit_mu_.
  std::unique_ptr<PgClient> edit_client_;
};

/// The text for a new password in an account statement: the SCRAM-SHA-256
/// verifier, or for servers before 10 the MD5 verifier ("md5" and the hex
/// MD5 of the password followed by the role name). Never the plain password.
core::Result<std::string> pg_password_verifier(bool pre_v10, std::string_view role,
                                               std::string_view password);

/// True when the statement would turn a read-only profile's connection back
/// to writing: SET/set_config of (default_)transaction_read_only, or READ WRITE.
bool reopens_writes(std::string_view sql);

}  // namespace zv::engines::postgres

#pragma once

// RAII over the MongoDB C driver's handles and the session's own pool of
// single-threaded clients. The one header of the engine that includes the
// driver.

#include <mongoc/mongoc.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/result.h"
#include "core/socket_cut.h"
#include "engines/mongodb/client.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;

struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

struct ClientSessionDeleter {
  void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); }
};
using ClientSessionPtr = std::unique_ptr<mongoc_client_session_t, ClientSessionDeleter>;

/// Everything a client is made from: the driver's URI (hosts, timeouts,
/// credential, TLS) and what the URI cannot say (the tunnel to dial instead of
/// the hosts, and the TLS files for that dial).
struct ClientSettings {
  UriPtr uri;
  /// When set, every connection dials this address; TLS still checks the URI's host.
  std::optional<core::SocketAddress> tunnel;
  std::string tls_host;
  bool tls = false;
  bool allow_invalid_certificates = false;
  std::optional<std::string> ca_file;
  std::optional<std::string> certificate_key_file;
  std::int32_t connect_timeout_ms = 10'000;
  std::uint32_t max_clients = 4;
  /// The combined certificate file, removed with the last client.
  std::unique_ptr<TempCertificate> temp_certificate;
};

/// Calls mongoc_init once for the process (the driver's TLS and crypto set-up)
/// and routes the driver's log into ours.
void ensure_driver();

/// Steps from the profile to the driver's options: hosts (only inside the URI
/// string, each checked first), application name, timeouts, pool size, replica
/// set, read preference, direct connection, credential through typed setters
/// (the password never enters the URI text) and TLS.
core::Result<ClientSettings> build_client_options(const core::ConnectionRequest& request);

/// The session's clients: single-threaded driver clients made on demand up to
/// `max_clients`, each used by one task at a time. A client (and its cursors
/// and client sessions) stays with whoever leased it until the lease ends.
class ClientPool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(ClientPool* pool, mongoc_client_t* client) : pool_(pool), client_(client) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), client_(o.client_) { o.client_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }
    mongoc_client_t* get() const { return client_; }
    void release();

   private:
    ClientPool* pool_ = nullptr;
    mongoc_client_t* client_ = nullptr;
  };

  /// Makes the first client, so that a bad option fails here.
  static core::Result<std::shared_ptr<ClientPool>> create(ClientSettings settings);
  ~ClientPool();

  /// A free client, a new one while fewer than `max_clients` exist, else waits.
  core::Result<Lease> acquire();
  /// Shuts down the socket of every connection the clients hold, so that a
  /// driver call blocked on one returns (a close past its deadline), and
  /// refuses every connection after (a driver's retry would wait on the peer
  /// again). Any thread.
  void cut_all();
  /// Whether cut_all was called.
  bool was_cut();
  /// Waits until every client is back in the pool, at most until `by`;
  /// false when one is still leased then.
  bool all_back_by(std::chrono::steady_clock::time_point by);
  const mongoc_read_prefs_t* read_prefs() const;
  const ClientSettings& settings() const { return settings_; }

 private:
  explicit ClientPool(ClientSettings settings) : settings_(std::move(settings)) {}
  core::Result<mongoc_client_t*> make_client();
  void give_back(mongoc_client_t* client);

  ClientSettings settings_;
  std::mutex mu_;
  std::condition_variable freed_;
  // Guarded by mu_.
  std::vector<mongoc_client_t*> idle_;
  std::uint32_t created_ = 0;
  // What each client's tunnel initiator reads; outlives the clients.
  std::vector<std::shared_ptr<void>> dials_;

  // The sockets of the clients' connections, as each initiator opens them.
  friend struct CutInitiator;
  // False, keeping nothing, once the sockets were cut.
  bool keep_cut(std::shared_ptr<core::SocketCut> cut);
  std::mutex cuts_mu_;
  std::vector<std::weak_ptr<core::SocketCut>> cuts_;  // Guarded by cuts_mu_.
  bool cut_ = false;                                  // Guarded by cuts_mu_.
};

/// Runs one command document on `database`, inside `session` when given, with
/// `read_prefs` when given (read commands). Nothing is added to the document.
/// Client failures go through map_client_error; replies through check_reply.
core::Result<Document> run_command(mongoc_client_t* client, std::string_view database,
                                   const bson_t& command, mongoc_client_session_t* session,
                                   const mongoc_read_prefs_t* read_prefs);

}  // namespace zv::engines::mongodb

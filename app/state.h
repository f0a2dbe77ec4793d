#pragma once

// The shared state of the run: the store, the credential store, the engine
// adapters, the SSH host keys, the session table and the job registry. Built
// once by the setup step and shared by every command task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/clock.h"
#include "app/schema_cache.h"
#include "core/adapter.h"
#include "core/engine.h"
#include "core/result.h"

namespace zv::store {
class Store;
class SecretStore;
}  // namespace zv::store
namespace zv::ssh {
class KnownHosts;
}  // namespace zv::ssh

namespace zv::app {

/// A session's transaction state; JSON names "auto", "open", "failed".
enum class TxState : std::uint8_t {
  automatic,  // "auto": statements commit on their own
  open,
  failed,  // open, and a statement in it failed where that aborts the transaction
};
std::string_view tx_state_name(TxState s);

/// The open SSH tunnel of a session, as the session table needs it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  /// True once the accept loop has ended or any hop's SSH connection closed.
  virtual bool is_closed() const = 0;
  /// Ends the accept loop and the hops' connections. Idempotent.
  virtual void close() = 0;
  /// The local listener that carries sockets to the server; the default
  /// implementation answers none.
  virtual std::optional<core::SocketAddress> local_addr() const;
};

/// One open session of the session table. Held shared: a command that looked
/// it up keeps it usable after the table dropped it.
class SessionEntry {
 public:
  SessionEntry(std::string connection_id, std::shared_ptr<core::Session> session,
               std::shared_ptr<Tunnel> tunnel, std::uint32_t idle_minutes,
               const Clock& clock = system_clock());

  const std::string& connection_id() const { return connection_id_; }
  const std::shared_ptr<core::Session>& session() const { return session_; }
  const std::shared_ptr<Tunnel>& tunnel() const { return tunnel_; }
  /// The session's table structures; it lives and dies with the entry.
  StructureCache& structure_cache() { return structure_cache_; }
  std::uint32_t idle_minutes() const { return idle_minutes_; }

  /// Wall-clock time of the latest use, ms since 1970.
  std::int64_t last_used_ms() const { return last_used_ms_.load(); }
  /// Monotonic time of the latest use; the reaper measures idleness by it.
  std::int64_t last_used_monotonic_ms() const { return last_used_mono_ms_.load(); }
  /// Commands that hold the entry right now.
  std::uint32_t in_flight() const { return in_flight_.load(); }

  TxState tx_state() const;
  void set_tx_state(TxState s);

 private:
  friend class SessionUse;
  friend class AppState;
  void stamp();

  std::string connection_id_;
  std::shared_ptr<core::Session> session_;
  std::shared_ptr<Tunnel> tunnel_;
  const Clock& clock_;
  StructureCache structure_cache_;
  std::uint32_t idle_minutes_;
  std::atomic<std::int64_t> last_used_ms_;
  std::atomic<std::int64_t> last_used_mono_ms_;
  std::atomic<std::uint32_t> in_flight_{0};
  mutable std::mutex tx_mu_;  // "tx lock"
  TxState tx_ = TxState::automatic;  // Guarded by tx_mu_.
};

/// A command's hold on a session entry: while it lives the reaper skips the
/// entry, and when it ends the entry counts as used at that moment.
class SessionUse {
 public:
  SessionUse() = default;
  explicit SessionUse(std::shared_ptr<SessionEntry> entry);  // takes the count already raised
  SessionUse(SessionUse&& o) noexcept : entry_(std::move(o.entry_)) {}
  SessionUse& operator=(SessionUse&& o) noexcept;
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  ~SessionUse() { release(); }

  SessionEntry& entry() const { return *entry_; }
  SessionEntry* operator->() const { return entry_.get(); }
  core::Session& session() const { return *entry_->session(); }
  const std::shared_ptr<SessionEntry>& shared() const { return entry_; }

 private:
  void release();
  std::shared_ptr<SessionEntry> entry_;
};

/// Job id to cancellation flag, and the threads of jobs that outlive the
/// command that started them.
class TransferRegistry {
 public:
  TransferRegistry() = default;
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;
  /// Joins every thread started by `spawn`.
  ~TransferRegistry();

  /// A fresh flag (false) under `job_id`, replacing any earlier one.
  std::shared_ptr<std::atomic<bool>> start(const std::string& job_id);
  void finish(const std::string& job_id);
  /// Removes the id only while it still holds `flag`: a newer job under the
  /// same id stays reachable by `cancel`.
  void finish(const std::string& job_id, const std::shared_ptr<std::atomic<bool>>& flag);
  /// Sets the job's flag, then runs the job's stop (`stop_with`); false when
  /// no job runs under that id.
  bool cancel(const std::string& job_id);
  /// Runs `stop` when the job under `job_id`, still holding `flag`, is
  /// cancelled, and at once if it already was: a statement the job waits on
  /// is stopped on the server rather than at its next batch. `finish` clears
  /// it and waits for a stop under way, so what `stop` refers to need only
  /// outlive the job.
  void stop_with(const std::string& job_id, const std::shared_ptr<std::atomic<bool>>& flag,
                 std::function<void()> stop);
  /// Sets the flag of every running job (shutdown).
  void cancel_all();
  /// Waits until no job is registered, at most `limit`; false when some still run.
  bool wait_until_idle(std::chrono::milliseconds limit);

  /// A file a running job writes and removes itself when it ends. The
  /// process can exit before a slow job gets that far, so shutdown removes
  /// what is still held (`remove_held_files`).
  void hold_file(const std::string& path);
  void release_file(const std::string& path);
  void remove_held_files();

  /// Runs `work` on a thread of its own that the registry keeps, so that no
  /// thread is left detached: one whose work has returned is joined by a
  /// later `spawn`, and the destructor joins the rest. A throw out of `work`
  /// is logged. Returns false, without running `work`, when no thread can be
  /// started. The work registers its own job if shutdown is to wait for it.
  bool spawn(std::function<void()> work);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;  // "transfers lock"
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> jobs_;  // Guarded by mu_.
  std::unordered_multiset<std::string> held_files_;                           // Guarded by mu_.
  struct Stop {
    std::mutex mu;               // held while `stop` runs, so `finish` waits for it
    std::function<void()> stop;  // Guarded by mu.
  };
  // Guarded by mu_: keyed by the job's flag, which tells two jobs under one id apart.
  std::unordered_map<const std::atomic<bool>*, std::shared_ptr<Stop>> stops_;
  void run_stop(const std::atomic<bool>* flag);
  void clear_stop(const std::atomic<bool>* flag);
  std::mutex workers_mu_;        // never held while joining
  std::vector<Worker> workers_;  // Guarded by workers_mu_.
};

inline constexpr std::string_view kSessionClosedMessage = "The connection is closed. Connect again.";

class HistoryWriter;

class AppState {
 public:
  AppState(std::shared_ptr<store::Store> store, std::shared_ptr<store::SecretStore> secrets,
           std::shared_ptr<ssh::KnownHosts> host_keys, const Clock& clock = system_clock());

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<store::SecretStore>& secrets() const { return secrets_; }
  const std::shared_ptr<ssh::KnownHosts>& host_keys() const { return host_keys_; }
  /// The adapter of an engine compiled into this build, or nullptr. An engine
  /// on a client library of the user's is loaded here on first need.
  std::shared_ptr<core::Adapter> adapter(core::EngineKind kind) const;
  /// The same, but a failed load answers its error; nullptr when the kind is
  /// not in this build.
  core::Result<std::shared_ptr<core::Adapter>> load_adapter(core::EngineKind kind) const;
  void add_adapter(std::shared_ptr<core::Adapter> adapter);
  /// Loads the kind's adapter on first need; thread-safe itself.
  using AdapterLoader = std::function<core::Result<std::shared_ptr<core::Adapter>>()>;
  void add_adapter_loader(core::EngineKind kind, AdapterLoader load);
  const Clock& clock() const { return clock_; }
  TransferRegistry& transfers() { return transfers_; }
  /// The query history's one writer, made on first need; nullptr without a store.
  std::shared_ptr<HistoryWriter> history_writer();

  /// Looks a session up by id and holds it for the calling command.
  /// not_found "The connection is closed. Connect again." when absent; network
  /// "The SSH tunnel closed." (action "Reconnect to open a new tunnel.") when
  /// its tunnel died, the entry staying in the table. A failed lookup does not
  /// count as a use.
  core::Result<SessionUse> session(std::string_view session_id);
  /// The connection id of the entry under `session_id`, whatever the state of
  /// its tunnel; nullopt when absent. Not a use.
  std::optional<std::string> session_connection_id(std::string_view session_id) const;

  /// Puts an entry under `session_id`; gives back the entry it replaced, whose
  /// session the caller closes after this returns (no lock is held then).
  std::shared_ptr<SessionEntry> insert_session(std::string session_id,
                                               std::shared_ptr<SessionEntry> entry);
  /// Takes an entry out of the table; nullptr when absent.
  std::shared_ptr<SessionEntry> remove_session(std::string_view session_id);
  std::size_t session_count() const;
  /// The entries of one saved connection, in table order, read under the
  /// table's read lock. Not a use.
  std::vector<std::shared_ptr<SessionEntry>> sessions_of(std::string_view connection_id) const;
  /// The same, each with its session id.
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> named_sessions_of(
      std::string_view connection_id) const;

  /// Removes every entry that is idle now (idle limit set, transaction auto, no
  /// command holding it, unused for longer than the limit), under one write
  /// lock; gives them back in table order for the caller to close.
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> take_idle_sessions();
  /// Removes every entry (shutdown).
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> take_all_sessions();

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::SecretStore> secrets_;
  std::shared_ptr<ssh::KnownHosts> host_keys_;
  std::mutex history_mu_;
  std::shared_ptr<HistoryWriter> history_writer_;  // Guarded by history_mu_.
  std::map<core::EngineKind, std::shared_ptr<core::Adapter>> adapters_;  // fixed after setup
  std::map<core::EngineKind, AdapterLoader> adapter_loaders_;            // fixed after setup
  const Clock& clock_;

  mutable std::shared_mutex sessions_mu_;
  // Guarded by sessions_mu_. Ordered so that a pass visits entries in a stable order.
  std::map<std::string, std::shared_ptr<SessionEntry>, std::less<>> sessions_;

  // Last, so that it is destroyed first: its threads are joined while every
  // other part of the state they may use is still there.
  TransferRegistry transfers_;
};

}  // namespace zv::app

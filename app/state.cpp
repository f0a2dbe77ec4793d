/*
 * Keeps the table of open sessions and the registry of running jobs. A session lookup raises the
 * entry's in-flight count and wraps it in a hold; ending the hold stamps the time of use and
 * lowers the count, and the idle pass reads both under the table's write lock. Entries leave the
 * table as shared pointers, so the caller can close them with no table lock held. A job gets a
 * flag at its start and may attach a stop callback; cancelling sets the flag and runs the
 * callback, finishing removes both. Callbacks and thread joins run outside the registry's own
 * mutexes.
 */
#include "app/state.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "app/history_batch.h"
#include "app/log.h"

#include "app/process_guard.h"

namespace zv::app {

std::optional<core::SocketAddress> Tunnel::local_addr() const { return std::nullopt; }

std::string_view tx_state_name(TxState s) {
  switch (s) {
    case TxState::automatic: return "auto";
    case TxState::open: return "open";
    case TxState::failed: return "failed";
  }
  return "auto";
}

SessionEntry::SessionEntry(std::string connection_id, std::shared_ptr<core::Session> session,
                           std::shared_ptr<Tunnel> tunnel, std::uint32_t idle_minutes,
                           const Clock& clock)
    : connection_id_(std::move(connection_id)),
      session_(std::move(session)),
      tunnel_(std::move(tunnel)),
      clock_(clock),
      structure_cache_(clock),
      idle_minutes_(idle_minutes),
      last_used_ms_(clock.wall_ms()),
      last_used_mono_ms_(clock.monotonic_ms()) {}

// The two stores are not one atomic step, so a reader may see a new wall time beside an old
// monotonic one; idleness rests on the second alone.
void SessionEntry::stamp() {
  last_used_ms_.store(clock_.wall_ms());
  last_used_mono_ms_.store(clock_.monotonic_ms());
}

TxState SessionEntry::tx_state() const {
  std::lock_guard lock(tx_mu_);
  return tx_;
}

void SessionEntry::set_tx_state(TxState s) {
  std::lock_guard lock(tx_mu_);
  tx_ = s;
}

// Each hold needs exactly one earlier increment of in_flight_. Without it, release would wrap the
// unsigned count below zero and the entry would never look idle.
SessionUse::SessionUse(std::shared_ptr<SessionEntry> entry) : entry_(std::move(entry)) {}

SessionUse& SessionUse::operator=(SessionUse&& o) noexcept {
  // On self-assignment, release would drop the very hold that is to be kept.
  if (this != &o) {
    release();
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void SessionUse::release() {
  // Empty after default construction or a move, so one raised count is lowered only once.
  if (!entry_) return;
  // Stamp before the count drops, so the reaper never sees the entry free
  // with the time of the lookup.
  entry_->stamp();
  entry_->in_flight_.fetch_sub(1);
  entry_.reset();
}

std::shared_ptr<std::atomic<bool>> TransferRegistry::start(const std::string& job_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  // A replaced flag lives on through its holders, but cancel and cancel_all no longer reach it.
  jobs_[job_id] = flag;
  return flag;
}

void TransferRegistry::finish(const std::string& job_id) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    // This copy keeps the flag alive past the erase, so its address cannot pass to a new flag
    // while it still serves as a key in stops_.
    flag = it->second;
    jobs_.erase(it);
  }
  clear_stop(flag.get());
}

void TransferRegistry::finish(const std::string& job_id,
                              const std::shared_ptr<std::atomic<bool>>& flag) {
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it != jobs_.end() && it->second == flag) jobs_.erase(it);
  }
  // Done even when a newer job has taken the id: with flags A then B under one id, finishing A
  // leaves B registered but still drops A's callback.
  clear_stop(flag.get());
}

void TransferRegistry::stop_with(const std::string& job_id,
                                 const std::shared_ptr<std::atomic<bool>>& flag,
                                 std::function<void()> stop) {
  auto entry = std::make_shared<Stop>();
  entry->stop = std::move(stop);
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second != flag) return;
    // Stored before the flag is read, while cancel sets the flag before it looks for the callback,
    // so at least one side sees the other. Both may, so the callback must tolerate running twice.
    stops_[flag.get()] = entry;
  }
  // A cancel that came before the stop was known finds it here.
  if (flag->load()) run_stop(flag.get());
}

void TransferRegistry::run_stop(const std::atomic<bool>* flag) {
  std::shared_ptr<Stop> entry;
  {
    std::lock_guard lock(mu_);
    auto it = stops_.find(flag);
    if (it == stops_.end()) return;
    entry = it->second;
  }
  // Only this job's mutex is held during the callback, so a slow one delays its own finish and not
  // the whole registry. The callback must not finish its own job, which would lock this mutex
  // again.
  std::lock_guard lock(entry->mu);
  if (entry->stop) entry->stop();
}

void TransferRegistry::clear_stop(const std::atomic<bool>* flag) {
  std::shared_ptr<Stop> entry;
  {
    std::lock_guard lock(mu_);
    auto it = stops_.find(flag);
    if (it == stops_.end()) return;
    entry = std::move(it->second);
    stops_.erase(it);
  }
  // Waits for a callback under way, then empties it, so a run_stop that fetched the entry earlier
  // but has not yet locked it finds nothing to call.
  std::lock_guard lock(entry->mu);
  entry->stop = nullptr;
}

bool TransferRegistry::cancel(const std::string& job_id) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return false;
    flag = it->second;
  }
  // Set before the wake-up, so a runner that wakes and checks its flag finds it true. The job
  // stays registered until finish.
  flag->store(true);
  wake_child_waiters();  // a tool's runner sleeps until its tool or a wake-up stirs
  run_stop(flag.get());
  return true;
}

void TransferRegistry::cancel_all() {
  // These pointers serve only as lookup keys in run_stop and are not dereferenced, so a job may
  // finish and free its flag meanwhile.
  std::vector<const std::atomic<bool>*> flags;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, flag] : jobs_) {
      flag->store(true);
      flags.push_back(flag.get());
    }
  }
  wake_child_waiters();
  for (const std::atomic<bool>* f : flags) run_stop(f);
}

// Polls every 10 ms and checks the jobs before the deadline, so a zero limit still gets one check.
// With 25 ms the checks fall at about 0, 10, 20 and 30 ms, the last one giving up.
bool TransferRegistry::wait_until_idle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TransferRegistry::hold_file(const std::string& path) {
  std::lock_guard lock(mu_);
  held_files_.insert(path);
}

void TransferRegistry::release_file(const std::string& path) {
  std::lock_guard lock(mu_);
  // Erasing by iterator drops one hold; erasing by key would drop every hold on a path held twice.
  if (auto it = held_files_.find(path); it != held_files_.end()) held_files_.erase(it);
}

void TransferRegistry::remove_held_files() {
  std::unordered_multiset<std::string> files;
  {
    std::lock_guard lock(mu_);
    files.swap(held_files_);
  }
  for (const std::string& f : files) {
    std::error_code ignored;
    // The error_code overload does not throw on a file system error, so one file that cannot be
    // removed does not keep the rest from being tried.
    std::filesystem::remove(f, ignored);
  }
}

TransferRegistry::~TransferRegistry() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    // A thread whose own ending let go of the state cannot join itself; it
    // is past its work by then.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      // Blocks until the work returns; nothing here cancels it, so long jobs need their cancel
      // beforehand.
      w.thread.join();
    }
  }
}

bool TransferRegistry::spawn(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([work = std::move(work), done]() mutable {
      // An exception leaving a thread's function would end the whole process.
      try {
        work();
      } catch (const std::exception& e) {
        log("zorvantis_lib", LogLevel::error, "background job failed: {}", e.what());
      } catch (...) {
        log("zorvantis_lib", LogLevel::error, "background job failed: unknown exception");
      }
      work = nullptr;  // what it holds goes before the thread counts as done
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  std::vector<Worker> ended;
  {
    std::lock_guard lock(workers_mu_);
    // Running workers go to the front, ended ones to the back: running A, ended B, running C
    // leaves B last, to be moved out and erased.
    auto first_ended = std::partition(workers_.begin(), workers_.end(),
                                      [](const Worker& w) { return !w.done->load(); });
    std::move(first_ended, workers_.end(), std::back_inserter(ended));
    workers_.erase(first_ended, workers_.end());
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  }
  // These threads have already set done, so the joins are short. Work that itself calls spawn is
  // not among them, its own done being still false.
  for (Worker& w : ended) w.thread.join();
  return true;
}

AppState::AppState(std::shared_ptr<store::Store> store, std::shared_ptr<store::SecretStore> secrets,
                   std::shared_ptr<ssh::KnownHosts> host_keys, const Clock& clock)
    : store_(std::move(store)),
      secrets_(std::move(secrets)),
      host_keys_(std::move(host_keys)),
      clock_(clock) {}

std::shared_ptr<HistoryWriter> AppState::history_writer() {
  if (!store_) return nullptr;
  // Concurrent first callers queue here, so they all get the same writer.
  std::lock_guard lock(history_mu_);
  if (!history_writer_) history_writer_ = store_history_writer(store_);
  return history_writer_;
}

std::shared_ptr<core::Adapter> AppState::adapter(core::EngineKind kind) const {
  auto a = load_adapter(kind);
  // A failed load and an absent kind both become nullptr; load_adapter tells them apart.
  return a ? *a : nullptr;
}

core::Result<std::shared_ptr<core::Adapter>> AppState::load_adapter(core::EngineKind kind) const {
  // A registered adapter wins over a loader. The loader's result is not stored here, so the loader
  // is called on each request.
  if (auto it = adapters_.find(kind); it != adapters_.end()) return it->second;
  if (auto it = adapter_loaders_.find(kind); it != adapter_loaders_.end()) return it->second();
  return std::shared_ptr<core::Adapter>();
}

void AppState::add_adapter_loader(core::EngineKind kind, AdapterLoader load) {
  adapter_loaders_[kind] = std::move(load);
}

void AppState::add_adapter(std::shared_ptr<core::Adapter> adapter) {
  core::EngineKind k = adapter->kind();
  adapters_[k] = std::move(adapter);
}

std::optional<std::string> AppState::session_connection_id(std::string_view session_id) const {
  std::shared_lock lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->connection_id();
}

core::Result<SessionUse> AppState::session(std::string_view session_id) {
  std::shared_ptr<SessionEntry> entry;
  {
    std::shared_lock lock(sessions_mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      core::Error e;
      e.kind = core::ErrorKind::not_found;
      e.message = std::string(kSessionClosedMessage);
      return e;
    }
    entry = it->second;
    // Raised under the table lock, so a reaper pass (write lock) sees it.
    entry->in_flight_.fetch_add(1);
  }
  if (entry->tunnel() && entry->tunnel()->is_closed()) {
    // A failed lookup does not count as a use: drop the hold without stamping.
    entry->in_flight_.fetch_sub(1);
    core::Error e;
    e.kind = core::ErrorKind::network;
    e.message = "The SSH tunnel closed.";
    e.action = "Reconnect to open a new tunnel.";
    return e;
  }
  entry->stamp();
  return SessionUse(std::move(entry));
}

std::shared_ptr<SessionEntry> AppState::insert_session(std::string session_id,
                                                       std::shared_ptr<SessionEntry> entry) {
  std::unique_lock lock(sessions_mu_);
  // Passes a copy of the pointer, so entry is still valid for the replacement below when the id is
  // taken.
  auto [it, inserted] = sessions_.try_emplace(std::move(session_id), entry);
  if (inserted) return nullptr;
  std::shared_ptr<SessionEntry> old = std::move(it->second);
  it->second = std::move(entry);
  return old;
}

std::shared_ptr<SessionEntry> AppState::remove_session(std::string_view session_id) {
  std::unique_lock lock(sessions_mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  // Taken out even while commands hold it; their shared pointers keep the entry alive.
  auto entry = std::move(it->second);
  sessions_.erase(it);
  return entry;
}

std::size_t AppState::session_count() const {
  std::shared_lock lock(sessions_mu_);
  return sessions_.size();
}

std::vector<std::shared_ptr<SessionEntry>> AppState::sessions_of(std::string_view connection_id) const {
  std::shared_lock lock(sessions_mu_);
  std::vector<std::shared_ptr<SessionEntry>> out;
  for (const auto& [id, e] : sessions_) {
    if (e->connection_id() == connection_id) out.push_back(e);
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> AppState::named_sessions_of(
    std::string_view connection_id) const {
  std::shared_lock lock(sessions_mu_);
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> out;
  for (const auto& [id, e] : sessions_) {
    if (e->connection_id() == connection_id) out.emplace_back(id, e);
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> AppState::take_idle_sessions() {
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> out;
  std::unique_lock lock(sessions_mu_);
  std::int64_t now = clock_.monotonic_ms();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const SessionEntry& e = *it->second;
    // Widened before multiplying, since a 32-bit product would overflow from 71,583 minutes on. A
    // limit of 15 gives 900,000 ms: idle at 900,001, not yet at 900,000.
    std::int64_t limit = static_cast<std::int64_t>(e.idle_minutes()) * 60'000;
    // The count is read before the time of use, matching release, which stamps first: a count of
    // zero means the last stamp is visible. A stamp later than now gives a negative age and keeps
    // the entry.
    bool idle = e.idle_minutes() != 0 && e.in_flight() == 0 &&
                e.tx_state() == TxState::automatic &&
                now - e.last_used_monotonic_ms() > limit;
    if (idle) {
      out.emplace_back(it->first, std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> AppState::take_all_sessions() {
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> out;
  std::unique_lock lock(sessions_mu_);
  // Takes entries whatever their holds or transactions. The null pointers left behind are cleared
  // under the same lock, so no lookup meets them.
  for (auto& [id, e] : sessions_) out.emplace_back(id, std::move(e));
  sessions_.clear();
  return out;
}

}  // namespace zv::app

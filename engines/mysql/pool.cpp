// The pools of the metadata and write connections.

#include "engines/mysql/pool.h"

namespace zv::engines::mysql {
namespace {

using Clock = std::chrono::steady_clock;
// A connection idle for exactly 60 s is expired in both places that test this limit: acquire drops
// it and give_back erases it.
constexpr auto kIdleLimit = std::chrono::seconds(60);

}  // namespace

ConnPool::~ConnPool() { close(); }

// A discarded connection frees its place in the pool.
ConnPool::Lease::~Lease() {
  // A moved-from lease has a null pool_, so a place is given back once however often the lease is
  // moved.
  if (pool_) pool_->give_back(std::move(conn_));
}

core::Result<ConnPool::Lease> ConnPool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return core::Error::network("The connection was closed.");
    const auto now = Clock::now();
    while (!idle_.empty()) {
      // The newest idle connection is tried first; a dead or expired one gives up its place, so
      // the test of open_ below can let this caller open another.
      auto [conn, since] = std::move(idle_.back());
      idle_.pop_back();
      if (now - since >= kIdleLimit || !conn->alive()) {
        --open_;
        continue;
      }
      note_leased(*conn);
      return Lease(this, std::move(conn));
    }
    if (open_ < max_) break;
    cv_.wait(lock);
  }
  // The place is taken before the lock is dropped, so callers opening at the same time cannot pass
  // max_; each failing path below returns it.
  ++open_;
  lock.unlock();
  auto opened = connector_->open(
      options_, secret_ ? std::optional<std::string_view>(*secret_) : std::nullopt);
  if (!opened) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_all();
    return std::move(opened).error();
  }
  std::lock_guard relock(mu_);
  // Closed while this one opened: it goes at once.
  if (closed_) {
    --open_;
    return core::Error::network("The connection was closed.");
  }
  note_leased(**opened);
  return Lease(this, std::move(*opened));
}

void ConnPool::give_back(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || !conn) {
    --open_;
  } else {
    const auto now = Clock::now();
    // Idle ones past their time are closed whenever the pool is touched.
    std::erase_if(idle_, [&](const auto& e) {
      if (now - e.second < kIdleLimit) return false;
      --open_;
      return true;
    });
    idle_.emplace_back(std::move(conn), now);
  }
  cv_.notify_all();
}

std::vector<std::uint32_t> ConnPool::idle_thread_ids() {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> ids;
  ids.reserve(idle_.size());
  for (const auto& e : idle_) ids.push_back(e.first->thread_id());
  return ids;
}

void ConnPool::note_leased(Conn& conn) {
  std::erase_if(leased_, [](const auto& w) { return w.first.expired(); });
  if (auto cut = conn.socket_cut()) leased_.emplace_back(cut, conn.thread_id());
}

std::vector<std::uint32_t> ConnPool::stop_lending() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Leased connections stay counted until their leases end: with 3 open and 2 idle, open_ becomes
  // 1. A later close finds idle_ empty and subtracts nothing.
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
  std::vector<std::uint32_t> ids;
  for (const auto& [w, id] : leased_)
    if (!w.expired()) ids.push_back(id);
  return ids;
}

void ConnPool::close() {
  std::lock_guard lock(mu_);
  // The entries are weak, so a connection already destroyed locks to null and is skipped.
  for (const auto& [w, id] : leased_)
    if (auto cut = w.lock()) cut->cut();
  leased_.clear();
  closed_ = true;
  open_ -= idle_.size();
  idle_.clear();
  cv_.notify_all();
}

}  // namespace zv::engines::mysql

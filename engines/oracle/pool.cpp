/*
 * Hands out database sessions for reuse and provides a semaphore that serves waiters strictly in
 * order of arrival. take() and give_back() move sessions in and out of the idle list without
 * touching the permits, so acquiring and releasing those is a separate step.
 */
#include "engines/oracle/pool.h"

#include <algorithm>

#include "core/profile/conn_config.h"
#include "engines/oracle/connect.h"

namespace zv::engines::oracle {

void FifoSemaphore::acquire() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // A free permit alone is not enough; the ticket must also be next, so a late caller cannot
  // overtake.
  cv_.wait(lock, [&] { return serving_ == ticket && available_ > 0; });
  ++serving_;
  --available_;
  skip_abandoned();
  // The next in line may also find a permit.
  cv_.notify_all();
}

bool FifoSemaphore::try_acquire_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  const bool got = cv_.wait_for(lock, wait, [&] { return serving_ == ticket && available_ > 0; });
  if (got) {
    ++serving_;
    --available_;
  } else {
    // The ticket stays in the line: those behind it pass it by.
    abandoned_.insert(ticket);
  }
  // If the abandoned ticket was the one being served, the line would stop here without this step.
  skip_abandoned();
  cv_.notify_all();
  return got;
}

// The caller must hold mu_. If ticket 5 was just served and 6 has given up, serving_ moves on to
// 7.
void FifoSemaphore::skip_abandoned() {
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FifoSemaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++available_;
  }
  // Only one particular ticket may proceed, so all waiters are woken to find it.
  cv_.notify_all();
}

SessionPool::SessionPool(Opener open, std::uint32_t pool_size)
    : open_(std::move(open)), permits_(std::max<std::uint32_t>(pool_size, 1)) {}

SessionPool::~SessionPool() { close_idle(); }

std::shared_ptr<SessionPool> SessionPool::for_request(core::ConnectionRequest request) {
  const std::uint32_t size = request.profile->options.pool_size;
  return std::make_shared<SessionPool>(
      [request = std::move(request)]() -> core::Result<std::unique_ptr<Connection>> {
        auto conn = open_connection(request);
        if (conn) prepare_pooled_session(**conn);
        return conn;
      },
      size);
}

core::Result<std::unique_ptr<Connection>> SessionPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  // Opened outside the lock, so a slow connect does not block other users of the idle list.
  return open_();
}

void SessionPool::give_back(std::unique_ptr<Connection> conn, const core::Error* failure) {
  if (failure != nullptr &&
      (failure->kind == core::ErrorKind::network || failure->kind == core::ErrorKind::timeout)) {
    conn->close();
    return;
  }
  auto open = conn->transaction_in_progress();
  // If the transaction state cannot be read, it is treated as open and rolled back too.
  if (!open || *open) (void)conn->rollback();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
}

std::size_t SessionPool::idle_count() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void SessionPool::close_idle() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
  // The list was swapped out under the lock, so closing does not hold it.
  for (auto& c : closing) c->close();
}

}  // namespace zv::engines::oracle

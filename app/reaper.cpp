/*
 * Closes sessions in two steps: entries are first taken out of AppState, then closed through
 * close_entry. The periodic path closes them one by one and reports each id, while the exit path
 * gives each entry a detached thread and emits no events. The Reaper holds AppState and EventSink
 * by reference, so both must outlive it.
 */
#include "app/reaper.h"

#include <atomic>
#include <memory>

#include "app/events.h"
#include "app/log.h"
#include "app/state.h"

namespace zv::app {
namespace {

// Swallows exceptions, because one leaving a detached closing thread would end the process and one
// leaving a pass would skip the remaining entries and their events.
void close_entry(SessionEntry& entry) {
  try {
    // Close reports no failure worth keeping: the entry is gone either way.
    (void)entry.session()->close();
    if (entry.tunnel()) entry.tunnel()->close();
  } catch (...) {
  }
}

}  // namespace

std::vector<std::string> reap_idle_sessions(AppState& state, EventSink& events) {
  auto removed = state.take_idle_sessions();
  for (auto& [id, entry] : removed) close_entry(*entry);
  std::vector<std::string> ids;
  ids.reserve(removed.size());
  for (auto& [id, entry] : removed) ids.push_back(id);
  removed.clear();
  for (const std::string& id : ids) {
    log("zorvantis_lib", LogLevel::info, "closed idle session session_id={}", id);
    events.emit(kSessionClosedEvent, session_closed_payload(id));
  }
  return ids;
}

// thread_ is declared last in the class, so the mutex, condition variable and stop flag exist
// before loop() can touch them.
Reaper::Reaper(AppState& state, EventSink& events, std::chrono::milliseconds period)
    : state_(state), events_(events), period_(period), thread_([this] { loop(); }) {}

Reaper::~Reaper() { stop(); }

// Can be called again, as the destructor does, since a joined thread is no longer joinable. The
// join waits for a pass in progress to finish.
void Reaper::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reaper::loop() {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    try {
      reap_idle_sessions(state_, events_);
    } catch (const std::exception& e) {
      log("zorvantis_lib", LogLevel::error, "idle-session pass failed: {}", e.what());
    }
    // A fixed schedule: a pass that ran long makes the next tick come at once.
    next += period_;
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}

void close_all_sessions(AppState& state, std::chrono::milliseconds budget) {
  auto all = state.take_all_sessions();
  if (all.empty()) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  // Owned jointly with the detached threads, which may still lock it after the budget has run out
  // and this function has returned.
  auto shared = std::make_shared<Shared>();
  shared->left = all.size();
  for (auto& [id, entry] : all) {
    std::thread([shared, entry] {
      close_entry(*entry);
      std::lock_guard lock(shared->mu);
      if (--shared->left == 0) shared->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, budget, [&] { return shared->left == 0; })) {
    log("zorvantis_lib", LogLevel::warn, "{} sessions still closing at exit", shared->left);
  }
}

}  // namespace zv::app

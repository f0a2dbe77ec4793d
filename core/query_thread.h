#pragma once

// The query thread of an engine that runs in this process: one thread owns
// the session's query connection and answers requests one at a time, in the
// order they were sent, keeping the open result between pages; while none
// waits it may read the next page ahead. A statement that finds the thread
// idle and nothing queued may run on the caller's thread instead, the thread
// held off meanwhile. A second thread per session, the watchdog, enforces
// statement deadlines.
//
// `QueryThreadBase` holds the request queue, both threads and their start and
// stop; the engine derives from it and supplies what differs: how a request
// is handled (its statement steps and cell conversion), the read-ahead, the
// watchdog's loop and the interrupts. Included only by the engines' query
// threads.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/query_result.h"
#include "core/result.h"

namespace zv::core {

/// Requests that wait for the thread; a further sender waits for a slot.
inline constexpr std::size_t kQueryQueueSlots = 8;
/// Rows reserved up front for a page, whatever its limit.
inline constexpr std::size_t kPageReserveRows = 4096;

/// Milliseconds since `start`; 0 when the clock reads earlier.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
/// The refusal of a request sent to, or waiting for, a thread that stopped.
Error query_session_closed();
/// The failure of a statement stopped by its time limit.
Error statement_timeout(std::uint32_t secs);
/// The answer of a request whose thread went away without answering it.
Error query_thread_stopped();

/// A row read but not yet answered, with roughly the bytes of its JSON.
struct BufferedRow {
  Row cells;
  std::size_t bytes = 0;
};

/// What a page holds so far. A row joins only while the page stays within
/// kMaxPageBytes, except the first, which always does: a page is never empty
/// while rows remain.
struct PageFill {
  PageBudget budget;
  std::size_t rows = 0;
  bool takes(std::uint32_t limit, std::size_t row_bytes) const {
    if (rows >= limit) return false;
    return rows == 0 || budget.used() + row_bytes <= kMaxPageBytes;
  }
  void take(std::size_t row_bytes) {
    budget.add_bytes(row_bytes);
    ++rows;
  }
};

/// Takes rows from the front of `buffered` into `page`, handing each to
/// `take`, until the page is full; `refill` adds rows to an empty buffer and
/// answers false at the end of the result. True when a row remains after the
/// page (the row that did not join tells it), false at the end; a failure of
/// `refill` is answered as it is.
template <class Rows, class Refill, class Take>
Result<bool> take_page(Rows& buffered, std::uint32_t limit, PageFill& page, Refill&& refill,
                       Take&& take) {
  for (;;) {
    while (buffered.empty()) {
      ZV_ASSIGN_OR_RETURN(const bool got, refill());
      if (!got) return false;
    }
    if (!page.takes(limit, buffered.front().bytes)) return true;
    page.take(buffered.front().bytes);
    take(buffered.front());
    buffered.pop_front();
  }
}

/// The reply of a request, or query_thread_stopped when it was dropped unanswered.
template <class T>
Result<T> await_reply(std::future<Result<T>>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return query_thread_stopped();
  }
}

/// Answers a request whose handling threw; one whose promise is already
/// satisfied throws again, and that is dropped.
template <class Request>
void refuse_after_throw(Request& r, const std::exception& e) {
  try {
    r.refuse(Error::internal(fmt::format("query thread failure: {}", e.what())));
  } catch (const std::exception&) {
  }
}

/// The request queue and the two threads of a query thread. `Engine` derives
/// from it and provides, called on the thread named:
///   on_queued(Request&, bool first)   sender, queue lock held: `first` when nothing waited
///   on_dequeued(const Request* next)  query thread, queue lock held: what waits next, or null
///   on_closed()                       shutdown, queue lock held
///   wants_read_ahead()                query thread, queue lock held
///   read_ahead()                      query thread, while no request waits
///   handle(Request&)                  query thread (or a borrowing caller): answers it
///   after_throw(Request&)             query thread, before the request is refused
///   thread_ended()                    query thread, last: the connection closes
///   watch()                           the watchdog's loop
///   interrupt_running()               shutdown, before the query thread is joined
///   stop_watchdog()                   shutdown, after it is joined: ends watch()
///   after_stop()                      shutdown, last
/// `Request` provides refuse(const Error&).
template <class Engine, class Request>
class QueryThreadBase {
 protected:
  QueryThreadBase() = default;
  ~QueryThreadBase() = default;
  QueryThreadBase(const QueryThreadBase&) = delete;
  QueryThreadBase& operator=(const QueryThreadBase&) = delete;

  /// Starts the watchdog, then the query thread, under the names given (at
  /// most 15 characters). A failure leaves whichever started to `stop`.
  Status start_threads(const char* query_name, const char* watchdog_name) {
    try {
      watchdog_ = std::thread([this] { self().watch(); });
      thread_ = std::thread([this] { run(); });
      // Named from here so that the names hold as soon as the session is open.
      pthread_setname_np(watchdog_.native_handle(), watchdog_name);
      pthread_setname_np(thread_.native_handle(), query_name);
    } catch (const std::exception& e) {
      return Error::internal(fmt::format("The query thread could not be started: {}", e.what()));
    }
    return ok();
  }

  /// Queues a request, waiting for a slot; refused once the thread stops.
  Status send(std::unique_ptr<Request> request) {
    {
      std::unique_lock lk(queue_mu_);
      queue_space_.wait(lk, [&] { return closed_ || queue_.size() < kQueryQueueSlots; });
      if (closed_) return query_session_closed();
      self().on_queued(*request, queue_.empty());
      queue_.push_back(std::move(request));
      pending_ = true;
    }
    queue_ready_.notify_one();
    return ok();
  }

  /// Sends a request and waits for its reply.
  template <class T>
  Result<T> submit(std::unique_ptr<Request> request, std::future<Result<T>> reply) {
    ZV_TRY(send(std::move(request)));
    return await_reply(reply);
  }

  /// Takes the connection for the calling thread when the query thread is
  /// idle and nothing waits; false otherwise. `give_back` ends the loan.
  bool borrow() {
    std::lock_guard lk(queue_mu_);
    if (closed_ || busy_ || borrowed_ || !queue_.empty()) return false;
    borrowed_ = true;
    return true;
  }

  /// Ends a loan; `open_result` wakes the thread to read ahead.
  void give_back(bool open_result) {
    bool wake = false;
    {
      std::lock_guard lk(queue_mu_);
      // Requests that came meanwhile, a stop, or a result to read ahead.
      wake = closed_ || !queue_.empty() || open_result;
      borrowed_ = false;
    }
    if (wake) queue_ready_.notify_one();
  }

  /// Refuses what waits with "The session is closed.", interrupts what runs,
  /// ends both threads. Idempotent; any thread but the query thread.
  void stop() {
    std::call_once(shutdown_once_, [this] {
      std::deque<std::unique_ptr<Request>> waiting;
      {
        std::lock_guard lk(queue_mu_);
        closed_ = true;
        waiting.swap(queue_);
        self().on_closed();
      }
      queue_ready_.notify_all();
      queue_space_.notify_all();
      for (auto& r : waiting) r->refuse(query_session_closed());
      self().interrupt_running();
      if (thread_.joinable()) thread_.join();
      self().stop_watchdog();
      if (watchdog_.joinable()) watchdog_.join();
      self().after_stop();
    });
  }

  // Set while a request waits; read without the lock by a read-ahead, which
  // stops for it.
  std::atomic<bool> pending_ = false;

 private:
  Engine& self() { return static_cast<Engine&>(*this); }

  void run() {
    for (;;) {
      std::unique_ptr<Request> r;
      {
        std::unique_lock lk(queue_mu_);
        busy_ = false;
        // While a caller has the connection, neither its result nor the queue
        // is this thread's to touch; the caller wakes it when it is done.
        queue_ready_.wait(lk, [&] {
          return !borrowed_ && (closed_ || !queue_.empty() || self().wants_read_ahead());
        });
        busy_ = true;
        if (queue_.empty()) {
          if (closed_) break;
          lk.unlock();
          self().read_ahead();
          continue;
        }
        r = std::move(queue_.front());
        queue_.pop_front();
        pending_ = !queue_.empty();
        self().on_dequeued(queue_.empty() ? nullptr : queue_.front().get());
      }
      queue_space_.notify_one();
      try {
        self().handle(*r);
      } catch (const std::exception& e) {
        self().after_throw(*r);
        refuse_after_throw(*r, e);
      }
    }
    self().thread_ended();
  }

  // The request queue. Guarded by queue_mu_, which is taken before the
  // engine's statement lock where both are held.
  std::mutex queue_mu_;
  std::condition_variable queue_ready_;
  std::condition_variable queue_space_;
  std::deque<std::unique_ptr<Request>> queue_;
  bool closed_ = false;
  bool busy_ = false;      // the thread handles a request or reads ahead
  bool borrowed_ = false;  // a caller runs a statement on the connection

  std::thread thread_;
  std::thread watchdog_;
  std::once_flag shutdown_once_;
};

}  // namespace zv::core

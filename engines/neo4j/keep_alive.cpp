#include "engines/neo4j/keep_alive.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "engines/neo4j/session.h"

namespace zv::engines::neo4j {
namespace asio = boost::asio;

namespace {

// One timer thread for every session's ticks and a small pool for their
// blocking sends, so that a slow server delays no other session's timer.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool pool{2};
  std::thread thread{[this] { io.run(); }};
};

Runtime& runtime() {
  // Lives until the process ends: a session may tick during static teardown.
  static Runtime* rt = [] {
    auto* r = new Runtime;
    r->thread.detach();
    return r;
  }();
  return *rt;
}

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(std::weak_ptr<StateBox> state, std::shared_ptr<const QueryApiClient> client,
         std::chrono::milliseconds period, std::chrono::milliseconds limit)
      : timer_(runtime().io),
        state_(std::move(state)),
        client_(std::move(client)),
        period_(period),
        limit_(limit) {}

  void arm() {
    timer_.expires_after(period_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (self->state_.expired()) return;
      asio::post(runtime().pool, [self] { self->tick(); });
    });
  }

 private:
  void tick() {
    if (std::shared_ptr<StateBox> box = state_.lock()) {
      std::unique_lock lock(box->lock, std::try_to_lock);
      // A statement, a page or a close holds the lock: the session is busy.
      if (lock.owns_lock() && box->state.transaction) {
        QueryRequest request;
        request.statement = "RETURN 1";
        request.database = box->state.transaction->database;
        request.transaction = &*box->state.transaction;
        (void)send_query(*client_, request, kNoRowCap, false, limit_);
      }
    } else {
      return;
    }
    arm();
  }

  asio::steady_timer timer_;
  std::weak_ptr<StateBox> state_;
  std::shared_ptr<const QueryApiClient> client_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds limit_;
};

}  // namespace

void start_keep_alive(std::weak_ptr<StateBox> state, std::shared_ptr<const QueryApiClient> client,
                      std::chrono::milliseconds period, std::chrono::milliseconds limit) {
  auto ticker = std::make_shared<Ticker>(std::move(state), std::move(client), period, limit);
  asio::post(runtime().io, [ticker] { ticker->arm(); });
}

}  // namespace zv::engines::neo4j

/*
 * Owns the connections of a Redis session and runs commands on them. Typed runs go through
 * `on_database`, which takes the pooled connection of a database, sends the command, converts the
 * reply and drops the pool entry when the connection failed. The spare is taken out whole and put
 * back, so it has one user at a time. A cancel reaches the editor's command through `cancel_fd_`.
 * Closing sets `closing_`, signals, waits for `editor_mu_`, then shuts the sockets and empties the
 * pool and the spare; the pool, spare and cut locks cover only short steps, with no network wait
 * inside.
 */
#include "engines/redis/session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/engine.h"
#include "core/socket_cut.h"
#include "core/text.h"
#include "engines/redis/errors.h"
#include "engines/redis/probe.h"

namespace zv::engines::redis {
namespace {

using Clock = std::chrono::steady_clock;

// How often a close looks again whether the editor's command has let go.
constexpr auto kCloseLooksEvery = std::chrono::milliseconds(5);
// What the editor's command keeps of the close deadline for its unwinding
// once its CLIENT KILL has ended, and how long a close waits for it after it
// has cut the sockets.
constexpr auto kCloseUnwinds = std::chrono::milliseconds(250);

}  // namespace

// Negative means the descriptor was never made. The connections need no step here, as their shared
// pointers release them.
RedisSession::~RedisSession() {
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

// A test's clock ages the spare. `close` and the CLIENT KILL it allows for read the steady clock
// directly, so a clock that stands still in a test cannot stretch their deadlines.
std::chrono::steady_clock::time_point RedisSession::now() const {
  return tuning_.clock ? tuning_.clock() : std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------
// Main connections

core::Result<std::shared_ptr<Connection>> RedisSession::main_connection(std::uint32_t database) {
  // With 16 databases, 15 passes and 16 is refused as outside 0–15. The message treats a count of
  // 0 apart because 0 - 1 would wrap to 4294967295.
  if (database >= databases_) {
    return core::Error::invalid_input(
        fmt::format("This server has databases 0\u2013{}.", databases_ == 0 ? 0 : databases_ - 1));
  }
  {
    std::lock_guard lock(pool_mu_);
    if (auto it = pool_.find(database); it != pool_.end()) return it->second;
  }
  // A closed session signs in no more (a command in flight that the close
  // cut would otherwise open a connection on the peer that failed it).
  if (closing_.load()) return core::Error::not_found("The connection is closed. Connect again.");
  // Opened without the pool lock, so two threads may each open one for the same database; the
  // later store wins and the other connection lives until its caller is done. A failed CLIENT
  // SETNAME is ignored, since only the name is lost.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c,
                      open_connection(client_settings_, database, tuning_.main_response_timeout));
  (void)c->call({"CLIENT", "SETNAME", std::string(kMainClientName)});
  std::lock_guard lock(pool_mu_);
  // `close` sets `closing_` before it empties the pool under this lock, so an entry is either
  // stored in time to be swept out or not stored at all. The caller gets its connection either
  // way.
  if (!closing_.load()) pool_[database] = c;
  return c;
}

void RedisSession::forget_broken_connection(std::uint32_t database, const Failure* failure) {
  // A failure that leaves the connection usable keeps it pooled. Erasing drops only the pool's
  // reference: a command still using the connection holds its own.
  if (!failure || !failure->breaks_connection()) return;
  std::lock_guard lock(pool_mu_);
  pool_.erase(database);
}

void RedisSession::forget_if_broken(std::uint32_t database,
                                    const std::shared_ptr<Connection>& connection) {
  if (!connection->broken()) return;
  std::lock_guard lock(pool_mu_);
  // Compares the pointers because another thread may already have put a fresh connection in this
  // place, and that one must stay.
  if (auto it = pool_.find(database); it != pool_.end() && it->second == connection)
    pool_.erase(it);
}

bool RedisSession::pooled(std::uint32_t database) const {
  std::lock_guard lock(pool_mu_);
  return pool_.contains(database);
}

template <class T, class F>
core::Result<T> RedisSession::on_database(std::uint32_t database, const Command& command,
                                          F convert) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c, main_connection(database));
  // Sent once and not repeated on failure, as the server may have run the command before the
  // connection broke.
  auto reply = c->call(command);
  ClientResult<T> out =
      reply ? convert(*reply) : ClientResult<T>(std::unexpected(std::move(reply).error()));
  // Transport failures and replies that `convert` refuses meet here. The pool is told first,
  // because mapping moves the error out.
  if (!out) {
    forget_broken_connection(database, &out.error());
    return map_redis_error(std::move(out).error());
  }
  return std::move(*out);
}

core::Result<Reply> RedisSession::run_on_database(std::uint32_t database, const Command& command) {
  return on_database<Reply>(database, command, [](const Reply& r) -> ClientResult<Reply> {
    // Turns an error reply into a failure, so callers that get a `Reply` need not look for one at
    // the top level.
    if (r.is_error()) return std::unexpected(Failure::server(r));
    return r;
  });
}

core::Result<std::vector<Reply>> RedisSession::run_raw_pipeline_on_database(
    std::uint32_t database, const std::vector<Command>& commands) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c, main_connection(database));
  auto replies = c->call_pipeline(commands);
  // Only a failure of the pipeline itself ends here; error replies stay in the vector at the place
  // of their command.
  if (!replies) {
    forget_broken_connection(database, &replies.error());
    return map_redis_error(std::move(replies).error());
  }
  return std::move(*replies);
}

core::Result<std::vector<Reply>> RedisSession::run_pipeline_on_database(
    std::uint32_t database, const std::vector<Command>& commands) {
  ZV_ASSIGN_OR_RETURN(std::vector<Reply> replies, run_raw_pipeline_on_database(database, commands));
  for (const Reply& r : replies) {
    // The first error reply becomes the whole result, but a pipeline is not a transaction: with
    // replies OK, error, OK the third command has still taken effect.
    if (r.is_error()) {
      Failure f = Failure::server(r);
      f.form = Failure::Form::pipeline;
      return map_redis_error(std::move(f));
    }
  }
  return replies;
}

core::Result<std::string> RedisSession::run_text(std::uint32_t database, const Command& command) {
  return on_database<std::string>(database, command, reply_text);
}

core::Result<std::optional<std::string>> RedisSession::run_opt_text(std::uint32_t database,
                                                                    const Command& command) {
  return on_database<std::optional<std::string>>(database, command, reply_opt_text);
}

core::Result<std::vector<std::string>> RedisSession::run_texts(std::uint32_t database,
                                                               const Command& command) {
  return on_database<std::vector<std::string>>(database, command, reply_texts);
}

core::Result<std::int64_t> RedisSession::run_integer(std::uint32_t database,
                                                     const Command& command) {
  return on_database<std::int64_t>(database, command, reply_integer);
}

core::Result<CursorPage> RedisSession::run_cursor_page(std::uint32_t database,
                                                       const Command& command) {
  return on_database<CursorPage>(database, command, reply_cursor_page);
}

// ---------------------------------------------------------------------------
// The spare

core::Result<std::shared_ptr<Connection>> RedisSession::spare_connection(std::uint32_t database) {
  const std::string wanted = std::to_string(database);
  std::optional<SpareConnection> taken;
  {
    std::lock_guard lock(spare_mu_);
    // Taking the spare out under the lock gives it to one caller only; a second caller meanwhile
    // finds none and opens its own.
    taken.swap(spare_);
  }
  // The window is strict: a spare returned exactly 60 seconds ago is dropped. So is one on another
  // database, which is not moved over with SELECT.
  if (taken && taken->database == wanted && now() - taken->returned_at < kSpareReuseWindow &&
      !taken->connection->broken()) {
    return std::move(taken->connection);
  }
  taken.reset();
  if (closing_.load()) return core::Error::not_found("The connection is closed. Connect again.");
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c,
                      open_connection(client_settings_, database, tuning_.main_response_timeout));
  return c;
}

void RedisSession::return_spare_connection(std::uint32_t database,
                                           std::shared_ptr<Connection> connection) {
  // A closed session keeps none: the connection goes with its last holder.
  if (closing_.load()) return;
  SpareConnection next{std::to_string(database), now(), std::move(connection)};
  std::optional<SpareConnection> dropped;
  {
    std::lock_guard lock(spare_mu_);
    // The previous spare moves into `dropped`, declared outside the block, so that its connection
    // is released after the lock.
    dropped = std::exchange(spare_, std::move(next));
  }
}

// ---------------------------------------------------------------------------
// The editor connection

core::Status RedisSession::reopen_editor_connection(EditorConnection& held) {
  // No response time-out, since an editor command may rightly run for long. The caller holds
  // `editor_mu_`, and `held` is not touched until the new connection is open.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c,
                      open_connection(client_settings_, held.database, std::nullopt));
  (void)c->call({"CLIENT", "SETNAME", std::string(kEditorClientName)});
  // Stays -1 when CLIENT ID fails; the connection is used all the same, with no known id to kill
  // it by.
  std::int64_t id = -1;
  if (auto r = c->call({"CLIENT", "ID"})) {
    if (auto v = reply_integer(*r)) id = *v;
  }
  editor_client_id_ = id;
  held.connection = std::move(c);
  // A MULTI block belongs to the connection it was opened on, so the commands queued there mean
  // nothing on the new one.
  held.queued.reset();
  return core::ok();
}

// ---------------------------------------------------------------------------
// Small readers

std::uint32_t RedisSession::request_database(std::string_view text) const {
  // " 3 " gives 3, while text that is no number falls back to the session's database. The range is
  // not checked here: 99 passes and is refused by `main_connection`.
  if (auto v = read_u32(core::trim_unicode_space(text))) return *v;
  if (auto v = read_u32(core::trim_unicode_space(server_.database))) return *v;
  return 0;
}

core::Status RedisSession::read_only_guard(std::string_view line) const {
  if (!read_only_) return core::ok();
  if (core::text_writes(core::SqlFlavor::redis, line)) return core::Error::read_only();
  return core::ok();
}

// ---------------------------------------------------------------------------
// Session operations

const core::SqlDialect& RedisSession::dialect() const { return core::redis_dialect(); }

bool RedisSession::cancel_running() {
  // Checked first so that a cancel with nothing waiting leaves no signal behind on `cancel_fd_`.
  if (!running_.load()) return false;
  const std::uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
  return true;
}

core::Status RedisSession::cancel() {
  (void)cancel_running();
  // Succeeds even when nothing was running, so a client may repeat a cancel freely.
  return core::ok();
}

// The editor's command is signalled once (the signal stays until a command
// starts, and a command that starts after it sees `closing_`), then given
// the close deadline to end, its CLIENT KILL included; past it every socket of
// the session is shut down, so that whatever still waits on the peer returns.
// The commands in flight on the main connections answer then too.
core::Status RedisSession::close() {
  const Clock::time_point until = Clock::now() + core::kCloseDeadline;
  // Stored before `closing_`, so that a command which sees the flag also finds the deadline.
  close_by_ = until.time_since_epoch().count();
  closing_ = true;
  const std::uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
  // Polled because `std::mutex` has no timed lock. Getting it means that no editor command is in
  // progress.
  bool locked = editor_mu_.try_lock();
  while (!locked && Clock::now() < until) {
    std::this_thread::sleep_for(kCloseLooksEvery);
    locked = editor_mu_.try_lock();
  }
  if (!locked) {
    cut_all();
    // The cut makes a blocked read return, but the command still has to unwind and unlock, hence a
    // second, short wait of 250 ms.
    const Clock::time_point grace = Clock::now() + kCloseUnwinds;
    while (!(locked = editor_mu_.try_lock()) && Clock::now() < grace)
      std::this_thread::sleep_for(kCloseLooksEvery);
  }
  if (locked) {
    // A command still holding the lock past that drops the connection
    // itself, having seen `closing_`.
    std::lock_guard editor_lock(editor_mu_, std::adopt_lock);
    editor_.connection.reset();
    editor_.queued.reset();
  }
  std::optional<SpareConnection> dropped;
  {
    std::lock_guard lock(spare_mu_);
    dropped.swap(spare_);
  }
  // Needed even when the editor let go in time: main connections may still be waiting on the peer,
  // and a connection opened from here on must find `all_cut_` set.
  cut_all();
  // The main connections go too; a command still using one holds it until
  // it has answered.
  std::map<std::uint32_t, std::shared_ptr<Connection>> pooled;
  {
    std::lock_guard lock(pool_mu_);
    pooled.swap(pool_);
  }
  return core::ok();
}

void RedisSession::keep_cut(const std::shared_ptr<core::SocketCut>& cut) {
  bool late = false;
  {
    std::lock_guard lock(cuts_mu_);
    // The list holds weak pointers, so it keeps no connection's cut alive; clearing the expired
    // ones at each addition stops it from growing with every reconnect.
    std::erase_if(cuts_, [](const std::weak_ptr<core::SocketCut>& c) { return c.expired(); });
    cuts_.push_back(cut);
    // Read under the same lock as the insertion: a cut is either in the list `cut_all` copies or
    // sees the flag here, so none slips between the two.
    late = all_cut_;
  }
  // One opened once the close has cut the others goes the same way at once.
  if (late) cut->cut();
}

void RedisSession::cut_all() {
  std::vector<std::shared_ptr<core::SocketCut>> held;
  {
    // Strong pointers are collected under the lock and cut after it, so shutting sockets down does
    // not hold up `keep_cut`.
    std::lock_guard lock(cuts_mu_);
    all_cut_ = true;
    for (const auto& c : cuts_)
      if (auto h = c.lock()) held.push_back(std::move(h));
  }
  for (const auto& h : held) h->cut();
}

void RedisSession::kill_editor_client_by(std::int64_t id, Clock::time_point close_by) {
  // With 1000 ms to the close deadline, 750 remain for connecting and the answer together; with
  // 200 left, nothing is sent.
  const Clock::time_point by = close_by - kCloseUnwinds;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
  if (left.count() <= 0) return;
  const std::uint32_t on = read_u32(server_.database).value_or(0);
  std::shared_ptr<Connection> c;
  {
    // Looks in the pool directly because `main_connection` refuses to open anything once
    // `closing_` is set.
    std::lock_guard lock(pool_mu_);
    if (auto it = pool_.find(on); it != pool_.end()) c = it->second;
  }
  if (!c) {
    ClientSettings bounded = client_settings_;
    // A longer connect time-out shrinks to the time left: 10 seconds becomes 750 ms in the example
    // above.
    bounded.connect_timeout = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(bounded.connect_timeout), left);
    auto opened = open_connection(bounded, on, left);
    // The kill is an attempt only; without it `close` still ends the wait by cutting the sockets.
    if (!opened) return;
    c = std::move(*opened);
  }
  CallControl control;
  // A fixed point in time rather than a duration, so whatever the connect used up is taken from
  // the wait for the answer.
  control.deadline = by;
  (void)c->call({"CLIENT", "KILL", "ID", std::to_string(id)}, control);
}

}  // namespace zv::engines::redis

#include "engines/redis/session.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/engine.h"
#include "core/text.h"
#include "engines/redis/errors.h"
#include "engines/redis/probe.h"

namespace zv::engines::redis {
namespace {

// How often a close repeats its cancel while the editor's command holds on.
constexpr auto kCloseCancelEvery = std::chrono::milliseconds(5);

}  // namespace

RedisSession::~RedisSession() {
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

std::chrono::steady_clock::time_point RedisSession::now() const {
  return tuning_.clock ? tuning_.clock() : std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------
// Main connections

core::Result<std::shared_ptr<Connection>> RedisSession::main_connection(std::uint32_t database) {
  if (database >= databases_) {
    return core::Error::invalid_input(
        fmt::format("This server has databases 0\u2013{}.", databases_ == 0 ? 0 : databases_ - 1));
  }
  {
    std::lock_guard lock(pool_mu_);
    if (auto it = pool_.find(database); it != pool_.end()) return it->second;
  }
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c,
                      open_connection(client_settings_, database, tuning_.main_response_timeout));
  (void)c->call({"CLIENT", "SETNAME", std::string(kMainClientName)});
  std::lock_guard lock(pool_mu_);
  pool_[database] = c;
  return c;
}

void RedisSession::forget_broken_connection(std::uint32_t database, const Failure* failure) {
  if (!failure || !failure->breaks_connection()) return;
  std::lock_guard lock(pool_mu_);
  pool_.erase(database);
}

void RedisSession::forget_if_broken(std::uint32_t database,
                                    const std::shared_ptr<Connection>& connection) {
  if (!connection->broken()) return;
  std::lock_guard lock(pool_mu_);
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
  auto reply = c->call(command);
  ClientResult<T> out =
      reply ? convert(*reply) : ClientResult<T>(std::unexpected(std::move(reply).error()));
  if (!out) {
    forget_broken_connection(database, &out.error());
    return map_redis_error(std::move(out).error());
  }
  return std::move(*out);
}

core::Result<Reply> RedisSession::run_on_database(std::uint32_t database, const Command& command) {
  return on_database<Reply>(database, command, [](const Reply& r) -> ClientResult<Reply> {
    if (r.is_error()) return std::unexpected(Failure::server(r));
    return r;
  });
}

core::Result<std::vector<Reply>> RedisSession::run_raw_pipeline_on_database(
    std::uint32_t database, const std::vector<Command>& commands) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c, main_connection(database));
  auto replies = c->call_pipeline(commands);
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
    taken.swap(spare_);
  }
  if (taken && taken->database == wanted && now() - taken->returned_at < kSpareReuseWindow &&
      !taken->connection->broken()) {
    return std::move(taken->connection);
  }
  taken.reset();
  return open_connection(client_settings_, database, tuning_.main_response_timeout);
}

void RedisSession::return_spare_connection(std::uint32_t database,
                                           std::shared_ptr<Connection> connection) {
  SpareConnection next{std::to_string(database), now(), std::move(connection)};
  std::optional<SpareConnection> dropped;
  {
    std::lock_guard lock(spare_mu_);
    dropped = std::exchange(spare_, std::move(next));
  }
}

// ---------------------------------------------------------------------------
// The editor connection

core::Status RedisSession::reopen_editor_connection(EditorConnection& held) {
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> c,
                      open_connection(client_settings_, held.database, std::nullopt));
  (void)c->call({"CLIENT", "SETNAME", std::string(kEditorClientName)});
  std::int64_t id = -1;
  if (auto r = c->call({"CLIENT", "ID"})) {
    if (auto v = reply_integer(*r)) id = *v;
  }
  editor_client_id_ = id;
  held.connection = std::move(c);
  held.queued.reset();
  return core::ok();
}

// ---------------------------------------------------------------------------
// Small readers

std::uint32_t RedisSession::request_database(std::string_view text) const {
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
  if (!running_.load()) return false;
  const std::uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
  return true;
}

core::Status RedisSession::cancel() {
  (void)cancel_running();
  return core::ok();
}

core::Status RedisSession::close() {
  closing_ = true;
  // The editor's command in flight is stopped (its client killed on the
  // server) and awaited; the cancel is repeated in case it came before the
  // command had started.
  while (!editor_mu_.try_lock()) {
    (void)cancel_running();
    std::this_thread::sleep_for(kCloseCancelEvery);
  }
  {
    std::lock_guard editor_lock(editor_mu_, std::adopt_lock);
    editor_.connection.reset();
    editor_.queued.reset();
  }
  std::optional<SpareConnection> dropped;
  {
    std::lock_guard lock(spare_mu_);
    dropped.swap(spare_);
  }
  return core::ok();
}

}  // namespace zv::engines::redis

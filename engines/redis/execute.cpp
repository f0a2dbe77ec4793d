// The editor: one command at a time on the editor connection, under cancel
// and time-out, its reply shaped into a page with the rest kept for
// fetch_more.

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "core/engine.h"
#include "engines/redis/commands.h"
#include "engines/redis/errors.h"
#include "engines/redis/probe.h"
#include "engines/redis/render.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void drain(int fd) {
  std::uint64_t v = 0;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

core::Result<EditorReply> RedisSession::run_editor_command(const std::vector<std::string>& args,
                                                           std::uint32_t timeout_secs) {
  ZV_TRY(refuse_in_editor(args));
  const ChangeNote note(*this);
  std::lock_guard editor_lock(editor_mu_);
  if (!editor_.connection)
    return core::Error::not_found("The connection is closed. Connect again.");
  // A cancel that came before this command does not touch it; a close's
  // cancel is seen as the close itself.
  drain(cancel_fd_);
  if (closing_.load()) return core::Error::not_found("The connection is closed. Connect again.");
  CallControl control;
  control.cancel_fd = cancel_fd_;
  if (timeout_secs > 0) control.deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  running_ = true;
  auto reply = editor_.connection->call(args, control);
  running_ = false;

  if (!reply) {
    Failure failure = std::move(reply).error();
    const bool cancelled = failure.kind == ClientKind::cancelled;
    const bool timed_out = timeout_secs > 0 && failure.io == IoKind::timed_out;
    // A closing session kills its client within the close deadline and opens
    // no connection again, whatever ended the command (the close's cancel,
    // or its cut of the socket).
    if (closing_.load()) {
      if (const std::int64_t id = editor_client_id_.load(); cancelled && id >= 0)
        kill_editor_client_by(id, Clock::time_point(Clock::duration(close_by_.load())));
      editor_.connection.reset();
      return cancelled ? core::Error::cancelled("The command was cancelled.")
                       : core::Error::not_found("The connection is closed. Connect again.");
    }
    if (cancelled || timed_out) {
      core::Error answer =
          cancelled ? core::Error::cancelled("The command was cancelled.")
                    : core::Error::timeout(fmt::format(
                          "The command ran longer than {} s and was stopped.", timeout_secs));
      if (const std::int64_t id = editor_client_id_.load(); id >= 0) {
        const std::uint32_t on = read_u32(server_.database).value_or(0);
        (void)run_on_database(on, {"CLIENT", "KILL", "ID", std::to_string(id)});
      }
      ZV_TRY(reopen_editor_connection(editor_));
      return answer;
    }
    ZV_TRY(reopen_editor_connection(editor_));
    return map_redis_error(std::move(failure));
  }

  ZV_TRY(follow_editor_reply(args, *reply));
  return EditorReply{std::move(*reply), editor_.database};
}

std::optional<bool> RedisSession::transaction_open() const {
  std::lock_guard lock(editor_mu_);
  return editor_.queued.has_value();
}

core::Status RedisSession::follow_editor_reply(const std::vector<std::string>& args,
                                               const Reply& reply) {
  const std::string name = upper_ascii(args.front());
  bool reopen = reopens_editor(args);
  if (editor_.queued && !reopen) {
    if (name == "EXEC") {
      // EXEC answers one reply per queued command, or an error (EXECABORT)
      // or null (a WATCH fired) when none ran.
      std::vector<std::vector<std::string>> queued = std::move(*editor_.queued);
      editor_.queued.reset();
      if (reply.kind == ReplyKind::array) {
        for (std::size_t i = 0; i < queued.size() && i < reply.items.size(); ++i) {
          const std::string queued_name = upper_ascii(queued[i].front());
          if (queued_name == "SELECT" && queued[i].size() > 1 &&
              reply.items[i].kind == ReplyKind::ok) {
            if (auto db = read_u32(queued[i][1])) editor_.database = *db;
          }
          // SWAPDB swaps the data, not the connection's index: the database
          // stays. HELLO run by EXEC changes the protocol.
          if (queued_name == "HELLO" && !reply.items[i].is_error()) reopen = true;
        }
      }
    } else if (name == "DISCARD") {
      editor_.queued.reset();
    } else if (reply.kind == ReplyKind::simple && reply.text == "QUEUED") {
      editor_.queued->push_back(args);
    }
  } else if (name == "MULTI" && reply.kind == ReplyKind::ok) {
    editor_.queued.emplace();
  } else if (name == "SELECT" && args.size() > 1 && reply.kind == ReplyKind::ok) {
    if (auto db = read_u32(args[1])) editor_.database = *db;
  }
  if (reopen) {
    // HELLO, RESET and QUIT change or end the connection's protocol state
    // (RESET and QUIT run at once, inside MULTI too, and end it): the next
    // command gets a fresh connection on the same database.
    ZV_TRY(reopen_editor_connection(editor_));
  }
  return core::ok();
}

core::Result<core::QueryResult> RedisSession::execute_statement(std::string_view sql,
                                                                const core::Params& params,
                                                                std::uint32_t row_limit,
                                                                std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  if (!params.empty()) {
    return core::Error::invalid_input(
        "Redis commands take no parameters; write the values in the command.");
  }
  // The read-only guard ran in Session::execute.
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> args, parse_command_line(sql));
  // A refused command leaves the previous result's rows deliverable.
  ZV_TRY(refuse_in_editor(args));
  {
    std::lock_guard lock(pending_mu_);
    pending_rows_.clear();
  }
  ZV_ASSIGN_OR_RETURN(EditorReply answer, run_editor_command(args, timeout_secs));
  if (answer.reply.is_error()) return map_redis_error(Failure::server(answer.reply));

  Grid grid = reply_grid(args, answer.reply, core::kPageTextLimit, core::kPageBinaryHead);
  core::QueryResult out;
  out.columns = std::move(grid.columns);
  if (grid.rows.size() > row_limit) {
    const auto first_rest = grid.rows.begin() + row_limit;
    const auto end_rest = grid.rows.size() - row_limit > kMaxPendingRows
                              ? first_rest + kMaxPendingRows
                              : grid.rows.end();
    std::deque<core::Row> rest(std::make_move_iterator(first_rest),
                               std::make_move_iterator(end_rest));
    grid.rows.erase(first_rest, grid.rows.end());
    {
      std::lock_guard lock(pending_mu_);
      pending_rows_ = std::move(rest);
    }
    out.has_more = true;
  }
  out.rows = std::move(grid.rows);
  const Reply& value = answer.reply.unwrapped();
  if (value.kind == ReplyKind::integer && value.integer >= 0 &&
      core::text_writes(core::SqlFlavor::redis, sql)) {
    out.affected = static_cast<std::uint64_t>(value.integer);
  }
  out.command = upper_ascii(lossy_utf8(args.front()));
  out.duration_ms = elapsed_ms(start);
  return out;
}

core::Result<core::RowPage> RedisSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard lock(pending_mu_);
  if (pending_rows_.empty()) return core::no_more_rows("command");
  core::RowPage page;
  const std::size_t n = std::min<std::size_t>(row_limit, pending_rows_.size());
  page.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    page.rows.push_back(std::move(pending_rows_.front()));
    pending_rows_.pop_front();
  }
  page.has_more = !pending_rows_.empty();
  page.duration_ms = elapsed_ms(start);
  return page;
}

}  // namespace zv::engines::redis

// Commands the application runs outside the editor: query and stream on the
// main connection of the request's database, batches as one MULTI/EXEC on
// the spare connection.

#include <fmt/format.h>

#include "engines/redis/commands.h"
#include "engines/redis/errors.h"
#include "engines/redis/render.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

// Keeps the columns of the first batch and every row.
class CollectingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // Columns arrive again with each batch, so they are copied only while none are held.
    if (columns_.empty()) columns_.assign(columns.begin(), columns.end());
    for (core::Row& r : rows) rows_.push_back(std::move(r));
    return core::ok();
  }
  std::vector<core::ColumnMeta> columns_;
  std::vector<core::Row> rows_;
};

// A batch statement's matched count: an integer reply (negative counts as 1),
// else 1.
std::uint64_t matched_count(const Reply& r) {
  const Reply& u = r.unwrapped();
  // A reply such as OK carries no count and stands for 1. A negative integer, such as the -2 of
  // TTL for a missing key, would turn into a huge number if it were cast to unsigned.
  if (u.kind == ReplyKind::integer)
    return u.integer < 0 ? 1 : static_cast<std::uint64_t>(u.integer);
  return 1;
}

}  // namespace

// The common path of run_query and run_stream, which differ only in their sink and cell limits.
// The whole reply is read and shaped into a grid before the first push, so the batches bound what
// a sink gets at once, not what is held in memory. The result is the number of rows.
core::Result<std::uint64_t> RedisSession::run_to_sink(std::string_view database,
                                                      std::string_view line, core::RowSink& sink,
                                                      std::optional<std::size_t> text_limit,
                                                      std::optional<std::size_t> binary_head) {
  // Both refusals and the parsing come before run_on_database, so a refused or malformed line is
  // never sent from here.
  ZV_TRY(read_only_guard(line));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> args, parse_command_line(line));
  ZV_TRY(refuse_on_shared(args));
  // Named, so that it lives until the function returns, early error returns included; an unnamed
  // temporary would end at once.
  const ChangeNote note(*this);
  ZV_ASSIGN_OR_RETURN(Reply reply, run_on_database(request_database(database), args));
  Grid grid = reply_grid(args, reply, text_limit, binary_head);
  const std::uint64_t total = grid.rows.size();
  // The loop below would not run for zero rows, and the sink would never learn the columns.
  if (grid.rows.empty()) {
    ZV_TRY(sink.push_batch(grid.columns, {}));
    return total;
  }
  for (std::size_t at = 0; at < grid.rows.size(); at += kSinkBatchRows) {
    // The last slice may be short: with a batch size of B, 2B + 1 rows go out as B, B and 1.
    const std::size_t end = std::min(grid.rows.size(), at + kSinkBatchRows);
    // Rows are moved, not copied; the slices do not overlap, so no moved row is read again.
    std::vector<core::Row> batch(
        std::make_move_iterator(grid.rows.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(grid.rows.begin() + static_cast<std::ptrdiff_t>(end)));
    ZV_TRY(sink.push_batch(grid.columns, std::move(batch)));
  }
  return total;
}

core::Result<core::QueryResult> RedisSession::run_query(std::string_view database,
                                                        std::string_view sql, const core::Params&,
                                                        const core::CellLimits& limits) {
  CollectingSink sink;
  ZV_TRY(run_to_sink(database, sql, sink, limits.text, limits.binary_head));
  core::QueryResult out;
  out.columns = std::move(sink.columns_);
  out.rows = std::move(sink.rows_);
  return out;
}

core::Status RedisSession::run_stream(std::string_view database, std::string_view sql,
                                      const core::Params&, core::RowSink& sink) {
  // Cells go out at full length, and the row count is dropped because the caller gets only a
  // status.
  ZV_TRY(run_to_sink(database, sql, sink, kNoLimit, kNoLimit));
  return core::ok();
}

core::Result<std::vector<std::uint64_t>> RedisSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  // The read-only refusal ran in Session::execute_batch, before anything here.
  std::vector<Command> pipeline;
  pipeline.reserve(batch.size() + 2);
  pipeline.push_back({"MULTI"});
  for (const core::BatchStatement& st : batch) {
    // Every statement is parsed and checked before a connection is taken, so one bad statement
    // stops the batch with nothing sent.
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> args, parse_command_line(st.text));
    ZV_TRY(refuse_on_shared(args));
    pipeline.push_back(std::move(args));
  }
  if (batch.empty()) return std::vector<std::uint64_t>{};
  pipeline.push_back({"EXEC"});

  const std::uint32_t index = request_database(database);
  const ChangeNote note(*this);
  // The connection goes back to the spares only once the transaction came through without an
  // error; the error returns before that just drop this reference.
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<Connection> conn, spare_connection(index));
  auto replies = conn->call_pipeline(pipeline);
  if (!replies) return map_redis_error(std::move(replies).error());
  // Replies come in sending order, so the last one belongs to EXEC and holds the results of all
  // statements.
  const Reply& exec = replies->back();
  if (exec.is_error()) {
    // A command refused while queued: the server discarded the whole transaction.
    Failure f = Failure::server(exec);
    if (f.code == "EXECABORT") f.form = Failure::Form::discarded;
    return map_redis_error(std::move(f));
  }
  // Stops short of EXEC: two statements give four replies, and indexes 0 to 2 are the answers to
  // MULTI and to the two queued commands.
  for (std::size_t i = 0; i + 1 < replies->size(); ++i) {
    if ((*replies)[i].is_error()) return map_redis_error(Failure::server((*replies)[i]));
  }
  const Reply& results = exec.unwrapped();
  // Also catches the null that Redis sends for EXEC when a watched key has changed.
  if (results.kind != ReplyKind::array) {
    return map_redis_error(
        Failure::mismatch("EXEC answered without the replies of the transaction"));
  }
  for (const Reply& r : results.items) {
    if (r.is_error()) {
      // Redis does not roll back: the commands before and after it were applied.
      core::Error e = map_redis_error(Failure::server(r));
      e.message += " The other commands of the transaction were applied.";
      return e;
    }
  }
  return_spare_connection(index, std::move(conn));
  std::vector<std::uint64_t> counts;
  counts.reserve(batch.size());
  // Keeps both indexes in range should the two sizes differ.
  const std::size_t n = std::min(batch.size(), results.items.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t matched = matched_count(results.items[i]);
    // If 1 row is expected and DEL answers 0, this fails, while the OK of a SET counts as 1 and
    // passes. The check can only report, since EXEC has already run.
    if (batch[i].expected_rows && *batch[i].expected_rows != matched) {
      return core::Error::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. The transaction was already applied; "
          "reload and check the data.",
          *batch[i].expected_rows, matched));
    }
    counts.push_back(matched);
  }
  return counts;
}

}  // namespace zv::engines::redis

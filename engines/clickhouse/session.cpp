/*
 * Runs one ClickHouse session over a client. Editor statements share a server-side session id, so
 * USE and SET carry over, while catalog reads, streamed queries and batch writes go outside it.
 * run_editor reads a first page and parks an unfinished result in result_slot_, which the fetch
 * methods drain; slot_mu_ is held for that whole time. The id of the running statement sits under
 * its own lock, running_mu_, so that a cancel or close from another thread can reach it without
 * waiting for the slot. open must succeed first, because it fills the session id, database and
 * read-only state the rest relies on.
 */
#include "engines/clickhouse/session.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/dialect/dialect.h"
#include "core/dialect/quoting.h"
#include "core/explain.h"
#include "core/profile/conn_config.h"
#include "core/profile/validate.h"
#include "core/sql/analyze.h"
#include "core/sql/params.h"
#include "core/uuid.h"
#include "engines/clickhouse/catalog.h"
#include "engines/clickhouse/values.h"

namespace zv::engines::clickhouse {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a duration negative. The cast
// drops fractions: 1.9 ms gives 1.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The copy is made after both ends are cut, so the result does not depend on the caller's
  // buffer. Text of spaces alone comes back empty, which open treats as no database chosen.
  return std::string(s);
}

// open reads these four columns by position, 0 to 3, so their order must not change without
// changing the reads there.
constexpr std::string_view kProbe =
    "SELECT version(), currentUser(), currentDatabase(), toString(getSetting('readonly'))";

// A server that predates a setting or the answer format says so in words.
core::Error too_old_or(core::Error e) {
  if (e.message.find("Unknown setting") != std::string::npos ||
      e.message.find("Unknown format") != std::string::npos) {
    core::Error old = core::Error::unsupported(
        "This ClickHouse server is too old: it does not know the setting or format the engine "
        "needs (" +
        e.message + ").");
    // The code must survive the rewording, because open hands this result to locked_settings_or,
    // which tests the code.
    old.code = e.code;
    return old;
  }
  return e;
}

// Every request sets the answer format's settings, which a user with
// readonly = 1 may not change: that refusal is said once, plainly, instead of
// as the first setting the server names.
core::Error locked_settings_or(core::Error e) {
  // The code alone is not enough, as other refusals can share it; the wording is looked for in the
  // detail as well as in the message because either may hold the server's text.
  const bool locked =
      e.code == "164" &&
      ((e.detail && e.detail->find("setting in readonly mode") != std::string::npos) ||
       e.message.find("setting in readonly mode") != std::string::npos);
  if (!locked) return e;
  core::Error out = core::Error::permission(
      "This ClickHouse user has readonly = 1, which forbids the settings every request of this "
      "program sets.");
  out.action =
      "Connect as a user with readonly = 2 (reads only, settings allowed) or readonly = 0, and "
      "tick Read-only in the connection to keep it from writing.";
  out.code = e.code;
  // The server's own words, already masked, go beside ours.
  out.detail = e.detail ? e.detail : std::optional<std::string>(e.message);
  return out;
}

// A short row and a NULL cell both give an empty string, so callers need no check of their own but
// cannot tell the two from an empty value.
std::string cell_text(const std::vector<std::optional<std::string>>& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

}  // namespace

// Builds the client, sends the probe as the first request under a new session id, and then fixes
// the database in that session with USE. Failure at any of these steps returns the error, and the
// half-built session is dropped with its last shared pointer.
core::Result<std::shared_ptr<ClickHouseSession>> ClickHouseSession::open(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam) {
  const core::ConnConfig& profile = *request.profile;
  ZV_TRY(core::validate_conn_config(profile));
  const auto start = Clock::now();
  auto s = std::shared_ptr<ClickHouseSession>(new ClickHouseSession());
  ZV_ASSIGN_OR_RETURN(s->client_, ClickHouseClient::build(request, seam));
  s->session_id_ = core::random_uuid();
  s->database_ = trimmed(profile.database);

  // The probe names the database as a request option, so currentDatabase() is asked with the
  // profile's choice already in force, before the USE below.
  QueryOptions probe;
  probe.database = s->database_;
  probe.session_id = s->session_id_;
  probe.max_execution_time = 30;
  // Part of connecting: a server that accepts and stays silent fails it within
  // the connect time-out.
  const std::chrono::milliseconds connect_limit =
      std::chrono::seconds(std::max<std::uint32_t>(profile.connect_timeout_secs, 1));
  probe.request_timeout = connect_limit;
  probe.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  auto rows = s->client_->query_text_rows(kProbe, probe);
  // The order matters: the too-old check runs first and passes other errors through unchanged,
  // then the readonly check sees either the original or the reworded error.
  if (!rows) return locked_settings_or(too_old_or(std::move(rows).error()));
  if (rows->empty()) return core::Error::internal("the server returned no version");
  const auto& row = rows->front();

  // run_editor sends the session id but no database, so the session itself has to remember it.
  // Without this USE, editor statements would run in the user's default database. The name is
  // quoted because it comes from the profile.
  if (!s->database_.empty()) {
    QueryOptions use;
    use.session_id = s->session_id_;
    use.request_timeout = connect_limit;
    use.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
    ZV_TRY(
        s->client_->query_text_rows("USE " + core::quote_identifier_backtick(s->database_), use));
  }

  core::ServerInfo& info = s->info_;
  info.engine = profile.engine;
  info.version = "ClickHouse " + cell_text(row, 0);
  info.user = cell_text(row, 1);
  // This is the name the server reported, so it is filled even when the profile leaves the
  // database empty. The catalog, streamed queries and batches fall back on it.
  info.database = cell_text(row, 2);
  // Anything but a plain "0" counts as read-only, including a missing or NULL cell. A user with
  // readonly = 2 is therefore read-only here even if the profile does not ask for it.
  info.read_only = profile.read_only || !(row.size() > 3 && row[3] && *row[3] == "0");
  if (profile.ssl_mode != core::SslMode::disable)
    info.tls = core::TlsInfo{std::nullopt, common::tls_check_verifies(s->client_->tls_check()),
                             profile.ssl_mode};
  // Covers building the client, the probe and the USE, so it is the time of the whole connect and
  // not of one round trip.
  info.latency_ms = ms_since(start);
  s->read_only_ = info.read_only;
  return s;
}

const core::SqlDialect& ClickHouseSession::dialect() const { return core::clickhouse_dialect(); }

// Takes running_mu_ and not slot_mu_: run_editor calls this while it already holds the slot, and
// cancel_running reads the value from other threads.
void ClickHouseSession::set_running_query(std::optional<std::string> id) {
  std::lock_guard lock(running_mu_);
  running_query_ = std::move(id);
}

// With sync the answer comes once the statement has stopped; without it the server only accepts
// the request. The id travels as a bound parameter and not as part of the SQL text. An empty
// wait_limit sets no request time-out of its own here.
core::Status ClickHouseSession::kill(const std::string& query_id, bool sync,
                                     std::optional<std::chrono::milliseconds> wait_limit) {
  QueryOptions o;
  o.params.push_back({"id", query_id});
  o.max_execution_time = kKillTimeoutSecs;
  o.request_timeout = wait_limit;
  // Outside the server-side session, which the statement to stop occupies.
  auto r = client_->query_text_rows(sync ? "KILL QUERY WHERE query_id = {id:String} SYNC"
                                         : "KILL QUERY WHERE query_id = {id:String} ASYNC",
                                    o);
  if (!r) return std::move(r).error();
  return {};
}

// Gives back an error even when the session was opened again, because repeating the statement
// silently would run it without the user's SET values. The result of the request is ignored: if it
// fails, the next statement reports the trouble itself.
core::Error ClickHouseSession::reopen_after_expiry() {
  // The server has opened a fresh session under the same id: repeat the
  // profile's USE there so the next statement runs where the user expects.
  QueryOptions o;
  // session_check is left unset here, unlike in run_editor, since this request has to be allowed
  // to create the session.
  o.session_id = session_id_;
  (void)client_->query_text_rows(database_.empty()
                                     ? std::string("SELECT 1")
                                     : "USE " + core::quote_identifier_backtick(database_),
                                 o);
  core::Error e = core::Error::server(
      "The ClickHouse session expired and was opened again; settings made with SET were reset. "
      "Run the statement again.");
  e.code = "372";
  return e;
}

// Reads one row past the page to learn whether more follow, and keeps that row in open.peeked.
// With a limit of 100 and 101 rows, the first call returns 100 rows and true; the next starts with
// the kept row, finds the end and returns that one row and false.
core::Result<std::pair<std::vector<core::Row>, bool>> ClickHouseSession::read_page(
    OpenResult& open, std::uint32_t limit) {
  std::vector<core::Row> rows;
  // The limit comes from the caller and may be far larger than the result, so at most 1024 rows
  // are reserved up front.
  rows.reserve(std::min<std::uint32_t>(limit, 1024));
  // The row held back may be in either form, depending on whether read_page or fetch_page_json
  // served the page before. Skipping one form would lose a row when a caller switches between the
  // two.
  if (open.peeked) {
    rows.push_back(std::move(*open.peeked));
    open.peeked.reset();
  } else if (open.peeked_json) {
    rows.push_back(core::row_from_json(*open.peeked_json));
    open.peeked_json.reset();
  }
  while (rows.size() < limit) {
    ZV_ASSIGN_OR_RETURN(std::optional<core::Row> next, open.stream->next_cells(open.text_limit));
    if (!next) return std::make_pair(std::move(rows), false);
    rows.push_back(std::move(*next));
  }
  ZV_ASSIGN_OR_RETURN(std::optional<core::Row> more, open.stream->next_cells(open.text_limit));
  if (!more) return std::make_pair(std::move(rows), false);
  open.peeked = std::move(more);
  return std::make_pair(std::move(rows), true);
}

// Writes a page straight into JSON text, without building rows for what the stream already holds
// as JSON. It shares the slot and the held-back row with fetch_page, so the two may be mixed on
// one result.
core::Result<core::PageText> ClickHouseSession::fetch_page_json(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard slot(slot_mu_);
  if (!result_slot_) return core::no_more_rows();
  // The result leaves the slot before reading starts. If a read fails, the early return destroys
  // the stream and the slot stays empty, so a broken result is not offered again.
  OpenResult open = std::move(*result_slot_);
  result_slot_.reset();
  core::PageText page;
  page.json.assign(core::kRowPageJsonHead);
  std::uint32_t count = 0;
  auto add = [&](std::string_view row) {
    if (count++ > 0) page.json += ',';
    page.json += row;
  };
  if (open.peeked) {
    std::string row;
    core::json::Writer w(row);
    core::write_row(w, *open.peeked);
    add(row);
    open.peeked.reset();
  } else if (open.peeked_json) {
    add(*open.peeked_json);
    open.peeked_json.reset();
  }
  bool more = true;
  while (more && count < row_limit) {
    // The rows the download wrote ahead go over in one copy each run of them.
    ZV_ASSIGN_OR_RETURN(std::size_t taken,
                        open.stream->append_json_rows(page.json, row_limit - count, count > 0));
    // Zero means that no finished rows were waiting, not that the result has ended; the single-row
    // read below decides that. With a row limit of 500 and runs of 200 rows, the calls ask for
    // 500, 300 and 100.
    if (taken > 0) {
      count += static_cast<std::uint32_t>(taken);
      continue;
    }
    ZV_ASSIGN_OR_RETURN(std::optional<std::string> row, open.stream->next_row_json(open.text_limit));
    if (row)
      add(*row);
    else
      more = false;
  }
  if (more) {
    // Reached with a full page only. The row read ahead is kept as JSON, and its absence corrects
    // has_more, so a result that ends exactly at the limit does not promise an empty page.
    ZV_ASSIGN_OR_RETURN(open.peeked_json, open.stream->next_row_json(open.text_limit));
    more = open.peeked_json.has_value();
  }
  page.has_more = more;
  // Back into the slot only when a row is held; otherwise the stream is destroyed on return and
  // the next fetch gets no_more_rows.
  if (more) result_slot_ = std::move(open);
  core::end_row_page_json(page.json, page.has_more, ms_since(start));
  return page;
}

core::Result<core::QueryResult> ClickHouseSession::execute_statement(std::string_view sql,
                                                                     const core::Params& params,
                                                                     std::uint32_t row_limit,
                                                                     std::uint32_t timeout_secs) {
  return run_editor(sql, params, row_limit, timeout_secs, kEditorTextLimit);
}

// Runs through run_editor, so the plan is made in the editor's session with its database and
// settings, and can be cancelled like a statement. It also means that an open result is discarded.
core::Result<core::QueryPlan> ClickHouseSession::explain(std::string_view statement,
                                                         const core::Params& params, bool analyze,
                                                         std::uint32_t timeout_secs) {
  if (analyze)
    return core::Error::unsupported(
        "ClickHouse has no EXPLAIN ANALYZE. Use Explain, or check system.query_log after running "
        "the query.");
  // The statement gets a prefix and is sent as one query, so blanks and closing semicolons come
  // off the end: "SELECT 1;; " becomes "SELECT 1".
  std::string_view text = statement;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  const std::string sql = "EXPLAIN json = 1, indexes = 1, description = 1 " + std::string(text);
  // The text limit is SIZE_MAX because a plan cut in the middle would no longer parse as JSON.
  ZV_ASSIGN_OR_RETURN(
      core::QueryResult result,
      run_editor(sql, params, core::kExplainRowLimit, core::clamp_timeout(timeout_secs), SIZE_MAX));
  std::string plan;
  bool first = true;
  // The plan may be spread over several rows, so the first cells are joined with line breaks
  // before parsing. Empty rows and NULL cells add nothing, not even a break.
  for (const core::Row& row : result.rows) {
    if (row.empty()) continue;
    std::optional<std::string> cell = row.front().to_text();
    if (!cell) continue;
    if (!first) plan += "\n";
    plan += *cell;
    first = false;
  }
  // ClickHouse writes PostgreSQL's JSON plan shape: "Plan", "Node Type", "Plans".
  return core::parse_plan(core::ExplainFlavor::postgres, std::move(plan), false);
}

// Holds slot_mu_ from start to finish, so statements and fetches on this session run one after
// another. An unfinished earlier result is given up first, then the statement is sent, and its
// first page is read before the method returns.
core::Result<core::QueryResult> ClickHouseSession::run_editor(std::string_view sql,
                                                              const core::Params& params,
                                                              std::uint32_t row_limit,
                                                              std::uint32_t timeout_secs,
                                                              std::size_t text_limit) {
  std::lock_guard slot(slot_mu_);
  // The old statement may still be sending rows and so occupy the server session that the new one
  // needs. Its stream is dropped first, then the kill waits for the server to stop it. A failed
  // kill is ignored, since the retries below also deal with a busy session.
  if (result_slot_) {
    OpenResult old = std::move(*result_slot_);
    result_slot_.reset();
    old.stream.reset();
    (void)kill(old.query_id, true);
  }
  // Taken after the slot was won and the old statement stopped, so the duration reported leaves
  // out both waits.
  const auto start = Clock::now();
  ZV_ASSIGN_OR_RETURN(auto pairs,
                      core::pair_named_parameters(sql, core::SqlFlavor::clickhouse, params));
  QueryOptions o;
  for (auto& [name, value] : pairs) o.params.push_back({std::move(name), std::move(value)});
  o.session_id = session_id_;
  // Makes the server refuse an expired session instead of quietly starting an empty one; that
  // refusal is the code 372 handled below.
  o.session_check = true;
  o.query_id = core::random_uuid();
  o.max_execution_time = timeout_secs;
  o.readonly = read_only_;
  o.row_json_limit = text_limit;
  // Set before sending, so a cancel finds the id during the first send and the retries too.
  // Parameter pairing has already succeeded by then, so its early return cannot leave an id
  // behind.
  set_running_query(*o.query_id);

  // The work sits in a lambda so that its early error returns still pass through the clean-up
  // after it. Returning from the method directly would leave running_query_ set and the cancel
  // repeats going.
  auto outcome = [&]() -> core::Result<core::QueryResult> {
    std::chrono::milliseconds delay{50};
    core::Result<std::unique_ptr<ResultStream>> sent = client_->send_query(sql, o);
    // Code 373 means the session is still in use by another request, which often passes quickly.
    // The wait doubles from 50 ms: were kBusyRetries 3, it would wait 50, 100 and 200 ms and send
    // four times in all. The options are reused, so the query id known to cancel_running stays
    // right.
    for (int attempt = 1; !sent && sent.error().code == "373"; ++attempt) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
      sent = client_->send_query(sql, o);
      if (attempt >= kBusyRetries) break;
    }
    if (!sent) {
      if (sent.error().code == "372") return reopen_after_expiry();
      return std::move(sent).error();
    }
    std::unique_ptr<ResultStream> stream = std::move(sent).value();
    core::QueryResult result;
    result.command = core::command_word(sql, core::SqlFlavor::clickhouse);
    if (!stream->column_names.empty()) {
      result.columns = column_metas(stream->column_names, stream->column_types);
      // The text limit is stored with the result so that later pages cut long values just as the
      // first one did.
      OpenResult open{std::move(stream), *o.query_id, std::nullopt, std::nullopt, text_limit};
      ZV_ASSIGN_OR_RETURN(auto page, read_page(open, row_limit));
      result.rows = std::move(page.first);
      result.has_more = page.second;
      if (result.has_more) result_slot_ = std::move(open);
    } else {
      // A statement without columns is still read to its end, because an error may arrive after
      // the answer has begun, and written_rows is taken only once reading is over.
      for (;;) {
        ZV_ASSIGN_OR_RETURN(std::optional<core::Row> row, stream->next_cells(SIZE_MAX));
        if (!row) break;
      }
      const auto first = core::first_statement(sql, core::SqlFlavor::clickhouse);
      if (first && first->kind == core::StatementKind::insert)
        result.affected = stream->written_rows;
    }
    return result;
  }();
  // Cleared before the repeats are ended: a repeat that checks from now on finds a different value
  // and stops by itself.
  set_running_query(std::nullopt);
  cancel_repeats_.end();
  if (!outcome) return outcome;
  outcome->duration_ms = ms_since(start);
  return outcome;
}

// Gives the next page as rows. Its clock starts before the lock, so waiting for a running
// statement counts in the duration, unlike in run_editor. As in fetch_page_json, a failed read
// leaves the slot empty.
core::Result<core::RowPage> ClickHouseSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard slot(slot_mu_);
  if (!result_slot_) return core::no_more_rows();
  OpenResult open = std::move(*result_slot_);
  result_slot_.reset();
  ZV_ASSIGN_OR_RETURN(auto page, read_page(open, row_limit));
  if (page.second) result_slot_ = std::move(open);
  core::RowPage out;
  out.rows = std::move(page.first);
  out.has_more = page.second;
  out.duration_ms = ms_since(start);
  return out;
}

// Returns false when no editor statement is running; a parked result does not count, as its id is
// cleared once the first page is read. It must not take slot_mu_, which run_editor holds until the
// statement is over, so the cancel would come too late.
core::Result<bool> ClickHouseSession::cancel_running() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(running_mu_);
    id = running_query_;
  }
  if (!id) return false;
  ZV_TRY(kill(*id, false));
  // The kill may have reached the server before the statement did: it is
  // sent again while the same statement runs.
  cancel_repeats_.start([this, id = *id] {
    {
      std::lock_guard lock(running_mu_);
      // Every editor statement gets a new random id, so the comparison also ends the repeats when
      // another statement has started since. Even a kill sent just after the check names the old
      // id and cannot hit the new statement.
      if (running_query_ != id) return false;
    }
    (void)kill(id, false);
    return true;
  });
  return true;
}

core::Status ClickHouseSession::cancel() {
  ZV_ASSIGN_OR_RETURN(bool sent, cancel_running());
  (void)sent;
  return {};
}

core::Status ClickHouseSession::close() {
  // The statement running is killed and awaited (SYNC answers once the
  // server has stopped it), then the session's connections go.
  std::optional<std::string> id;
  {
    std::lock_guard lock(running_mu_);
    id = running_query_;
  }
  // The id was copied out under the lock, which is released before this request; otherwise the
  // finishing statement would have to wait in set_running_query. The wait is bounded by
  // kCloseKillWait and a failure is ignored, so closing goes on either way.
  if (id) (void)kill(*id, true, kCloseKillWait);
  // An open result's stream waits for its reader once its buffer is full:
  // it is let go first, so that the client's close does not wait for it. A
  // statement or fetch in flight holds the slot and reads its own stream.
  {
    // Only tries the lock, since waiting here could hold up the close for as long as a statement
    // or fetch runs.
    std::unique_lock slot(slot_mu_, std::try_to_lock);
    if (slot.owns_lock()) result_slot_.reset();
  }
  client_->close();
  return {};
}

core::Result<std::vector<core::TreeNode>> ClickHouseSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  // A Catalog is made for each call and borrows the client. It gets the database found at connect,
  // so a USE typed in the editor does not move the tree.
  return Catalog(*client_, info_.database).list_children(parent);
}

core::Result<std::vector<core::TreeNode>> ClickHouseSession::search_objects(std::string_view query,
                                                                            std::uint32_t limit) {
  return Catalog(*client_, info_.database).search(query, limit);
}

// Reads a whole result and hands it to the sink in batches, returning the number of rows. No
// session id is set, so it neither waits for the editor's statement nor sees its USE or SET, and
// it leaves result_slot_ alone.
core::Result<std::uint64_t> ClickHouseSession::run_streaming(
    std::string_view database, std::string_view sql, const core::Params& params,
    core::RowSink& sink, std::optional<std::size_t> text_limit) {
  ZV_ASSIGN_OR_RETURN(auto pairs,
                      core::pair_named_parameters(sql, core::SqlFlavor::clickhouse, params));
  QueryOptions o;
  for (auto& [name, value] : pairs) o.params.push_back({std::move(name), std::move(value)});
  // Empty: the database of the connect, whatever a later USE in the editor chose.
  o.database = database.empty() ? info_.database : std::string(database);
  // Set whatever the profile says, as this path is for reading; writes go through
  // run_batch_source.
  o.readonly = true;
  o.cells_ahead = true;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream, client_->send_query(sql, o));
  const std::vector<core::ColumnMeta> columns =
      column_metas(stream->column_names, stream->column_types);
  const std::size_t limit = text_limit.value_or(SIZE_MAX);
  std::vector<core::Row> batch;
  batch.reserve(kSinkBatchRows);
  std::uint64_t total = 0;
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<core::Row> row, stream->next_cells(limit));
    if (!row) break;
    batch.push_back(std::move(*row));
    if (batch.size() == kSinkBatchRows) {
      total += batch.size();
      ZV_TRY(sink.push_batch(columns, std::move(batch)));
      // A moved-from vector has no promised content, so it is replaced before rows are added
      // again.
      batch = {};
    }
  }
  total += batch.size();
  // Sent even when empty, so that the sink learns the columns of a result without rows. A result
  // of exactly two full batches therefore makes three calls, the last with no rows.
  ZV_TRY(sink.push_batch(columns, std::move(batch)));
  if (stream->replaced_values > 0) sink.replaced_values(stream->replaced_values);
  return total;
}

namespace {

// Keeps every row of a `query`.
class CollectingSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    // The columns come with each batch and are copied once. Because run_streaming also pushes an
    // empty last batch, they are filled for a result without rows too.
    if (this->columns.empty()) this->columns.assign(columns.begin(), columns.end());
    for (auto& r : rows) this->rows.push_back(std::move(r));
    return {};
  }
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
};

// The statements of a vector, drawn as a source would give them.
class VectorSource final : public core::BatchSource {
 public:
  explicit VectorSource(std::vector<core::BatchStatement> batch) : batch_(std::move(batch)) {}
  std::optional<core::Result<core::BatchStatement>> next() override {
    if (at_ == batch_.size()) return std::nullopt;
    // Each statement is moved out, so the source can be walked once. The vector keeps its size,
    // which is why the end test still holds.
    return core::Result<core::BatchStatement>(std::move(batch_[at_++]));
  }

 private:
  std::vector<core::BatchStatement> batch_;
  std::size_t at_ = 0;
};

}  // namespace

// Collects everything in memory and has no row limit; limits.text cuts only long values. Nothing
// is parked, so there is no later page to fetch.
core::Result<core::QueryResult> ClickHouseSession::run_query(std::string_view database,
                                                             std::string_view sql,
                                                             const core::Params& params,
                                                             const core::CellLimits& limits) {
  const auto start = Clock::now();
  CollectingSink sink;
  ZV_ASSIGN_OR_RETURN(std::uint64_t total, run_streaming(database, sql, params, sink, limits.text));
  (void)total;
  core::QueryResult result;
  result.command = core::command_word(sql, core::SqlFlavor::clickhouse);
  result.columns = std::move(sink.columns);
  result.rows = std::move(sink.rows);
  result.duration_ms = ms_since(start);
  return result;
}

core::Status ClickHouseSession::run_stream(std::string_view database, std::string_view sql,
                                           const core::Params& params, core::RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(std::uint64_t total,
                      run_streaming(database, sql, params, sink, std::nullopt));
  (void)total;
  return {};
}

core::Result<std::vector<std::uint64_t>> ClickHouseSession::run_batch(
    std::string_view database, std::vector<core::BatchStatement> batch) {
  VectorSource source(std::move(batch));
  return run_batch_source(database, source);
}

// Sends one write and returns the rows the server reports as written, or 0 when it reports none,
// as with mutations. It does not check read_only_ itself: run_batch_source has done so before
// calling.
core::Result<std::uint64_t> ClickHouseSession::run_write(const std::string& database,
                                                         const core::BatchStatement& statement) {
  ZV_ASSIGN_OR_RETURN(
      auto pairs,
      core::pair_named_parameters(statement.text, core::SqlFlavor::clickhouse, statement.values));
  QueryOptions o;
  for (auto& [name, value] : pairs) o.params.push_back({std::move(name), std::move(value)});
  o.database = database;
  // An INSERT's rows go in the body as its data, however many and long.
  std::optional<std::string> inline_rows = insert_with_inline_rows(statement.text, o.params);
  // The values are now part of the body, so sending them as parameters as well would be a second
  // copy. The clearing has to follow insert_with_inline_rows, which reads them.
  if (inline_rows) o.params.clear();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<ResultStream> stream,
                      client_->send_query(inline_rows ? *inline_rows : statement.text, o));
  // Rows are not expected to matter here, but reading to the end brings out late errors and comes
  // before written_rows is used.
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::optional<JsonRow> row, stream->next_row());
    if (!row) break;
  }
  return stream->written_rows.value_or(0);
}

// Accepts only a single row whose first cell is a number from end to end, so an odd answer becomes
// an error and not a wrong count that would let a write through.
core::Result<std::uint64_t> ClickHouseSession::count_rows(
    const std::string& database, const core::BatchStatement::RowCount& count) {
  ZV_ASSIGN_OR_RETURN(auto pairs, core::pair_named_parameters(
                                      count.text, core::SqlFlavor::clickhouse, count.values));
  QueryOptions o;
  for (auto& [name, value] : pairs) o.params.push_back({std::move(name), std::move(value)});
  o.database = database;
  ZV_ASSIGN_OR_RETURN(auto rows, client_->query_text_rows(count.text, o));
  std::uint64_t n = 0;
  const std::string text = rows.size() == 1 && !rows[0].empty() && rows[0][0] ? *rows[0][0] : "";
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end is compared too: "12abc"
  // parses as 12 but is refused. An empty text, a minus sign and a value too large for 64 bits are
  // refused as well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return core::Error::internal("the server's row count was not a number");
  return n;
}

// Draws and applies statements one at a time, with no transaction around them. An error ends the
// batch, but what was applied before it stays, and the counts gathered so far are not returned;
// the messages therefore say how many statements went through.
core::Result<std::vector<std::uint64_t>> ClickHouseSession::run_batch_source(
    std::string_view database, core::BatchSource& source) {
  if (read_only_) return core::Error::read_only();
  std::vector<std::uint64_t> written_per_statement;
  while (auto item = source.next()) {
    if (!*item) return std::move(*item).error();
    core::BatchStatement statement = std::move(**item);
    const std::string target = database.empty() ? info_.database : std::string(database);
    if (statement.expected_rows && statement.count_first) {
      // Mutations and deletes report no changed rows: the rows they name are
      // counted first, and a stale or missing row stops the batch here.
      ZV_ASSIGN_OR_RETURN(std::uint64_t matched, count_rows(target, *statement.count_first));
      if (matched != *statement.expected_rows) {
        // With nothing applied yet the common mismatch error is enough. It is asked for only when
        // the counts differ, so an error is there to take. Later in the batch, say 1 row expected,
        // 0 matched and 2 statements done, the message must also tell that those 2 remain.
        if (written_per_statement.empty())
          return core::check_expected_rows(statement.expected_rows, matched).error();
        return core::Error::constraint(fmt::format(
            "Expected to change {} row(s) but {} matched, so this change was not sent. {} earlier "
            "statement(s) were applied; reload and check the data.",
            *statement.expected_rows, matched, written_per_statement.size()));
      }
      ZV_TRY(run_write(target, statement));
      // The count taken beforehand is recorded, since run_write would give 0 for a mutation that
      // reports no written rows.
      written_per_statement.push_back(matched);
      continue;
    }
    // A mutation runs in the background and reports no written rows, so a
    // row count asked of it could only fail after it was applied.
    if (statement.expected_rows &&
        core::leading_keyword(statement.text, core::SqlFlavor::clickhouse) == "ALTER")
      return core::Error::invalid_input(
          "A ClickHouse ALTER runs in the background and reports no changed rows, so its row "
          "count cannot be checked; nothing more was sent.");
    // Here the count is known only after the write, so a mismatch can be reported but not
    // prevented. That is why statements with a count_first query are handled apart, above.
    ZV_ASSIGN_OR_RETURN(const std::uint64_t written, run_write(target, statement));
    if (statement.expected_rows && *statement.expected_rows != written)
      // There is no transaction: say what stayed applied.
      return core::Error::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. {} earlier statement(s) and this one were "
          "applied; reload and check the data.",
          *statement.expected_rows, written, written_per_statement.size()));
    written_per_statement.push_back(written);
  }
  return written_per_statement;
}

}  // namespace zv::engines::clickhouse

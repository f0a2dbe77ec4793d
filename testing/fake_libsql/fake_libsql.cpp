/*
 * Answers libSQL pipeline requests over HTTP by running their statements on a SQLite file.
 * Impl::handle checks the token, lets the test's intercept reply first, then takes the stream
 * named by the baton or opens a new one, runs the requests in order and returns a fresh baton. A
 * stream is a SQLite connection, so a transaction can span several pipelines. The mutex guards the
 * stream table and the test's settings, and statements run without it. Errors take two forms: a
 * refused request gets an HTTP error status, while a failed statement is an entry in a 200 reply.
 */
#include "testing/fake_libsql/fake_libsql.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "core/json/json.h"
#include "core/profile/base64.h"
#include "testing/fake_libsql/sqlite_file.h"

namespace zv::testing::fake_libsql {
namespace {

namespace fh = fake_http;
namespace json = core::json;
namespace sf = sqlite_file;
using json::Value;
using Clock = std::chrono::steady_clock;

// The state a client keeps between pipelines. Dropping the last pointer to it closes the
// connection, and SQLite then rolls back a transaction left open.
struct Stream {
  sf::Db db;
  // Texts the client stored under an id ("store_sql"), named by "sql_id".
  std::map<std::int64_t, std::string> stored_sql;
  // Set when the stream goes back into the table, so idle time runs from the end of a pipeline and
  // not from its start.
  Clock::time_point last_used;
};

// Two 64-bit numbers padded to 16 digits each, so the text always has 32. The generator is shared
// by all requests, so call this with the mutex held.
std::string random_hex(std::mt19937_64& rng) { return fmt::format("{:016x}{:016x}", rng(), rng()); }

// Mirrors a server's refusal of a request: the reply's error body.
fh::Reply error_reply(int status, std::string_view message, std::string_view code) {
  std::string body;
  json::Writer(body).begin_object().member("error", message).member("code", code).end_object();
  return fh::Reply::json(status, body);
}

// The database an ATTACH statement names (the first operand, unquoted).
std::string attach_target(std::string_view sql) {
  // The helpers below eat sql from the front; it is a view passed by value, so the caller's text
  // is untouched.
  auto skip_space = [&] {
    while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\t' || sql.front() == '\n' ||
                            sql.front() == '\r'))
      sql.remove_prefix(1);
  };
  // Reads one operand: quoted up to its closing mark, or bare up to a blank or a semicolon. From
  // "'a b.db' AS x" it returns a b.db and leaves " AS x".
  auto word = [&] {
    skip_space();
    if (!sql.empty() &&
        (sql.front() == '\'' || sql.front() == '"' || sql.front() == '`' || sql.front() == '[')) {
      const char close = sql.front() == '[' ? ']' : sql.front();
      const std::size_t end = sql.find(close, 1);
      // The closing mark's index minus one is the length without both marks: in 'ab' it is at 3,
      // so two characters are taken. Without a closing mark the rest of the text is the operand.
      std::string out(sql.substr(1, end == std::string_view::npos ? sql.size() : end - 1));
      sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
      return out;
    }
    std::size_t n = 0;
    while (n < sql.size() && sql[n] != ' ' && sql[n] != '\t' && sql[n] != '\n' && sql[n] != ';')
      ++n;
    std::string out(sql.substr(0, n));
    sql.remove_prefix(n);
    return out;
  };
  // Finds the first place where is_attach accepts the remaining text and steps over the six
  // letters of the keyword. Setting bit 0x20 lower-cases a letter, a cheap test that spares most
  // calls. If nothing is found the view becomes empty, and so does the name.
  const std::size_t at = [&] {
    for (std::size_t i = 0; i + 6 <= sql.size(); ++i)
      if ((sql[i] | 0x20) == 'a' && sf::is_attach(sql.substr(i))) return i + 6;
    return sql.size();
  }();
  sql.remove_prefix(at);
  std::string first = word();
  std::string upper = first;
  // Clearing bit 0x20 turns d (0x64) into D (0x44). It garbles characters that are not letters,
  // which does no harm because this copy is used only for the comparison.
  for (char& c : upper) c = static_cast<char>(c & ~0x20);
  if (upper == "DATABASE") first = word();
  return first;
}

// sqld refuses ATTACH for the whole pipeline, in its own error body (no
// code), unless the named namespace allows it; no namespace here does.
fh::Reply attach_refused(std::string_view sql) {
  std::string body;
  json::Writer(body)
      .begin_object()
      .member("error", fmt::format("Not authorized to execute query: Namespace `{}` doesn't allow "
                                   "attach",
                                   attach_target(sql)))
      .end_object();
  return fh::Reply::json(401, body);
}

// The ATTACH statement a request would run, if any: sqld checks a request's
// statements before it runs any of them.
std::optional<std::string> attach_in(const Value& r, const std::string& type,
                                     const std::map<std::int64_t, std::string>& stored,
                                     sqlite3* db) {
  // Finds a statement's text the way run_stmt does, direct text before a stored one. An unknown id
  // gives nothing here and is left for run_stmt to report.
  auto stmt_text = [&](const Value* stmt) -> std::optional<std::string> {
    if (stmt == nullptr) return std::nullopt;
    if (const Value* sql = stmt->find("sql"); sql && sql->is_string()) return sql->as_string();
    if (const Value* id = stmt->find("sql_id"); id && id->is_integer()) {
      auto it = stored.find(id->as_int64());
      if (it != stored.end()) return it->second;
    }
    return std::nullopt;
  };
  if (type == "execute") {
    auto text = stmt_text(r.find("stmt"));
    if (text && sf::is_attach(*text)) return text;
  } else if (type == "batch") {
    // All steps are looked at, whatever their conditions say, so an ATTACH in a step that would be
    // skipped is refused too.
    const Value* batch = r.find("batch");
    const Value* steps = batch ? batch->find("steps") : nullptr;
    if (steps && steps->is_array())
      for (const Value& step : steps->items()) {
        auto text = stmt_text(step.find("stmt"));
        if (text && sf::is_attach(*text)) return text;
      }
  } else if (type == "sequence") {
    if (const Value* sql = r.find("sql"); sql && sql->is_string()) {
      // A sequence is one text with possibly many statements, so it has to be searched for ATTACH
      // anywhere in it, not just at its start.
      auto found = sf::attach_statements(db, sql->as_string());
      if (!found.empty()) return found.front();
    }
  }
  return std::nullopt;
}

void write_value(json::Writer& w, const sf::Value& v) {
  w.begin_object();
  switch (v.kind) {
    case sf::Value::Kind::null:
      w.member("type", "null");
      break;
    case sf::Value::Kind::integer:
      // Sent as decimal text because many JSON readers hold numbers as doubles: 9007199254740993
      // would arrive as 9007199254740992.
      w.member("type", "integer").member("value", std::to_string(v.integer));
      break;
    case sf::Value::Kind::real:
      // Unlike integers, a real is a bare JSON number. The client test expects an infinity to
      // reach the client as null.
      w.member("type", "float").key("value").float64(v.real);
      break;
    case sf::Value::Kind::text:
      w.member("type", "text").member("value", v.bytes);
      break;
    case sf::Value::Kind::blob:
      // Blobs travel under their own member name, base64, and not under value; read_args expects
      // the same.
      w.member("type", "blob").member("base64", core::base64_encode(v.bytes));
      break;
  }
  w.end_object();
}

// The statement's arguments, or an error text.
std::optional<std::string> read_args(const Value& stmt, std::vector<sf::Value>& out) {
  // The reverse of write_value. An empty result means success, also when the statement has no
  // arguments. After an error the list may be partly filled, and run_stmt then does not use it.
  const Value* args = stmt.find("args");
  if (args == nullptr) return std::nullopt;
  if (!args->is_array()) return "args must be an array";
  for (const Value& a : args->items()) {
    const Value* type = a.find("type");
    if (type == nullptr || !type->is_string()) return "argument without type";
    const Value* value = a.find("value");
    const std::string& t = type->as_string();
    sf::Value v;
    if (t == "null") {
    } else if (t == "integer" && value && value->is_string()) {
      v.kind = sf::Value::Kind::integer;
      const std::string& text = value->as_string();
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v.integer);
      // The whole text must be a number in range, so "12x" is refused instead of being bound as
      // 12.
      if (ec != std::errc() || ptr != text.data() + text.size()) return "invalid integer argument";
    } else if (t == "float" && value && value->is_number()) {
      v.kind = sf::Value::Kind::real;
      v.real = value->as_double();
    } else if (t == "text" && value && value->is_string()) {
      v.kind = sf::Value::Kind::text;
      v.bytes = value->as_string();
    } else if (t == "blob") {
      const Value* b = a.find("base64");
      auto bytes = b && b->is_string() ? core::base64_decode(b->as_string()) : std::nullopt;
      if (!bytes) return "blob argument without valid base64";
      v.kind = sf::Value::Kind::blob;
      v.bytes = std::move(*bytes);
    } else {
      return "unsupported argument type " + t;
    }
    out.push_back(std::move(v));
  }
  // An empty list of named arguments is accepted; one with entries is refused, so that no value is
  // silently left unbound.
  if (const Value* named = stmt.find("named_args");
      named && named->is_array() && !named->items().empty())
    return "named arguments are not supported";
  return std::nullopt;
}

// One statement: writes the StmtResult or the error into `w` (as the value
// of "result" or of "error"); returns false on error.
bool run_stmt(Stream& stream, const Value& stmt, std::string& result_json,
              std::string& error_json) {
  sqlite3* db = stream.db.get();
  // Fills exactly one of the two output strings. Direct text wins over sql_id when a statement has
  // both.
  const Value* sql = stmt.find("sql");
  std::vector<sf::Value> args;
  std::optional<std::string> bad;
  std::string text;
  if (sql != nullptr && sql->is_string()) {
    text = sql->as_string();
  } else if (const Value* id = stmt.find("sql_id"); id && id->is_integer()) {
    auto it = stream.stored_sql.find(id->as_int64());
    if (it == stream.stored_sql.end())
      bad = "no stored sql with that sql_id";
    else
      text = it->second;
  } else {
    bad = "stmt without sql";
  }
  if (!bad) bad = read_args(stmt, args);
  sf::Outcome o;
  // Runs only if both text and arguments were readable, so a malformed request never reaches the
  // database.
  if (!bad) o = sf::run(db, text, args);
  if (bad || !o.ok) {
    json::Writer w(error_json);
    // The code tells the two kinds of failure apart: PROTOCOL for a statement that could not be
    // read, the outcome's own code for one that failed to run.
    w.begin_object()
        .member("message", bad ? *bad : o.error)
        .member("code", bad ? "PROTOCOL" : o.code)
        .end_object();
    return false;
  }
  const Value* want = stmt.find("want_rows");
  // Rows are wanted unless the client sends an explicit false. Even then the statement has run,
  // and its columns and change count are still reported.
  const bool want_rows = want == nullptr || !want->is_bool() || want->as_bool();
  json::Writer w(result_json);
  w.begin_object().key("cols").begin_array();
  for (const auto& c : o.columns) {
    w.begin_object().member("name", c.name).key("decltype");
    if (c.declared_type)
      w.string(*c.declared_type);
    else
      w.null();
    w.end_object();
  }
  w.end_array().key("rows").begin_array();
  if (want_rows)
    for (const auto& row : o.rows) {
      w.begin_array();
      for (const auto& v : row) write_value(w, v);
      w.end_array();
    }
  w.end_array().member_u64("affected_row_count", static_cast<std::uint64_t>(o.changes));
  w.key("last_insert_rowid");
  // A read-only statement inserts nothing, so it reports null rather than the connection's row id
  // from some earlier insert. The id is text for the same reason as integer values.
  if (o.read_only)
    w.null();
  else
    w.string(std::to_string(o.last_rowid));
  // These statistics are not measured; the zeros keep the members present for clients that read
  // them.
  w.member_u64("rows_read", 0).member_u64("rows_written", 0).key("query_duration_ms").float64(0);
  w.end_object();
  return true;
}

// Decides whether a batch step runs, from the outcomes of the steps before it. A step without a
// condition always runs, and nested conditions are evaluated by recursion.
bool condition_holds(const Value* cond, const std::vector<int>& outcome, sqlite3* db) {
  if (cond == nullptr || cond->is_null()) return true;
  const Value* type = cond->find("type");
  const std::string t = type && type->is_string() ? type->as_string() : "";
  auto step_state = [&]() {
    const Value* s = cond->find("step");
    if (s == nullptr || !s->is_integer()) return 0;
    const auto i = static_cast<std::size_t>(s->as_uint64());
    // A step that was skipped, or whose index is not yet in the list, counts as 0. It is then
    // neither ok nor error, so both tests are false for it.
    return i < outcome.size() ? outcome[i] : 0;
  };
  if (t == "ok") return step_state() == 1;
  if (t == "error") return step_state() == -1;
  if (t == "not") return !condition_holds(cond->find("cond"), outcome, db);
  // Asked at the moment the step is reached, so it sees a BEGIN or COMMIT run by an earlier step
  // of the same batch.
  if (t == "is_autocommit") return sqlite3_get_autocommit(db) != 0;
  if (t == "and" || t == "or") {
    const Value* conds = cond->find("conds");
    const bool want_all = t == "and";
    if (conds == nullptr) return want_all;
    // Stops at the first condition that settles the answer. With an empty list "and" holds and
    // "or" does not.
    for (const Value& c : conds->items()) {
      const bool h = condition_holds(&c, outcome, db);
      if (want_all && !h) return false;
      if (!want_all && h) return true;
    }
    return want_all;
  }
  // An unknown type does not hold, so its step is skipped.
  return false;
}

void run_batch(Stream& stream, const Value& batch, json::Writer& w) {
  sqlite3* db = stream.db.get();
  const Value* steps = batch.find("steps");
  // Both lists get one entry per step, so clients can match them by index. If step 0 succeeds,
  // step 1 fails and step 2 requires step 1 to be ok, the outcomes are 1, -1, 0, the results are
  // r0, null, null and the errors null, e1, null.
  std::vector<std::string> results, errors;
  std::vector<int> outcome;  // 1 ok, -1 error, 0 not run
  if (steps)
    for (const Value& step : steps->items()) {
      std::string r, e;
      int state = 0;
      // A failed step does not end the batch. What follows runs or not by its own condition, which
      // is how a batch can commit on success and roll back otherwise.
      if (condition_holds(step.find("condition"), outcome, db)) {
        const Value* stmt = step.find("stmt");
        state = stmt && run_stmt(stream, *stmt, r, e) ? 1 : -1;
      }
      outcome.push_back(state);
      results.push_back(state == 1 ? r : "null");
      errors.push_back(state == -1 ? e : "null");
    }
  w.begin_object()
      .member("type", "batch")
      .key("result")
      .begin_object()
      .key("step_results")
      .begin_array();
  // The entries are finished JSON, so they are inserted raw; writing them as strings would quote
  // them again.
  for (const auto& r : results) w.raw(r);
  w.end_array().key("step_errors").begin_array();
  for (const auto& e : errors) w.raw(e);
  w.end_array().end_object().end_object();
}

}  // namespace

// Interrupts the statements of a pipeline once its client hangs up, and
// counts the pipelines running, for a scope.
class HangUpWatch {
 public:
  // Keeps a pointer into the request and a reference to the counter, so both must outlive this
  // object, and the connection must stay open until it is destroyed.
  HangUpWatch(sqlite3* db, const fh::Request& req, std::atomic<std::size_t>& running)
      : db_(db), running_(running) {
    ++running_;
    // SQLite calls the handler about every 10,000 virtual machine steps and interrupts the
    // statement when it returns non-zero. A C callback cannot capture, so the function to ask is
    // passed through the void pointer.
    if (req.hung_up)
      sqlite3_progress_handler(
          db_, 10'000,
          [](void* r) -> int { return (*static_cast<const std::function<bool()>*>(r))() ? 1 : 0; },
          const_cast<std::function<bool()>*>(&req.hung_up));
  }
  ~HangUpWatch() {
    // The connection may go back into the table and outlive the request, so the handler must be
    // removed or it would call through a dangling pointer.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    --running_;
  }
  // A copy would lower the counter a second time and remove the handler too early.
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  sqlite3* db_;
  std::atomic<std::size_t>& running_;
};

struct FakeLibsql::Impl {
  Config config;
  std::atomic<std::size_t> running{0};
  std::unique_ptr<fh::Server> server;
  mutable std::mutex mu;
  std::mt19937_64 rng{std::random_device{}()};
  // Holds idle streams only; handle takes a stream out while it runs.
  std::map<std::string, std::shared_ptr<Stream>> streams;  // by current baton
  std::optional<std::string> reply_base_url;
  std::function<std::optional<fh::Reply>(const fh::Request&)> intercept;
  bool drop_baton = false;
  std::vector<std::string> pipelines;

  // Call with the mutex held. There is no timer: idle streams are dropped when a pipeline arrives,
  // and until then they stay open and are counted by open_streams.
  void expire(Clock::time_point now) {
    std::erase_if(streams,
                  [&](const auto& s) { return now - s.second->last_used > config.stream_idle; });
  }

  fh::Reply handle(const fh::Request& req) {
    std::function<std::optional<fh::Reply>(const fh::Request&)> hook;
    {
      std::lock_guard lock(mu);
      // Recorded before any check, so pipelines() also lists requests with a wrong token or an
      // unreadable body.
      pipelines.push_back(req.body);
      // Copied under the lock and called outside it, so a hook may itself use the setters without
      // a deadlock.
      hook = intercept;
    }
    // With an empty token in the configuration, requests are accepted without the header.
    if (!config.token.empty() && req.header("Authorization") != "Bearer " + config.token)
      return error_reply(401, "Unauthorized: the auth token is missing or invalid", "AUTH_FAILED");
    // Runs before the baton is looked up, so an intercepted request leaves its stream in the table
    // and the client can use the same baton again.
    if (hook)
      if (auto r = hook(req)) return *r;
    auto parsed = json::parse(req.body);
    if (!parsed || !parsed->is_object())
      return error_reply(400, "the request body is not a pipeline", "PROTOCOL");
    const Value* baton = parsed->find("baton");
    const Value* requests = parsed->find("requests");
    if (requests == nullptr || !requests->is_array())
      return error_reply(400, "the pipeline has no requests", "PROTOCOL");

    // Clients run side by side: the lock guards the table of streams only. A
    // stream in use is out of the table, so its baton cannot be used twice.
    std::shared_ptr<Stream> stream;
    if (baton && baton->is_string()) {
      std::lock_guard lock(mu);
      // Done before the lookup, so a baton that has passed the idle limit is refused even if no
      // other request came in between.
      expire(Clock::now());
      auto it = streams.find(baton->as_string());
      if (it == streams.end())
        return error_reply(400, "the stream has expired or its baton is invalid", "STREAM_EXPIRED");
      stream = it->second;
      streams.erase(it);
    } else {
      {
        std::lock_guard lock(mu);
        expire(Clock::now());
      }
      std::string error;
      // Without a baton each pipeline gets its own connection, and with it its own transaction
      // state.
      stream = std::make_shared<Stream>();
      stream->db = sf::open(config.db_file, &error);
      if (!stream->db) return error_reply(500, "could not open the database: " + error, "INTERNAL");
    }
    // A statement whose client has gone is interrupted, as the server drops
    // the work of a request whose connection closed.
    const HangUpWatch watch(stream->db.get(), req, running);
    bool closed = false;
    std::string body;
    json::Writer w(body);
    std::string results;
    json::Writer rw(results);
    rw.begin_array();
    for (const Value& r : requests->items()) {
      const Value* type = r.find("type");
      const std::string t = type && type->is_string() ? type->as_string() : "";
      // Requests after a close are not run, but each still gets an entry, so results keep matching
      // the requests by index.
      if (closed) {
        rw.raw(
            R"({"type":"error","error":{"message":"the stream is closed","code":"STREAM_CLOSED"}})");
        continue;
      }
      // Checked just before each request, so earlier ones in this pipeline have already run.
      // Returning here answers for all of them with one error and drops the stream, since its
      // baton was taken out above.
      if (auto attach = attach_in(r, t, stream->stored_sql, stream->db.get()))
        return attach_refused(*attach);
      if (t == "execute" && r.find("stmt")) {
        std::string res, err;
        if (run_stmt(*stream, *r.find("stmt"), res, err))
          rw.raw(R"({"type":"ok","response":{"type":"execute","result":)" + res + "}}");
        else
          rw.raw(R"({"type":"error","error":)" + err + "}");
      } else if (t == "batch" && r.find("batch")) {
        std::string b;
        json::Writer bw(b);
        run_batch(*stream, *r.find("batch"), bw);
        rw.raw(R"({"type":"ok","response":)" + b + "}");
      } else if (t == "get_autocommit") {
        rw.raw(std::string(R"({"type":"ok","response":{"type":"get_autocommit","is_autocommit":)") +
               (sqlite3_get_autocommit(stream->db.get()) ? "true" : "false") + "}}");
      } else if (t == "store_sql" && r.find("sql_id") && r.find("sql_id")->is_integer() &&
                 r.find("sql") && r.find("sql")->is_string()) {
        // Stored texts belong to the stream, so an id remains valid in later pipelines that follow
        // the baton. Storing under a used id replaces the text.
        stream->stored_sql[r.find("sql_id")->as_int64()] = r.find("sql")->as_string();
        rw.raw(R"({"type":"ok","response":{"type":"store_sql"}})");
      } else if (t == "close_sql" && r.find("sql_id") && r.find("sql_id")->is_integer()) {
        stream->stored_sql.erase(r.find("sql_id")->as_int64());
        rw.raw(R"({"type":"ok","response":{"type":"close_sql"}})");
      } else if (t == "close") {
        // Only marks the stream; the connection closes when the last pointer goes at the end of
        // this call.
        closed = true;
        rw.raw(R"({"type":"ok","response":{"type":"close"}})");
      } else if (t == "sequence" && r.find("sql")) {
        char* msg = nullptr;
        const Value* sql = r.find("sql");
        // sqlite3_exec runs the statements one after another and stops at the first error, leaving
        // the effects of those before it. The message stays null when sql is not a string, hence
        // the default text below.
        if (sql->is_string() && sqlite3_exec(stream->db.get(), sql->as_string().c_str(), nullptr,
                                             nullptr, &msg) == SQLITE_OK) {
          rw.raw(R"({"type":"ok","response":{"type":"sequence"}})");
        } else {
          std::string e;
          json::Writer(e)
              .begin_object()
              .member("message", msg ? msg : "sequence failed")
              .member("code", "SQLITE_ERROR")
              .end_object();
          rw.raw(R"({"type":"error","error":)" + e + "}");
        }
        // Freed only after the message has been copied into the reply; a null pointer is allowed.
        sqlite3_free(msg);
      } else {
        std::string e;
        json::Writer(e)
            .begin_object()
            .member("message", "unsupported request type " + t)
            .member("code", "PROTOCOL")
            .end_object();
        rw.raw(R"({"type":"error","error":)" + e + "}");
      }
    }
    rw.end_array();
    std::lock_guard lock(mu);
    // The order matters: for a closed stream the exchange is not evaluated, so a pending
    // drop_next_baton waits for a pipeline that would have returned a baton.
    const bool keep = !closed && !std::exchange(drop_baton, false);
    w.begin_object().key("baton");
    if (keep) {
      // Each pipeline gets a new baton and the used one is already out of the table, so a client
      // must always continue with the latest.
      std::string next = random_hex(rng);
      stream->last_used = Clock::now();
      streams[next] = stream;
      w.string(next);
    } else {
      w.null();
    }
    w.key("base_url");
    if (reply_base_url)
      w.string(*reply_base_url);
    else
      w.null();
    // The results were built in their own string because the baton, which comes first in the
    // reply, is decided after they have run.
    w.key("results").raw(results).end_object();
    return fh::Reply::json(200, body);
  }
};

std::unique_ptr<FakeLibsql> FakeLibsql::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  {
    std::string e;
    // A trial open, closed again at once, so that a bad path is reported here and not by the first
    // pipeline.
    if (!sf::open(impl->config.db_file, &e)) {
      if (error) *error = "cannot open " + impl->config.db_file + ": " + e;
      return nullptr;
    }
  }
  fh::Options o;
  o.cert_file = impl->config.cert_file;
  o.key_file = impl->config.key_file;
  o.gzip_answers = impl->config.gzip_answers;
  impl->server = fh::Server::start(o, error);
  if (!impl->server) return nullptr;
  // The handlers keep this plain pointer. It stays valid when the unique_ptr is moved into the
  // FakeLibsql below, because the Impl itself does not move.
  Impl* raw = impl.get();
  impl->server->route("POST", "/v3/pipeline",
                      [raw](const fh::Request& r) { return raw->handle(r); });
  impl->server->route("POST", "/v2/pipeline",
                      [raw](const fh::Request& r) { return raw->handle(r); });
  // The version probe of clients that speak several protocol versions.
  impl->server->route("GET", "/v3", [](const fh::Request&) { return fh::Reply::text(200, ""); });
  return std::unique_ptr<FakeLibsql>(new FakeLibsql(std::move(impl)));
}

FakeLibsql::FakeLibsql(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeLibsql::~FakeLibsql() {
  // The server goes first because its handlers use Impl through a plain pointer. Left to the
  // members' own order, the mutex and the streams, declared after the server, would be destroyed
  // before it.
  impl_->server.reset();
  std::lock_guard lock(impl_->mu);
  impl_->streams.clear();
}

std::uint16_t FakeLibsql::port() const { return impl_->server->port(); }
std::string FakeLibsql::base_url() const { return impl_->server->base_url(); }
fh::Server& FakeLibsql::http() { return *impl_->server; }

void FakeLibsql::set_reply_base_url(std::optional<std::string> url) {
  // Applies to all later replies until changed; nullopt makes base_url null again.
  std::lock_guard lock(impl_->mu);
  impl_->reply_base_url = std::move(url);
}

void FakeLibsql::set_intercept(std::function<std::optional<fh::Reply>(const fh::Request&)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->intercept = std::move(f);
}

void FakeLibsql::drop_next_baton() {
  // Affects one reply: the next stream that would be kept is dropped, and its client gets a null
  // baton.
  std::lock_guard lock(impl_->mu);
  impl_->drop_baton = true;
}

// Reads the atomic counter without the mutex. It counts pipelines that have their stream and are
// running, not requests refused earlier.
std::size_t FakeLibsql::running_pipelines() const { return impl_->running.load(); }

std::size_t FakeLibsql::open_streams() const {
  // Counts idle streams; one whose pipeline is running is out of the table and not included.
  std::lock_guard lock(impl_->mu);
  return impl_->streams.size();
}

std::vector<std::string> FakeLibsql::pipelines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pipelines;
}

}  // namespace zv::testing::fake_libsql

/*
 * Builds the JSON requests for D1 and turns each HTTP reply into statement results, database
 * entries or a typed error. Replies to both the listing and the SQL calls go through
 * d1_interpret_reply, which reads the envelope strictly and picks the error kind, so the two calls
 * report failures alike. SQL travels as one statement object or as a batch array through
 * D1Transport::raw, which checks the shape of every entry before d1_statement_result or changes_of
 * reads it. The transport keeps only its endpoint and database URL between calls.
 */
#include "engines/sqlite_http/d1.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/json/read.h"
#include "core/text.h"
#include "engines/sqlite/errors.h"

namespace zv::engines::sqlite_http {
namespace {

namespace json = core::json;
using json::Value;

// Attached to every auth error that d1_interpret_reply makes. The tests spell this text out again
// word for word, so a change here needs the same change there.
constexpr std::string_view kTokenAdvice =
    "Check the API token: it needs the D1 Edit (or Read) permission on this account. The saved "
    "token was not changed.";

// Returns a view into the caller's text, which has to outlive it. Text of nothing but white space
// gives an empty view, which is how a blank token is recognised.
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Every message of this file is made here, so none carries more of the
// peer's text than the cap.
core::Error bare(core::ErrorKind kind, std::string_view message) {
  core::Error e = core::Error::make(kind, core::message_excerpt(message, kMaxPeerTextChars));
  // An action that make() may have filled in is dropped here, so a caller with advice of its own
  // must set it after this call, not before.
  e.action.reset();
  return e;
}

// Appends s to out in the form encoding of a query string: "a&b c" becomes "a%26b+c". Unescaped,
// the & would end the name and start another parameter.
void form_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15; a signed byte above 127
  // would index kHex with a negative number.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The envelope's error list and result; nullopt when it is not readable.
struct Envelope {
  // Code and message of the first entry in the list. Later entries still have to be well formed,
  // but their text is dropped.
  std::optional<std::pair<std::int64_t, std::string>> first_error;
  // Points into the Value given to read_envelope, so it is good only while that Value lives. Null
  // both when the key is absent and when its value is JSON null.
  const Value* result = nullptr;
};

// Strict about the two keys it knows: a repeated one, or "errors" that is not a list, makes the
// whole envelope unreadable. Other keys are ignored, and a missing "errors" only leaves
// first_error empty.
std::optional<Envelope> read_envelope(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  Envelope env;
  bool seen_errors = false, seen_result = false;
  for (const json::Member& m : v.members()) {
    if (m.key == "errors") {
      if (seen_errors || !m.value.is_array()) return std::nullopt;
      seen_errors = true;
      for (const Value& e : m.value.items()) {
        std::int64_t code = 0;
        std::optional<std::string> message;
        if (!e.is_object()) return std::nullopt;
        bool seen_code = false;
        for (const json::Member& f : e.members()) {
          if (f.key == "code") {
            if (seen_code) return std::nullopt;
            seen_code = true;
            // The code may arrive as either integer type. An unsigned one above INT64_MAX is
            // refused, since the cast would turn it into a different number. An entry without a
            // code keeps 0.
            if (f.value.type() == json::Type::int64)
              code = f.value.as_int64();
            else if (f.value.type() == json::Type::uint64 && f.value.as_uint64() <= INT64_MAX)
              code = static_cast<std::int64_t>(f.value.as_uint64());
            else
              return std::nullopt;
          } else if (f.key == "message") {
            if (message || !f.value.is_string()) return std::nullopt;
            message = f.value.as_string();
          }
        }
        if (!message) return std::nullopt;
        if (!env.first_error) env.first_error = std::make_pair(code, std::move(*message));
      }
    } else if (m.key == "result") {
      if (seen_result) return std::nullopt;
      seen_result = true;
      // JSON null is left as nullptr, so a 200 reply with "result": null is handled as a failure
      // and not as an empty success.
      if (!m.value.is_null()) env.result = &m.value;
    }
  }
  return env;
}

// Removes the prefix as often as it is repeated at the front: "D1_ERROR: D1_ERROR: gone" gives
// "gone", while "x D1_ERROR: y" stays as it is. The copy is made before the view's backing string
// goes away.
std::string strip_d1_prefix(std::string message) {
  constexpr std::string_view kPrefix = "D1_ERROR: ";
  std::string_view s = message;
  while (s.starts_with(kPrefix)) s.remove_prefix(kPrefix.size());
  return std::string(s);
}

// A `changes` that is not a plain non-negative integer makes the result unreadable.
bool readable_raw_result(const Value& raw) {
  if (!raw.is_object()) return false;
  const Value* meta = raw.find("meta");
  if (meta != nullptr && !meta->is_null()) {
    if (!meta->is_object()) return false;
    const Value* changes = meta->find("changes");
    if (changes != nullptr && !changes->is_null() && changes->type() != json::Type::uint64)
      return false;
  }
  const Value* results = raw.find("results");
  if (results != nullptr && !results->is_null()) {
    if (!results->is_object()) return false;
    const Value* cols = results->find("columns");
    if (cols != nullptr && !cols->is_array()) return false;
    if (cols != nullptr)
      for (const Value& c : cols->items())
        if (!c.is_string()) return false;
    const Value* rows = results->find("rows");
    if (rows != nullptr && !rows->is_array()) return false;
    if (rows != nullptr)
      for (const Value& r : rows->items())
        if (!r.is_array()) return false;
  }
  return true;
}

// Gives 0 when the count is absent or null. A statement that changed nothing and one that reported
// no count therefore look the same to the caller.
std::uint64_t changes_of(const Value& raw) {
  const Value* meta = raw.find("meta");
  if (meta == nullptr || !meta->is_object()) return 0;
  const Value* changes = meta->find("changes");
  return changes != nullptr && changes->type() == json::Type::uint64 ? changes->as_uint64() : 0;
}

// Writes the value back as JSON text, the fallback for arrays and objects that have no SQLite
// counterpart.
std::string compact(const Value& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

// Maps a JSON cell to a SQLite value. JSON has no blob and no separate integer and real types, so
// the choice rests on the parsed type: true becomes the integer 1, and an object becomes its JSON
// text.
StoredValue d1_value(const Value& v) {
  switch (v.type()) {
    case json::Type::null:
      return StoredValue::null();
    case json::Type::boolean:
      return StoredValue::of_integer(v.as_bool() ? 1 : 0);
    case json::Type::uint64:
      // An unsigned number above INT64_MAX does not fit a SQLite integer, so it becomes a real,
      // which may lose its low digits.
      if (v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return StoredValue::of_integer(static_cast<std::int64_t>(v.as_uint64()));
      return StoredValue::of_real(static_cast<double>(v.as_uint64()));
    case json::Type::int64:
      return StoredValue::of_integer(v.as_int64());
    case json::Type::float64:
      return StoredValue::of_real(v.as_double());
    case json::Type::string:
      return StoredValue::of_text(v.as_string());
    // A blob arrives as a list of byte numbers. [1,255] gives a blob of two bytes and [] an empty
    // blob, but one item outside 0 to 255, as in [1,256] or [-1], turns the whole list into the
    // text "[1,256]" or "[-1]".
    case json::Type::array: {
      std::string bytes;
      bytes.reserve(v.items().size());
      for (const Value& item : v.items()) {
        if (item.type() != json::Type::uint64 || item.as_uint64() > 255)
          return StoredValue::of_text(compact(v));
        bytes += static_cast<char>(item.as_uint64());
      }
      return StoredValue::of_blob(std::move(bytes));
    }
    case json::Type::object:
      return StoredValue::of_text(compact(v));
  }
  return StoredValue::null();
}

// Tells whether a number may have lost digits on its way through a double. The limit is 2^53 - 1:
// 9007199254740991 is exact, but 9007199254740993 arrives as 9007199254740992, which is over the
// limit and is reported.
bool rounded_number(const Value& v) {
  constexpr double kSafe = 9007199254740991.0;
  switch (v.type()) {
    case json::Type::uint64:
      return static_cast<double>(v.as_uint64()) > kSafe;
    case json::Type::int64:
      return std::fabs(static_cast<double>(v.as_int64())) > kSafe;
    case json::Type::float64: {
      const double d = v.as_double();
      // Only whole numbers count, so 0.1 is not reported while 1e20 is. Infinity and NaN are ruled
      // out first, as infinity would pass the other two tests.
      return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) > kSafe;
    }
    default:
      return false;
  }
}

// Writes one {"sql": ..., "params": [...]} object, either as the whole body or as an element of an
// open batch array. Parameters go out as strings or null, never as numbers, so SQL that needs a
// number has to cast.
void statement_body(json::Writer& w, std::string_view sql, const Params& params) {
  w.begin_object().member("sql", sql).key("params").begin_array();
  for (const auto& p : params) {
    if (p)
      w.string(*p);
    else
      w.null();
  }
  w.end_array().end_object();
}

}  // namespace

core::Result<std::string> d1_account_url(const HttpEndpoint& endpoint,
                                         std::string_view account_id) {
  // Spaces around a pasted ID are dropped. Since what remains must be 32 hex digits, it can go
  // into the URL path without escaping.
  const std::string_view id = trim(account_id);
  bool ok = id.size() == 32;
  for (char c : id)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok)
    return bare(core::ErrorKind::invalid_input,
                "Enter the Cloudflare account ID (32 hexadecimal characters).");
  return fmt::format("{}/client/v4/accounts/{}/d1/database", endpoint.base_url, id);
}

// Success needs three things at once: a readable envelope, a 2xx status and a result that is not
// null. Everything else falls through to the error mapping, including a 200 with a null result.
core::Result<Value> d1_interpret_reply(const HttpReply& reply) {
  const std::optional<Envelope> env = read_envelope(reply.json);
  if (env && reply.status >= 200 && reply.status <= 299 && env->result != nullptr) {
    if (!env->result->is_array())
      return bare(core::ErrorKind::network, "Cloudflare sent a result that is not a list.");
    return *env->result;
  }
  std::string message;
  std::optional<std::int64_t> code;
  // An answer that is no Cloudflare envelope (a proxy's page, noise) is not
  // the server's message: the sentence is ours, the text goes to the detail.
  std::optional<std::string> unread;
  if (env && env->first_error) {
    message = strip_d1_prefix(env->first_error->second);
    code = env->first_error->first;
  } else {
    message = fmt::format("Cloudflare answered HTTP {}.", reply.status);
    if (const std::string_view text = trim(reply.text); !text.empty())
      unread = core::message_excerpt(text, kMaxPeerTextChars);
  }
  core::ErrorKind kind;
  std::optional<std::string> action;
  // Status and code are looked at before the message text, and auth before the rest. A 400
  // carrying code 10000 is thus an auth error, and a 400 carrying 7404 is not_found, whatever
  // their messages say.
  if (reply.status == 401 || reply.status == 403 || (code && *code == 10000)) {
    kind = core::ErrorKind::auth;
    action = std::string(kTokenAdvice);
  } else if (reply.status == 404 || (code && *code == 7404)) {
    kind = core::ErrorKind::not_found;
    action = "Check the account ID and the database ID or name.";
  } else if (reply.status == 429) {
    kind = core::ErrorKind::server;
    action = "Cloudflare is limiting the request rate. Wait a moment and try again.";
  } else if (!env || !env->first_error) {
    // A server's own failure (5xx) stays one; anything else is a broken peer.
    kind = reply.status >= 500 ? core::ErrorKind::server : core::ErrorKind::network;
    if (kind == core::ErrorKind::network) {
      if (auto a = core::default_action(kind)) action = std::string(*a);
    }
  } else {
    // Only a message from the server's own error list gets here, so it can be read as SQLite text.
    // It was stripped of its prefix above; "no such table: x" comes out as not_found.
    auto [k, advice] = sqlite::classify_sqlite_error(message);
    kind = k;
    action = advice;
  }
  core::Error e = bare(kind, message);
  // Set after bare(), which clears the action.
  e.action = action;
  e.detail = unread;
  if (code) e.code = std::to_string(*code);
  return e;
}

// Collects the pages in order. A failed page returns its error and discards what earlier pages
// gave, so a caller does not mistake part of the list for all of it.
core::Result<std::vector<D1Database>> d1_list_databases(const HttpEndpoint& endpoint,
                                                        std::string_view account_id,
                                                        const std::optional<std::string>& name,
                                                        std::chrono::milliseconds page_limit) {
  if (!endpoint.token || trim(*endpoint.token).empty()) {
    core::Error e = bare(core::ErrorKind::auth, "Enter a Cloudflare API token.");
    e.action = "Create one in the Cloudflare dashboard with the D1 Edit (or Read) permission.";
    return e;
  }
  ZV_ASSIGN_OR_RETURN(const std::string account, d1_account_url(endpoint, account_id));
  std::vector<D1Database> out;
  for (int page = 1; page <= 20; ++page) {
    std::string url = account + "?per_page=100&page=" + std::to_string(page);
    if (name) {
      url += "&name=";
      form_encode(url, *name);
    }
    ZV_ASSIGN_OR_RETURN(const HttpReply reply,
                        http_get_json(endpoint, url, page_limit,
                                      common::kMaxHttpControlAnswerBytes));
    ZV_ASSIGN_OR_RETURN(const Value entries, d1_interpret_reply(reply));
    for (const Value& entry : entries.items()) {
      const Value* uuid = entry.find("uuid");
      const Value* n = entry.find("name");
      // An entry we could not open is of no use to offer; the rest still are.
      if (uuid == nullptr || !uuid->is_string() || n == nullptr || !n->is_string()) continue;
      out.push_back({uuid->as_string(), n->as_string()});
    }
    // A short page is the last one. The count is of entries received, not of those kept in out,
    // because a skipped entry still filled a place on its page. With exactly 200 databases a
    // third, empty page is fetched before the loop ends.
    if (entries.items().size() < 100) break;
  }
  return out;
}

core::Result<D1Database> d1_find_database(const HttpEndpoint& endpoint, std::string_view account_id,
                                          const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto all, d1_list_databases(endpoint, account_id, name));
  // The server's name filter only narrows the list. The exact, case-sensitive comparison here
  // decides, so a database whose name merely resembles the wanted one is not opened.
  for (auto& d : all)
    if (d.name == name) return std::move(d);
  core::Error e =
      bare(core::ErrorKind::not_found,
           fmt::format("The account has no D1 database named {}.", core::message_excerpt(name)));
  e.action = "Check the account ID and the database ID or name.";
  return e;
}

// Expects a value that passed readable_raw_result when it comes from a reply. Without "results"
// the outcome has no columns or rows but still carries the affected row count.
StatementResult d1_statement_result(const Value& raw) {
  StatementResult out;
  out.affected_rows = changes_of(raw);
  const Value* results = raw.find("results");
  if (results == nullptr || !results->is_object()) return out;
  if (const Value* cols = results->find("columns"); cols != nullptr)
    for (const Value& c : cols->items())
      out.columns.push_back({c.is_string() ? c.as_string() : std::string(), {}});
  if (const Value* rows = results->find("rows"); rows != nullptr) {
    out.rows.reserve(rows->items().size());
    for (const Value& row : rows->items()) {
      std::vector<StoredValue> values;
      values.reserve(row.items().size());
      for (const Value& v : row.items()) {
        // One flag covers the whole result: the first rounded cell sets it, and later cells are no
        // longer tested.
        if (!out.numbers_rounded && rounded_number(v)) out.numbers_rounded = true;
        values.push_back(d1_value(v));
      }
      out.rows.push_back(std::move(values));
    }
  }
  return out;
}

D1Transport::D1Transport(HttpEndpoint endpoint, std::string database_url)
    : endpoint_(std::move(endpoint)), database_url_(std::move(database_url)) {}

// Posts one body and returns one Value per statement result. All entries are checked before any is
// returned, so callers can convert them without a failure path.
core::Result<std::vector<Value>> D1Transport::raw(std::string body, Timeout timeout,
                                                  std::optional<std::size_t> max_answer) {
  ZV_ASSIGN_OR_RETURN(const HttpReply reply, http_post_json(endpoint_, database_url_ + "/raw",
                                                            std::move(body), timeout, max_answer));
  ZV_ASSIGN_OR_RETURN(Value result, d1_interpret_reply(reply));
  for (const Value& r : result.items())
    if (!readable_raw_result(r)) {
      // With the parsed JSON taken away, d1_interpret_reply finds no envelope and takes its error
      // path. A 200 with a malformed entry becomes a network error, "Cloudflare answered HTTP
      // 200.", with the body's excerpt as detail.
      HttpReply unreadable = reply;
      unreadable.json = Value();
      return d1_interpret_reply(unreadable).error();
    }
  return std::move(result.items());
}

// Like query() without parameters, but with a cap on the answer's size, so it suits statements
// whose answer is known to be small.
core::Result<StatementResult> D1Transport::probe(Timeout timeout, std::string_view sql) {
  std::string body;
  json::Writer w(body);
  statement_body(w, sql, {});
  ZV_ASSIGN_OR_RETURN(auto results,
                      raw(std::move(body), timeout, common::kMaxHttpControlAnswerBytes));
  if (results.empty()) return bare(core::ErrorKind::network, "D1 sent no result.");
  return d1_statement_result(results[0]);
}

core::Result<StatementResult> D1Transport::query(Timeout timeout, std::string_view sql,
                                                 const Params& params) {
  std::string body;
  json::Writer w(body);
  statement_body(w, sql, params);
  ZV_ASSIGN_OR_RETURN(auto results, raw(std::move(body), timeout));
  if (results.empty()) return bare(core::ErrorKind::network, "D1 sent no result.");
  // The text may hold several statements; the result handed back is the first one.
  return d1_statement_result(results[0]);
}

// D1 answers a failed batch with one error that names no statement.
core::Result<std::vector<std::uint64_t>> D1Transport::execute_batch(
    const std::vector<BatchStatement>& statements, std::optional<std::size_t>* /*failed*/) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("batch").begin_array();
  // Where each caller's statement has its result in the reply, since guards take up places too.
  // For a guarded A followed by B the body holds A, guard, B, and positions becomes 0, 2.
  std::vector<std::size_t> positions;
  std::size_t n = 0;
  bool guarded = false;
  for (const BatchStatement& s : statements) {
    positions.push_back(n++);
    statement_body(w, s.sql, s.params);
    // The guard must follow its statement directly, because changes() reports the latest INSERT,
    // UPDATE or DELETE. The cast is needed as parameters are sent as strings, and SQLite does not
    // hold the integer 1 equal to the text '1'.
    if (s.expected_rows) {
      guarded = true;
      ++n;
      // A count other than expected makes json() fail, and D1 then saves
      // nothing of the batch.
      statement_body(w,
                     "SELECT CASE WHEN changes() = CAST(?1 AS INTEGER) THEN 1 ELSE "
                     "json('expected-row-count') END",
                     {std::to_string(*s.expected_rows)});
    }
  }
  w.end_array().end_object();
  auto results = raw(std::move(body), std::nullopt);
  if (!results) {
    // D1 names any malformed-JSON failure the same way, ours or the user's;
    // either way nothing was saved, so the row-count reading stands.
    if (guarded && results.error().message.find("malformed JSON") != std::string::npos)
      return bare(core::ErrorKind::constraint,
                  "A row did not change as expected. Nothing was saved; the row may have been "
                  "changed or deleted by someone else.");
    return std::move(results).error();
  }
  std::vector<std::uint64_t> counts;
  counts.reserve(statements.size());
  // Guard results are passed over, so the caller gets one count for each statement it gave, in the
  // same order. A position beyond the reply's end counts as 0.
  for (std::size_t p : positions)
    counts.push_back(p < results->size() ? changes_of((*results)[p]) : 0);
  return counts;
}

// Sends the statements as one batch without guards. The outer optional is always filled here; a
// failure travels in the inner Result.
std::optional<core::Result<std::vector<StatementResult>>> D1Transport::run_script(
    Timeout timeout, const std::vector<std::string>& statements) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("batch").begin_array();
  for (const std::string& s : statements) statement_body(w, s, {});
  w.end_array().end_object();
  auto results = raw(std::move(body), timeout);
  if (!results) return core::Result<std::vector<StatementResult>>(std::move(results).error());
  std::vector<StatementResult> out;
  out.reserve(results->size());
  for (const Value& r : *results) out.push_back(d1_statement_result(r));
  return core::Result<std::vector<StatementResult>>(std::move(out));
}

void D1Transport::cancel() { endpoint_.client->cancel(); }

void D1Transport::close() { endpoint_.client->close(); }

}  // namespace zv::engines::sqlite_http

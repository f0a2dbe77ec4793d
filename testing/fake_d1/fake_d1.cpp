/*
 * Answers HTTP requests from SQLite files in the JSON envelope of Cloudflare's API. A request goes
 * to Impl::handle, which tries the intercept hook, checks token and account, and routes to the
 * listing or to query. A query opens the database file, runs its statements in one transaction
 * under an authorizer, and writes the reply only after the commit. One mutex guards the hook and
 * the database list; it is held through a whole listing or query, so those run one at a time.
 */
#include "testing/fake_d1/fake_d1.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "core/json/json.h"
#include "testing/fake_libsql/sqlite_file.h"

namespace zv::testing::fake_d1 {
namespace {

namespace fh = fake_http;
namespace json = core::json;
namespace sf = sqlite_file;
using json::Value;

// Turns "a%20b+c" into "a b c". A "%" with fewer than two characters after it is copied as it
// stands.
std::string decode_form(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The HTTP status and the API's own error code are separate numbers: a failed statement is status
// 400 with code 7500 in the body.
fh::Reply envelope_error(int status, int code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("result").null().key("errors").begin_array().begin_object();
  w.member_i64("code", code).member("message", message).end_object().end_array();
  w.key("messages").begin_array().end_array().member("success", false).end_object();
  return fh::Reply::json(status, body);
}

// JavaScript numbers: every integer passes through a double.
void write_number(json::Writer& w, double d) {
  // Whole numbers below 1e21 are written as plain digits, since JavaScript changes to exponent
  // form from there on. The stored integer 9007199254740993 leaves as 9007199254740992, the
  // nearest double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
    std::string* out = w.value_slot();
    *out += fmt::format("{:.0f}", d);
  } else {
    w.float64(d);
  }
}

// JSON has no binary type, so a blob becomes an array of byte values: the bytes 01 02 FF give
// [1,2,255].
void write_cell(json::Writer& w, const sf::Value& v) {
  switch (v.kind) {
    case sf::Value::Kind::null:
      w.null();
      break;
    case sf::Value::Kind::integer:
      write_number(w, static_cast<double>(v.integer));
      break;
    case sf::Value::Kind::real:
      write_number(w, v.real);
      break;
    case sf::Value::Kind::text:
      w.string(v.bytes);
      break;
    case sf::Value::Kind::blob:
      w.begin_array();
      for (unsigned char c : v.bytes) w.uint64(c);
      w.end_array();
      break;
  }
}

struct Statement {
  std::string sql;
  std::vector<sf::Value> params;
};

// Gives nullopt if "sql" is missing or not a string, which makes query reject the whole request.
// Parameters that are missing or not an array count as none.
std::optional<Statement> read_statement(const Value& v) {
  const Value* sql = v.find("sql");
  if (sql == nullptr || !sql->is_string()) return std::nullopt;
  Statement s{sql->as_string(), {}};
  if (const Value* params = v.find("params"); params && params->is_array())
    for (const Value& p : params->items()) {
      // A JSON null, array or object matches no branch below and is passed on with the default
      // kind, so later parameters keep their positions.
      sf::Value a;
      if (p.is_string()) {
        a.kind = sf::Value::Kind::text;
        a.bytes = p.as_string();
      } else if (p.is_integer() && p.type() == json::Type::uint64) {
        a.kind = sf::Value::Kind::integer;
        a.integer = static_cast<std::int64_t>(p.as_uint64());
      } else if (p.type() == json::Type::int64) {
        a.kind = sf::Value::Kind::integer;
        a.integer = p.as_int64();
      } else if (p.is_number()) {
        a.kind = sf::Value::Kind::real;
        a.real = p.as_double();
      } else if (p.is_bool()) {
        // SQLite has no boolean type, so true is bound as 1 and false as 0.
        a.kind = sf::Value::Kind::integer;
        a.integer = p.as_bool() ? 1 : 0;
      }
      s.params.push_back(std::move(a));
    }
  return s;
}

// D1's HTTP API holds no transaction across calls and refuses the words that
// would open one; the fake's own batch transaction is let through.
struct TransactionGuard {
  // True only while query runs its own BEGIN, COMMIT or ROLLBACK.
  bool own = false;
  // Never cleared within a request; it tells query that a refusal came from a transaction word and
  // not from deny_attach.
  bool refused = false;
};

// SQLite calls this while it compiles a statement, so a denied one does not run. deny_attach is
// asked first and leaves `refused` untouched, which is how query picks between the two error
// texts.
int guard_transactions(void* data, int action, const char* a, const char* b, const char* c,
                       const char* d) {
  auto* guard = static_cast<TransactionGuard*>(data);
  if (sf::deny_attach(nullptr, action, a, b, c, d) != SQLITE_OK) return SQLITE_DENY;
  if ((action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) && !guard->own) {
    guard->refused = true;
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

constexpr std::string_view kNoTransactions =
    "To execute a transaction, please use the state.storage.transaction() API instead of the "
    "SQL BEGIN TRANSACTION or SAVEPOINT statements. The JavaScript API is safer because it will "
    "automatically roll back on exceptions, and because it interacts correctly with Durable "
    "Objects' automatic atomic write coalescing.";

}  // namespace

struct FakeD1::Impl {
  Config config;
  std::unique_ptr<fh::Server> server;
  // Guards `intercept` and config.databases, which can change while the server is answering.
  std::mutex mu;
  std::function<std::optional<fh::Reply>(const fh::Request&)> intercept;

  // Call with mu held. The name filter matches any part of a name. With 5 matches, per_page 2 and
  // page 3, `from` is 4, so one database is listed, count is 1 and total_count is 5.
  fh::Reply list(const fh::Request& req) {
    // These defaults stay in force if the query value does not begin with a digit, because
    // from_chars then leaves its target alone.
    std::size_t per_page = 100, page = 1;
    std::optional<std::string> name;
    for (const auto& [k, v] : req.query) {
      if (k == "per_page") std::from_chars(v.data(), v.data() + v.size(), per_page);
      if (k == "page") std::from_chars(v.data(), v.data() + v.size(), page);
      if (k == "name") name = decode_form(v);
    }
    // The pointers lead into config.databases and stay valid because add_listed cannot grow that
    // vector while the caller holds mu.
    std::vector<const Database*> matching;
    for (const Database& d : config.databases)
      if (!name || d.name.find(*name) != std::string::npos) matching.push_back(&d);
    std::string body;
    json::Writer w(body);
    w.begin_object().key("result").begin_array();
    // Page 0 is read as page 1, which also keeps the unsigned subtraction from wrapping.
    const std::size_t from = (page == 0 ? 0 : page - 1) * per_page;
    for (std::size_t i = from; i < matching.size() && i < from + per_page; ++i) {
      w.begin_object().member("uuid", matching[i]->uuid).member("name", matching[i]->name);
      w.member("version", "production").member_u64("num_tables", 0).member_u64("file_size", 0);
      w.member("created_at", "2026-01-01T00:00:00.000Z").end_object();
    }
    w.end_array()
        .key("result_info")
        .begin_object()
        .member_u64("page", page)
        .member_u64("per_page", per_page);
    // Past the last page the difference would wrap, hence the test that gives 0 there.
    w.member_u64("count", std::min(per_page, matching.size() > from ? matching.size() - from : 0));
    w.member_u64("total_count", matching.size()).end_object();
    w.key("errors").begin_array().end_array().key("messages").begin_array().end_array();
    w.member("success", true).end_object();
    return fh::Reply::json(200, body);
  }

  // Runs either one statement object or a batch of them; `raw` changes only the shape of the
  // results. Call with mu held, as db is a reference into the guarded list.
  fh::Reply query(const Database& db, const fh::Request& req, bool raw) {
    auto parsed = json::parse(req.body);
    std::vector<Statement> statements;
    bool ok = parsed && parsed->is_object();
    if (ok) {
      // A "batch" array wins over a "sql" beside it. One unreadable entry rejects the request
      // before the database is opened.
      if (const Value* batch = parsed->find("batch"); batch && batch->is_array()) {
        for (const Value& b : batch->items()) {
          auto s = read_statement(b);
          if (!s)
            ok = false;
          else
            statements.push_back(std::move(*s));
        }
      } else if (auto s = read_statement(*parsed)) {
        statements.push_back(std::move(*s));
      } else {
        ok = false;
      }
    }
    if (!ok) return envelope_error(400, 7400, "The request is malformed: expected sql or batch");
    std::string error;
    auto conn = sf::open(db.file, &error);
    if (!conn) return envelope_error(500, 7500, "D1_ERROR: " + error);
    // D1 enforces foreign keys unless a statement defers them.
    sqlite3_exec(conn.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    TransactionGuard guard;
    // Must be in place before the request's SQL is compiled. SQLite keeps the pointer to guard, so
    // guard has to live as long as statements run on this connection.
    sqlite3_set_authorizer(conn.get(), guard_transactions, &guard);
    // Raises the flag just for this one call, so that the authorizer lets the fake's BEGIN through
    // but still denies one in the client's text.
    auto own = [&](const char* sql) {
      guard.own = true;
      const int rc = sqlite3_exec(conn.get(), sql, nullptr, nullptr, nullptr);
      guard.own = false;
      return rc;
    };
    // A batch, and a text of several statements, is one unit: all of it or none.
    own("BEGIN");
    std::vector<sf::Outcome> outcomes;
    for (const Statement& s : statements) {
      // A text may hold several statements, and each adds its own entry to the result array.
      for (sf::Outcome& o : sf::run_each(conn.get(), s.sql, s.params)) {
        if (!o.ok) {
          // The first failure undoes the earlier statements as well, and the reply carries only
          // that error.
          own("ROLLBACK");
          if (guard.refused)
            return envelope_error(400, 7500,
                                  fmt::format("D1_ERROR: {}: SQLITE_AUTH", kNoTransactions));
          // What D1's own authorizer refuses (ATTACH, VACUUM INTO) comes back
          // through the REST API in SQLite's words, without D1's prefix.
          if (o.code == "SQLITE_AUTH")
            return envelope_error(400, 7500, "not authorized: SQLITE_AUTH");
          // Gives for example "D1_ERROR: FOREIGN KEY constraint failed: SQLITE_CONSTRAINT".
          return envelope_error(400, 7500, "D1_ERROR: " + o.error + ": " + o.code);
        }
        outcomes.push_back(std::move(o));
      }
    }
    // Deferred foreign keys are checked here.
    if (own("COMMIT") != SQLITE_OK) {
      // Copied before the rollback, since the next SQLite call on the connection may overwrite the
      // message.
      const std::string why = sqlite3_errmsg(conn.get());
      // A commit that fails on deferred foreign keys leaves the transaction open, so it has to be
      // ended here.
      own("ROLLBACK");
      return envelope_error(400, 7500, "D1_ERROR: " + why + ": SQLITE_CONSTRAINT");
    }
    std::string body;
    json::Writer w(body);
    w.begin_object().key("result").begin_array();
    for (const sf::Outcome& o : outcomes) {
      w.begin_object();
      // Raw results name the columns once and send rows as arrays, which keeps columns of the same
      // name apart. The other form repeats the names as keys in every row object.
      if (raw) {
        w.key("results").begin_object().key("columns").begin_array();
        for (const auto& c : o.columns) w.string(c.name);
        w.end_array().key("rows").begin_array();
        for (const auto& row : o.rows) {
          w.begin_array();
          for (const auto& v : row) write_cell(w, v);
          w.end_array();
        }
        w.end_array().end_object();
      } else {
        w.key("results").begin_array();
        for (const auto& row : o.rows) {
          w.begin_object();
          for (std::size_t i = 0; i < row.size() && i < o.columns.size(); ++i) {
            w.key(o.columns[i].name);
            write_cell(w, row[i]);
          }
          w.end_object();
        }
        w.end_array();
      }
      // The duration, size_after and rows_read are fixed values, and rows_written repeats changes;
      // a test can rely only on changes, last_row_id and changed_db to follow the statement.
      w.key("meta").begin_object().member("served_by", "zv-fake-d1").key("duration").float64(0.1);
      w.member_u64("changes", static_cast<std::uint64_t>(o.changes));
      write_number(w.key("last_row_id"), static_cast<double>(o.last_rowid));
      w.member("changed_db", !o.read_only).member_u64("size_after", 0).member_u64("rows_read", 0);
      w.member_u64("rows_written", static_cast<std::uint64_t>(o.changes)).end_object();
      w.member("success", true).end_object();
    }
    w.end_array().key("errors").begin_array().end_array().key("messages").begin_array().end_array();
    w.member("success", true).end_object();
    return fh::Reply::json(200, body);
  }

  // The hook comes before the token check, so it can replace any answer, even for a request that
  // would be refused.
  fh::Reply handle(const fh::Request& req) {
    std::function<std::optional<fh::Reply>(const fh::Request&)> hook;
    {
      std::lock_guard lock(mu);
      // Copied under the lock and called outside it, so a hook may call set_intercept or
      // add_listed without a deadlock.
      hook = intercept;
    }
    if (hook)
      if (auto r = hook(req)) return *r;
    if (req.header("Authorization") != "Bearer " + config.token)
      return envelope_error(403, 10000, "Authentication error");
    const std::string prefix = "/client/v4/accounts/";
    if (!req.path.starts_with(prefix))
      return envelope_error(404, 7003, "Could not route to " + req.path);
    // For "/client/v4/accounts/acc/d1/database/u1/raw" the account is "acc" and rest becomes
    // "/d1/database/u1/raw"; further down uuid is "u1" and call is "/raw".
    std::string_view rest = std::string_view(req.path).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string_view account = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (account != config.account_id) return envelope_error(403, 10000, "Authentication error");
    // Held until the reply is built, because list and query use references into config.databases.
    std::lock_guard lock(mu);
    if (rest == "/d1/database" && req.method == "GET") return list(req);
    constexpr std::string_view kDb = "/d1/database/";
    if (rest.starts_with(kDb) && req.method == "POST") {
      std::string_view tail = rest.substr(kDb.size());
      const std::size_t s = tail.find('/');
      const std::string_view uuid = tail.substr(0, s);
      const std::string_view call =
          s == std::string_view::npos ? std::string_view() : tail.substr(s);
      // A database listed without a file, or a call other than /raw and /query, ends in the same
      // 404 as an unknown uuid.
      for (const Database& d : config.databases)
        if (d.uuid == uuid && !d.file.empty()) {
          if (call == "/raw") return query(d, req, true);
          if (call == "/query") return query(d, req, false);
        }
      return envelope_error(404, 7404, "The database " + std::string(uuid) + " could not be found");
    }
    return envelope_error(404, 7003, "Could not route to " + req.path);
  }
};

// Returns nullptr if the server cannot start; `error` is handed to the server for the reason.
std::unique_ptr<FakeD1> FakeD1::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  fh::Options o;
  o.cert_file = impl->config.cert_file;
  o.key_file = impl->config.key_file;
  o.gzip_answers = impl->config.gzip_answers;
  impl->server = fh::Server::start(o, error);
  if (!impl->server) return nullptr;
  // The handler may keep this plain pointer: moving the unique_ptr into FakeD1 does not move the
  // Impl it owns.
  Impl* raw = impl.get();
  impl->server->fallback([raw](const fh::Request& r) { return raw->handle(r); });
  return std::unique_ptr<FakeD1>(new FakeD1(std::move(impl)));
}

FakeD1::FakeD1(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The server goes first. Left to the member order, the hook and the mutex would be destroyed
// before it, while a handler might still use them.
FakeD1::~FakeD1() { impl_->server.reset(); }

std::uint16_t FakeD1::port() const { return impl_->server->port(); }
std::string FakeD1::base_url() const { return impl_->server->base_url(); }
fh::Server& FakeD1::http() { return *impl_->server; }

void FakeD1::add_listed(std::vector<Database> databases) {
  std::lock_guard lock(impl_->mu);
  for (auto& d : databases) impl_->config.databases.push_back(std::move(d));
}

// An empty function takes the hook away again, as handle tests it before calling.
void FakeD1::set_intercept(std::function<std::optional<fh::Reply>(const fh::Request&)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->intercept = std::move(f);
}

}  // namespace zv::testing::fake_d1

/*
 * Emulates the Neo4j Query API over HTTP so that a client can be run against an in-memory graph.
 * The server hands requests to Impl::handle, which checks path and credentials, takes one mutex
 * and then replays a scripted reply, answers an administrative command itself, or passes the
 * statement to run_cypher through run_locked. An explicit transaction works on its own copy of the
 * graph and holds write locks on committed nodes until commit merges the copy back or the
 * transaction ends. Statements that wait or sleep give the mutex up in short slices, so other
 * requests can terminate them. The methods of FakeNeo4j let a test script replies, run Cypher
 * directly and read the counters under the same mutex.
 */
#include "testing/fake_neo4j/fake_neo4j.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "core/profile/base64.h"
#include "testing/fake_neo4j/graph.h"

namespace zv::testing::fake_neo4j {
namespace json = core::json;
namespace fh = fake_http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMedia = "application/vnd.neo4j.query";

// Undoes percent-encoding in one path segment, so "my%2Ddb" becomes "my-db". A percent sign
// without two hex digits after it is kept as it stands. It must run after split_path, because an
// encoded slash decoded earlier would split the segment.
std::string decode_segment(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist before they are read: with "%4" at the end of the
    // text, i + 2 equals the size and the sign is copied through.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Cuts a path at its slashes and drops empty segments, so "/db//neo4j/" gives "db" and "neo4j".
// The root path therefore yields an empty list, which handle takes as the discovery request.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    // min turns the npos of a last segment without a closing slash into the end of the path.
    const std::size_t j = std::min(path.find('/', i), path.size());
    out.push_back(std::string(path.substr(i, j - i)));
    i = j;
  }
  return out;
}

fh::Reply query_reply(int status, std::string body) {
  fh::Reply r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::string(kMedia)});
  r.body = std::move(body);
  return r;
}

// Builds the Query API's error document, an "errors" array with one code and message. Passing the
// text through the JSON writer matters because messages can quote names and statements that need
// escaping.
fh::Reply error_reply(int status, std::string_view code, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("errors").begin_array().begin_object();
  w.member("code", code).member("message", message);
  w.end_object().end_array().end_object();
  return query_reply(status, std::move(body));
}

// The state of one explicit transaction. handle creates it with a positional initializer for the
// first five members (database, graph, last_used, read_only, base), so their order must not change
// without changing that line too. graph and base start as equal copies of the committed graph;
// statements alter graph, while base stays as the reference point for merging and for rollback.
struct Transaction {
  std::string database;
  Graph graph;
  Clock::time_point last_used;
  bool read_only = false;
  /// The graph as the transaction began: what it changed is told from this.
  Graph base;
  /// Its id in SHOW TRANSACTIONS and TERMINATE TRANSACTIONS.
  std::string listed_id = {};
  // Start of the elapsed time shown in SHOW TRANSACTIONS. It stays fixed, unlike last_used, which
  // is renewed by requests and decides expiry.
  Clock::time_point started = Clock::now();
  /// The statement it runs now ("" between statements), and the transaction
  /// whose lock that statement waits for ("" none) since `waiting_since`.
  std::string current_query = {}, waiting_for = {};
  // Meaningful only while waiting_for is not empty. It is set on entering the wait and kept
  // through retries, so the reported wait time covers the whole wait.
  Clock::time_point waiting_since = {};
  /// The committed nodes it wrote, whose write locks it holds until it ends.
  std::set<std::size_t> locks = {};
  /// Ended by TERMINATE TRANSACTIONS: rolled back, and its client's next
  /// request answers the server's Terminated error.
  bool terminated = false;
};

// An ISO duration of seconds with milliseconds, as SHOW TRANSACTIONS writes
// its times ("PT1.25S").
std::string iso_seconds(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Adding 1000 keeps the leading zeros of the milliseconds: 50 ms gives "1050", then "050", and
  // after trimming "05", so the result is PT0.05S. Whole seconds trim to nothing and lose the
  // point as well, as in PT3S.
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return "PT" + std::to_string(ms / 1000) + (frac.empty() ? "" : "." + frac) + "S";
}

// Shared by requests that find their transaction or waiting statement ended by TERMINATE
// TRANSACTIONS, so they report the same code.
fh::Reply terminated_reply() {
  return error_reply(400, "Neo.TransientError.Transaction.Terminated",
                     "The transaction has been terminated.");
}

}  // namespace

// Everything the request threads share. It sits behind a pointer so its address stays the same
// when ownership moves into FakeNeo4j, which the handler registered in start relies on.
struct FakeNeo4j::Impl {
  Options options;
  std::unique_ptr<fh::Server> server;
  ServerFacts facts;
  // Held for a whole request once its path and credentials have passed, except while run_locked or
  // sleep_statement waits on woken. Code that runs between two waits sees a stable state; after a
  // wait, iterators, pointers into the maps and earlier checks must be renewed.
  std::mutex mu;
  /// Woken when a running statement is terminated or a transaction ends
  /// (and with it its locks).
  std::condition_variable woken;
  std::map<std::string, Graph> databases;           // guarded by mu
  std::map<std::string, Transaction> transactions;  // guarded by mu
  std::deque<fh::Reply> scripted;                   // guarded by mu
  std::uint64_t next_tx = 1;                        // guarded by mu
  // A statement shown by SHOW TRANSACTIONS that is not part of an explicit transaction. Being in
  // the list is itself the signal: TERMINATE erases the entry, and a sleeping or lock-waiting
  // statement that no longer finds its id knows it was ended. Hold names a held HTTP reply to
  // release on termination, or is empty when there is none.
  struct Running {
    std::string id, database, text, hold;
    Clock::time_point started = Clock::now();
    /// A write waiting for a node's lock: the holder's id.
    std::string blocked_by = {};
  };
  std::vector<Running> running;    // guarded by mu
  // Counts SHOW TRANSACTIONS requests. Until it reaches options.visible_from_lookup the entries of
  // running are left out of the answer, so a test can make a statement appear late.
  int lookups = 0;                 // guarded by mu
  std::size_t held_counts = 0;     // guarded by mu
  // Zero while count queries are still being held. Once it is set, it records how many were held
  // at that point and stops handle from holding further ones.
  std::size_t released_at = 0;     // guarded by mu
  std::size_t most_in_flight = 0;  // guarded by mu
  /// Indexes and constraints made by CREATE INDEX and CREATE CONSTRAINT.
  std::map<std::string, std::vector<SchemaRow>> made_schema;  // guarded by mu
  // One sequence for running statements, explicit transactions and the SHOW TRANSACTIONS lookup
  // itself, so listed ids do not collide even across databases. next_tx numbers the separate ids
  // used in URLs.
  std::uint64_t next_running = 1;                             // guarded by mu
  std::string affinity = "fake-neo4j-core-1";

  // Accepts HTTP Basic credentials equal to user, colon and password after decoding. A missing
  // header, another scheme or undecodable base64 counts as unauthorized instead of raising an
  // error. It reads only options, so handle can call it before taking the mutex.
  bool authorized(const fh::Request& req) const {
    const auto header = req.header("Authorization");
    if (!header || !header->starts_with("Basic ")) return false;
    const auto decoded = core::base64_decode(std::string_view(*header).substr(6));
    return decoded && *decoded == options.user + ":" + options.password;
  }

  // Answers the root path without credentials. The links repeat the Host header the client sent,
  // so following them leads back to the address it used, and the scheme depends on whether a
  // certificate is configured. Version and edition are left out when discovery_version is off.
  fh::Reply discovery(const fh::Request& req) {
    const std::string scheme = options.cert_file.empty() ? "http" : "https";
    const std::string host = req.header("Host").value_or("127.0.0.1");
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.member("bolt_routing", "neo4j://" + host);
    w.member("query", scheme + "://" + host + "/db/{databaseName}/query/v2");
    w.member("transaction", scheme + "://" + host + "/db/{databaseName}/tx");
    if (options.discovery_version) {
      w.member("neo4j_version", facts.version);
      w.member("neo4j_edition", facts.edition);
    }
    w.end_object();
    return fh::Reply::json(200, std::move(body));
  }

  // Drops transactions that have outlived their timeout.
  void expire() {
    // One reading of the clock serves the whole pass, and a transaction idle for exactly the
    // timeout is kept. Erasing returns the next iterator, so the loop must not advance on that
    // path. The notification is needed because an expired transaction takes its locks with it and
    // a waiting write may now proceed.
    const auto now = Clock::now();
    for (auto it = transactions.begin(); it != transactions.end();) {
      if (now - it->second.last_used <= options.transaction_timeout) {
        ++it;
        continue;
      }
      it = transactions.erase(it);
      woken.notify_all();
    }
  }

  // Ends a transaction (commit, rollback, failure): its locks go.
  void end_transaction(std::map<std::string, Transaction>::iterator it) {
    // Erasing destroys the Transaction, so references to it, and the iterator, are dead
    // afterwards. Callers that still need its graph, as commit does, must use it first.
    transactions.erase(it);
    woken.notify_all();
  }

  // Whether `from` waits, through the transactions it waits for, for `self`.
  bool waits_for(const std::string& from, const std::string& self) const {
    std::string at = from;
    // Follows the chain of waiting_for ids. If A waits for B and B now meets a lock of A, the walk
    // starts at A, steps to B and finds itself. The step limit ends the walk on a loop that does
    // not contain self. A transaction that is not waiting ends the chain with an empty id.
    for (std::size_t steps = 0; steps <= transactions.size() && !at.empty(); ++steps) {
      if (at == self) return true;
      // The search goes by listed_id because waiting_for stores that id, while the map is keyed by
      // the id used in URLs.
      const auto it = std::find_if(transactions.begin(), transactions.end(),
                                   [&](const auto& t) { return t.second.listed_id == at; });
      if (it == transactions.end()) return false;
      at = it->second.waiting_for;
    }
    return false;
  }

  // Runs a statement once no other open transaction holds the write lock of
  // a node it writes, as the server's locks have it: an autocommit statement
  // (`tx_id` empty) on the committed graph of `db`, else one of transaction
  // `tx_id` on its own graph, which then holds the locks of the nodes it
  // wrote until it ends. A write waits, listed by SHOW TRANSACTIONS as
  // blocked, until the holder ends, up to the lock time-out; two
  // transactions that would wait for each other fail the later with the
  // server's DeadlockDetected. A failure ends the transaction, as the
  // server's does; a client that hangs up while it waits gets nothing.
  std::variant<Outcome, fh::Reply> run_locked(std::unique_lock<std::mutex>& lock,
                                              const fh::Request& req, const std::string& db,
                                              const std::string& tx_id,
                                              const std::string& statement,
                                              const ValMap& parameters, bool read_only) {
    const auto wait_started = Clock::now();
    std::string waiting_id;  // an autocommit statement's listing while it waits
    // The entry is searched afresh on each use: while the mutex was given up, other requests may
    // have added to or erased from the vector, which invalidates iterators.
    const auto waiting = [&] {
      return std::find_if(running.begin(), running.end(),
                          [&](const Running& r) { return r.id == waiting_id; });
    };
    const auto stop_waiting = [&] {
      if (waiting_id.empty()) return;
      if (auto w = waiting(); w != running.end()) running.erase(w);
    };
    // The common way out for errors: it ends the explicit transaction, if there is one, and
    // removes the waiting entry of an autocommit statement. The reply is built by the caller
    // before this runs, so text taken from the transaction must already have been copied into it.
    const auto fail = [&](fh::Reply reply) -> fh::Reply {
      if (!tx_id.empty())
        if (auto it = transactions.find(tx_id); it != transactions.end()) end_transaction(it);
      stop_waiting();
      return reply;
    };
    for (;;) {
      Transaction* tx = nullptr;
      // The transaction is looked up again on each pass, since it may have expired, been rolled
      // back or been terminated during the wait. Renewing last_used here also keeps a transaction
      // from expiring merely because it waits for a lock.
      if (!tx_id.empty()) {
        auto it = transactions.find(tx_id);
        if (it == transactions.end()) return not_found_tx(tx_id);
        tx = &it->second;
        if (tx->terminated) return fail(terminated_reply());
        tx->last_used = Clock::now();
      } else if (!waiting_id.empty() && waiting() == running.end()) {
        // TERMINATE TRANSACTIONS ended the waiting statement.
        return terminated_reply();
      }
      Graph& graph = tx ? tx->graph : databases[db];
      // The number of nodes that others can know of. A transaction's own graph may already contain
      // nodes it created and has not committed, so its count comes from base and not from the
      // graph it is about to change.
      const std::size_t committed = tx ? tx->base.nodes.size() : graph.nodes.size();
      const bool others_hold =
          std::any_of(transactions.begin(), transactions.end(), [&](const auto& t) {
            return &t.second != tx && t.second.database == db && !t.second.locks.empty();
          });
      // What it wrote is told from a copy, where a lock may matter.
      std::optional<Graph> before;
      // Copying the graph is skipped for an autocommit statement when nobody holds a lock. In that
      // case written stays empty, no holder can be found and the result stands at once. So
      // whenever a holder is found below, before is sure to have a value.
      if (tx || others_hold) before = graph;
      // The statement is executed first and checked for lock conflicts afterwards, because the
      // nodes it writes are known only from the result. A retry executes it again from the
      // restored graph, and thus sees what the holder committed in the meantime.
      auto [out, err] = run_cypher(graph, statement, parameters, read_only, facts);
      if (err) return fail(error_reply(400, err->code, err->message));
      std::set<std::size_t> written;
      if (before) written = written_nodes(*before, graph, committed);
      std::string holder;
      std::size_t node = 0;
      // Looks for the first other live transaction in this database that has locked one of the
      // written nodes. One conflict is enough, since the statement is undone and checked afresh
      // after the wait. Terminated transactions are skipped because they are already rolled back.
      for (const auto& [id, t] : transactions) {
        if (&t == tx || t.database != db || t.terminated) continue;
        for (std::size_t n : written)
          if (t.locks.count(n)) {
            holder = t.listed_id;
            node = n;
            break;
          }
        if (!holder.empty()) break;
      }
      if (holder.empty()) {
        if (tx) {
          // Locks add up over the statements of a transaction and go only when it ends. An
          // autocommit statement takes none: its change is already in the committed graph and the
          // mutex has covered it throughout.
          tx->locks.insert(written.begin(), written.end());
          tx->current_query.clear();
          tx->waiting_for.clear();
        }
        stop_waiting();
        return std::move(*out);
      }
      // Not its turn: undone, and tried again once the holder has ended.
      graph = std::move(*before);
      // Checked before waiting_for is set, so the transaction that would close the circle is the
      // one that fails. Ending it frees its locks and lets the other continue. An autocommit
      // statement holds no locks, so nothing can be waiting for it and the test applies to
      // explicit transactions only.
      if (tx && waits_for(holder, tx->listed_id)) {
        // A copy, because fail erases the transaction that owns the string.
        const std::string self = tx->listed_id;
        return fail(error_reply(
            400, "Neo.TransientError.Transaction.DeadlockDetected",
            "ForsetiClient[transactionId=" + self + "] can't acquire ExclusiveLock{owner=" +
                "ForsetiClient[transactionId=" + holder + "]} on NODE(" + std::to_string(node) +
                "), because holders of that lock are waiting for ForsetiClient[transactionId=" +
                self + "]."));
      }
      // A time-out of zero means waiting without a limit. The time is measured from the first
      // attempt and tested once per pass, so with 200 ms the error may come up to about one 50 ms
      // slice late, or sooner if something wakes the wait.
      if (options.lock_timeout.count() > 0 && Clock::now() - wait_started >= options.lock_timeout)
        return fail(error_reply(
            400, "Neo.TransientError.Transaction.LockAcquisitionTimeout",
            "Unable to acquire lock for resource: NODE with id: " + std::to_string(node) +
                " within " + std::to_string(options.lock_timeout.count()) + " millis."));
      if (tx) {
        // The holder may differ from one pass to the next, so waiting_for is rewritten each time,
        // but the start of the wait is recorded only once.
        if (tx->waiting_for.empty()) tx->waiting_since = Clock::now();
        tx->current_query = statement;
        tx->waiting_for = holder;
      } else {
        // A waiting autocommit statement is listed once and keeps the same id over its retries, so
        // an id read from SHOW TRANSACTIONS stays valid for TERMINATE. Its hold is empty: no reply
        // exists yet, and removing the entry is what ends it.
        if (waiting_id.empty()) {
          waiting_id = db + "-transaction-" + std::to_string(next_running++);
          running.push_back({waiting_id, db, statement, ""});
        }
        waiting()->blocked_by = holder;
      }
      // A hang-up wakes nothing: it is looked for between waits.
      if (req.hung_up && req.hung_up()) {
        stop_waiting();
        if (tx) {
          tx->current_query.clear();
          tx->waiting_for.clear();
        }
        fh::Reply r = query_reply(200, "");
        r.close = true;
        return r;
      }
      // Gives up the mutex so the holder can commit and other requests can run. Ends of
      // transactions notify woken; the 50 ms bound exists for what sends no notification, namely
      // hang-ups, the lock time-out and idle holders, which the following expire call drops.
      woken.wait_for(lock, std::chrono::milliseconds(50));
      expire();
    }
  }

  static fh::Reply not_found_tx(const std::string& id) {
    return error_reply(404, "Neo.ClientError.Transaction.TransactionNotFound",
                       "Transaction with Id: " + id +
                           " was not found. It may have timed out and therefore rolled back or the "
                           "routing header neo4j-cluster-affinity was not provided.");
  }

  // The statement body: statement, parameters, accessMode; nullopt when malformed.
  struct Body {
    std::optional<std::string> statement;
    ValMap parameters;
    bool read = false;
  };
  // Turns the request body into a Body, or returns nullopt with the reason in why. An empty text
  // is valid and yields no statement, which opens a transaction without running anything; callers
  // that need a statement must test for it. Unknown members are ignored, and a missing accessMode
  // means write access.
  static std::optional<Body> read_body(const std::string& text, std::string* why) {
    Body b;
    if (text.empty()) return b;
    auto v = json::parse(text);
    if (!v || !v->is_object()) {
      *why = "Request body is not a JSON object";
      return std::nullopt;
    }
    if (const json::Value* s = v->find("statement")) {
      if (!s->is_string()) {
        *why = "statement must be a string";
        return std::nullopt;
      }
      b.statement = s->as_string();
    }
    if (const json::Value* p = v->find("parameters")) {
      if (!p->is_object()) {
        *why = "parameters must be an object";
        return std::nullopt;
      }
      for (const json::Member& m : p->members()) {
        // Parameters arrive in the Query API's typed form and are converted by read_typed; a
        // single one that cannot be read rejects the whole request, with its name in the message.
        auto x = read_typed(m.value);
        if (!x) {
          *why = "Unknown or malformed typed parameter `" + m.key + "`";
          return std::nullopt;
        }
        b.parameters.emplace_back(m.key, std::move(*x));
      }
    }
    if (const json::Value* a = v->find("accessMode")) {
      if (!a->is_string() || (a->as_string() != "READ" && a->as_string() != "WRITE")) {
        *why = "accessMode must be READ or WRITE";
        return std::nullopt;
      }
      b.read = a->as_string() == "READ";
    }
    return b;
  }

  // The plan as the Query API writes it: the root is the last operator, each
  // operator's only child the one before it.
  static void write_plan(json::Writer& w,
                         const std::vector<std::pair<std::string, std::string>>& ops,
                         std::size_t at, bool profiled, std::int64_t rows, const std::string& db,
                         const std::string& statement) {
    // The recursion begins at the last operator and goes down to index 0, so the last one becomes
    // the outermost object. With two operators and three rows, a profiled root has at 1, dbHits 7
    // and time 1500, and its child has at 0, dbHits 6 and time 1000. The ops list must not be
    // empty.
    const bool root = at + 1 == ops.size();
    w.begin_object();
    w.member("operatorType", ops[at].first + "@" + db);
    w.key("arguments").begin_object();
    if (!ops[at].second.empty()) w.member("Details", ops[at].second);
    // Estimated rows are kept at one or more, so a plan for an empty result still shows an
    // estimate of 1.
    w.key("EstimatedRows").float64(static_cast<double>(std::max<std::int64_t>(rows, 1)));
    w.member("planner-impl", "IDP");
    if (root)
      w.member("string-representation", "Planner COST\n\nRuntime PIPELINED\n\n" + statement);
    w.end_object();
    w.key("identifiers").begin_array();
    w.end_array();
    if (profiled) {
      w.member_i64("dbHits", rows * 2 + static_cast<std::int64_t>(at));
      w.member_i64("records", rows);
      w.member_i64("time", 1000 + static_cast<std::int64_t>(at) * 500);
      w.member_i64("pageCacheHits", 0).member_i64("pageCacheMisses", 0);
    }
    w.key("children").begin_array();
    if (at > 0) write_plan(w, ops, at - 1, profiled, rows, db, statement);
    w.end_array();
    w.end_object();
  }

  // Writes the success document shared by queries, transactions and administrative commands. A
  // null out gives empty fields and values and counters of zero, as used for a transaction opened
  // without a statement and for apoc.util.sleep. The graph must be the one the values came from,
  // since write_typed is given it for each value. The transaction member appears only when an id
  // and expiry are passed.
  static std::string outcome_body(const Graph& graph, const Outcome* out,
                                  const std::optional<std::pair<std::string, std::string>>& tx,
                                  const std::string* plan_json = nullptr, bool profiled = false) {
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("data").begin_object();
    w.key("fields").begin_array();
    if (out)
      for (const auto& f : out->fields) w.string(f);
    w.end_array();
    w.key("values").begin_array();
    if (out)
      for (const auto& row : out->rows) {
        w.begin_array();
        for (const Val& v : row) write_typed(w, graph, v);
        w.end_array();
      }
    w.end_array();
    w.end_object();
    w.key("counters").begin_object();
    static constexpr std::string_view kKeys[] = {
        "nodesCreated",   "nodesDeleted",     "relationshipsCreated", "relationshipsDeleted",
        "propertiesSet",  "labelsAdded",      "labelsRemoved",        "indexesAdded",
        "indexesRemoved", "constraintsAdded", "constraintsRemoved",   "systemUpdates"};
    // The flag is written before the counters, so they are scanned once for it and a second time
    // to write them. A counter absent from the outcome is written as 0.
    bool updates = false;
    w.key("containsUpdates");
    for (std::string_view k : kKeys)
      if (out && out->counters.count(std::string(k)) && out->counters.at(std::string(k)) > 0 &&
          k != "systemUpdates")
        updates = true;
    w.boolean(updates);
    for (std::string_view k : kKeys) {
      std::int64_t n = 0;
      if (out)
        if (auto it = out->counters.find(std::string(k)); it != out->counters.end()) n = it->second;
      w.member_i64(k, n);
    }
    w.member("containsSystemUpdates", false);
    w.end_object();
    w.key("bookmarks").begin_array().end_array();
    if (plan_json) w.key(profiled ? "profiledQueryPlan" : "queryPlan").raw(*plan_json);
    if (tx) {
      w.key("transaction").begin_object();
      w.member("id", tx->first).member("expires", tx->second);
      w.end_object();
    }
    w.end_object();
    return body;
  }

  // The expiry told to the client, in UTC, as one full timeout from now. It matches expire, which
  // measures from last_used, because the request that asks for it has just renewed that time. The
  // two use different clocks: the wall clock for the text, the steady clock for the decision.
  std::string expires_text() const {
    const auto t = std::chrono::system_clock::now() + options.transaction_timeout;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  // Where the statement's first word starts: after blanks and block comments
  // (a client's tag may stand in front of EXPLAIN).
  static std::size_t code_start(std::string_view statement) {
    std::size_t i = 0;
    for (;;) {
      while (i < statement.size() &&
             (statement[i] == ' ' || statement[i] == '\n' || statement[i] == '\t'))
        ++i;
      if (statement.substr(i, 2) != "/*") return i;
      const std::size_t close = statement.find("*/", i + 2);
      if (close == std::string_view::npos) return i;
      i = close + 2;
    }
  }

  // CALL { ... } IN [n] [CONCURRENT] TRANSACTIONS commits batches of its own,
  // which the server runs only in an implicit transaction.
  static constexpr std::string_view kInTransactionsCode =
      "Neo.DatabaseError.Statement.ExecutionFailed";
  static constexpr std::string_view kInTransactionsMessage =
      "A query with 'CALL { ... } IN TRANSACTIONS' can only be executed in an implicit "
      "transaction, but tried to execute in an explicit transaction.";
  static bool in_transactions(const std::string& statement) {
    // The text before the first opening brace must end in CALL and the text after the last closing
    // brace must begin with IN ... TRANSACTIONS. Inner braces of the subquery thus do not matter.
    // "CALL { ... } IN 2 CONCURRENT TRANSACTIONS" matches through the optional count and word.
    const std::size_t open = statement.find('{');
    const std::size_t close = statement.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    static const std::regex kCall(R"(\bCALL\s*$)", std::regex::icase);
    static const std::regex kIn(R"(^\s*IN\s+(\S+\s+)?(CONCURRENT\s+)?TRANSACTIONS\b)",
                                std::regex::icase);
    // Only the short texts around the braces go through the expressions.
    const std::size_t from = open > 64 ? open - 64 : 0;
    // Only the 64 characters on either side are matched, which keeps the work of the regular
    // expressions bounded for long statements.
    return std::regex_search(statement.substr(from, open - from), kCall) &&
           std::regex_search(statement.substr(close + 1, 64), kIn);
  }

  // Tests whether a statement begins with the given words, whatever its letter case and after
  // leading comments. The words must be passed in upper case, as only the statement's letters are
  // raised. It is a prefix test: "TERMINATE TRANSACTION" also accepts the plural, and the blank at
  // the end of "CREATE " marks where the word stops.
  static bool is_admin(std::string_view statement, std::string_view words) {
    const std::size_t i = code_start(statement);
    if (statement.size() - i < words.size()) return false;
    for (std::size_t k = 0; k < words.size(); ++k) {
      char c = statement[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != words[k]) return false;
    }
    return true;
  }

  // SHOW TRANSACTIONS [YIELD cols [rest]]: answered by Cypher over a list of
  // the running statements, so its WHERE and RETURN work as in any query.
  fh::Reply show_transactions(const Body& body, const std::string& db) {
    ++lookups;
    const std::string text = *body.statement;
    std::string rest = text.substr(text.find("TRANSACTIONS") != std::string::npos
                                       ? text.find("TRANSACTIONS") + 12
                                       : text.find("transactions") + 12);
    ValList rows;
    const auto now = Clock::now();
    // Builds one listing row for the three sources below. An empty blocked_by gives the status
    // Running and a wait time of PT0S, whatever waiting_since holds; that is why sources without a
    // wait can pass any time there.
    const auto row = [&](const std::string& id, const std::string& query, Clock::time_point started,
                         const std::string& blocked_by, Clock::time_point waiting_since,
                         std::size_t locks) {
      return Val::of_map(
          {{"transactionId", Val::string(id)},
           {"currentQuery", Val::string(query)},
           {"username", Val::string(options.user)},
           {"database", Val::string(db)},
           {"status",
            Val::string(blocked_by.empty() ? "Running" : "Blocked by: [" + blocked_by + "]")},
           {"clientAddress", Val::string("127.0.0.1:50000")},
           {"elapsedTime", Val::string(iso_seconds(now - started))},
           {"waitTime",
            Val::string(blocked_by.empty() ? "PT0S" : iso_seconds(now - waiting_since))},
           {"activeLockCount", Val::integer(static_cast<std::int64_t>(locks))}});
    };
    // The late-appearance rule covers the running list only; explicit transactions and the
    // lookup's own row are listed from the first request on.
    if (lookups >= options.visible_from_lookup)
      for (const Running& r : running) {
        if (r.database != db) continue;
        rows.push_back(row(r.id, r.text, r.started, r.blocked_by, r.started, 0));
      }
    // Open explicit transactions, between statements too (no current query).
    for (const auto& [key, t] : transactions)
      if (t.database == db && !t.terminated)
        rows.push_back(row(t.listed_id, t.current_query, t.started, t.waiting_for, t.waiting_since,
                           t.locks.size()));
    // The lookup itself runs in a transaction of its own, as on a server.
    rows.push_back(
        row(db + "-transaction-" + std::to_string(next_running++), text, now, "", now, 0));
    // Unpacks each map into variables with the column names, so the client's own YIELD, WHERE and
    // RETURN text can be appended almost unchanged.
    std::string cypher =
        "UNWIND $zv_rows AS t WITH t.transactionId AS transactionId, t.currentQuery AS "
        "currentQuery, "
        "t.username AS username, t.database AS database, t.status AS status, t.clientAddress AS "
        "clientAddress, t.elapsedTime AS elapsedTime, t.waitTime AS waitTime, t.activeLockCount "
        "AS activeLockCount ";
    std::string trimmed = rest;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\n'))
      trimmed.erase(0, 1);
    if (trimmed.empty()) {
      cypher += "RETURN transactionId, currentQuery, username, database, status";
    } else if (is_admin(trimmed, "YIELD")) {
      std::string after = trimmed.substr(5);
      // The yielded columns run to WHERE or RETURN, or to the end.
      std::size_t stop = std::string::npos;
      // Finds the earliest of the words; npos is the largest value, so min ignores words that do
      // not occur. For "YIELD transactionId, currentQuery RETURN transactionId" the columns end
      // before RETURN and the tail starts with it. The columns go into a WITH, so the tail can use
      // only what was yielded.
      for (const char* w : {" WHERE ", " RETURN ", " where ", " return "})
        stop = std::min(stop, after.find(w));
      const std::string cols = after.substr(0, stop);
      const std::string tail = stop == std::string::npos ? "" : after.substr(stop);
      cypher += "WITH " + cols + (tail.empty() ? " RETURN " + cols : tail);
    } else {
      return error_reply(400, "Neo.ClientError.Statement.SyntaxError",
                         "SHOW TRANSACTIONS takes YIELD here; other forms are outside the Cypher "
                         "subset this server understands");
    }
    if (cypher.find(" RETURN ") == std::string::npos &&
        cypher.find(" return ") == std::string::npos) {
      // YIELD ... WHERE ... without RETURN returns the yielded columns.
      const std::string after = trimmed.substr(5);
      cypher += " RETURN " + after.substr(0, after.find(" WHERE "));
    }
    ValMap params = body.parameters;
    // The rows travel as a parameter, not as query text, so quotes inside a listed statement
    // cannot disturb the Cypher around them.
    params.emplace_back("zv_rows", Val::of_list(std::move(rows)));
    // The query runs read-only on an empty graph of its own: everything it needs is in the
    // parameter, and the database is left alone.
    Graph scratch;
    auto [out, err] = run_cypher(scratch, cypher, params, true, facts);
    if (err) return error_reply(400, err->code, err->message);
    return query_reply(200, outcome_body(scratch, &*out, std::nullopt));
  }

  // SHOW <what> YIELD cols [rest] over `rows` (maps by column name), as
  // Cypher, so that its WHERE and RETURN work as in any query.
  fh::Reply show_rows(const Body& body, ValList rows) {
    // Used for databases, indexes and constraints, whose columns differ. It therefore builds the
    // WITH from the columns the client names, where show_transactions uses a fixed list.
    const std::string& text = *body.statement;
    const std::size_t yield = text.find(" YIELD ");
    if (yield == std::string::npos)
      return error_reply(400, "Neo.ClientError.Statement.SyntaxError",
                         "SHOW takes YIELD here; other forms are outside the Cypher subset this "
                         "server understands");
    std::string after = text.substr(yield + 7);
    std::size_t stop = std::string::npos;
    for (const char* w : {" WHERE ", " RETURN "}) stop = std::min(stop, after.find(w));
    const std::string cols = after.substr(0, stop);
    std::string tail = stop == std::string::npos ? " RETURN " + cols : after.substr(stop);
    std::string with;
    // Qualifies each column with the row variable: "name, type" becomes "t.name AS name, t.type AS
    // type". Blanks around a name are trimmed first, or they would come between the dot and the
    // name.
    for (std::size_t from = 0; from < cols.size();) {
      std::size_t comma = cols.find(',', from);
      if (comma == std::string::npos) comma = cols.size();
      std::string col = cols.substr(from, comma - from);
      while (!col.empty() && col.front() == ' ') col.erase(0, 1);
      while (!col.empty() && col.back() == ' ') col.pop_back();
      if (!with.empty()) with += ", ";
      with += "t." + col + " AS " + col;
      from = comma + 1;
    }
    ValMap params = body.parameters;
    params.emplace_back("zv_rows", Val::of_list(std::move(rows)));
    Graph scratch;
    auto [out, err] =
        run_cypher(scratch, "UNWIND $zv_rows AS t WITH " + with + " " + tail, params, true, facts);
    if (err) return error_reply(400, err->code, err->message);
    return query_reply(200, outcome_body(scratch, &*out, std::nullopt));
  }

  // SHOW SETTINGS YIELD name, value, description [WHERE ...] [RETURN ...]
  // over a few settings of a real server, one of them a secret.
  fh::Reply show_settings(const Body& body) {
    static const std::array<std::array<const char*, 3>, 4> kSettings = {{
        {"db.transaction.timeout", "0s", "The maximum time interval of a transaction."},
        {"dbms.security.auth_enabled", "true", "Enable auth requirement to access Neo4j."},
        {"dbms.security.oidc.neo4j.client_secret", "s3cr3t-value", "The OIDC client secret."},
        {"server.bolt.listen_address", ":7687", "Address the connector should bind to."},
    }};
    ValList rows;
    for (const auto& [name, value, description] : kSettings)
      rows.push_back(Val::of_map({{"name", Val::string(name)},
                                  {"value", Val::string(value)},
                                  {"description", Val::string(description)}}));
    const std::string& text = *body.statement;
    const std::size_t yield = text.find("YIELD name, value, description");
    if (yield == std::string::npos)
      return error_reply(400, "Neo.ClientError.Statement.SyntaxError",
                         "SHOW SETTINGS takes YIELD name, value, description here");
    // Thirty is the length of "YIELD name, value, description", so rest is what the client wrote
    // after it. Nothing or just a WHERE gets a RETURN of the three columns added, since Cypher
    // needs one to produce rows.
    std::string rest = text.substr(yield + 30);
    if (rest.find("RETURN") == std::string::npos) rest += " RETURN name, value, description";
    ValMap params = body.parameters;
    params.emplace_back("zv_rows", Val::of_list(std::move(rows)));
    Graph scratch;
    auto [out, err] = run_cypher(scratch,
                                 "UNWIND $zv_rows AS t WITH t.name AS name, t.value AS value, "
                                 "t.description AS description " +
                                     rest,
                                 params, true, facts);
    if (err) return error_reply(400, err->code, err->message);
    return query_reply(200, outcome_body(scratch, &*out, std::nullopt));
  }

  // EXPLAIN plans without running; PROFILE runs the statement and counts.
  fh::Reply explain(Graph& graph, const Body& body, const std::string& db) {
    const std::string& text = *body.statement;
    const std::size_t at = code_start(text);
    const bool profiled = is_admin(text, "PROFILE ");
    // Both "EXPLAIN " and "PROFILE " are eight characters long, so one offset serves for the two.
    // A new keyword of another length would need its own.
    const std::string statement = text.substr(at + 8);
    const auto ops = plan_operators(statement);
    // EXPLAIN also executes the statement, but on this copy, which is thrown away; that is how it
    // gets the fields and any error without touching the database.
    Graph scratch = graph;
    // Blanks in place of what precedes the statement keep error offsets in
    // the sent text, as the server counts them.
    auto [out, err] = run_cypher(profiled ? graph : scratch, std::string(at + 8, ' ') + statement,
                                 body.parameters, body.read, facts);
    if (err) return error_reply(400, err->code, err->message);
    if (ops.empty())
      return error_reply(400, "Neo.ClientError.Statement.SyntaxError",
                         "Cannot plan this statement");
    std::string plan;
    json::Writer w(plan);
    write_plan(w, ops, ops.size() - 1, profiled, static_cast<std::int64_t>(out->rows.size()), db,
               statement);
    // EXPLAIN reports the field names with no rows and zero counters, while PROFILE reports the
    // full outcome. The plan is likewise given its run figures only when profiled.
    Outcome shown = profiled ? *out : Outcome{};
    shown.fields = out->fields;
    return query_reply(
        200, outcome_body(profiled ? graph : scratch, &shown, std::nullopt, &plan, profiled));
  }

  // Words, names and single punctuation of a schema command.
  static std::vector<std::string> schema_words(std::string_view text) {
    // Backquoted names keep one leading backquote as a mark, so a name that happens to be spelled
    // like a keyword is not taken for one; bare removes the mark. The quoted text `Odd``Label`
    // gives the token "`Odd`Label". An unclosed quote returns an empty list, which schema_command
    // treats as not being a schema command.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i;
      } else if (c == '`') {
        // A doubled backquote inside the name is one backquote of it.
        std::string name = "`";
        std::size_t j = i + 1;
        for (;;) {
          const std::size_t close = text.find('`', j);
          if (close == std::string_view::npos) return {};
          name.append(text.substr(j, close - j));
          j = close + 1;
          if (j < text.size() && text[j] == '`') {
            name += '`';
            ++j;
            continue;
          }
          break;
        }
        out.push_back(std::move(name));
        i = j;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t j = i;
        while (j < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
          ++j;
        out.emplace_back(text.substr(i, j - i));
        i = j;
      } else {
        out.emplace_back(1, c);
        ++i;
      }
    }
    return out;
  }
  static std::string word_upper(std::string w) {
    for (char& c : w)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return w;
  }
  static std::string bare(const std::string& w) { return w.starts_with("`") ? w.substr(1) : w; }
  // The reverse of the quoting that schema_words reads: it doubles each inner backquote, so a name
  // written into createStatement can be parsed back to the same name.
  static std::string quoted(const std::string& name) {
    std::string out = "`";
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }

  // CREATE [RANGE|TEXT|POINT] INDEX, CREATE CONSTRAINT ... IS UNIQUE | IS
  // NODE KEY, DROP INDEX and DROP CONSTRAINT, as a server keeps them:
  // a uniqueness or key constraint owns an index of its own name.
  std::optional<fh::Reply> schema_command(const std::string& db, const std::string& text,
                                          bool read) {
    // Returning nullopt means this is no schema command and the statement should run as ordinary
    // Cypher. "CREATE (n)" takes that way, as its second token is a bracket and not INDEX or
    // CONSTRAINT. Errors are returned only after both words have matched.
    const auto w = schema_words(text.substr(code_start(text)));
    if (w.size() < 2) return std::nullopt;
    const std::string verb = word_upper(w[0]);
    std::size_t at = 1;
    std::string kind = "RANGE";
    if (verb == "CREATE" && at < w.size() &&
        (word_upper(w[at]) == "RANGE" || word_upper(w[at]) == "TEXT" ||
         word_upper(w[at]) == "POINT"))
      kind = word_upper(w[at++]);
    if (at >= w.size()) return std::nullopt;
    const std::string what = word_upper(w[at++]);
    if ((verb != "CREATE" && verb != "DROP") || (what != "INDEX" && what != "CONSTRAINT"))
      return std::nullopt;
    const bool constraint = what == "CONSTRAINT";
    if (read)
      return error_reply(400, "Neo.ClientError.Statement.AccessMode",
                         "Schema operations are not allowed in read access mode.");
    auto& rows = made_schema[db];
    const auto syntax = [&] {
      return error_reply(400, "Neo.ClientError.Statement.SyntaxError",
                         "Invalid input: this form of " + verb + " " + what +
                             " is outside the Cypher subset this server understands");
    };
    const auto is = [&](std::size_t i, std::string_view word) {
      return i < w.size() && word_upper(w[i]) == word;
    };
    std::string name;
    // The name is optional, so the next token counts as one unless it is the keyword IF or FOR. A
    // quoted name spelled `FOR` still works, since its token carries the backquote mark.
    if (at < w.size() && !is(at, "IF") && !is(at, "FOR")) name = bare(w[at++]);
    bool tolerant = false;
    if (is(at, "IF")) {
      tolerant = true;
      // Skips the clause by its number of words without comparing the ones after IF.
      at += verb == "CREATE" ? 3 : 2;  // IF NOT EXISTS / IF EXISTS
    }
    Outcome out;
    if (verb == "DROP") {
      const auto before = rows.size();
      // Dropping a constraint also removes the index it owns, which is stored as a row of its own
      // under the same name. Matching on the kind keeps DROP CONSTRAINT from removing an
      // independent index.
      std::erase_if(rows, [&](const SchemaRow& r) {
        return r.name == name &&
               (r.constraint == constraint || (constraint && r.owning_constraint == name));
      });
      if (rows.size() == before && !tolerant)
        return error_reply(400,
                           constraint ? "Neo.ClientError.Schema.ConstraintDropFailed"
                                      : "Neo.ClientError.Schema.IndexDropFailed",
                           "Unable to drop `" + name + "`: no such " +
                               (constraint ? "constraint" : "index") + ".");
      // The comparison yields 1 or 0, so dropping a constraint together with its index counts as
      // one, and a tolerated miss counts as none.
      out.counters[constraint ? "constraintsRemoved" : "indexesRemoved"] = rows.size() < before;
      return query_reply(200, outcome_body(databases[db], &out, std::nullopt));
    }
    // FOR (v:Label) or FOR ()-[v:TYPE]-()
    if (!is(at, "FOR")) return syntax();
    ++at;
    SchemaRow row;
    row.constraint = constraint;
    std::string var;
    if (at + 4 < w.size() && w[at] == "(" && w[at + 1] == ")") {
      // ()-[v:TYPE]-() with an optional > or <
      std::size_t i = at + 2;
      while (i < w.size() && w[i] != "[") ++i;
      // For "()-[r:LINKS]-()" the bracket is token 3, so r, the colon and LINKS are tokens 4 to 6.
      // The scans that follow pass the closing bracket and the last parenthesis, and at ends at
      // 11, on the token after the pattern. Skipping this way lets an arrow head on either side
      // through.
      if (i + 3 >= w.size() || w[i + 2] != ":") return syntax();
      var = bare(w[i + 1]);
      row.entity_type = "RELATIONSHIP";
      row.labels_or_types = {bare(w[i + 3])};
      while (i < w.size() && w[i] != "]") ++i;
      i += 1;
      while (i < w.size() && w[i] != ")") ++i;
      at = i + 1;
    } else if (at + 4 < w.size() && w[at] == "(" && w[at + 2] == ":" && w[at + 4] == ")") {
      var = bare(w[at + 1]);
      row.entity_type = "NODE";
      row.labels_or_types = {bare(w[at + 3])};
      at += 5;
    } else {
      return syntax();
    }
    if (!is(at, constraint ? "REQUIRE" : "ON")) return syntax();
    ++at;
    const bool listed = at < w.size() && w[at] == "(";
    if (listed) ++at;
    // Reads var.property items, with or without surrounding parentheses. An item with another
    // variable ends the loop; inside parentheses the missing ")" then makes it a syntax error, and
    // without any property the check below does.
    while (at + 2 < w.size() && bare(w[at]) == var && w[at + 1] == ".") {
      row.properties.push_back(bare(w[at + 2]));
      at += 3;
      if (at < w.size() && w[at] == ",") ++at;
    }
    if (listed) {
      if (at >= w.size() || w[at] != ")") return syntax();
      ++at;
    }
    if (row.properties.empty()) return syntax();
    if (constraint) {
      if (is(at, "IS") && is(at + 1, "UNIQUE"))
        row.type = "UNIQUENESS";
      else if (is(at, "IS") && is(at + 1, "NODE") && is(at + 2, "KEY"))
        row.type = "NODE_KEY";
      else
        return syntax();
    } else {
      row.type = kind;
    }
    // A command without a name gets one derived from a hash of its text, so sending the identical
    // command again leads to the same name and is found as already existing.
    if (name.empty())
      name = (constraint ? "constraint_" : "index_") +
             std::to_string(std::hash<std::string>{}(text) % 100000000);
    row.name = name;
    row.state = constraint ? "" : "ONLINE";
    const bool rel = row.entity_type == "RELATIONSHIP";
    const std::string pattern = rel ? "()-[r:" + quoted(row.labels_or_types[0]) + "]-()"
                                    : "(n:" + quoted(row.labels_or_types[0]) + ")";
    std::string props;
    for (const std::string& p : row.properties)
      props += (props.empty() ? "" : ", ") + std::string(rel ? "r." : "n.") + quoted(p);
    // The statement is rebuilt in one normalized form with quoted names and the pattern variable n
    // or r, whatever variable, spacing or letter case the client used.
    row.create_statement = constraint ? "CREATE CONSTRAINT " + quoted(name) + " FOR " + pattern +
                                            " REQUIRE (" + props + ") IS " +
                                            (row.type == "NODE_KEY" ? "NODE KEY" : "UNIQUE")
                                      : "CREATE " + kind + " INDEX " + quoted(name) + " FOR " +
                                            pattern + " ON (" + props + ")";
    // A rule is taken when its name is in use by any rule created here, or when one of the same
    // kind and type covers the same entity, labels and properties in the same order. An index
    // owned by a constraint is left out of the second test, so it conflicts by name only.
    const bool taken = std::any_of(rows.begin(), rows.end(), [&](const SchemaRow& r) {
      return r.name == name ||
             (r.constraint == constraint && r.type == row.type && r.owning_constraint.empty() &&
              r.entity_type == row.entity_type && r.labels_or_types == row.labels_or_types &&
              r.properties == row.properties);
    });
    if (taken) {
      // IF NOT EXISTS turns the conflict into a success with all counters at zero, which is how a
      // client can tell that nothing was created.
      if (tolerant) return query_reply(200, outcome_body(databases[db], &out, std::nullopt));
      return error_reply(400, "Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists",
                         "An equivalent " + std::string(constraint ? "constraint" : "index") +
                             " already exists, '" + name + "'.");
    }
    rows.push_back(row);
    if (constraint) {
      // The owned index gets its own row so that SHOW INDEXES lists it, and owning_constraint ties
      // it to the constraint for the removal above. The counter still reports just the constraint.
      SchemaRow owned = row;
      owned.constraint = false;
      owned.type = "RANGE";
      owned.state = "ONLINE";
      owned.owning_constraint = name;
      owned.create_statement =
          "CREATE RANGE INDEX " + quoted(name) + " FOR " + pattern + " ON (" + props + ")";
      rows.push_back(std::move(owned));
    }
    out.counters[constraint ? "constraintsAdded" : "indexesAdded"] = 1;
    return query_reply(200, outcome_body(databases[db], &out, std::nullopt));
  }

  fh::Reply terminate_transactions(const Body& body) {
    const std::string text = *body.statement;
    // TERMINATE TRANSACTION[S] ids [YIELD message RETURN message]
    std::size_t at = text.find("TRANSACTION") != std::string::npos ? text.find("TRANSACTION")
                                                                   : text.find("transaction");
    at += 11;
    if (at < text.size() && (text[at] == 'S' || text[at] == 's')) ++at;
    std::string ids_text = text.substr(at);
    const bool message_only = ids_text.find(" RETURN message") != std::string::npos;
    if (const std::size_t yield = ids_text.find(" YIELD "); yield != std::string::npos)
      ids_text.resize(yield);
    Graph scratch;
    // The ids are evaluated as a Cypher list, so literals and parameters both work: the text "'a',
    // $more" becomes RETURN ['a', $more] AS ids. A parameter that is itself a list is flattened by
    // one level in the loop below.
    auto [ids, err] =
        run_cypher(scratch, "RETURN [" + ids_text + "] AS ids", body.parameters, true, facts);
    if (err) return error_reply(400, err->code, err->message);
    ValList wanted;
    for (const Val& v : ids->rows[0][0].list) {
      if (v.kind == Val::Kind::list)
        wanted.insert(wanted.end(), v.list.begin(), v.list.end());
      else
        wanted.push_back(v);
    }
    Outcome out;
    out.fields = {"transactionId", "username", "message"};
    for (const Val& id : wanted) {
      if (id.kind != Val::Kind::string)
        return error_reply(400, "Neo.ClientError.Statement.TypeError",
                           "Transaction ids must be strings");
      auto it = std::find_if(running.begin(), running.end(),
                             [&](const Running& r) { return r.id == id.s; });
      bool found = it != running.end();
      if (found) {
        // A statement whose reply is already made but held needs the release to let that reply
        // out. Sleeping and lock-waiting statements have no such reply; they notice the missing
        // entry after being woken.
        if (!it->hold.empty()) server->release(it->hold);
        running.erase(it);
        woken.notify_all();
      }
      // An open transaction is rolled back at once; its client learns of it
      // at its next request.
      for (auto& [key, t] : transactions) {
        if (t.listed_id != id.s || t.terminated) continue;
        found = true;
        // The entry is kept with its flag set instead of being erased, so the client's next
        // request gets the Terminated error and not a 404. Restoring base and clearing the locks
        // already frees the nodes for others, and the notification lets waiting writes try again.
        t.terminated = true;
        t.graph = t.base;
        t.locks.clear();
        t.current_query.clear();
        t.waiting_for.clear();
        woken.notify_all();
      }
      // An unknown id gives a row saying so and not an error, so one request can name ids that
      // have ended along with others still running.
      out.rows.push_back(
          {id, Val::string(options.user),
           Val::string(found ? "Transaction terminated." : "Transaction not found.")});
    }
    if (message_only) {
      out.fields = {"message"};
      for (auto& r : out.rows) {
        ValList message{r[2]};
        r = std::move(message);
      }
    }
    return query_reply(200, outcome_body(scratch, &out, std::nullopt));
  }

  // The milliseconds of `CALL apoc.util.sleep(ms)`, APOC's procedure that
  // waits; nullopt for any other statement.
  static std::optional<std::chrono::milliseconds> apoc_sleep(const std::string& statement) {
    // Leading comments (the engine's tag) are no part of the call.
    std::string_view code = std::string_view(statement).substr(code_start(statement));
    const auto skip_space = [&] {
      while (!code.empty() && std::isspace(static_cast<unsigned char>(code.front())))
        code.remove_prefix(1);
    };
    // Consumes word from the front of the code, or leaves the code as it is and returns false.
    // With any_case set, word must be given in upper case.
    const auto take = [&](std::string_view word, bool any_case) {
      if (code.size() < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = code[i];
        if (any_case ? std::toupper(static_cast<unsigned char>(c)) != word[i] : c != word[i])
          return false;
      }
      code.remove_prefix(word.size());
      return true;
    };
    skip_space();
    if (!take("CALL", true) || code.empty() ||
        !std::isspace(static_cast<unsigned char>(code.front())))
      return std::nullopt;
    skip_space();
    if (!take("apoc.util.sleep", false)) return std::nullopt;
    skip_space();
    if (!take("(", false)) return std::nullopt;
    skip_space();
    std::int64_t ms = 0;
    std::size_t digits = 0;
    // Twelve digits at most keep the number far below the limit of 64 bits. A thirteenth digit is
    // left over where the closing parenthesis is expected, so such a call is not recognized as a
    // sleep.
    for (; !code.empty() && std::isdigit(static_cast<unsigned char>(code.front())) && digits < 12;
         ++digits) {
      ms = ms * 10 + (code.front() - '0');
      code.remove_prefix(1);
    }
    skip_space();
    if (digits == 0 || !take(")", false)) return std::nullopt;
    skip_space();
    if (!code.empty() && code.front() == ';') code.remove_prefix(1);
    skip_space();
    // Anything after the call, such as a YIELD or a second clause, leaves the statement to the
    // ordinary Cypher path.
    if (!code.empty()) return std::nullopt;
    return std::chrono::milliseconds(ms);
  }

  // Runs apoc.util.sleep as a transaction SHOW TRANSACTIONS lists: it
  // answers no rows after `ms`, the server's error once TERMINATE
  // TRANSACTION ends it, and nothing when its client hangs up first (the
  // server then rolls it back).
  fh::Reply sleep_statement(std::unique_lock<std::mutex>& lock, const fh::Request& req,
                            const std::string& db, const std::string& statement,
                            std::chrono::milliseconds ms) {
    const std::string id = db + "-transaction-" + std::to_string(next_running++);
    // The entry must be in the list before the first wait, because the loop takes its absence as
    // termination. The id also serves as the hold name.
    running.push_back({id, db, statement, id});
    const auto listed = [&] {
      return std::any_of(running.begin(), running.end(),
                         [&](const Running& r) { return r.id == id; });
    };
    const auto until = std::chrono::steady_clock::now() + ms;
    bool left = false;
    // A hang-up wakes nothing: it is looked for between waits.
    while (listed() && std::chrono::steady_clock::now() < until) {
      if (req.hung_up && req.hung_up()) {
        left = true;
        break;
      }
      // Waits for whichever is shorter, 50 ms or the time left, so a 20 ms sleep is not stretched
      // to a full slice. The mutex is free meanwhile, which lets SHOW and TERMINATE reach this
      // statement.
      woken.wait_for(lock,
                     std::min<std::chrono::steady_clock::duration>(
                         std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    // Read before the entry is erased on the next line; afterwards a normal end and a termination
    // would look the same.
    const bool ended_by_terminate = !listed();
    std::erase_if(running, [&](const Running& r) { return r.id == id; });
    if (ended_by_terminate)
      return error_reply(400, "Neo.TransientError.Transaction.Terminated",
                         "The transaction has been terminated.");
    fh::Reply r = query_reply(200, outcome_body(databases[db], nullptr, std::nullopt));
    if (left) r.close = true;
    return r;
  }

  // The path length decides the operation: four segments run an autocommit statement, five open a
  // transaction, six continue or roll back one, and seven commit. The order of the checks matters:
  // discovery needs no credentials, scripted replies come before the database is looked up, and
  // the administrative commands are tried before the text goes to run_cypher.
  fh::Reply handle(const fh::Request& req) {
    const auto parts = split_path(req.path);
    if (req.method == "GET" && parts.empty()) return discovery(req);
    // /db/{db}/query/v2[/tx[/{id}[/commit]]]
    if (parts.size() < 4 || parts[0] != "db" || parts[2] != "query" || parts[3] != "v2" ||
        parts.size() > 7 || (parts.size() >= 5 && parts[4] != "tx") ||
        (parts.size() == 7 && parts[6] != "commit"))
      return fh::Reply::json(
          404, R"({"errors":[{"code":"Neo.ClientError.Request.Invalid","message":"Not Found"}]})");
    if (!authorized(req))
      return error_reply(401, "Neo.ClientError.Security.Unauthorized",
                         "The client is unauthorized due to authentication failure.");
    std::unique_lock lock(mu);
    const std::string db = decode_segment(parts[1]);
    // Scripted replies go out in the order they were added, one for each authorized request with a
    // valid path, whatever it asks. A reply with a hold is also listed as running, so that SHOW
    // TRANSACTIONS shows it and TERMINATE can release it.
    if (!scripted.empty()) {
      fh::Reply r = std::move(scripted.front());
      scripted.pop_front();
      if (!r.hold.empty()) {
        std::string why;
        auto body = read_body(req.body, &why);
        running.push_back({"neo4j-transaction-" + std::to_string(next_running++), db,
                           body && body->statement ? *body->statement : "", r.hold});
      }
      return r;
    }
    const bool known = db == "system" || databases.count(db);
    if (!known)
      return error_reply(404, "Neo.ClientError.Database.DatabaseNotFound",
                         "Database does not exist. Database name: '" + db + "'.");
    const std::size_t n = parts.size();
    if (n == 4 || n == 5) {
      if (req.method != "POST")
        return error_reply(405, "Neo.ClientError.Request.Invalid", "Method not allowed");
      std::string why;
      auto body = read_body(req.body, &why);
      if (!body) return error_reply(400, "Neo.ClientError.Request.Invalid", why);
      if (n == 4 && !body->statement)
        return error_reply(400, "Neo.ClientError.Request.Invalid", "Missing statement");
      // The reference stays valid across waits, since a std::map does not move its elements when
      // others are added.
      Graph& graph = databases[db];
      most_in_flight = std::max(most_in_flight, server->requests_in_flight());
      if (!options.failing_label.empty() && body->statement &&
          body->statement->find("(n:" + options.failing_label + ")") != std::string::npos)
        return error_reply(500, "Neo.DatabaseError.General.UnknownError",
                           "The statement failed on the server.");
      // With hold_counts_until at 3, the first two count queries are answered but held; the third
      // sets released_at to 3 and releases the name "counts". Later ones skip this branch because
      // released_at is no longer zero. The result is computed here, before the hold, so it
      // reflects the graph as it was when the request came in.
      if (n == 4 && options.hold_counts_until > 0 && released_at == 0 &&
          body->statement->find("RETURN count(") != std::string::npos) {
        auto [out, err] = run_cypher(graph, *body->statement, body->parameters, body->read, facts);
        fh::Reply r = err ? error_reply(400, err->code, err->message)
                          : query_reply(200, outcome_body(graph, &*out, std::nullopt));
        r.hold = "counts";
        if (++held_counts >= options.hold_counts_until) {
          released_at = held_counts;
          server->release("counts");
        }
        return r;
      }
      if (n == 4) {
        if (const std::optional<std::chrono::milliseconds> ms = apoc_sleep(*body->statement))
          return sleep_statement(lock, req, db, *body->statement, *ms);
      }
      if (!options.slow_label.empty() && body->statement &&
          body->statement->find(":" + options.slow_label) != std::string::npos) {
        // A statement that mentions the slow label is not executed. Its reply is prepared now as
        // the Terminated error and held under the listed id, so TERMINATE with that id is what
        // delivers it.
        const std::string id = "neo4j-transaction-" + std::to_string(next_running++);
        running.push_back({id, db, *body->statement, id});
        fh::Reply r = error_reply(400, "Neo.TransientError.Transaction.Terminated",
                                  "The transaction has been terminated.");
        r.hold = id;
        return r;
      }
      if (n == 4 && is_admin(*body->statement, "SHOW TRANSACTIONS"))
        return show_transactions(*body, db);
      if (n == 4 && is_admin(*body->statement, "SHOW DATABASES")) {
        ValList rows;
        for (const auto& [name, g] : databases)
          rows.push_back(
              Val::of_map({{"name", Val::string(name)}, {"currentStatus", Val::string("online")}}));
        rows.push_back(Val::of_map(
            {{"name", Val::string("system")}, {"currentStatus", Val::string("online")}}));
        for (const std::string& name : options.offline_databases)
          rows.push_back(Val::of_map(
              {{"name", Val::string(name)}, {"currentStatus", Val::string("offline")}}));
        return show_rows(*body, std::move(rows));
      }
      if (n == 4 && (is_admin(*body->statement, "SHOW INDEXES") ||
                     is_admin(*body->statement, "SHOW CONSTRAINTS"))) {
        const bool constraints = is_admin(*body->statement, "SHOW CONSTRAINTS");
        ValList rows;
        const auto texts = [](const std::vector<std::string>& v) {
          ValList l;
          for (const std::string& t : v) l.push_back(Val::string(t));
          return Val::of_list(std::move(l));
        };
        // Rules configured in the options come first, followed by those created through
        // schema_command for this database. Both kinds of row share one list, and the constraint
        // flag selects which of the two commands shows them.
        std::vector<SchemaRow> listed = options.schema;
        for (const SchemaRow& r : made_schema[db]) listed.push_back(r);
        for (const SchemaRow& r : listed) {
          if (r.constraint != constraints) continue;
          rows.push_back(
              Val::of_map({{"name", Val::string(r.name)},
                           {"type", Val::string(r.type)},
                           {"entityType", Val::string(r.entity_type)},
                           {"labelsOrTypes", texts(r.labels_or_types)},
                           {"properties", texts(r.properties)},
                           {"state", Val::string(r.state)},
                           {"owningConstraint",
                            r.owning_constraint.empty() ? Val{} : Val::string(r.owning_constraint)},
                           {"createStatement", Val::string(r.create_statement)}}));
        }
        return show_rows(*body, std::move(rows));
      }
      if (n == 4 && is_admin(*body->statement, "SHOW SETTINGS")) return show_settings(*body);
      // An empty result falls through to the code below, so creating nodes still reaches
      // run_locked.
      if (n == 4 && (is_admin(*body->statement, "CREATE ") || is_admin(*body->statement, "DROP ")))
        if (auto made = schema_command(db, *body->statement, body->read)) return std::move(*made);
      if (n == 4 && is_admin(*body->statement, "TERMINATE TRANSACTION"))
        return terminate_transactions(*body);
      if (n == 4 &&
          (is_admin(*body->statement, "EXPLAIN ") || is_admin(*body->statement, "PROFILE ")))
        return explain(graph, *body, db);
      if (n == 4) {
        auto ran = run_locked(lock, req, db, "", *body->statement, body->parameters, body->read);
        if (auto* reply = std::get_if<fh::Reply>(&ran)) return std::move(*reply);
        return query_reply(200, outcome_body(databases[db], &std::get<Outcome>(ran), std::nullopt));
      }
      expire();
      if (body->statement && in_transactions(*body->statement))
        return error_reply(400, kInTransactionsCode, kInTransactionsMessage);
      // This id is the one in the URL and the transaction member of the reply; listed_id is the
      // one SHOW and TERMINATE use. The rising counter makes the first unique whatever the random
      // part is.
      const std::string id =
          std::to_string(next_tx++) + "-" + std::to_string(std::random_device{}() % 100000);
      // Copies the committed graph twice, as working graph and as base. Later commits by others do
      // not show in this transaction, and its own writes stay unseen until merge_committed applies
      // them.
      Transaction begun{db, graph, Clock::now(), body->read, graph};
      begun.listed_id = db + "-transaction-" + std::to_string(next_running++);
      transactions.emplace(id, std::move(begun));
      std::optional<Outcome> out;
      if (body->statement) {
        auto ran = run_locked(lock, req, db, id, *body->statement, body->parameters, body->read);
        if (auto* reply = std::get_if<fh::Reply>(&ran)) return std::move(*reply);
        out = std::move(std::get<Outcome>(ran));
      }
      // Looked up again by id, because run_locked may have given up the mutex and the transaction
      // may have ended in the meantime.
      auto made = transactions.find(id);
      if (made == transactions.end()) return not_found_tx(id);
      std::string text = outcome_body(made->second.graph, out ? &*out : nullptr,
                                      std::make_pair(id, expires_text()));
      fh::Reply r = query_reply(202, std::move(text));
      r.headers.push_back({"neo4j-cluster-affinity", affinity});
      return r;
    }
    expire();
    const std::string id = decode_segment(parts[5]);
    auto it = transactions.find(id);
    // A transaction addressed through another database is reported as not found, the same as an
    // unknown or expired id.
    if (it == transactions.end() || it->second.database != db) return not_found_tx(id);
    Transaction& tx = it->second;
    tx.last_used = Clock::now();
    // The terminated entry has done its work once this error is delivered, so it is erased here
    // and a further request gets a 404.
    if (tx.terminated) {
      end_transaction(it);
      return terminated_reply();
    }
    if (n == 7) {
      if (req.method != "POST")
        return error_reply(405, "Neo.ClientError.Request.Invalid", "Method not allowed");
      // The merge must come before end_transaction, which destroys the graphs it reads. When it is
      // refused the transaction is gone all the same, and the client receives the error and must
      // start over.
      const auto refused = merge_committed(databases[db], tx.base, tx.graph);
      end_transaction(it);
      if (refused) return error_reply(400, refused->code, refused->message);
      return query_reply(200, R"({"bookmarks":[]})");
    }
    if (req.method == "DELETE") {
      end_transaction(it);
      return query_reply(200, R"({"bookmarks":[]})");
    }
    if (req.method != "POST")
      return error_reply(405, "Neo.ClientError.Request.Invalid", "Method not allowed");
    std::string why;
    auto body = read_body(req.body, &why);
    // A malformed or empty request leaves the transaction open, so the client can send a corrected
    // one; a statement that fails in run_locked ends it.
    if (!body || !body->statement)
      return error_reply(400, "Neo.ClientError.Request.Invalid", body ? "Missing statement" : why);
    if (in_transactions(*body->statement)) {
      end_transaction(it);
      return error_reply(400, kInTransactionsCode, kInTransactionsMessage);
    }
    // A failed statement ends the transaction, as on the server.
    auto ran = run_locked(lock, req, db, id, *body->statement, body->parameters,
                          tx.read_only || body->read);
    if (auto* reply = std::get_if<fh::Reply>(&ran)) return std::move(*reply);
    // The earlier reference to the transaction may no longer be valid after run_locked, so the
    // graph for the reply is taken from a new lookup.
    auto still = transactions.find(id);
    if (still == transactions.end()) return not_found_tx(id);
    fh::Reply r = query_reply(202, outcome_body(still->second.graph, &std::get<Outcome>(ran),
                                                std::make_pair(id, expires_text())));
    r.headers.push_back({"neo4j-cluster-affinity", affinity});
    return r;
  }
};

// Returns null when the HTTP server cannot start, with error passed to it for the reason. The TLS
// file names are copied out before options is moved into the implementation, and the databases are
// filled in before the server starts, while no request thread exists that could read them.
std::unique_ptr<FakeNeo4j> FakeNeo4j::start(Options options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  fh::Options http;
  http.cert_file = options.cert_file;
  http.key_file = options.key_file;
  http.client_ca_file = options.client_ca_file;
  impl->options = std::move(options);
  for (const auto& db : impl->options.databases) {
    Graph g;
    g.id = "fake-" + db;
    impl->databases.emplace(db, std::move(g));
  }
  impl->server = fh::Server::start(std::move(http), error);
  if (!impl->server) return nullptr;
  // The handler keeps a plain pointer: Impl owns the server, so a pointer that owned Impl would
  // form a circle. It holds as long as the server is stopped before Impl goes away, which the
  // destructor takes care of.
  Impl* raw = impl.get();
  impl->server->fallback([raw](const fh::Request& req) { return raw->handle(req); });
  return std::unique_ptr<FakeNeo4j>(new FakeNeo4j(std::move(impl)));
}

FakeNeo4j::FakeNeo4j(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeNeo4j::~FakeNeo4j() {
  // The server's threads call into impl: stop them first.
  impl_->server.reset();
}

std::uint16_t FakeNeo4j::port() const { return impl_->server->port(); }
std::string FakeNeo4j::base_url() const { return impl_->server->base_url(); }
fh::Server& FakeNeo4j::http() { return *impl_->server; }

void FakeNeo4j::script_next(fh::Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.push_back(std::move(reply));
}

// Runs a statement on the committed graph without HTTP, credentials or node locks, so it can look
// at or change data while transactions are open. Writes pending in those transactions are not
// visible to it. An unknown database is created on the way, unlike in handle, and a failure comes
// back as text starting with "error".
std::string FakeNeo4j::run(const std::string& database, const std::string& statement) {
  std::lock_guard lock(impl_->mu);
  Graph& graph = impl_->databases[database];
  if (graph.id.empty()) graph.id = "fake-" + database;
  auto [out, err] = run_cypher(graph, statement, {}, false, impl_->facts);
  if (err) return "error " + err->code + ": " + err->message;
  return Impl::outcome_body(graph, &*out, std::nullopt);
}

std::size_t FakeNeo4j::running_statements() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running.size();
}

// The highest number of simultaneous requests seen. It is sampled when a statement or the opening
// of a transaction arrives, not continuously.
std::size_t FakeNeo4j::most_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_in_flight;
}

std::size_t FakeNeo4j::counts_released_at() const {
  std::lock_guard lock(impl_->mu);
  return impl_->released_at;
}

// Lets held count replies go before the configured number is reached. A value already recorded in
// released_at is kept, so counts_released_at still tells where the first release took place.
void FakeNeo4j::release_counts() {
  std::lock_guard lock(impl_->mu);
  if (impl_->released_at == 0) impl_->released_at = impl_->held_counts;
  impl_->server->release("counts");
}

// Includes transactions that were terminated but whose client has not yet returned for the error,
// since those entries are still in the map.
std::size_t FakeNeo4j::open_transactions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->transactions.size();
}

// Adds up both kinds of waiting write: autocommit statements, which carry the holder in
// blocked_by, and explicit transactions, which carry it in waiting_for. Sleeping statements are
// not counted.
std::size_t FakeNeo4j::lock_waits() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->running) n += !r.blocked_by.empty();
  for (const auto& [id, t] : impl_->transactions) n += !t.waiting_for.empty();
  return n;
}

}  // namespace zv::testing::fake_neo4j

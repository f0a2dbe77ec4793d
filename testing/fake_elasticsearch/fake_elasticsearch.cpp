/*
 * Answers HTTP requests as a one-node Elasticsearch or OpenSearch cluster would, over an in-memory
 * model. A request enters Impl::handle, where a scripted fault may answer it at once; otherwise it
 * is authenticated, registered as a task, routed by dispatch to a handler, and its Answer is
 * turned into a Reply. Handlers share the model, tasks, scrolls, holds and settings under one
 * mutex, and one condition variable carries news of held searches, releases, cancels, ended tasks
 * and shutdown. A search can be parked on a hold before it touches the model, and it goes on when
 * the hold is released. The public FakeCluster methods lock the same mutex and change the same
 * state from the test's side.
 */
#include "testing/fake_elasticsearch/fake_elasticsearch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/profile/base64.h"
#include "testing/fake_elasticsearch/model.h"

namespace zv::testing::fake_elasticsearch {
namespace {

using fake_http::Reply;
using fake_http::Request;

// The part of a task id before the colon, as in "zvnode1:7", and the key of the node in the
// replies that list nodes.
constexpr std::string_view kNode = "zvnode1";
// The cap that total_json applies when a search does not set track_total_hits.
constexpr std::size_t kDefaultTrackTotalHits = 10'000;
// index.max_result_window's default: the deepest from + size, and a scroll's largest batch.
constexpr std::size_t kMaxResultWindow = 10'000;

// Decodes path segments and query values. An escape that is not '%' and two hex digits is kept as
// it stands: "a%2Fb" gives "a/b", while "50%" and "%zz" come back unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the string, so "%4" at the end is copied literally.
    // isxdigit is undefined for negative values, hence the casts to unsigned char.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Cannot throw: both characters were just checked to be hex digits, and two of them fit a
      // byte.
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits first and decodes each piece afterwards, so an escaped slash stays inside its segment.
// Empty pieces are dropped: "/a//b%2Fc/" gives "a" and "b/c", and "/" gives an empty list, which
// dispatch takes as the root path.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Ends because the last piece sets end to the path's size, which moves at one past it.
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(percent_decode(path.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// A request that is being answered. handle adds it before dispatch and erases it afterwards, so an
// id that is no longer in the map means that the request has ended.
struct Task {
  std::uint64_t number = 0;
  std::string opaque_id;
  std::string action;
  std::string description;
  bool cancellable = false;
  // Only a flag that tasks_api sets. wait_hold is what reads it; a handler that is not parked
  // there runs to its end.
  bool cancelled = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// What is left of a scroll after its first page. The hits are rendered when the search runs, so
// later writes to the model do not change the following pages.
struct Scroll {
  std::deque<json::Value> hits;
  std::size_t size = 10;
  // Kept from the first page so that each later page reports the same total; null when the search
  // turned totals off.
  json::Value total;
};

// A reply with a body that the model answered.
struct Answer {
  int status = 200;
  json::Value body;
  // When set, even to an empty string, to_reply sends this as plain text and ignores body.
  std::optional<std::string> text;
};

// Builds the error object with the cause repeated under root_cause. An error marked as a shard
// failure is wrapped once more: the outer type becomes search_phase_execution_exception, and the
// cause moves into root_cause and the one entry of failed_shards.
Answer error_answer(const ApiError& e) {
  Obj cause;
  cause.add("type", str(e.type)).add("reason", str(e.reason));
  Obj outer;
  outer.add("root_cause", json::Value::array())
      .add("type", str(e.type))
      .add("reason", str(e.reason));
  if (!e.index.empty()) {
    cause.add("index", str(e.index));
    outer.add("index", str(e.index));
  }
  json::Value error = outer.done();
  // Relies on root_cause being the first member added to outer above. It is added empty to fix its
  // place and filled here; another member put before it would be overwritten instead.
  error.members().front().value = json::Value::array({cause.done()});
  if (e.shard) {
    // A copy, because the next statement replaces the error object that it is read from.
    json::Value shard_cause = error.members().front().value.items().front();
    error = Obj()
                .add("root_cause", json::Value::array({shard_cause}))
                .add("type", str("search_phase_execution_exception"))
                .add("reason", str("all shards failed"))
                .add("phase", str("query"))
                .add("grouped", json::Value::boolean(true))
                .add("failed_shards", json::Value::array({Obj()
                                                              .add("shard", num(0))
                                                              .add("index", str(e.index))
                                                              .add("node", str("zv-node-1"))
                                                              .add("reason", shard_cause)
                                                              .done()}))
                .done();
  }
  // The HTTP status is repeated in the body, so both come from the one e.status.
  return {e.status,
          Obj()
              .add("error", std::move(error))
              .add("status", num(static_cast<std::uint64_t>(e.status)))
              .done(),
          std::nullopt};
}

Answer ok(json::Value body, int status = 200) { return {status, std::move(body), std::nullopt}; }

// Reports n shards, none skipped or failed. Callers mostly pass the number of resolved indices, as
// each index counts for one shard.
json::Value shards(std::size_t n) {
  return Obj()
      .add("total", num(n))
      .add("successful", num(n))
      .add("skipped", num(0))
      .add("failed", num(0))
      .done();
}

// Decodes the value of the first parameter with this key. A parameter given without a value yields
// an empty string, not nullopt, so callers can tell "?detailed" from no parameter at all.
std::optional<std::string> query_param(const Request& r, std::string_view key) {
  for (const auto& [k, v] : r.query)
    if (k == key) return percent_decode(v);
  return std::nullopt;
}

}  // namespace

struct FakeCluster::Impl {
  Config config;
  std::unique_ptr<fake_http::Server> server;

  // Guards the state below it. It is not recursive: handlers take it themselves, so dispatch runs
  // without it, while wait_hold, held_count, hold_on, release and apply_update expect their caller
  // to hold it.
  mutable std::mutex mu;
  // Shared by waiters with different conditions: parked searches, tests that wait for a held
  // search, and cancels that wait for a task to end. Use notify_all, as notify_one could wake a
  // waiter whose condition is still false and leave the right one asleep.
  std::condition_variable cv;
  // A placeholder until start puts in a model that fits the configured flavor.
  Model model{false};
  // Each fault answers one request and is then gone. Where several match, the one pushed first is
  // used.
  std::deque<Fault> faults;
  // Keyed by the full id, such as "zvnode1:7", which is also what a cancel request names in its
  // path.
  std::map<std::string, Task> tasks;
  // Starts at 1 and grows by one per registered request, so next_task - 1 is the number of
  // requests registered so far.
  std::uint64_t next_task = 1;
  // Entries leave only through a DELETE in scroll_api. Neither time nor reading a scroll to its
  // end removes one.
  std::map<std::string, Scroll> scrolls;
  // Vectors rather than maps, so the settings read back in the order in which they were last set.
  std::vector<json::Member> persistent_settings;
  std::vector<json::Member> transient_settings;
  std::uint64_t next_scroll = 1;
  // Holds by the index a search names; "" holds every search. The peer is
  // shared by test processes that run at once, so each test holds only its own.
  struct Hold {
    // A cancelled search stays parked until the hold is released, and then answers with its hits
    // as if it had not been cancelled.
    bool ignore_cancel = false;
    // A client that hangs up ends the search, as a cluster cancels the search
    // of a closed HTTP channel; off, the search waits for its own cancel, as
    // behind a proxy that keeps the cluster's channel open.
    bool ends_on_hang_up = false;
    // Tells this hold from a later one under the same key. A parked search remembers the number
    // and leaves once it no longer matches.
    std::uint64_t generation = 0;
    // How many searches are parked on this hold now. wait_hold raises it on entry and lowers it on
    // exit.
    std::size_t held = 0;
  };
  std::map<std::string, Hold> holds;
  // Never reset, so a key that is released and held again gets a generation that no parked search
  // remembers.
  std::uint64_t next_hold = 1;
  // Set by the destructor. It ends the waits in wait_hold, in the scripted wait_held and in a
  // cancel that waits for completion.
  bool stopping = false;

  // On when a user or an API key is configured. With neither, handle accepts requests without
  // looking at their Authorization header.
  bool security() const { return !config.user.empty() || !config.api_key.empty(); }

  // Turns an Answer into the wire reply. A HEAD request keeps the status but gets neither body nor
  // content type.
  Reply to_reply(const Answer& a, bool head) const {
    Reply r;
    r.status = a.status;
    if (!head) {
      if (a.text) {
        r.body = *a.text;
        r.headers.push_back({"Content-Type", "text/plain; charset=UTF-8"});
      } else {
        r.body = json::to_string(a.body);
        r.headers.push_back({"Content-Type", "application/json"});
      }
    }
    // Elasticsearch's own clients look for this header to recognise the product, so it goes out
    // for that flavor and not for OpenSearch.
    if (config.flavor == Flavor::elasticsearch)
      r.headers.push_back({"X-Elastic-Product", "Elasticsearch"});
    return r;
  }

  // Returns who the request comes from: the user name for Basic, or "api:" and the key's id for an
  // API key. It compares the whole header with the one that the configured credentials would
  // produce; an absent or different header gives nullopt. dispatch reads the "api:" prefix to tell
  // the two kinds apart.
  std::optional<std::string> authenticate(const Request& r) const {
    const std::optional<std::string> h = r.header("Authorization");
    if (!h) return std::nullopt;
    if (!config.user.empty() &&
        *h == "Basic " + core::base64_encode(config.user + ":" + config.password))
      return config.user;
    if (!config.api_key.empty() &&
        *h == "ApiKey " + core::base64_encode(config.api_key_id + ":" + config.api_key))
      return "api:" + config.api_key_id;
    return std::nullopt;
  }

  // Order matters here. A fault comes first, so it also applies to requests that would fail
  // authentication; a refused request is never registered as a task; and the task exists before
  // dispatch, so that other requests can list or cancel it meanwhile.
  Reply handle(const Request& r) {
    const bool head = r.method == "HEAD";
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      // An empty method or path in a fault matches anything. The path is compared with the
      // request's path as it arrived, without decoding and without the query string.
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((it->method.empty() || it->method == r.method) &&
            (it->path.empty() || it->path == r.path)) {
          // Copied before erase, which invalidates the iterator. The break is needed for the same
          // reason.
          fault = *it;
          faults.erase(it);
          break;
        }
      }
    }
    // The reply is built by hand rather than through to_reply, so it carries exactly what the test
    // scripted: no product header, and a content type only when the fault names one.
    if (fault) {
      Reply reply;
      reply.status = fault->status;
      reply.body = fault->body;
      reply.delay = fault->delay;
      if (!fault->content_type.empty())
        reply.headers.push_back({"Content-Type", fault->content_type});
      return reply;
    }
    std::optional<std::string> who;
    if (security()) {
      who = authenticate(r);
      if (!who) {
        // Names the configured user, or "_anonymous" when there is only an API key. It does not
        // look at the name the request gave.
        const std::string user = config.user.empty() ? "_anonymous" : config.user;
        Reply reply = to_reply(error_answer({401,
                                             "security_exception",
                                             "unable to authenticate user [" + user +
                                                 "] for REST request [" + r.path + "]",
                                             {}}),
                               head);
        // One header for each scheme that authenticate understands.
        reply.headers.push_back({"WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\""});
        reply.headers.push_back({"WWW-Authenticate", "ApiKey"});
        return reply;
      }
    }
    const std::vector<std::string> segs = segments(r.path);
    // Judged by the last segment, so both "/_search" and "/logs/_search" count, while
    // "/_search/scroll" does not.
    const bool search = !segs.empty() && segs.back() == "_search";
    const bool cancellable =
        search || (!segs.empty() && (segs.back() == "_count" || segs.back() == "_bulk"));
    std::string task_id;
    {
      // The lock is dropped again at the end of this block, because the handlers that dispatch
      // calls lock mu themselves and would otherwise deadlock.
      std::lock_guard lock(mu);
      Task t;
      t.number = next_task++;
      // An empty string stands for an absent header, and the task list then leaves the header out.
      t.opaque_id = r.header("X-Opaque-Id").value_or("");
      t.action = search        ? "indices:data/read/search"
                 : cancellable ? "indices:data/write/bulk"
                               : "cluster:monitor/main";
      t.description = r.method + " " + r.target;
      t.cancellable = cancellable;
      task_id = std::string(kNode) + ":" + std::to_string(t.number);
      tasks.emplace(task_id, std::move(t));
    }
    Answer a;
    // An exception from a handler becomes a 500 answer here. It must not leave this function, or
    // the task would stay in the map and a cancel that waits for its end would run into its time
    // limit.
    try {
      a = dispatch(r, segs, task_id, who);
    } catch (const std::exception& e) {
      a = error_answer({500, "exception", e.what(), {}});
    }
    {
      std::lock_guard lock(mu);
      tasks.erase(task_id);
    }
    // A cancel that waits for completion waits for this.
    cv.notify_all();
    return to_reply(a, head);
  }

  // Waits while searches are held; false when the task was cancelled or,
  // on a hold that ends so, when the client hung up.
  bool wait_hold(std::unique_lock<std::mutex>& lock, const std::string& task_id,
                 const std::string& target, const std::function<bool()>& hung_up) {
    // A hold for exactly this target wins; otherwise the search falls to the hold under "", if
    // there is one. The target is the text from the request, not the indices it resolves to: with
    // holds on "logs" and "", a search of "logs-*" parks on "".
    std::string key = target;
    if (!holds.contains(key)) key.clear();
    auto found = holds.find(key);
    if (found == holds.end()) return true;
    // Copied, because the wait below gives up the lock and the entry may be erased or replaced
    // meanwhile, which would leave the iterator dangling.
    const std::uint64_t gen = found->second.generation;
    const bool ignore_cancel = found->second.ignore_cancel;
    const bool ends_on_hang_up = found->second.ends_on_hang_up;
    // Counted before the notify, so that a test waiting for a held search sees the new number when
    // it wakes.
    ++found->second.held;
    cv.notify_all();
    // Looks the hold up afresh each time and returns null when it was released or when another
    // hold has taken its key.
    auto current = [&]() -> Hold* {
      auto h = holds.find(key);
      return h != holds.end() && h->second.generation == gen ? &h->second : nullptr;
    };
    // The reasons to stop waiting: shutdown, a hold that is gone or replaced, or a cancel that
    // this hold respects.
    const auto over = [&] {
      if (stopping || !current()) return true;
      auto it = tasks.find(task_id);
      return it != tasks.end() && it->second.cancelled && !ignore_cancel;
    };
    // A hang-up wakes nothing: it is looked for between waits.
    bool left = false;
    // Returns false only when 50 ms have passed and none of those reasons holds, so a release or
    // cancel takes precedence over a hang-up seen in the same round.
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), over)) {
      // hung_up may be an empty function, and calling an empty std::function throws, so it is
      // tested first.
      if (ends_on_hang_up && hung_up && hung_up()) {
        left = true;
        break;
      }
    }
    // Lowers the count only on the hold that this search raised. A newer hold under the same key
    // starts at 0, and lowering that would wrap the unsigned counter.
    if (Hold* h = current()) --h->held;
    auto it = tasks.find(task_id);
    // Why the wait ended is worked out again here. A release or shutdown lets the search go on,
    // unless its task was cancelled on a hold that respects cancels.
    return !left && (!(it != tasks.end() && it->second.cancelled) || ignore_cancel);
  }

  // Null adds up all holds. A pointer to "" counts only the hold under the empty key, which is not
  // the same thing. The caller holds mu.
  std::size_t held_count(const std::string* key) const {
    std::size_t n = 0;
    for (const auto& [k, h] : holds)
      if (!key || k == *key) n += h.held;
    return n;
  }

  // Puts a new hold on the key and replaces an old one. Searches parked on the old one are not
  // notified, but they see the changed generation at their next wake-up, within about 50 ms, and
  // leave. The caller holds mu.
  void hold_on(const std::string& key, bool ignore_cancel, bool ends_on_hang_up = false) {
    holds[key] = Hold{.ignore_cancel = ignore_cancel,
                      .ends_on_hang_up = ends_on_hang_up,
                      .generation = next_hold++,
                      .held = 0};
  }

  // Null drops all holds; a pointer to "" drops only the one under the empty key. Parked searches
  // wake and find their entry gone, which is what lets them go on.
  void release(const std::string* key) {
    if (key)
      holds.erase(*key);
    else
      holds.clear();
    cv.notify_all();
  }

  // The answer for a path or method that is not handled. Here "error" is a plain string, unlike
  // the object that error_answer builds.
  Answer no_handler(const Request& r) {
    return {400,
            Obj()
                .add("error", str("no handler found for uri [" + r.target + "] and method [" +
                                  r.method + "]"))
                .add("status", num(400))
                .done(),
            std::nullopt};
  }

  // An empty body is no failure: it gives a null value, so callers test is_object before they look
  // for members. On bad JSON it fills failure and returns nullopt, and the caller returns failure
  // as its answer.
  std::optional<json::Value> body_json(const Request& r, Answer& failure) {
    if (r.body.empty()) return json::Value();
    auto parsed = json::parse(r.body);
    if (!parsed) {
      failure = error_answer({400,
                              "x_content_parse_exception",
                              "[1:1] Unexpected character: " + parsed.error().bare(),
                              {}});
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  // Routes by segment count, method and name, from cluster-wide paths to those of an index. Call
  // it without mu: the handlers lock it, and the branches that answer in place take it themselves.
  Answer dispatch(const Request& r, const std::vector<std::string>& segs,
                  const std::string& task_id, const std::optional<std::string>& who) {
    const std::string& m = r.method;
    if (segs.empty()) {
      if (m == "GET" || m == "HEAD") return ok(root());
      return no_handler(r);
    }
    const std::string& s0 = segs[0];
    if (s0 == "_security" && segs.size() == 2 && segs[1] == "_authenticate" && m == "GET") {
      // This path belongs to Elasticsearch's security API, so the OpenSearch flavor answers it as
      // an unknown one.
      if (config.flavor == Flavor::opensearch) return no_handler(r);
      if (!security())
        return error_answer({500,
                             "illegal_state_exception",
                             "Security must be explicitly enabled when using a [basic] license.",
                             {}});
      // With security on, handle has already refused requests without an identity, so who has a
      // value from here on and may be dereferenced below.
      const bool api = who && who->starts_with("api:");
      // For an API key the username is that of the key's owner: the configured user, or a fixed
      // name when only a key is configured.
      return ok(Obj()
                    .add("username",
                         str(api ? (config.user.empty() ? "zv-api-owner" : config.user) : *who))
                    .add("roles", json::Value::array({str("superuser")}))
                    .add("full_name", json::Value())
                    .add("email", json::Value())
                    .add("metadata", json::Value::object())
                    .add("enabled", json::Value::boolean(true))
                    .add("authentication_realm",
                         Obj().add("name", str("default_native")).add("type", str("native")).done())
                    .add("authentication_type", str(api ? "api_key" : "realm"))
                    .done());
    }
    if (s0 == "_tasks") return tasks_api(r, segs);
    if (s0 == "_bulk" && (m == "POST" || m == "PUT") && segs.size() == 1) return bulk(r, "");
    if (s0 == "_search" && segs.size() == 1 && (m == "GET" || m == "POST"))
      return search(r, "_all", task_id);
    if (s0 == "_search" && segs.size() >= 2 && segs[1] == "scroll") return scroll_api(r, segs);
    if (s0 == "_count" && segs.size() == 1 && (m == "GET" || m == "POST")) return count(r, "_all");
    if (s0 == "_cat" && segs.size() >= 2 && m == "GET") return cat(r, segs);
    if (s0 == "_aliases" && segs.size() == 1 && m == "POST") return alias_actions(r);
    if ((s0 == "_aliases" || s0 == "_alias") && m == "GET") return aliases_of("_all");
    if (s0 == "_mapping" && segs.size() == 1 && m == "GET") return mappings_of("_all");
    // Changes nothing in the model; it only reports success.
    if (s0 == "_refresh" && (m == "POST" || m == "GET"))
      return ok(Obj().add("_shards", shards(1)).done());
    if (s0 == "_cluster" && segs.size() == 2 && segs[1] == "health" && m == "GET") {
      std::lock_guard lock(mu);
      return ok(Obj()
                    .add("cluster_name", str(config.cluster_name))
                    .add("status", str("green"))
                    .add("number_of_nodes", num(1))
                    .add("active_primary_shards", num(model.indices().size()))
                    .done());
    }
    if (s0 == "_zv" && segs.size() == 2 && m == "POST") return scripting(r, segs[1]);
    if (s0 == "_validate" && segs.size() == 2 && segs[1] == "query" && (m == "GET" || m == "POST"))
      return validate(r, "_all");
    if (s0 == "_nodes" && segs.size() >= 2 && segs[1] == "stats" && m == "GET") {
      std::lock_guard lock(mu);
      // Both numbers count requests, not connections. This request is itself registered by now, so
      // a lone first request reports 1 open and 1 in total.
      const auto open = static_cast<std::uint64_t>(tasks.size());
      return ok(
          Obj()
              .add("cluster_name", str(config.cluster_name))
              .add("nodes", Obj()
                                .add(std::string(kNode),
                                     Obj()
                                         .add("name", str("zv-node-1"))
                                         .add("http", Obj()
                                                          .add("current_open", num(open))
                                                          .add("total_opened", num(next_task - 1))
                                                          .done())
                                         .done())
                                .done())
              .done());
    }
    if (s0 == "_cluster" && segs.size() == 2 && segs[1] == "settings") return cluster_settings(r);
    if (s0 == "_data_stream") return data_stream_api(r, segs);
    // From here on the first segment is an index, alias or pattern. A cluster-wide path that
    // starts with "_" has to be handled above this line, or it ends here.
    if (s0.starts_with("_")) return no_handler(r);

    const std::string& target = s0;
    if (segs.size() == 1) {
      // Held for the whole branch, as the Index pointers that resolve hands out point into the
      // model.
      std::lock_guard lock(mu);
      if (m == "PUT") {
        Answer failure;
        // An index may be created without a body; create_index then gets a null value.
        auto body = body_json(r, failure);
        if (!body) return failure;
        if (auto e = model.create_index(target, *body)) return error_answer(*e);
        return ok(Obj()
                      .add("acknowledged", json::Value::boolean(true))
                      .add("shards_acknowledged", json::Value::boolean(true))
                      .add("index", str(target))
                      .done());
      }
      if (m == "DELETE") {
        if (auto e = model.delete_index(target)) return error_answer(*e);
        return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
      }
      if (m == "HEAD" || m == "GET") {
        std::vector<Index*> found;
        if (auto e = model.resolve(target, found)) return error_answer(*e);
        // The status is all that HEAD needs, since to_reply drops the body.
        if (m == "HEAD") return ok(json::Value::object());
        Obj out;
        for (Index* i : found) {
          Obj aliases;
          for (const std::string& a : i->aliases) aliases.add(a, json::Value::object());
          out.add(i->name, Obj()
                               .add("aliases", aliases.done())
                               .add("mappings", i->mappings)
                               .add("settings", Obj().add("index", settings_of(*i)).done())
                               .done());
        }
        return ok(out.done());
      }
      return no_handler(r);
    }
    const std::string& op = segs[1];
    if (op == "_search" && segs.size() == 2 && (m == "GET" || m == "POST"))
      return search(r, target, task_id);
    if (op == "_count" && segs.size() == 2 && (m == "GET" || m == "POST")) return count(r, target);
    if (op == "_bulk" && segs.size() == 2 && (m == "POST" || m == "PUT")) return bulk(r, target);
    // Two segments mean a document without an id. doc_api gets an empty string then and decides
    // whether the method allows that.
    if ((op == "_doc" || op == "_create") && segs.size() <= 3)
      return doc_api(r, target, op, segs.size() == 3 ? segs[2] : "");
    if (op == "_update" && segs.size() == 3 && m == "POST") return update(r, target, segs[2]);
    // Refreshing has no work to do. It still resolves the target, so that an unknown index gives
    // its error and the shard count is right.
    if (op == "_refresh" && segs.size() == 2 && (m == "POST" || m == "GET")) {
      std::lock_guard lock(mu);
      std::vector<Index*> found;
      if (auto e = model.resolve(target, found)) return error_answer(*e);
      return ok(Obj().add("_shards", shards(found.size())).done());
    }
    if (op == "_validate" && segs.size() == 3 && segs[2] == "query" && (m == "GET" || m == "POST"))
      return validate(r, target);
    if (op == "_stats" && segs.size() <= 3 && m == "GET") return stats(target);
    if (op == "_mapping" && segs.size() == 2 && m == "GET") return mappings_of(target);
    if (op == "_mapping" && segs.size() == 2 && (m == "PUT" || m == "POST"))
      return put_mapping(r, target);
    if (op == "_settings" && segs.size() == 2 && m == "GET") {
      std::lock_guard lock(mu);
      std::vector<Index*> found;
      if (auto e = model.resolve(target, found)) return error_answer(*e);
      Obj out;
      for (Index* i : found)
        out.add(i->name, Obj().add("settings", Obj().add("index", settings_of(*i)).done()).done());
      return ok(out.done());
    }
    if ((op == "_alias" || op == "_aliases") && segs.size() == 2 && m == "GET")
      return aliases_of(target);
    if ((op == "_alias" || op == "_aliases") && segs.size() == 3 && (m == "PUT" || m == "POST")) {
      std::lock_guard lock(mu);
      std::vector<Index*> found;
      if (auto e = model.resolve(target, found)) return error_answer(*e);
      // An index that already has the alias is left alone, so repeating the request does not list
      // the alias twice.
      for (Index* i : found)
        if (std::find(i->aliases.begin(), i->aliases.end(), segs[2]) == i->aliases.end())
          i->aliases.push_back(segs[2]);
      return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
    }
    return no_handler(r);
  }

  // The fake's own scripting, for tests that drive the program from outside:
  // held searches and scripted faults. No real cluster has these paths.
  Answer scripting(const Request& r, const std::string& what) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    // A unique_lock, because wait_held gives it up while it waits for searches to arrive.
    std::unique_lock lock(mu);
    // Without an "index" string the command works on the hold under "", the one that catches
    // searches with no hold of their own.
    const json::Value* index = body->is_object() ? body->find("index") : nullptr;
    const std::string scope = index && index->is_string() ? index->as_string() : std::string();
    if (what == "hold") {
      const json::Value* ignore = body->is_object() ? body->find("ignore_cancel") : nullptr;
      // ends_on_hang_up keeps its default here, so a hold made over HTTP ignores clients that hang
      // up. hold_searches_of makes the other kind.
      hold_on(scope, ignore && ignore->is_bool() && ignore->as_bool());
    } else if (what == "release") {
      // Releases this one key. Another test's holds on other indices stay, as several tests may
      // share the process.
      release(&scope);
    } else if (what == "wait_held") {
      // Bounded, so that a test whose search never came cannot hang the fake.
      cv.wait_for(lock, std::chrono::seconds(20),
                  [&] { return held_count(&scope) > 0 || stopping; });
    } else if (what == "fault" && body->is_object()) {
      // Members that are absent or of the wrong type keep the defaults of Fault, so a script names
      // only what it cares about.
      Fault f;
      if (const json::Value* v = body->find("method"); v && v->is_string())
        f.method = v->as_string();
      if (const json::Value* v = body->find("path"); v && v->is_string()) f.path = v->as_string();
      if (const json::Value* v = body->find("status"); v && v->is_integer())
        f.status = static_cast<int>(v->as_uint64());
      if (const json::Value* v = body->find("body"); v && v->is_string()) f.body = v->as_string();
      if (const json::Value* v = body->find("content_type"); v && v->is_string())
        f.content_type = v->as_string();
      faults.push_back(std::move(f));
    } else {
      return no_handler(r);
    }
    // Each command ends with the number of searches held in its scope. A wait_held that ran out of
    // time still answers 200, so the caller tells by "held" being 0.
    return ok(Obj().add("held", num(held_count(&scope))).done());
  }

  // The greeting at "/", from which clients read the flavor and version. OpenSearch names itself
  // in "distribution"; Elasticsearch has no such member and gives a build_flavor instead.
  json::Value root() {
    Obj version;
    if (config.flavor == Flavor::opensearch) {
      version.add("distribution", str("opensearch"))
          .add("number", str("2.11.0"))
          .add("build_type", str("tar"))
          .add("build_hash", str("zvfake"))
          .add("build_date", str("2023-10-13T02:55:55.511945994Z"))
          .add("build_snapshot", json::Value::boolean(false))
          .add("lucene_version", str("9.7.0"))
          .add("minimum_wire_compatibility_version", str("7.10.0"))
          .add("minimum_index_compatibility_version", str("7.0.0"));
    } else {
      version.add("number", str("8.15.0"))
          .add("build_flavor", str("default"))
          .add("build_type", str("tar"))
          .add("build_hash", str("zvfake"))
          .add("build_date", str("2024-08-05T10:05:34.233336849Z"))
          .add("build_snapshot", json::Value::boolean(false))
          .add("lucene_version", str("9.11.1"))
          .add("minimum_wire_compatibility_version", str("7.17.0"))
          .add("minimum_index_compatibility_version", str("7.0.0"));
    }
    Obj out;
    out.add("name", str("zv-node-1"));
    // The configuration can leave out the cluster name here and the version below, which gives a
    // reply that lacks these members.
    if (config.root_cluster_name) out.add("cluster_name", str(config.cluster_name));
    out.add("cluster_uuid", str("zv-cluster-uuid"));
    if (config.root_version) out.add("version", version.done());
    out.add("tagline", str(config.flavor == Flavor::opensearch
                               ? "The OpenSearch Project: https://opensearch.org/"
                               : "You Know, for Search"));
    return out.done();
  }

  // Starts from defaults and lets the index's own settings replace them. An index created with
  // number_of_replicas 0 reads back "0" in place of the default "1", because numbers are turned
  // into text.
  json::Value settings_of(const Index& i) {
    std::vector<json::Member> out;
    // Replaces a value in place when the key exists, so no key appears twice and the defaults keep
    // their position.
    const auto set = [&](const std::string& key, json::Value v) {
      for (json::Member& m : out) {
        if (m.key == key) {
          m.value = std::move(v);
          return;
        }
      }
      json::Member m;
      m.key = key;
      m.value = std::move(v);
      out.push_back(std::move(m));
    };
    set("number_of_shards", str("1"));
    set("number_of_replicas", str("1"));
    set("uuid", str(i.uuid));
    set("provided_name", str(i.name));
    // Settings may come flat or under "index"; numbers read back as text.
    const auto take = [&](const json::Value& from) {
      for (const json::Member& m : from.members()) {
        // The nested object is not a setting itself; its members are taken in a second pass below.
        if (m.key == "index" && m.value.is_object()) continue;
        set(m.key, m.value.is_number() ? str(json::to_string(m.value)) : m.value);
      }
    };
    if (i.settings.is_object()) {
      take(i.settings);
      // Taken after the flat settings, so when a key is given in both forms the nested one wins.
      if (const json::Value* nested = i.settings.find("index"); nested && nested->is_object())
        take(*nested);
    }
    return json::Value::object(std::move(out));
  }

  Answer tasks_api(const Request& r, const std::vector<std::string>& segs) {
    // A unique_lock, because a cancel that waits for completion gives it up while the other
    // request finishes.
    std::unique_lock lock(mu);
    if (segs.size() == 1 && r.method == "GET") {
      // A bare "?detailed" counts as true, since its empty value differs from "false".
      const bool detailed = query_param(r, "detailed").value_or("false") != "false";
      std::vector<std::string> actions;
      if (auto a = query_param(r, "actions")) {
        std::size_t at = 0;
        // Splits the comma-separated patterns, such as "*search*,*bulk*".
        while (at <= a->size()) {
          std::size_t end = a->find(',', at);
          if (end == std::string::npos) end = a->size();
          actions.push_back(a->substr(at, end - at));
          at = end + 1;
        }
      }
      Obj list;
      for (const auto& [id, t] : tasks) {
        // A task is listed when one of the patterns matches its action. Without the actions
        // parameter all tasks are listed, this request's own among them.
        if (!actions.empty() &&
            std::none_of(actions.begin(), actions.end(),
                         [&](const std::string& p) { return wildcard_match(p, t.action); }))
          continue;
        Obj task;
        task.add("node", str(kNode))
            .add("id", num(t.number))
            .add("type", str("transport"))
            .add("action", str(t.action));
        if (detailed) task.add("description", str(t.description));
        // The start time is a fixed 0; the running time is real and comes from the steady clock,
        // which never goes backwards.
        task.add("start_time_in_millis", num(0))
            .add(
                "running_time_in_nanos",
                num(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - t.started)
                                                   .count())))
            .add("cancellable", json::Value::boolean(t.cancellable));
        // The flag is shown just for tasks that can be cancelled.
        if (t.cancellable) task.add("cancelled", json::Value::boolean(t.cancelled));
        Obj headers;
        if (!t.opaque_id.empty()) headers.add("X-Opaque-Id", str(t.opaque_id));
        task.add("headers", headers.done());
        list.add(id, task.done());
      }
      return ok(Obj()
                    .add("nodes", Obj()
                                      .add(std::string(kNode),
                                           Obj()
                                               .add("name", str("zv-node-1"))
                                               .add("transport_address", str("127.0.0.1:9300"))
                                               .add("host", str("127.0.0.1"))
                                               .add("ip", str("127.0.0.1:9300"))
                                               .add("tasks", list.done())
                                               .done())
                                      .done())
                    .done());
    }
    if (segs.size() == 3 && segs[2] == "_cancel" && r.method == "POST") {
      auto it = tasks.find(segs[1]);
      // A task that cannot be cancelled gets the same 404 as one that does not exist or has
      // already ended.
      if (it == tasks.end() || !it->second.cancellable)
        return error_answer(
            {404, "resource_not_found_exception", "task [" + segs[1] + "] is not found", {}});
      // Sets the flag and wakes the waiters. A search parked on a hold then returns false from
      // wait_hold and answers with task_cancelled_exception, unless the hold ignores cancels.
      it->second.cancelled = true;
      // Copied now, because handle may erase the task while the wait below has given up the lock,
      // and the iterator would dangle.
      const std::string action = it->second.action;
      cv.notify_all();
      // wait_for_completion=true answers once the task has ended.
      if (query_param(r, "wait_for_completion").value_or("false") == "true") {
        const std::string id = segs[1];
        // The time limit keeps a task on a hold that ignores cancels from blocking this request
        // for good. The answer is the same whether the task ended or the time ran out.
        cv.wait_for(lock, std::chrono::seconds(30),
                    [&] { return stopping || !tasks.contains(id); });
      }
      return ok(
          Obj()
              .add("node_failures", json::Value::array())
              .add("nodes",
                   Obj()
                       .add(std::string(kNode),
                            Obj()
                                .add("name", str("zv-node-1"))
                                .add("tasks",
                                     Obj()
                                         .add(segs[1],
                                              Obj()
                                                  .add("action", str(action))
                                                  .add("cancellable", json::Value::boolean(true))
                                                  .done())
                                         .done())
                                .done())
                       .done())
              .done());
    }
    return error_answer({400, "illegal_argument_exception", "unsupported task request", {}});
  }

  // Reads the search body and the query string into one body.
  std::optional<ApiError> search_body(const Request& r, json::Value& body, bool count_only) {
    Answer failure;
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      if (!parsed)
        return ApiError{400, "x_content_parse_exception", "[1:1] " + parsed.error().bare(), {}};
      body = std::move(*parsed);
      // The code below, and search after it, treats the body as an object, so an array or a bare
      // value has to be turned away here.
      if (!body.is_object())
        return ApiError{400, "parsing_exception", "request body must be an object", {}};
    } else {
      body = json::Value::object();
    }
    // Keys outside this list are refused rather than skipped, so a request that uses a feature the
    // model lacks fails visibly. A key added here also needs code that acts on it.
    static const std::vector<std::string_view> kSearchKeys = {"query",
                                                              "sort",
                                                              "from",
                                                              "size",
                                                              "search_after",
                                                              "_source",
                                                              "track_total_hits",
                                                              "profile",
                                                              "seq_no_primary_term",
                                                              "version",
                                                              "timeout",
                                                              "track_scores"};
    for (const json::Member& m : body.members()) {
      // A count takes a query and nothing else in its body.
      const bool known = count_only ? m.key == "query"
                                    : std::find(kSearchKeys.begin(), kSearchKeys.end(), m.key) !=
                                          kSearchKeys.end();
      if (!known)
        return ApiError{
            400, "parsing_exception", "Unknown key for a START_OBJECT in [" + m.key + "].", {}};
    }
    // The query parameters accepted for searches and counts; others are refused. Of these, q,
    // size, from and track_total_hits are merged into the body below, and search reads scroll
    // itself.
    static const std::vector<std::string_view> kParams = {"q",
                                                          "size",
                                                          "from",
                                                          "scroll",
                                                          "track_total_hits",
                                                          "rest_total_hits_as_int",
                                                          "typed_keys",
                                                          "search_type",
                                                          "ignore_unavailable",
                                                          "allow_no_indices",
                                                          "expand_wildcards",
                                                          "timeout",
                                                          "_source",
                                                          "sort",
                                                          "seq_no_primary_term",
                                                          "pretty",
                                                          "error_trace",
                                                          "filter_path"};
    for (const auto& [k, v] : r.query) {
      if (std::find(kParams.begin(), kParams.end(), k) == kParams.end())
        return ApiError{400,
                        "illegal_argument_exception",
                        "request [" + r.path + "] contains unrecognized parameter: [" + k + "]",
                        {}};
    }
    // Drops an existing member before it adds the new one, so a value from the query string beats
    // the one in the body and the key stays unique.
    auto set = [&](std::string key, json::Value v) {
      std::erase_if(body.members(), [&](const json::Member& m) { return m.key == key; });
      Obj one;
      // The one-member object is just a way to build a json::Member, which is then moved out of
      // it.
      one.add(std::move(key), std::move(v));
      body.members().push_back(std::move(one.done().members().front()));
    };
    // "q=error" becomes {"query_string":{"query":"error"}} and replaces a query given in the body.
    if (auto q = query_param(r, "q"))
      set("query", Obj().add("query_string", Obj().add("query", str(*q)).done()).done());
    for (const char* k : {"size", "from"}) {
      if (auto v = query_param(r, k)) {
        try {
          std::size_t used = 0;
          const long long n = std::stoll(*v, &used);
          // stoll stops at the first character that it cannot use: "10x" yields 10 with 2 of 3
          // characters read. Throwing sends this case to the same parse error as text with no
          // number in it.
          if (used != v->size()) throw std::invalid_argument(*v);
          // Checked before the cast below, which would turn -1 into a huge unsigned number.
          if (n < 0)
            return ApiError{400,
                            "illegal_argument_exception",
                            "[" + std::string(k) + "] parameter cannot be negative, found [" +
                                *v + "]",
                            {}};
          set(k, num(static_cast<std::uint64_t>(n)));
        } catch (const std::exception&) {
          return ApiError{
              400,
              "illegal_argument_exception",
              "Failed to parse int parameter [" + std::string(k) + "] with value [" + *v + "]",
              {}};
        }
      }
    }
    if (auto v = query_param(r, "track_total_hits")) {
      if (*v == "true" || *v == "false")
        set("track_total_hits", json::Value::boolean(*v == "true"));
      else
        set("track_total_hits", num(std::stoull(*v)));
    }
    return std::nullopt;
  }

  // Gives the fallback when the member is absent or not an integer. Negative integers must be
  // ruled out beforehand, as search does, because the value is read as unsigned.
  std::size_t uint_member(const json::Value& body, std::string_view key, std::size_t fallback) {
    const json::Value* v = body.find(key);
    return v && v->is_integer() ? static_cast<std::size_t>(v->as_uint64()) : fallback;
  }

  // Renders one hit. With a sort the score is null and the hit carries its sort values, which a
  // client passes back as search_after to get the next page.
  json::Value hit_json(const SearchHit& h, const json::Value& body, bool sorted) {
    Obj hit;
    hit.add("_index", str(h.index->name)).add("_id", str(h.doc->id));
    hit.add("_score", sorted ? json::Value() : json::Value::float64(h.score));
    const json::Value* snp = body.find("seq_no_primary_term");
    if (snp && snp->is_bool() && snp->as_bool())
      hit.add("_seq_no", num(h.doc->seq_no)).add("_primary_term", num(h.doc->primary_term));
    // When filter_source returns nothing, the hit has no _source member at all.
    if (auto src = filter_source(h.doc->source, body.find("_source")))
      hit.add("_source", std::move(*src));
    if (sorted) hit.add("sort", json::Value::array(h.sort));
    return hit.done();
  }

  // Caps the reported total and says whether the cap was passed. With the default of 10,000,
  // 12,000 matches give 10000 and "gte", while exactly 10,000 give 10000 and "eq". True lifts the
  // cap; false returns null, and callers then leave "total" out.
  json::Value total_json(std::size_t n, const json::Value* track) {
    std::size_t cap = kDefaultTrackTotalHits;
    if (track && track->is_bool()) cap = track->as_bool() ? SIZE_MAX : 0;
    if (track && track->is_integer()) cap = static_cast<std::size_t>(track->as_uint64());
    if (track && track->is_bool() && !track->as_bool()) return json::Value();
    return Obj()
        .add("value", num(std::min(n, cap)))
        .add("relation", str(n > cap ? "gte" : "eq"))
        .done();
  }

  // Checks the request, waits on a hold if there is one, runs the query, then cuts out the page.
  // The body is checked before the hold, so a malformed search fails at once and is never counted
  // as held.
  Answer search(const Request& r, const std::string& target, const std::string& task_id) {
    json::Value body;
    if (auto e = search_body(r, body, false)) return error_answer(*e);
    std::unique_lock lock(mu);
    if (!wait_hold(lock, task_id, target, r.hung_up))
      return error_answer(
          {400, "task_cancelled_exception", "task cancelled [by user request]", {}});
    // Has to come after wait_hold, which gives up the lock: indices may change or vanish
    // meanwhile, and pointers taken earlier would dangle. A held search therefore sees the model
    // as it is on release.
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    std::vector<SearchHit> hits;
    std::vector<SortSpec> sorts;
    const json::Value* query = body.find("query");
    if (auto e =
            model.search(found, query ? *query : json::Value(), body.find("sort"), hits, sorts))
      return error_answer(*e);
    // Taken before search_after removes hits, so each page reports the total of the whole query.
    const std::size_t total = hits.size();
    // With repeat_pages the cursor is ignored, and the client gets the first page again however
    // often it asks for the next.
    if (const json::Value* after = body.find("search_after"); after && !config.repeat_pages) {
      // The cursor needs one value per sort key, since they are compared pairwise below.
      if (sorts.empty() || !after->is_array() || after->items().size() != sorts.size())
        return error_answer(
            {400, "illegal_argument_exception", "Sort must contain at least one field.", {}});
      // Removes the hits at or before the cursor. For an ascending sort over 1, 2 and 3 with the
      // cursor [2], 1 compares lower and goes, 2 is equal and goes, and 3 stays.
      std::erase_if(hits, [&](const SearchHit& h) {
        for (std::size_t i = 0; i < sorts.size(); ++i) {
          int c = compare_values(h.sort[i], after->items()[i]);
          // A descending key reverses the comparison, but not when either side is null: nulls keep
          // the place that compare_values gives them in both directions.
          if (sorts[i].desc && !h.sort[i].is_null() && !after->items()[i].is_null()) c = -c;
          // The first key that differs decides; later keys only break ties.
          if (c != 0) return c < 0;
        }
        // Equal in all keys means that this hit is at the cursor's position, so the client has
        // already had it.
        return true;
      });
    }
    // Catches negative values from the body. Those from the query string were refused in
    // search_body. It must run before uint_member, which reads the numbers as unsigned.
    for (const char* k : {"size", "from"}) {
      const json::Value* v = body.find(k);
      if (v && v->is_integer() && v->as_double() < 0)
        return error_answer({400,
                             "illegal_argument_exception",
                             "[" + std::string(k) + "] parameter cannot be negative, found [" +
                                 std::to_string(v->as_int64()) + "]",
                             {}});
    }
    const std::size_t size = uint_member(body, "size", 10);
    const std::size_t from = uint_member(body, "from", 0);
    const std::optional<std::string> scroll = query_param(r, "scroll");
    if (scroll && size > kMaxResultWindow)
      return error_answer(
          {400,
           "illegal_argument_exception",
           "Batch size is too large, size must be less than or equal to: [10000] but was [" +
               std::to_string(size) +
               "]. Scroll batch sizes cost as much memory as result windows so they are "
               "controlled by the [index.max_result_window] index level setting.",
           {}});
    if (scroll && from > 0)
      return error_answer({400,
                           "action_request_validation_exception",
                           "Validation Failed: 1: using [from] is not allowed in a scroll context;",
                           {}});
    // The window includes its limit: from 9990 with size 10 makes 10,000 and passes, while from
    // 9991 is refused. Scrolls have their own checks above.
    if (from + size > kMaxResultWindow && !scroll)
      return error_answer(
          {400,
           "illegal_argument_exception",
           "Result window is too large, from + size must be less than or equal to: [10000]",
           {}});
    const json::Value* track = body.find("track_total_hits");
    std::vector<json::Value> page;
    std::deque<json::Value> rest;
    // A from beyond the last hit leaves the loop unentered and gives an empty page, not an error.
    for (std::size_t i = from; i < hits.size(); ++i) {
      json::Value h = hit_json(hits[i], body, !sorts.empty());
      // The first size hits form the page. A scroll renders the remaining ones now and keeps them;
      // without a scroll nothing after the page is needed, so the loop stops.
      if (page.size() < size)
        page.push_back(std::move(h));
      else if (scroll)
        rest.push_back(std::move(h));
      else
        break;
    }
    std::deque<json::Value> first_page;
    // Copied here because page is moved into the reply further down.
    if (scroll && config.repeat_pages) first_page.assign(page.begin(), page.end());
    Obj hits_obj;
    json::Value total_v = total_json(total, track);
    if (!total_v.is_null()) hits_obj.add("total", total_v);
    // Null without matches or with a sort; otherwise a fixed 1.0, not the highest score among the
    // hits.
    hits_obj.add("max_score",
                 total == 0 || !sorts.empty() ? json::Value() : json::Value::float64(1.0));
    hits_obj.add("hits", json::Value::array(std::move(page)));
    Obj out;
    if (scroll) {
      // The counter makes each id distinct, and base64 gives it the look of an opaque token.
      const std::string id = core::base64_encode("zvscroll:" + std::to_string(next_scroll++));
      // The first page takes the place of the remaining hits. scroll_api hands it out again on
      // each call without using it up.
      if (config.repeat_pages) rest = std::move(first_page);
      // Stored even when no hits remain, so the client can fetch the empty last page and has
      // something to delete.
      scrolls[id] = Scroll{std::move(rest), size, total_v};
      out.add("_scroll_id", str(id));
    }
    out.add("took", num(1))
        .add("timed_out", json::Value::boolean(false))
        .add("_shards", shards(found.size()));
    out.add("hits", hits_obj.done());
    // Adds one made-up shard profile per resolved index. The times are constants; the type is the
    // query's own key, such as "term", or MatchAllDocsQuery when the query is absent or empty.
    const json::Value* profile = body.find("profile");
    if (profile && profile->is_bool() && profile->as_bool()) {
      Obj shards_list;
      std::vector<json::Value> per_shard;
      for (Index* i : found) {
        json::Value q =
            Obj()
                .add("type", str(query ? query->members().empty() ? "MatchAllDocsQuery"
                                                                  : query->members().front().key
                                       : "MatchAllDocsQuery"))
                .add("description", str(query ? json::to_string(*query) : "*:*"))
                .add("time_in_nanos", num(1000))
                .add("breakdown", Obj()
                                      .add("create_weight", num(100))
                                      .add("build_scorer", num(100))
                                      .add("next_doc", num(100))
                                      .add("score", num(100))
                                      .add("match", num(0))
                                      .add("advance", num(0))
                                      .done())
                .add("children", json::Value::array())
                .done();
        per_shard.push_back(
            Obj()
                .add("id", str("[" + std::string(kNode) + "][" + i->name + "][0]"))
                .add("searches",
                     json::Value::array(
                         {Obj()
                              .add("query", json::Value::array({std::move(q)}))
                              .add("rewrite_time", num(100))
                              .add("collector",
                                   json::Value::array(
                                       {Obj()
                                            .add("name", str("SimpleTopScoreDocCollector"))
                                            .add("reason", str("search_top_hits"))
                                            .add("time_in_nanos", num(500))
                                            .done()}))
                              .done()}))
                .add("aggregations", json::Value::array())
                .done());
      }
      out.add("profile", Obj().add("shards", json::Value::array(std::move(per_shard))).done());
    }
    return ok(out.done());
  }

  // Fetches the next batch of a scroll, or closes scrolls on DELETE. The ids may come from the
  // body or the query string.
  Answer scroll_api(const Request& r, const std::vector<std::string>& segs) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    std::lock_guard lock(mu);
    if (r.method == "DELETE") {
      std::size_t freed = 0;
      // "_all" closes the scrolls of all clients, and it is no error when none is open.
      if (segs.size() == 3 && segs[2] == "_all") {
        freed = scrolls.size();
        scrolls.clear();
      } else {
        const json::Value* ids = body->is_object() ? body->find("scroll_id") : nullptr;
        std::vector<std::string> list;
        // scroll_id may be one string or an array of them. Array entries that are not strings are
        // skipped.
        if (ids && ids->is_string()) list.push_back(ids->as_string());
        if (ids && ids->is_array())
          for (const json::Value& v : ids->items())
            if (v.is_string()) list.push_back(v.as_string());
        if (auto q = query_param(r, "scroll_id")) list.push_back(*q);
        // erase returns 0 or 1, so unknown or repeated ids add nothing to num_freed and do not
        // fail the request.
        for (const std::string& id : list) freed += scrolls.erase(id);
        if (list.empty())
          return error_answer({400,
                               "action_request_validation_exception",
                               "Validation Failed: 1: no scroll ids specified;",
                               {}});
      }
      return ok(
          Obj().add("succeeded", json::Value::boolean(true)).add("num_freed", num(freed)).done());
    }
    if (r.method != "GET" && r.method != "POST") return no_handler(r);
    std::string id;
    if (body->is_object())
      if (const json::Value* v = body->find("scroll_id"); v && v->is_string()) id = v->as_string();
    // The query string wins over the body when both name a scroll.
    if (auto q = query_param(r, "scroll_id")) id = *q;
    auto it = scrolls.find(id);
    if (it == scrolls.end())
      return error_answer({404,
                           "search_context_missing_exception",
                           "No search context found for id [" + id + "]",
                           {}});
    std::vector<json::Value> page;
    // Copies the stored page and leaves it in place, so such a scroll never runs dry.
    if (config.repeat_pages) {
      page.assign(it->second.hits.begin(), it->second.hits.end());
    } else {
      // Takes up to one batch from the front. With 25 hits and size 10, the search returned 10,
      // the next calls return 10 and 5, and after that the page is empty, which tells the client
      // to stop. The scroll itself stays open until it is deleted.
      while (!it->second.hits.empty() && page.size() < it->second.size) {
        page.push_back(std::move(it->second.hits.front()));
        it->second.hits.pop_front();
      }
    }
    Obj hits;
    // The null check repeats the choice of the first page: with totals off, no page has a "total".
    if (!it->second.total.is_null()) hits.add("total", it->second.total);
    hits.add("max_score", json::Value()).add("hits", json::Value::array(std::move(page)));
    return ok(Obj()
                  .add("_scroll_id", str(id))
                  .add("took", num(1))
                  .add("timed_out", json::Value::boolean(false))
                  .add("_shards", shards(1))
                  .add("hits", hits.done())
                  .done());
  }

  // Runs the query like a search and reports the number of hits, without the cap that total_json
  // applies. Counts do not pass wait_hold, so holds have no effect on them.
  Answer count(const Request& r, const std::string& target) {
    json::Value body;
    if (auto e = search_body(r, body, true)) return error_answer(*e);
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    std::vector<SearchHit> hits;
    std::vector<SortSpec> sorts;
    const json::Value* query = body.find("query");
    if (auto e = model.search(found, query ? *query : json::Value(), nullptr, hits, sorts))
      return error_answer(*e);
    return ok(Obj().add("count", num(hits.size())).add("_shards", shards(found.size())).done());
  }

  // Collects rows of name and value pairs, filters the columns, then writes the rows as JSON or as
  // text. Both formats come from the same rows, so a new column goes into the rows alone.
  Answer cat(const Request& r, const std::vector<std::string>& segs) {
    const bool as_json = query_param(r, "format").value_or("") == "json";
    std::lock_guard lock(mu);
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    if (segs[1] == "indices") {
      // Sizes in plain bytes with bytes=b, else with the unit written.
      const std::string unit = query_param(r, "bytes").value_or("") == "b" ? "" : "b";
      std::vector<Index*> found;
      // Passed on to resolve, which gets true only when expand_wildcards mentions "hidden".
      const bool hidden =
          query_param(r, "expand_wildcards").value_or("").find("hidden") != std::string::npos;
      if (auto e = model.resolve(segs.size() > 2 ? segs[2] : "_all", found, hidden))
        return error_answer(*e);
      for (Index* i : found)
        rows.push_back({{"health", "green"},
                        {"status", "open"},
                        {"index", i->name},
                        {"uuid", i->uuid},
                        {"pri", "1"},
                        {"rep", "1"},
                        {"docs.count", std::to_string(i->docs.size())},
                        {"docs.deleted", "0"},
                        {"store.size", std::to_string(i->docs.size() * 100) + unit},
                        {"pri.store.size", std::to_string(i->docs.size() * 100) + unit}});
    } else if (segs[1] == "aliases") {
      for (auto& [n, i] : model.indices())
        for (const std::string& a : i.aliases)
          rows.push_back({{"alias", a},
                          {"index", n},
                          {"filter", "-"},
                          {"routing.index", "-"},
                          {"routing.search", "-"},
                          {"is_write_index", "-"}});
    } else {
      return no_handler(r);
    }
    // h lists the columns to keep, as in "h=index,docs.count". A name that no row has is ignored.
    if (auto h = query_param(r, "h")) {
      std::vector<std::string> keep;
      std::size_t at = 0;
      while (at <= h->size()) {
        std::size_t end = h->find(',', at);
        if (end == std::string::npos) end = h->size();
        keep.push_back(h->substr(at, end - at));
        at = end + 1;
      }
      for (auto& row : rows)
        std::erase_if(row, [&](const auto& kv) {
          return std::find(keep.begin(), keep.end(), kv.first) == keep.end();
        });
    }
    if (as_json) {
      std::vector<json::Value> out;
      for (const auto& row : rows) {
        Obj o;
        // Values stay strings in JSON too, so a document count of 3 reads "3".
        for (const auto& [k, v] : row) o.add(k, str(v));
        out.push_back(o.done());
      }
      return ok(json::Value::array(std::move(out)));
    }
    std::string text;
    for (const auto& row : rows) {
      std::string line;
      // One space between the values, with no padding and no header line.
      for (const auto& [k, v] : row) line += (line.empty() ? "" : " ") + v;
      text += line + "\n";
    }
    // The text is set even when there are no rows, so the reply is still plain text and not a JSON
    // null.
    return {200, json::Value(), text};
  }

  // Carries out the actions in the order given, each on all indices that its "index" resolves to.
  Answer alias_actions(const Request& r) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    const json::Value* actions = body->is_object() ? body->find("actions") : nullptr;
    if (!actions || !actions->is_array())
      return error_answer({400,
                           "action_request_validation_exception",
                           "Validation Failed: 1: no actions specified;",
                           {}});
    std::lock_guard lock(mu);
    for (const json::Value& a : actions->items()) {
      // An action is an object with a single member, whose key names the kind, as in
      // {"add":{"index":"logs","alias":"all"}}.
      if (!a.is_object() || a.members().size() != 1)
        return error_answer({400, "parsing_exception", "[aliases] malformed action", {}});
      const std::string& kind = a.members().front().key;
      const json::Value& arg = a.members().front().value;
      const json::Value* index = arg.find("index");
      const json::Value* alias = arg.find("alias");
      if (!index || !index->is_string())
        return error_answer({400,
                             "action_request_validation_exception",
                             "Validation Failed: 1: One of [index] or [indices] is required;",
                             {}});
      std::vector<Index*> found;
      if (auto e = model.resolve(index->as_string(), found)) return error_answer(*e);
      for (Index* i : found) {
        if (kind == "remove_index") {
          // A copy, because erase destroys the index that owns the name while the name is still
          // its argument. The continue keeps the erased index from being touched afterwards.
          const std::string n = i->name;
          model.indices().erase(n);
          continue;
        }
        if (!alias || !alias->is_string())
          return error_answer({400,
                               "action_request_validation_exception",
                               "Validation Failed: 1: [alias] is required;",
                               {}});
        auto& list = i->aliases;
        if (kind == "add") {
          // Adding an alias that the index already has is not an error and does not list it twice.
          if (std::find(list.begin(), list.end(), alias->as_string()) == list.end())
            list.push_back(alias->as_string());
        } else if (kind == "remove") {
          // Removing an alias that the index lacks does nothing and still succeeds.
          std::erase(list, alias->as_string());
        } else {
          return error_answer({400, "parsing_exception", "Unknown action [" + kind + "]", {}});
        }
      }
    }
    return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
  }

  // A Lucene-like text of a query, as the validate API's explanation.
  static std::string describe(const json::Value& q) {
    // Calls itself for the clauses of a bool query:
    // {"bool":{"must":[{"term":{"a":"x"}}],"must_not":{"match_all":{}}}} gives "+a:x -*:*". What
    // is not an object with exactly one member comes back as its JSON.
    if (!q.is_object() || q.members().size() != 1) return json::to_string(q);
    const std::string& kind = q.members().front().key;
    const json::Value& body = q.members().front().value;
    if (kind == "match_all") return "*:*";
    if ((kind == "term" || kind == "match") && body.is_object() && body.members().size() == 1) {
      const json::Member& f = body.members().front();
      // Accepts the short form {"a":"x"} and the long one, where the value sits under "value" for
      // term and "query" for match.
      const json::Value* v =
          f.value.is_object() ? f.value.find(kind == "term" ? "value" : "query") : &f.value;
      return f.key + ":" + (v && v->is_string() ? v->as_string() : v ? json::to_string(*v) : "");
    }
    if (kind == "bool" && body.is_object()) {
      std::string out;
      for (const json::Member& clause : body.members()) {
        // must_not gets "-", should gets no sign, and other clauses such as must and filter get
        // "+".
        const std::string sign = clause.key == "must_not" ? "-" : clause.key == "should" ? "" : "+";
        // A clause may hold one query or an array of them; a single one is wrapped so that the
        // loop handles both.
        const std::vector<json::Value> list =
            clause.value.is_array() ? clause.value.items() : std::vector<json::Value>{clause.value};
        for (const json::Value& c : list) out += (out.empty() ? "" : " ") + sign + describe(c);
      }
      return out;
    }
    return kind + "(" + json::to_string(body) + ")";
  }

  // Reports whether a query is valid, with one explanation per index. A bad query is a finding and
  // not a failure, so it answers 200 with "valid" false; an unparsable body or an unknown index
  // still gives an error.
  Answer validate(const Request& r, const std::string& target) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    const json::Value* query = body->is_object() ? body->find("query") : nullptr;
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    std::vector<SearchHit> hits;
    std::vector<SortSpec> sorts;
    // Searches an empty list of indices, because just the verdict on the query matters; hits and
    // sorts are discarded.
    const std::optional<ApiError> bad =
        model.search({}, query ? *query : json::Value(), nullptr, hits, sorts);
    std::vector<json::Value> explanations;
    for (Index* i : found) {
      Obj e;
      e.add("index", str(i->name)).add("valid", json::Value::boolean(!bad));
      if (bad)
        e.add("error", str("[" + i->name + "/" + i->uuid + "] " + bad->type + ": " + bad->reason));
      else
        e.add("explanation", str(query ? describe(*query) : "*:*"));
      explanations.push_back(e.done());
    }
    return ok(Obj()
                  .add("_shards", shards(found.size()))
                  .add("valid", json::Value::boolean(!bad))
                  .add("explanations", json::Value::array(std::move(explanations)))
                  .done());
  }

  // Flat cluster settings: what was PUT as persistent or transient, and a
  // few defaults.
  Answer cluster_settings(const Request& r) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    std::lock_guard lock(mu);
    if (r.method == "PUT") {
      // A group that the request leaves out keeps its settings, and both groups are returned after
      // the change.
      for (const char* group : {"persistent", "transient"}) {
        const json::Value* g = body->is_object() ? body->find(group) : nullptr;
        if (!g) continue;
        if (!g->is_object())
          return error_answer(
              {400, "parsing_exception", std::string("[") + group + "] must be an object", {}});
        auto& target =
            std::string(group) == "persistent" ? persistent_settings : transient_settings;
        for (const json::Member& m : g->members()) {
          // Removes the old value first, so a key stays unique. A null is then not added again,
          // which is how a client resets a setting.
          std::erase_if(target, [&](const json::Member& x) { return x.key == m.key; });
          if (!m.value.is_null()) target.push_back(m);
        }
      }
      return ok(Obj()
                    .add("acknowledged", json::Value::boolean(true))
                    .add("persistent", json::Value::object(persistent_settings))
                    .add("transient", json::Value::object(transient_settings))
                    .done());
    }
    if (r.method != "GET") return no_handler(r);
    Obj out;
    out.add("persistent", json::Value::object(persistent_settings));
    out.add("transient", json::Value::object(transient_settings));
    if (query_param(r, "include_defaults").value_or("false") == "true") {
      out.add("defaults", Obj()
                              .add("cluster.name", str(config.cluster_name))
                              .add("cluster.routing.allocation.enable", str("all"))
                              .add("discovery.seed_hosts", json::Value::array({str("127.0.0.1")}))
                              .add("search.max_buckets", str("65536"))
                              .done());
    }
    return ok(out.done());
  }

  // Derives the sizes from the document count, at 100 bytes per document as cat does, so both
  // report the same: 3 documents give 300. Primaries and total are equal here.
  Answer stats(const std::string& target) {
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    const auto part = [](std::uint64_t docs) {
      return Obj()
          .add("docs", Obj().add("count", num(docs)).add("deleted", num(0)).done())
          .add("store", Obj().add("size_in_bytes", num(docs * 100)).done())
          .done();
    };
    // Summed over the resolved indices for "_all", so the overall figure matches the entries below
    // it.
    std::uint64_t total = 0;
    Obj per;
    for (Index* i : found) {
      total += i->docs.size();
      per.add(i->name, Obj()
                           .add("uuid", str(i->uuid))
                           .add("primaries", part(i->docs.size()))
                           .add("total", part(i->docs.size()))
                           .done());
    }
    return ok(Obj()
                  .add("_shards", shards(found.size()))
                  .add("_all", Obj().add("primaries", part(total)).add("total", part(total)).done())
                  .add("indices", per.done())
                  .done());
  }

  // Lists each resolved index, also those without an alias, which get an empty object.
  Answer aliases_of(const std::string& target) {
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    Obj out;
    for (Index* i : found) {
      Obj aliases;
      for (const std::string& a : i->aliases) aliases.add(a, json::Value::object());
      out.add(i->name, Obj().add("aliases", aliases.done()).done());
    }
    return ok(out.done());
  }

  Answer mappings_of(const std::string& target) {
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    Obj out;
    for (Index* i : found) out.add(i->name, Obj().add("mappings", i->mappings).done());
    return ok(out.done());
  }

  // Merges new fields into the mappings of the resolved indices and sets "dynamic" if given.
  // Either member may come alone, but "properties" must be an object when present.
  Answer put_mapping(const Request& r, const std::string& target) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    const json::Value* props = body->is_object() ? body->find("properties") : nullptr;
    const json::Value* dynamic = body->is_object() ? body->find("dynamic") : nullptr;
    if ((!props && !dynamic) || (props && !props->is_object()))
      return error_answer({400, "parsing_exception", "[properties] is required", {}});
    std::lock_guard lock(mu);
    std::vector<Index*> found;
    if (auto e = model.resolve(target, found)) return error_answer(*e);
    // Comes before "dynamic" is written, so an error from the merge returns with that setting
    // untouched.
    if (auto e = model.merge_mappings(found, props ? *props : json::Value::object()))
      return error_answer(*e);
    if (dynamic) {
      for (Index* i : found) {
        auto& members = i->mappings.members();
        // Replaces an existing "dynamic" member and otherwise inserts one at the front, so the
        // member is never doubled.
        auto at = std::find_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.key == "dynamic"; });
        if (at != members.end())
          at->value = *dynamic;
        else
          members.insert(members.begin(), json::Member{"dynamic", *dynamic});
      }
    }
    return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
  }

  Answer data_stream_api(const Request& r, const std::vector<std::string>& segs) {
    std::lock_guard lock(mu);
    if (r.method == "PUT" && segs.size() == 2) {
      if (auto e = model.create_data_stream(segs[1])) return error_answer(*e);
      return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
    }
    if (r.method == "DELETE" && segs.size() == 2) {
      if (auto e = model.delete_data_stream(segs[1])) return error_answer(*e);
      return ok(Obj().add("acknowledged", json::Value::boolean(true)).done());
    }
    if (r.method == "GET") {
      std::vector<json::Value> list;
      for (const auto& [name, backing] : model.data_streams()) {
        // A second segment is compared as an exact name, not as a pattern.
        if (segs.size() == 2 && segs[1] != name) continue;
        std::vector<json::Value> indices;
        for (const std::string& b : backing)
          indices.push_back(Obj()
                                .add("index_name", str(b))
                                .add("index_uuid", str(model.indices().at(b).uuid))
                                .done());
        list.push_back(Obj()
                           .add("name", str(name))
                           .add("timestamp_field", Obj().add("name", str("@timestamp")).done())
                           .add("indices", json::Value::array(std::move(indices)))
                           .add("generation", num(backing.size()))
                           .add("status", str("GREEN"))
                           .done());
      }
      // Asking for one name that does not exist is a 404, while listing with no streams at all
      // gives an empty list and 200.
      if (segs.size() == 2 && list.empty())
        return error_answer(
            {404, "index_not_found_exception", "no such index [" + segs[1] + "]", segs[1]});
      return ok(Obj().add("data_streams", json::Value::array(std::move(list))).done());
    }
    return no_handler(r);
  }

  // Accepts the parameter when it is absent, empty, "true", "false" or "wait_for". The value is
  // only checked; nothing later acts on it.
  std::optional<ApiError> check_refresh(const Request& r) {
    if (auto v = query_param(r, "refresh");
        v && *v != "" && *v != "true" && *v != "false" && *v != "wait_for")
      return ApiError{
          400, "illegal_argument_exception", "Unknown value for refresh: [" + *v + "].", {}};
    return std::nullopt;
  }

  // Reads, deletes or writes one document. Reads go through resolve and may span several indices;
  // writes and deletes go through write_target, which yields a single one.
  Answer doc_api(const Request& r, const std::string& target, const std::string& op,
                 const std::string& id) {
    if (auto e = check_refresh(r)) return error_answer(*e);
    const std::string& m = r.method;
    std::lock_guard lock(mu);
    if (m == "GET" || m == "HEAD" || m == "DELETE") {
      // These methods need an id, and "_create" takes writes only.
      if (id.empty() || op != "_doc") return no_handler(r);
      Index* idx = nullptr;
      if (m == "DELETE") {
        if (auto e = model.write_target(target, idx)) return error_answer(*e);
        json::Value result;
        int status = 200;
        (void)model.remove(*idx, id, result, status);
        // remove fills in both the body and the status, so its status is passed on in place of the
        // usual 200.
        return ok(std::move(result), status);
      }
      std::vector<Index*> found;
      if (auto e = model.resolve(target, found)) return error_answer(*e);
      // The first resolved index that has the id answers; the same id in a later one is not
      // reported.
      for (Index* i : found) {
        auto it = i->docs.find(id);
        if (it == i->docs.end()) continue;
        Obj out;
        out.add("_index", str(i->name))
            .add("_id", str(id))
            .add("_version", num(it->second.version));
        out.add("_seq_no", num(it->second.seq_no))
            .add("_primary_term", num(it->second.primary_term));
        out.add("found", json::Value::boolean(true));
        if (auto src = filter_source(it->second.source, nullptr))
          out.add("_source", std::move(*src));
        return ok(out.done());
      }
      // A document that is not there gives 404, but with "found" false in place of an error
      // object.
      return ok(Obj()
                    .add("_index", str(target))
                    .add("_id", str(id))
                    .add("found", json::Value::boolean(false))
                    .done(),
                404);
    }
    if (m != "PUT" && m != "POST") return no_handler(r);
    // PUT and "_create" must name the document. A POST to "_doc" may go on with an empty id, which
    // is handed to the model's write.
    if (id.empty() && (op == "_create" || m == "PUT")) return no_handler(r);
    // Parsed directly and not through body_json: an empty body is no document, and the error type
    // here depends on the flavor.
    auto parsed = json::parse(r.body);
    if (!parsed)
      return error_answer({400,
                           opensearch() ? "mapper_parsing_exception" : "document_parsing_exception",
                           "[1:1] failed to parse: " + parsed.error().bare(), target});
    Index* idx = nullptr;
    if (auto e = model.write_target(target, idx)) return error_answer(*e);
    std::optional<std::uint64_t> if_seq;
    if (auto v = query_param(r, "if_seq_no")) if_seq = std::stoull(*v);
    // The "_create" path and op_type=create mean the same to the model.
    const bool create = op == "_create" || query_param(r, "op_type").value_or("") == "create";
    json::Value result;
    int status = 200;
    // write fills result and status, and the parsed document is moved into it, so parsed must not
    // be used afterwards.
    if (auto e = model.write(*idx, id, std::move(*parsed), create, if_seq, result, status))
      return error_answer(*e);
    return ok(std::move(result), status);
  }

  bool opensearch() const { return config.flavor == Flavor::opensearch; }

  // Merges `doc` into the stored source; false when there is none.
  static json::Value merged(const json::Value& base, const json::Value& doc) {
    // Works on a copy, so the stored document stays as it is until the model writes the result.
    // Objects are merged member by member and other values replaced: {"a":{"x":1,"y":2}} with
    // {"a":{"y":3}} gives {"a":{"x":1,"y":3}}. Arrays are replaced whole, and a null is stored as
    // null.
    json::Value out = base;
    for (const json::Member& m : doc.members()) {
      bool done = false;
      for (json::Member& have : out.members()) {
        if (have.key != m.key) continue;
        have.value =
            have.value.is_object() && m.value.is_object() ? merged(have.value, m.value) : m.value;
        done = true;
      }
      // Members that the base lacks are appended, so existing ones keep their order.
      if (!done) out.members().push_back(m);
    }
    return out;
  }

  // The update shared by the single-document path and bulk. The caller holds mu and has already
  // resolved the index. Success leaves the reply in result and status; an error is returned and
  // nothing is written.
  std::optional<ApiError> apply_update(Index& idx, const std::string& id, const json::Value& body,
                                       json::Value& result, int& status) {
    const json::Value* doc = body.is_object() ? body.find("doc") : nullptr;
    if (!doc || !doc->is_object())
      return ApiError{400, "action_request_validation_exception",
                      "Validation Failed: 1: script or doc is missing;", idx.name};
    auto it = idx.docs.find(id);
    if (it == idx.docs.end()) {
      // An unknown id is an error unless doc_as_upsert is true; then the partial document is
      // stored as the whole one.
      const json::Value* upsert = body.find("doc_as_upsert");
      if (upsert && upsert->is_bool() && upsert->as_bool())
        return model.write(idx, id, *doc, false, std::nullopt, result, status);
      return ApiError{404, "document_missing_exception", "[" + id + "]: document missing",
                      idx.name};
    }
    // Writes the complete merged document through the same call as an ordinary write, with create
    // false because the document already exists.
    return model.write(idx, id, merged(it->second.source, *doc), false, std::nullopt, result,
                       status);
  }

  // Parses the body before it takes the lock, then leaves the work to apply_update.
  Answer update(const Request& r, const std::string& target, const std::string& id) {
    Answer failure;
    auto body = body_json(r, failure);
    if (!body) return failure;
    std::lock_guard lock(mu);
    Index* idx = nullptr;
    if (auto e = model.write_target(target, idx)) return error_answer(*e);
    json::Value result;
    int status = 200;
    if (auto e = apply_update(*idx, id, *body, result, status)) return error_answer(*e);
    return ok(std::move(result), status);
  }

  // Reads pairs of lines, an action and its source, and carries them out in order. An action line
  // that is malformed ends the whole request with an error; a failure of a single item is recorded
  // in that item, sets "errors", and the rest goes on.
  Answer bulk(const Request& r, const std::string& default_index) {
    if (auto e = check_refresh(r)) return error_answer(*e);
    // The views point into r.body, which outlives them, so the lines are not copied.
    std::vector<std::string_view> lines;
    std::string_view body = r.body;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find('\n', at);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(at, end - at);
      // Blank lines are dropped here, so the line numbers in the errors below count only the lines
      // that are kept.
      if (!line.empty() && line != "\r") lines.push_back(line);
      at = end + 1;
    }
    if (!body.empty() && !body.ends_with('\n'))
      return error_answer({400,
                           "illegal_argument_exception",
                           "The bulk request must be terminated by a newline [\\n]",
                           {}});
    if (lines.empty())
      return error_answer({400,
                           "action_request_validation_exception",
                           "Validation Failed: 1: no requests added;",
                           {}});
    std::lock_guard lock(mu);
    std::vector<json::Value> items;
    bool errors = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto action = json::parse(lines[i]);
      if (!action || !action->is_object() || action->members().size() != 1)
        return error_answer({400,
                             "illegal_argument_exception",
                             "Malformed action/metadata line [" + std::to_string(i + 1) +
                                 "], expected START_OBJECT or END_OBJECT",
                             {}});
      const std::string kind = action->members().front().key;
      const json::Value& meta = action->members().front().value;
      if (kind != "index" && kind != "create" && kind != "update" && kind != "delete")
        return error_answer(
            {400,
             "illegal_argument_exception",
             "Malformed action/metadata line [" + std::to_string(i + 1) +
                 "], expected field [create], [delete], [index] or [update] but found [" + kind +
                 "]",
             {}});
      const json::Value* index_v = meta.is_object() ? meta.find("_index") : nullptr;
      const json::Value* id_v = meta.is_object() ? meta.find("_id") : nullptr;
      // The action's own "_index" beats the index in the path. With neither the name is empty,
      // which becomes an item error below.
      const std::string index_name =
          index_v && index_v->is_string() ? index_v->as_string() : default_index;
      // An id that is not a string is turned into its JSON text, so 7 becomes "7". No id gives an
      // empty string.
      const std::string id =
          id_v ? (id_v->is_string() ? id_v->as_string() : json::to_string(*id_v)) : "";
      std::optional<json::Value> source;
      // A delete has no source line, so the line after it is the next action.
      if (kind != "delete") {
        if (i + 1 >= lines.size())
          return error_answer({400,
                               "illegal_argument_exception",
                               "The bulk request must be terminated by a newline [\\n]",
                               {}});
        // Advances i past the source line, so the loop goes on with the next action. A source that
        // does not parse leaves source empty, which fails just this item.
        auto parsed = json::parse(lines[++i]);
        if (parsed) source = std::move(*parsed);
      }
      json::Value result;
      int status = 200;
      std::optional<ApiError> e;
      Index* idx = nullptr;
      // The first branch that applies decides. A failed write_target sets e in its condition and
      // has an empty body, so no write follows; the branches after it can rely on idx being set,
      // and those that write can rely on source having a value.
      if (index_name.empty()) {
        e = ApiError{400,
                     "action_request_validation_exception",
                     "Validation Failed: 1: index is missing;",
                     {}};
      } else if (kind != "delete" && !source) {
        e = ApiError{400, opensearch() ? "mapper_parsing_exception" : "document_parsing_exception",
                     "failed to parse", index_name};
      } else if ((e = model.write_target(index_name, idx))) {
      } else if (kind == "delete") {
        e = model.remove(*idx, id, result, status);
      } else if (kind == "update") {
        e = apply_update(*idx, id, *source, result, status);
      } else {
        e = model.write(*idx, id, std::move(*source), kind == "create", std::nullopt, result,
                        status);
      }
      if (e) {
        errors = true;
        // Names the index that was resolved if there is one, else the name as requested; an empty
        // id is reported as null.
        result = Obj()
                     .add("_index", str(idx ? idx->name : index_name))
                     .add("_id", id.empty() ? json::Value() : str(id))
                     .add("status", num(static_cast<std::uint64_t>(e->status)))
                     .add("error", Obj()
                                       .add("type", str(e->type))
                                       .add("reason", str(e->reason))
                                       .add("index", str(idx ? idx->name : index_name))
                                       .done())
                     .done();
      } else {
        // Adds the status to the model's own result, as each bulk item carries its own while the
        // request as a whole answers 200.
        result.members().push_back(std::move(
            Obj().add("status", num(static_cast<std::uint64_t>(status))).done().members().front()));
      }
      // Each item is wrapped under the name of its action, and items keep the order of the
      // request, so a client can match them by position.
      items.push_back(Obj().add(kind, std::move(result)).done());
    }
    return ok(Obj()
                  .add("errors", json::Value::boolean(errors))
                  .add("took", num(1))
                  .add("items", json::Value::array(std::move(items)))
                  .done());
  }
};

FakeCluster::FakeCluster(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets stopping under the lock and wakes the waiters, so handlers parked on a hold can return
// before the server is taken down.
FakeCluster::~FakeCluster() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Done by hand because members are destroyed in reverse order: server is declared first in Impl,
  // so it would outlive the mutex and the model that its route callbacks use.
  impl_->server.reset();
}

// Returns null when the server does not start; error is handed to Server::start for the reason.
std::unique_ptr<FakeCluster> FakeCluster::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->model = Model(config.flavor == Flavor::opensearch);
  fake_http::Options options;
  // The file names are copied before config is moved into impl below.
  options.cert_file = config.cert_file;
  options.key_file = config.key_file;
  impl->config = std::move(config);
  impl->server = fake_http::Server::start(options, error);
  if (!impl->server) return nullptr;
  // The routes keep a plain pointer. It stays valid when the unique_ptr is moved, as the Impl
  // itself does not move, and the destructor takes the server down before the Impl.
  Impl* raw = impl.get();
  impl->server->route("*", "*", [raw](const Request& r) { return raw->handle(r); });
  impl->server->route("*", "/", [raw](const Request& r) { return raw->handle(r); });
  return std::unique_ptr<FakeCluster>(new FakeCluster(std::move(impl)));
}

std::uint16_t FakeCluster::port() const { return impl_->server->port(); }
std::string FakeCluster::base_url() const { return impl_->server->base_url(); }

// Adds to the end of the queue, so of two faults that match the same request the one pushed first
// answers first.
void FakeCluster::push_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

// Parks searches that have no hold of their own index. It replaces an earlier catch-all hold, and
// these searches do not end when their client hangs up.
void FakeCluster::hold_searches(bool ignore_cancel) {
  std::lock_guard lock(impl_->mu);
  impl_->hold_on("", ignore_cancel);
}

// Parks searches whose target is written exactly like index. They end on a cancel, and also when
// the client hangs up.
void FakeCluster::hold_searches_of(const std::string& index) {
  std::lock_guard lock(impl_->mu);
  impl_->hold_on(index, false, true);
}

// Drops all holds, including those made over HTTP by the scripting path.
void FakeCluster::release_holds() {
  std::lock_guard lock(impl_->mu);
  impl_->release(nullptr);
}

std::size_t FakeCluster::held_searches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_count(nullptr);
}

// Waits until at least n searches are parked, counted over all holds, and returns false if the
// limit passes first. With n equal to 0 it returns true at once.
bool FakeCluster::wait_held(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->held_count(nullptr) >= n; });
}

// Writes straight into the model without a request, so it leaves no task and uses up no fault. A
// target that cannot be written or a source that is not JSON is dropped silently, and the caller
// learns of it only by reading back.
void FakeCluster::put_document(const std::string& index, const std::string& id,
                               const std::string& source) {
  std::lock_guard lock(impl_->mu);
  Index* idx = nullptr;
  if (impl_->model.write_target(index, idx)) return;
  auto parsed = json::parse(source);
  if (!parsed) return;
  json::Value result;
  int status = 0;
  (void)impl_->model.write(*idx, id, std::move(*parsed), false, std::nullopt, result, status);
}

// Counts scrolls that were started and not deleted, including those already read to the end, so a
// test can see whether a client cleans up after itself.
std::size_t FakeCluster::open_scrolls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->scrolls.size();
}

// Comes from the server and not from Impl's state, so mu is not taken here.
std::vector<fake_http::Request> FakeCluster::transcript() const {
  return impl_->server->transcript();
}

}  // namespace zv::testing::fake_elasticsearch

/*
 * Runs console requests against an Elasticsearch or OpenSearch cluster and turns the answers into
 * rows. Request text is parsed and checked against read-only mode before it is sent; editor
 * statements then take a cancellable path, while plain queries and exports call the client
 * directly. An editor result is split: the first page is returned and the rest waits in memory,
 * under a mutex, until it is fetched or a new statement clears it. The running request is
 * registered under a random opaque id, by which cancel, time-out and close find its tasks on the
 * cluster, using connections other than the one it occupies. A session comes from open, which
 * creates the clients that the other methods dereference unchecked.
 */
#include "engines/elasticsearch/session.h"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <utility>

#include "core/close_deadline.h"
#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/page_tokens.h"
#include "core/profile/conn_config.h"
#include "core/text.h"
#include "engines/elasticsearch/answer_reader.h"
#include "engines/elasticsearch/catalog.h"
#include "engines/elasticsearch/rows.h"

namespace zv::engines::elasticsearch {
namespace {

namespace json = core::json;
using core::Error;

using Clock = std::chrono::steady_clock;

/// The most characters of a root answer that is no cluster's quoted in the error.
inline constexpr std::size_t kRootExcerptChars = 200;

// Whole milliseconds since the given time, cut off rather than rounded: 1.9 ms gives 1. A negative
// difference gives 0, since the cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto d = Clock::now() - since;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Shared by execute_statement, run_query and run_stream, which return it before they parse the
// text.
Error params_refused() {
  return Error::invalid_input(
      "Elasticsearch requests take no parameters; write the values into the body.");
}

// Null when v is not an object, the key is absent or its value is not a string, so callers can
// chain lookups without checking each level. The pointer refers into v: it is valid only while v
// lives unchanged, and a caller that replaces v must copy the string first.
const std::string* string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Copies what the console text determines. The opaque id, time-out and cancel token stay at their
// defaults; run_cancellable sets them for requests that Cancel must be able to find.
EsRequest to_request(const core::ConsoleRequest& r) {
  EsRequest out;
  out.method = r.method;
  out.path = r.path;
  out.body = r.body;
  out.ndjson = is_ndjson_request(r);
  return out;
}

// The label names the text in the error message, and the parser's error gets the same text back to
// describe where it failed.
core::Result<json::Value> parse_json_text(std::string_view text, std::string_view label) {
  auto parsed = json::parse(text);
  if (!parsed)
    return Error::syntax(
        fmt::format("The {} is not valid JSON: {}", label, parsed.error().text(text)));
  return std::move(*parsed);
}

// The root answer of a cluster: a JSON object whose "version" holds a
// "number". Anything else is named by what it was, with a short masked
// excerpt of it in the detail.
core::Status check_cluster_root(const EsAnswer& answer, const EsClient& client) {
  const json::Value* version =
      answer.is_json() && answer.json().is_object() ? answer.json().find("version") : nullptr;
  const std::string* number = version ? string_at(*version, "number") : nullptr;
  // An empty number counts as missing, so a "version" object alone does not pass for a cluster.
  if (number && !number->empty()) return {};
  const std::string type = answer.content_type.empty()
                               ? "no content type"
                               : core::message_excerpt(answer.content_type, 60);
  std::string what;
  std::string text;
  if (!answer.is_json()) {
    what = fmt::format("a page that is not JSON ({})", type);
    text = answer.text();
  } else {
    what = fmt::format("JSON without a version number ({})", type);
    text = json::to_string(answer.json());
  }
  // Runs of white space (a page's indentation, its line breaks) read as one space.
  std::string flat;
  bool space = false;
  // White space is only remembered here and written before the next visible character, so a run
  // gives one space and a trailing run none: "a \n\t b" becomes "a b".
  for (const char c : core::trim_unicode_space(text)) {
    const bool ws = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v';
    if (ws) {
      space = true;
      continue;
    }
    if (space) flat.push_back(' ');
    space = false;
    flat.push_back(c);
  }
  Error e = Error::network(fmt::format(
      "The server is not an Elasticsearch or OpenSearch cluster: it answered / with {}.", what));
  e.action =
      "Check the host and port: they must reach the cluster itself, not a proxy or a sign-in page.";
  // Masking runs on the whole text before it is shortened. The other way round, the cut could
  // split a secret and leave a piece that the mask no longer matches.
  if (!flat.empty()) e.with_detail(core::message_excerpt(client.masked(flat), kRootExcerptChars));
  return e;
}

}  // namespace

// For example, "/logs/_search" gives "/logs", while "/_search" gives an empty string. Callers can
// append an endpoint to either: stream_search adds "/_search" and so covers one index expression
// or the whole cluster.
std::string index_prefix(const core::ConsoleRequest& request) {
  const std::vector<std::string_view> segs = core::es_path_segments(request);
  if (segs.empty() || segs.front().starts_with("_")) return {};
  return "/" + encode_path_segment(segs.front());
}

// A search without a body is valid, so it becomes an empty object to which stream_search can still
// add its batch size. Arrays and scalars are refused because they have no members to edit.
core::Result<json::Value> read_search_body(std::string_view text) {
  if (text.empty()) return json::Value::object();
  ZV_ASSIGN_OR_RETURN(json::Value v, parse_json_text(text, "request body"));
  if (!v.is_object()) return Error::invalid_input("The search body must be a JSON object.");
  return v;
}

std::string new_opaque_id() {
  // One generator per thread: it changes its state with each id and is not safe to share between
  // threads without a lock.
  thread_local boost::uuids::random_generator gen;
  return std::string(kOpaqueIdPrefix) + boost::uuids::to_string(gen());
}

bool is_ndjson_request(const core::ConsoleRequest& request) {
  for (std::string_view s : core::es_path_segments(request)) {
    // Any position counts, so "/_bulk" and "/logs/_bulk" both match.
    if (s == "_msearch" || s == "_bulk") return true;
  }
  return false;
}

bool is_search_request(const core::ConsoleRequest& request) {
  const std::vector<std::string_view> segs = core::es_path_segments(request);
  // The last segment decides, so "/logs/_search" matches and "/_search/scroll" does not.
  // run_stream relies on this to choose which requests it may turn into a scroll.
  return !segs.empty() && segs.back() == "_search" &&
         (request.method == "GET" || request.method == "POST");
}

core::Result<std::shared_ptr<EsSession>> EsSession::open(const core::ConnectionRequest& request,
                                                         SessionSeams seams) {
  // The request must carry a profile; it is dereferenced without a check.
  const core::ConnConfig& config = *request.profile;
  const Clock::time_point start = Clock::now();
  // The constructor is private, which rules out std::make_shared; this static member can call it
  // directly.
  std::shared_ptr<EsSession> s(new EsSession());
  // Three clients for one cluster: the first carries ordinary requests, the second cancels and the
  // third the close, so that a long search on one does not hold up the others.
  ZV_ASSIGN_OR_RETURN(s->client_, EsClient::build(request, seams.http));
  ZV_ASSIGN_OR_RETURN(s->control_, EsClient::build(request, seams.http));
  ZV_ASSIGN_OR_RETURN(s->closer_, EsClient::build(request, seams.http));
  if (seams.sleeper) s->client_->set_sleeper(seams.sleeper);

  // The probes are part of connecting: a cluster that accepts and stays
  // silent fails them within the connect time-out.
  const auto probe = [&](std::string path) -> core::Result<EsAnswer> {
    EsRequest r;
    r.path = std::move(path);
    // A configured time-out of 0 becomes 1 s, so a probe is never sent without a bound.
    r.timeout_secs = std::max<std::uint32_t>(config.connect_timeout_secs, 1);
    r.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
    core::Result<EsAnswer> sent = s->client_->request(r);
    // Only a time-out is reworded, to name the seconds waited; other errors keep their own text.
    if (!sent && sent.error().kind == core::ErrorKind::timeout)
      return Error::timeout(fmt::format("The server did not answer within {} s.", r.timeout_secs));
    return sent;
  };
  ZV_ASSIGN_OR_RETURN(EsAnswer root_answer, probe("/"));
  // A proxy's page or a captive portal also answers 200; only a cluster
  // describes itself with a version.
  ZV_TRY(check_cluster_root(root_answer, *s->client_));
  // The check above passes only for a JSON body, which is moved out here, so root_answer.body must
  // not be read afterwards. The strings looked up below point into root.
  const json::Value root = std::move(std::get<0>(root_answer.body));
  // Covers building the clients and the root probe, but not the user lookup that follows.
  s->info_.latency_ms = elapsed_ms(start);
  std::string distribution = "Elasticsearch";
  std::string number = "?";
  if (const json::Value* version = root.is_object() ? root.find("version") : nullptr) {
    // Only the exact value "opensearch" changes the product name; a missing or different
    // distribution leaves it as Elasticsearch.
    const std::string* d = string_at(*version, "distribution");
    if (d && *d == "opensearch") distribution = "OpenSearch";
    if (const std::string* n = string_at(*version, "number")) number = *n;
  }
  s->info_.engine = config.engine;
  s->info_.version = fmt::format("{} {}", distribution, number);
  const std::string* cluster = string_at(root, "cluster_name");
  s->info_.database = cluster ? *cluster : "cluster";
  s->info_.read_only = config.read_only;
  if (config.ssl_mode != core::SslMode::disable) {
    core::TlsInfo tls;
    // Whether the certificate is verified is taken from the check the client really uses, while
    // the mode is the one configured. With TLS disabled, info_.tls stays unset.
    tls.verified = common::tls_check_verifies(s->client_->tls_check());
    tls.mode = config.ssl_mode;
    s->info_.tls = tls;
  }
  // Clusters without security features do not know this path; that is not
  // a failure of the connection.
  auto who = probe("/_security/_authenticate");
  // The cluster's own name for the user wins, then the configured one, then "anonymous". A failed
  // probe, a non-JSON answer or a missing username all lead to the fallbacks.
  const std::string* user = who && who->is_json() ? string_at(who->json(), "username") : nullptr;
  if (user) {
    s->info_.user = *user;
  } else if (!config.username.empty()) {
    s->info_.user = config.username;
  } else {
    s->info_.user = "anonymous";
  }
  return s;
}

const core::SqlDialect& EsSession::dialect() const { return core::elasticsearch_dialect(); }

// The shared gate of execute_statement, run_query and run_stream: on a read-only connection a
// writing request is refused here, before it reaches a client. The write check reads the original
// text, not the parsed request, so a new path that sends console text must come through here too.
core::Result<core::ConsoleRequest> EsSession::read_console_request(std::string_view text) const {
  ZV_ASSIGN_OR_RETURN(core::ConsoleRequest r, core::parse_es_console_request(text));
  if (info_.read_only && core::text_writes(core::SqlFlavor::query_dsl, text))
    return Error::read_only();
  return r;
}

core::Result<EsAnswer> EsSession::run_cancellable(const core::ConsoleRequest& request,
                                                  std::uint32_t timeout_secs,
                                                  const common::ArrivingReader* read) {
  EsRequest r = to_request(request);
  r.opaque_id = new_opaque_id();
  r.timeout_secs = timeout_secs;
  // Registered before the request is sent, so a Cancel that arrives early already finds the id.
  // The scope sits in an optional so that it can be ended by hand below.
  std::optional<core::RunningStatement<std::string>::Scope> running(std::in_place, running_,
                                                                    *r.opaque_id);
  // Ties the local wait to this registration, so cancel_running stops this request and not a later
  // one.
  r.cancel_token = running->token();
  r.wait_while_alive = true;
  core::Result<EsAnswer> answer = client_->request(r, read);
  // The server may end a cancelled task with an answer of its own before the
  // local wait is stopped; the user asked to cancel, so that is what the
  // request answers.
  const bool cancelled = running->cancelled();
  // The cancelled flag has to be read before this, which destroys the scope. From here on Cancel
  // no longer finds the request; the id in r stays usable for the task cancel below.
  running.reset();
  if (cancelled || (!answer && answer.error().kind == core::ErrorKind::cancelled))
    return Error::cancelled("The request was cancelled.");
  // Given up on here, the search would go on running on the cluster.
  if (!answer && answer.error().kind == core::ErrorKind::timeout && timeout_secs > 0)
    cancel_tasks_of(*r.opaque_id);
  return answer;
}

core::Result<core::QueryResult> EsSession::execute_statement(std::string_view sql,
                                                             const core::Params& params,
                                                             std::uint32_t row_limit,
                                                             std::uint32_t timeout_secs) {
  if (!params.empty()) return params_refused();
  const Clock::time_point start = Clock::now();
  ZV_ASSIGN_OR_RETURN(core::ConsoleRequest request, read_console_request(sql));
  {
    // Cleared before the request runs, so that a statement that fails does not leave fetch_page
    // serving rows of the previous result. The lock is released before the network wait.
    std::lock_guard lock(pending_mu_);
    pending_rows_.clear();
    pending_open_ = false;
  }
  // A search's hits become rows while the rest of its answer still comes.
  AnswerGrid read;
  // Fills read while run_cancellable is still waiting. Both are locals that outlive that call,
  // which makes the capture by reference valid.
  const common::ArrivingReader reader = [&read](common::ArrivingText& text) {
    read = read_arriving_answer(arriving_source(text), kConsoleTextLimit);
  };
  // The rows have already gone to read through the reader, so of the returned answer only an error
  // matters.
  ZV_TRY(run_cancellable(request, timeout_secs, &reader));
  EsGrid& grid = read.grid;

  core::QueryResult out;
  out.columns = std::move(grid.columns);
  out.notices = std::move(grid.notices);
  // With a limit of 100 and 250 rows, 100 are returned, has_more is true and 150 go to
  // pending_rows_. With 60 rows all are returned and nothing is left pending.
  const std::size_t take = std::min<std::size_t>(row_limit, grid.rows.size());
  out.rows.assign(std::make_move_iterator(grid.rows.begin()),
                  std::make_move_iterator(grid.rows.begin() + static_cast<std::ptrdiff_t>(take)));
  // The moves above empty the rows but not the vector, so its size is still the full count.
  out.has_more = take < grid.rows.size();
  {
    std::lock_guard lock(pending_mu_);
    pending_rows_.assign(
        std::make_move_iterator(grid.rows.begin() + static_cast<std::ptrdiff_t>(take)),
        std::make_move_iterator(grid.rows.end()));
    pending_open_ = out.has_more;
  }
  // Shortens the request to its method and first underscore segment: "GET /logs/_search" becomes
  // "GET _search". A path without such a segment is kept whole.
  std::string command = request.method + " " + request.path;
  for (std::string_view seg : core::es_path_segments(request)) {
    if (seg.starts_with("_")) {
      command = fmt::format("{} {}", request.method, seg);
      break;
    }
  }
  out.command = std::move(command);
  out.affected = read.affected;
  out.duration_ms = elapsed_ms(start);
  return out;
}

// Serves rows already in memory and sends nothing to the cluster. With 150 rows pending and a
// limit of 100, the first call returns 100 with has_more true, the second 50 with has_more false,
// and a third finds the result closed. A limit of 0 gives an empty page and leaves the result
// open.
core::Result<core::RowPage> EsSession::fetch_page(std::uint32_t row_limit) {
  const Clock::time_point start = Clock::now();
  core::RowPage page;
  std::lock_guard lock(pending_mu_);
  if (!pending_open_) return core::no_more_rows();
  const std::size_t take = std::min<std::size_t>(row_limit, pending_rows_.size());
  page.rows.assign(
      std::make_move_iterator(pending_rows_.begin()),
      std::make_move_iterator(pending_rows_.begin() + static_cast<std::ptrdiff_t>(take)));
  // Drops the moved-from rows. Erasing at the front of a deque does not shift the rows behind
  // them, so paging through a large result stays cheap.
  pending_rows_.erase(pending_rows_.begin(),
                      pending_rows_.begin() + static_cast<std::ptrdiff_t>(take));
  page.has_more = !pending_rows_.empty();
  pending_open_ = page.has_more;
  page.duration_ms = elapsed_ms(start);
  return page;
}

bool EsSession::cancel_running() {
  std::string id;
  core::RunningStatement<std::string>::Token token;
  // The callback only copies the id and the token; the requests to the cluster are sent after it
  // has returned.
  const bool found = running_
                         .cancel([&](const std::string& opaque, const auto& raised) {
                           id = opaque;
                           token = raised;
                         })
                         .has_value();
  if (!found) return false;
  // Runs on control_, because client_ is still busy with the request being stopped.
  cancel_tasks_of(id);
  // The token is this request's own: once it has ended this does nothing.
  client_->cancel(token);
  return true;
}

// A best effort: the result is dropped, so callers do not learn whether the cluster was reached.
// With wait, the close deadline counted from now bounds the whole exchange.
void EsSession::cancel_tasks_of(const std::string& opaque_id, bool wait) {
  (void)cancel_tasks_on(*control_, opaque_id,
                        wait ? std::optional(Clock::now() + core::kCloseDeadline) : std::nullopt);
}

// Lists the cluster's tasks and cancels those that carry the opaque id. One request can have
// several tasks on several nodes, so the walk goes on after a match. True means that the cluster
// answered, not that a task was found or ended.
bool EsSession::cancel_tasks_on(EsClient& via, const std::string& opaque_id,
                                std::optional<Clock::time_point> until) {
  // Recomputed for each request, so all of them share one deadline: if 2000 ms remain and the
  // listing takes 300 ms, the next request gets 1700 ms. The floor of 1 ms keeps the limit
  // positive once the deadline has passed.
  const auto bounded = [&](EsRequest& r) {
    if (until)
      r.limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()),
                         std::chrono::milliseconds(1));
  };
  // These kinds mean that no usable connection exists. Any other error, such as a refusal by the
  // cluster, still counts as reached.
  const auto unreachable = [](const core::Error& e) {
    return e.kind == core::ErrorKind::network || e.kind == core::ErrorKind::timeout ||
           e.kind == core::ErrorKind::tls;
  };
  EsRequest list;
  list.path = "/_tasks?detailed=true";
  bounded(list);
  auto listed = via.request(list);
  if (!listed) return !unreachable(listed.error());
  if (!listed->is_json()) return true;
  const json::Value& tasks = listed->json();
  const json::Value* nodes = tasks.is_object() ? tasks.find("nodes") : nullptr;
  // Without a "nodes" object the loop gets an empty list and the function returns true. The
  // conditional yields a vector by value that lives as long as the loop, so the references and
  // pointers taken from it stay valid.
  for (const json::Member& node :
       nodes && nodes->is_object() ? nodes->members() : std::vector<json::Member>{}) {
    const json::Value* items = node.value.is_object() ? node.value.find("tasks") : nullptr;
    if (!items || !items->is_object()) continue;
    for (const json::Member& task : items->members()) {
      const json::Value* headers = task.value.is_object() ? task.value.find("headers") : nullptr;
      const std::string* opaque = headers ? string_at(*headers, "X-Opaque-Id") : nullptr;
      const json::Value* cancellable =
          task.value.is_object() ? task.value.find("cancellable") : nullptr;
      // Skips tasks of other requests, tasks without the header and those the cluster does not
      // mark as cancellable.
      if (!opaque || *opaque != opaque_id || !cancellable || !cancellable->is_bool() ||
          !cancellable->as_bool())
        continue;
      EsRequest r;
      r.method = "POST";
      r.path = fmt::format("/_tasks/{}/_cancel{}", encode_path_segment(task.key),
                           until ? "?wait_for_completion=true" : "");
      bounded(r);
      auto sent = via.request(r);
      // Stops at the first lost connection instead of spending the remaining time on further
      // cancels. An error answered by the cluster, for instance for a task that has just ended,
      // does not stop the loop.
      if (!sent && unreachable(sent.error())) return false;
    }
  }
  return true;
}

// Succeeds even when nothing was running; cancel_running tells the two cases apart.
core::Status EsSession::cancel() {
  (void)cancel_running();
  return core::ok();
}

// Calls the client directly: the request is not registered in running_, so cancel_running cannot
// stop it, and the pending rows of an open editor result stay untouched.
core::Result<core::QueryResult> EsSession::run_query(std::string_view, std::string_view sql,
                                                     const core::Params& params,
                                                     const core::CellLimits& limits) {
  if (!params.empty()) return params_refused();
  ZV_ASSIGN_OR_RETURN(core::ConsoleRequest request, read_console_request(sql));
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, client_->request(to_request(request)));
  EsGrid grid = es_answer_to_result(answer, limits.text);
  core::QueryResult out;
  out.columns = std::move(grid.columns);
  out.rows = std::move(grid.rows);
  return out;
}

core::Status EsSession::run_stream(std::string_view, std::string_view sql,
                                   const core::Params& params, core::RowSink& sink) {
  if (!params.empty()) return params_refused();
  ZV_ASSIGN_OR_RETURN(core::ConsoleRequest request, read_console_request(sql));
  // A search may match more than one answer holds, so it is read in scroll batches. Other requests
  // have a single answer, which goes to the sink as one batch without a text limit.
  if (is_search_request(request)) return stream_search(request, sink);
  ZV_ASSIGN_OR_RETURN(EsAnswer answer, client_->request(to_request(request)));
  EsGrid grid = es_answer_to_result(answer, std::nullopt);
  return sink.push_batch(grid.columns, std::move(grid.rows));
}

core::Status EsSession::stream_search(const core::ConsoleRequest& request, core::RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(json::Value body, read_search_body(request.body));
  std::vector<json::Member>& members = body.members();
  // The scroll pages by itself, and the cluster refuses "from" in one. A body with "size": 10 is
  // therefore sent with 1000 and read to the last match. Removing the old members first also
  // avoids a duplicate "size" key.
  std::erase_if(members, [](const json::Member& m) { return m.key == "from" || m.key == "size"; });
  members.push_back({"size", json::Value::uint64(kScrollBatch)});
  const std::string path =
      index_prefix(request) + "/_search?scroll=" + std::string(kScrollKeepAlive);
  ZV_ASSIGN_OR_RETURN(json::Value answer, client_->post_json(path, body));

  // Lives outside the loop because the clean-up at the end needs it, however the loop ended.
  std::optional<std::string> scroll_id;
  core::DocumentExportState state;
  const FieldTypes none;
  // The scroll id may stay the same from batch to batch, so the read's
  // position is the last hit of each batch: a scroll never hands out a
  // document twice, so a last hit seen before means it did not move on.
  core::PageTokenGuard positions("Elasticsearch");
  // A lambda, so that its early returns, including those inside the macros, still pass through the
  // clean-up below.
  const auto loop = [&]() -> core::Status {
    while (true) {
      // Copied because answer is replaced at the end of each pass. The newest id is used, and an
      // answer without one keeps the previous.
      if (const std::string* id = string_at(answer, "_scroll_id")) scroll_id = *id;
      const json::Value* hits = answer.is_object() ? answer.find("hits") : nullptr;
      const json::Value* batch = hits && hits->is_object() ? hits->find("hits") : nullptr;
      // An empty batch is the normal end: 2500 hits arrive as 1000, 1000 and 500, and a fourth,
      // empty answer stops the loop.
      if (!batch || !batch->is_array() || batch->items().empty()) return core::ok();
      if (const json::Value& last = batch->items().back(); last.is_object()) {
        const std::string* index = string_at(last, "_index");
        const std::string* id = string_at(last, "_id");
        // Checked before the batch is exported, so a repeated batch never reaches the sink. The
        // zero byte separates the parts: index "ab" with id "c" and index "a" with id "bc" stay
        // different. A last hit without an id is not checked.
        if (id) ZV_TRY(positions.next((index ? *index : std::string()) + '\0' + *id));
      }
      std::vector<core::Document> docs;
      docs.reserve(batch->items().size());
      for (const json::Value& hit : batch->items())
        docs.push_back(hit_fields(hit, none, std::nullopt));
      ZV_TRY(core::export_document_batch(state, std::move(docs), sink));
      if (!scroll_id) return core::ok();
      // Sending the keep-alive again renews it, so the minute has to cover one batch and its
      // export, not the whole read.
      json::Value next =
          json::Value::object({{"scroll", json::Value::string(std::string(kScrollKeepAlive))},
                               {"scroll_id", json::Value::string(*scroll_id)}});
      ZV_ASSIGN_OR_RETURN(answer, client_->post_json("/_search/scroll", next));
    }
  };
  core::Status done = loop();
  // Frees the search context now instead of leaving it open on the cluster until its keep-alive
  // runs out. A failure here is ignored, so the caller gets the outcome of the export itself.
  if (scroll_id) {
    EsRequest del;
    del.method = "DELETE";
    del.path = "/_search/scroll";
    del.body =
        json::to_string(json::Value::object({{"scroll_id", json::Value::string(*scroll_id)}}));
    (void)client_->request(del);
  }
  return done;
}

core::Result<std::vector<std::uint64_t>> EsSession::run_batch(std::string_view,
                                                              std::vector<core::BatchStatement>) {
  return Error::unsupported(
      "Elasticsearch has no transactions; send the requests from the editor.");
}

// The tree has two levels. Without a parent it returns one root built from info_, without a
// request; under a database it lists the catalog, and anything deeper has no children.
core::Result<std::vector<core::TreeNode>> EsSession::list_children(
    const std::optional<core::ObjectRef>& parent) {
  if (!parent) {
    core::TreeNode root;
    root.object.kind = core::ObjectKind::database;
    root.object.database = info_.database;
    root.object.name = info_.database;
    root.expandable = true;
    root.current = true;
    return std::vector<core::TreeNode>{std::move(root)};
  }
  if (parent->kind != core::ObjectKind::database) return std::vector<core::TreeNode>{};
  return list_catalog(*client_, info_.database);
}

// Fetches the whole catalog and filters it here, so the limit bounds the result and not the
// request. Matching ignores case and looks anywhere in the name: "LOG" finds "app-logs". An empty
// query matches every name.
core::Result<std::vector<core::TreeNode>> EsSession::search_objects(std::string_view query,
                                                                    std::uint32_t limit) {
  const std::string needle = core::unicode_lower(query);
  ZV_ASSIGN_OR_RETURN(std::vector<core::TreeNode> all, list_catalog(*client_, info_.database));
  std::vector<core::TreeNode> out;
  for (core::TreeNode& n : all) {
    if (out.size() >= limit) break;
    if (core::unicode_lower(n.object.name).find(needle) != std::string::npos)
      out.push_back(std::move(n));
  }
  return out;
}

// Like the lookups below, this runs on client_ without registering in running_: Cancel does not
// find it, but closing the session ends its wait.
core::Result<core::TableStructure> EsSession::table_structure(const core::ObjectRef& object) {
  return es_table_structure(*client_, object);
}

core::Result<std::string> EsSession::table_ddl(const core::ObjectRef& object) {
  return es_table_ddl(*client_, object);
}

core::Result<core::ObjectDependencies> EsSession::object_dependencies(
    const core::ObjectRef& object) {
  return es_object_dependencies(*client_, object, info_.database);
}

core::Result<core::SchemaModel> EsSession::schema_model(std::string_view database,
                                                        const std::optional<std::string>&) {
  return es_schema_model(*client_, database);
}

core::Result<core::RowCount> EsSession::row_count(const core::ObjectRef& object) {
  return es_row_count(*client_, object);
}

core::Status EsSession::close() {
  // The cancel ends this long before the deadline, so that the threads it
  // held unwind within it.
  constexpr std::chrono::milliseconds kUnwind{500};
  const auto until = Clock::now() + core::kCloseDeadline - kUnwind;
  // The running search ends on the cluster before the close answers, its
  // task cancelled once on the close's own connection; then the session's
  // connections go, and every request still waiting on them (the explorer's,
  // an export's, the monitor's) ends.
  std::string id;
  // When no console request is running, nothing is sent to the cluster and the close goes straight
  // to the connections.
  const bool found =
      running_.cancel([&](const std::string& opaque, const auto&) { id = opaque; }).has_value();
  // Uses closer_, so an earlier cancel still busy on control_ cannot delay it. The deadline makes
  // it wait for the task to end, and the result is ignored because an unreachable cluster must not
  // keep the session open.
  if (found) (void)cancel_tasks_on(*closer_, id, until);
  client_->close();
  control_->close();
  closer_->close();
  return core::ok();
}

}  // namespace zv::engines::elasticsearch

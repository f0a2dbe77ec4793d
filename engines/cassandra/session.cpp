/*
 * Implements a CQL session for Cassandra and ScyllaDB on top of a shared client. Opening a session
 * picks contact points, connects to the first that accepts, and reads the server version. An
 * editor statement is first tried as a shell command, then as USE, and is otherwise built, run
 * page by page and cut to the row limit, with the unread rest kept for the next fetch. Exports and
 * helper queries page through to the end and leave that rest alone. Settings, prepared statements,
 * the open result and the running statement's cancel signal each have their own mutex, so a cancel
 * can get through while a statement holds the open result.
 */
#include "engines/cassandra/session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/profile/conn_config.h"
#include "core/profile/tls.h"
#include "core/profile/validate.h"
#include "core/redact.h"
#include "core/sql/analyze.h"
#include "core/text.h"
#include "engines/cassandra/addressing.h"
#include "engines/cassandra/errors.h"
#include "engines/cassandra/values.h"

namespace zv::engines::cassandra {

namespace {

constexpr char kCancelledMessage[] =
    "The statement was cancelled. CQL cannot stop it on the server.";
// The bounds are written out here while shell_command checks against kMaxServerPage, so the two
// must change together.
constexpr char kPagingRange[] = "The page size is between 1 and 5000.";
// Release versions are a few dozen characters ("5.0.2", "2025.1.0-0.20250101.abc").
constexpr std::size_t kMaxVersionChars = 128;

// A server version past the cap is no version this client reads.
core::Status check_version_text(std::string_view version) {
  // The length is checked before the text goes into info_.version. The error reports the size and
  // leaves the text itself out, so an oversized answer does not end up in a message.
  if (version.size() <= kMaxVersionChars) return {};
  core::Error e = core::Error::make(
      core::ErrorKind::server,
      fmt::format("The server sent a version text of {} bytes, past the {} a CQL server sends; "
                  "it is not read as a Cassandra or ScyllaDB server.",
                  version.size(), kMaxVersionChars));
  e.action.reset();
  return e;
}

// A fixed ASCII set, so the result does not depend on the locale, and a negative char from UTF-8
// text simply compares unequal.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes a to z and copies other bytes as they are, so multi-byte UTF-8 text comes through
// intact.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Trimmed, without the trailing semicolons, trimmed again.
std::string_view editor_text(std::string_view sql) {
  sql = trim(sql);
  while (!sql.empty() && sql.back() == ';') sql.remove_suffix(1);
  return trim(sql);
}

// Words separated by white space, each without trailing semicolons, upper-cased.
std::vector<std::string> shell_words(std::string_view text) {
  // Example: "consistency quorum;" gives CONSISTENCY and QUORUM. A word made of semicolons alone
  // becomes an empty string rather than vanishing, which is why shell_command treats an empty
  // argument as absent.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) {
      std::string_view w = text.substr(i, j - i);
      while (!w.empty() && w.back() == ';') w.remove_suffix(1);
      words.push_back(ascii_upper(w));
    }
    i = j;
  }
  return words;
}

core::Error not_one_of(std::string_view value, std::span<const std::string_view> levels) {
  return core::Error::invalid_input(core::redact_secrets(fmt::format(
      "`{}` is not one of {}.", core::message_excerpt(value), fmt::join(levels, ", "))));
}

core::Error cancelled_error() {
  return core::Error::cancelled(core::redact_secrets(kCancelledMessage));
}

core::Error abandoned_error(std::uint32_t secs) {
  core::Error e = core::Error::timeout(
      fmt::format("The statement did not finish within {} s and was abandoned.", secs));
  // Replaces whatever advice the generic time-out error carries with the one for a client-side
  // time-out.
  e.action = kClientTimeoutAdvice;
  return e;
}

// Dashes go in before bytes 4, 6, 8 and 10, so the 16 bytes of a UUID come out in the usual
// 8-4-4-4-12 grouping. The bytes are taken in the order received.
std::string hex_uuid(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Without the unsigned cast a byte from 0x80 up could be negative, and the shift would then
    // index before the start of kHex.
    const auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The host part of "host:port" or "[v6]:port", without brackets.
std::pair<std::string, std::uint16_t> split_point(std::string_view point) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9042"
  // splits into "[::1]" and "9042", and the brackets are then stripped to leave "::1". The input
  // must therefore carry a port; a bare IPv6 address would lose its last group to it.
  const auto colon = point.rfind(':');
  std::string_view host = point.substr(0, colon);
  unsigned port = 0;
  std::string_view digits = point.substr(colon + 1);
  // std::from_chars does not accept a leading plus sign, so one is dropped first. Text with no
  // digits leaves the port at 0.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return {std::string(host), static_cast<std::uint16_t>(port)};
}

bool is_local_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (auto a = core::SocketAddress::parse(host, 0); a && !a->ipv6) return a->bytes[0] == 127;
  return false;
}

// The first address the system resolver gives, when it answers in time.
std::optional<std::string> resolve_first(const std::string& host, Clock::time_point deadline) {
  // The task is shared between this function and the detached thread, and the lambda holds its own
  // copy of the host, so both outlive an early return at the deadline. The future of a
  // packaged_task does not block in its destructor, unlike one from std::async, so giving up
  // really does return at once.
  auto task = std::make_shared<std::packaged_task<std::optional<std::string>()>>(
      [host]() -> std::optional<std::string> {
        addrinfo hints{};
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
          return std::nullopt;
        char text[NI_MAXHOST];
        std::optional<std::string> out;
        if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0)
          out = std::string(text);
        ::freeaddrinfo(found);
        return out;
      });
  auto answer = task->get_future();
  // The resolver cannot be interrupted: a late answer is left to its thread.
  std::thread([task] { (*task)(); }).detach();
  // A late answer and a failed lookup both come back as nullopt, so the caller cannot tell them
  // apart.
  if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// The inverse of split_point: an address with a colon is IPv6 and gets brackets, so "::1" and 9042
// give "[::1]:9042", which splits back into the same two parts.
std::string endpoint_text(const std::string& address, std::uint16_t port) {
  return address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                : fmt::format("{}:{}", address, port);
}

// A keyspace as USE takes it: quoted when it holds a capital letter, so that
// the server keeps its case.
std::string keyspace_cql(std::string_view name) {
  // CQL folds unquoted names to lower case, so MyKs sent bare would name myks. Inside the quotes
  // each double quote is doubled, as CQL requires.
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The request's failure as the user sees it: the client's own deadline names
// the statement's time-out.
core::Error request_error(core::Error e, std::chrono::seconds timeout) {
  // Both the kind and the exact message are compared, so a time-out worded differently passes
  // through unchanged. The wording here has to stay in step with the error it is meant to
  // recognise.
  if (e.kind == core::ErrorKind::timeout && e.message == "The server did not answer in time.")
    return abandoned_error(static_cast<std::uint32_t>(timeout.count()));
  return e;
}

bool starts_with_use(std::string_view text) {
  text = trim(text);
  if (text.size() < 3) return false;
  // The character after the keyword must be white space, so "USER x" does not match. A bare "USE"
  // does match, and callers that cut off the keyword must check the length first.
  return ascii_upper(text.substr(0, 3)) == "USE" && (text.size() == 3 || is_space(text[3]));
}

// Gathers all batches into one QueryResult. The columns come from the first batch, even if that
// batch has no rows; later batches add only their rows.
class CollectSink final : public core::RowSink {
 public:
  core::Status push_batch(std::span<const core::ColumnMeta> columns,
                          std::vector<core::Row> rows) override {
    if (!have_columns) {
      result.columns.assign(columns.begin(), columns.end());
      have_columns = true;
    }
    for (auto& r : rows) result.rows.push_back(std::move(r));
    return core::ok();
  }
  core::QueryResult result;
  bool have_columns = false;
};

}  // namespace

core::Error statement_cancelled_error() { return cancelled_error(); }
core::Error statement_abandoned_error(std::uint32_t secs) { return abandoned_error(secs); }

std::optional<Consistency> parse_consistency(std::string_view text) {
  // Matched by position with kConsistencyLevels: entry i here is the code for name i there, so a
  // level must be added to both lists at the same place. The serial levels are left out because
  // they have a parser of their own.
  static constexpr std::array<Consistency, 9> kCodes = {
      Consistency::any,          Consistency::one,         Consistency::two,
      Consistency::three,        Consistency::quorum,      Consistency::all,
      Consistency::local_quorum, Consistency::each_quorum, Consistency::local_one};
  const std::string up = ascii_upper(text);
  for (std::size_t i = 0; i < kConsistencyLevels.size(); ++i) {
    if (up == kConsistencyLevels[i]) return kCodes[i];
  }
  return std::nullopt;
}

std::optional<Consistency> parse_serial_consistency(std::string_view text) {
  const std::string up = ascii_upper(text);
  if (up == "SERIAL") return Consistency::serial;
  if (up == "LOCAL_SERIAL") return Consistency::local_serial;
  return std::nullopt;
}

EndpointPlan plan_endpoints(std::string_view host, std::uint16_t port,
                            const std::optional<core::SocketAddress>& tunnel,
                            Clock::time_point deadline) {
  // A tunnel replaces the profile's contact points altogether. The plan is marked as translated,
  // which tells open() that the address dialled is no longer the host the certificate should name.
  if (tunnel) return {{endpoint_text(tunnel->address_text(), tunnel->port)}, true};
  EndpointPlan plan{contact_points(host, port), false};
  // Only a single local name is resolved here. If the resolver fails or is late, the plan keeps
  // the original name and stays untranslated, so connecting is still attempted.
  if (plan.contact_points.size() == 1) {
    auto [name, point_port] = split_point(plan.contact_points[0]);
    if (is_local_host(name)) {
      if (auto address = resolve_first(name, deadline)) {
        plan.contact_points = {endpoint_text(*address, point_port)};
        plan.translated = true;
      }
    }
  }
  return plan;
}

// ---- Connect -------------------------------------------------------------

core::Result<std::shared_ptr<CassandraSession>> CassandraSession::open(
    const core::ConnectionRequest& request) {
  // Taken before validation and name lookup, so the latency reported at the end covers the whole
  // opening, including the version queries.
  const auto started = Clock::now();
  const core::ConnConfig& config = *request.profile;
  ZV_TRY(core::validate_conn_config(config));
  const auto connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  const auto deadline = started + connect_timeout;

  ClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout);
  options.connections = 2;
  // With a blank user name neither the name nor the password is set, so a password without a user
  // is not passed on.
  if (!blank(config.username)) {
    options.user = config.username;
    options.password = request.password;
  }
  if (config.ssl_mode != core::SslMode::disable) {
    ZV_ASSIGN_OR_RETURN(options.tls, core::tls_client_config(config.ssl_mode, config.tls_files));
  }
  const std::string keyspace(trim(config.database));
  // The client gets the CQL form, quoted where needed, while info_.database further down keeps the
  // plain name for display.
  options.keyspace = keyspace.empty() ? "" : keyspace_cql(keyspace);

  const EndpointPlan plan = plan_endpoints(config.host, config.port, request.tunnel, deadline);
  if (plan.contact_points.empty())
    return cql_connect_error({"the host names no contact point", false});
  // Through a tunnel or a translated local name, the certificate must still
  // name the host the profile gives.
  std::string profile_host;
  if (plan.translated) {
    const auto points = contact_points(config.host, config.port);
    if (!points.empty()) profile_host = split_point(points.front()).first;
  }

  // Contact points are tried in order and the first success wins. When all fail, the error of the
  // last one tried is returned.
  std::optional<core::Error> last;
  std::unique_ptr<Client> client;
  for (const std::string& point : plan.contact_points) {
    auto [host, port] = split_point(point);
    options.host = host;
    options.port = port;
    // Empty unless the plan was translated; otherwise it carries the profile's host name for the
    // certificate check while options.host holds the address dialled.
    options.server_name = profile_host;
    auto opened = Client::open(options);
    if (opened) {
      client = std::move(*opened);
      break;
    }
    last = opened.error();
    // Credentials and keyspaces are the cluster's: another node says the same.
    if (last->kind == core::ErrorKind::auth || last->kind == core::ErrorKind::not_found) break;
  }
  // The list was checked to be non-empty, so without a client the loop has run at least once and
  // last is set.
  if (!client) return *last;

  std::shared_ptr<CassandraSession> s(new CassandraSession());
  s->client_ = std::move(client);
  // The version answers are small: a huge frame here is a hostile peer's.
  s->client_->set_frame_cap(kMaxHandshakeFrameBody);
  ZV_ASSIGN_OR_RETURN(
      auto local,
      s->query_text_rows("SELECT release_version FROM system.local WHERE key = 'local'"));
  std::string release;
  // Three checks in turn: a row exists, it has a column, and the value is not null. If one fails,
  // release stays empty and the version reads "Cassandra " with nothing after it.
  if (!local.empty() && !local[0].empty() && local[0][0]) release = *local[0][0];
  ZV_TRY(check_version_text(release));
  // The presence of system.versions tells the two servers apart. An error here does not fail the
  // connection: like an empty answer, it means the server is treated as Cassandra.
  auto versions = s->query_text_rows("SELECT version FROM system.versions WHERE key = 'local'");
  if (versions && !versions->empty()) {
    s->is_scylla_ = true;
    std::string v;
    if (!(*versions)[0].empty() && (*versions)[0][0]) v = *(*versions)[0][0];
    ZV_TRY(check_version_text(v));
    // The build suffix is cut at the first dash, so "2025.1.0-0.20250101.abc" shows as 2025.1.0.
    // Without a dash, find gives npos and the text is kept whole.
    s->info_.version = fmt::format("ScyllaDB {}", v.substr(0, v.find('-')));
  } else {
    s->info_.version = fmt::format("Cassandra {}", release);
  }
  // Raised only after both version answers are in; ordinary result pages may need more room than
  // the handshake cap allows.
  s->client_->set_frame_cap(kMaxFrameBody);
  s->info_.engine = config.engine;
  s->info_.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  if (config.ssl_mode != core::SslMode::disable) {
    core::TlsInfo tls;
    // The other modes encrypt without checking the certificate, so they are reported as
    // unverified.
    tls.verified = config.ssl_mode == core::SslMode::verify_ca ||
                   config.ssl_mode == core::SslMode::verify_full;
    tls.mode = config.ssl_mode;
    s->info_.tls = tls;
  }
  s->info_.user = blank(config.username) ? "anonymous" : config.username;
  s->info_.database = keyspace;
  s->info_.read_only = config.read_only;
  return s;
}

// Runs a helper query outside the user's settings: the consistency comes from the caller and the
// time-out is the default one. Values are sent as the raw bytes of the strings, which suits text
// markers. The first page is all that is read, so this is for small answers.
core::Result<std::vector<std::vector<std::optional<std::string>>>>
CassandraSession::query_text_rows(std::string_view cql, const std::vector<std::string>& values,
                                  Consistency consistency) {
  QueryParams p;
  p.consistency = consistency;
  for (const auto& v : values) p.values.emplace_back(v);
  auto answer = client_->query(cql, p, Clock::now() + kDefaultRequestTimeout);
  if (!answer) return request_error(std::move(answer).error(), kDefaultRequestTimeout);
  Response& r = *answer;
  // A server error arrives as a successful response with an error opcode, so it needs its own
  // check after the transport failure above.
  if (r.opcode == Opcode::error)
    return cql_execution_error({StatementFailure::Category::attempt, r.error, "", {}});
  // A result of another kind, such as one from a schema change, counts as no rows and not as an
  // error.
  if (r.result.kind != ResultBody::Kind::rows) return {};
  ZV_ASSIGN_OR_RETURN(auto rows, cql_result_rows(&r.result.rows));
  std::vector<std::vector<std::optional<std::string>>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto& o = out.emplace_back();
    o.reserve(row.size());
    for (auto& v : row) {
      if (v) {
        o.emplace_back(cql_value_to_text(*v));
      } else {
        o.emplace_back(std::nullopt);
      }
    }
  }
  return out;
}

// Returns a copy made under the lock, so a statement works from one consistent set even if the
// settings change while it is being built.
StatementSettings CassandraSession::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

// ---- Statements ----------------------------------------------------------

core::Result<PreparedResult> CassandraSession::prepared_statement(std::string_view cql) {
  // The lock is held across the round trip to the server, so two threads asking for the same text
  // prepare it once. The price is that other statements with parameters wait meanwhile.
  std::lock_guard lock(prepared_mu_);
  // The keyspace is part of the key because unqualified table names resolve against it: the same
  // text prepared before and after a USE can refer to different tables.
  auto key = std::make_pair(client_->keyspace(), std::string(cql));
  if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
  auto prepared = client_->prepare(cql, Clock::now() + kDefaultRequestTimeout);
  if (!prepared) return request_error(std::move(prepared).error(), kDefaultRequestTimeout);
  PreparedResult& p = *prepared;
  // A full cache is emptied whole rather than entry by entry. That is harmless to statements in
  // progress, since callers receive copies and not references into the map.
  if (prepared_.size() >= kPreparedCacheSize) prepared_.clear();
  prepared_.emplace(std::move(key), p);
  return p;
}

core::Result<CassandraSession::Built> CassandraSession::build_statement(std::string_view cql,
                                                                        const core::Params& params,
                                                                        std::int32_t page_size,
                                                                        std::uint32_t timeout_secs,
                                                                        bool tracing) {
  const StatementSettings s = settings();
  Built b;
  b.cql = std::string(cql);
  // Only statements with parameters are prepared, because the marker types are needed to encode
  // the values. Others go to the server as plain text.
  if (!params.empty()) {
    ZV_ASSIGN_OR_RETURN(PreparedResult p, prepared_statement(cql));
    const auto& markers = p.bind.columns;
    if (markers.size() != params.size()) {
      return core::Error::invalid_input(
          fmt::format("The statement has {} parameter(s) but {} value(s) were given.",
                      markers.size(), params.size()));
    }
    // Values are matched to markers by position, and messages count from 1. A null is sent as an
    // empty optional, which still fills its place so that later values stay aligned.
    for (std::size_t i = 0; i < params.size(); ++i) {
      ZV_ASSIGN_OR_RETURN(std::optional<CqlValue> v,
                          cql_param_value(i + 1, params[i], markers[i].type));
      if (!v) {
        b.params.values.emplace_back(std::nullopt);
        continue;
      }
      auto wire = encode_value(markers[i].type, *v);
      if (!wire) {
        return core::Error::invalid_input(core::redact_secrets(fmt::format(
            "Parameter {} ({}): {}", i + 1, cql_type_name(markers[i].type), wire.error())));
      }
      b.params.values.emplace_back(std::move(*wire));
    }
    b.prepared = std::move(p);
  }
  b.params.consistency = parse_consistency(s.consistency).value_or(Consistency::local_quorum);
  b.params.serial_consistency = parse_serial_consistency(s.serial_consistency);
  // A row limit of 0 would give a page size of 0; it is raised to 1.
  b.params.page_size = std::max<std::int32_t>(page_size, 1);
  // Zero is passed on as it is; run_page reads it as the default time-out.
  b.request_timeout = std::chrono::seconds(timeout_secs);
  if (tracing) b.flags = frame_flag::tracing;
  return b;
}

core::Result<CassandraSession::Page> CassandraSession::run_page(
    const Built& statement, std::optional<std::string> paging_state, std::size_t text_limit,
    std::size_t binary_head, CancelSignal* signal, Clock::time_point deadline) {
  const auto timeout =
      statement.request_timeout.count() > 0 ? statement.request_timeout : kDefaultRequestTimeout;
  // Two limits apply and the earlier one wins: the time allowed for this one request, and the
  // deadline of the whole statement. With a 10 s time-out and 4 s left to the deadline, the
  // request gets 4 s.
  const auto request_deadline = std::min(deadline, Clock::now() + timeout);
  // Works on a copy, so the shared statement keeps no paging state and can be reused for the next
  // page.
  QueryParams p = statement.params;
  p.paging_state = std::move(paging_state);
  auto answer = statement.prepared
                    ? client_->execute(*statement.prepared, statement.cql, p, request_deadline,
                                       signal, statement.flags)
                    : client_->query(statement.cql, p, request_deadline, signal, statement.flags);
  if (!answer) return request_error(std::move(answer).error(), timeout);
  Response& r = *answer;
  if (r.opcode == Opcode::error)
    return cql_execution_error({StatementFailure::Category::attempt, r.error, "", {}});
  const bool has_rows = r.result.kind == ResultBody::Kind::rows;
  ZV_ASSIGN_OR_RETURN(CqlPage cells, cql_result_page(has_rows ? &r.result.rows : nullptr,
                                                     r.warnings, text_limit, binary_head));
  Page page;
  page.columns = std::move(cells.columns);
  page.rows = std::move(cells.rows);
  page.warnings = std::move(cells.warnings);
  if (r.tracing_id) {
    page.tracing_id = hex_uuid(*r.tracing_id);
    page.tracing_bytes = *r.tracing_id;
  }
  // An answer without rows leaves the paging state empty, which is what ends the loops in
  // fill_page and collect_rows.
  if (has_rows) page.paging_state = r.result.rows.metadata.paging_state;
  return page;
}

// Returns up to row_limit rows, taking queued leftovers before asking the server. Say pages hold
// 500 rows and the limit is 200: the first call returns 200 and queues 300, the second is served
// from the queue with no request, and the third takes the last 100 and fetches a new page. The
// second part of the pair is the first page fetched by this call, stripped of its rows, and is
// empty when the queue was enough.
core::Result<std::pair<std::vector<core::Row>, std::optional<CassandraSession::Page>>>
CassandraSession::fill_page(OpenResult& open, std::uint32_t row_limit, CancelSignal* signal,
                            Clock::time_point deadline) {
  std::vector<core::Row> rows;
  std::optional<Page> first;
  while (rows.size() < row_limit && !open.queue.empty()) {
    rows.push_back(std::move(open.queue.front()));
    open.queue.pop_front();
  }
  while (rows.size() < row_limit && open.more) {
    // The state is taken out and more is cleared before the request, so if the request fails the
    // result does not look as if it could be continued from the same point.
    std::optional<std::string> state = std::move(open.paging_state);
    open.paging_state.reset();
    open.more = false;
    // When the user has set no page size, each request asks for just the rows still missing, up to
    // kMaxServerPage: with a limit of 100 and 30 rows already taken, it asks for 70.
    if (open.sized_by_read) {
      open.statement.params.page_size =
          static_cast<std::int32_t>(std::min<std::size_t>(row_limit - rows.size(), kMaxServerPage));
    }
    ZV_ASSIGN_OR_RETURN(Page page, run_page(open.statement, std::move(state), kEditorTextLimit,
                                            kEditorBinaryHead, signal, deadline));
    // Each new paging state goes through the guard before it is stored, so an error from the guard
    // ends the read instead of starting another request.
    if (page.paging_state) ZV_TRY(open.tokens.next(*page.paging_state));
    open.paging_state = page.paging_state;
    open.more = page.paging_state.has_value();
    // A server may send more rows than are still wanted. The surplus is queued in order, since the
    // paging state already points past it and it could not be fetched again.
    for (auto& row : page.rows) {
      if (rows.size() < row_limit) {
        rows.push_back(std::move(row));
      } else {
        open.queue.push_back(std::move(row));
      }
    }
    page.rows.clear();
    if (!first) first = std::move(page);
  }
  return std::make_pair(std::move(rows), std::move(first));
}

// Reads the statement to its end and hands each page to the sink as it arrives, so one page at a
// time is held here. It works apart from pending_ and passes no cancel signal, so cancel() does
// not stop it; closing the client does. The time-out of 0 means the default one for each page,
// with no overall deadline.
core::Result<std::uint64_t> CassandraSession::collect_rows(std::string_view cql,
                                                           const core::Params& params,
                                                           core::RowSink& sink,
                                                           std::size_t text_limit,
                                                           std::size_t binary_head) {
  ZV_ASSIGN_OR_RETURN(Built b, build_statement(cql, params, kCollectPage, 0, false));
  std::optional<std::string> state;
  std::vector<core::ColumnMeta> columns;
  std::uint64_t count = 0;
  bool first = true;
  core::PageTokenGuard tokens(server_name());
  do {
    ZV_ASSIGN_OR_RETURN(Page page, run_page(b, std::move(state), text_limit, binary_head, nullptr,
                                            Clock::time_point::max()));
    // Columns are kept from the first page and handed over with every batch.
    if (first) {
      columns = std::move(page.columns);
      first = false;
    }
    count += page.rows.size();
    // An error from the sink stops the paging at once. A statement without rows still produces one
    // empty batch, which lets the sink see the columns.
    ZV_TRY(sink.push_batch(columns, std::move(page.rows)));
    state = std::move(page.paging_state);
    if (state) ZV_TRY(tokens.next(*state));
  } while (state);
  return count;
}

// Publishes the signal where cancel() can find it. The caller keeps its own pointer, so it can
// still ask whether the signal fired after stop_running has cleared the shared one.
std::shared_ptr<CancelSignal> CassandraSession::start_running() {
  auto signal = std::make_shared<CancelSignal>();
  std::lock_guard lock(running_mu_);
  running_ = signal;
  return signal;
}

void CassandraSession::stop_running() {
  std::lock_guard lock(running_mu_);
  running_.reset();
}

// Has three outcomes: nullopt when the text is no shell command and should go to the server, a
// result when it was handled, and a placeholder result with failure set when it was handled but
// refused. The caller must look at failure before using the result.
std::optional<core::QueryResult> CassandraSession::shell_command(
    const std::vector<std::string>& w, core::Result<core::QueryResult>& failure,
    Clock::time_point start) {
  auto arg = [&](std::size_t i) -> std::optional<std::string> {
    if (w.size() > i && !w[i].empty()) return w[i];
    return std::nullopt;
  };
  auto reply = [&](std::string_view command, std::string text) {
    return single_text_result(command, text, start);
  };
  auto fail = [&](core::Error e) -> std::optional<core::QueryResult> {
    failure = std::move(e);
    return core::QueryResult{};
  };
  if (w.empty()) return std::nullopt;
  // Held to the end, so checking, changing and reporting a setting happen as one step. settings()
  // takes the same lock, so the code below reads settings_ directly.
  std::lock_guard lock(settings_mu_);
  if (w[0] == "CONSISTENCY") {
    auto level = arg(1);
    if (!level)
      return reply("CONSISTENCY",
                   fmt::format("Current consistency level is {}.", settings_.consistency));
    if (!parse_consistency(*level)) return fail(not_one_of(*level, kConsistencyLevels));
    settings_.consistency = *level;
    return reply("CONSISTENCY", fmt::format("Consistency level set to {}.", *level));
  }
  // Needs both words; SERIAL alone falls through and is sent to the server.
  if (w[0] == "SERIAL" && w.size() > 1 && w[1] == "CONSISTENCY") {
    auto level = arg(2);
    if (!level)
      return reply("SERIAL CONSISTENCY", fmt::format("Current serial consistency level is {}.",
                                                     settings_.serial_consistency));
    if (!parse_serial_consistency(*level)) return fail(not_one_of(*level, kSerialLevels));
    settings_.serial_consistency = *level;
    return reply("SERIAL CONSISTENCY", fmt::format("Serial consistency level set to {}.", *level));
  }
  if (w[0] == "TRACING") {
    auto a = arg(1);
    // Any other word, or none, reports the current state without changing it.
    if (a == "ON" || a == "OFF") {
      settings_.tracing = *a == "ON";
      return reply("TRACING",
                   fmt::format("Tracing {}.", settings_.tracing ? "enabled" : "disabled"));
    }
    return reply("TRACING", fmt::format("Tracing is {}.", settings_.tracing ? "on" : "off"));
  }
  if (w[0] == "PAGING") {
    auto shown = [&] {
      return reply("PAGING", fmt::format("Page size: {}.",
                                         settings_.page_size ? std::to_string(*settings_.page_size)
                                                             : std::string("the row limit")));
    };
    auto a = arg(1);
    if (!a) return shown();
    // ON clears the fixed size, so pages follow the row limit again. OFF asks for the largest page
    // the client allows; results are still read in pages.
    if (*a == "ON") {
      settings_.page_size.reset();
      return shown();
    }
    if (*a == "OFF") {
      settings_.page_size = kMaxServerPage;
      return shown();
    }
    std::string_view digits = *a;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole word must be a number in range: "50x" fails because parsing stops before the end,
    // "0" is below 1, and a number too big for 32 bits sets ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1 ||
        n > kMaxServerPage)
      return fail(core::Error::invalid_input(kPagingRange));
    settings_.page_size = n;
    return shown();
  }
  return std::nullopt;
}

core::Result<core::QueryResult> CassandraSession::use_keyspace(std::string_view text,
                                                               Clock::time_point start) {
  // A quoted name is already the case-sensitive CQL form; a bare one is not.
  const std::string_view name = trim(trim(text).substr(4));
  auto used = client_->use_keyspace(name, Clock::now() + kDefaultRequestTimeout);
  if (!used) return core::Error::invalid_input(core::redact_secrets(used.error().message));
  core::QueryResult r;
  r.command = "USE";
  r.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return r;
}

core::Result<core::QueryResult> CassandraSession::execute_statement(std::string_view sql,
                                                                    const core::Params& params,
                                                                    std::uint32_t row_limit,
                                                                    std::uint32_t timeout_secs) {
  const auto start = Clock::now();
  const std::string_view text = editor_text(sql);
  // Held for the whole statement, so execute_statement and fetch_page run one at a time. cancel()
  // does not take this lock and is therefore not blocked by it.
  std::lock_guard pending_lock(pending_mu_);
  // The previous result is given up before anything else, so its remaining rows are gone even if
  // the new text is a shell command or fails.
  pending_.reset();

  core::Result<core::QueryResult> failure = core::QueryResult{};
  if (auto reply = shell_command(shell_words(text), failure, start)) {
    if (!failure) return failure;
    return std::move(*reply);
  }
  // A bare USE is left to the server, as there is no name to cut out of it.
  if (starts_with_use(text) && trim(text).size() > 3) return use_keyspace(text, start);

  auto signal = start_running();
  const auto run_start = Clock::now();
  // The extra 2 s let a single request hit its own time-out first. With a time-out of 10 s each
  // page may take up to 10 s, and all pages together up to 12 s. Zero means no overall deadline.
  const auto deadline =
      timeout_secs == 0 ? Clock::time_point::max()
                        : run_start + std::chrono::seconds(timeout_secs) + std::chrono::seconds(2);
  // The work sits in a lambda so that the early returns hidden in the ZV_ macros leave only the
  // lambda, and stop_running below runs on failure too.
  auto finish = [&]() -> core::Result<core::QueryResult> {
    const StatementSettings s = settings();
    const std::int32_t page_size =
        s.page_size ? *s.page_size
                    : static_cast<std::int32_t>(std::min<std::uint32_t>(row_limit, kMaxServerPage));
    ZV_ASSIGN_OR_RETURN(Built built,
                        build_statement(text, params, page_size, timeout_secs, s.tracing));
    // The result starts with no rows and no paging state but marked as having more, which makes
    // fill_page send the first request. The last field records whether pages are to be sized by
    // each read.
    OpenResult open{std::move(built), std::nullopt, true, {}, core::PageTokenGuard(server_name()),
                    !s.page_size};
    ZV_ASSIGN_OR_RETURN(auto filled, fill_page(open, row_limit, signal.get(), deadline));
    core::QueryResult r;
    if (filled.second) {
      r.columns = std::move(filled.second->columns);
      r.notices = std::move(filled.second->warnings);
      if (filled.second->tracing_id) {
        r.notices.push_back(fmt::format(
            "Tracing session {}: SELECT * FROM system_traces.events WHERE session_id = {};",
            *filled.second->tracing_id, *filled.second->tracing_id));
      }
    }
    r.rows = std::move(filled.first);
    r.command = core::leading_keyword(text, core::SqlFlavor::cql);
    r.has_more = open.has_more();
    r.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run_start).count());
    // Kept only when something is left; the open result is moved here, so r.has_more must be read
    // from it beforehand.
    if (r.has_more) pending_ = std::move(open);
    return r;
  };
  auto result = finish();
  stop_running();
  // A failure is renamed by its cause, with a cancel taking precedence over the deadline. A
  // statement that succeeded keeps its result even if a cancel came in at the last moment.
  if (!result) {
    if (signal->fired()) return cancelled_error();
    if (Clock::now() >= deadline) return abandoned_error(timeout_secs);
  }
  return result;
}

core::Result<core::RowPage> CassandraSession::fetch_page(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard pending_lock(pending_mu_);
  if (!pending_) return core::no_more_rows();
  // The open result is moved out first and put back only on success with rows left. After a failed
  // fetch the result is gone, and the next call reports no more rows.
  OpenResult open = std::move(*pending_);
  pending_.reset();
  auto signal = start_running();
  // There is no overall deadline here, but run_page still limits each request by the statement's
  // own time-out.
  auto filled = fill_page(open, row_limit, signal.get(), Clock::time_point::max());
  stop_running();
  if (!filled) {
    if (signal->fired()) return cancelled_error();
    return std::move(filled).error();
  }
  core::RowPage page;
  page.rows = std::move(filled->first);
  page.has_more = open.has_more();
  page.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (page.has_more) pending_ = std::move(open);
  return page;
}

core::Status CassandraSession::cancel() {
  std::shared_ptr<CancelSignal> signal;
  {
    // The pointer is copied under the lock and fired outside it, so start_running and stop_running
    // do not wait on the firing. With no statement running, the call does nothing and still
    // succeeds.
    std::lock_guard lock(running_mu_);
    signal = running_;
  }
  if (signal) signal->fire(cancelled_error());
  return core::ok();
}

// CQL has no request that stops a statement: the statement's stream is
// given up and the connections closed, which ends at once every request in
// flight (an export, a page, the monitor's poll) whatever the peer does; the
// server finishes what it runs by its own time-out.
core::Status CassandraSession::close() {
  (void)cancel();
  // Comes after the cancel so that a running statement finds its signal fired and reports a
  // cancellation rather than a broken connection.
  client_->close();
  return core::ok();
}

core::Result<core::QueryResult> CassandraSession::run_query(std::string_view, std::string_view sql,
                                                            const core::Params& params,
                                                            const core::CellLimits& limits) {
  // This path has no handling for USE, which execute_statement passes to client_->use_keyspace, so
  // it is refused here.
  if (starts_with_use(sql)) return core::Error::invalid_input("Run USE in the editor.");
  CollectSink sink;
  // Stands for no limit: cells are cut only where the caller gave a text or binary limit.
  constexpr auto kWhole = std::numeric_limits<std::size_t>::max();
  ZV_TRY(collect_rows(editor_text(sql), params, sink, limits.text.value_or(kWhole),
                      limits.binary_head.value_or(kWhole)));
  sink.result.command = core::leading_keyword(sql, core::SqlFlavor::cql);
  return std::move(sink.result);
}

core::Status CassandraSession::run_stream(std::string_view, std::string_view sql,
                                          const core::Params& params, core::RowSink& sink) {
  if (starts_with_use(sql)) return core::Error::invalid_input("Run USE in the editor.");
  constexpr auto kWhole = std::numeric_limits<std::size_t>::max();
  // Streams cells in full, unlike the editor's pages, which are shortened to the editor limits.
  ZV_TRY(collect_rows(editor_text(sql), params, sink, kWhole, kWhole));
  return core::ok();
}

// The first string of each entry is the key that apply_session_option compares with, so a name
// must be changed in both places.
std::vector<core::SessionOption> CassandraSession::session_options() const {
  const StatementSettings s = settings();
  auto list = [](auto levels) { return std::vector<std::string>(levels.begin(), levels.end()); };
  return {
      {"consistency", "Consistency", s.consistency, list(kConsistencyLevels)},
      {"serial_consistency", "Serial consistency", s.serial_consistency, list(kSerialLevels)},
      {"page_size",
       "Page size",
       s.page_size ? std::to_string(*s.page_size) : "100",
       {"100", "500", "1000", "5000"}},
  };
}

core::Status CassandraSession::apply_session_option(std::string_view name, std::string_view value) {
  // Upper-cased so that "quorum" is accepted and stored in the same form as the CONSISTENCY
  // command stores it.
  const std::string v = ascii_upper(trim(value));
  std::lock_guard lock(settings_mu_);
  // The first three branches need both a known name and a valid value. A known name with a bad
  // value drops to the invalid-input branch, and an unknown name to the last one; in both cases
  // the settings stay as they were.
  if (name == "consistency" && parse_consistency(v)) {
    settings_.consistency = v;
  } else if (name == "serial_consistency" && parse_serial_consistency(v)) {
    settings_.serial_consistency = v;
  } else if (name == "page_size" && (v == "100" || v == "500" || v == "1000" || v == "5000")) {
    // std::stoi cannot throw here, since v is one of the four strings just compared.
    settings_.page_size = std::stoi(v);
  } else if (name == "consistency" || name == "serial_consistency" || name == "page_size") {
    return core::Error::invalid_input(core::redact_secrets(
        fmt::format("`{}` is not a valid {}.", core::message_excerpt(v), name)));
  } else {
    return core::Error::unsupported(core::redact_secrets(
        fmt::format("This connection has no setting `{}`.", core::message_excerpt(name))));
  }
  return core::ok();
}

const core::SqlDialect& CassandraSession::dialect() const { return core::cassandra_dialect(); }

}  // namespace zv::engines::cassandra

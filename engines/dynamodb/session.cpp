/*
 * Runs PartiQL against DynamoDB and turns its typed items into rows, pages, streams and
 * transactions. A statement is cleaned, classified and then either queued in the open transaction
 * or sent through run_cancellable(), which fills one page from as many requests as that takes. A
 * result with more to read stays in `open_result_`, and fetch_page() goes on from it with the
 * columns of the first page. Transactions live on this side: writes collect in `transaction_` and
 * leave together at COMMIT. `result_mu_` guards the open result and `tx_mu_` the queue; where both
 * are needed, `result_mu_` is taken first.
 */
#include "engines/dynamodb/session.h"

#include <openssl/rand.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/dialect.h"
#include "core/document.h"
#include "core/page_tokens.h"
#include "core/redact.h"
#include "core/row_collector.h"
#include "core/sql/analyze.h"
#include "core/text.h"

namespace zv::engines::dynamodb {
namespace {

using core::Error;
namespace json = core::json;
using json::Value;

// Given as a hint when the fate of a write is unknown: the request may have reached the server
// although its answer was cancelled, timed out or lost.
constexpr std::string_view kWriteMayHaveApplied = "The write may still have been applied.";
constexpr std::string_view kNoCreateTable =
    "DynamoDB's PartiQL has no CREATE TABLE: tables are made in the AWS console or with the AWS "
    "CLI, and this program cannot make them.";

// Compares ASCII values only, so it does not depend on the locale and takes the negative char
// values of UTF-8 bytes, for which std::isspace would be undefined.
bool is_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Returns a view into the caller's text, which has to outlive it; a text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

Value make_object(std::vector<json::Member> members) { return Value::object(std::move(members)); }

Value params_array(const std::vector<Value>& parameters) { return Value::array(parameters); }

// One entry of ExecuteTransaction: the statement and, when it has any, its parameters.
Value transaction_entry(std::string statement, const std::vector<Value>& parameters) {
  std::vector<json::Member> m;
  m.push_back({"Statement", Value::string(std::move(statement))});
  if (!parameters.empty()) m.push_back({"Parameters", params_array(parameters)});
  return make_object(std::move(m));
}

// A fresh idempotency token: DynamoDB applies a retried transaction carrying
// the same token only once.
std::string client_request_token() {
  // 16 bytes become 32 hex digits, which fits the 36 characters DynamoDB allows for this token.
  unsigned char bytes[16];
  // Without random bytes the clock's 64 bits are used, one byte per position; the shift starts
  // over at i = 8, so the second eight bytes repeat the first.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(now >> (i % 8 * 8));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The token is made once per call, so two separate commits with the same statements carry
// different tokens and the second is not taken for a retry of the first.
core::Result<Value> execute_transaction(const DynamoClient& client, std::vector<Value> entries) {
  std::vector<json::Member> m;
  m.push_back({"TransactStatements", Value::array(std::move(entries))});
  m.push_back({"ClientRequestToken", Value::string(client_request_token())});
  return call_api(client, "ExecuteTransaction", make_object(std::move(m)));
}

// A missing, empty or non-string token means that this was the last page.
std::optional<std::string> answer_token(const Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const Value* t = answer.find("NextToken");
  if (!t || !t->is_string() || t->as_string().empty()) return std::nullopt;
  return t->as_string();
}

// `affected` stays unset unless given, so a queued write or a BEGIN does not claim a number of
// changed rows; COMMIT passes its statement count.
core::QueryResult notice_result(std::string command, std::string notice,
                                std::optional<std::uint64_t> affected = std::nullopt) {
  core::QueryResult r;
  r.command = std::move(command);
  r.notices.push_back(std::move(notice));
  r.affected = affected;
  return r;
}

}  // namespace

// --- Columns -----------------------------------------------------------------

void ColumnSet::merge(std::span<const core::DocumentField> fields) {
  // The first item with an attribute fixes its column's position and type name. Items {pk, n} and
  // {pk, email} give the columns pk, n, email. The index is taken from names.size(), so it has to
  // be stored before the name is appended.
  for (const core::DocumentField& f : fields) {
    if (index.contains(f.name)) continue;
    index.emplace(f.name, names.size());
    names.push_back(f.name);
    type_names.push_back(f.type_name);
  }
}

// Lays the fields out in the order of the known columns. An attribute the item lacks stays null,
// one without a column is dropped, and of two fields with the same name the first wins.
core::Row ColumnSet::row(std::vector<core::DocumentField> fields) const {
  core::Row row(names.size(), core::Cell::null());
  std::vector<bool> filled(names.size(), false);
  for (core::DocumentField& f : fields) {
    auto it = index.find(f.name);
    if (it == index.end() || filled[it->second]) continue;
    filled[it->second] = true;
    row[it->second] = std::move(f.value);
  }
  return row;
}

std::vector<core::ColumnMeta> ColumnSet::metas() const {
  return core::document_column_metas(names, type_names);
}

// --- Statements ----------------------------------------------------------------

std::string clean_statement(std::string_view text) {
  // Removes trailing semicolons with the blanks between them: "SELECT 1 ; ;" becomes "SELECT 1". A
  // text of semicolons alone becomes empty, which execute_statement() then refuses.
  std::string_view s = trim(text);
  while (!s.empty() && s.back() == ';') s = trim(s.substr(0, s.size() - 1));
  return std::string(s);
}

// Guesses the DynamoDB type from the text: no text is NULL, a valid typed value such as {"S":"42"}
// is taken as it stands, " 42 " becomes the number 42, and the rest is a string.
Value parameter_value(const std::optional<std::string>& text) {
  if (!text) return typed_value("NULL", Value::boolean(true));
  std::string_view lead = *text;
  while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
  if (!lead.empty() && lead.front() == '{') {
    // Text that starts with a brace but is not a valid typed value is no error; it falls through
    // and is sent as an ordinary string.
    if (auto parsed = json::parse(*text); parsed && !check_typed_value(*parsed))
      return std::move(*parsed);
  }
  const std::string_view trimmed = trim(*text);
  if (is_number_text(trimmed)) return typed_value("N", Value::string(std::string(trimmed)));
  // Uses the text as entered, not the trimmed view: blanks around a number mean nothing, but in a
  // string they are data.
  return typed_value("S", Value::string(*text));
}

namespace {

// Levels of typed maps and lists, counting the value itself as one.
std::size_t nesting(const Value& v) {
  // A scalar counts 0, so {"S":"x"} is 1 and {"M":{"a":{"S":"x"}}} is 3. Each further map or list
  // around a value adds two.
  std::size_t deepest = 0;
  if (v.is_object()) {
    for (const json::Member& m : v.members()) deepest = std::max(deepest, nesting(m.value));
  } else if (v.is_array()) {
    for (const Value& e : v.items()) deepest = std::max(deepest, nesting(e));
  } else {
    return 0;
  }
  return deepest + 1;
}

}  // namespace

// Converts the parameters in order and stops at the first that nests too deeply, so that nothing
// is sent or queued for it.
core::Result<std::vector<Value>> parameter_values(const core::Params& params) {
  std::vector<Value> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    const Error too_deep = Error::invalid_input(fmt::format(
        "Parameter {} nests deeper than the {} levels DynamoDB allows.", i + 1, kMaxNestingLevels));
    std::string_view lead = p ? std::string_view(*p) : std::string_view();
    while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
    if (!lead.empty() && lead.front() == '{') {
      auto parsed = json::parse(*p);
      // Text too deep for the JSON parser itself has to be caught here: parameter_value() treats
      // unparsable text as a plain string and would store it as one. The parser's reason is
      // recognised by how its message begins.
      if (!parsed && parsed.error().bare().starts_with("recursion limit")) return too_deep;
    }
    Value v = parameter_value(p);
    // Each typed level is an object around its payload: two JSON levels per DynamoDB level.
    if (nesting(v) > 2 * kMaxNestingLevels + 1) return too_deep;
    out.push_back(std::move(v));
  }
  return out;
}

core::Result<Value> statement_request(const DynamoClient& client, std::string_view statement,
                                      const std::vector<Value>& parameters,
                                      std::optional<std::uint32_t> limit,
                                      const std::optional<std::string>& next_token,
                                      const CallLimits& limits) {
  // The optional members are left out when unset and not sent as null or as an empty list.
  std::vector<json::Member> m;
  m.push_back({"Statement", Value::string(std::string(statement))});
  if (!parameters.empty()) m.push_back({"Parameters", params_array(parameters)});
  if (next_token) m.push_back({"NextToken", Value::string(*next_token)});
  if (limit) m.push_back({"Limit", Value::uint64(*limit)});
  return call_api(client, "ExecuteStatement", make_object(std::move(m)), limits);
}

// Repeats the request until the page is full, the token is gone or max_requests is used up. One
// answer is not enough, since DynamoDB may return few or no items and still a token. A page can
// therefore be short and have a next token; only a missing token means the end.
core::Result<ItemPage> fetch_page(const DynamoClient& client, std::string_view statement,
                                  const std::vector<Value>& parameters, std::uint32_t page_size,
                                  std::optional<std::string> next_token, std::uint32_t max_requests,
                                  const CallLimits& limits, core::PageTokenGuard* read_tokens) {
  ItemPage page;
  page.next_token = std::move(next_token);
  // The read's own guard saw the token sent when it was answered; without
  // one, the token sent counts as seen: an answer handing it back would not
  // move on.
  core::PageTokenGuard own("DynamoDB");
  core::PageTokenGuard& tokens = read_tokens ? *read_tokens : own;
  if (page.next_token && !read_tokens) ZV_TRY(tokens.next(*page.next_token));
  for (std::uint32_t requests = 0; requests < max_requests; ++requests) {
    const std::size_t have = page.items.size();
    // Asks only for what is still missing, so the page does not overshoot: with 480 of 500 items
    // the next limit is at most 20. A page size of 0 would ask for 0, which DynamoDB refuses, so 1
    // is sent then.
    const std::uint32_t limit =
        have >= page_size ? 1
                          : std::min<std::uint32_t>(page_size - static_cast<std::uint32_t>(have),
                                                    kMaxRequestLimit);
    ZV_ASSIGN_OR_RETURN(Value answer, statement_request(client, statement, parameters, limit,
                                                        page.next_token, limits));
    page.next_token = answer_token(answer);
    // Checked before the loop can send it again: a server handing back a token already seen would
    // otherwise keep the read going in circles.
    if (page.next_token) ZV_TRY(tokens.next(*page.next_token));
    for (Value& item : response_items(std::move(answer))) page.items.push_back(std::move(item));
    if (!page.next_token || page.items.size() >= page_size) break;
  }
  return page;
}

// --- The session -------------------------------------------------------------

core::Result<std::shared_ptr<DynamoSession>> DynamoSession::open(
    const core::ConnectionRequest& request, const common::HttpTestSeam* seam, CallSeam call_seam) {
  // Taken before the client is built, so that building it counts toward both the connect deadline
  // and the reported latency.
  const auto start = std::chrono::steady_clock::now();
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<DynamoClient> client, build_client(request, seam));
  // Has to be in place before the ListTables probe below, the first call this client makes.
  client->seam = std::move(call_seam);
  std::vector<json::Member> probe;
  probe.push_back({"Limit", Value::uint64(1)});
  // The probe is part of connecting: a server that accepts and stays silent
  // fails it within the connect time-out.
  CallLimits connecting;
  // A configured time-out of 0 becomes one second; a deadline equal to the start would have passed
  // before the probe was sent.
  connecting.deadline = start + std::chrono::seconds(std::max<std::uint32_t>(
                                    request.profile->connect_timeout_secs, 1));
  connecting.max_answer_bytes = common::kMaxHttpControlAnswerBytes;
  ZV_ASSIGN_OR_RETURN(Value listed,
                      call_api(*client, "ListTables", make_object(std::move(probe)), connecting));
  // Anything else answering 200 is not DynamoDB, whatever it said.
  const Value* names = listed.is_object() ? listed.find("TableNames") : nullptr;
  if (names == nullptr || !names->is_array())
    return Error::server("The server's answer to ListTables is not DynamoDB's (no TableNames).");
  core::ServerInfo info;
  info.engine = request.profile->engine;
  info.version = client->is_local ? "DynamoDB Local" : "DynamoDB";
  info.latency_ms = elapsed_ms(start);
  // Left unset when the client does not say whether the server was verified, so that no TLS
  // details are reported at all.
  if (client->tls_verified) {
    core::TlsInfo tls;
    tls.verified = *client->tls_verified;
    tls.mode = request.profile->ssl_mode;
    info.tls = tls;
  }
  // DynamoDB has neither users nor databases to name here, so the access key id and the region
  // fill those places.
  info.user = client->credentials.access_key_id;
  info.database = client->region;
  info.read_only = request.profile->read_only;
  return std::shared_ptr<DynamoSession>(new DynamoSession(std::move(info), std::move(client)));
}

const core::SqlDialect& DynamoSession::dialect() const { return core::dynamodb_dialect(); }

// Called while another thread waits in run_cancellable(). It takes neither mutex, as `result_mu_`
// is held for as long as the statement runs. False means that no statement was running.
bool DynamoSession::cancel_running() {
  return running_.cancel([this](const auto&, const auto& token) { client_->http->cancel(token); })
      .has_value();
}

// Succeeds even when nothing was running; whoever needs to know uses cancel_running().
core::Status DynamoSession::cancel() {
  (void)cancel_running();
  return core::ok();
}

core::Status DynamoSession::close() {
  (void)cancel();
  // The session's other calls (the explorer's) end with it too, and their
  // connections are gone when this returns.
  client_->http->close();
  return core::ok();
}

core::Result<core::QueryPlan> DynamoSession::explain(std::string_view, const core::Params&, bool,
                                                     std::uint32_t) {
  return Error::unsupported("Query plans are not available for this engine.");
}

// Sends the statement as the session's running one and then sorts out why it ended. A cancel and a
// time-out can reach this point as the same kind of error, so the token and the clock decide which
// one to report. A timeout_secs of 0 sets no deadline.
core::Result<ItemPage> DynamoSession::run_cancellable(std::string_view statement,
                                                      const std::vector<Value>& parameters,
                                                      std::uint32_t page_size,
                                                      std::optional<std::string> next_token,
                                                      std::uint32_t timeout_secs, bool writes,
                                                      core::PageTokenGuard* read_tokens) {
  core::RunningStatement<>::Token token;
  CallLimits limits;
  if (timeout_secs > 0)
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  // The statement is the running one, for Cancel, only while it is sent.
  auto page = [&]() -> core::Result<ItemPage> {
    const core::RunningStatement<>::Scope running(running_);
    // Copied out of the scope because the token is read again below, after the statement has
    // stopped being the running one.
    token = running.token();
    limits.stopped = [token] { return token->load(); };
    limits.cancel_token = token;
    return dynamodb::fetch_page(*client_, statement, parameters, page_size, std::move(next_token),
                                kMaxPageRequests, limits, read_tokens);
  }();
  const bool cancelled = token->load();
  // The HTTP client's limit is what remained of the deadline, measured by its
  // own clock, so it may fire a moment before ours does.
  const bool timed_out =
      limits.deadline &&
      std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= *limits.deadline;
  // A page that arrived although Cancel was pressed is dropped, so the user gets the cancellation
  // that was asked for.
  if (page && !cancelled) return page;
  Error e = page ? Error::cancelled("") : std::move(page).error();
  // An error of another kind, such as a syntax error answered just as Cancel was pressed, keeps
  // its own message.
  if (cancelled && (!page ? e.kind == core::ErrorKind::cancelled : true)) {
    e = Error::cancelled("The statement was cancelled.");
    e.action.reset();
  } else if (!page && timed_out &&
             (e.kind == core::ErrorKind::timeout || e.kind == core::ErrorKind::cancelled)) {
    e = Error::timeout(fmt::format(
        "The statement ran longer than {} s and was stopped waiting for.", timeout_secs));
    e.action = "Narrow the query or raise the statement timeout in Settings.";
  } else {
    // Errors that are neither a cancel nor a time-out go back unchanged, without the hint about
    // the write.
    return e;
  }
  if (writes) e.hint = std::string(kWriteMayHaveApplied);
  return e;
}

std::optional<bool> DynamoSession::transaction_open() const {
  std::lock_guard tx(tx_mu_);
  return transaction_.has_value();
}

// Handles the words that control the transaction. Only the first word counts, so BEGIN TRANSACTION
// is the same as BEGIN; a text without blanks is taken whole, as find_if then returns its end.
core::Result<core::QueryResult> DynamoSession::transaction_word(std::string_view cleaned) {
  std::string keyword(cleaned.substr(
      0, std::min(cleaned.size(),
                  static_cast<std::size_t>(std::find_if(cleaned.begin(), cleaned.end(), is_space) -
                                           cleaned.begin()))));
  for (char& c : keyword)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Held until the function returns, the network call of COMMIT included, so no write can be
  // queued and transaction_open() cannot answer while a commit is under way.
  std::lock_guard tx(tx_mu_);
  if (keyword == "BEGIN" || keyword == "START") {
    if (transaction_) return Error::invalid_input("A transaction is already open.");
    transaction_.emplace();
    return notice_result(
        keyword,
        "Transaction open: writes are queued and run together at COMMIT. Reads run at once.");
  }
  if (keyword == "COMMIT") {
    std::vector<Value> entries;
    // The queue is emptied and the transaction closed before anything is sent, so it is over
    // whatever the server answers. COMMIT without a BEGIN also ends up here with nothing to send.
    if (transaction_) entries = std::move(*transaction_);
    transaction_.reset();
    if (entries.empty()) return notice_result(keyword, "Nothing to commit.");
    // Taken before the entries are moved away; both the message and the affected count need it.
    const std::uint64_t n = entries.size();
    auto done = execute_transaction(*client_, std::move(entries));
    if (!done) {
      // The queued writes left with this COMMIT: the transaction is over
      // either way, and a refused ExecuteTransaction applied none of them.
      Error e = std::move(done).error();
      // A retryable error leaves open whether the server got the request, so it must not claim
      // that nothing was applied. The other kinds are a definite refusal.
      if (core::is_retryable(e.kind)) {
        e.hint = std::string(kWriteMayHaveApplied);
      } else {
        e.message = fmt::format(
            "The transaction was not committed and is closed; none of its {} writes were "
            "applied. {}",
            n, e.message);
      }
      return e;
    }
    return notice_result(keyword, fmt::format("{} statements committed in one transaction.", n), n);
  }
  if (keyword == "ROLLBACK") {
    // Nothing has left this process yet, so a rollback only drops the queue. Without an open
    // transaction it reports 0 statements and does not fail.
    const std::size_t n = transaction_ ? transaction_->size() : 0;
    transaction_.reset();
    return notice_result(keyword, fmt::format("{} queued statements discarded.", n));
  }
  return Error::unsupported(
      fmt::format("DynamoDB does not support `{}`.", core::message_excerpt(keyword)));
}

core::Result<core::QueryResult> DynamoSession::execute_statement(std::string_view sql,
                                                                 const core::Params& params,
                                                                 std::uint32_t row_limit,
                                                                 std::uint32_t timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  const std::string cleaned = clean_statement(sql);
  const auto statements = core::split_statements(cleaned, core::SqlFlavor::partiql);
  if (statements.empty()) return Error::invalid_input("There is no statement to run.");
  const core::Statement& first = statements.front();

  // Held for the whole run, so that fetch_page() cannot read the old result while a new statement
  // replaces it.
  std::lock_guard result_lock(result_mu_);
  // The previous result ends here even if the new statement is then refused or fails.
  open_result_.reset();
  if (first.kind == core::StatementKind::transaction) return transaction_word(cleaned);
  if (first.writes && info_.read_only) return Error::read_only();

  // Converted before the queue is looked at, so a bad parameter is reported with its own statement
  // and not later at COMMIT.
  ZV_ASSIGN_OR_RETURN(std::vector<Value> parameters, parameter_values(params));
  const std::string command = core::leading_keyword(cleaned, core::SqlFlavor::partiql);

  bool in_transaction = false;
  {
    std::lock_guard tx(tx_mu_);
    in_transaction = transaction_.has_value();
    if (in_transaction && first.writes) {
      // The 101st write is refused, while the transaction stays open with its 100 and can still be
      // committed.
      if (transaction_->size() >= kMaxTransactionStatements)
        return Error::invalid_input("DynamoDB transactions hold at most 100 statements.");
      transaction_->push_back(transaction_entry(cleaned, parameters));
      core::QueryResult r = notice_result(command, "Queued; runs at COMMIT.");
      r.duration_ms = elapsed_ms(start);
      return r;
    }
  }

  core::PageTokenGuard tokens("DynamoDB");
  auto ran = run_cancellable(cleaned, parameters, row_limit, std::nullopt, timeout_secs,
                             first.writes, &tokens);
  if (!ran) {
    // The server says only "unsupported statement"; a user typing SQL's DDL needs the way out.
    if (command == "CREATE" && ran.error().kind == core::ErrorKind::invalid_input)
      return Error(ran.error()).with_action(kNoCreateTable);
    return std::unexpected(ran.error());
  }
  ItemPage page = std::move(*ran);
  core::QueryResult r;
  r.command = command;
  if (in_transaction)
    r.notices.push_back("This read ran at once; queued writes are not visible until COMMIT.");
  // A PartiQL write names one item by its whole key, so success without returned items means one
  // row. A write that does return items is shown as rows like a read.
  if (first.writes && page.items.empty()) {
    r.affected = 1;
  } else {
    // Two passes are needed: an attribute may first turn up in the last item, and rows can be laid
    // out only when all columns of the page are known.
    ColumnSet columns;
    std::vector<std::vector<core::DocumentField>> fields;
    fields.reserve(page.items.size());
    for (const Value& item : page.items) {
      fields.push_back(item_fields(item, {}, kPageTextLimit, kPageBinaryHead));
      columns.merge(fields.back());
    }
    r.rows.reserve(fields.size());
    for (auto& f : fields) r.rows.push_back(columns.row(std::move(f)));
    r.columns = columns.metas();
    if (page.next_token) {
      r.notices.push_back(fmt::format(
          "Columns come from the first {} items; open the table in the Documents view to see every "
          "attribute.",
          page.items.size()));
      // Keeps all that the next page needs. The token guard goes along, so that a token repeated
      // several pages later is still noticed.
      open_result_ = OpenResult{cleaned, std::move(parameters), std::move(columns),
                                *page.next_token, std::move(tokens)};
      r.has_more = true;
    }
  }
  r.duration_ms = elapsed_ms(start);
  return r;
}

core::Result<core::RowPage> DynamoSession::fetch_page(std::uint32_t row_limit) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard result_lock(result_mu_);
  if (!open_result_) return core::no_more_rows();
  // Moved out before the request, so a failed page closes the result and the next call answers
  // that there are no more rows. It is put back below only when a token is left.
  OpenResult open = std::move(*open_result_);
  open_result_.reset();
  // Later pages run without a deadline and as reads, but they are still registered as the running
  // statement, so Cancel reaches them.
  ZV_ASSIGN_OR_RETURN(ItemPage page, run_cancellable(open.statement, open.parameters, row_limit,
                                                     open.next_token, 0, false, &open.tokens));
  core::RowPage out;
  // Rows are laid out by the columns of the first page, so an attribute first seen now is dropped
  // and existing columns keep their places.
  out.rows.reserve(page.items.size());
  for (const Value& item : page.items)
    out.rows.push_back(open.columns.row(item_fields(item, {}, kPageTextLimit, kPageBinaryHead)));
  if (page.next_token) {
    open.next_token = *page.next_token;
    open_result_ = std::move(open);
    out.has_more = true;
  }
  out.duration_ms = elapsed_ms(start);
  return out;
}

// --- Query, stream and batch -----------------------------------------------------

core::Status DynamoSession::stream_statement(std::string_view sql, const core::Params& params,
                                             core::RowSink& sink) {
  ZV_ASSIGN_OR_RETURN(std::vector<Value> parameters, parameter_values(params));
  const std::string cleaned = clean_statement(sql);
  core::DocumentExportState state;
  std::optional<std::string> token;
  core::PageTokenGuard tokens("DynamoDB");
  // Passes on one answer at a time, so a large table is never held here as a whole. The session's
  // open result and its queued writes are left alone.
  do {
    if (token) ZV_TRY(tokens.next(*token));
    ZV_ASSIGN_OR_RETURN(Value answer,
                        statement_request(*client_, cleaned, parameters, std::nullopt, token));
    std::vector<core::Document> batch;
    // The answer is not moved from, because its token is still read below. Values are taken
    // without the limits that shorten them for a page.
    for (const Value& item : response_items(answer))
      batch.push_back(item_fields(item, {}, std::nullopt, std::nullopt));
    ZV_TRY(core::export_document_batch(state, std::move(batch), sink));
    token = answer_token(answer);
  } while (token);
  return core::ok();
}

core::Result<core::QueryResult> DynamoSession::run_query(std::string_view, std::string_view sql,
                                                         const core::Params& params,
                                                         const core::CellLimits&) {
  core::QueryResult r;
  // Fills the result's own columns and rows, so nothing is copied over after the stream ends.
  core::RowCollector collector(r.columns, r.rows);
  ZV_TRY(stream_statement(sql, params, collector));
  r.command = core::leading_keyword(clean_statement(sql), core::SqlFlavor::partiql);
  return r;
}

core::Status DynamoSession::run_stream(std::string_view, std::string_view sql,
                                       const core::Params& params, core::RowSink& sink) {
  return stream_statement(sql, params, sink);
}

// Sends the statements as one transaction, so either all are applied or none. It goes out at once
// and does not join the queue that BEGIN opened.
core::Result<std::vector<std::uint64_t>> DynamoSession::run_batch(
    std::string_view, std::vector<core::BatchStatement> batch) {
  if (batch.size() > kMaxTransactionStatements)
    return Error::invalid_input("DynamoDB transactions hold at most 100 statements.");
  if (batch.empty()) return std::vector<std::uint64_t>{};
  std::vector<Value> entries;
  entries.reserve(batch.size());
  for (const core::BatchStatement& s : batch) {
    // Each statement changes exactly one item, so another expectation cannot be met. It is refused
    // before anything is sent: expecting 2 gives "Expected to change 2 row(s) but 1 matched".
    if (s.expected_rows && *s.expected_rows != 1) {
      return Error::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been "
          "changed or deleted by someone else.",
          *s.expected_rows, 1));
    }
    ZV_ASSIGN_OR_RETURN(std::vector<Value> parameters, parameter_values(s.values));
    entries.push_back(transaction_entry(s.text, parameters));
  }
  ZV_TRY(execute_transaction(*client_, std::move(entries)));
  // The transaction succeeded as a whole, so each statement counts as one changed row.
  return std::vector<std::uint64_t>(batch.size(), 1);
}

core::Result<core::ObjectDependencies> DynamoSession::object_dependencies(const core::ObjectRef&) {
  return core::ObjectDependencies{};
}

}  // namespace zv::engines::dynamodb

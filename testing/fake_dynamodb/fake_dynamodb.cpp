#include "testing/fake_dynamodb/fake_dynamodb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/json/json.h"
#include "testing/fake_dynamodb/partiql.h"

namespace zv::testing::fake_dynamodb {
namespace {

namespace json = core::json;
using fake_http::Reply;
using json::Value;

constexpr std::string_view kTargetPrefix = "DynamoDB_20120810.";
constexpr std::size_t kMaxTransactionStatements = 100;
constexpr std::size_t kMaxStatementChars = 8192;
constexpr std::string_view kRepeatedToken = "zv-repeated-token";
// Pages a reader may leave unread at once; the oldest is forgotten past these.
constexpr std::size_t kMaxOpenCursors = 64;

std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return to_hex(d, sizeof d);
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimmed, with inner runs of ASCII white space folded to one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uri_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && nibble(s[i + 1]) >= 0 && nibble(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(nibble(s[i + 1]) * 16 + nibble(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Value obj(std::vector<json::Member> m) { return Value::object(std::move(m)); }

Reply error_reply(int status, std::string_view type, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.member("__type", std::string("com.amazonaws.dynamodb.v20120810#") + std::string(type));
  w.member("message", message);
  w.end_object();
  Reply r = Reply::json(status, std::move(body));
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
  return r;
}

Reply answer(const Value& v) {
  Reply r = Reply::json(200, json::to_string(v));
  r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
  return r;
}

Reply validation(std::string_view message) {
  return error_reply(400, "ValidationException", message);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> check_signature(const SignedParts& request,
                                                                   std::string_view secret,
                                                                   std::string_view service) {
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& h : request.headers)
      if (lower(h.name) == name) return h.value;
    return std::nullopt;
  };
  const auto missing = std::pair<std::string, std::string>{
      "MissingAuthenticationTokenException", "Request is missing Authentication Token"};
  const auto auth = header("authorization");
  if (!auth || !auth->starts_with("AWS4-HMAC-SHA256 ")) return missing;
  std::map<std::string, std::string> parts;
  std::string_view rest = std::string_view(*auth).substr(17);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const auto end = rest.find(',', eq);
    parts[std::string(rest.substr(0, eq))] =
        std::string(rest.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  const auto bad = std::pair<std::string, std::string>{
      "InvalidSignatureException",
      "The request signature we calculated does not match the signature you provided. Check your "
      "AWS Secret Access Key and signing method. Consult the service documentation for details."};
  const std::string credential = parts["Credential"];
  std::vector<std::string> scope;
  for (std::size_t from = 0;;) {
    const auto slash = credential.find('/', from);
    scope.push_back(credential.substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  const auto date = header("x-amz-date");
  if (scope.size() != 5 || scope[4] != "aws4_request" || scope[3] != service || !date ||
      date->size() < 8 || date->substr(0, 8) != scope[1])
    return bad;

  // Canonical request, built from what arrived.
  std::vector<std::string> signed_names;
  for (std::size_t from = 0; from <= parts["SignedHeaders"].size();) {
    const std::string& sh = parts["SignedHeaders"];
    const auto semi = sh.find(';', from);
    signed_names.push_back(sh.substr(from, semi == std::string::npos ? semi : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  if (std::find(signed_names.begin(), signed_names.end(), "host") == signed_names.end()) return bad;
  std::string headers_text;
  for (const std::string& name : signed_names) {
    std::vector<std::string> values;
    for (const auto& h : request.headers)
      if (lower(h.name) == name) values.push_back(canonical_value(h.value));
    if (values.empty()) return bad;
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ",") + v;
    headers_text += name + ":" + joined + "\n";
  }
  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [k, v] : request.query)
    query.emplace_back(uri_encode(uri_decode(k), false), uri_encode(uri_decode(v), false));
  std::sort(query.begin(), query.end());
  std::string query_text;
  for (const auto& [k, v] : query) query_text += (query_text.empty() ? "" : "&") + k + "=" + v;
  std::string path = request.path.empty() ? "/" : uri_encode(uri_decode(request.path), true);
  const std::string payload_hash =
      header("x-amz-content-sha256").value_or(sha256_hex(request.body));
  if (payload_hash != sha256_hex(request.body) && payload_hash != "UNSIGNED-PAYLOAD") return bad;
  const std::string canonical = request.method + "\n" + path + "\n" + query_text + "\n" +
                                headers_text + "\n" + parts["SignedHeaders"] + "\n" + payload_hash;
  const std::string scope_text = scope[1] + "/" + scope[2] + "/" + scope[3] + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + *date + "\n" + scope_text + "\n" + sha256_hex(canonical);
  std::string key = hmac("AWS4" + std::string(secret), scope[1]);
  key = hmac(key, scope[2]);
  key = hmac(key, scope[3]);
  key = hmac(key, "aws4_request");
  const std::string mac = hmac(key, to_sign);
  const std::string expected =
      to_hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  if (expected != parts["Signature"]) return bad;
  return std::nullopt;
}

struct FakeDynamo::Impl {
  Config config;
  std::unique_ptr<fake_http::Server> server;

  mutable std::mutex mu;
  // Guarded by mu.
  Tables tables;
  std::deque<Fault> faults;
  // Where a paged SELECT goes on: its statement, the key of the last item
  // answered and, over dynalite, the table as the first page read it, so
  // that a page costs its own items and not another read of the store.
  struct Cursor {
    std::string statement;
    std::string last;
    std::shared_ptr<Tables> snapshot;
    std::uint64_t made = 0;
  };
  std::map<std::string, Cursor> tokens;
  std::uint64_t cursors_made = 0;
  std::set<std::string> request_tokens;
  std::vector<std::pair<std::string, std::string>> log;  // operation, body
  // BatchWriteItem requests left to answer with unprocessed items, and how many.
  std::size_t unprocessed_times = 0;
  std::size_t unprocessed_items = 0;
  // Time to live over dynalite, which has no such calls: table -> attribute.
  std::map<std::string, std::string> dynalite_ttl;
  std::size_t most_in_flight = 0;

  // dynalite, when it holds the tables.
  pid_t dynalite_pid = -1;
  std::uint16_t dynalite_port = 0;
  // Serialises PartiQL runs over dynalite's tables (load, run, write back).
  std::mutex partiql_mu;
  mutable std::atomic<std::size_t> store_scans{0};

  bool start_dynalite(std::string* error);
  /// One request to dynalite: its status and body, or status 0 when it cannot be reached.
  std::pair<int, std::string> dynalite(std::string_view op, const Value& body) const;
  /// The named tables as dynalite holds them; a name it lacks is left out.
  Tables load_tables(const std::set<std::string>& names) const;
  /// Writes what changed from `before` to `after` into dynalite, one item at
  /// a time; at the first item it refuses, undoes those written and answers
  /// its refusal.
  std::optional<Reply> store_changes(const Tables& before, const Tables& after) const;

  Reply handle(const fake_http::Request& request);
  Reply operate(const std::string& op, const Value& body);
  /// Runs one statement on `store`; a NextToken's page runs on the tables
  /// its first page read when it kept them.
  Reply execute_statement(const Value& body, Tables& store,
                          std::shared_ptr<Tables> snapshot = nullptr);
  Reply dynalite_statement(const Value& body);
  Reply dynalite_transaction(const Value& body);
  Reply execute_transaction(const Value& body, Tables& store);
  Reply create_table(const Value& body);
  Value describe(const Table& t) const;
  Reply conditional_write(const std::string& op, Table& t, const Value& body);
  Reply batch_write(const Value& body);
  Reply dynalite_time_to_live(const std::string& op, const Value& body);
};

namespace {

std::string new_token() {
  unsigned char b[18];
  RAND_bytes(b, sizeof b);
  return to_hex(b, sizeof b);
}

std::vector<Value> parameters_of(const Value& body) {
  const Value* p = body.find("Parameters");
  return p && p->is_array() ? p->items() : std::vector<Value>{};
}

const std::string* string_member(const Value& body, std::string_view key) {
  const Value* v = body.is_object() ? body.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

Reply FakeDynamo::Impl::handle(const fake_http::Request& request) {
  const auto target = request.header("x-amz-target");
  const std::string op =
      target && target->starts_with(kTargetPrefix) ? target->substr(kTargetPrefix.size()) : "";
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    // This request is counted, and so are those still waiting out a delay.
    most_in_flight = std::max(most_in_flight, server->requests_in_flight());
    log.emplace_back(op, request.body);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->operation.empty() && it->operation != op) continue;
      if (!it->statement_contains.empty() &&
          request.body.find(it->statement_contains) == std::string::npos)
        continue;
      fault = *it;
      if (--it->times == 0) faults.erase(it);
      break;
    }
  }
  Reply reply;
  if (fault && fault->reply && !fault->apply_first) {
    reply = *fault->reply;
  } else if (request.method != "POST") {
    reply = Reply::text(404, "<html><body>Not Found</body></html>");
  } else if (auto bad = check_signature(SignedParts{request.method, request.path, request.query,
                                                    request.headers, request.body},
                                        config.secret_access_key, "dynamodb")) {
    reply = error_reply(400, bad->first, bad->second);
  } else {
    const auto auth = request.header("authorization").value_or("");
    const auto token = request.header("x-amz-security-token");
    const bool key_ok = auth.find("Credential=" + config.access_key_id + "/") != std::string::npos;
    const bool token_ok =
        !token || (!config.session_token.empty() && *token == config.session_token);
    if (!key_ok || !token_ok) {
      reply = error_reply(400, "UnrecognizedClientException",
                          "The security token included in the request is invalid.");
    } else if (op.empty()) {
      reply = error_reply(400, "UnknownOperationException", "");
    } else {
      auto body = json::parse(request.body);
      if (!body || !body->is_object())
        reply = error_reply(400, "SerializationException",
                            "Start of structure or map found where not expected.");
      else
        reply = operate(op, *body);
    }
  }
  if (fault && fault->reply && fault->apply_first) reply = *fault->reply;
  if (fault) {
    reply.delay = fault->delay;
    reply.hold = fault->hold;
    reply.hold_until_hang_up = fault->hold_until_hang_up;
    reply.cut_after = fault->cut_after;
  }
  return reply;
}

Value FakeDynamo::Impl::describe(const Table& t) const {
  std::vector<Value> keys;
  keys.push_back(
      obj({{"AttributeName", Value::string(t.partition_key)}, {"KeyType", Value::string("HASH")}}));
  if (t.sort_key)
    keys.push_back(
        obj({{"AttributeName", Value::string(*t.sort_key)}, {"KeyType", Value::string("RANGE")}}));
  std::uint64_t bytes = 0;
  for (const auto& [k, item] : t.items) bytes += json::to_string(item).size();
  auto throughput = [&](const Value& given) {
    const Value* r = given.is_object() ? given.find("ReadCapacityUnits") : nullptr;
    const Value* w = given.is_object() ? given.find("WriteCapacityUnits") : nullptr;
    return obj({{"NumberOfDecreasesToday", Value::uint64(0)},
                {"ReadCapacityUnits", r ? *r : Value::uint64(0)},
                {"WriteCapacityUnits", w ? *w : Value::uint64(0)}});
  };
  const bool provisioned = t.provisioned_throughput.is_object();
  std::vector<json::Member> m;
  m.push_back({"AttributeDefinitions", t.attribute_definitions});
  m.push_back({"TableName", Value::string(t.name)});
  m.push_back({"KeySchema", Value::array(std::move(keys))});
  m.push_back({"TableStatus", Value::string("ACTIVE")});
  m.push_back({"CreationDateTime", Value::float64(t.created)});
  m.push_back({"ProvisionedThroughput", throughput(t.provisioned_throughput)});
  m.push_back({"TableSizeBytes", Value::uint64(bytes)});
  m.push_back({"ItemCount", Value::uint64(t.items.size())});
  m.push_back({"TableArn", Value::string("arn:aws:dynamodb:" + config.region +
                                         ":000000000000:table/" + t.name)});
  // Index entries as DynamoDB describes them: the given definition with its
  // status, counts and sizes, and (provisioned) its capacity.
  auto indexes = [&](const Value& given, bool global) {
    std::vector<Value> out;
    for (const Value& g : given.items()) {
      std::vector<json::Member> e;
      for (const json::Member& gm : g.members())
        if (gm.key != "ProvisionedThroughput") e.push_back(gm);
      if (global) {
        e.push_back({"IndexStatus", Value::string("ACTIVE")});
        const Value* p = g.find("ProvisionedThroughput");
        e.push_back({"ProvisionedThroughput", throughput(p ? *p : Value::null())});
      }
      e.push_back({"IndexSizeBytes", Value::uint64(bytes)});
      e.push_back({"ItemCount", Value::uint64(t.items.size())});
      out.push_back(obj(std::move(e)));
    }
    return Value::array(std::move(out));
  };
  if (t.global_indexes.is_array())
    m.push_back({"GlobalSecondaryIndexes", indexes(t.global_indexes, true)});
  if (t.local_indexes.is_array())
    m.push_back({"LocalSecondaryIndexes", indexes(t.local_indexes, false)});
  if (!provisioned)
    m.push_back({"BillingModeSummary", obj({{"BillingMode", Value::string("PAY_PER_REQUEST")}})});
  return obj(std::move(m));
}

Reply FakeDynamo::Impl::create_table(const Value& body) {
  const std::string* name = string_member(body, "TableName");
  const Value* keys = body.find("KeySchema");
  const Value* defs = body.find("AttributeDefinitions");
  if (!name || name->size() < 3 || !keys || !keys->is_array() || !defs || !defs->is_array())
    return validation(
        "1 validation error detected: TableName, KeySchema and AttributeDefinitions are required");
  Table t;
  t.name = *name;
  t.attribute_definitions = *defs;
  auto type_of = [&](const std::string& attr) -> std::optional<std::string> {
    for (const Value& d : defs->items()) {
      const std::string* n = string_member(d, "AttributeName");
      const std::string* ty = string_member(d, "AttributeType");
      if (n && ty && *n == attr) return *ty;
    }
    return std::nullopt;
  };
  for (const Value& k : keys->items()) {
    const std::string* attr = string_member(k, "AttributeName");
    const std::string* kind = string_member(k, "KeyType");
    if (!attr || !kind) return validation("Invalid KeySchema");
    auto ty = type_of(*attr);
    if (!ty)
      return validation(
          "One or more parameter values were invalid: Some index key attributes are not defined in "
          "AttributeDefinitions.");
    if (*kind == "HASH") {
      t.partition_key = *attr;
      t.partition_type = *ty;
    } else {
      t.sort_key = *attr;
      t.sort_type = *ty;
    }
  }
  if (t.partition_key.empty()) return validation("Invalid KeySchema: no HASH key");
  if (const Value* g = body.find("GlobalSecondaryIndexes")) t.global_indexes = *g;
  if (const Value* l = body.find("LocalSecondaryIndexes")) t.local_indexes = *l;
  const std::string* billing = string_member(body, "BillingMode");
  if (!billing || *billing == "PROVISIONED") {
    const Value* p = body.find("ProvisionedThroughput");
    if (!p || !p->is_object())
      return validation(
          "One or more parameter values were invalid: ReadCapacityUnits and "
          "WriteCapacityUnits must both be specified when BillingMode is PROVISIONED");
    t.provisioned_throughput = *p;
  }
  t.created = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  std::lock_guard lock(mu);
  if (tables.contains(*name))
    return error_reply(400, "ResourceInUseException", "Table already exists: " + *name);
  auto [it, ok] = tables.emplace(*name, std::move(t));
  return answer(obj({{"TableDescription", describe(it->second)}}));
}

Reply FakeDynamo::Impl::execute_statement(const Value& body, Tables& store,
                                          std::shared_ptr<Tables> snapshot) {
  const std::string* statement = string_member(body, "Statement");
  if (!statement) return validation("1 validation error detected: Statement is required");
  if (statement->size() > kMaxStatementChars)
    return validation(
        "1 validation error detected: Value at 'statement' failed to satisfy constraint: Member "
        "must "
        "have length less than or equal to 8192");
  std::optional<std::size_t> limit;
  if (const Value* l = body.find("Limit")) {
    if (!l->is_integer() || l->as_int64() < 1)
      return validation(
          "1 validation error detected: Value at 'limit' failed to satisfy constraint: Member must "
          "have value greater than or equal to 1");
    limit = static_cast<std::size_t>(l->as_int64());
  }
  std::lock_guard lock(mu);
  std::optional<std::string> after;
  const std::string* token = string_member(body, "NextToken");
  // The repeated token always names the first page again.
  if (config.repeat_page_token && token && *token == kRepeatedToken) token = nullptr;
  Tables* tables_read = &store;
  if (token) {
    auto it = tokens.find(*token);
    if (it == tokens.end() || it->second.statement != *statement)
      return validation("Given NextToken is not valid for this statement");
    after = it->second.last;
    snapshot = it->second.snapshot;
    tokens.erase(it);
  }
  if (snapshot) tables_read = snapshot.get();
  const std::size_t page = std::min(limit.value_or(config.page_items), config.page_items);
  // Each page resumes after the last key answered, so reading a table page by
  // page costs its size once, not once per page.
  Window window{after, page, false, {}};
  // A single statement fails before it changes anything, so it runs on the tables themselves.
  auto r = run_statement(*tables_read, *statement, parameters_of(body), &window);
  if (!r) return error_reply(400, r.error().type, r.error().message);
  if (!is_select(*statement)) return answer(obj({{"Items", Value::array()}}));
  std::vector<json::Member> m;
  m.push_back({"Items", Value::array(std::move(*r))});
  if (config.repeat_page_token) {
    m.push_back({"NextToken", Value::string(std::string(kRepeatedToken))});
  } else if (window.more) {
    const std::string token = new_token();
    tokens[token] = {*statement, window.last, snapshot, ++cursors_made};
    // A reader that never comes back leaves its cursor: the oldest go.
    while (tokens.size() > kMaxOpenCursors) {
      auto oldest = std::min_element(tokens.begin(), tokens.end(), [](const auto& a, const auto& b) {
        return a.second.made < b.second.made;
      });
      tokens.erase(oldest);
    }
    m.push_back({"NextToken", Value::string(token)});
  }
  return answer(obj(std::move(m)));
}

Reply FakeDynamo::Impl::execute_transaction(const Value& body, Tables& store) {
  const Value* list = body.find("TransactStatements");
  if (!list || !list->is_array())
    return validation("1 validation error detected: TransactStatements is required");
  if (list->items().empty())
    return validation(
        "1 validation error detected: Value at 'transactStatements' failed to satisfy constraint: "
        "Member must have length greater than or equal to 1");
  if (list->items().size() > kMaxTransactionStatements)
    return validation(
        "1 validation error detected: Value at 'transactStatements' failed to satisfy constraint: "
        "Member must have length less than or equal to 100");
  std::lock_guard lock(mu);
  const std::string* request_token = string_member(body, "ClientRequestToken");
  if (request_token && request_tokens.contains(*request_token)) return answer(obj({}));
  Tables scratch = store;
  std::vector<Value> reasons;
  bool failed = false;
  std::set<std::string> items;
  bool twice = false;
  for (const Value& entry : list->items()) {
    const std::string* statement = string_member(entry, "Statement");
    if (!statement) return validation("Statement is required");
    if (is_select(*statement))
      return validation("Transactions must be either all reads or all writes");
    std::string item;
    auto r = run_statement(scratch, *statement, parameters_of(entry), nullptr, &item);
    if (!item.empty() && !items.insert(item).second) twice = true;
    if (!r) {
      failed = true;
      const std::string code = r.error().type == "ConditionalCheckFailedException"
                                   ? "ConditionalCheckFailed"
                               : r.error().type == "DuplicateItemException" ? "DuplicateItem"
                                                                            : "ValidationError";
      reasons.push_back(
          obj({{"Code", Value::string(code)}, {"Message", Value::string(r.error().message)}}));
    } else {
      reasons.push_back(obj({{"Code", Value::string("None")}}));
    }
  }
  // The service refuses the request as a whole before it runs any of it.
  if (twice)
    return validation("Transaction request cannot include multiple operations on one item");
  if (failed) {
    std::string codes;
    for (const Value& r : reasons) codes += (codes.empty() ? "" : ", ") + *string_member(r, "Code");
    std::string text;
    json::Writer w(text);
    w.begin_object();
    w.member("__type", "com.amazonaws.dynamodb.v20120810#TransactionCanceledException");
    w.member("message",
             "Transaction cancelled, please refer cancellation reasons for specific reasons [" +
                 codes + "]");
    w.key("CancellationReasons").value(Value::array(std::move(reasons)));
    w.end_object();
    Reply reply = Reply::json(400, std::move(text));
    reply.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
    return reply;
  }
  store = std::move(scratch);
  if (request_token) request_tokens.insert(*request_token);
  return answer(obj({}));
}

// How long dynalite may take to load and listen.
constexpr int kDynaliteStartMs = 30'000;

bool FakeDynamo::Impl::start_dynalite(std::string* error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "no pipe for dynalite";
    return false;
  }
  // The start script listens on a port the kernel picks and writes its
  // number to the pipe: a port learnt here and handed over could be taken by
  // another program in between.
  std::vector<std::string> args = {config.node, config.dynalite_dir + "/start_dynalite.cjs"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  ::posix_spawn_file_actions_init(&files);
  ::posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  // A program that waits for SIGTERM with it blocked must not hand that mask
  // on: dynalite would never see the SIGTERM that stops it.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int spawned =
      ::posix_spawnp(&dynalite_pid, config.node.c_str(), &files, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    dynalite_pid = -1;
    if (error) *error = "could not start dynalite with " + config.node;
    return false;
  }
  std::string line;
  bool ended = false;
  for (const auto until =
           std::chrono::steady_clock::now() + std::chrono::milliseconds(kDynaliteStartMs);
       line.find('\n') == std::string::npos;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  unsigned long port = 0;
  if (const auto nl = line.find('\n');
      nl != std::string::npos && nl > 0 && line.find_first_not_of("0123456789") == nl)
    port = std::stoul(line.substr(0, nl));
  if (port == 0 || port > 65535) {
    ::kill(dynalite_pid, SIGTERM);
    int status = 0;
    ::waitpid(dynalite_pid, &status, 0);
    dynalite_pid = -1;
    if (error) *error = ended ? "dynalite exited before it listened" : "dynalite did not answer";
    return false;
  }
  dynalite_port = static_cast<std::uint16_t>(port);
  return true;
}

std::pair<int, std::string> FakeDynamo::Impl::dynalite(std::string_view op,
                                                       const Value& body) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, ""};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(dynalite_port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {0, ""};
  }
  const std::string payload = json::to_string(body);
  // dynalite reads the credential scope but never checks the signature.
  std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-amz-json-1.0\r\nX-Amz-Target: " +
      std::string(kTargetPrefix) + std::string(op) +
      "\r\nX-Amz-Date: 20150830T123600Z\r\nAuthorization: AWS4-HMAC-SHA256 "
      "Credential=AKIDFAKE/20150830/" +
      config.region +
      "/dynamodb/aws4_request, SignedHeaders=host, Signature=0\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n\r\n" + payload;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return {0, ""};
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos || answer.size() < 12) return {0, ""};
  return {std::atoi(answer.c_str() + 9), answer.substr(head_end + 4)};
}

Tables FakeDynamo::Impl::load_tables(const std::set<std::string>& names) const {
  Tables out;
  for (const std::string& name : names) {
    auto described =
        json::parse(dynalite("DescribeTable", obj({{"TableName", Value::string(name)}})).second);
    const Value* t = described && described->is_object() ? described->find("Table") : nullptr;
    if (!t) continue;
    Table table;
    table.name = name;
    if (const Value* d = t->find("AttributeDefinitions")) table.attribute_definitions = *d;
    if (const Value* g = t->find("GlobalSecondaryIndexes")) table.global_indexes = *g;
    if (const Value* l = t->find("LocalSecondaryIndexes")) table.local_indexes = *l;
    auto type_of = [&](const std::string& attr) {
      if (table.attribute_definitions.is_array())
        for (const Value& d : table.attribute_definitions.items())
          if (const std::string* n = string_member(d, "AttributeName"); n && *n == attr)
            if (const std::string* ty = string_member(d, "AttributeType")) return *ty;
      return std::string("S");
    };
    if (const Value* keys = t->find("KeySchema"); keys && keys->is_array()) {
      for (const Value& k : keys->items()) {
        const std::string* attr = string_member(k, "AttributeName");
        const std::string* kind = string_member(k, "KeyType");
        if (!attr || !kind) continue;
        if (*kind == "HASH") {
          table.partition_key = *attr;
          table.partition_type = type_of(*attr);
        } else {
          table.sort_key = *attr;
          table.sort_type = type_of(*attr);
        }
      }
    }
    std::optional<Value> after;
    do {
      std::vector<json::Member> m;
      m.push_back({"TableName", Value::string(name)});
      if (after) m.push_back({"ExclusiveStartKey", *after});
      ++store_scans;
      auto scanned = json::parse(dynalite("Scan", obj(std::move(m))).second);
      after.reset();
      if (!scanned || !scanned->is_object()) break;
      if (const Value* items = scanned->find("Items"); items && items->is_array())
        for (const Value& item : items->items())
          if (auto key = table.key_of(item)) table.items.emplace(*key, item);
      if (const Value* last = scanned->find("LastEvaluatedKey"); last && last->is_object())
        after = *last;
    } while (after);
    out.emplace(name, std::move(table));
  }
  return out;
}

std::optional<Reply> FakeDynamo::Impl::store_changes(const Tables& before,
                                                     const Tables& after) const {
  struct Change {
    const Table* table;
    const Value* old_item;  // null: the item is new
    const Value* new_item;  // null: the item goes
  };
  std::vector<Change> changes;
  for (const auto& [name, table] : after) {
    auto old = before.find(name);
    for (const auto& [key, item] : table.items) {
      const Value* was = nullptr;
      if (old != before.end()) {
        auto w = old->second.items.find(key);
        if (w != old->second.items.end()) {
          if (w->second == item) continue;
          was = &w->second;
        }
      }
      changes.push_back({&table, was, &item});
    }
    if (old == before.end()) continue;
    for (const auto& [key, item] : old->second.items)
      if (!table.items.contains(key)) changes.push_back({&table, &item, nullptr});
  }
  const auto key_of = [](const Table& t, const Value& item) {
    std::vector<json::Member> k;
    for (const json::Member& m : item.members())
      if (m.key == t.partition_key || (t.sort_key && m.key == *t.sort_key)) k.push_back(m);
    return obj(std::move(k));
  };
  const auto put = [&](const Table& t, const Value& item) {
    return dynalite("PutItem", obj({{"TableName", Value::string(t.name)}, {"Item", item}}));
  };
  const auto remove = [&](const Table& t, const Value& item) {
    return dynalite("DeleteItem",
                    obj({{"TableName", Value::string(t.name)}, {"Key", key_of(t, item)}}));
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    auto [status, text] = c.new_item ? put(*c.table, *c.new_item) : remove(*c.table, *c.old_item);
    if (status == 200) continue;
    // The store refused this item: the statement did not happen, so what it
    // already wrote is put back as it was.
    for (std::size_t j = i; j-- > 0;) {
      const Change& u = changes[j];
      if (u.old_item)
        (void)put(*u.table, *u.old_item);
      else
        (void)remove(*u.table, *u.new_item);
    }
    if (status == 0)
      return error_reply(500, "InternalServerError", "The table store did not answer.");
    Reply r = Reply::json(status, std::move(text));
    r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
    return r;
  }
  return std::nullopt;
}

Reply FakeDynamo::Impl::dynalite_statement(const Value& body) {
  std::lock_guard run(partiql_mu);
  const std::string* statement = string_member(body, "Statement");
  const std::string* token = string_member(body, "NextToken");
  const bool first_page = !token || (config.repeat_page_token && *token == kRepeatedToken);
  if (!statement || !first_page) {
    // A later page reads the tables its first page kept.
    Tables none;
    return execute_statement(body, none);
  }
  std::set<std::string> names;
  if (auto name = statement_table(*statement)) names.insert(*name);
  auto snapshot = std::make_shared<Tables>(load_tables(names));
  if (is_select(*statement)) return execute_statement(body, *snapshot, snapshot);
  const Tables before = *snapshot;
  Reply r = execute_statement(body, *snapshot);
  if (r.status != 200) return r;
  if (auto refused = store_changes(before, *snapshot)) return *refused;
  return r;
}

Reply FakeDynamo::Impl::dynalite_transaction(const Value& body) {
  std::lock_guard run(partiql_mu);
  std::set<std::string> names;
  if (const Value* list = body.find("TransactStatements"); list && list->is_array())
    for (const Value& entry : list->items())
      if (const std::string* statement = string_member(entry, "Statement"))
        if (auto name = statement_table(*statement)) names.insert(*name);
  Tables tables_now = load_tables(names);
  const Tables before = tables_now;
  Reply r = execute_transaction(body, tables_now);
  if (r.status != 200) return r;
  if (auto refused = store_changes(before, tables_now)) return *refused;
  return r;
}

Reply FakeDynamo::Impl::operate(const std::string& op, const Value& body) {
  if (dynalite_port != 0) {
    if (op == "ExecuteStatement") return dynalite_statement(body);
    if (op == "ExecuteTransaction") return dynalite_transaction(body);
    if (op == "UpdateTimeToLive" || op == "DescribeTimeToLive")
      return dynalite_time_to_live(op, body);
    auto [status, text] = dynalite(op, body);
    if (status == 0)
      return error_reply(500, "InternalServerError", "The table store did not answer.");
    Reply r = Reply::json(status, std::move(text));
    r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
    return r;
  }
  if (op == "ExecuteStatement") return execute_statement(body, tables);
  if (op == "ExecuteTransaction") return execute_transaction(body, tables);
  if (op == "CreateTable") return create_table(body);
  if (op == "BatchWriteItem") return batch_write(body);
  std::lock_guard lock(mu);
  if (op == "ListTables") {
    std::size_t limit = 100;
    if (const Value* l = body.find("Limit"); l && l->is_integer())
      limit = static_cast<std::size_t>(l->as_int64());
    const std::string* start =
        config.repeat_page_token ? nullptr : string_member(body, "ExclusiveStartTableName");
    std::vector<Value> names;
    std::optional<std::string> last;
    for (const auto& [name, t] : tables) {
      if (start && name <= *start) continue;
      if (names.size() == limit) {
        last = names.back().as_string();
        break;
      }
      names.push_back(Value::string(name));
    }
    if (config.repeat_page_token && !names.empty()) last = names.back().as_string();
    std::vector<json::Member> m;
    m.push_back({"TableNames", Value::array(std::move(names))});
    if (last) m.push_back({"LastEvaluatedTableName", Value::string(*last)});
    return answer(obj(std::move(m)));
  }
  const std::string* name = string_member(body, "TableName");
  auto it = name ? tables.find(*name) : tables.end();
  if (it == tables.end())
    return error_reply(400, "ResourceNotFoundException", "Requested resource not found");
  Table& t = it->second;
  if (op == "DescribeTable") return answer(obj({{"Table", describe(t)}}));
  if (op == "DeleteTable") {
    Value d = describe(t);
    tables.erase(it);
    return answer(obj({{"TableDescription", d}}));
  }
  if (op == "PutItem" || op == "GetItem" || op == "DeleteItem") {
    const Value* item = body.find(op == "PutItem" ? "Item" : "Key");
    auto key = item ? t.key_of(*item) : std::nullopt;
    if (!key)
      return validation("One or more parameter values were invalid: Missing the key in the item");
    if (op != "GetItem" && body.find("ConditionExpression")) return conditional_write(op, t, body);
    if (op == "PutItem") {
      t.items[*key] = *item;
      return answer(obj({}));
    }
    auto found = t.items.find(*key);
    if (op == "GetItem") {
      if (found == t.items.end()) return answer(obj({}));
      return answer(obj({{"Item", found->second}}));
    }
    if (found != t.items.end()) t.items.erase(found);
    return answer(obj({}));
  }
  if (op == "Scan") {
    std::vector<Value> items;
    for (const auto& [k, v] : t.items) items.push_back(v);
    const std::size_t n = items.size();
    return answer(obj({{"Items", Value::array(std::move(items))},
                       {"Count", Value::uint64(n)},
                       {"ScannedCount", Value::uint64(n)}}));
  }
  if (op == "DescribeTimeToLive") {
    if (t.ttl_attribute)
      return answer(obj(
          {{"TimeToLiveDescription", obj({{"TimeToLiveStatus", Value::string("ENABLED")},
                                          {"AttributeName", Value::string(*t.ttl_attribute)}})}}));
    return answer(
        obj({{"TimeToLiveDescription", obj({{"TimeToLiveStatus", Value::string("DISABLED")}})}}));
  }
  if (op == "UpdateTimeToLive") {
    const Value* spec = body.find("TimeToLiveSpecification");
    const std::string* attr = spec ? string_member(*spec, "AttributeName") : nullptr;
    const Value* enabled = spec && spec->is_object() ? spec->find("Enabled") : nullptr;
    if (!attr || !enabled || !enabled->is_bool())
      return validation("1 validation error detected: TimeToLiveSpecification is required");
    if (enabled->as_bool())
      t.ttl_attribute = *attr;
    else
      t.ttl_attribute.reset();
    return answer(obj({{"TimeToLiveSpecification", *spec}}));
  }
  return error_reply(400, "UnknownOperationException", "");
}

// The two conditions the engine writes: attribute_exists(#k) and
// attribute_not_exists(#k), #k naming an attribute in ExpressionAttributeNames.
Reply FakeDynamo::Impl::conditional_write(const std::string& op, Table& t, const Value& body) {
  const std::string* condition = string_member(body, "ConditionExpression");
  const Value* names = body.find("ExpressionAttributeNames");
  const bool exists = condition && *condition == "attribute_exists(#k)";
  const bool not_exists = condition && *condition == "attribute_not_exists(#k)";
  const std::string* attr = names ? string_member(*names, "#k") : nullptr;
  if ((!exists && !not_exists) || !attr)
    return validation(
        "Invalid ConditionExpression: the fake reads attribute_exists(#k) and "
        "attribute_not_exists(#k) only");
  const Value* item = body.find(op == "PutItem" ? "Item" : "Key");
  const auto key = t.key_of(*item);
  auto found = t.items.find(*key);
  const bool has = found != t.items.end() && found->second.find(*attr) != nullptr;
  if (has != exists)
    return error_reply(400, "ConditionalCheckFailedException", "The conditional request failed");
  if (op == "PutItem")
    t.items[*key] = *item;
  else
    t.items.erase(found);
  return answer(obj({}));
}

Reply FakeDynamo::Impl::dynalite_time_to_live(const std::string& op, const Value& body) {
  const std::string* name = string_member(body, "TableName");
  auto [status, text] =
      dynalite("DescribeTable", obj({{"TableName", Value::string(name ? *name : "")}}));
  if (status != 200) {
    Reply r = Reply::json(status == 0 ? 500 : status, std::move(text));
    r.headers = {{"Content-Type", "application/x-amz-json-1.0"}};
    return r;
  }
  std::lock_guard lock(mu);
  if (op == "DescribeTimeToLive") {
    auto it = dynalite_ttl.find(*name);
    if (it == dynalite_ttl.end())
      return answer(
          obj({{"TimeToLiveDescription", obj({{"TimeToLiveStatus", Value::string("DISABLED")}})}}));
    return answer(
        obj({{"TimeToLiveDescription", obj({{"TimeToLiveStatus", Value::string("ENABLED")},
                                            {"AttributeName", Value::string(it->second)}})}}));
  }
  const Value* spec = body.find("TimeToLiveSpecification");
  const std::string* attr = spec ? string_member(*spec, "AttributeName") : nullptr;
  const Value* enabled = spec && spec->is_object() ? spec->find("Enabled") : nullptr;
  if (!attr || !enabled || !enabled->is_bool())
    return validation("1 validation error detected: TimeToLiveSpecification is required");
  if (enabled->as_bool())
    dynalite_ttl[*name] = *attr;
  else
    dynalite_ttl.erase(*name);
  return answer(obj({{"TimeToLiveSpecification", *spec}}));
}

Reply FakeDynamo::Impl::batch_write(const Value& body) {
  const Value* request_items = body.find("RequestItems");
  if (!request_items || !request_items->is_object() || request_items->members().empty())
    return validation(
        "1 validation error detected: Value at 'requestItems' failed to satisfy "
        "constraint: Member must have length greater than or equal to 1");
  std::size_t total = 0;
  for (const json::Member& m : request_items->members()) total += m.value.items().size();
  if (total > 25) return validation("Too many items requested for the BatchWriteItem call");
  std::lock_guard lock(mu);
  std::size_t keep = 0;
  if (unprocessed_times > 0) {
    --unprocessed_times;
    keep = unprocessed_items;
  }
  std::vector<json::Member> unprocessed;
  Tables scratch = tables;
  for (const json::Member& m : request_items->members()) {
    auto it = scratch.find(m.key);
    if (it == scratch.end())
      return error_reply(400, "ResourceNotFoundException", "Requested resource not found");
    std::set<std::string> seen;
    const std::vector<Value>& requests = m.value.items();
    const std::size_t written = requests.size() > keep ? requests.size() - keep : 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Value* put = requests[i].is_object() ? requests[i].find("PutRequest") : nullptr;
      const Value* del = requests[i].is_object() ? requests[i].find("DeleteRequest") : nullptr;
      const Value* item = put ? put->find("Item") : del ? del->find("Key") : nullptr;
      const auto key = item ? it->second.key_of(*item) : std::nullopt;
      if (!key) return validation("The provided key element does not match the schema");
      if (!seen.insert(*key).second)
        return validation("Provided list of item keys contains duplicates");
      if (i >= written) continue;
      if (put)
        it->second.items[*key] = *item;
      else
        it->second.items.erase(*key);
    }
    if (written < requests.size())
      unprocessed.push_back(
          {m.key, Value::array(std::vector<Value>(
                      requests.begin() + static_cast<std::ptrdiff_t>(written), requests.end()))});
  }
  tables = std::move(scratch);
  return answer(obj({{"UnprocessedItems", obj(std::move(unprocessed))}}));
}

std::unique_ptr<FakeDynamo> FakeDynamo::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (!impl->config.dynalite_dir.empty() && !impl->start_dynalite(error)) return nullptr;
  fake_http::Options o;
  o.cert_file = impl->config.cert_file;
  o.key_file = impl->config.key_file;
  impl->server = fake_http::Server::start(o, error);
  if (!impl->server) return nullptr;
  Impl* raw = impl.get();
  impl->server->route("*", "/", [raw](const fake_http::Request& r) { return raw->handle(r); });
  // The fake's own word, outside the service's API: no signature.
  impl->server->route("GET", "/_zv/held", [raw](const fake_http::Request&) {
    return fake_http::Reply::json(200,
                                  "{\"held\":" + std::to_string(raw->server->answers_held()) + "}");
  });
  return std::unique_ptr<FakeDynamo>(new FakeDynamo(std::move(impl)));
}

FakeDynamo::FakeDynamo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeDynamo::~FakeDynamo() {
  impl_->server.reset();
  if (impl_->dynalite_pid > 0) {
    ::kill(impl_->dynalite_pid, SIGTERM);
    int status = 0;
    ::waitpid(impl_->dynalite_pid, &status, 0);
  }
}

std::uint16_t FakeDynamo::port() const { return impl_->server->port(); }
std::string FakeDynamo::base_url() const { return impl_->server->base_url(); }
const Config& FakeDynamo::config() const { return impl_->config; }

void FakeDynamo::create_table(std::string name, std::string partition_key,
                              std::string partition_type, std::optional<std::string> sort_key,
                              std::string sort_type) {
  std::vector<Value> defs;
  defs.push_back(obj({{"AttributeName", Value::string(partition_key)},
                      {"AttributeType", Value::string(partition_type)}}));
  std::vector<Value> keys;
  keys.push_back(
      obj({{"AttributeName", Value::string(partition_key)}, {"KeyType", Value::string("HASH")}}));
  if (sort_key) {
    defs.push_back(obj({{"AttributeName", Value::string(*sort_key)},
                        {"AttributeType", Value::string(sort_type)}}));
    keys.push_back(
        obj({{"AttributeName", Value::string(*sort_key)}, {"KeyType", Value::string("RANGE")}}));
  }
  const std::string table_name = name;
  (void)impl_->operate("CreateTable", obj({{"TableName", Value::string(std::move(name))},
                                           {"KeySchema", Value::array(std::move(keys))},
                                           {"AttributeDefinitions", Value::array(std::move(defs))},
                                           {"BillingMode", Value::string("PAY_PER_REQUEST")}}));
  if (impl_->dynalite_port == 0) return;
  // dynalite makes a new table ACTIVE a moment later; items put before then are lost.
  for (int i = 0; i < 200; ++i) {
    auto d = json::parse(
        impl_->dynalite("DescribeTable", obj({{"TableName", Value::string(table_name)}})).second);
    const Value* t = d && d->is_object() ? d->find("Table") : nullptr;
    const std::string* status = t ? string_member(*t, "TableStatus") : nullptr;
    if (status && *status == "ACTIVE") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeDynamo::create_table_json(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return false;
  if (impl_->operate("CreateTable", *v).status != 200) return false;
  const std::string* name = string_member(*v, "TableName");
  if (impl_->dynalite_port == 0 || !name) return true;
  for (int i = 0; i < 200; ++i) {
    auto d = json::parse(
        impl_->dynalite("DescribeTable", obj({{"TableName", Value::string(*name)}})).second);
    const Value* t = d && d->is_object() ? d->find("Table") : nullptr;
    const std::string* status = t ? string_member(*t, "TableStatus") : nullptr;
    if (status && *status == "ACTIVE") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool FakeDynamo::put_item(std::string_view table, std::string_view item_json) {
  auto item = json::parse(item_json);
  if (!item || !item->is_object()) return false;
  if (impl_->dynalite_port != 0) {
    return impl_
               ->dynalite("PutItem",
                          obj({{"TableName", Value::string(std::string(table))}, {"Item", *item}}))
               .first == 200;
  }
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tables.find(table);
  if (it == impl_->tables.end()) return false;
  auto key = it->second.key_of(*item);
  if (!key) return false;
  it->second.items[*key] = std::move(*item);
  return true;
}

std::vector<std::string> FakeDynamo::items(std::string_view table) const {
  std::vector<std::string> out;
  if (impl_->dynalite_port != 0) {
    const Tables held = impl_->load_tables({std::string(table)});
    auto it = held.find(table);
    if (it != held.end())
      for (const auto& [k, v] : it->second.items) out.push_back(json::to_string(v));
    return out;
  }
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tables.find(table);
  if (it == impl_->tables.end()) return out;
  for (const auto& [k, v] : it->second.items) out.push_back(json::to_string(v));
  return out;
}

std::size_t FakeDynamo::store_scans() const { return impl_->store_scans.load(); }

void FakeDynamo::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void FakeDynamo::keep_unprocessed(std::size_t items, std::size_t times) {
  std::lock_guard lock(impl_->mu);
  impl_->unprocessed_items = items;
  impl_->unprocessed_times = times;
}

void FakeDynamo::release(const std::string& hold) { impl_->server->release(hold); }

std::size_t FakeDynamo::held() const { return impl_->server->answers_held(); }

std::size_t FakeDynamo::most_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_in_flight;
}

std::vector<fake_http::Request> FakeDynamo::transcript() const {
  return impl_->server->transcript();
}

std::vector<std::string> FakeDynamo::bodies(std::string_view operation) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [op, body] : impl_->log)
    if (op == operation) out.push_back(body);
  return out;
}

}  // namespace zv::testing::fake_dynamodb

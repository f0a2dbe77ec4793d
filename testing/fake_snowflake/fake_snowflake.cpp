/*
 * Serves the Snowflake client protocol over HTTP from an in-memory DuckDB. Impl::route picks a
 * handler by method and path; requests other than login and storage downloads first turn their
 * token into a Session through authorize. query registers a Statement and runs it on a detached
 * thread, where run chooses among the session words, transactions, blocks, EXPLAIN and plain
 * statements, and result_body writes the answer; answer_of waits for it briefly or sends the
 * client off to poll. Session::run serializes work on a connection, Impl::mu guards the shared
 * maps and Statement::mu one statement's outcome. Where several are held they are taken in that
 * order.
 */
#include "testing/fake_snowflake/fake_snowflake.h"

#include "testing/fake_snowflake/arrow_writer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <duckdb.h>
#include <fmt/format.h>
#include <zlib.h>

#include "core/json/json.h"
#include "testing/fake_snowflake/catalog.h"

namespace zv::testing::fake_snowflake {

namespace json = core::json;
using fake_http::Reply;
using fake_http::Request;

namespace {

// A gzip member that inflates to `size` zero bytes, made a megabyte at a time
// so that the fake never holds them.
std::string gzip_of_zeros(std::size_t size) {
  // One shared megabyte is fed again and again as input, so even a huge size costs no more memory
  // than this and the compressed output. The const_cast below is there for zlib's non-const
  // pointer; deflate only reads through it.
  static const std::string zeros(std::size_t{1} << 20, '\0');
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own, which is what a client unpacking a chunk expects.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[64 * 1024];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    // For 513 MiB this takes 513 rounds of one megabyte; the last brings `left` to 0 and so
    // switches to Z_FINISH, which also ends the outer loop. A size of 0 still makes one round with
    // no input and yields a valid empty member.
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled buffer means deflate may hold more output, so it is called again before
    // new input is given. Leaving early would lose bytes, and on the last round the gzip trailer.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Told to the client twice, as serverVersion in the login answer and by the current_version()
// macro; the client test compares the latter with this text.
constexpr std::string_view kVersion = "8.40.1";
// Matched against the first 19 characters of the statement in upper case, the closing space
// included, and cut off by the same length, so what remains is exactly the statement to explain.
constexpr std::string_view kExplainJson = "EXPLAIN USING JSON ";
// A block's COMMIT or ROLLBACK of the transaction open before it, and a block
// that leaves its own open. The code is the fake's.
constexpr std::string_view kOtherScope =
    "Modifying a transaction that has started at a different scope is not allowed.";
constexpr std::string_view kOtherScopeCode = "0A000";
// Snowflake's statementTypeId of a MERGE.
constexpr std::int64_t kMergeType = 0x3400;

// Upper-case names, as Snowflake folds unquoted ones. ORDERS declares a
// primary key, which the catalog notes and DuckDB is not given to enforce.
constexpr const char* kSeedKey =
    "CREATE TABLE ORDERS (ID BIGINT NOT NULL, CONSTRAINT PK_ORDERS PRIMARY KEY (ID))";
// Runs after start() has attached the configured database and made its PUBLIC schema current, so
// these unqualified names land there. The config's fixture_sql follows in the same batch and may
// refer to these tables.
constexpr const char* kSeed = R"sql(
CREATE TABLE ORDERS (ID BIGINT NOT NULL, CUSTOMER VARCHAR, AMOUNT DECIMAL(10, 2),
  PLACED_AT TIMESTAMP, NOTE VARCHAR);
INSERT INTO ORDERS VALUES
  (1, 'Ada', 12.50, TIMESTAMP '2024-01-02 03:04:05', 'first'),
  (2, 'Grace', 250.00, TIMESTAMP '2024-02-03 04:05:06', NULL),
  (3, 'Edsger', 99.99, TIMESTAMP '2024-03-04 05:06:07', 'third');
CREATE VIEW BIG_ORDERS AS SELECT ID, AMOUNT FROM ORDERS WHERE AMOUNT > 100;
)sql";

// Gives two hex digits per byte, so 16 bytes make the 32 digits that uuid() cuts into groups and
// 24 bytes make a token of 48 digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale and UTF-8 text stays whole.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Decodes a query value as a form does: "a%2Fb+c" becomes "a/b c". A percent sign without two hex
// digits after it is kept as it stands, so "100%" comes back unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// With `url` set, the input must be unpadded base64url, as the parts of a JWT are: '-' and '_' are
// turned into the standard letters, while '=', '+' and '/' are refused. Padding is then added to a
// multiple of four, because EVP_DecodeBlock takes whole groups.
std::optional<std::string> base64_decode(std::string_view in, bool url) {
  std::string s(in);
  if (url) {
    for (char& c : s) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
      else if (c == '=' || c == '+' || c == '/')
        return std::nullopt;
    }
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for, so they are cut here. "YWI" is
  // padded to "YWI=", decodes to three bytes, and loses one to leave "ab".
  std::size_t pad = 0;
  for (std::size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The extra byte is for the terminating NUL that EVP_EncodeBlock writes, and the resize drops it
// again. A 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the first parameter of that name, decoded. A missing parameter and an empty one look
// alike, so callers take empty as "not given" and use their default.
std::string query_value(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.query)
    if (k == name) return percent_decode(v);
  return {};
}

// Snowflake's envelope of a failure; the HTTP status stays 200 as the service's does.
std::string failure_body(std::string_view code, std::string_view message,
                         std::string_view sql_state = "", std::string_view query_id = "") {
  // The code is written twice, in data.errorCode and beside the message. An empty SQL state or
  // query id is left out altogether, which is how a refusal made before any statement exists has
  // no queryId.
  std::string out;
  json::Writer w(out);
  w.begin_object().key("data").begin_object().member("internalError", false);
  w.member("errorCode", code).key("age").int64(0);
  if (!sql_state.empty()) w.member("sqlState", sql_state);
  if (!query_id.empty()) w.member("queryId", query_id);
  w.end_object().member("code", code).member("message", message).member("success", false);
  w.key("headers").null().end_object();
  return out;
}

// For requests refused by a handler itself. A statement that fails on its own thread uses
// failure_body directly, because its envelope is first kept in Statement::answer and sent later.
Reply failure(std::string_view code, std::string_view message, std::string_view sql_state = "",
              std::string_view query_id = "") {
  return Reply::json(200, failure_body(code, message, sql_state, query_id));
}

// What the fake does not take is refused as Snowflake refuses a statement it
// cannot compile, naming the request, never answered with a success.
Reply cannot_take(std::string_view what) {
  return failure("001003",
                 fmt::format("SQL compilation error:\nthe fake Snowflake cannot take {}", what),
                 "42000");
}

// The text is spliced in unescaped, so it must already be one complete JSON value; the abort and
// session handlers pass "null".
Reply success(const std::string& data_json) {
  return Reply::json(200,
                     R"({"data":)" + data_json + R"(,"code":null,"message":null,"success":true})");
}

// A UUID value as its text; DuckDB stores it with the top bit flipped.
std::string uuid_text(duckdb_hugeint h) {
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  // Both halves are padded with zeros to 16 digits. Without that a small half would shift the
  // digits and the cuts of 8, 4, 4, 4 and 12 would fall in the wrong places.
  const std::string hex = fmt::format("{:016x}{:016x}", upper, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Frees a DuckDB result on every way out of a scope. A failed query needs this too, since its
// error text lives in the result, so anything read from duckdb_result_error has to be copied
// before this object goes. The result starts zeroed, which makes destroying one that was never
// filled harmless.
struct DuckResult {
  duckdb_result r{};
  ~DuckResult() { duckdb_destroy_result(&r); }
};

// Computes the name under which a key-pair token refers to its key: SHA-256 over the DER form of
// the public key, in base64 behind "SHA256:". check_jwt expects it at the end of the issuer claim.
// An unreadable key gives an empty text, which start() reports as a failure.
std::string fingerprint_of(const std::string& public_pem) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return {};
  // A null pointer asks i2d_PUBKEY to allocate the buffer itself, so it has to be released with
  // OPENSSL_free once the digest is taken.
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  EVP_PKEY_free(key);
  if (n <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  return "SHA256:" + base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Takes the signed text exactly as it was sent, the two encoded parts with the dot between them,
// and the signature as raw bytes. OpenSSL answers 1 for a match and 0 or a negative number
// otherwise, hence the comparison with 1 rather than a test for nonzero. The algorithm named in
// the token's header is not looked at here; check_jwt does that.
bool verify_rs256(const std::string& public_pem, std::string_view input,
                  std::string_view signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The Snowflake code of a DuckDB failure.
std::pair<std::string_view, std::string_view> code_of(duckdb_error_type type) {
  // Each pair is a Snowflake code and its SQL state. This serves failures while a statement
  // executes; for a failed prepare, run_rewritten goes by the start of the message instead. The
  // interrupt's 000604 also makes run_rewritten replace DuckDB's message with Snowflake's wording.
  switch (type) {
    case DUCKDB_ERROR_CATALOG:
      return {"002003", "42S02"};
    case DUCKDB_ERROR_PARSER:
      return {"001003", "42000"};
    case DUCKDB_ERROR_BINDER:
      return {"000904", "42000"};
    case DUCKDB_ERROR_CONVERSION:
      return {"100038", "22018"};
    case DUCKDB_ERROR_CONSTRAINT:
      return {"100072", "22000"};
    case DUCKDB_ERROR_INTERRUPT:
      return {"000604", "57014"};
    default:
      return {"100035", "22000"};
  }
}

// Whether a date (days since 1970-01-01) or a timestamp (microseconds since
// then) falls within the years 1 to 9999, all Snowflake holds.
bool in_calendar_days(std::int64_t days) { return days >= -719'162 && days <= 2'932'896; }
// These are the limits in days turned into microseconds: -719,162 days times 86,400 seconds is
// -62,135,596,800 seconds, and the upper limit is the last microsecond of day 2,932,896, one
// before 2,932,897 * 86,400 seconds. Changing one pair of limits means changing the other.
bool in_calendar_micros(std::int64_t micros) {
  return micros >= -62'135'596'800'000'000 && micros <= 253'402'300'799'999'999;
}

// Snowflake's refusal of what the fake's own checks raise inside DuckDB: a
// text longer than its column, a date it cannot read, a zero divisor, or a
// text that is not JSON.
std::optional<std::pair<std::string, std::string>> raised_failure(std::string_view text) {
  // Searches for the closing phrase from the end, since the offending value is quoted in front of
  // it and could contain the same words. The answer then runs from the opening words to the end of
  // this phrase.
  if (const std::size_t end = text.rfind(kTooLong); end != std::string_view::npos) {
    // DuckDB puts the failed check's own text first.
    const std::size_t raised = text.find("(Error: String '");
    // Skipping 8 characters passes over "(Error: " and stops at "String". So a message ending in
    // "(Error: String 'abcdef' is too long and would be truncated)" gives just "String 'abcdef' is
    // too long and would be truncated", without the bracket.
    const std::size_t start = raised != std::string_view::npos ? raised + 8 : text.find("String '");
    if (start != std::string_view::npos && start < end)
      return std::make_pair(std::string("100074"),
                            std::string(text.substr(start, end + std::strlen(kTooLong) - start)));
  }
  if (const std::size_t end = text.rfind(kNotRecognized); end != std::string_view::npos) {
    using Start = std::pair<std::string_view, const char*>;
    // DuckDB puts the failed check's own text first.
    const std::size_t raised = text.find("(Error: ");
    // The check's own text, quoted by DuckDB in front of "(Error: ", may itself contain "Date '"
    // or "Timestamp '". Searching from the marker on finds the words that were raised instead;
    // with no marker the whole message is searched.
    const std::size_t from = raised == std::string_view::npos ? 0 : raised;
    for (const auto& [start_text, code] :
         {Start{"Date '", "100040"}, Start{"Timestamp '", "100035"}}) {
      const std::size_t start = text.find(start_text, from);
      if (start != std::string_view::npos && start < end)
        return std::make_pair(
            std::string(code),
            std::string(text.substr(start, end + std::strlen(kNotRecognized) - start)));
    }
  }
  // Raised by the check the fake puts on every divisor.
  if (text.find("Division by zero") != std::string_view::npos)
    return std::make_pair(std::string("100051"), std::string("Division by zero"));
  // Keeps the message from "Malformed JSON" to the end of that line, dropping DuckDB's prefix and
  // whatever it prints on later lines.
  if (const std::size_t at = text.find("Malformed JSON"); at != std::string_view::npos) {
    std::string_view why = text.substr(at);
    why = why.substr(0, why.find('\n'));
    return std::make_pair(std::string("100069"), "Error parsing JSON: " + std::string(why));
  }
  // Tells the caller that none of the fake's own checks spoke, so it goes on to map the failure by
  // its DuckDB kind.
  return std::nullopt;
}

// One login and its DuckDB connection. The session map and each of its statements share ownership,
// so the connection stays open while a statement still refers to it, even after logout has removed
// the token. The destructor disconnects, which has to happen before the database is closed.
struct Session {
  std::uint64_t id = 0;
  std::string token;
  std::string master_token;
  // Seconds on the fake's clock, so advance_clock can bring a session to its end. It is set at
  // login and not extended by use.
  std::int64_t expires_at = 0;
  std::string user;
  std::string role = "PUBLIC";
  std::string warehouse;
  std::string database;
  std::string schema;
  /// QUERY_RESULT_FORMAT: "JSON" or "ARROW".
  std::string result_format = "JSON";
  duckdb_connection conn = nullptr;
  std::mutex run;  // one statement at a time on the connection
  // Guarded by run.
  // A statement the open transaction ran, to run again: DuckDB aborts a
  // transaction on any failed statement, where Snowflake undoes only that
  // statement, so after a failure the transaction is begun afresh and these
  // run once more.
  struct Done {
    // The text after the catalog's rewriting, with the clause added to a MERGE, so running it
    // again needs no second rewrite. `original` below keeps the client's words, because
    // note_created_table reads from them what DuckDB was not given.
    std::string duck_sql;
    struct Bind {
      idx_t index = 0;
      std::string type;
      // Empty stands for NULL, which is not the same as an empty text. Values are kept as the
      // client sent them and converted by bind_value at each run.
      std::optional<std::string> value;
    };
    std::vector<Bind> binds;
    std::string original;
    bool creates_table = false;
  };
  // Mirrors whether DuckDB has a transaction open on this connection. Code that sends BEGIN,
  // COMMIT or ROLLBACK for the client has to keep the two in step, through end_transaction when
  // one ends, or statements would be replayed into the wrong transaction.
  bool in_transaction = false;
  /// AUTOCOMMIT off: a DML statement with no transaction open begins one.
  bool autocommit = true;
  /// What CURRENT_TRANSACTION() answers while `in_transaction`.
  std::uint64_t transaction_id = 0;
  // In the order they ran, which redo_transaction depends on: an UPDATE may need the rows of an
  // earlier INSERT. Emptied whenever a transaction begins or ends.
  std::vector<Done> done;
  /// LOCK_TIMEOUT: how long a statement waits for a table another
  /// transaction holds, in seconds.
  std::uint64_t lock_timeout_secs = 43200;
  ~Session() {
    if (conn) duckdb_disconnect(&conn);
  }
};

// One request to run SQL, shared by its thread, the handlers that poll or abort it, and the
// statement map. `done`, `cancelled` and `answer` are passed between threads under `mu`;
// `json_only`, `duck_sql` and `ran` are touched by the statement's own thread alone, and the
// identifying fields are filled before that thread starts.
struct Statement {
  std::string query_id;
  std::string request_id;
  std::shared_ptr<Session> session;
  /// SHOW and DESCRIBE answer JSON whatever the session's format.
  bool json_only = false;
  /// The statement as DuckDB ran it, for what its result's columns come from.
  std::string duck_sql;
  /// The statement as the client sent it.
  std::string text;
  std::mutex mu;
  // Signals two things: pollers in answer_of wait for `done`, while SYSTEM$WAIT and the wait for a
  // table lock watch `cancelled`. That is why it is notified with notify_all and each waiter has
  // its own predicate.
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  std::string answer;  // the whole envelope once done
  /// Set when DuckDB ran the statement: what the transaction runs again.
  std::optional<Session::Done> ran;
};

// A bind of Snowflake's `type` (TEXT, FIXED, REAL or BOOLEAN) or NULL; false
// for another type.
bool bind_value(duckdb_prepared_statement stmt, idx_t index, const std::string& type,
                const std::optional<std::string>& value, duckdb_state& ok) {
  // Two answers come back: the return value says whether the type is known, `ok` whether DuckDB
  // accepted the value. NULL is handled before the type is looked at, so a null may carry any type
  // name. For a BOOLEAN, "true" in any case and "1" are true and every other text is false.
  if (!value) {
    ok = duckdb_bind_null(stmt, index);
  } else if (type == "TEXT") {
    ok = duckdb_bind_varchar(stmt, index, value->c_str());
  } else if (type == "FIXED") {
    ok = duckdb_bind_int64(stmt, index, std::atoll(value->c_str()));
  } else if (type == "REAL") {
    ok = duckdb_bind_double(stmt, index, std::atof(value->c_str()));
  } else if (type == "BOOLEAN") {
    ok = duckdb_bind_boolean(stmt, index, upper(*value) == "TRUE" || *value == "1");
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The server behind the public class: database, HTTP server, sessions, statements and stored
// chunks. The request handlers and the statement threads hold plain pointers to it, so the
// destructor has to outlast both.
struct FakeSnowflake::Impl {
  // Set up by start() before the server runs and not changed afterwards, which is why the handlers
  // and threads read it without a lock.
  Config config;
  std::unique_ptr<fake_http::Server> http;
  duckdb_database db = nullptr;
  std::string fingerprint;

  // May be taken while a Session::run is held, and a Statement::mu may be taken inside it:
  // release_locks does the first, and handlers that call cancel over the statement map do the
  // second. Taking a session's run while holding this could deadlock, because a running statement
  // needs this mutex to store chunks and to release its locks.
  mutable std::mutex mu;                                         // guards everything below
  std::map<std::string, std::shared_ptr<Session>> sessions;      // by token
  // Finished statements stay here until the fake is destroyed. Polling again for a result and the
  // "/_zv/received" count both depend on that.
  std::map<std::string, std::shared_ptr<Statement>> statements;  // by query id
  // Raised before a thread starts and lowered as its last act. The threads are detached, so this
  // count is the only thing the destructor can wait on.
  std::size_t running = 0;  // statement threads not yet finished
  std::condition_variable all_done;
  // Queues by route name: "login", "query", "result", "abort", "session" and "storage" are the
  // names the handlers ask for. Each queue is used from the front, so faults strike in the order
  // they were scripted.
  std::map<std::string, std::deque<Fault>> faults;
  struct Stored {
    std::string body;  // gzip, served without a declared coding
    // Both this and `qrmk` must come back with the download, the signature in the URL's query and
    // the key in a header; storage_get denies a request that lacks either.
    std::string signature;
    std::string qrmk;
    std::int64_t expires_at = 0;  // on the fake's clock
    std::uint64_t result = 0;     // the query result the chunk belongs to
  };
  std::map<std::string, Stored> storage;
  std::deque<StorageFault> storage_faults;
  std::uint64_t next_result = 1;
  // Downloads are counted per result: each cursor bounds its own, and two
  // cursors read side by side may together have twice as many on their way.
  std::map<std::uint64_t, int> storage_in_flight;  // by result
  int storage_peak = 0;
  // Seconds added to the system clock by now(). Sessions, JWTs and chunk URLs are judged by that
  // sum.
  std::int64_t clock_offset = 0;
  std::uint64_t next_session = 1;
  // Snowflake's transaction ids are epoch milliseconds and more; any rising
  // number stands for them.
  std::atomic<std::uint64_t> next_transaction{1'700'000'000'000'000'000ULL};
  std::string last_refusal;
  std::string last_claims;
  // The tables an open transaction's UPDATE, DELETE, MERGE or TRUNCATE
  // locked, by qualified upper-case name, until that transaction ends.
  struct TableLock {
    // Serves as an identity only and is not followed. Entries must be removed by release_locks
    // before the session goes, which the end of a transaction, a logout and an expiry each see to.
    const Session* holder = nullptr;
    std::string query_id;
    std::uint64_t transaction = 0;
  };
  std::map<std::string, TableLock> table_locks;

  // The order matters. The server goes first, since its handlers point here; then the running
  // statements are told to stop and waited for, since their threads use this object; only then may
  // the connections and the database be closed.
  ~Impl() {
    http.reset();
    {
      std::unique_lock lock(mu);
      for (auto& [id, s] : statements) cancel(*s);
      // Waiting gives up `mu` in the meantime, which the finishing threads need in order to lower
      // `running`.
      all_done.wait(lock, [&] { return running == 0; });
    }
    // A session is owned both by its statements and by the session map, so both are cleared to
    // disconnect it. The database must be closed after its connections.
    statements.clear();
    sessions.clear();
    if (db) duckdb_close(&db);
  }

  // Used for lifetimes of tokens, JWTs and chunk URLs, so a test can let them run out without
  // waiting. The lock timeout and SYSTEM$WAIT measure real time and do not move with it.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           clock_offset;
  }

  // Uses up one scripted fault per call. storage_get calls it after its checks, so a denied
  // download leaves the queue as it was.
  std::optional<StorageFault> take_storage_fault() {
    std::lock_guard lock(mu);
    if (storage_faults.empty()) return std::nullopt;
    const StorageFault f = storage_faults.front();
    storage_faults.pop_front();
    return f;
  }

  // The next scripted answer for the route, or nothing when the handler should do its real work.
  // Most handlers ask after authorize, so a request with a bad token does not use up a fault;
  // login and storage downloads ask first.
  std::optional<Reply> take_fault(const std::string& route) {
    std::lock_guard lock(mu);
    auto it = faults.find(route);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    // Copied before the count is lowered, because the last use removes the entry. A fault with
    // `times` 2 answers one request and stays with 1, answers the next and is dropped; with
    // `times` 0 or 1 it answers once.
    Fault f = it->second.front();
    if (--it->second.front().times <= 0) it->second.pop_front();
    Reply r;
    r.status = f.status;
    r.headers.push_back({"Content-Type", f.content_type});
    r.body = f.body;
    return r;
  }

  // The client gets a general message, as a real login would give, while the precise reason is
  // kept for the test to read through last_login_refusal. A later successful login clears it.
  Reply refuse_login(std::string why, std::string_view code, std::string_view message) {
    {
      std::lock_guard lock(mu);
      last_refusal = std::move(why);
    }
    return failure(code, message);
  }

  // Empty when the token is the user's key's, else why not.
  std::string check_jwt(std::string_view jwt, const std::string& subject) {
    // The checks run from form to content: three parts, decodable, signed by the registered key,
    // then the claims. The first that fails names the reason, so a test can tell a bad signature
    // from, say, a wrong issuer.
    if (config.public_key_pem.empty()) return "no key registered";
    const std::size_t a = jwt.find('.');
    // Passing a missing first dot on as npos lets the one test below cover both a text without
    // dots and a text with one.
    const std::size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
    if (b == std::string_view::npos) return "not three parts";
    auto header = base64_decode(jwt.substr(0, a), true);
    auto claims = base64_decode(jwt.substr(a + 1, b - a - 1), true);
    auto signature = base64_decode(jwt.substr(b + 1), true);
    if (!header || !claims || !signature) return "not base64url";
    // The signature covers the encoded text up to the second dot, not the decoded JSON, so the
    // untouched slice of the token is passed.
    if (!verify_rs256(config.public_key_pem, jwt.substr(0, b), *signature)) return "signature";
    auto h = json::parse(*header);
    auto c = json::parse(*claims);
    if (!h || !c || !h->is_object() || !c->is_object()) return "not JSON";
    const json::Value* alg = h->find("alg");
    if (!alg || !alg->is_string() || alg->as_string() != "RS256") return "alg";
    const auto text = [&](const char* k) {
      const json::Value* v = c->find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    if (text("sub") != subject) return "sub";
    // The issuer is the subject with the key's fingerprint after it, as in
    // XY12345.JSMITH.SHA256:..., which ties the token to the registered key as well as to the
    // user.
    if (text("iss") != subject + "." + fingerprint) return "iss";
    const json::Value* iat = c->find("iat");
    const json::Value* exp = c->find("exp");
    if (!iat || !exp || !iat->is_integer() || !exp->is_integer()) return "iat/exp not integers";
    std::int64_t i = iat->as_int64(), e = exp->as_int64();
    // One official client writes milliseconds.
    if (i > 100'000'000'000) {
      // A time above 100,000,000,000 cannot be a present date in seconds, being thousands of years
      // ahead, while present dates in milliseconds are well above it: 1,704,067,200,000 becomes
      // 1,704,067,200. `iat` decides for both claims, so they have to share a unit.
      i /= 1000;
      e /= 1000;
    }
    // The token must end after it begins and may last 3600 seconds at most, exactly an hour
    // included. The check below lets it through up to and including the second of its expiry.
    if (e <= i || e - i > 3600) return "lifetime";
    if (e < now()) return "expired";
    std::lock_guard lock(mu);
    last_claims = *claims;
    return {};
  }

  // Checks the credentials, opens a connection of its own for the session and publishes the
  // session under its token. Until it enters the map no other thread can see it, so its fields are
  // filled without a lock, and a refusal on the way simply drops it.
  Reply login(const Request& req) {
    if (auto f = take_fault("login")) return *f;
    auto body = json::parse(req.body);
    const json::Value* data = body && body->is_object() ? body->find("data") : nullptr;
    if (!data || !data->is_object()) return cannot_take("a login-request without data");
    const auto& members = data->members();
    // The service reads the account first; both clients the fake serves write it first.
    if (members.empty() || members[0].key != "ACCOUNT_NAME" || !data->find("LOGIN_NAME"))
      return refuse_login("key order", "390100", "Incorrect username or password was specified.");
    // A member that is missing or not a text gives nullopt, which stays distinct from an empty
    // text: a missing AUTHENTICATOR means a password login, while an empty one is refused as
    // unknown.
    const auto text = [&](const char* k) {
      const json::Value* v = data->find(k);
      return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
    };
    const std::string account = text("ACCOUNT_NAME").value_or("");
    const std::string login_name = text("LOGIN_NAME").value_or("");
    if (account.empty())
      return refuse_login("account", "390100", "Incorrect username or password was specified.");
    if (upper(login_name) != upper(config.user))
      return refuse_login("user", "390100", "Incorrect username or password was specified.");
    const auto authenticator = text("AUTHENTICATOR");
    if (authenticator && upper(*authenticator) == "SNOWFLAKE_JWT") {
      const auto token = text("TOKEN");
      // The subject is built in upper case from the account and user of this very request, so a
      // token made for another account or user fails although its signature is good.
      std::string why = token ? check_jwt(*token, upper(account) + "." + upper(login_name))
                              : std::string("no token");
      if (!why.empty()) return refuse_login(why, "390144", "JWT token is invalid.");
    } else if (!authenticator || upper(*authenticator) == "SNOWFLAKE") {
      const auto password = text("PASSWORD");
      if (!password || *password != config.password)
        return refuse_login("password", "390100", "Incorrect username or password was specified.");
    } else {
      return cannot_take("the authenticator " + *authenticator);
    }

    // Each session gets a connection of its own to the one shared database. That is what gives
    // sessions separate transactions while they see each other's committed rows.
    auto s = std::make_shared<Session>();
    if (duckdb_connect(db, &s->conn) != DuckDBSuccess) return cannot_take("another session");
    s->user = upper(login_name);
    s->token = "ver:1-hint:" + random_hex(24);
    s->master_token = "ver:1-hint:" + random_hex(24);
    const std::string role = query_value(req, "roleName");
    if (!role.empty()) s->role = upper(role);
    s->warehouse = upper(query_value(req, "warehouse"));
    const std::string dbname = query_value(req, "databaseName");
    const std::string schema = query_value(req, "schemaName");
    // Names from the URL are folded to upper case; without them the session starts in the
    // configured database and its PUBLIC schema.
    s->database = upper(dbname.empty() ? config.database : dbname);
    s->schema = upper(schema.empty() ? "PUBLIC" : schema);
    {
      DuckResult r;
      if (duckdb_query(s->conn, fmt::format("USE \"{}\".\"{}\"", s->database, s->schema).c_str(),
                       &r.r) != DuckDBSuccess) {
        // As the service does, the session opens without a current database.
        s->database.clear();
        s->schema.clear();
      }
    }
    // Only "ARROW", in any case, selects Arrow. Any other text means JSON, and so does a missing
    // parameter.
    if (const json::Value* params = data->find("SESSION_PARAMETERS"); params && params->is_object())
      if (const json::Value* f = params->find("QUERY_RESULT_FORMAT"); f && f->is_string())
        s->result_format = upper(f->as_string()) == "ARROW" ? "ARROW" : "JSON";
    // Has to come after the role and warehouse are settled, because the macros hold them as fixed
    // literals.
    install_macros(*s);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      // The number is copied out because the answer is written after the lock is released, when
      // the session is already open to other threads.
      id = s->id = next_session++;
      s->expires_at = now() + config.token_validity_secs;
      sessions[s->token] = s;
      last_refusal.clear();
    }
    std::string out;
    json::Writer w(out);
    w.begin_object().member("masterToken", s->master_token).member("token", s->token);
    w.member_i64("validityInSeconds", config.token_validity_secs)
        .member_i64("masterValidityInSeconds", 14400);
    w.member("displayUserName", s->user).member("serverVersion", kVersion);
    w.member("firstLogin", false).key("remMeToken").null().member_i64("remMeValidityInSeconds", 0);
    w.member_i64("healthCheckInterval", 45).key("newClientForUpgrade").null();
    w.member_u64("sessionId", id);
    w.key("parameters").begin_array();
    w.begin_object().member("name", "TIMEZONE").member("value", "UTC").end_object();
    w.begin_object()
        .member("name", "CLIENT_SESSION_KEEP_ALIVE")
        .member("value", false)
        .end_object();
    w.end_array();
    w.key("sessionInfo").begin_object();
    // A session that could not enter its database has empty names, and the client is told null for
    // them rather than an empty name.
    const auto opt = [&](std::string_view k, const std::string& v) {
      if (v.empty())
        w.key(k).null();
      else
        w.member(k, v);
    };
    opt("databaseName", s->database);
    opt("schemaName", s->schema);
    opt("warehouseName", s->warehouse);
    opt("roleName", s->role);
    w.end_object().key("idToken").null().key("mfaToken").null().end_object();
    return success(out);
  }

  // Defines the functions Snowflake has and DuckDB lacks or answers otherwise. User, role and
  // warehouse are written into the macro bodies, so this must run again after any of them changes,
  // as use_statement does. The macros are temporary, which keeps one session's role out of
  // another's answers.
  void install_macros(Session& s) {
    const auto lit = [](const std::string& v) {
      std::string out = "'";
      for (char c : v) {
        // Doubling a quote keeps a name inside its literal: O'NEIL is written as 'O''NEIL'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    };
    const std::string sql = fmt::format(
        "CREATE OR REPLACE TEMP MACRO current_version() AS '{}'; "
        "CREATE OR REPLACE TEMP MACRO current_user() AS {}; "
        "CREATE OR REPLACE TEMP MACRO current_role() AS {}; "
        "CREATE OR REPLACE TEMP MACRO current_warehouse() AS {}; "
        // Snowflake's functions that DuckDB spells otherwise.
        "CREATE OR REPLACE TEMP MACRO iff(c, a, b) AS CASE WHEN c THEN a ELSE b END; "
        "CREATE OR REPLACE TEMP MACRO parse_json(x) AS CAST(x AS JSON); "
        "CREATE OR REPLACE TEMP MACRO try_parse_json(x) AS TRY_CAST(x AS JSON); "
        "CREATE OR REPLACE TEMP MACRO uuid_string() AS CAST(gen_random_uuid() AS VARCHAR);",
        kVersion, lit(s.user), lit(s.role), s.warehouse.empty() ? "NULL" : lit(s.warehouse));
    DuckResult r;
    duckdb_query(s.conn, sql.c_str(), &r.r);
  }

  // The session of the request's token, or the answer that refuses it.
  std::variant<std::shared_ptr<Session>, Reply> authorize(const Request& req, bool allow_expired) {
    // Accepts the form Snowflake Token="...". The prefix itself ends with a quote, so the length
    // test is needed: without it the bare prefix would pass as an empty token whose closing quote
    // is really the opening one.
    auto h = req.header("Authorization");
    static constexpr std::string_view kPrefix = "Snowflake Token=\"";
    if (!h || !h->starts_with(kPrefix) || h->size() < kPrefix.size() + 1 || h->back() != '"')
      return Reply(failure("390101", "Authorization header not found in the request data."));
    const std::string token = h->substr(kPrefix.size(), h->size() - kPrefix.size() - 1);
    std::shared_ptr<Session> expired;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(token);
      if (it == sessions.end())
        return Reply(failure(
            "390111", "Session no longer exists.  New login required to access the service."));
      // Logging out passes allow_expired, so an expired session can still be closed properly. For
      // anything else expiry is noticed here, on the next request.
      if (allow_expired || it->second->expires_at > now()) return it->second;
      expired = it->second;
      // With the session removed at once, the first request after expiry is told 390112 and later
      // ones with the same token get 390111, as for a session that never was.
      sessions.erase(it);
      for (auto& [qid, st] : statements)
        if (st->session == expired) cancel(*st);
    }
    // The expired session is gone, its open transaction with it.
    {
      // Taken only after `mu` is released. The cancelled statement may still be finishing under
      // `run` and may need `mu` to do so; holding both here could stop the two for good.
      std::lock_guard run_lock(expired->run);
      DuckResult r;
      duckdb_query(expired->conn, "ROLLBACK", &r.r);
      release_locks(*expired);
    }
    return Reply(failure("390112", "Your session has expired. Please login again."));
  }

  // Runs `st` on its session's connection: the envelope of its outcome.
  std::string run(Statement& st, const std::string& sql, const json::Value* bindings,
                  std::chrono::milliseconds wait) {
    // The order of the tests below is part of the behaviour: the session's own commands come
    // first, then transaction words, then blocks, then EXPLAIN, and whatever remains goes to
    // plain_statement.
    Session& s = *st.session;
    // A session runs other statements while one waits, as the server's does:
    // the wait holds nothing of the connection.
    if (wait.count() > 0) {
      std::unique_lock lock(st.mu);
      if (st.cv.wait_for(lock, wait, [&] { return st.cancelled; }))
        return failure_body("000604", "SQL execution canceled", "57014", st.query_id);
      // Statement::mu is let go before the session's run is taken. Otherwise an abort, which needs
      // the former, would have to wait for whatever else the session is running.
      lock.unlock();
      std::lock_guard run_lock(s.run);
      return result_of_wait(st, wait);
    }
    // Held to the end of the statement. The methods called from here on may use the connection and
    // the session's transaction fields without further locking, and must not take it again.
    std::lock_guard run_lock(s.run);
    const std::string use = use_target(sql);
    if (!use.empty()) return use_statement(st, use);
    static const std::regex kFormat(
        R"(^\s*ALTER\s+SESSION\s+SET\s+QUERY_RESULT_FORMAT\s*=\s*'?(JSON|ARROW)'?\s*;?\s*$)",
        std::regex::icase);
    static const std::regex kJsonOnly(R"(^\s*(SHOW|DESC|DESCRIBE)\b)", std::regex::icase);
    if (std::smatch fm; std::regex_match(sql, fm, kFormat)) {
      // The format changes before the answer is written, so this statement's own status row
      // already comes in the new one.
      s.result_format = upper(fm[1].str());
      DuckResult r;
      duckdb_query(s.conn, "SELECT 'Statement executed successfully.' AS \"status\"", &r.r);
      // Passing 24576, the id result_body gives to statements that are no query or row change,
      // also makes it keep the column name "status" in lower case.
      return result_body(st, r.r, 0, 24576);
    }
    static const std::regex kCurrentTransaction(
        R"(^\s*SELECT\s+CURRENT_TRANSACTION\s*\(\s*\)\s*;?\s*$)", std::regex::icase);
    if (std::regex_match(sql, kCurrentTransaction)) {
      // The id is answered as a text, and as NULL when no transaction is open. The alias gives the
      // column the name of the call itself.
      const std::string q =
          s.in_transaction
              ? fmt::format("SELECT '{}' AS \"CURRENT_TRANSACTION()\"", s.transaction_id)
              : "SELECT CAST(NULL AS VARCHAR) AS \"CURRENT_TRANSACTION()\"";
      DuckResult r;
      duckdb_query(s.conn, q.c_str(), &r.r);
      return result_body(st, r.r, 0);
    }
    static const std::regex kLockTimeout(
        R"(^\s*ALTER\s+SESSION\s+SET\s+LOCK_TIMEOUT\s*=\s*([0-9]{1,9})\s*;?\s*$)",
        std::regex::icase);
    if (std::smatch lm; std::regex_match(sql, lm, kLockTimeout)) {
      // The pattern allows nine digits at most, so the conversion cannot overflow. With 0 a
      // statement that finds its table locked fails at the first look instead of waiting.
      s.lock_timeout_secs = std::stoull(lm[1].str());
      return done_body(st);
    }
    static const std::regex kAutocommit(
        R"(^\s*ALTER\s+SESSION\s+SET\s+AUTOCOMMIT\s*=\s*(TRUE|FALSE)\s*;?\s*$)", std::regex::icase);
    if (std::smatch am; std::regex_match(sql, am, kAutocommit)) {
      // An ALTER, which commits what is open.
      if (s.in_transaction) {
        DuckResult r;
        duckdb_query(s.conn, "COMMIT", &r.r);
        end_transaction(s);
      }
      s.autocommit = upper(am[1].str()) == "TRUE";
      return done_body(st);
    }
    // Must be tested before starts_block: a plain BEGIN or BEGIN TRANSACTION fits both patterns,
    // and only here is it recognized as opening a transaction.
    if (const TxWord word = tx_word(sql); word != TxWord::none)
      return transaction_word(st, word, nullptr).body;
    if (starts_block(sql)) return script_block(st, sql);
    st.json_only = std::regex_search(sql, kJsonOnly);
    if (upper(sql.substr(0, kExplainJson.size())) == kExplainJson)
      return explain_statement(st, sql.substr(kExplainJson.size()));
    return plain_statement(st, sql, bindings).body;
  }

  // What a statement run inside a block gives back. `body` is a finished envelope in either case;
  // `ok` lets script_block decide whether to go on without reading the JSON.
  struct Outcome {
    bool ok = false;
    std::string body;
  };

  // A statement that is neither a transaction's word nor a block: DDL
  // commits the open transaction first and runs as a transaction of its own.
  Outcome plain_statement(Statement& st, const std::string& sql, const json::Value* bindings) {
    Session& s = *st.session;
    static const std::regex kDdl(R"(^\s*(CREATE|ALTER|DROP|UNDROP|COMMENT|GRANT|REVOKE)\b)",
                                 std::regex::icase);
    // Ending the transaction also gives up its table locks and its list of statements, so a later
    // ROLLBACK cannot undo anything that came before the DDL.
    if (s.in_transaction && std::regex_search(sql, kDdl)) {
      DuckResult r;
      duckdb_query(s.conn, "COMMIT", &r.r);
      end_transaction(s);
    }
    static const std::regex kDml(R"(^\s*(INSERT|UPDATE|DELETE|MERGE|TRUNCATE)\b)",
                                 std::regex::icase);
    // The transaction begun here stays open after the statement. It ends with the client's COMMIT
    // or ROLLBACK, with a DDL statement, or when AUTOCOMMIT is set again.
    if (!s.autocommit && !s.in_transaction && std::regex_search(sql, kDml)) {
      DuckResult r;
      if (duckdb_query(s.conn, "BEGIN TRANSACTION", &r.r) == DuckDBSuccess) {
        s.in_transaction = true;
        s.transaction_id = next_transaction++;
        s.done.clear();
      }
    }
    // A refusal from the catalog returns before the statement itself runs, so there is nothing to
    // undo and an open transaction goes on with what it had.
    const CatalogRewrite catalog = rewrite_catalog(s.conn, sql, s.database, s.schema, switches());
    if (catalog.failure)
      return {false, failure_body(catalog.failure->code, catalog.failure->message,
                                  catalog.failure->sql_state, st.query_id)};
    bool waited = false;
    if (auto refused = wait_for_table(st, sql, waited)) {
      // The statement did not run; the transaction goes on without it.
      return {false, std::move(*refused)};
    }
    // What the holder committed while this one waited is read afresh: DuckDB
    // would refuse the write as a conflict with the older snapshot.
    if (waited && s.in_transaction) redo_transaction(s);
    // A block runs several statements through the same Statement. Without this reset a failed one
    // would find the entry of the one before it and be taken for a success.
    st.ran.reset();
    Outcome out;
    out.body = run_rewritten(st, catalog, sql, bindings);
    out.ok = st.ran.has_value();
    follow_transaction(s, st);
    return out;
  }

  // `malformed` is a text that starts with COMMIT, ROLLBACK or START but does not fit: "COMMIT
  // NOW" is refused instead of being handed to DuckDB. `none` covers everything else, including a
  // BEGIN that opens a block.
  enum class TxWord { none, begin, commit, rollback, malformed };

  // BEGIN [WORK | TRANSACTION] [NAME n], START TRANSACTION [NAME n], COMMIT
  // [WORK], ROLLBACK [WORK]. A BEGIN followed by anything else opens a block.
  static TxWord tx_word(const std::string& sql) {
    static const std::regex kBegin(
        R"(^\s*(BEGIN(\s+(WORK|TRANSACTION))?|START\s+TRANSACTION)(\s+NAME\s+("[^"]+"|[A-Za-z_][A-Za-z0-9_$]*))?\s*;?\s*$)",
        std::regex::icase);
    static const std::regex kEnd(R"(^\s*(COMMIT|ROLLBACK)(\s+WORK)?\s*;?\s*$)", std::regex::icase);
    static const std::regex kEndWord(R"(^\s*(COMMIT|ROLLBACK|START)\b)", std::regex::icase);
    // "BEGIN WORK;" matches as a whole and is `begin`, while "BEGIN SELECT 1; END" does not, falls
    // through to `none` and is then picked up by starts_block.
    if (std::regex_match(sql, kBegin)) return TxWord::begin;
    std::smatch m;
    if (std::regex_match(sql, m, kEnd))
      return upper(m[1].str()) == "COMMIT" ? TxWord::commit : TxWord::rollback;
    if (std::regex_search(sql, kEndWord)) return TxWord::malformed;
    return TxWord::none;
  }

  static bool starts_block(const std::string& sql) {
    static const std::regex kBlock(R"(^\s*(BEGIN|DECLARE|EXECUTE\s+IMMEDIATE)\b)",
                                   std::regex::icase);
    return std::regex_search(sql, kBlock);
  }

  // The transaction a block began, which only the block may end.
  struct BlockScope {
    // Set by a BEGIN inside the block and cleared by its COMMIT or ROLLBACK. A DDL statement
    // commits without touching it, so it has to be read together with Session::in_transaction.
    bool began = false;
  };

  // Only the fake's side of the end: the caller has already sent COMMIT or ROLLBACK to DuckDB.
  // That order matters, since releasing the locks lets a waiting statement run, and it must find
  // the holder's changes committed.
  void end_transaction(Session& s) {
    s.in_transaction = false;
    s.transaction_id = 0;
    s.done.clear();
    release_locks(s);
  }

  // Takes `mu` itself, so the caller must not hold it. Nobody is notified, because waiting
  // statements look at the table again by themselves every few milliseconds.
  void release_locks(const Session& s) {
    std::lock_guard lock(mu);
    std::erase_if(table_locks, [&](const auto& held) { return held.second.holder == &s; });
  }

  // The table an UPDATE, DELETE, MERGE or TRUNCATE writes, qualified and in
  // upper case as Snowflake resolves it; empty for any other statement.
  static std::string locked_table(const Session& s, const std::string& sql) {
    static const std::regex kWrite(
        R"re(^\s*(?:UPDATE|DELETE\s+FROM|MERGE\s+INTO|TRUNCATE\s+(?:TABLE\s+)?(?:IF\s+EXISTS\s+)?))re"
        R"re(\s*((?:"[^"]+"|[A-Za-z_][A-Za-z0-9_$]*)(?:\s*\.\s*(?:"[^"]+"|[A-Za-z_][A-Za-z0-9_$]*)){0,2}))re",
        std::regex::icase);
    std::smatch m;
    // INSERT is not in the pattern, so it gives an empty name and wait_for_table lets it run at
    // once.
    if (!std::regex_search(sql, m, kWrite)) return {};
    static const std::regex kPart(R"re("([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))re");
    std::vector<std::string> parts;
    const std::string name = m[1].str();
    // Quoted parts keep their case and bare ones are folded to upper case, so orders and "ORDERS"
    // lead to the same lock while "orders" is another table.
    for (auto it = std::sregex_iterator(name.begin(), name.end(), kPart);
         it != std::sregex_iterator(); ++it)
      parts.push_back((*it)[1].matched ? (*it)[1].str() : upper((*it)[2].str()));
    // Missing parts go in at the front, so the schema has to come before the database. In database
    // DB and schema PUBLIC, `orders` grows from ORDERS to PUBLIC.ORDERS to DB.PUBLIC.ORDERS.
    if (parts.size() < 2) parts.insert(parts.begin(), s.schema);
    if (parts.size() < 3) parts.insert(parts.begin(), s.database);
    return parts[0] + "." + parts[1] + "." + parts[2];
  }

  // Snowflake's UPDATE, DELETE, MERGE and TRUNCATE lock their table until
  // their transaction ends, and one of another transaction waits for it:
  // until the holder ends, LOCK_TIMEOUT passes (000625) or an abort-request
  // comes (000604). INSERTs and other tables go at once. Empty when the
  // statement may run; `waited` says whether it had to.
  std::optional<std::string> wait_for_table(Statement& st, const std::string& sql, bool& waited) {
    Session& s = *st.session;
    waited = false;
    const std::string table = locked_table(s, sql);
    if (table.empty()) return std::nullopt;
    // Fixed once at the start, so the limit covers the whole wait, even if the lock passes from
    // one holder to another meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s.lock_timeout_secs);
    for (;;) {
      {
        std::lock_guard lock(mu);
        auto it = table_locks.find(table);
        // Looking and taking happen under one hold of `mu`, so two waiting transactions cannot
        // both get a freed table. A transaction's own lock does not stop it. A statement outside a
        // transaction waits like the others but records no lock of its own.
        if (it == table_locks.end() || it->second.holder == &s) {
          if (s.in_transaction) table_locks[table] = {&s, st.query_id, s.transaction_id};
          return std::nullopt;
        }
        // Comes after the test above, so a table that is free at the last moment is still taken
        // rather than reported as timed out.
        if (std::chrono::steady_clock::now() >= until) {
          // The message names the bare table, so DB.PUBLIC.LOCK_A is cut after its last dot to
          // LOCK_A.
          const std::string short_name = table.substr(table.rfind('.') + 1);
          return failure_body(
              "000625",
              fmt::format("Statement '{}' has locked table '{}' in transaction {} and this lock "
                          "has not yet been released.\nYour statement '{}' was aborted because "
                          "it waited for this lock longer than the LOCK_TIMEOUT of {} seconds.",
                          it->second.query_id, short_name, it->second.transaction, st.query_id,
                          s.lock_timeout_secs),
              "57014", st.query_id);
        }
      }
      {
        // `mu` is not held here, or the holder could never release its lock. Sleeping on the
        // statement's own condition lets an abort end the wait at once, while a released lock is
        // noticed within about 10 milliseconds.
        std::unique_lock lock(st.mu);
        if (st.cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return st.cancelled; }))
          return failure_body("000604", "SQL execution canceled", "57014", st.query_id);
      }
      waited = true;
    }
  }

  // The status row comes from a real query, so that result_body can build the envelope for it like
  // any other. The caller holds the session's run.
  std::string done_body(Statement& st) {
    DuckResult r;
    duckdb_query(st.session->conn, "SELECT 'Statement executed successfully.' AS \"status\"", &r.r);
    return result_body(st, r.r, 0);
  }

  // A BEGIN inside the open transaction is ignored, and a COMMIT or ROLLBACK
  // with none open does nothing, as Snowflake's do. Inside a block, the
  // transaction open when the block began is out of its reach.
  Outcome transaction_word(Statement& st, TxWord word, BlockScope* scope) {
    Session& s = *st.session;
    if (word == TxWord::malformed)
      return {false, failure_body("001003",
                                  "SQL compilation error:\nsyntax error line 1 at position 0 "
                                  "unexpected end of transaction statement.",
                                  "42000", st.query_id)};
    // True when a block meets a transaction it did not begin. Outside a block `scope` is null and
    // this is false, so an ordinary COMMIT reaches the open transaction.
    const bool outer = scope && s.in_transaction && !scope->began;
    if (word == TxWord::begin) {
      if (outer)
        return {false, failure_body("001003",
                                    "SQL compilation error:\nthe fake Snowflake has no scoped "
                                    "transaction inside a transaction begun outside the block",
                                    "0A000", st.query_id)};
      // With a transaction already open this whole branch is skipped and the BEGIN merely
      // succeeds: its id, its list of statements and its locks stay as they were.
      if (!s.in_transaction) {
        DuckResult r;
        if (duckdb_query(s.conn, "BEGIN TRANSACTION", &r.r) != DuckDBSuccess)
          return {false,
                  failure_body("000603", "SQL execution internal error", "XX000", st.query_id)};
        s.in_transaction = true;
        s.transaction_id = next_transaction++;
        s.done.clear();
        if (scope) scope->began = true;
      }
      return {true, done_body(st)};
    }
    if (outer) return {false, failure_body(kOtherScopeCode, kOtherScope, "0A000", st.query_id)};
    if (s.in_transaction) {
      DuckResult r;
      const bool ok = duckdb_query(s.conn, word == TxWord::commit ? "COMMIT" : "ROLLBACK", &r.r) ==
                      DuckDBSuccess;
      // Done whether or not DuckDB accepted the word. A COMMIT that fails leaves no transaction to
      // go on with, so the session must not believe it still has one.
      end_transaction(s);
      if (scope) scope->began = false;
      if (!ok) {
        const char* why = duckdb_result_error(&r.r);
        return {false, failure_body("000603", why ? why : "SQL execution internal error", "XX000",
                                    st.query_id)};
      }
    }
    return {true, done_body(st)};
  }

  // An anonymous Snowflake Scripting block, BEGIN ... END or EXECUTE
  // IMMEDIATE $$ BEGIN ... END $$, of plain statements: its BEGIN is no
  // transaction's. A transaction it begins ends inside it, or is rolled back
  // and the block fails, as Snowflake's stored procedures do.
  std::string script_block(Statement& st, const std::string& sql) {
    // First checks the whole block and then runs its statements one by one. As a result a block
    // the fake does not take is refused before any part of it has had an effect.
    Session& s = *st.session;
    static const std::regex kImmediate(R"(^\s*EXECUTE\s+IMMEDIATE\s+\$\$([\s\S]*)\$\$\s*;?\s*$)",
                                       std::regex::icase);
    // The body is matched greedily, so the END that closes it is the last one in the text; an END
    // of a CASE expression within a statement stays in the body.
    static const std::regex kBody(R"(^\s*BEGIN\b([\s\S]*)\bEND\s*;?\s*$)", std::regex::icase);
    std::smatch m;
    std::string text = sql;
    if (std::regex_match(sql, m, kImmediate)) text = m[1].str();
    std::vector<std::string> statements;
    if (std::smatch b; std::regex_match(text, b, kBody)) statements = split_block(b[1].str());
    // Having no statements has two causes: a text that is no BEGIN ... END at all, which is
    // refused, and an empty block, which matches the pattern and is let through as doing nothing.
    bool nested = statements.empty() && !std::regex_match(text, m, kBody);
    for (const std::string& one : statements)
      if (tx_word(one) == TxWord::none && starts_block(one)) nested = true;
    if (nested)
      return failure_body("001003",
                          "SQL compilation error:\nthe fake Snowflake takes a block of plain "
                          "statements only, without DECLARE, nested blocks or EXECUTE IMMEDIATE "
                          "of anything else",
                          "42000", st.query_id);
    BlockScope scope;
    for (const std::string& one : statements) {
      const TxWord word = tx_word(one);
      Outcome out = word != TxWord::none ? transaction_word(st, word, &scope)
                                         : plain_statement(st, one, nullptr);
      // The first failure ends the block and becomes its answer. Only a transaction the block
      // began itself is rolled back; what earlier statements did outside one stays.
      if (!out.ok) {
        leave_block(s, scope);
        return out.body;
      }
    }
    // All statements succeeded but the block's own transaction is still open, so the block fails
    // after all and that transaction's work is undone.
    if (scope.began && s.in_transaction) {
      leave_block(s, scope);
      return failure_body(kOtherScopeCode, kOtherScope, "0A000", st.query_id);
    }
    DuckResult r;
    duckdb_query(s.conn, "SELECT CAST(NULL AS VARCHAR) AS \"anonymous block\"", &r.r);
    return result_body(st, r.r, 0);
  }

  // Does nothing unless the block began a transaction that is still open. This keeps a failing
  // block from rolling back the transaction its caller had open.
  void leave_block(Session& s, const BlockScope& scope) {
    if (!scope.began || !s.in_transaction) return;
    DuckResult r;
    duckdb_query(s.conn, "ROLLBACK", &r.r);
    end_transaction(s);
  }

  // The statements of a block's body, cut at semicolons outside quotes.
  static std::vector<std::string> split_block(const std::string& body) {
    std::vector<std::string> out;
    std::string cur;
    // Holds the quote character now open, or 0. A doubled quote closes and opens again at once, so
    // 'it''s; fine' stays in one piece without special handling.
    char quote = 0;
    for (const char c : body) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ';') {
        // Pieces of white space only are dropped, so "A; ; B" gives two statements. The same test
        // after the loop picks up a last statement without a semicolon.
        if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
        cur.clear();
        continue;
      }
      cur += c;
    }
    if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
    return out;
  }

  // After a statement on `s` inside the open transaction: what it has done,
  // or after a failure, the transaction as it was before it.
  void follow_transaction(Session& s, Statement& st) {
    // Outside a transaction neither branch applies, since DuckDB has then committed or undone the
    // statement by itself.
    if (s.in_transaction && st.ran) {
      s.done.push_back(std::move(*st.ran));
    } else if (s.in_transaction) {
      redo_transaction(s);
    }
  }

  // Rolls back and plays the listed statements again on a new DuckDB transaction. The session's
  // transaction id and table locks are left alone, so to the client and to other sessions it is
  // still the same transaction. It also serves after a wait for a lock, to get a snapshot that
  // includes what the holder committed.
  void redo_transaction(Session& s) {
    DuckResult undo;
    duckdb_query(s.conn, "ROLLBACK", &undo.r);
    DuckResult begin;
    bool ok = duckdb_query(s.conn, "BEGIN TRANSACTION", &begin.r) == DuckDBSuccess;
    for (const Session::Done& d : s.done) {
      if (!ok) break;
      duckdb_prepared_statement stmt = nullptr;
      ok = duckdb_prepare(s.conn, d.duck_sql.c_str(), &stmt) == DuckDBSuccess;
      for (const auto& b : d.binds) {
        duckdb_state bound = DuckDBError;
        // The && chain keeps a failed prepare from being bound or executed, and one failed bind
        // stops the rest. The prepared statement is destroyed in any case, as a failed one still
        // owns its error.
        ok = ok && bind_value(stmt, b.index, b.type, b.value, bound) && bound == DuckDBSuccess;
      }
      DuckResult r;
      ok = ok && duckdb_execute_prepared(stmt, &r.r) == DuckDBSuccess;
      duckdb_destroy_prepare(&stmt);
      if (ok && d.creates_table) note_created_table(s.conn, d.original, s.database, s.schema);
    }
    // On success the list is kept as it is, ready for the next failure. Otherwise the session is
    // left with no transaction and its locks are released, so other sessions do not wait for one
    // that is gone.
    if (ok) return;
    // What ran before cannot be had again: the transaction is gone, as a
    // lost one is.
    DuckResult gone;
    duckdb_query(s.conn, "ROLLBACK", &gone.r);
    end_transaction(s);
  }

  CatalogSwitches switches() const {
    // Filled by position, so the order must follow the members of CatalogSwitches. The first two
    // are both bool, and swapping them would compile without a word.
    return {config.columns_without_datetime_precision, config.refuse_get_ddl, config.refused_views};
  }

  std::string run_rewritten(Statement& st, const CatalogRewrite& catalog,
                            const std::string& original, const json::Value* bindings) {
    // Prepares, binds and executes one statement and turns the outcome into an envelope. `st.ran`
    // is set only where DuckDB executed it, which is how plain_statement learns of success; a
    // return before that point leaves it empty.
    Session& s = *st.session;
    // DuckDB counts a MERGE's rows as one number; Snowflake answers one count
    // per action, so the fake asks for each row's action and counts them.
    static const std::regex kMerge(R"(^\s*MERGE\s+INTO\b)", std::regex::icase);
    const bool merge = std::regex_search(catalog.sql, kMerge);
    std::string sql = catalog.sql;
    if (merge) {
      // The added clause has to stand inside the statement, so trailing semicolons and white space
      // go first; otherwise it would follow the semicolon as a statement of its own.
      while (!sql.empty() &&
             (std::isspace(static_cast<unsigned char>(sql.back())) || sql.back() == ';'))
        sql.pop_back();
      sql += " RETURNING merge_action";
    }

    duckdb_extracted_statements extracted = nullptr;
    // Parsed only for the count. A text that does not parse counts as 0 and goes on to the prepare
    // below, which then reports the syntax error.
    const idx_t count = duckdb_extract_statements(s.conn, sql.c_str(), &extracted);
    duckdb_destroy_extracted(&extracted);
    if (count > 1)
      return failure_body(
          "000008",
          fmt::format("Actual statement count {} did not match the desired statement count 1.",
                      count),
          "0A000", st.query_id);

    duckdb_prepared_statement stmt = nullptr;
    if (duckdb_prepare(s.conn, sql.c_str(), &stmt) != DuckDBSuccess) {
      const char* why = duckdb_prepare_error(stmt);
      // Copied because the error text belongs to the prepared statement, which is destroyed on the
      // next line.
      std::string message = why ? why : "the statement failed";
      duckdb_destroy_prepare(&stmt);
      // Tried first, since a check on constant values can already fail while the statement is
      // being prepared, and the client must get the same code as when it fails during the run.
      if (auto raised = raised_failure(message))
        return failure_body(raised->first, raised->second, "22000", st.query_id);
      // A prepare failure's kind is in its text only.
      std::string_view code = "001003", state = "42000";
      if (message.starts_with("Catalog Error")) code = "002003", state = "42S02";
      if (message.starts_with("Binder Error")) code = "000904";
      if (message.starts_with("Conversion Error")) code = "100038", state = "22018";
      return failure_body(code, "SQL compilation error:\n" + message, state, st.query_id);
    }
    std::size_t bound = 0;
    std::vector<Session::Done::Bind> binds;
    if (bindings) {
      for (const json::Member& m : bindings->members()) {
        // The keys are the positions of the placeholders as text, counted from 1 just as DuckDB
        // counts its parameters.
        const idx_t index = static_cast<idx_t>(std::atoll(m.key.c_str()));
        const json::Value* type = m.value.is_object() ? m.value.find("type") : nullptr;
        const json::Value* value = m.value.is_object() ? m.value.find("value") : nullptr;
        const std::string t = type && type->is_string() ? upper(type->as_string()) : "";
        duckdb_state ok = DuckDBError;
        if (value && !value->is_null() && !value->is_string()) {
          duckdb_destroy_prepare(&stmt);
          return failure_body("001003",
                              "SQL compilation error:\nthe fake Snowflake cannot take "
                              "a binding value that is not a text",
                              "42000", st.query_id);
        }
        std::optional<std::string> text;
        if (value && !value->is_null()) text = value->as_string();
        if (bind_value(stmt, index, t, text, ok)) {
          // Kept with the position and type, so that redo_transaction can bind the same values
          // when the statement runs again.
          binds.push_back({index, t, std::move(text)});
        } else {
          duckdb_destroy_prepare(&stmt);
          return failure_body("001003",
                              fmt::format("SQL compilation error:\nthe fake Snowflake cannot take "
                                          "the binding type {}",
                                          t),
                              "42000", st.query_id);
        }
        if (ok != DuckDBSuccess) {
          duckdb_destroy_prepare(&stmt);
          return failure_body(
              "001003", fmt::format("SQL compilation error:\nBind variable {} not set.", m.key),
              "42000", st.query_id);
        }
        ++bound;
      }
    }
    // Two placeholders with one binding leave bound at 1 and are refused with "Bind variable 2 not
    // set.", before anything runs.
    if (bound < duckdb_nparams(stmt)) {
      duckdb_destroy_prepare(&stmt);
      return failure_body(
          "001003", fmt::format("SQL compilation error:\nBind variable {} not set.", bound + 1),
          "42000", st.query_id);
    }
    DuckResult r;
    const bool ok = duckdb_execute_prepared(stmt, &r.r) == DuckDBSuccess;
    duckdb_destroy_prepare(&stmt);
    st.duck_sql = sql;
    // Set before the answer is built, and holds the text with the MERGE clause in it, so a replay
    // runs exactly what ran here.
    if (ok) st.ran = Session::Done{sql, std::move(binds), original, catalog.creates_table};
    if (!ok) {
      auto [code, state] = code_of(duckdb_result_error_type(&r.r));
      const char* why = duckdb_result_error(&r.r);
      if (auto raised = raised_failure(why ? why : ""))
        return failure_body(raised->first, raised->second, "22000", st.query_id);
      // The catalog's own refusals, raised inside DuckDB.
      if (const std::string_view text = why ? why : "";
          text.find("does not exist or not authorized") != std::string_view::npos) {
        // Cuts whatever DuckDB put in front of the catalog's message, so the client reads it from
        // "SQL compilation error:" on.
        const std::size_t at = text.find("SQL compilation error:");
        return failure_body("002003", std::string(text.substr(at == text.npos ? 0 : at)), "02000",
                            st.query_id);
      }
      std::string message =
          code == "000604" ? "SQL execution canceled"
                           : std::string(code == "002003" || code == "001003" || code == "000904"
                                             ? "SQL compilation error:\n"
                                             : "") +
                                 (why ? why : "the statement failed");
      return failure_body(code, message, state, st.query_id);
    }
    if (catalog.creates_table) note_created_table(s.conn, original, s.database, s.schema);
    if (merge) return merge_counts(st, r.r, original, bound);
    // A SHOW passes 24576 so that its column names keep their lower case; 0 lets result_body
    // choose the id by the kind of statement.
    return result_body(st, r.r, bound, catalog.show ? 24576 : 0);
  }

  // A MERGE's answer: a count for each kind of action its clauses name, in
  // Snowflake's order and words.
  std::string merge_counts(Statement& st, duckdb_result& actions, const std::string& original,
                           std::size_t bound) {
    // The changed MERGE returns one row per affected row with the action's name in its only
    // column. Three rows INSERT, UPDATE, INSERT count up to 2 inserted and 1 updated.
    std::map<std::string, std::uint64_t> counted;
    for (idx_t row = 0; row < duckdb_row_count(&actions); ++row) {
      char* v = duckdb_value_varchar(&actions, 0, row);
      ++counted[upper(v ? v : "")];
      duckdb_free(v);
    }
    std::string select;
    for (const char* action : {"INSERT", "UPDATE", "DELETE"}) {
      // Which counts appear depends on the clauses the client wrote, not on what happened: a MERGE
      // with an UPDATE clause that matched no row still answers 0 updated, because looking up a
      // missing key in the map creates a zero.
      const std::regex clause(std::string(R"(\bTHEN\s+)") + action + R"(\b)", std::regex::icase);
      if (!std::regex_search(original, clause)) continue;
      const std::string_view done = action[0] == 'I'   ? "inserted"
                                    : action[0] == 'U' ? "updated"
                                                       : "deleted";
      select += fmt::format("{}CAST({} AS BIGINT) AS \"number of rows {}\"",
                            select.empty() ? "SELECT " : ", ", counted[action], done);
    }
    if (select.empty()) select = "SELECT CAST(0 AS BIGINT) AS \"number of rows inserted\"";
    DuckResult r;
    duckdb_query(st.session->conn, select.c_str(), &r.r);
    // A type id other than 0 keeps result_body from taking this helper SELECT for the statement's
    // kind, and keeps the column names in lower case.
    return result_body(st, r.r, bound, kMergeType);
  }

  // USE DATABASE / SCHEMA / WAREHOUSE / ROLE: the words DuckDB has not.
  static std::string use_target(const std::string& sql) {
    static const std::regex kUse(R"(^\s*USE\s+(DATABASE|SCHEMA|WAREHOUSE|ROLE)\s+(\S+?)\s*;?\s*$)",
                                 std::regex::icase);
    std::smatch m;
    if (!std::regex_match(sql, m, kUse)) return {};
    // Gives the kind and the name with one space between them, which use_statement splits again.
    // "use role sysadmin;" becomes "ROLE sysadmin": the name is matched as short as possible, so
    // the semicolon stays out.
    return upper(m[1].str()) + " " + m[2].str();
  }

  // `"Sales"` keeps its case and loses its quotes, while a bare name is folded to upper case.
  static std::string unquote_name(std::string name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
      return name.substr(1, name.size() - 2);
    return upper(name);
  }

  std::string use_statement(Statement& st, const std::string& use) {
    Session& s = *st.session;
    const std::size_t sp = use.find(' ');
    const std::string what = use.substr(0, sp);
    const std::string name = unquote_name(use.substr(sp + 1));
    if (what == "WAREHOUSE") {
      s.warehouse = name;
    } else if (what == "ROLE") {
      if (name != "PUBLIC" && name != "SYSADMIN")
        return failure_body("002003",
                            fmt::format("SQL compilation error:\nRole '{}' does not exist or not "
                                        "authorized.",
                                        name),
                            "02000", st.query_id);
      s.role = name;
    } else {
      // Changing the database also moves to its PUBLIC schema; changing the schema stays in the
      // current database.
      const std::string target = what == "DATABASE"
                                     ? fmt::format("\"{}\".\"PUBLIC\"", name)
                                     : fmt::format("\"{}\".\"{}\"", s.database, name);
      DuckResult r;
      // DuckDB itself decides whether the target exists. The session's fields are changed only
      // after it agreed, so a refused USE leaves both sides where they were.
      if (duckdb_query(s.conn, ("USE " + target).c_str(), &r.r) != DuckDBSuccess)
        return failure_body("002003",
                            fmt::format("SQL compilation error:\n{} '{}' does not exist or not "
                                        "authorized.",
                                        what == "DATABASE" ? "Database" : "Schema", name),
                            "02000", st.query_id);
      if (what == "DATABASE") {
        s.database = name;
        s.schema = "PUBLIC";
      } else {
        s.schema = name;
      }
    }
    // The role and warehouse are literals inside the macros, so CURRENT_ROLE() would go on giving
    // the old one without this.
    install_macros(s);
    DuckResult r;
    duckdb_query(s.conn, "SELECT 'Statement executed successfully.' AS \"status\"", &r.r);
    return result_body(st, r.r, 0, 24576);
  }

  // DuckDB's JSON plan of the statement in Snowflake's shape: every operator
  // an operation with an id, its parent's id in "parentOperators" and the
  // table it scans in "objects", so the plan comes from a real planner.
  std::string explain_statement(Statement& st, const std::string& inner) {
    DuckResult plan;
    const std::string ask = "EXPLAIN (FORMAT JSON) " + inner;
    if (duckdb_query(st.session->conn, ask.c_str(), &plan.r) != DuckDBSuccess) {
      const char* why = duckdb_result_error(&plan.r);
      return failure_body("001003", std::string("SQL compilation error:\n") + (why ? why : ""),
                          "42000", st.query_id);
    }
    std::string tree_text;
    // DuckDB answers EXPLAIN with a key and a text; the plan is in the second column of the first
    // row. If it is missing or does not parse, the answer has an empty list of operations.
    if (duckdb_row_count(&plan.r) > 0 && duckdb_column_count(&plan.r) > 1) {
      char* v = duckdb_value_varchar(&plan.r, 1, 0);
      if (v) tree_text = v;
      duckdb_free(v);
    }
    auto tree = json::parse(tree_text);
    std::string ops;
    json::Writer w(ops);
    w.begin_array();
    std::int64_t next = 0;
    const std::function<void(const json::Value&, std::optional<std::int64_t>)> walk =
        [&](const json::Value& node, std::optional<std::int64_t> parent) {
          if (!node.is_object()) return;
          // Numbers are given on the way down, before the children are visited: the root is 0, its
          // first child 1, that child's own child 2. A parent therefore always has a lower id than
          // its children, and the root alone has no "parentOperators".
          const std::int64_t id = next++;
          w.begin_object().member_i64("id", id);
          const json::Value* name = node.find("name");
          w.member("operation", name && name->is_string() ? name->as_string() : "Operation");
          const json::Value* extra = node.find("extra_info");
          const json::Value* table = extra && extra->is_object() ? extra->find("Table") : nullptr;
          if (table && table->is_string())
            w.key("objects").begin_array().string(table->as_string()).end_array();
          if (parent) w.key("parentOperators").begin_array().int64(*parent).end_array();
          w.end_object();
          if (const json::Value* children = node.find("children"); children && children->is_array())
            for (const json::Value& c : children->items()) walk(c, id);
        };
    if (tree && tree->is_array())
      for (const json::Value& root : tree->items()) walk(root, std::nullopt);
    w.end_array();
    // `ops` is an array already and is put inside another, so "Operations" is a list holding one
    // list of operators.
    const std::string document = fmt::format(
        R"({{"GlobalStats":{{"partitionsTotal":0,"partitionsAssigned":0,"bytesAssigned":0}},"Operations":[{}]}})",
        ops);
    // The document goes through DuckDB once more as a text literal, so that result_body can wrap
    // it. Quotes, as in a filter on a text, have to be doubled for that.
    std::string literal = "'";
    for (char c : document) {
      if (c == '\'') literal += '\'';
      literal += c;
    }
    literal += "'";
    DuckResult r;
    const std::string select = "SELECT " + literal + " AS \"content\"";
    duckdb_query(st.session->conn, select.c_str(), &r.r);
    return result_body(st, r.r, 0);
  }

  std::string result_of_wait(Statement& st, std::chrono::milliseconds wait) {
    DuckResult r;
    // Whole seconds only: a wait of 1500 milliseconds is reported as 1.
    const std::string sql = fmt::format("SELECT 'waited {} seconds' AS \"SYSTEM$WAIT({})\"",
                                        wait.count() / 1000, wait.count() / 1000);
    duckdb_query(st.session->conn, sql.c_str(), &r.r);
    return result_body(st, r.r, 0);
  }

  // Per result column: whether it is a TIMESTAMP_TZ column of a table the
  // statement reads (DuckDB has one zoned timestamp for Snowflake's _TZ and _LTZ).
  std::vector<bool> zoned_columns(const Statement& st, duckdb_result& r) {
    const idx_t cols = duckdb_column_count(&r);
    std::vector<bool> out(cols, false);
    bool any = false;
    // Most results have no zoned timestamp, and this spares them the extra questions to DuckDB
    // below.
    for (idx_t c = 0; c < cols; ++c) any |= duckdb_column_type(&r, c) == DUCKDB_TYPE_TIMESTAMP_TZ;
    if (!any || st.duck_sql.empty()) return out;
    duckdb_value names = duckdb_get_table_names(st.session->conn, st.duck_sql.c_str(), false);
    if (!names) return out;
    std::string list;
    const idx_t n = duckdb_get_list_size(names);
    for (idx_t i = 0; i < n; ++i) {
      duckdb_value entry = duckdb_get_list_child(names, i);
      char* text = duckdb_get_varchar(entry);
      std::string quoted = "'";
      for (const char* p = text; p && *p; ++p) quoted += *p == '\'' ? std::string("''") : std::string(1, *p);
      list += (list.empty() ? "" : ", ") + quoted + "'";
      duckdb_free(text);
      duckdb_destroy_value(&entry);
    }
    duckdb_destroy_value(&names);
    // Without a table the condition would read IN (), which does not parse, so every column keeps
    // the default.
    if (list.empty()) return out;
    DuckResult z;
    const std::string ask = "SELECT DISTINCT lower(col) FROM SF_FAKE.main.zoned_columns WHERE lower(tbl) IN (" +
                            lower_text(list) + ")";
    if (duckdb_query(st.session->conn, ask.c_str(), &z.r) != DuckDBSuccess) return out;
    std::set<std::string> zoned;
    for (idx_t i = 0; i < duckdb_row_count(&z.r); ++i) {
      char* v = duckdb_value_varchar(&z.r, 0, i);
      if (v) zoned.insert(v);
      duckdb_free(v);
    }
    // Matched by the name of the result column without regard to case, not by where its value came
    // from. If any step above fails, the columns simply count as TIMESTAMP_LTZ.
    for (idx_t c = 0; c < cols; ++c)
      out[c] = duckdb_column_type(&r, c) == DUCKDB_TYPE_TIMESTAMP_TZ &&
               zoned.contains(lower_text(duckdb_column_name(&r, c)));
    return out;
  }

  static std::string lower_text(std::string v) {
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return v;
  }

  // The envelope of a finished statement: rowtype and a JSON rowset.
  std::string result_body(Statement& st, duckdb_result& r, std::size_t binds,
                          std::int64_t type_id = 0) {
    // Looks at the result twice: first for dates the server could not hold, then to write it. The
    // caller holds the session's run, since the result belongs to its connection and the session's
    // names go into the answer.
    const Session& s = *st.session;
    const idx_t cols = duckdb_column_count(&r);
    const idx_t rows = duckdb_row_count(&r);
    // Snowflake holds no date or timestamp outside the years 1 to 9999; the
    // writes the fake checks refuse one, and one made otherwise (CREATE TABLE
    // ... AS SELECT, a computed value) fails here rather than be sent as a
    // value the server never sends.
    for (idx_t c = 0; c < cols; ++c) {
      const duckdb_type t = duckdb_column_type(&r, c);
      if (t != DUCKDB_TYPE_DATE && t != DUCKDB_TYPE_TIMESTAMP && t != DUCKDB_TYPE_TIMESTAMP_TZ)
        continue;
      for (idx_t row = 0; row < rows; ++row) {
        // Must come first, because the raw column data behind a NULL has no meaning and could look
        // like a date out of range.
        if (duckdb_value_is_null(&r, c, row)) continue;
        const bool outside =
            t == DUCKDB_TYPE_DATE
                ? !in_calendar_days(
                      static_cast<const std::int32_t*>(duckdb_column_data(&r, c))[row])
                : !in_calendar_micros(
                      static_cast<const std::int64_t*>(duckdb_column_data(&r, c))[row]);
        if (!outside) continue;
        char* text = duckdb_value_varchar(&r, c, row);
        const std::string value = text ? text : "";
        duckdb_free(text);
        return t == DUCKDB_TYPE_DATE
                   ? failure_body("100040", "Date '" + value + "'" + kNotRecognized, "22007",
                                  st.query_id)
                   : failure_body("100035", "Timestamp '" + value + "'" + kNotRecognized, "22007",
                                  st.query_id);
      }
    }
    const duckdb_statement_type stype = duckdb_result_statement_type(r);
    // 0 asks for the id to be derived from the kind of statement; callers that answer with a
    // helper SELECT pass their own.
    if (type_id == 0) {
      switch (stype) {
        case DUCKDB_STATEMENT_TYPE_SELECT:
          type_id = 4096;
          break;
        case DUCKDB_STATEMENT_TYPE_INSERT:
          type_id = 12544;
          break;
        case DUCKDB_STATEMENT_TYPE_UPDATE:
          type_id = 12800;
          break;
        case DUCKDB_STATEMENT_TYPE_DELETE:
          type_id = 13056;
          break;
        default:
          type_id = 24576;
      }
    }
    std::string out;
    json::Writer w(out);
    w.begin_object().key("parameters").begin_array().end_array();
    w.key("rowtype").begin_array();
    std::vector<duckdb_type> types;
    std::vector<std::string> names;
    std::vector<int> scales, precisions;
    // For a plain INSERT, UPDATE or DELETE DuckDB returns a single count, whose column is renamed
    // below to the words Snowflake uses.
    const bool changed = duckdb_result_return_type(r) == DUCKDB_RESULT_TYPE_CHANGED_ROWS;
    // Which DuckDB TIMESTAMPTZ columns are Snowflake's TIMESTAMP_TZ (the rest are _LTZ).
    const std::vector<bool> zoned = zoned_columns(st, r);
    // The value API reads neither zoned timestamps nor UUIDs: their columns
    // hold microseconds since the epoch and 128 bits.
    const auto micros_at = [&](idx_t c, idx_t row) {
      // Reads the column's memory directly, so callers have to test for NULL first, as both row
      // writers do.
      return static_cast<const std::int64_t*>(duckdb_column_data(&r, c))[row];
    };
    for (idx_t c = 0; c < cols; ++c) {
      duckdb_logical_type lt = duckdb_column_logical_type(&r, c);
      const duckdb_type t = duckdb_get_type_id(lt);
      types.push_back(t);
      std::string name = duckdb_column_name(&r, c);
      if (changed) {
        name = type_id == 12544   ? "number of rows inserted"
               : type_id == 12800 ? "number of rows updated"
               : type_id == 13056 ? "number of rows deleted"
                                  : "status";
      } else if (type_id != 24576 && type_id != kMergeType &&
                 st.text.find("\"" + name + "\"") == std::string::npos) {
        // A quoted name or alias keeps its case; the rest are Snowflake's upper case.
        name = upper(name);
      }
      names.push_back(name);
      scales.push_back(t == DUCKDB_TYPE_DECIMAL ? duckdb_decimal_scale(lt) : 0);
      // Only a DECIMAL has a width of its own; the others are given 38, the precision also told
      // for whole numbers.
      precisions.push_back(t == DUCKDB_TYPE_DECIMAL ? duckdb_decimal_width(lt) : 38);
      w.begin_object().member("name", name).member("database", s.database);
      w.member("schema", s.schema).member("table", "");
      switch (t) {
        case DUCKDB_TYPE_BOOLEAN:
          w.member("type", "boolean");
          break;
        case DUCKDB_TYPE_TINYINT:
        case DUCKDB_TYPE_SMALLINT:
        case DUCKDB_TYPE_INTEGER:
        case DUCKDB_TYPE_BIGINT:
        case DUCKDB_TYPE_HUGEINT:
        case DUCKDB_TYPE_UTINYINT:
        case DUCKDB_TYPE_USMALLINT:
        case DUCKDB_TYPE_UINTEGER:
        case DUCKDB_TYPE_UBIGINT:
          // All of DuckDB's integer widths are declared as NUMBER(38,0), so the client cannot tell
          // a SMALLINT from a BIGINT.
          w.member("type", "fixed").member_i64("precision", 38).member_i64("scale", 0);
          break;
        case DUCKDB_TYPE_DECIMAL:
          w.member("type", "fixed").member_i64("precision", duckdb_decimal_width(lt));
          w.member_i64("scale", duckdb_decimal_scale(lt));
          break;
        case DUCKDB_TYPE_FLOAT:
        case DUCKDB_TYPE_DOUBLE:
          w.member("type", "real");
          break;
        case DUCKDB_TYPE_DATE:
          w.member("type", "date");
          break;
        case DUCKDB_TYPE_TIME:
          // Declared with nine decimal places, though DuckDB holds microseconds here; epoch_text
          // adds three zeros to match.
          w.member("type", "time").member_i64("scale", 9);
          break;
        case DUCKDB_TYPE_TIMESTAMP:
          w.member("type", "timestamp_ntz").member_i64("scale", 9);
          break;
        case DUCKDB_TYPE_TIMESTAMP_TZ:
          w.member("type", zoned[c] ? "timestamp_tz" : "timestamp_ltz").member_i64("scale", 9);
          break;
        case DUCKDB_TYPE_BLOB:
          w.member("type", "binary").member_i64("length", 8388608);
          break;
        default: {
          // DuckDB's JSON type is a VARCHAR with an alias, so the alias alone tells a VARIANT from
          // a text. UUIDs also end up here and are declared as text.
          char* alias = duckdb_logical_type_get_alias(lt);
          const bool json_text = alias && std::string_view(alias) == "JSON";
          duckdb_free(alias);
          if (json_text)
            w.member("type", "variant").member_i64("length", 16777216);
          else
            w.member("type", "text").member_i64("length", 16777216);
        }
      }
      w.member("nullable", true).end_object();
      duckdb_destroy_logical_type(&lt);
    }
    w.end_array();
    // One row's JSON array, for the rowset or a chunk.
    const auto write_row = [&](json::Writer& w, idx_t row) {
      // Values are written as texts or null, whatever their type; the client converts them by the
      // rowtype above. The writer is a parameter so that the same code serves the inline rowset
      // and the chunks.
      w.begin_array();
      for (idx_t c = 0; c < cols; ++c) {
        if (duckdb_value_is_null(&r, c, row)) {
          w.null();
          continue;
        }
        switch (types[c]) {
          case DUCKDB_TYPE_BOOLEAN:
            w.string(duckdb_value_boolean(&r, c, row) ? "1" : "0");
            break;
          case DUCKDB_TYPE_FLOAT:
          case DUCKDB_TYPE_DOUBLE:
            w.string(real_text(duckdb_value_double(&r, c, row)));
            break;
          case DUCKDB_TYPE_DATE:
            w.string(std::to_string(duckdb_value_date(&r, c, row).days));
            break;
          case DUCKDB_TYPE_TIME:
            w.string(epoch_text(duckdb_value_time(&r, c, row).micros));
            break;
          case DUCKDB_TYPE_TIMESTAMP:
            w.string(epoch_text(duckdb_value_timestamp(&r, c, row).micros));
            break;
          case DUCKDB_TYPE_TIMESTAMP_TZ:
            // TIMESTAMP_TZ carries its offset as minutes + 1440; the fake keeps UTC.
            w.string(epoch_text(micros_at(c, row)) + (zoned[c] ? " 1440" : ""));
            break;
          case DUCKDB_TYPE_UUID:
            w.string(uuid_text(static_cast<const duckdb_hugeint*>(duckdb_column_data(&r, c))[row]));
            break;
          case DUCKDB_TYPE_BLOB: {
            duckdb_blob b = duckdb_value_blob(&r, c, row);
            std::string hex;
            for (idx_t i = 0; i < b.size; ++i)
              hex += fmt::format("{:02X}", static_cast<const unsigned char*>(b.data)[i]);
            // The blob is a copy that DuckDB allocated, so it is freed here once it has been
            // turned into hex.
            duckdb_free(b.data);
            w.string(hex);
            break;
          }
          default: {
            char* v = duckdb_value_varchar(&r, c, row);
            w.string(v ? v : "");
            duckdb_free(v);
          }
        }
      }
      w.end_array();
    };
    // Rows [first, last) as an Arrow stream in Snowflake's encodings.
    const auto arrow_of = [&](idx_t first, idx_t last) {
      using Kind = ArrowColumn::Kind;
      // Builds the columns one after another, since Arrow stores them that way, for the inline
      // rows or for one chunk.
      const std::size_t n = last - first;
      std::vector<ArrowColumn> out(cols);
      for (idx_t c = 0; c < cols; ++c) {
        ArrowColumn& a = out[c];
        a.name = names[c];
        a.scale = scales[c];
        a.precision = precisions[c];
        a.valid.resize(n);
        switch (types[c]) {
          case DUCKDB_TYPE_BOOLEAN:
            a.kind = Kind::boolean;
            break;
          case DUCKDB_TYPE_FLOAT:
          case DUCKDB_TYPE_DOUBLE:
            a.kind = Kind::float64;
            break;
          case DUCKDB_TYPE_DATE:
            a.kind = Kind::date32;
            break;
          case DUCKDB_TYPE_TIMESTAMP:
          case DUCKDB_TYPE_TIMESTAMP_TZ:
            a.kind = Kind::timestamp;
            a.zoned = zoned[c];
            break;
          case DUCKDB_TYPE_BLOB:
            a.kind = Kind::binary;
            break;
          case DUCKDB_TYPE_TINYINT:
          case DUCKDB_TYPE_SMALLINT:
          case DUCKDB_TYPE_INTEGER:
          case DUCKDB_TYPE_BIGINT:
          case DUCKDB_TYPE_HUGEINT:
          case DUCKDB_TYPE_UTINYINT:
          case DUCKDB_TYPE_USMALLINT:
          case DUCKDB_TYPE_UINTEGER:
          case DUCKDB_TYPE_UBIGINT:
          case DUCKDB_TYPE_DECIMAL:
          case DUCKDB_TYPE_TIME:
            // TIME travels as a plain whole number, counted in nanoseconds.
            a.kind = Kind::fixed;
            break;
          default:
            a.kind = Kind::utf8;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const idx_t row = first + i;
          const bool valid = !duckdb_value_is_null(&r, c, row);
          a.valid[i] = valid;
          // These stand in for a NULL. They are pushed all the same, so that the vectors keep one
          // entry per row and stay in step with `valid`.
          ArrowInt128 whole = 0;
          std::int32_t fraction = 0;
          std::string bytes;
          double real = 0;
          if (valid) {
            switch (types[c]) {
              case DUCKDB_TYPE_BOOLEAN:
                whole = duckdb_value_boolean(&r, c, row) ? 1 : 0;
                break;
              case DUCKDB_TYPE_FLOAT:
              case DUCKDB_TYPE_DOUBLE:
                real = duckdb_value_double(&r, c, row);
                break;
              case DUCKDB_TYPE_DATE:
                whole = duckdb_value_date(&r, c, row).days;
                break;
              case DUCKDB_TYPE_TIME:
                // Microseconds become nanoseconds in 128 bits: 10:11:12 is 36,672 seconds and is
                // sent as 36,672,000,000,000.
                whole = ArrowInt128(duckdb_value_time(&r, c, row).micros) * 1000;
                break;
              case DUCKDB_TYPE_TIMESTAMP:
              case DUCKDB_TYPE_TIMESTAMP_TZ: {
                const std::int64_t us = types[c] == DUCKDB_TYPE_TIMESTAMP_TZ
                                            ? micros_at(c, row)
                                            : duckdb_value_timestamp(&r, c, row).micros;
                std::int64_t secs = us / 1'000'000, rest = us % 1'000'000;
                // Division rounds toward zero, but the fraction must not be negative. A quarter of
                // a second before 1970 is -250,000 microseconds, first split into 0 and -250,000,
                // then corrected to second -1 with 750,000 left, sent as 750,000,000 nanoseconds.
                if (rest < 0) {
                  secs -= 1;
                  rest += 1'000'000;
                }
                whole = secs;
                fraction = static_cast<std::int32_t>(rest * 1000);
                break;
              }
              case DUCKDB_TYPE_BLOB: {
                duckdb_blob b = duckdb_value_blob(&r, c, row);
                bytes.assign(static_cast<const char*>(b.data), b.size);
                duckdb_free(b.data);
                break;
              }
              case DUCKDB_TYPE_UBIGINT:
                whole = duckdb_value_uint64(&r, c, row);
                break;
              case DUCKDB_TYPE_HUGEINT: {
                const duckdb_hugeint h = duckdb_value_hugeint(&r, c, row);
                // The upper half carries the sign and the lower is unsigned, so widening it fills
                // with zeros and the two halves can simply be joined.
                whole = (ArrowInt128(h.upper) << 64) | ArrowInt128(h.lower);
                break;
              }
              case DUCKDB_TYPE_DECIMAL: {
                const duckdb_hugeint h = duckdb_value_decimal(&r, c, row).value;
                // The value is the number without its point, so 12.50 with scale 2 is 1250; the
                // scale goes along in the column.
                whole = (ArrowInt128(h.upper) << 64) | ArrowInt128(h.lower);
                break;
              }
              case DUCKDB_TYPE_UUID:
                bytes = uuid_text(
                    static_cast<const duckdb_hugeint*>(duckdb_column_data(&r, c))[row]);
                break;
              default:
                if (a.kind == Kind::fixed) {
                  whole = duckdb_value_int64(&r, c, row);
                } else {
                  char* v = duckdb_value_varchar(&r, c, row);
                  bytes = v ? v : "";
                  duckdb_free(v);
                }
            }
          }
          a.ints.push_back(whole);
          a.fractions.push_back(fraction);
          // Offsets are written as minutes plus 1440, so this is UTC, in keeping with the " 1440"
          // of the JSON rows.
          a.zones.push_back(1440);
          a.reals.push_back(real);
          a.bytes.push_back(std::move(bytes));
        }
      }
      return arrow_stream(out, n);
    };
    const bool arrow = s.result_format == "ARROW" && !st.json_only;
    // A chunk_rows of 0 keeps all rows in the answer. With 1000 and a result of 2500 rows, the
    // first 1000 stay inline and two chunks hold rows 1000 to 1999 and 2000 to 2499.
    const idx_t inline_rows =
        config.chunk_rows > 0 && rows > config.chunk_rows ? config.chunk_rows : rows;
    if (arrow) {
      w.member("rowsetBase64", base64(arrow_of(0, inline_rows)));
    } else {
      w.key("rowset").begin_array();
      for (idx_t row = 0; row < inline_rows; ++row) write_row(w, row);
      w.end_array();
    }
    if (inline_rows < rows) {
      // The rest goes to storage, a chunk per `chunk_rows`, as the service does.
      const std::string qrmk = base64(random_hex(16));
      std::uint64_t result_id = 0;
      {
        std::lock_guard lock(mu);
        result_id = next_result++;
      }
      w.key("chunks").begin_array();
      for (idx_t first = inline_rows; first < rows; first += config.chunk_rows) {
        const idx_t last = std::min<idx_t>(rows, first + config.chunk_rows);
        std::string text;
        if (arrow) text = arrow_of(first, last);
        for (idx_t row = first; !arrow && row < last; ++row) {
          // A JSON chunk is the rows with commas between them and no brackets around the whole,
          // unlike the inline rowset.
          if (row > first) text += ',';
          json::Writer cw(text);
          write_row(cw, row);
        }
        const std::string id = uuid(), sig = random_hex(16);
        const std::string packed = fake_http::gzip(text);
        {
          std::lock_guard lock(mu);
          // Stored before its URL is written, so the client cannot ask for a chunk that is not
          // there. The 3600 seconds are the same as in the URL's X-Amz-Expires.
          storage[id] = {packed, sig, qrmk, now() + 3600, result_id};
        }
        w.begin_object()
            .member("url", fmt::format("{}/storage/{}?X-Amz-Expires=3600&X-Amz-Signature={}",
                                       http->base_url(), id, sig))
            .member_u64("rowCount", last - first)
            .member_u64("uncompressedSize", text.size())
            .member_u64("compressedSize", packed.size())
            .end_object();
      }
      w.end_array().member("qrmk", qrmk);
    }
    // "returned" counts every row of the result, chunks included: the
    // official client reads up to it.
    w.member_u64("total", rows).member_u64("returned", rows).member("queryId", st.query_id);
    w.key("databaseProvider").null();
    const auto opt = [&](std::string_view k, const std::string& v) {
      if (v.empty())
        w.key(k).null();
      else
        w.member(k, v);
    };
    // Sent with each result, so the client learns here of a database, schema, warehouse or role
    // changed by a USE.
    opt("finalDatabaseName", s.database);
    opt("finalSchemaName", s.schema);
    opt("finalWarehouseName", s.warehouse);
    opt("finalRoleName", s.role);
    w.member_u64("numberOfBinds", binds).member("arrayBindSupported", false);
    w.member_i64("statementTypeId", type_id).member_i64("version", 1);
    w.member("queryResultFormat", arrow ? "arrow" : "json").end_object();
    return R"({"data":)" + out + R"(,"code":null,"message":null,"success":true})";
  }

  // The shortest text that reads back as the same double ("3", "0.875").
  static std::string real_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Written without an exponent, the largest doubles take over 300 digits and the smallest over
    // 300 decimal places, so the buffer has room for 400 characters.
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : fmt::format("{}", v);
  }

  // One signed decimal, as the service writes a time before 1970: "-0.250000000".
  static std::string epoch_text(std::int64_t micros) {
    const bool negative = micros < 0;
    // The sign is taken off before dividing, so whole seconds and fraction are both positive.
    // Negating as unsigned also works for the smallest 64-bit number, whose positive counterpart
    // does not fit. 1,700,000,007,500,000 gives "1700000007.500000000".
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    return fmt::format("{}{}.{:06}000", negative ? "-" : "", magnitude / 1'000'000,
                       magnitude % 1'000'000);
  }

  // SYSTEM$WAIT(n): how long, when the statement is one.
  static std::optional<std::chrono::milliseconds> wait_of(const std::string& sql) {
    static const std::regex kWait(
        R"(^\s*(SELECT|CALL)\s+SYSTEM\$WAIT\s*\(\s*([0-9]+(\.[0-9]+)?)\s*\)\s*;?\s*$)",
        std::regex::icase);
    std::smatch m;
    // Taken for a wait only when it is the whole statement. The argument is in seconds and may
    // have a fraction, so SYSTEM$WAIT(1.5) is 1500 milliseconds.
    if (!std::regex_match(sql, m, kWait)) return std::nullopt;
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::atof(m[2].str().c_str()) * 1000));
  }

  // Ends a statement both ways it can be busy: the flag and the notification reach one that waits,
  // the interrupt one that DuckDB is running. It may be called with Impl::mu held, but not with
  // the statement's own mutex.
  void cancel(Statement& st) {
    std::lock_guard lock(st.mu);
    // A finished statement is left alone, because the interrupt acts on the connection, where a
    // later statement of the session may be running by now.
    if (st.done) return;
    st.cancelled = true;
    st.cv.notify_all();
    duckdb_interrupt(st.session->conn);
  }

  // Waits up to the threshold for `st`: its answer, or the still-running one.
  Reply answer_of(const std::shared_ptr<Statement>& st) {
    std::unique_lock lock(st->mu);
    // The predicate is `done` alone, so a cancellation wakes this but does not end it; the answer
    // comes once the statement's thread has noticed and written its failure.
    st->cv.wait_for(lock, config.running_after, [&] { return st->done; });
    if (st->done) return Reply::json(200, st->answer);
    std::string out;
    json::Writer w(out);
    // The path has to fit the pattern kResult in route. This answer says success although nothing
    // is finished; the code 333334 is what tells the client to poll.
    w.begin_object().key("data").begin_object().member("getResultUrl",
                                                       "/queries/" + st->query_id + "/result");
    w.member("queryId", st->query_id).key("progressDesc").null();
    w.member_i64("queryAbortsAfterSecs", 172800).end_object();
    w.member("code", "333334")
        .member("message",
                "Asynchronous execution in progress. Use provided query id to perform query "
                "monitoring and management.")
        .member("success", true)
        .end_object();
    return Reply::json(200, out);
  }

  static std::string uuid() {
    std::string h = random_hex(16);
    // Marks the id as a version 4 UUID: the thirteenth digit becomes the first of the third group,
    // as in xxxxxxxx-xxxx-4xxx.
    h[12] = '4';
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
  }

  Reply query(const Request& req) {
    // Refuses the request shapes the fake does not serve before a Statement exists, so they do not
    // show up among those counted by "/_zv/received".
    auto who = authorize(req, false);
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    if (auto f = take_fault("query")) return *f;
    auto session = std::get<std::shared_ptr<Session>>(who);
    auto body = json::parse(req.body);
    if (!body || !body->is_object()) return cannot_take("a query-request body that is not JSON");
    const json::Value* sql = body->find("sqlText");
    if (!sql || !sql->is_string()) return cannot_take("a query-request without sqlText");
    const json::Value* async = body->find("asyncExec");
    if (async && async->is_bool() && async->as_bool())
      return cannot_take("an asynchronous query-request");
    const json::Value* bindings = body->find("bindings");
    if (bindings && !bindings->is_null() && !bindings->is_object())
      return cannot_take("bindings that are not an object");
    if (body->find("bindStage")) return cannot_take("a staged binding");

    auto st = std::make_shared<Statement>();
    st->query_id = uuid();
    st->request_id = query_value(req, "requestId");
    st->session = session;
    const std::string text = sql->as_string();
    st->text = text;
    std::optional<json::Value> binds;
    // Copied, because the request's body goes when this handler returns, while the thread may
    // still be running.
    if (bindings && bindings->is_object()) binds = *bindings;
    const auto wait = wait_of(text);
    {
      // Registered and counted before the thread starts. An abort can then find the statement at
      // once, and a destructor running now knows to wait for it.
      std::lock_guard lock(mu);
      statements[st->query_id] = st;
      ++running;
    }
    std::thread([this, st, text, binds, wait]() mutable {
      std::string answer =
          run(*st, text, binds ? &*binds : nullptr, wait.value_or(std::chrono::milliseconds(0)));
      {
        // `done` is set last and under the lock, so whoever sees it also sees the complete answer.
        std::lock_guard l(st->mu);
        st->answer = std::move(answer);
        st->done = true;
        st->cv.notify_all();
      }
      // The thread's share of the statement, and through it of the session, is given up before it
      // is counted as finished. Otherwise the session could be destroyed, and its connection
      // closed, after the destructor had closed the database.
      st.reset();
      std::lock_guard lock(mu);
      --running;
      all_done.notify_all();
    }).detach();
    return answer_of(st);
  }

  Reply result(const Request& req, const std::string& query_id) {
    auto who = authorize(req, false);
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    if (auto f = take_fault("result")) return *f;
    std::shared_ptr<Statement> st;
    {
      std::lock_guard lock(mu);
      auto it = statements.find(query_id);
      // A statement of another session is treated like an unknown one, so its id alone does not
      // give away its result.
      if (it != statements.end() && it->second->session == std::get<std::shared_ptr<Session>>(who))
        st = it->second;
    }
    if (!st) return failure("000709", fmt::format("Statement {} not found", query_id), "02000");
    return answer_of(st);
  }

  Reply abort(const Request& req, const std::string& query_id) {
    auto who = authorize(req, false);
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    if (auto f = take_fault("abort")) return *f;
    auto session = std::get<std::shared_ptr<Session>>(who);
    std::string request_id;
    // Aborts come in two forms: by query id in the path, or, for a client that has no query id
    // yet, by the requestId it sent along with the query.
    if (query_id.empty()) {
      auto body = json::parse(req.body);
      const json::Value* id = body && body->is_object() ? body->find("requestId") : nullptr;
      if (!id || !id->is_string()) return cannot_take("an abort-request without requestId");
      request_id = id->as_string();
    }
    std::shared_ptr<Statement> st;
    {
      std::lock_guard lock(mu);
      for (auto& [qid, s] : statements) {
        if (s->session != session) continue;
        if (query_id.empty() ? s->request_id == request_id : qid == query_id) st = s;
      }
    }
    if (!st) return failure("000605", "Identified SQL statement is not currently executing.");
    // A statement that has finished is still found, and aborting it succeeds without effect;
    // 000605 is only for one the session never sent.
    cancel(*st);
    return success("null");
  }

  Reply end_session(const Request& req) {
    if (query_value(req, "delete") != "true")
      return cannot_take("a session request without delete");
    auto who = authorize(req, true);
    if (auto* r = std::get_if<Reply>(&who)) return *r;
    if (auto f = take_fault("session")) return *f;
    auto session = std::get<std::shared_ptr<Session>>(who);
    {
      // The token is removed first, so no new statement can be started with it while the running
      // ones are told to stop.
      std::lock_guard lock(mu);
      sessions.erase(session->token);
      for (auto& [qid, s] : statements)
        if (s->session == session) cancel(*s);
    }
    {
      // Waits until the interrupted statement has let go of the connection, then undoes an open
      // transaction and frees its tables, so that other sessions do not wait for one that has
      // logged out.
      std::lock_guard run_lock(session->run);
      DuckResult r;
      duckdb_query(session->conn, "ROLLBACK", &r.r);
      release_locks(*session);
    }
    return success("null");
  }

  // A chunk's pre-signed storage URL: its signature and the query's key.
  Reply storage_get(const Request& req, const std::string& id) {
    if (auto f = take_fault("storage")) return *f;
    Stored item;
    {
      std::lock_guard lock(mu);
      auto it = storage.find(id);
      if (it == storage.end()) return Reply::text(404, "<Error><Code>NoSuchKey</Code></Error>");
      // A copy, so the checks and the sending that follow need no lock and a chunk can be served
      // to several requests at once.
      item = it->second;
      // Counts this download in before taking the maximum, so a single one gives a peak of 1.
      // Refused downloads count as well, since the checks come later.
      storage_peak = std::max(storage_peak, ++storage_in_flight[item.result]);
    }
    // Long enough for the downloads of one batch to overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(mu);
      // An entry that falls to 0 is removed, so the map holds only results being downloaded at the
      // moment.
      if (--storage_in_flight[item.result] == 0) storage_in_flight.erase(item.result);
    }
    const auto denied = [] {
      Reply r = Reply::text(
          403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
      r.headers[0].value = "application/xml";
      return r;
    };
    if (query_value(req, "X-Amz-Signature") != item.signature) return denied();
    if (now() > item.expires_at) {
      Reply r = Reply::text(
          403, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>");
      r.headers[0].value = "application/xml";
      return r;
    }
    if (req.header("x-amz-server-side-encryption-customer-key") != item.qrmk ||
        req.header("x-amz-server-side-encryption-customer-algorithm") != "AES256")
      return denied();
    // The signed URL is the whole permission here. A request that also carries the session's
    // Authorization header is denied, as storage would not know that token.
    if (req.header("Authorization")) return denied();
    Reply r = Reply::text(200, item.body);
    r.headers[0].value = "application/octet-stream";
    // Reached only by a download that passed the checks, so a scripted fault is not used up by a
    // denied one.
    switch (take_storage_fault().value_or(StorageFault::none)) {
      case StorageFault::truncated_gzip:
        r.body.resize(r.body.size() / 2);
        return r;
      case StorageFault::forbidden:
        return denied();
      case StorageFault::redirect:
        r = Reply::text(302, "");
        // Points back to the same URL: a client that follows it comes here again and gets the next
        // scripted fault or the chunk.
        r.headers.push_back({"Location", req.target});
        return r;
      case StorageFault::cut:
        r.cut_after = 200 + r.body.size() / 2;
        break;
      case StorageFault::oversized:
        // 513 MiB of zeros once unpacked, but small on the wire, to try a reader's limit on the
        // unpacked size.
        r.body = gzip_of_zeros(std::size_t{513} << 20);
        break;
      case StorageFault::none:
        break;
    }
    // The service stores chunks gzip-compressed and declares the coding by
    // default; the engine must also unpack an undeclared one.
    if (config.declare_chunk_coding) r.headers.push_back({"Content-Encoding", "gzip"});
    return r;
  }

  // The patterns are anchored and ask for exactly 36 characters, so an id with anything added
  // falls through to the refusal at the end. That one is a failure envelope with status 200 that
  // names the request, not a 404.
  Reply route(const Request& req) {
    static const std::regex kResult(R"(^/queries/([0-9a-f-]{36})/result$)");
    static const std::regex kAbort(R"(^/queries/([0-9a-f-]{36})/abort-request$)");
    static const std::regex kStorage(R"(^/storage/([0-9a-f-]{36})$)");
    std::smatch m;
    if (req.method == "POST" && req.path == "/session/v1/login-request") return login(req);
    if (req.method == "POST" && req.path == "/queries/v1/query-request") return query(req);
    if (req.method == "POST" && req.path == "/queries/v1/abort-request") return abort(req, "");
    if (req.method == "POST" && req.path == "/session") return end_session(req);
    if (req.method == "GET" && std::regex_match(req.path, m, kResult)) return result(req, m[1]);
    if (req.method == "POST" && std::regex_match(req.path, m, kAbort)) return abort(req, m[1]);
    if (req.method == "GET" && std::regex_match(req.path, m, kStorage))
      return storage_get(req, m[1]);
    return cannot_take(fmt::format("the request {} {}", req.method, req.path));
  }
};

std::unique_ptr<FakeSnowflake> FakeSnowflake::start(Config config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // Folded once here, because the session's names and the catalog's lookups use the upper-case
  // form.
  impl->config.database = upper(impl->config.database);
  if (!impl->config.public_key_pem.empty()) {
    impl->fingerprint = fingerprint_of(impl->config.public_key_pem);
    if (impl->fingerprint.empty()) {
      if (error) *error = "the registered public key does not load";
      return nullptr;
    }
  }
  duckdb_config dc = nullptr;
  duckdb_create_config(&dc);
  duckdb_set_config(dc, "threads", "2");
  // A null path opens the database in memory. Nothing outlives the fake, and two fakes do not
  // share data.
  const bool opened = duckdb_open_ext(nullptr, &impl->db, dc, nullptr) == DuckDBSuccess;
  duckdb_destroy_config(&dc);
  if (!opened) {
    if (error) *error = "DuckDB did not open";
    return nullptr;
  }
  {
    // A connection for the setup alone. On the early returns the Impl is destroyed along with its
    // unique_ptr and closes the database, so each of them has to disconnect this first.
    duckdb_connection conn = nullptr;
    duckdb_connect(impl->db, &conn);
    if (!install_catalog(conn, error)) {
      duckdb_disconnect(&conn);
      return nullptr;
    }
    // Runs after install_catalog and in this order: attach the database, create and enter PUBLIC,
    // then the seed and the test's own fixtures. One failing statement fails the start as a whole.
    const std::string setup = fmt::format(
                                  "ATTACH ':memory:' AS \"{0}\"; CREATE SCHEMA \"{0}\".\"PUBLIC\"; "
                                  "USE \"{0}\".\"PUBLIC\";",
                                  impl->config.database) +
                              kSeed + impl->config.fixture_sql;
    DuckResult r;
    const bool ok = duckdb_query(conn, setup.c_str(), &r.r) == DuckDBSuccess;
    if (!ok && error) *error = std::string("the seed data failed: ") + duckdb_result_error(&r.r);
    // The key is noted only after the seed has created ORDERS; the text passed is not run, merely
    // read for its primary key.
    if (ok) note_created_table(conn, kSeedKey, impl->config.database, "PUBLIC");
    duckdb_disconnect(&conn);
    if (!ok) return nullptr;
  }
  fake_http::Options options;
  options.cert_file = impl->config.cert_file;
  options.key_file = impl->config.key_file;
  // Started last, when the database is ready to answer.
  impl->http = fake_http::Server::start(options, error);
  if (!impl->http) return nullptr;
  // A plain pointer is enough for the handlers: the Impl owns the server and its destructor takes
  // the server down before anything else.
  Impl* raw = impl.get();
  impl->http->fallback([raw](const Request& req) { return raw->route(req); });
  // The fake's own word, outside the service's API: how many statements of
  // the text `text` run now, as the server's query history lists them
  // RUNNING. One told to stop no longer counts: a wait ends at once.
  impl->http->route("GET", "/_zv/held", [raw](const Request& req) {
    const std::string text = query_value(req, "text");
    std::size_t held = 0;
    std::lock_guard lock(raw->mu);
    for (const auto& [qid, st] : raw->statements) {
      std::lock_guard st_lock(st->mu);
      held += st->text == text && !st->done && !st->cancelled ? 1 : 0;
    }
    return Reply::json(200, "{\"held\":" + std::to_string(held) + "}");
  });
  // Ends every statement of the text `text` still running, as its abort would:
  // a test's client that went away silently leaves none behind for the next.
  impl->http->route("POST", "/_zv/release", [raw](const Request& req) {
    const std::string text = query_value(req, "text");
    // Collected under the lock and cancelled after it; the shared pointers keep the statements
    // alive in between. The count returned includes those that had already finished, for which
    // cancel does nothing.
    std::vector<std::shared_ptr<Statement>> found;
    {
      std::lock_guard lock(raw->mu);
      for (const auto& [qid, st] : raw->statements)
        if (st->text == text) found.push_back(st);
    }
    for (const auto& st : found) raw->cancel(*st);
    return Reply::json(200, "{\"released\":" + std::to_string(found.size()) + "}");
  });
  // How many statements of the text `text` the fake was sent, every session's,
  // whatever became of them: what a client's questions cost is counted so.
  impl->http->route("GET", "/_zv/received", [raw](const Request& req) {
    const std::string text = query_value(req, "text");
    std::size_t received = 0;
    std::lock_guard lock(raw->mu);
    // Works because statements are not removed from the map when they finish or when their session
    // ends.
    for (const auto& [qid, st] : raw->statements) received += st->text == text ? 1 : 0;
    return Reply::json(200, "{\"received\":" + std::to_string(received) + "}");
  });
  return std::unique_ptr<FakeSnowflake>(new FakeSnowflake(std::move(impl)));
}

FakeSnowflake::FakeSnowflake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, since destroying the unique_ptr needs its destructor.
FakeSnowflake::~FakeSnowflake() = default;

std::uint16_t FakeSnowflake::port() const { return impl_->http->port(); }
std::string FakeSnowflake::base_url() const { return impl_->http->base_url(); }
const Config& FakeSnowflake::config() const { return impl_->config; }

// Adds to the end of the route's queue, so several faults for one route are answered in the order
// of the calls. A name no handler asks for is stored and has no effect.
void FakeSnowflake::script(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[fault.route].push_back(std::move(fault));
}

// Takes effect at the next look at the clock: a session this carries past its end is removed when
// its token is next used.
void FakeSnowflake::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(impl_->mu);
  impl_->clock_offset += by.count();
}

// Leaves out sessions that have expired but are still in the map because nobody has used their
// token since.
std::size_t FakeSnowflake::sessions_open() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [t, s] : impl_->sessions)
    if (s->expires_at > impl_->now()) ++n;
  return n;
}

std::string FakeSnowflake::last_login_refusal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_refusal;
}

std::string FakeSnowflake::last_jwt_claims() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_claims;
}

std::vector<Request> FakeSnowflake::transcript() const { return impl_->http->transcript(); }

// The largest number of downloads seen at one time for a single result; those of different results
// are not added up. It covers the fake's whole life and is not reset.
int FakeSnowflake::storage_peak_in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->storage_peak;
}

// Queues the fault once for each of the next `times` downloads. StorageFault::none can be queued
// too, to let some downloads through before the one that should fail.
void FakeSnowflake::script_storage(StorageFault fault, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->storage_faults.push_back(fault);
}

}  // namespace zv::testing::fake_snowflake

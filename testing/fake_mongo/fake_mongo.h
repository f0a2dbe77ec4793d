#pragma once

// A MongoDB server stand-in for tests: speaks the wire protocol (OP_QUERY
// handshake, OP_MSG, SCRAM-SHA-256, TLS) on 127.0.0.1 and answers a few
// commands itself; everything that depends on server semantics is scripted by
// the test. It records every command it receives.
//
//   auto fake = FakeMongo::start({.user = "u", .password = secret});
//   fake->on("find", [](const bson_t&) { return Action::cursor(docs); });
//   ... connect to 127.0.0.1:fake->port() ...
//   EXPECT_EQ(fake->requests("find").size(), 1u);

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::testing::fake_mongo {

/// An owned libbson document (move-only; may be null).
class Bson {
 public:
  Bson() = default;
  explicit Bson(bson_t* b) : b_(b) {}
  Bson(std::nullptr_t) {}  // NOLINT: "no document", as for a pointer
  Bson(Bson&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  Bson& operator=(Bson&& o) noexcept {
    if (this != &o) {
      if (b_) bson_destroy(b_);
      b_ = o.b_;
      o.b_ = nullptr;
    }
    return *this;
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    if (b_) bson_destroy(b_);
  }
  bson_t* get() const { return b_; }
  bson_t& operator*() const { return *b_; }
  bson_t* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }

 private:
  bson_t* b_ = nullptr;
};

/// A document from relaxed or canonical Extended JSON; aborts the test
/// program on malformed text (test fixtures only).
Bson from_json(std::string_view json);
/// A deep copy.
Bson copy(const bson_t& doc);

/// Where `$currentOp` shows the command of a held operation, and with it its
/// comment: as the entry's `command` (a find or aggregate running), or, as a
/// real server shows an operation that continues a cursor, as the
/// `cursor.originatingCommand` or the `originatingCommand` beside a getMore.
enum class Listing : std::uint8_t { command, cursor_originating_command, originating_command };

/// What the fake does with one scripted command.
struct Action {
  enum class Kind : std::uint8_t { reply, error, drop, hold, cursor, builtin };
  Kind kind = Kind::reply;
  /// reply: the fields of the answer (`ok: 1` is appended).
  Bson doc;
  /// error: the answer {ok: 0, errmsg, code, codeName}.
  std::int32_t code = 0;
  std::string code_name;
  std::string message;
  /// cursor: every document of the result; the first batch and each getMore
  /// are cut by the command's batchSize (without one: 101 for the first
  /// batch, 1000 for a getMore).
  std::vector<Bson> documents;
  /// cursor, when set: `count` documents made on demand, the i-th by
  /// `generate(i)` (large results without holding them all).
  std::size_t count = 0;
  std::function<Bson(std::size_t)> generate;
  /// Waited before answering (any kind).
  std::chrono::milliseconds delay{0};
  /// hold: where `$currentOp` shows the held command.
  Listing listing = Listing::command;
  /// hold: killOp is answered but does not end it, as for an operation the
  /// server cannot interrupt.
  bool past_kill = false;

  static Action reply(Bson fields);
  static Action reply_json(std::string_view json);
  static Action error(std::int32_t code, std::string code_name, std::string message);
  /// Closes the connection without answering.
  static Action drop();
  /// Keeps the operation running until killOp names its opid (then it fails
  /// with 11601 Interrupted) or the fake stops; `$currentOp` lists it as
  /// `listing` says.
  static Action hold(Listing listing = Listing::command);
  /// Keeps the operation running until the fake stops, whatever killOp says.
  static Action hold_past_kill();
  static Action cursor(std::vector<Bson> documents);
  /// Answers as the fake does without a script (for a handler that scripts
  /// only some forms of a command, such as aggregates other than $currentOp).
  static Action builtin();
  static Action generated(std::size_t count, std::function<Bson(std::size_t)> generate);
  Action&& after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

/// One command the fake received, with its kind-1 document sequences merged
/// into the command as arrays.
struct Request {
  std::string database;  // $db, or the namespace's database for OP_QUERY
  std::string command;   // the first key
  /// The whole document (key order kept) as canonical Extended JSON.
  std::string json;
  Bson doc;
  /// True for the OP_QUERY form (the first handshake).
  bool legacy = false;
  /// The connection it came on (1, 2, ... in accept order).
  std::uint64_t connection = 0;
};

/// Answers one scripted command. `$currentOp` aggregates on admin are
/// answered from the held operations, filtered by a following `$match` of
/// equalities (bare or under `$or`, on dotted paths) and cut by a `$project`
/// of included fields; other stages are ignored.
using Handler = std::function<Action(const Request& request)>;

struct Options {
  /// Empty: no authentication is asked for.
  std::string user;
  std::string password;
  /// PEM files; TLS only when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
  /// 0 picks a free port.
  std::uint16_t port = 0;
  std::string version = "7.0.0-fake";
  /// Answers hello as a mongos router (drivers then pass read preferences on).
  bool mongos = false;
};

class FakeMongo {
 public:
  /// Listens on 127.0.0.1; nullptr when the socket or the TLS files fail
  /// (the reason is written to standard error).
  static std::unique_ptr<FakeMongo> start(Options options);
  ~FakeMongo();
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  std::uint16_t port() const;
  /// Answers `command` (its first key, compared exactly) with `handler` from now
  /// on, replacing a built-in answer or an earlier script. Thread-safe.
  void on(std::string command, Handler handler);
  /// Every command received so far, in arrival order (all connections).
  std::vector<Request> requests() const;
  /// Those whose first key is `command`.
  std::vector<Request> requests(std::string_view command) const;
  void clear_requests();
  /// Connections accepted so far.
  std::uint64_t connections() const;
  /// Operations now held (waiting for killOp).
  std::size_t held() const;
  /// Ends held operations with an error and closes every connection.
  void stop();

  struct Impl;

 private:
  explicit FakeMongo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing::fake_mongo

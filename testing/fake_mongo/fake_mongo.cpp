/*
 * Runs a small server on the loopback interface that speaks the MongoDB wire protocol, so that a
 * real driver can be tested against scripted answers. An acceptor thread gives each accepted
 * connection its own thread, which reads a message, turns it into one BSON command, has it
 * dispatched and writes the answer back. Dispatch records the command, answers the handshake and
 * SCRAM login itself, then asks a registered handler and otherwise falls back to built-in answers.
 * Handlers, recorded requests, cursors and held operations are shared by the threads under one
 * mutex, while login state belongs to a single connection. Stopping shuts the sockets down, wakes
 * held operations and joins the threads.
 */
#include "testing/fake_mongo/fake_mongo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/profile/base64.h"

namespace zv::testing::fake_mongo {
namespace {

// Wire protocol opcodes. A kOpQuery request is answered with kOpReply, a kOpMsg request with
// another kOpMsg; any other opcode makes serve() close the connection.
constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
// Limit for a whole message, its 16-byte header included. hello() announces the same value that
// serve() enforces, so a client that respects the announcement is not cut off.
constexpr std::int32_t kMaxMessageBytes = 48'000'000;
constexpr std::int32_t kMaxWireVersion = 17;
// Goes into the PBKDF2 derivation in start() and into the "i=" attribute sent by sasl_start().
// Both must use the same count, or a correct password yields a wrong proof.
constexpr int kScramIterations = 4096;
// Size of the first batch when the command names no batchSize.
constexpr std::int32_t kDefaultFirstBatch = 101;
// A getMore without batchSize: a real server fills up to 16 MiB; this many
// documents stand in for that limit, so that long cursors stay open.
constexpr std::size_t kDefaultGetMore = 1000;

// ---------------------------------------------------------------------------
// Small helpers.

std::int32_t read_i32(const std::uint8_t* p) {
  // The bytes may lie at any offset of a message, so they are copied out instead of being read
  // through a cast pointer. The wire order is little-endian whatever the host uses.
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<std::int32_t>(BSON_UINT32_FROM_LE(static_cast<std::uint32_t>(v)));
}

void put_i32(std::string& out, std::int32_t v) {
  std::uint32_t le = BSON_UINT32_TO_LE(static_cast<std::uint32_t>(v));
  out.append(reinterpret_cast<const char*>(&le), 4);
}

void put_i64(std::string& out, std::int64_t v) {
  std::uint64_t le = BSON_UINT64_TO_LE(static_cast<std::uint64_t>(v));
  out.append(reinterpret_cast<const char*>(&le), 8);
}

std::string to_json(const bson_t& doc) {
  std::size_t n = 0;
  // libbson allocates the text and returns null for a document it cannot convert, which becomes an
  // empty string here. bson_free() accepts null.
  char* s = bson_as_canonical_extended_json(&doc, &n);
  std::string out = s ? std::string(s, n) : std::string();
  bson_free(s);
  return out;
}

// The first key of a command document is the command's name, which is why field order matters
// wherever commands are built. An empty document gives an empty string.
std::string first_key(const bson_t& doc) {
  bson_iter_t it;
  if (bson_iter_init(&it, &doc) && bson_iter_next(&it)) return bson_iter_key(&it);
  return {};
}

// A missing field and a field of another type both give nullopt. The explicit length keeps any NUL
// bytes inside the string.
std::optional<std::string> utf8_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_UTF8(&it)) {
    std::uint32_t n = 0;
    const char* s = bson_iter_utf8(&it, &n);
    return std::string(s, n);
  }
  return std::nullopt;
}

// Accepts int32, int64 and double, since clients differ in how they encode numbers: a batchSize of
// 100.0 reads as 100.
std::optional<std::int64_t> int_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return std::nullopt;
}

// Returns an owned copy of an embedded document or array, so the result may outlive `doc`. An
// array comes back as a document with the keys "0", "1" and so on. A missing field or another type
// gives null, which callers test for.
Bson document_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return nullptr;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) return nullptr;
  std::uint32_t n = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &n, &data);
  } else {
    bson_iter_array(&it, &n, &data);
  }
  return Bson(bson_new_from_data(data, n));
}

// Also takes a string field, whose bytes are returned as they stand, without any decoding.
std::optional<std::string> binary_field(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return std::nullopt;
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    bson_subtype_t sub;
    std::uint32_t n = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_binary(&it, &sub, &n, &data);
    return std::string(reinterpret_cast<const char*>(data), n);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) return utf8_field(doc, key);
  return std::nullopt;
}

// HMAC-SHA-256 as 32 raw bytes, not hex; the SCRAM steps below chain and XOR these values
// directly.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

/// The value of attribute `name` ("r", "p", ...) in a SCRAM message.
std::optional<std::string> scram_attribute(std::string_view message, char name) {
  std::size_t pos = 0;
  // In "n=user,r=abc" the first pass sees "n=user" and moves to 7, the second sees "r=abc", ends
  // at the size 12 and moves to 13, which stops the loop. The bound also keeps substr() from being
  // called with a position past the end, which would throw.
  while (pos <= message.size()) {
    std::size_t end = message.find(',', pos);
    if (end == std::string_view::npos) end = message.size();
    std::string_view part = message.substr(pos, end - pos);
    // Only the first two characters are examined, so a value may itself contain '=', as base64
    // padding does.
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
    pos = end + 1;
  }
  return std::nullopt;
}

// SCRAM writes ',' and '=' inside a user name as "=2C" and "=3D", because both characters
// structure the message: "a=2Cb" becomes "a,b". Any other text is copied unchanged. Adding 2 to i,
// with the loop's own increment, steps over the three characters.
std::string scram_unescape_name(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 3) == "=2C") {
      out += ',';
      i += 2;
    } else if (s.substr(i, 3) == "=3D") {
      out += '=';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void append_error(bson_t* out, std::int32_t code, std::string_view code_name,
                  std::string_view message) {
  // An "ok" of 0 is what makes a driver treat the answer as a command error. Code and message
  // follow in the fields a real server uses.
  BSON_APPEND_DOUBLE(out, "ok", 0.0);
  bson_append_utf8(out, "errmsg", -1, message.data(), static_cast<int>(message.size()));
  BSON_APPEND_INT32(out, "code", code);
  bson_append_utf8(out, "codeName", -1, code_name.data(), static_cast<int>(code_name.size()));
}

Bson error_doc(std::int32_t code, std::string_view code_name, std::string_view message) {
  Bson out(bson_new());
  append_error(out.get(), code, code_name, message);
  return out;
}

// ---------------------------------------------------------------------------
// A blocking byte stream over a socket, with or without TLS.

class Stream {
 public:
  // Takes ownership of `ssl` but not of `fd`, which serve() closes itself under the lock. A null
  // `ssl` means plain TCP.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  // Loops because one read may deliver only part of the bytes. Returns false when the peer closes
  // or an error occurs, even after some bytes have arrived. With n == 0 it succeeds at once, as
  // for a message that has only a header.
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      long got = ssl_ ? SSL_read(ssl_, p, static_cast<int>(n)) : ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool write_all(std::string_view data) {
    const char* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
      // A write may take only part of the data, so the loop advances by what was accepted.
      // MSG_NOSIGNAL covers only the plain socket; the TLS branch depends on start() ignoring
      // SIGPIPE.
      long put = ssl_ ? SSL_write(ssl_, p, static_cast<int>(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      p += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// One command kept waiting by Action::hold(). The waiting connection thread and the held_ops map
// share it, and kill_op() changes it from another thread, so its fields are used under Impl::mu
// once it is in the map.
struct HeldOp {
  std::int64_t opid = 0;
  Bson command;
  std::string database;
  Listing listing = Listing::command;
  // Set by kill_op(); the waiting thread checks it each time it wakes.
  bool killed = false;
  // Makes the operation ignore killOp, so that only stop() ends its wait.
  bool past_kill = false;
};

/// The value at a dotted path of `doc`, or false.
bool find_path(const bson_t& doc, const char* path, bson_iter_t& found) {
  bson_iter_t it;
  return bson_iter_init(&it, &doc) && bson_iter_find_descendant(&it, path, &found);
}

// Compares two values by wrapping each in a document under the same key and comparing the encoded
// bytes. The type is part of the comparison: an int32 5 and an int64 5 are different.
bool same_value(const bson_value_t& a, const bson_value_t& b) {
  if (a.value_type != b.value_type) return false;
  bson_t x = BSON_INITIALIZER, y = BSON_INITIALIZER;
  bson_append_value(&x, "v", 1, &a);
  bson_append_value(&y, "v", 1, &b);
  const bool same = bson_equal(&x, &y);
  bson_destroy(&x);
  bson_destroy(&y);
  return same;
}

/// Whether `doc` passes a $match filter of equalities on dotted paths, joined
/// by the document (all) or by `$or` (any). Top-level operators other than
/// `$or`, and every condition whose value is a document (`{$ne: ...}` and the
/// like), match everything: the fake does not model them.
bool matches(const bson_t& doc, const bson_t& filter) {
  bson_iter_t it;
  for (bson_iter_init(&it, &filter); bson_iter_next(&it);) {
    const std::string_view key = bson_iter_key(&it);
    if (key == "$or" && BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t any;
      // One matching branch is enough, and a branch is itself a filter whose conditions must all
      // hold, hence the recursion. Entries that are not documents are skipped, so an empty $or
      // array matches nothing.
      bool one = false;
      for (bson_iter_recurse(&it, &any); bson_iter_next(&any);) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&any)) continue;
        std::uint32_t n = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&any, &n, &data);
        bson_t branch;
        if (bson_init_static(&branch, data, n) && matches(doc, branch)) one = true;
      }
      if (!one) return false;
      continue;
    }
    // Skipping a condition means it cannot reject the document. For example {active: true, opid:
    // {$gt: 5}} filters on `active` alone.
    if (key.starts_with("$") || BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    bson_iter_t found;
    // A path that is absent from the document fails the filter, just like a differing value.
    if (!find_path(doc, bson_iter_key(&it), found) ||
        !same_value(*bson_iter_value(&found), *bson_iter_value(&it))) {
      return false;
    }
  }
  return true;
}

// The part of a result still to be sent by getMore. Either `rest` holds the leftover documents,
// counted from 0, or `generate` makes them, counted from the start of the whole result. Of 250
// documents with 101 already sent, the first form has 149 in `rest` and next 0; the second has
// next 101 and end 250.
struct ServerCursor {
  std::string ns;
  std::vector<Bson> rest;
  // Index of the next document to send, in whichever numbering the cursor uses. It does not exceed
  // size().
  std::size_t next = 0;
  // A generated result: documents next..end made on demand.
  std::function<Bson(std::size_t)> generate;
  // Total number of generated documents; used only when `generate` is set.
  std::size_t end = 0;

  std::size_t size() const { return generate ? end : rest.size(); }
  // Both forms hand the caller a document of its own, so get_more() need not care which one it
  // has.
  Bson at(std::size_t i) const { return generate ? generate(i) : copy(*rest[i]); }
};

/// Per-connection state of the SCRAM conversation.
struct Conversation {
  // Starts out true when no user is configured. A new saslStart clears it along with the rest of
  // the struct.
  bool authenticated = false;
  // This text and server_first are kept exactly as exchanged, because the proof is computed over
  // the bytes of both messages.
  std::string client_first_bare;
  std::string server_first;
  // Client nonce followed by the server's part. Left empty it marks a login that must fail, which
  // is how sasl_start() handles an unknown user.
  std::string nonce;
  bool skip_empty_exchange = false;
  // Set once the proof has been accepted but the client still has to send one empty message before
  // the login counts.
  bool awaiting_final_ack = false;
};

}  // namespace

Bson from_json(std::string_view json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error);
  // A fixture that does not parse is an error in the test itself, so the process ends with the
  // parser's message instead of running on without the document.
  if (!b) {
    std::fprintf(stderr, "fake_mongo: bad JSON fixture: %s\n", error.message);
    std::abort();
  }
  return Bson(b);
}

Bson copy(const bson_t& doc) { return Bson(bson_copy(&doc)); }

// The fields need not contain "ok": run_action() adds ok: 1 when it is absent. A document that
// brings its own "ok" keeps it.
Action Action::reply(Bson fields) {
  Action a;
  a.kind = Kind::reply;
  a.doc = std::move(fields);
  return a;
}
Action Action::reply_json(std::string_view json) { return reply(from_json(json)); }
Action Action::error(std::int32_t code, std::string code_name, std::string message) {
  Action a;
  a.kind = Kind::error;
  a.code = code;
  a.code_name = std::move(code_name);
  a.message = std::move(message);
  return a;
}
Action Action::drop() {
  Action a;
  a.kind = Kind::drop;
  return a;
}
// The listing selects the shape in which current_op() reports the held command.
Action Action::hold(Listing listing) {
  Action a;
  a.kind = Kind::hold;
  a.listing = listing;
  return a;
}
Action Action::hold_past_kill() {
  Action a = hold();
  a.past_kill = true;
  return a;
}
// Shares Kind::cursor with generated(). run_action() tells the two apart by whether `generate` is
// set.
Action Action::cursor(std::vector<Bson> documents) {
  Action a;
  a.kind = Kind::cursor;
  a.documents = std::move(documents);
  return a;
}
Action Action::builtin() {
  Action a;
  a.kind = Kind::builtin;
  return a;
}
// The function receives an index from 0 to count - 1. It is called for the first batch and again
// as getMore asks for more, so a large result is not built in advance.
Action Action::generated(std::size_t count, std::function<Bson(std::size_t)> generate) {
  Action a;
  a.kind = Kind::cursor;
  a.count = count;
  a.generate = std::move(generate);
  return a;
}

// State shared by the acceptor, the connection threads and the test. The options, port, TLS
// context, salt and salted password are set in start() before any thread exists and only read
// afterwards, so they need no lock.
struct FakeMongo::Impl {
  Options options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  std::string salt;
  std::string salted_password;
  std::thread acceptor;
  // Atomic because accept_loop() also reads it without holding mu.
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  // Guarded by mu.
  std::condition_variable held_changed;
  std::map<std::string, Handler, std::less<>> handlers;
  std::vector<Request> recorded;
  // Sockets that are currently open, so that stop() can shut them down. A descriptor is removed
  // under mu in the same locked section that closes it.
  std::vector<int> connection_fds;
  // A thread stays here after its connection has ended, until stop() joins it.
  std::vector<std::thread> workers;
  std::map<std::int64_t, std::shared_ptr<HeldOp>> held_ops;
  std::map<std::int64_t, ServerCursor> cursors;
  // Starts well above 0 because kill_op() uses 0 for an operation id it cannot read.
  std::int64_t next_opid = 1000;
  // The ids do not fit in 32 bits, so a client that narrows them will ask for a cursor that does
  // not exist. An id of 0 is left for "no more documents".
  std::int64_t next_cursor = 7'000'000'001;
  std::uint64_t accepted = 0;

  ~Impl() {
    if (ssl_ctx) SSL_CTX_free(ssl_ctx);
  }

  // Runs on the acceptor thread until stop() shuts the listening socket down, which makes accept()
  // fail while `stopping` is set. Other failures of accept() are simply retried.
  void accept_loop() {
    while (!stopping) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      // Without TCP_NODELAY small answers could be held back by the kernel to be merged, which
      // would slow down short request and reply exchanges.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu);
      // The flag may have been set between accept() and taking the lock. A connection that arrives
      // then is closed here, not handed to a new thread.
      if (stopping) {
        ::close(fd);
        return;
      }
      connection_fds.push_back(fd);
      // Ids count from 1 in order of acceptance. They appear as Request::connection and as
      // connectionId in the hello answer.
      std::uint64_t id = ++accepted;
      workers.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, std::uint64_t connection) {
    SSL* ssl = nullptr;
    // The handshake runs on the connection's own thread, so a slow client does not keep the
    // acceptor from others. The descriptor is already in connection_fds, so stop() can interrupt a
    // handshake too.
    if (ssl_ctx) {
      ssl = SSL_new(ssl_ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        std::lock_guard lock(mu);
        std::erase(connection_fds, fd);
        ::close(fd);
        return;
      }
    }
    Stream stream(fd, ssl);
    Conversation conv;
    // With no user configured, commands are accepted without a login.
    conv.authenticated = options.user.empty();
    for (;;) {
      // The header is four little-endian int32 values: total length, request id, the id being
      // answered, and opcode, at offsets 0, 4, 8 and 12. The third has no use in a request.
      std::uint8_t header[16];
      if (!stream.read_exact(header, sizeof header)) break;
      const std::int32_t length = read_i32(header);
      const std::int32_t request_id = read_i32(header + 4);
      const std::int32_t op = read_i32(header + 12);
      // The length counts the header too, so less than 16 would make the body size below negative.
      // The upper bound limits what a bad length can make the vector allocate.
      if (length < 16 || length > kMaxMessageBytes) break;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(length - 16));
      if (!stream.read_exact(body.data(), body.size())) break;
      // No value means close the connection, an empty string means send nothing and keep reading,
      // and any other string is a complete message to write.
      std::optional<std::string> reply;
      if (op == kOpQuery) {
        reply = handle_query(body, request_id, conv, connection);
      } else if (op == kOpMsg) {
        reply = handle_msg(body, request_id, conv, connection);
      } else {
        break;
      }
      if (!reply) break;  // dropped
      if (!reply->empty() && !stream.write_all(*reply)) break;
    }
    // Closed here, under the lock, so that stop() never shuts down a reused descriptor.
    std::lock_guard lock(mu);
    ::shutdown(fd, SHUT_RDWR);
    std::erase(connection_fds, fd);
    ::close(fd);
  }

  // OP_QUERY: flags, full collection name, skip, return count, query document.
  std::optional<std::string> handle_query(const std::vector<std::uint8_t>& body,
                                          std::int32_t request_id, Conversation& conv,
                                          std::uint64_t connection) {
    if (body.size() < 4) return std::nullopt;
    std::size_t pos = 4;
    std::size_t name_end = pos;
    while (name_end < body.size() && body[name_end] != 0) ++name_end;
    if (name_end >= body.size()) return std::nullopt;
    std::string ns(reinterpret_cast<const char*>(body.data() + pos), name_end - pos);
    // Skips the name's terminator and the two int32 fields for skip and return count. For
    // "admin.$cmd" the name spans 4 to 13, its terminator is at 14, and the document starts at 23.
    pos = name_end + 1 + 8;
    if (pos + 4 > body.size()) return std::nullopt;
    const std::int32_t doc_len = read_i32(body.data() + pos);
    // Five bytes is the smallest BSON document: its int32 length and the closing zero.
    if (doc_len < 5 || pos + static_cast<std::size_t>(doc_len) > body.size()) return std::nullopt;
    // The static bson_t only points into `body`. The command taken from it is a copy of its own.
    bson_t query;
    if (!bson_init_static(&query, body.data() + pos, static_cast<std::size_t>(doc_len)))
      return std::nullopt;
    // Drivers may wrap the command as {$query: {...}, $readPreference: ...}.
    Bson command = document_field(query, "$query");
    if (!command) command = copy(query);
    // "admin.$cmd" gives "admin".
    std::string database = ns.substr(0, ns.find('.'));
    Bson answer = dispatch(*command, database, conv, connection, true);
    if (!answer) return std::nullopt;
    std::string out;
    // The total length is unknown until the document has been appended, so a zero holds its place
    // and is overwritten at the end.
    put_i32(out, 0);
    put_i32(out, request_id + 1'000'000);
    // A driver pairs an answer with its request by this field, so it must repeat the request's id
    // exactly.
    put_i32(out, request_id);
    put_i32(out, kOpReply);
    put_i32(out, 0);  // response flags
    put_i64(out, 0);  // cursor id
    put_i32(out, 0);  // starting from
    put_i32(out, 1);  // documents returned
    out.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer->len);
    std::uint32_t le = BSON_UINT32_TO_LE(static_cast<std::uint32_t>(out.size()));
    std::memcpy(out.data(), &le, 4);
    return out;
  }

  // OP_MSG: flag bits, then sections (kind 0: the body; kind 1: a document
  // sequence), then an optional checksum.
  std::optional<std::string> handle_msg(const std::vector<std::uint8_t>& body,
                                        std::int32_t request_id, Conversation& conv,
                                        std::uint64_t connection) {
    // Four bytes of flags and at least the kind byte of one section.
    if (body.size() < 5) return std::nullopt;
    const std::uint32_t flags = static_cast<std::uint32_t>(read_i32(body.data()));
    // Flag bit 0 says that the last four bytes are a checksum, which must not be parsed as a
    // section.
    std::size_t end = body.size() - ((flags & 1u) ? 4 : 0);
    std::size_t pos = 4;
    Bson command;
    std::vector<std::pair<std::string, std::vector<Bson>>> sequences;
    while (pos < end) {
      const std::uint8_t kind = body[pos++];
      if (pos + 4 > end) return std::nullopt;
      // Both kinds begin with an int32 size that counts itself but not the kind byte. For a body
      // it is the document's own length, which is why it is read without moving `pos`.
      const std::int32_t size = read_i32(body.data() + pos);
      if (size < 5 || pos + static_cast<std::size_t>(size) > end) return std::nullopt;
      if (kind == 0) {
        bson_t doc;
        if (!bson_init_static(&doc, body.data() + pos, static_cast<std::size_t>(size)))
          return std::nullopt;
        command = copy(doc);
        pos += static_cast<std::size_t>(size);
      } else if (kind == 1) {
        // A sequence holds its size, a zero-terminated field name and then documents back to back
        // up to this end.
        std::size_t seq_end = pos + static_cast<std::size_t>(size);
        std::size_t p = pos + 4;
        std::size_t name_end = p;
        while (name_end < seq_end && body[name_end] != 0) ++name_end;
        if (name_end >= seq_end) return std::nullopt;
        std::string name(reinterpret_cast<const char*>(body.data() + p), name_end - p);
        p = name_end + 1;
        std::vector<Bson> docs;
        while (p < seq_end) {
          const std::int32_t n = read_i32(body.data() + p);
          if (n < 5 || p + static_cast<std::size_t>(n) > seq_end) return std::nullopt;
          bson_t doc;
          if (!bson_init_static(&doc, body.data() + p, static_cast<std::size_t>(n)))
            return std::nullopt;
          docs.push_back(copy(doc));
          p += static_cast<std::size_t>(n);
        }
        sequences.emplace_back(std::move(name), std::move(docs));
        pos = seq_end;
      } else {
        return std::nullopt;
      }
    }
    if (!command) return std::nullopt;
    // Document sequences are folded into the command as ordinary arrays, so handlers see an insert
    // the same way whether its documents came inline or separately. They are appended after the
    // body's fields, which leaves the command name as the first key.
    if (!sequences.empty()) {
      Bson merged(bson_copy(command.get()));
      for (auto& [name, docs] : sequences) {
        bson_t arr;
        bson_append_array_begin(merged.get(), name.c_str(), -1, &arr);
        for (std::size_t i = 0; i < docs.size(); ++i) {
          std::string key = std::to_string(i);
          bson_append_document(&arr, key.c_str(), -1, docs[i].get());
        }
        bson_append_array_end(merged.get(), &arr);
      }
      command = std::move(merged);
    }
    // OP_MSG has no collection name in its frame; the database travels inside the command as
    // "$db".
    std::string database = utf8_field(*command, "$db").value_or("admin");
    Bson answer = dispatch(*command, database, conv, connection, false);
    if (!answer) return std::nullopt;
    // Checked only after dispatch(), so an unacknowledged command is still recorded and handled.
    // The empty string keeps the connection open.
    if (flags & 2u) return std::string();  // moreToCome: the client wants no answer
    std::string out;
    put_i32(out, 0);
    put_i32(out, request_id + 1'000'000);
    put_i32(out, request_id);
    put_i32(out, kOpMsg);
    put_i32(out, 0);
    // The kind byte of the single body section that follows the flags.
    out.push_back('\0');
    out.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer->len);
    std::uint32_t le = BSON_UINT32_TO_LE(static_cast<std::uint32_t>(out.size()));
    std::memcpy(out.data(), &le, 4);
    return out;
  }

  // Makes a deep copy of the command, so the Request stays valid after the message buffer is gone.
  Request make_request(const bson_t& command, const std::string& database, std::uint64_t connection,
                       bool legacy) {
    Request r;
    r.database = database;
    r.command = first_key(command);
    r.json = to_json(command);
    r.doc = copy(command);
    r.legacy = legacy;
    r.connection = connection;
    return r;
  }

  /// The answer document, or nullptr to drop the connection.
  Bson dispatch(const bson_t& command, const std::string& database, Conversation& conv,
                std::uint64_t connection, bool legacy) {
    Request request = make_request(command, database, connection, legacy);
    {
      std::lock_guard lock(mu);
      // Recorded before the login check and before the handler runs, so a test also sees commands
      // that are refused, held or dropped. The record gets its own Request because the other one
      // is passed to the handler.
      recorded.push_back(make_request(command, database, connection, legacy));
    }
    const std::string name = first_key(command);
    // The handshake has been spelled both "isMaster" and "ismaster". The lower-case copy serves
    // only that comparison; other commands and handlers are matched exactly.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // The handshake and login are answered before the handlers are looked up, so a handler
    // registered for one of these names is not called.
    if (lower == "hello" || lower == "ismaster")
      return hello(command, conv, connection, lower == "ismaster");
    if (name == "saslStart") return sasl_start(command, conv);
    if (name == "saslContinue") return sasl_continue(command, conv);

    // The handler is copied under the lock and called after its release. Called with mu held, a
    // handler that uses on() or requests() would deadlock. Connections run in parallel, so the
    // same handler may be called from several threads at once.
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find(name);
      if (it != handlers.end()) handler = it->second;
    }
    // Commands accepted before a login.
    static constexpr std::array<std::string_view, 4> kOpenCommands = {"ping", "buildInfo",
                                                                      "buildinfo", "endSessions"};
    bool open = false;
    for (auto c : kOpenCommands) open = open || c == name;
    if (!conv.authenticated && !open) {
      return error_doc(13, "Unauthorized", "command " + name + " requires authentication");
    }
    if (handler) {
      Action action = handler(request);
      // A handler may look at the command and return Action::builtin() to leave the answer to the
      // default code below.
      if (action.kind != Action::Kind::builtin) {
        return run_action(std::move(action), command, database);
      }
    }
    return builtin(name, command, database);
  }

  // Default answers for commands without a handler. Those that read or write collections, such as
  // find or insert, are not among them and end in CommandNotFound, so a test has to register them.
  Bson builtin(const std::string& name, const bson_t& command, const std::string& database) {
    Bson out(bson_new());
    if (name == "ping" || name == "endSessions" || name == "commitTransaction" ||
        name == "abortTransaction") {
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    } else if (name == "buildInfo" || name == "buildinfo") {
      bson_append_utf8(out.get(), "version", -1, options.version.c_str(), -1);
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "versionArray", &arr);
      BSON_APPEND_INT32(&arr, "0", 7);
      BSON_APPEND_INT32(&arr, "1", 0);
      BSON_APPEND_INT32(&arr, "2", 0);
      BSON_APPEND_INT32(&arr, "3", 0);
      bson_append_array_end(out.get(), &arr);
      BSON_APPEND_INT32(out.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    } else if (name == "connectionStatus") {
      bson_t auth, users, user;
      BSON_APPEND_DOCUMENT_BEGIN(out.get(), "authInfo", &auth);
      BSON_APPEND_ARRAY_BEGIN(&auth, "authenticatedUsers", &users);
      if (!options.user.empty()) {
        BSON_APPEND_DOCUMENT_BEGIN(&users, "0", &user);
        bson_append_utf8(&user, "user", -1, options.user.c_str(), -1);
        BSON_APPEND_UTF8(&user, "db", "admin");
        bson_append_document_end(&users, &user);
      }
      bson_append_array_end(&auth, &users);
      bson_append_document_end(out.get(), &auth);
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    } else if (name == "getMore") {
      return get_more(command);
    } else if (name == "killCursors") {
      bson_t killed;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "cursorsKilled", &killed);
      if (Bson ids = document_field(command, "cursors")) {
        bson_iter_t it;
        int i = 0;
        std::lock_guard lock(mu);
        for (bson_iter_init(&it, ids.get()); bson_iter_next(&it);) {
          std::int64_t id = bson_iter_as_int64(&it);
          // Only ids that were really open are reported. The counter advances only for these,
          // which keeps the array keys consecutive.
          if (cursors.erase(id) > 0) {
            std::string key = std::to_string(i++);
            bson_append_int64(&killed, key.c_str(), -1, id);
          }
        }
      }
      bson_append_array_end(out.get(), &killed);
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    } else if (name == "killOp") {
      // The answer is the same whether or not the operation exists; the effect shows in the held
      // command, which returns with an error.
      kill_op(command);
      BSON_APPEND_UTF8(out.get(), "info", "attempting to kill op");
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    } else if (name == "aggregate" && database == "admin" && starts_with_current_op(command)) {
      return current_op(command, database);
    } else {
      return error_doc(59, "CommandNotFound", "no such command: '" + name + "'");
    }
    return out;
  }

  static bool starts_with_current_op(const bson_t& command) {
    Bson pipeline = document_field(command, "pipeline");
    if (!pipeline) return false;
    bson_iter_t it;
    if (!bson_iter_init(&it, pipeline.get()) || !bson_iter_next(&it) ||
        !BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return false;
    }
    std::uint32_t n = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&it, &n, &data);
    bson_t stage;
    // Only the first stage counts, since $currentOp has to open its pipeline.
    return bson_init_static(&stage, data, n) && first_key(stage) == "$currentOp";
  }

  // The held operations as $currentOp documents: {opid, active, op, ns,
  // command} for a running command; a getMore as `command` with the held
  // command under `cursor.originatingCommand` or `originatingCommand`.
  Bson current_op(const bson_t& command, const std::string& database) {
    std::vector<Bson> docs;
    {
      // The held operations are turned into documents under the lock; filtering then works on
      // these copies without it.
      std::lock_guard lock(mu);
      for (auto& [id, op] : held_ops) {
        Bson d(bson_new());
        BSON_APPEND_INT64(d.get(), "opid", id);
        BSON_APPEND_BOOL(d.get(), "active", true);
        bson_append_utf8(d.get(), "ns", -1, op->database.c_str(), -1);
        if (op->listing == Listing::command) {
          BSON_APPEND_UTF8(d.get(), "op", "command");
          BSON_APPEND_DOCUMENT(d.get(), "command", op->command.get());
        } else {
          BSON_APPEND_UTF8(d.get(), "op", "getmore");
          bson_t get_more, cursor;
          BSON_APPEND_DOCUMENT_BEGIN(d.get(), "command", &get_more);
          // next_cursor is only read here, not advanced, so the id shown belongs to no open
          // cursor.
          BSON_APPEND_INT64(&get_more, "getMore", next_cursor);
          bson_append_utf8(&get_more, "collection", -1, first_value_text(*op->command).c_str(), -1);
          bson_append_document_end(d.get(), &get_more);
          if (op->listing == Listing::cursor_originating_command) {
            BSON_APPEND_DOCUMENT_BEGIN(d.get(), "cursor", &cursor);
            BSON_APPEND_INT64(&cursor, "cursorId", next_cursor);
            BSON_APPEND_DOCUMENT(&cursor, "originatingCommand", op->command.get());
            bson_append_document_end(d.get(), &cursor);
          } else {
            BSON_APPEND_DOCUMENT(d.get(), "originatingCommand", op->command.get());
          }
        }
        docs.push_back(std::move(d));
      }
    }
    // The stages after $currentOp that the fake models: $match and $project.
    if (Bson pipeline = document_field(command, "pipeline")) {
      bson_iter_t it;
      // Stages are applied in pipeline order, so a $match that follows a $project sees only the
      // fields that were kept. The $currentOp stage passes through this loop as well and has no
      // effect.
      for (bson_iter_init(&it, pipeline.get()); bson_iter_next(&it);) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
        std::uint32_t n = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&it, &n, &data);
        bson_t stage;
        if (!bson_init_static(&stage, data, n)) continue;
        const std::string name = first_key(stage);
        Bson arg = document_field(stage, name.c_str());
        if (!arg) continue;
        if (name == "$match") {
          std::erase_if(docs, [&](const Bson& d) { return !matches(*d, *arg); });
        } else if (name == "$project") {
          for (Bson& d : docs) d = projected(*d, *arg);
        }
      }
    }
    return cursor_reply(command, database, std::move(docs));
  }

  // An inclusion projection of top-level fields.
  static Bson projected(const bson_t& doc, const bson_t& projection) {
    Bson out(bson_new());
    bson_iter_t it;
    // Walks the document, not the projection, so the fields keep their original order. A field
    // that is not named, or is named with a false value, is left out.
    for (bson_iter_init(&it, &doc); bson_iter_next(&it);) {
      bson_iter_t p;
      if (bson_iter_init_find(&p, &projection, bson_iter_key(&it)) && bson_iter_as_bool(&p))
        bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
    }
    return out;
  }

  // For a command such as {find: "users"} this is the collection name. It is empty when the first
  // value is not a string.
  static std::string first_value_text(const bson_t& doc) {
    bson_iter_t it;
    if (bson_iter_init(&it, &doc) && bson_iter_next(&it) && BSON_ITER_HOLDS_UTF8(&it))
      return bson_iter_utf8(&it, nullptr);
    return {};
  }

  void kill_op(const bson_t& command) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &command, "op")) return;
    std::int64_t id = 0;
    // The id may come as a number or as decimal text. Anything else leaves 0, which matches no
    // held operation because the ids start at 1000.
    if (BSON_ITER_HOLDS_NUMBER(&it)) {
      id = bson_iter_as_int64(&it);
    } else if (BSON_ITER_HOLDS_UTF8(&it)) {
      id = std::strtoll(bson_iter_utf8(&it, nullptr), nullptr, 10);
    }
    std::lock_guard lock(mu);
    auto found = held_ops.find(id);
    if (found != held_ops.end()) {
      found->second->killed = true;
      // All held operations wait on one condition variable, so every waiter is woken and checks
      // its own flag.
      held_changed.notify_all();
    }
  }

  // Carries out a handler's action on the connection's thread. A delay comes first, whatever the
  // kind, and blocks only this connection. A null result makes serve() close it.
  Bson run_action(Action action, const bson_t& command, const std::string& database) {
    if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
    switch (action.kind) {
      case Action::Kind::drop:
        return nullptr;
      case Action::Kind::error:
        return error_doc(action.code, action.code_name, action.message);
      case Action::Kind::hold: {
        auto op = std::make_shared<HeldOp>();
        op->command = copy(command);
        op->database = database;
        op->listing = action.listing;
        op->past_kill = action.past_kill;
        std::unique_lock lock(mu);
        // The id is assigned and the entry inserted in one locked section, so once held() counts
        // the operation, killOp and $currentOp can find it.
        op->opid = next_opid++;
        held_ops[op->opid] = op;
        // wait() releases mu while it sleeps, so other connections keep running and can send the
        // killOp. With past_kill set, a kill wakes the thread but the condition stays false and it
        // goes on waiting until stop().
        held_changed.wait(lock, [&] { return (op->killed && !op->past_kill) || stopping.load(); });
        held_ops.erase(op->opid);
        return error_doc(11601, "Interrupted", "operation was interrupted");
      }
      case Action::Kind::cursor:
        if (action.generate)
          return generated_reply(command, database, action.count, std::move(action.generate));
        return cursor_reply(command, database, std::move(action.documents));
      case Action::Kind::reply:
      case Action::Kind::builtin:
        break;
    }
    Bson out(action.doc ? bson_copy(action.doc.get()) : bson_new());
    bson_iter_t it;
    // Added only when missing, so a handler can script an answer with its own "ok" value.
    if (!bson_iter_init_find(&it, out.get(), "ok")) BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }

  Bson cursor_reply(const bson_t& command, const std::string& database, std::vector<Bson> docs) {
    std::string collection;
    bson_iter_t it;
    if (bson_iter_init(&it, &command) && bson_iter_next(&it) && BSON_ITER_HOLDS_UTF8(&it)) {
      collection = bson_iter_utf8(&it, nullptr);
    } else {
      // An aggregate on a whole database carries a number where the collection would be:
      // {aggregate: 1} on admin gets the namespace "admin.$cmd.aggregate".
      collection = "$cmd.aggregate";
    }
    std::string ns = database + "." + collection;
    std::int64_t batch = kDefaultFirstBatch;
    // An aggregate puts its batch size under "cursor", a find at the top level. The top-level
    // value wins if both are present.
    if (Bson c = document_field(command, "cursor")) {
      if (auto b = int_field(*c, "batchSize")) batch = *b;
    }
    if (auto b = int_field(command, "batchSize")) batch = *b;
    // The limit shortens the whole result before it is split into batches. A limit of 0 means
    // none.
    if (auto l = int_field(command, "limit");
        l && *l > 0 && static_cast<std::size_t>(*l) < docs.size()) {
      docs.resize(static_cast<std::size_t>(*l));
    }
    // A negative size counts by its absolute value: -5 gives a first batch of five.
    if (batch < 0) batch = -batch;
    // With 250 documents and the default size, 101 go into the first batch and 149 to the cursor.
    // A batch size of 0 returns an empty batch and leaves everything to getMore.
    std::size_t first = std::min(docs.size(), static_cast<std::size_t>(batch));
    std::int64_t id = 0;
    Bson out(bson_new());
    bson_t cur, arr;
    BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &cur);
    BSON_APPEND_ARRAY_BEGIN(&cur, "firstBatch", &arr);
    for (std::size_t i = 0; i < first; ++i) {
      std::string key = std::to_string(i);
      bson_append_document(&arr, key.c_str(), -1, docs[i].get());
    }
    bson_append_array_end(&cur, &arr);
    // When everything fits, the id stays 0, which tells the client not to send a getMore.
    if (first < docs.size()) {
      ServerCursor sc;
      sc.ns = ns;
      sc.rest.assign(std::make_move_iterator(docs.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(docs.end()));
      sc.next = 0;
      std::lock_guard lock(mu);
      id = next_cursor++;
      cursors.emplace(id, std::move(sc));
    }
    BSON_APPEND_INT64(&cur, "id", id);
    bson_append_utf8(&cur, "ns", -1, ns.c_str(), -1);
    bson_append_document_end(out.get(), &cur);
    BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }

  Bson generated_reply(const bson_t& command, const std::string& database, std::size_t count,
                       std::function<Bson(std::size_t)> generate) {
    std::int64_t batch = kDefaultFirstBatch;
    if (Bson c = document_field(command, "cursor")) {
      if (auto b = int_field(*c, "batchSize")) batch = *b;
    }
    if (auto b = int_field(command, "batchSize")) batch = *b;
    // Only the first batch is made now: a count of 1,000,000 with the default size calls
    // generate() for 0 to 100.
    const std::size_t first =
        std::min(count, static_cast<std::size_t>(std::max<std::int64_t>(batch, 0)));
    std::vector<Bson> docs;
    for (std::size_t i = 0; i < first; ++i) docs.push_back(generate(i));
    // The list is no longer than the batch size, so cursor_reply() finds nothing left over and
    // reports id 0. That is already the right answer when the whole count fitted.
    Bson out = cursor_reply(command, database, std::move(docs));
    if (first >= count) return out;
    // Reopen the reply's cursor with the rest made on demand.
    bson_iter_t it;
    std::int64_t id = 0;
    std::string ns;
    if (bson_iter_init(&it, out.get()) && bson_iter_find_descendant(&it, "cursor.ns", &it))
      ns = bson_iter_utf8(&it, nullptr);
    // Taken only after cursor_reply() has returned, because that method locks mu itself when it
    // opens a cursor.
    std::lock_guard lock(mu);
    id = next_cursor++;
    ServerCursor sc;
    sc.ns = ns;
    sc.generate = std::move(generate);
    // Generated cursors count from the start of the whole result, so the next index equals the
    // number already sent.
    sc.next = first;
    sc.end = count;
    cursors.emplace(id, std::move(sc));
    // The id sits inside a finished document, so the answer is built anew with the same batch and
    // namespace and the real cursor id.
    Bson fixed(bson_new());
    bson_t cur, arr;
    BSON_APPEND_DOCUMENT_BEGIN(fixed.get(), "cursor", &cur);
    bson_iter_t batch_it;
    if (bson_iter_init(&batch_it, out.get()) &&
        bson_iter_find_descendant(&batch_it, "cursor.firstBatch", &batch_it)) {
      std::uint32_t n = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_array(&batch_it, &n, &data);
      // The view points into the memory of `out`, which must therefore live until the array has
      // been copied into the new answer.
      bson_t view;
      bson_init_static(&view, data, n);
      BSON_APPEND_ARRAY(&cur, "firstBatch", &view);
    } else {
      BSON_APPEND_ARRAY_BEGIN(&cur, "firstBatch", &arr);
      bson_append_array_end(&cur, &arr);
    }
    BSON_APPEND_INT64(&cur, "id", id);
    bson_append_utf8(&cur, "ns", -1, ns.c_str(), -1);
    bson_append_document_end(fixed.get(), &cur);
    BSON_APPEND_DOUBLE(fixed.get(), "ok", 1.0);
    return fixed;
  }

  Bson get_more(const bson_t& command) {
    std::int64_t id = int_field(command, "getMore").value_or(0);
    // A missing, zero or negative size selects kDefaultGetMore.
    std::int64_t batch = int_field(command, "batchSize").value_or(0);
    Bson out(bson_new());
    // Held for the whole answer, because `sc` refers into the map and a killCursors on another
    // connection could erase the entry meanwhile.
    std::lock_guard lock(mu);
    auto found = cursors.find(id);
    // Also the answer for a cursor that was killed or has already delivered its last document.
    if (found == cursors.end()) {
      return error_doc(43, "CursorNotFound", "cursor id " + std::to_string(id) + " not found");
    }
    ServerCursor& sc = found->second;
    std::size_t left = sc.size() - sc.next;
    std::size_t n = std::min(left, batch > 0 ? static_cast<std::size_t>(batch) : kDefaultGetMore);
    bson_t cur, arr;
    BSON_APPEND_DOCUMENT_BEGIN(out.get(), "cursor", &cur);
    BSON_APPEND_ARRAY_BEGIN(&cur, "nextBatch", &arr);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = std::to_string(i);
      // A generator runs here with mu held, so it must not call FakeMongo methods that lock, such
      // as requests() or held(); that would deadlock.
      Bson doc = sc.at(sc.next + i);
      bson_append_document(&arr, key.c_str(), -1, doc.get());
    }
    bson_append_array_end(&cur, &arr);
    sc.next += n;
    // Copied before the erase below, which destroys the cursor that `sc` refers to.
    std::string ns = sc.ns;
    // The batch that reaches the end also closes the cursor. With 149 documents left and a size of
    // 100, the first getMore returns 100 and the same id, the second returns 49 and id 0.
    bool done = sc.next >= sc.size();
    if (done) cursors.erase(found);
    BSON_APPEND_INT64(&cur, "id", done ? 0 : id);
    bson_append_utf8(&cur, "ns", -1, ns.c_str(), -1);
    bson_append_document_end(out.get(), &cur);
    BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }

  Bson hello(const bson_t& command, Conversation& conv, std::uint64_t connection,
             bool legacy_name) {
    Bson out(bson_new());
    BSON_APPEND_BOOL(out.get(), "helloOk", true);
    // A client that used the old command name looks for "ismaster", a newer one for
    // "isWritablePrimary".
    BSON_APPEND_BOOL(out.get(), legacy_name ? "ismaster" : "isWritablePrimary", true);
    BSON_APPEND_INT32(out.get(), "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(out.get(), "maxMessageSizeBytes", kMaxMessageBytes);
    BSON_APPEND_INT32(out.get(), "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(out.get(), "localTime",
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    BSON_APPEND_INT32(out.get(), "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(out.get(), "connectionId", static_cast<std::int32_t>(connection));
    BSON_APPEND_INT32(out.get(), "minWireVersion", 0);
    // Drivers choose the commands and message formats they use by this number, so changing it
    // changes what the fake receives.
    BSON_APPEND_INT32(out.get(), "maxWireVersion", kMaxWireVersion);
    BSON_APPEND_BOOL(out.get(), "readOnly", false);
    // This message is how drivers recognise a mongos router.
    if (options.mongos) BSON_APPEND_UTF8(out.get(), "msg", "isdbgrid");
    // Listed only when the client asks; the user named in the request is not checked.
    if (utf8_field(command, "saslSupportedMechs")) {
      bson_t mechs;
      BSON_APPEND_ARRAY_BEGIN(out.get(), "saslSupportedMechs", &mechs);
      BSON_APPEND_UTF8(&mechs, "0", "SCRAM-SHA-256");
      bson_append_array_end(out.get(), &mechs);
    }
    // A driver may put its first login message into the handshake to save a round trip. It runs on
    // the same conversation as a separate saslStart, so the client can go on directly with
    // saslContinue.
    if (Bson spec = document_field(command, "speculativeAuthenticate")) {
      if (utf8_field(*spec, "mechanism") == std::optional<std::string>("SCRAM-SHA-256")) {
        Bson first = sasl_start(*spec, conv);
        bson_iter_t it;
        // A failed attempt is left out of the answer and does not fail the handshake.
        if (bson_iter_init_find(&it, first.get(), "ok") && bson_iter_as_double(&it) == 1.0) {
          Bson trimmed(bson_new());
          // The inner "ok" is dropped because the hello answer carries its own.
          bson_copy_to_excluding_noinit(first.get(), trimmed.get(), "ok", nullptr);
          BSON_APPEND_DOCUMENT(out.get(), "speculativeAuthenticate", trimmed.get());
        }
      }
    }
    BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }

  Bson sasl_start(const bson_t& command, Conversation& conv) {
    if (utf8_field(command, "mechanism") != std::optional<std::string>("SCRAM-SHA-256")) {
      return error_doc(2, "BadValue", "Unsupported mechanism");
    }
    std::optional<std::string> payload = binary_field(command, "payload");
    if (!payload) return error_doc(9, "FailedToParse", "saslStart needs a payload");
    // gs2 header "n,," (no channel binding, no authzid), then the bare message.
    std::size_t second_comma = payload->find(',', payload->find(',') + 1);
    // In "n,,n=user,r=abc" the commas are at 1 and 2, so the bare message starts at 3. Headers
    // that begin otherwise, such as those asking for channel binding, are refused.
    if (payload->rfind("n,", 0) != 0 || second_comma == std::string::npos) {
      return error_doc(17, "ProtocolError", "bad SCRAM client-first message");
    }
    // Starting again discards the whole earlier conversation, including a login that had
    // succeeded.
    conv = Conversation{};
    conv.client_first_bare = payload->substr(second_comma + 1);
    std::optional<std::string> user = scram_attribute(conv.client_first_bare, 'n');
    std::optional<std::string> client_nonce = scram_attribute(conv.client_first_bare, 'r');
    if (!user || !client_nonce)
      return error_doc(17, "ProtocolError", "bad SCRAM client-first message");
    if (Bson opts = document_field(command, "options")) {
      bson_iter_t it;
      conv.skip_empty_exchange =
          bson_iter_init_find(&it, opts.get(), "skipEmptyExchange") && bson_iter_as_bool(&it);
    }
    // SCRAM requires the combined nonce to begin with the client's own. The 18 random bytes encode
    // to 24 characters without padding, and base64 contains no comma that could split the
    // attribute.
    conv.nonce = *client_nonce + core::base64_encode(random_bytes(18));
    conv.server_first = "r=" + conv.nonce + ",s=" + core::base64_encode(salt) +
                        ",i=" + std::to_string(kScramIterations);
    // Must come after server_first is built. An unknown user thus gets an ordinary challenge and
    // is refused in sasl_continue(), where an empty nonce is a failure.
    if (scram_unescape_name(*user) != options.user) conv.nonce.clear();  // fails at the proof
    Bson out(bson_new());
    BSON_APPEND_INT32(out.get(), "conversationId", 1);
    BSON_APPEND_BOOL(out.get(), "done", false);
    bson_append_binary(out.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const std::uint8_t*>(conv.server_first.data()),
                       static_cast<std::uint32_t>(conv.server_first.size()));
    BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }

  Bson sasl_continue(const bson_t& command, Conversation& conv) {
    // The failures below share one answer, which does not tell the client which check went wrong.
    auto failed = [] { return error_doc(18, "AuthenticationFailed", "Authentication failed."); };
    std::optional<std::string> payload = binary_field(command, "payload");
    if (!payload) return failed();
    Bson out(bson_new());
    BSON_APPEND_INT32(out.get(), "conversationId", 1);
    // Second call after an accepted proof: the client acknowledges the server's signature with an
    // empty payload, and only now is the connection logged in.
    if (conv.awaiting_final_ack) {
      conv.awaiting_final_ack = false;
      conv.authenticated = true;
      BSON_APPEND_BOOL(out.get(), "done", true);
      bson_append_binary(out.get(), "payload", -1, BSON_SUBTYPE_BINARY, nullptr, 0);
      BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
      return out;
    }
    std::size_t proof_at = payload->find(",p=");
    // An empty client_first_bare means that no saslStart came before; an empty nonce means that
    // the user name did not match.
    if (conv.client_first_bare.empty() || conv.nonce.empty() || proof_at == std::string::npos)
      return failed();
    std::string without_proof = payload->substr(0, proof_at);
    // The client must return the complete nonce, server part included, which ties its proof to
    // this conversation.
    if (scram_attribute(without_proof, 'r') != conv.nonce) return failed();
    std::optional<std::string> proof = core::base64_decode(payload->substr(proof_at + 3));
    // The text both sides sign: the three messages joined by commas, the last one without its
    // proof. A single differing byte changes both signatures.
    std::string auth_message =
        conv.client_first_bare + "," + conv.server_first + "," + without_proof;
    std::string client_key = hmac(salted_password, "Client Key");
    std::string stored_key = sha256(client_key);
    std::string signature = hmac(stored_key, auth_message);
    // The sizes must agree before the loop below, which indexes both strings up to the signature's
    // length.
    if (!proof || proof->size() != signature.size()) return failed();
    // The client sent its key XORed with the signature, so a second XOR returns the key: a key
    // byte 0x5A and a signature byte 0x0F give the proof byte 0x55, and 0x55 XOR 0x0F is 0x5A
    // again. Its hash must equal stored_key.
    std::string recovered(signature.size(), '\0');
    for (std::size_t i = 0; i < signature.size(); ++i)
      recovered[i] = static_cast<char>((*proof)[i] ^ signature[i]);
    if (sha256(recovered) != stored_key) return failed();
    // Lets the client verify that the server knows the password as well.
    std::string server_signature = hmac(hmac(salted_password, "Server Key"), auth_message);
    std::string final_message = "v=" + core::base64_encode(server_signature);
    // A client that asked for skipEmptyExchange is logged in at once and told "done". Otherwise
    // "done" stays false and one more saslContinue is expected.
    if (conv.skip_empty_exchange) {
      conv.authenticated = true;
    } else {
      conv.awaiting_final_ack = true;
    }
    BSON_APPEND_BOOL(out.get(), "done", conv.skip_empty_exchange);
    bson_append_binary(out.get(), "payload", -1, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const std::uint8_t*>(final_message.data()),
                       static_cast<std::uint32_t>(final_message.size()));
    BSON_APPEND_DOUBLE(out.get(), "ok", 1.0);
    return out;
  }
};

FakeMongo::FakeMongo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null, after a message on stderr, when the certificate or key cannot be loaded or the
// port cannot be opened. The acceptor thread starts last, once everything it reads has been set.
std::unique_ptr<FakeMongo> FakeMongo::start(Options options) {
  // A client that hangs up mid-reply must not end the test process; TLS
  // writes go through OpenSSL's socket BIO, which has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // TLS needs both paths; otherwise connections are plain TCP. If loading fails, Impl's destructor
  // frees the context.
  if (!impl->options.tls_cert_file.empty() && !impl->options.tls_key_file.empty()) {
    impl->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!impl->ssl_ctx ||
        SSL_CTX_use_certificate_chain_file(impl->ssl_ctx, impl->options.tls_cert_file.c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(impl->ssl_ctx, impl->options.tls_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "fake_mongo: cannot load the TLS certificate or key\n");
      return nullptr;
    }
  }
  // The server uses the digest size less four (28 bytes); libmongoc refuses any other.
  impl->salt = random_bytes(28);
  impl->salted_password.resize(32);
  // Derived once here because the iterations are slow by design; each login then needs only a few
  // HMACs.
  PKCS5_PBKDF2_HMAC(impl->options.password.data(), static_cast<int>(impl->options.password.size()),
                    reinterpret_cast<const unsigned char*>(impl->salt.data()),
                    static_cast<int>(impl->salt.size()), kScramIterations, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(impl->salted_password.data()));

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, so tests running in parallel do not collide.
  // getsockname() below finds out which one it was.
  addr.sin_port = htons(impl->options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    std::fprintf(stderr, "fake_mongo: cannot listen on port %u: %s\n", impl->options.port,
                 std::strerror(errno));
    ::close(impl->listen_fd);
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  // The thread keeps a plain pointer because `impl` is moved from below. The Impl object itself
  // stays at its address, and stop() joins the thread before it is destroyed.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeMongo>(new FakeMongo(std::move(impl)));
}

FakeMongo::~FakeMongo() { stop(); }

std::uint16_t FakeMongo::port() const { return impl_->port; }

// Replaces an earlier handler for the same name and may be called while clients are connected; it
// applies from the next lookup. An empty handler brings the built-in answer back.
void FakeMongo::on(std::string command, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(command)] = std::move(handler);
}

std::vector<Request> FakeMongo::requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const Request& r : impl_->recorded) {
    // Each document is copied, so the caller's list is a snapshot that later traffic or
    // clear_requests() does not change.
    out.push_back(Request{r.database, r.command, r.json, copy(*r.doc), r.legacy, r.connection});
  }
  return out;
}

std::vector<Request> FakeMongo::requests(std::string_view command) const {
  std::vector<Request> out;
  // The inner call takes the lock and returns its own copies, so they can be moved out here
  // without holding it. Names are compared exactly as the client sent them.
  for (Request& r : requests()) {
    if (r.command == command) out.push_back(std::move(r));
  }
  return out;
}

void FakeMongo::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

std::uint64_t FakeMongo::connections() const {
  std::lock_guard lock(impl_->mu);
  // Counts accepted connections since the start, including those already closed and those whose
  // TLS handshake failed. clear_requests() does not reset it.
  return impl_->accepted;
}

// Number of commands waiting at this moment. A test can poll it to know that a held command has
// arrived before it sends a killOp.
std::size_t FakeMongo::held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_ops.size();
}

void FakeMongo::stop() {
  // The exchange lets only the first caller through, so an explicit stop() followed by the
  // destructor does the work once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // With the acceptor gone, no further connection or worker can be added. The listening descriptor
  // is closed only afterwards, so its number cannot be reused while accept() may still be using
  // it.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Shutting down wakes threads blocked in a read or write; each one then closes its own
    // descriptor in serve().
    for (int fd : impl_->connection_fds) ::shutdown(fd, SHUT_RDWR);
    // Held operations wait on the condition variable, not on a socket, so they need this wake-up
    // to notice `stopping`.
    impl_->held_changed.notify_all();
    // The threads are moved out so that they can be joined without the lock. They need mu to
    // finish, and joining them while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  // Waits for handlers and delays that are still running, so a handler that does not return blocks
  // stop().
  for (std::thread& t : workers) t.join();
}

}  // namespace zv::testing::fake_mongo

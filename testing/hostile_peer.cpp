/*
 * Runs a server on loopback that speaks just enough of a protocol to bring a client to the point
 * where its peer stalls, drips, cuts, resets, floods, sends noise or asks for the password in
 * clear text. One thread accepts, and each connection gets a worker thread that optionally goes
 * through TLS and then follows the configured mode over HTTP, bare TCP or a database protocol's
 * frames. Helpers that return bool report false once the connection or the whole peer is finished,
 * and the callers simply return. Every wait is cut into short ticks that check alive(), so stop()
 * or the end of the lifetime reaches a worker within about one tick. What the clients sent is kept
 * under mu_ for the test to inspect.
 */
#include "testing/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace zv::testing {
namespace {

// A limit on connections over the peer's whole life, not at one time: workers_ keeps finished
// threads until stop() joins them.
constexpr std::size_t kMaxConnections = 256;
// Caps each of the two kept transcripts, raw and decrypted; what comes beyond it is still read,
// but not stored.
constexpr std::size_t kKeptInput = 64 * 1024;
// Bounds an HTTP head, and also the PostgreSQL messages and the unanswered RESP input that
// ask_password collects.
constexpr std::size_t kMaxHead = 1024 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;
constexpr std::size_t kErrorBodyBytes = 1024 * 1024;
// The longest single wait in poll or sleep, and so roughly how long a worker needs to notice that
// it should end.
constexpr auto kTick = std::chrono::milliseconds(100);

// Pseudo-random bytes from a xorshift generator with a fixed start, so each run sends the same
// noise and a failure can be repeated. The start must not be zero, because xorshift would then
// yield zeros for ever.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 0x9e3779b9u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// A 1 MiB HTML page, as a proxy or a load balancer answers an error.
std::string error_page() {
  std::string page = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() + 16 < kErrorBodyBytes) page += "<p>bad gateway</p>";
  page += "</body></html>";
  // Brings the page to exactly kErrorBodyBytes, whichever side of it the paragraphs and closing
  // tags ended on.
  page.resize(kErrorBodyBytes, ' ');
  return page;
}

// The body length a request head announces, or 0 when it has no such header. The name is matched
// in lower case, since header names ignore case.
std::size_t content_length(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a line, so "X-Content-Length:" does not
  // count. Break and name are 17 characters together, which is the offset to the value.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t i = at + 17;
  while (i < lower.size() && lower[i] == ' ') ++i;
  std::size_t n = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::size_t>(lower[i] - '0');
    // Clamping inside the loop also keeps a very long row of digits from overflowing n.
    if (n > kMaxRequestBody) return kMaxRequestBody;
  }
  return n;
}

// Appends the low `bytes` bytes of v, highest first: v = 258 in 2 bytes gives 01 02. Higher bytes
// are dropped silently, so the caller picks a width that fits.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The same with the lowest byte first: 258 in 2 bytes gives 02 01.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Needs four bytes from `at` on; the callers check the size first.
std::uint32_t get_le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Counts the header too, so one packet carries at most 4096 - 8 = 4088 bytes of payload.
constexpr std::size_t kTdsPacket = 4096;
constexpr std::size_t kTdsHeader = 8;
// The largest value of MySQL's three-byte length. A packet of exactly this size tells the reader
// that another one follows.
constexpr std::size_t kMysqlMaxPayload = 0xffffff;
constexpr std::uint32_t kMongoOpReply = 1;
constexpr std::uint32_t kMongoOpQuery = 2004;
constexpr std::uint32_t kMongoOpMsg = 2013;
// The body length that the stalled, cut and reset frames announce but do not deliver.
constexpr std::size_t kPromised = 4096;
constexpr std::size_t kCutBytes = 100;
// These two codes stand where a startup message has its protocol version, which is how the server
// tells the requests apart.
constexpr std::uint32_t kPgSslRequest = 80877103;
constexpr std::uint32_t kPgGssEncRequest = 80877104;
constexpr std::uint32_t kMysqlClientSsl = 0x800;
constexpr char kTdsEncryptNotSup = '\x02';

// BSON: a document of one string `key`; for an error, with ok: 0 and a code first.
std::string bson_doc(std::string_view key, std::string_view value, bool error) {
  std::string body;
  if (error) {
    body += '\x01';
    body += "ok";
    body += '\0';
    // The double 0.0 is eight zero bytes, so an integer zero of the same width writes it.
    put_le(body, 0, 8);  // 0.0
    body += '\x10';
    body += "code";
    body += '\0';
    put_le(body, 8000, 4);
  }
  body += '\x02';
  body += key;
  body += '\0';
  // A BSON string's length counts its closing zero byte but not the length field itself.
  put_le(body, value.size() + 1, 4);
  body += value;
  body += '\0';
  std::string doc;
  // The document's length counts itself and the final zero. Key "v" with a 3-byte value makes a
  // body of 11 bytes, so the field says 4 + 11 + 1 = 16.
  put_le(doc, 4 + body.size() + 1, 4);
  doc += body;
  doc += '\0';
  return doc;
}

// What ties an answer to the client's request, read from its first message.
struct Echo {
  // Two zero bytes until a request is read. The length matters as much as the value, because
  // frame_head copies the string into a fixed header.
  std::string cql_stream = std::string(2, '\0');
  std::uint32_t mongo_request = 0;
  std::uint32_t mongo_opcode = kMongoOpMsg;
  // The sequence number of the next packet to send, not of the last one received.
  std::uint8_t mysql_seq = 0;
};

// Fills just the fields that this protocol's answers need. A message too short to hold them leaves
// the defaults in place.
void read_echo(HostileFraming f, std::string_view first, Echo* e) {
  if (f == HostileFraming::cql && first.size() >= 4)
    e->cql_stream = std::string(first.substr(2, 2));
  if (f == HostileFraming::mongodb && first.size() >= 16) {
    // In the 16-byte message header the request's id is at offset 4 and its opcode at 12. An
    // OP_QUERY is answered with OP_REPLY, anything else with OP_MSG.
    e->mongo_request = get_le32(first, 4);
    e->mongo_opcode = get_le32(first, 12) == kMongoOpQuery ? kMongoOpReply : kMongoOpMsg;
  }
  // The fourth header byte is the client's sequence number, and the answer takes the next one. The
  // cast makes 255 wrap to 0, as the protocol counts.
  if (f == HostileFraming::mysql && first.size() >= 4)
    e->mysql_seq = static_cast<std::uint8_t>(static_cast<unsigned char>(first[3]) + 1);
}

// The MongoDB message header and the reply's fixed part before its document,
// for a message of `total` bytes.
std::string mongo_head(const Echo& e, std::size_t total) {
  // Its size depends on the opcode alone, 36 bytes for OP_REPLY and 21 for OP_MSG, so callers may
  // pass a total of 0 just to measure it.
  std::string h;
  put_le(h, total, 4);
  put_le(h, 0x5a56, 4);
  put_le(h, e.mongo_request, 4);
  put_le(h, e.mongo_opcode, 4);
  if (e.mongo_opcode == kMongoOpReply) {
    put_le(h, 0, 4);  // responseFlags
    put_le(h, 0, 8);  // cursorID
    put_le(h, 0, 4);  // startingFrom
    put_le(h, 1, 4);  // numberReturned
  } else {
    put_le(h, 0, 4);  // flagBits
    h += '\0';        // section kind 0: one document
  }
  return h;
}

// The header of one frame whose body runs `n` bytes: for TDS and MySQL the
// first packet's, whose length is capped by the packet size.
std::string frame_head(HostileFraming f, char type, const Echo& e, std::size_t n, bool last) {
  std::string h;
  switch (f) {
    case HostileFraming::raw:
      break;
    case HostileFraming::postgres:
      h += type;
      // PostgreSQL's length counts itself but not the type byte before it: a body of 4096 bytes is
      // announced as 4100.
      put_be(h, 4 + n, 4);
      break;
    case HostileFraming::tds:
      h += '\x04';
      // The status byte: 1 marks the last packet of the message, and a client goes on reading
      // packets until it sees it.
      h += last ? '\x01' : '\x00';
      // TDS counts its own header, so a full payload of 4088 is announced as 4096. The field has
      // two bytes, hence the need to split larger bodies before calling.
      put_be(h, kTdsHeader + n, 2);
      put_be(h, 0, 2);
      h += '\x01';
      h += '\0';
      break;
    case HostileFraming::cql:
      h += '\x84';
      h += '\0';
      // The client matches an answer to its request by this stream id, so a wrong one could be
      // rejected before the body is looked at.
      h += e.cql_stream;
      h += type;
      put_be(h, n, 4);
      break;
    case HostileFraming::resp:
      // A bulk string's head; whoever sends the body must add the closing line break.
      h = "$" + std::to_string(n) + "\r\n";
      break;
    case HostileFraming::mysql:
      // A longer body shows as a full first packet here, which promises the client that more
      // packets follow.
      put_le(h, std::min(n, kMysqlMaxPayload), 3);
      h += static_cast<char>(e.mysql_seq);
      break;
    case HostileFraming::mongodb:
      // The first call only measures the header, since the length field has to include the header
      // itself.
      h = mongo_head(e, 0);
      h = mongo_head(e, h.size() + n);
      break;
  }
  return h;
}

// One whole frame of `body` (split into packets where the protocol does).
std::string frame(HostileFraming f, char type, Echo& e, std::string_view body) {
  std::string out;
  if (f == HostileFraming::tds) {
    std::size_t at = 0;
    // A do loop, so that an empty body still makes one packet carrying the end mark. A body of
    // 5000 bytes becomes packets of 4088 and 912 bytes, with the mark on the second.
    do {
      const std::size_t part = std::min(body.size() - at, kTdsPacket - kTdsHeader);
      out += frame_head(f, type, e, part, at + part == body.size());
      out += body.substr(at, part);
      at += part;
    } while (at < body.size());
    return out;
  }
  if (f == HostileFraming::mysql) {
    std::size_t at = 0;
    for (;;) {
      const std::size_t part = std::min(body.size() - at, kMysqlMaxPayload);
      out += frame_head(f, type, e, part, true);
      // Advances the caller's Echo as well, so a later frame on the same connection continues the
      // numbering.
      ++e.mysql_seq;
      out += body.substr(at, part);
      at += part;
      // A payload of exactly the maximum is followed by one more packet, maybe empty.
      if (part < kMysqlMaxPayload) return out;
    }
  }
  // The other protocols take the body in one piece.
  out = frame_head(f, type, e, body.size(), true);
  out += body;
  if (f == HostileFraming::resp) out += "\r\n";
  return out;
}

// The protocol's error message around `text`.
std::string error_frame(HostileFraming f, char type, Echo& e, const std::string& text) {
  switch (f) {
    case HostileFraming::raw:
      return text;
    case HostileFraming::postgres: {
      // Each field is a letter, its text and a zero byte; the extra zero after the message text
      // ends the list.
      std::string b = "SERROR";
      b += '\0';
      b += "VERROR";
      b += '\0';
      b += "CXX000";
      b += '\0';
      b += 'M';
      b += text;
      b += '\0';
      b += '\0';
      // The callers pass the configured type, which may be zero, rather than answer_type's result;
      // otherwise the default here would be an authentication message instead of 'E'.
      return frame(f, type ? type : 'E', e, b);
    }
    case HostileFraming::tds: {
      // ERROR tokens carry at most 65535 bytes each: as many as the text needs.
      std::string b;
      // A character takes two bytes in UCS-2, so a full part is 60000 bytes plus 14 of fixed
      // fields, which stays under the token's two-byte length. The 1 MiB page needs 35 such
      // tokens.
      constexpr std::size_t kChars = 30000;
      for (std::size_t at = 0; at < text.size(); at += kChars) {
        const std::string_view part = std::string_view(text).substr(at, kChars);
        std::string t;
        put_le(t, 50000, 4);  // number
        t += '\x01';          // state
        t += '\x10';          // class 16
        put_le(t, part.size(), 2);
        for (char c : part) {
          t += c;
          t += '\0';  // UCS-2
        }
        t += '\0';  // server name, empty
        t += '\0';  // procedure name, empty
        put_le(t, 0, 4);
        b += '\xaa';
        put_le(b, t.size(), 2);
        b += t;
      }
      // The closing DONE token, whose status tells the client that the request ended in an error.
      b += '\xfd';
      put_le(b, 2, 2);  // DONE_ERROR
      put_le(b, 0, 2);
      put_le(b, 0, 8);
      return frame(f, type, e, b);
    }
    case HostileFraming::cql: {
      std::string b;
      put_be(b, 0, 4);  // server error
      // A CQL string has a two-byte length, so at most 65535 bytes of the text go into it.
      const std::string_view t = std::string_view(text).substr(0, 0xffff);
      put_be(b, t.size(), 2);
      b += t;
      // Spaces after the string bring the body to the full size of the text, and the frame header
      // announces that size. For the 1 MiB page that is 983,035 spaces, so the client still has to
      // deal with a large error frame.
      b.resize(text.size(), ' ');
      return frame(f, '\0', e, b);
    }
    case HostileFraming::resp:
      return "-ERR " + text + "\r\n";
    case HostileFraming::mysql: {
      std::string b = "\xff";
      put_le(b, 1105, 2);
      b += "#HY000";
      b += text;
      return frame(f, type, e, b);
    }
    case HostileFraming::mongodb: {
      const std::string doc = bson_doc("errmsg", text, true);
      // Built directly, because frame_head already counts the whole document and MongoDB messages
      // are not split.
      return frame_head(f, type, e, doc.size(), true) + doc;
    }
  }
  return text;
}

// The type byte (PostgreSQL) or opcode (CQL) of an ordinary answer.
char answer_type(HostileFraming f, char configured) {
  // A configured type wins even where the protocol's own default would differ. 'R' is PostgreSQL's
  // authentication message.
  if (configured) return configured;
  if (f == HostileFraming::postgres) return 'R';
  if (f == HostileFraming::cql) return '\x06';  // SUPPORTED, the answer to OPTIONS
  return '\0';
}

// The MySQL greeting (protocol 10), offering TLS or not.
std::string mysql_greeting(bool tls = true) {
  // The greeting's payload, in the fixed order of protocol version 10; its length is measured once
  // all fields are in place.
  std::string b = "\x0a";
  b += "8.0.36-zv";
  b += '\0';
  put_le(b, 7, 4);  // connection id
  // The scramble travels in two pieces, eight bytes here and twelve near the end. The length
  // below, 21, counts both and the closing zero.
  b += "abcdefgh";
  b += '\0';
  // The flags are also sent as two halves: with TLS they are 0xfafff, so 0xafff goes first and
  // 0x000f after the status. A client reads from the TLS bit whether it may send its SSL request.
  const std::uint32_t caps = tls ? 0x000fa7ff | kMysqlClientSsl : 0x000fa7ff & ~kMysqlClientSsl;
  put_le(b, caps & 0xffff, 2);
  b += '\x21';      // utf8
  put_le(b, 2, 2);  // status: autocommit
  put_le(b, caps >> 16, 2);
  b += '\x15';  // auth data length
  b += std::string(10, '\0');
  b += "ijklmnopqrst";
  b += '\0';
  b += "mysql_native_password";
  b += '\0';
  std::string out;
  put_le(out, b.size(), 3);
  // The greeting opens the conversation, so its sequence number is 0.
  out += '\0';
  return out + b;
}

// One MySQL packet of `body` with sequence number `seq`.
std::string mysql_packet(std::uint8_t seq, std::string_view body) {
  // Takes the number from the caller and does not split, so it suits the short sign-in packets,
  // not bodies near the 16 MiB limit.
  std::string out;
  put_le(out, body.size(), 3);
  out += static_cast<char>(seq);
  out += body;
  return out;
}

// The TDS pre-login answer: version 15.0, encryption on (or `encryption`).
std::string tds_prelogin_answer(char encryption = '\x01') {
  // Offsets count from the start of the payload. Two option entries of 5 bytes and the 0xff
  // terminator make 11, so the version lies at 11 and the encryption byte behind its 6 bytes, at
  // 17. Another option would shift both.
  std::string b;
  b += '\0';  // VERSION at 11, 6 bytes
  put_be(b, 11, 2);
  put_be(b, 6, 2);
  b += '\x01';  // ENCRYPTION at 17, 1 byte
  put_be(b, 17, 2);
  put_be(b, 1, 2);
  b += '\xff';
  // The explicit length is needed because the bytes contain zeros, at which a plain literal would
  // end.
  b += std::string_view("\x0f\x00\x07\xd0\x00\x00", 6);
  b += encryption;
  std::string out = "\x04\x01";
  put_be(out, kTdsHeader + b.size(), 2);
  put_be(out, 0, 2);
  out += '\x01';
  out += '\0';
  return out + b;
}

}  // namespace

// One client connection: its socket and, once TLS is up, the TLS state over
// memory buffers, so that a TDS handshake can travel inside TDS packets.
struct HostilePeer::Link {
  // Not closed by Link: serve() closes it, under the lock, after the Link is gone.
  int fd = -1;
  SSL* ssl = nullptr;
  // Records from the client are written here for OpenSSL to read. OpenSSL leaves its own records
  // in `out` until flush_tls sends them.
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  // True while records travel inside pre-login packets; flush_tls wraps what it sends accordingly,
  // and start_tls clears it after the handshake.
  bool tds_handshake = false;
  Echo echo;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // SSL_free releases both buffers too, as SSL_set_bio handed them over.
  ~Link() {
    if (ssl) SSL_free(ssl);
  }
};

// Throws when the certificate or the listener cannot be set up. The destructor does not run after
// that, so each failing path releases what it holds before it throws.
HostilePeer::HostilePeer(HostileOptions options)
    : options_(std::move(options)), deadline_(std::chrono::steady_clock::now() + options_.lifetime) {
  // Just this mode needs a context. A stalled handshake leaves start_tls before the context is
  // used, and the other modes do not start TLS.
  if (options_.tls == HostileTls::untrusted) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, options_.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, options_.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (tls_) SSL_CTX_free(tls_);
      throw std::runtime_error("hostile peer: cannot load its certificate");
    }
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("hostile peer: no socket");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free one, which getsockname then reads back for port_.
  at.sin_port = 0;
  socklen_t len = sizeof at;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
    throw std::runtime_error("hostile peer: cannot listen on loopback");
  }
  port_ = ntohs(at.sin_port);
  // Started last, because the thread uses the listener and the options at once, and because a
  // throw with a running thread member would end the process.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The workers must be joined before the context goes, since start_tls makes their sessions from
// it.
HostilePeer::~HostilePeer() {
  stop();
  if (tls_) SSL_CTX_free(tls_);
}

// The order matters. Joining the acceptor first means that no worker is added after the list is
// taken. A later call finds no thread to join and no listener to close.
void HostilePeer::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers waiting in poll instead of leaving them to the next tick. Descriptors are only
    // shut down here; each worker closes its own.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because serve() takes mu_ as its last step and would wait for ever if
  // it were held here.
  for (auto& w : workers) w.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

// The bytes as they came off the socket, so after a TLS handshake this holds encrypted records;
// the plain text is in received_inside_tls().
std::string HostilePeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string HostilePeer::received_inside_tls() const {
  std::lock_guard lock(mu_);
  return received_in_tls_;
}

// Also turns false when the lifetime is over, so a test that forgets its peer does not leave
// connections open without end.
bool HostilePeer::alive() const {
  return !stopping_.load() && std::chrono::steady_clock::now() < deadline_;
}

void HostilePeer::accept_loop() {
  while (alive()) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout brings the loop back to alive() when nobody connects.
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Asked again under the lock, as the peer may have been told to stop while this connection was
    // being accepted.
    if (workers_.size() >= kMaxConnections || !alive()) {
      ::close(fd);
      continue;
    }
    ++connections_;
    // Listed before the worker starts, so stop() and wait_closed() know of the connection from its
    // first moment.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostilePeer::serve(int fd) {
  {
    // The inner scope ends the Link, and with it the TLS state, before the descriptor is closed
    // below.
    Link link;
    link.fd = fd;
    if (options_.tls == HostileTls::declined) {
      decline_tls(link);
    } else if (options_.tls == HostileTls::off || start_tls(link)) {
      // Comes before the transport and framing choices, so the serve functions are not entered in
      // this mode and their cases for it only complete the switch.
      if (options_.mode == HostileMode::ask_password) {
        ask_password(link, {});
      } else if (options_.transport == HostileTransport::http) {
        serve_http(link);
      } else if (options_.framing == HostileFraming::raw) {
        serve_tcp(link);
      } else {
        serve_framed(link);
      }
    }
  }
  // Removal and close share one lock. Otherwise stop() could shut down a number that the system
  // had already given to another socket.
  std::lock_guard lock(mu_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  ::close(fd);
  closed_.notify_all();
}

// True as soon as no connection is open, which includes the time before the first client; false
// when the bound passes first. A test should therefore know that its client has connected.
bool HostilePeer::wait_closed(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return closed_.wait_for(lock, bound, [&] { return fds_.empty(); });
}

void HostilePeer::note(const char* data, std::size_t size) {
  // Counts everything, also what no longer fits in the kept transcript.
  received_bytes_ += size;
  std::lock_guard lock(mu_);
  if (received_.size() < kKeptInput)
    received_.append(data, std::min(size, kKeptInput - received_.size()));
}

// Sleeps in slices of a tick at most. True means the whole time has passed, false that the peer is
// ending and the caller should give up.
bool HostilePeer::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (alive()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kTick));
  }
  return false;
}

// False means the connection or the peer is finished. True does not promise data: after a timeout
// or an interrupted call `into` is unchanged, so callers loop or check its size.
bool HostilePeer::read_raw(int fd, std::string* into, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (!alive()) return false;
  if (ready <= 0) return true;
  std::array<char, 16384> buf{};
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  // The client closed its side in an orderly way.
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  note(buf.data(), static_cast<std::size_t>(n));
  if (into) into->append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

// Reads what is there, through TLS if it is up, with the same meaning of true and false as
// read_raw.
bool HostilePeer::read_some(Link& link, std::string* into, std::chrono::milliseconds wait) {
  if (!link.ssl) return read_raw(link.fd, into, wait);
  std::array<char, 16384> buf{};
  // The first round tries the records already buffered and, if they do not suffice, fetches more
  // from the socket. The second decrypts those. Without the first, data left over from an earlier
  // read would wait for new traffic.
  for (int round = 0; round < 2; ++round) {
    const int n = SSL_read(link.ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      {
        std::lock_guard lock(mu_);
        if (received_in_tls_.size() < kKeptInput)
          received_in_tls_.append(buf.data(), std::min(static_cast<std::size_t>(n),
                                                       kKeptInput - received_in_tls_.size()));
      }
      if (into) into->append(buf.data(), static_cast<std::size_t>(n));
      // Reading can make OpenSSL produce records of its own, which stay in memory until they are
      // sent here.
      return flush_tls(link);
    }
    if (SSL_get_error(link.ssl, n) != SSL_ERROR_WANT_READ || !flush_tls(link)) return false;
    // The new bytes did not complete a record; the caller will ask again.
    if (round == 1) return true;
    std::string raw;
    if (!read_raw(link.fd, &raw, wait)) return false;
    if (raw.empty()) return true;
    BIO_write(link.in, raw.data(), static_cast<int>(raw.size()));
  }
  return true;
}

// Counts what `into` already holds, and may read past n. Extra bytes stay in `into`, so callers
// that go on to another message must keep them.
bool HostilePeer::read_at_least(Link& link, std::string* into, std::size_t n) {
  while (into->size() < n) {
    if (!read_some(link, into, kTick)) return false;
  }
  return true;
}

// Holds the connection open and discards input until the client leaves or the peer ends. This is
// what makes a silent mode a stall instead of a close.
void HostilePeer::drain(Link& link) {
  while (read_some(link, nullptr, kTick)) {
  }
}

// Waits for one whole packet where the protocol gives its length. Other protocols settle for any
// first bytes, which may be only part of a message.
bool HostilePeer::read_packet(Link& link, std::string* into) {
  switch (options_.framing) {
    case HostileFraming::mysql: {
      if (!read_at_least(link, into, 4)) return false;
      const std::size_t n = static_cast<unsigned char>((*into)[0]) |
                            static_cast<std::size_t>(static_cast<unsigned char>((*into)[1])) << 8 |
                            static_cast<std::size_t>(static_cast<unsigned char>((*into)[2])) << 16;
      // The length leaves out the 4-byte header: 20 00 00 01 announces 32 bytes, so 36 are
      // awaited.
      return read_at_least(link, into, 4 + n);
    }
    case HostileFraming::tds: {
      if (!read_at_least(link, into, kTdsHeader)) return false;
      const std::size_t n =
          (static_cast<std::size_t>(static_cast<unsigned char>((*into)[2])) << 8) |
          static_cast<unsigned char>((*into)[3]);
      // TDS counts the header in its length; max() covers a client that announces less than the
      // header it has already sent.
      return read_at_least(link, into, std::max(n, kTdsHeader));
    }
    default:
      while (into->empty()) {
        if (!read_some(link, into, kTick)) return false;
      }
      return true;
  }
}

namespace {

// Where the RESP command that starts at `from` ends, or nullopt while it is
// not all here: an array of bulk strings, as clients send commands.
std::optional<std::size_t> resp_command_end(std::string_view s, std::size_t from) {
  auto line_end = [&](std::size_t at) -> std::optional<std::size_t> {
    const auto crlf = s.find("\r\n", at);
    if (crlf == std::string_view::npos) return std::nullopt;
    return crlf;
  };
  // The decimal number in s[at, end), or 0 if it holds anything but digits. It stops growing at
  // 2^30, which keeps the sums below from overflowing.
  auto number = [&](std::size_t at, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t i = at; i < end && n < (1u << 30); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::size_t{0};
      n = n * 10 + static_cast<std::size_t>(s[i] - '0');
    }
    return n;
  };
  // Input that does not start an array is treated as incomplete, so the caller goes on reading and
  // does not answer it.
  if (from >= s.size() || s[from] != '*') return std::nullopt;
  auto end = line_end(from);
  if (!end) return std::nullopt;
  const std::size_t items = number(from + 1, *end);
  std::size_t at = *end + 2;
  for (std::size_t i = 0; i < items; ++i) {
    if (at >= s.size() || s[at] != '$') return std::nullopt;
    end = line_end(at);
    if (!end) return std::nullopt;
    // Skips the length line, the bytes and their line break. For "*1\r\n$4\r\nPING\r\n" the length
    // line breaks at 6, so the command ends at 6 + 2 + 4 + 2 = 14, the size of the text.
    at = *end + 2 + number(at + 1, *end) + 2;
    if (at > s.size()) return std::nullopt;
  }
  return at;
}

}  // namespace

// Plays a server that wants the password in clear text, then refuses it, so a test can see in the
// transcript whether the client gave it away. `first` is what decline_tls has already read; it is
// empty when the conversation starts here.
void HostilePeer::ask_password(Link& link, std::string first) {
  switch (options_.framing) {
    case HostileFraming::postgres: {
      // The startup message (its length counts itself), then a request for
      // the password as typed, and whatever the client answers.
      std::string& got = first;
      if (!read_at_least(link, &got, 4)) return;
      const std::size_t startup = (std::size_t{static_cast<unsigned char>(got[0])} << 24) |
                                  (std::size_t{static_cast<unsigned char>(got[1])} << 16) |
                                  (std::size_t{static_cast<unsigned char>(got[2])} << 8) |
                                  static_cast<unsigned char>(got[3]);
      // The bound keeps a bogus length from making the peer collect up to 4 GiB.
      if (startup > kMaxHead || !read_at_least(link, &got, startup)) return;
      std::string ask = "R";
      // Eight bytes: the length itself and the 4-byte method code.
      put_be(ask, 8, 4);
      put_be(ask, 3, 4);  // AuthenticationCleartextPassword
      if (!write_all(link, ask)) return;
      std::string answer;
      if (!read_at_least(link, &answer, 5)) return;
      const std::size_t length = (std::size_t{static_cast<unsigned char>(answer[1])} << 24) |
                                 (std::size_t{static_cast<unsigned char>(answer[2])} << 16) |
                                 (std::size_t{static_cast<unsigned char>(answer[3])} << 8) |
                                 static_cast<unsigned char>(answer[4]);
      // One more than the length, because the type byte is not counted in it.
      if (length > kMaxHead || !read_at_least(link, &answer, 1 + length)) return;
      std::string error = "SFATAL";
      error += '\0';
      error += "C28P01";
      error += '\0';
      error += "Mpassword authentication failed for user \"zv\"";
      error += '\0';
      error += '\0';
      std::string message = "E";
      put_be(message, 4 + error.size(), 4);
      write_all(link, message + error);
      return;
    }
    case HostileFraming::mysql: {
      // Without TLS the server speaks first; inside TLS its greeting went out before.
      if (!link.ssl && !write_all(link, mysql_greeting(false))) return;
      std::string response;
      if (!read_packet(link, &response)) return;
      // Each side continues the other's numbering; a client may drop a packet whose number is out
      // of step.
      auto seq = static_cast<std::uint8_t>(static_cast<unsigned char>(response[3]) + 1);
      // An auth switch to a method that sends the password as typed.
      std::string sw = "\xfe" + options_.clear_text_plugin;
      sw += '\0';
      // The dialog plugin expects a type byte and a prompt to show, the others a 20-byte scramble
      // with a closing zero.
      sw += options_.clear_text_plugin == "dialog" ? std::string("\x04Password: ")
                                                   : std::string("ijklmnopqrstabcdefgh") + '\0';
      if (!write_all(link, mysql_packet(seq, sw))) return;
      std::string answer;
      if (!read_packet(link, &answer)) return;
      seq = static_cast<std::uint8_t>(static_cast<unsigned char>(answer[3]) + 1);
      std::string err = "\xff";
      put_le(err, 1045, 2);
      err += "#28000Access denied for user 'zv'";
      write_all(link, mysql_packet(seq, err));
      return;
    }
    case HostileFraming::resp: {
      // The first command carries the password, which Redis refuses with
      // WRONGPASS, and every command after it with NOAUTH, one answer each.
      std::string got = std::move(first);
      bool signed_in_tried = false;
      for (;;) {
        std::size_t used = 0;
        // Answers every complete command in the buffer, since a client may send several without
        // waiting and expects one reply for each.
        while (const auto end = resp_command_end(got, used)) {
          used = *end;
          const char* answer = signed_in_tried
                                   ? "-NOAUTH Authentication required.\r\n"
                                   : "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
          signed_in_tried = true;
          if (!write_all(link, answer)) return;
        }
        // Drops the answered commands and keeps a partial one for the next read.
        got.erase(0, used);
        if (got.size() > kMaxHead || !read_some(link, &got, kTick)) return;
      }
    }
    default:
      // No password request is played for the remaining protocols; the peer just listens.
      drain(link);
      return;
  }
}

// Refuses TLS in each protocol's own manner, then stays in plain text to see whether the client
// goes on and signs in regardless.
void HostilePeer::decline_tls(Link& link) {
  if (options_.transport == HostileTransport::http) {
    std::string hello;
    if (!read_packet(link, &hello)) return;
    write_all(link,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: "
              "11\r\nConnection: close\r\n\r\nBad Request");
    return;
  }
  switch (options_.framing) {
    case HostileFraming::postgres:
      for (;;) {
        std::string got;
        if (!read_at_least(link, &got, 8)) return;
        const std::uint32_t code =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(got[4])) << 24) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(got[5])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(got[6])) << 8) |
            static_cast<unsigned char>(got[7]);
        // A client may try GSS encryption and TLS in turn, so each request gets its own refusal
        // and the loop waits for the next message.
        if (code == kPgSslRequest || code == kPgGssEncRequest) {
          if (!write_all(link, "N")) return;
          continue;
        }
        // Any other code means a startup message, of which these bytes are the beginning, so they
        // go along.
        ask_password(link, std::move(got));
        return;
      }
    case HostileFraming::mysql:
      ask_password(link, {});
      return;
    case HostileFraming::tds: {
      std::string prelogin;
      if (!read_packet(link, &prelogin)) return;
      if (!write_all(link, tds_prelogin_answer(kTdsEncryptNotSup))) return;
      std::string login;
      // The result does not matter, as the connection ends either way. A login sent in plain text
      // has been noted by then.
      read_packet(link, &login);
      return;
    }
    case HostileFraming::resp: {
      std::string hello;
      if (!read_packet(link, &hello)) return;
      // A TLS record is no command to a plain server; a plain retry signs in.
      if (hello.empty() || hello[0] != '\x16') {
        ask_password(link, std::move(hello));
        return;
      }
      write_all(link, "-ERR Protocol error: invalid multibulk length\r\n");
      return;
    }
    default: {
      std::string hello;
      read_packet(link, &hello);
      return;
    }
  }
}

// Sends everything or returns false. A client that does not read leaves the socket full, so the
// wait is in ticks and alive() is asked before each one.
bool HostilePeer::write_raw(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    if (!alive()) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends what OpenSSL has left in the memory buffer. It must follow each TLS call that may produce
// records, or the client would wait for bytes that were not sent.
bool HostilePeer::flush_tls(Link& link) {
  std::array<char, 16384> buf{};
  for (;;) {
    const int n = BIO_read(link.out, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return true;
    if (!link.tds_handshake) {
      if (!write_raw(link.fd, buf.data(), static_cast<std::size_t>(n))) return false;
      continue;
    }
    // During a TDS handshake the records travel as pre-login packets.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      // A full buffer of 16384 bytes becomes four packets of 4088 and one of 32. Each is marked as
      // complete, and the client joins the records again.
      const std::size_t part = std::min(static_cast<std::size_t>(n) - at, kTdsPacket - kTdsHeader);
      std::string packet = "\x12\x01";
      put_be(packet, kTdsHeader + part, 2);
      put_be(packet, 0, 2);
      packet += '\x01';
      packet += '\0';
      packet.append(buf.data() + at, part);
      if (!write_raw(link.fd, packet.data(), packet.size())) return false;
      at += part;
    }
  }
}

bool HostilePeer::write_all(Link& link, const char* data, std::size_t size) {
  if (!link.ssl) return write_raw(link.fd, data, size);
  while (size > 0) {
    if (!alive()) return false;
    // One TLS record holds at most 16384 bytes of plain text. Flushing after each one keeps a huge
    // answer from piling up in memory.
    const int part = static_cast<int>(std::min<std::size_t>(size, 16384));
    const int n = SSL_write(link.ssl, data, part);
    if (n <= 0) return false;
    if (!flush_tls(link)) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Plays the protocol's plain opening, if it has one, and then the handshake. True means that
// link.ssl is ready for read_some and write_all; on false the caller just closes.
bool HostilePeer::start_tls(Link& link) {
  std::string got;
  // The plain part of protocols that ask for TLS in-band.
  if (options_.transport == HostileTransport::tcp) {
    switch (options_.framing) {
      case HostileFraming::postgres:
        for (;;) {
          got.clear();
          if (!read_at_least(link, &got, 8)) return false;
          const std::uint32_t code =
              (static_cast<std::uint32_t>(static_cast<unsigned char>(got[4])) << 24) |
              (static_cast<std::uint32_t>(static_cast<unsigned char>(got[5])) << 16) |
              (static_cast<std::uint32_t>(static_cast<unsigned char>(got[6])) << 8) |
              static_cast<unsigned char>(got[7]);
          if (code == kPgGssEncRequest) {
            // Declines GSS encryption so that the client goes on to ask for TLS.
            if (!write_raw(link.fd, "N", 1)) return false;
            continue;
          }
          if (code != kPgSslRequest) return false;  // a client that does not ask for TLS gets none
          if (!write_raw(link.fd, "S", 1)) return false;
          got.clear();
          // Leaves the for loop only; the break after it leaves the switch.
          break;
        }
        break;
      case HostileFraming::mysql: {
        const std::string greeting = mysql_greeting();
        if (!write_raw(link.fd, greeting.data(), greeting.size())) return false;
        // The client's SSL request: a packet of 32 bytes, sequence 1.
        if (!read_at_least(link, &got, 4 + 32)) return false;
        // Whatever followed the request is already the start of the TLS handshake and stays in
        // `got`.
        got.erase(0, 4 + 32);
        link.echo.mysql_seq = 2;
        break;
      }
      case HostileFraming::tds: {
        if (!read_at_least(link, &got, kTdsHeader)) return false;
        const std::size_t length =
            (static_cast<std::size_t>(static_cast<unsigned char>(got[2])) << 8) |
            static_cast<unsigned char>(got[3]);
        if (!read_at_least(link, &got, length)) return false;
        const std::string answer = tds_prelogin_answer();
        if (!write_raw(link.fd, answer.data(), answer.size())) return false;
        // Set after the plain answer, so that from here on flush_tls wraps the records in
        // pre-login packets.
        link.tds_handshake = true;
        got.erase(0, length);
        break;
      }
      default:
        break;
    }
  }
  // Placed after the plain opening, so the client has been promised TLS and now waits for a
  // handshake answer that does not come.
  if (options_.tls == HostileTls::stall_handshake) {
    drain(link);
    return false;
  }
  link.ssl = SSL_new(tls_);
  link.in = BIO_new(BIO_s_mem());
  link.out = BIO_new(BIO_s_mem());
  if (!link.ssl || !link.in || !link.out) return false;
  // Ownership of both buffers passes to link.ssl here.
  SSL_set_bio(link.ssl, link.in, link.out);
  SSL_set_accept_state(link.ssl);
  // What came after the plain part is the start of the handshake.
  std::string tds_input;
  // For TDS the leftover bytes are still wrapped in packets, so they go through the unwrapping
  // below and not straight to OpenSSL.
  if (link.tds_handshake) {
    tds_input = std::move(got);
  } else if (!got.empty()) {
    BIO_write(link.in, got.data(), static_cast<int>(got.size()));
  }
  while (alive()) {
    const int r = SSL_do_handshake(link.ssl);
    // Sent before the result is looked at, because even a finished or failed step can leave a last
    // message or an alert for the client.
    if (!flush_tls(link)) return false;
    if (r == 1) break;
    if (SSL_get_error(link.ssl, r) != SSL_ERROR_WANT_READ) return false;  // e.g. the client's alert
    std::string raw;
    if (!read_raw(link.fd, &raw, kTick)) return false;
    if (!link.tds_handshake) {
      BIO_write(link.in, raw.data(), static_cast<int>(raw.size()));
      continue;
    }
    // Pre-login packets: their payloads are the TLS records.
    tds_input += raw;
    // Unwraps each packet that is complete and keeps a partial one until more arrives.
    while (tds_input.size() >= kTdsHeader) {
      const std::size_t length =
          (static_cast<std::size_t>(static_cast<unsigned char>(tds_input[2])) << 8) |
          static_cast<unsigned char>(tds_input[3]);
      // A shorter length would make the payload size below negative.
      if (length < kTdsHeader) return false;
      if (tds_input.size() < length) break;
      BIO_write(link.in, tds_input.data() + kTdsHeader, static_cast<int>(length - kTdsHeader));
      tds_input.erase(0, length);
    }
  }
  // After the handshake TDS sends its packets inside TLS records.
  link.tds_handshake = false;
  // The loop also ends when the peer is stopping, and then the handshake may be incomplete.
  return alive();
}

// Sends the configured bytes without any framing. Cases that break go on to drain() and hold the
// connection open; those that return close it.
void HostilePeer::serve_tcp(Link& link) {
  const std::string& head = options_.tcp_head;
  switch (options_.mode) {
    case HostileMode::silent:
      break;
    case HostileMode::stall_after_head:
      if (!write_all(link, head)) return;
      break;
    case HostileMode::drip: {
      // One byte a second makes the default text last ten minutes, unless the peer's lifetime ends
      // it sooner.
      const std::string text = head.empty() ? std::string(600, 'A') : head;
      for (char c : text) {
        if (!write_all(link, &c, 1) || !pause(std::chrono::seconds(1))) return;
        // A zero wait takes what the client has sent without slowing the drip. The result is
        // ignored, and a lost connection shows at the next write.
        read_some(link, nullptr, std::chrono::milliseconds(0));
      }
      break;
    }
    case HostileMode::cut:
      write_all(link, head.data(), head.size() / 2);
      return;
    case HostileMode::reset: {
      write_all(link, head.data(), head.size() / 2);
      // A linger time of zero makes the close in serve() send a reset in place of an orderly end.
      const linger hard{1, 0};
      ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    case HostileMode::garbage:
      write_all(link, noise(4096));
      return;
    case HostileMode::huge_error_body:
      if (!write_all(link, error_page())) return;
      break;
    case HostileMode::huge_body: {
      // The length goes into a 4-byte field, so a larger size is announced as the highest value
      // that fits.
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(options_.huge_bytes, 0xffffffffu));
      const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
      if (!write_all(link, options_.frame_prefix) || !write_all(link, length, 4)) return;
      // One block is sent again and again, so the size of the answer costs the peer no memory.
      const std::string block(64 * 1024, 'A');
      for (std::size_t sent = 0; sent < options_.huge_bytes; sent += block.size()) {
        if (!write_all(link, block.data(), std::min(block.size(), options_.huge_bytes - sent)))
          return;
      }
      break;
    }
    case HostileMode::ask_password:  // answered by ask_password
      break;
    case HostileMode::repeat:
      for (;;) {
        std::string in;
        if (!read_some(link, &in, kTick)) return;
        // Answers each read that brought bytes, not each message: a request arriving in two pieces
        // can get two answers.
        if (!in.empty() && !write_all(link, head)) return;
      }
  }
  drain(link);
}

// Plays the modes inside valid frames, so that the client's parser accepts the header and has to
// cope with what follows.
void HostilePeer::serve_framed(Link& link) {
  const HostileFraming f = options_.framing;
  const char type = answer_type(f, options_.message_type);
  // Every protocol here but MySQL waits for the client to speak first (in
  // TLS, MySQL's client speaks next, after the greeting went out plain).
  if (f != HostileFraming::mysql || link.ssl) {
    std::string first;
    // MongoDB needs its whole 16-byte header, as read_echo takes the request's id and opcode from
    // it.
    while (first.empty() || (f == HostileFraming::mongodb && first.size() < 16)) {
      if (!read_some(link, &first, kTick)) return;
    }
    read_echo(f, first, &link.echo);
    // After the greeting (0), the SSL request (1) and the client's login (2), the answer is number
    // 3.
    if (f == HostileFraming::mysql) link.echo.mysql_seq = 3;
  }
  Echo& e = link.echo;
  const auto a_frame = [&](std::string_view body) { return frame(f, type, e, body); };
  switch (options_.mode) {
    case HostileMode::silent:
      break;
    case HostileMode::stall_after_head:
      // The header promises 4096 bytes, and none of them follow.
      if (!write_all(link, frame_head(f, type, e, kPromised, true))) return;
      break;
    case HostileMode::drip: {
      const std::string text = a_frame(std::string(600, 'A'));
      for (char c : text) {
        if (!write_all(link, &c, 1) || !pause(std::chrono::seconds(1))) return;
        read_some(link, nullptr, std::chrono::milliseconds(0));
      }
      break;
    }
    case HostileMode::cut:
    case HostileMode::reset: {
      // 100 of the promised 4096 bytes, so the client sees the connection end in the middle of a
      // body.
      const std::string text =
          frame_head(f, type, e, kPromised, true) + std::string(kCutBytes, 'A');
      write_all(link, text);
      if (options_.mode == HostileMode::reset) {
        const linger hard{1, 0};
        ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      return;
    }
    case HostileMode::garbage:
      write_all(link, a_frame(noise(4096)));
      return;
    case HostileMode::huge_error_body:
      // Passes the configured type, not `type`, so that error_frame can fall back to the
      // protocol's own error type.
      if (!write_all(link, error_frame(f, options_.message_type, e, error_page()))) return;
      break;
    case HostileMode::huge_body: {
      // One message of huge_bytes, streamed: its header, then its body in blocks.
      const std::size_t n = options_.huge_bytes;
      const std::string block(64 * 1024, 'A');
      const auto body = [&](std::size_t size) {
        for (std::size_t sent = 0; sent < size; sent += block.size()) {
          if (!write_all(link, block.data(), std::min(block.size(), size - sent))) return false;
        }
        return true;
      };
      switch (f) {
        case HostileFraming::tds:
          for (std::size_t sent = 0; sent < n;) {
            const std::size_t part = std::min(n - sent, kTdsPacket - kTdsHeader);
            // Here huge_bytes counts payload alone, each packet adding its 8-byte header. The end
            // mark goes on the packet that completes the sum.
            if (!write_all(link, frame_head(f, type, e, part, sent + part == n)) ||
                !write_all(link, block.data(), part))
              return;
            sent += part;
          }
          break;
        case HostileFraming::mysql:
          for (std::size_t sent = 0;;) {
            const std::size_t part = std::min(n - sent, kMysqlMaxPayload);
            if (!write_all(link, frame_head(f, type, e, part, true)) || !body(part)) return;
            ++e.mysql_seq;
            sent += part;
            // A short packet ends the message. When n is a multiple of the maximum, one more round
            // sends an empty packet for that purpose.
            if (part < kMysqlMaxPayload) break;
          }
          break;
        case HostileFraming::mongodb: {
          // The document holds one string that makes the message n bytes long.
          const std::string fixed = mongo_head(e, 0);
          const std::size_t doc = n - fixed.size();
          // Takes off the document's length (4), the type byte, the name with its zero (2), the
          // string's length (4), the string's zero and the document's. With n = 1000 and a 21-byte
          // header, the document has 979 bytes and the string 966. n must be at least the header
          // plus these 13, as the sizes are unsigned.
          const std::size_t value = doc - 4 - 1 - 2 - 4 - 1 - 1;
          std::string start = mongo_head(e, n);
          put_le(start, doc, 4);
          start += '\x02';
          start += 'v';
          start += '\0';
          put_le(start, value + 1, 4);
          // The two zero bytes close the string and then the document.
          if (!write_all(link, start) || !body(value) || !write_all(link, std::string(2, '\0')))
            return;
          break;
        }
        case HostileFraming::resp:
          // Wraps the bulk string in an array of one item; n counts the string alone.
          if (!write_all(link, "*1\r\n" + frame_head(f, type, e, n, true)) || !body(n) ||
              !write_all(link, "\r\n"))
            return;
          break;
        case HostileFraming::postgres:
          // The length counts itself: the message is n bytes after its type.
          if (!write_all(link, frame_head(f, type, e, n - 4, true)) || !body(n - 4)) return;
          break;
        default:
          if (!write_all(link, frame_head(f, type, e, n, true)) || !body(n)) return;
          break;
      }
      break;
    }
    case HostileMode::ask_password:  // answered by ask_password
      break;
    case HostileMode::repeat:
      for (;;) {
        std::string in;
        if (!read_some(link, &in, kTick)) return;
        // Each answer reuses the stream or request id of the client's first message, while MySQL's
        // number goes on counting through `e`.
        if (!in.empty() && !write_all(link, a_frame(options_.tcp_head))) return;
      }
  }
  drain(link);
}

// Reads whole requests one after another and answers each by the mode. Cases that continue leave
// the connection open for the next request, the others end it.
void HostilePeer::serve_http(Link& link) {
  std::string pending;
  for (;;) {
    // One request: its head, then as much body as it says it has.
    std::size_t end = std::string::npos;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !read_some(link, &pending, kTick)) return;
    }
    const std::string head = pending.substr(0, end + 4);
    const std::size_t body = content_length(head);
    while (pending.size() < head.size() + body) {
      if (!read_some(link, &pending, kTick)) return;
    }
    // Keeps what came after this request, which may be the beginning of the next one.
    pending.erase(0, head.size() + body);
    // Counted once the body is in too, so a request broken off halfway does not appear.
    ++requests_;

    switch (options_.mode) {
      case HostileMode::silent:
        drain(link);
        return;
      case HostileMode::stall_after_head:
        // Promises 1 MiB and sends one byte of it, so the client has a good status and an
        // unfinished body.
        if (write_all(link,
                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      "1048576\r\n\r\n{"))
          drain(link);
        return;
      case HostileMode::drip: {
        // The pieces add up to the announced 600 bytes: 6 before the letters, 592 letters and 2
        // after them.
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 600\r\n\r\n{\"a\":\"" +
            std::string(592, 'a') + "\"}";
        for (char c : answer) {
          if (!write_all(link, &c, 1) || !pause(std::chrono::seconds(1))) return;
          read_some(link, nullptr, std::chrono::milliseconds(0));
        }
        continue;
      }
      case HostileMode::cut:
      case HostileMode::reset:
        write_all(link,
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                  "4096\r\n\r\n{\"data\":[[1,");
        if (options_.mode == HostileMode::reset) {
          const linger hard{1, 0};
          ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        return;
      case HostileMode::garbage:
        write_all(link, noise(4096));
        return;
      case HostileMode::huge_error_body: {
        // Built on first use and shared by all workers; C++ lets one thread initialise it while
        // others wait.
        static const std::string page = error_page();
        if (!write_all(link,
                       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: "
                       "text/html\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\n\r\n") ||
            !write_all(link, page))
          return;
        continue;
      }
      case HostileMode::huge_body: {
        const std::string open = "{\"version\":\"";
        const std::string close = "\"}";
        // The size of the string inside the JSON; the announced length adds the 14 bytes around
        // it.
        const std::size_t n = options_.huge_bytes;
        if (!write_all(link,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(open.size() + n + close.size()) + "\r\n\r\n" + open))
          return;
        const std::string block(64 * 1024, 'A');
        for (std::size_t sent = 0; sent < n; sent += block.size()) {
          if (!write_all(link, block.data(), std::min(block.size(), n - sent))) return;
        }
        if (!write_all(link, close)) return;
        continue;
      }
      case HostileMode::ask_password:  // answered by ask_password
        return;
      case HostileMode::repeat:
        if (!write_all(link,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(options_.body.size()) + "\r\n\r\n" + options_.body))
          return;
        continue;
    }
  }
}

}  // namespace zv::testing

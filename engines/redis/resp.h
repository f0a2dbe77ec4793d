#pragma once

// The wire format: commands written as RESP arrays of bulk strings, and an
// incremental reader of RESP2 and RESP3 replies.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/redis/reply.h"

namespace zv::engines::redis {

/// One command: its arguments as byte strings, the command name first.
using Command = std::vector<std::string>;

/// Deeper aggregates than this are refused as a protocol fault.
inline constexpr std::size_t kMaxReplyDepth = 128;
/// The largest bulk string the server may send (Redis's own limit).
inline constexpr std::int64_t kMaxBulkBytes = 512LL * 1024 * 1024;
/// The longest line (a simple string, an error, an integer, a length): a
/// server's lines are short, so a line with no end is a fault, not a reply.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
/// The largest bulk string of a handshake answer (AUTH, HELLO, INFO and the
/// rest of the connect probe).
inline constexpr std::int64_t kMaxHandshakeBulkBytes = 1024 * 1024;

/// Appends `command` to `out` as a RESP array of bulk strings.
void append_command(std::string& out, const Command& command);

/// Reads replies from bytes fed in any pieces. The work is linear in the
/// bytes fed: a partial line or bulk string is never scanned twice, and
/// partly read aggregates are kept on a stack rather than re-parsed.
/// Not thread-safe; one reader per connection.
class RespReader {
 public:
  explicit RespReader(std::size_t max_depth = kMaxReplyDepth) : max_depth_(max_depth) {}

  void feed(std::string_view bytes);

  /// The next complete reply, or nullopt when more bytes are needed. A
  /// protocol fault is sticky: every later call answers it again.
  struct Fault {
    std::string message;
  };
  std::optional<Reply> next(Fault& fault);
  /// True once a fault was found.
  bool failed() const { return !fault_.empty(); }
  /// The largest bulk string accepted from here on (at most `kMaxBulkBytes`).
  void set_max_bulk(std::int64_t max_bulk) { max_bulk_ = std::min(max_bulk, kMaxBulkBytes); }
  /// Bytes fed but not yet part of a returned reply.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  struct Frame {
    Reply value;
    std::int64_t remaining = 0;
  };
  // Parses one element at pos_; false when the bytes are not all there yet.
  bool parse_one(std::optional<Reply>& done);
  // Hands a finished element to the open aggregate, or out as `done`.
  void complete(Reply r, std::optional<Reply>& done);
  bool fail(std::string message);
  void compact();

  std::size_t max_depth_;
  std::int64_t max_bulk_ = kMaxBulkBytes;
  std::string buf_;
  std::size_t pos_ = 0;
  // Where the search for the end of the current line resumes.
  std::size_t scan_ = 0;
  std::vector<Frame> stack_;
  std::string fault_;
};

}  // namespace zv::engines::redis

/*
 * Turns commands into RESP bytes and received bytes back into replies. feed appends to one buffer,
 * and next runs parse_one until an outermost reply is finished, the bytes run out or a fault is
 * found. parse_one reads one header or leaf at a time: a non-empty aggregate opens a frame on the
 * stack, and complete puts each finished element into the innermost frame, closing frames as they
 * fill. The frames and the read position outlive a call, so a reply may arrive in pieces.
 */
#include "engines/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zv::engines::redis {
namespace {

// Decimal integer with an optional sign; the whole text must be digits.
bool read_i64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars takes a minus but no plus, so the plus is skipped here; a sign alone is
  // refused.
  if (*b == '+') ++b;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc{} && p == e;
}

bool read_double(std::string_view s, double& out) {
  if (s == "inf" || s == "+inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-inf") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "nan" || s == "-nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

bool is_big_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

namespace {
// "<lead><n>\r\n": a key browser page sends two commands per key, so no
// formatting library on this path.
void append_length(std::string& out, char lead, std::size_t n) {
  // A 64-bit length has at most 20 digits, so to_chars has room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.push_back(lead);
  out.append(digits, end);
  out.append("\r\n");
}
}  // namespace

// Lengths count bytes, so an argument may hold CRLF or zero bytes. GET k becomes *2, $3, GET, $1,
// k, each followed by CRLF.
void append_command(std::string& out, const Command& command) {
  append_length(out, '*', command.size());
  for (const std::string& a : command) {
    append_length(out, '$', a.size());
    out += a;
    out += "\r\n";
  }
}

void RespReader::feed(std::string_view bytes) {
  if (!fault_.empty()) return;
  compact();
  buf_.append(bytes);
}

void RespReader::compact() {
  // Drop what was consumed once it is most of the buffer, so that the copy
  // stays linear overall.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    // scan_ is an offset into the same buffer and moves back with it. With pos_ 6 and scan_ 8 in a
    // buffer of 10 bytes, 6 are dropped and scan_ becomes 2; a scan_ behind pos_ becomes 0.
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
}

// Returns false so that parse_one can end with it; next then tells a fault from missing bytes by
// fault_ being set.
bool RespReader::fail(std::string message) {
  fault_ = std::move(message);
  return false;
}

std::optional<Reply> RespReader::next(Fault& fault) {
  std::optional<Reply> done;
  while (fault_.empty() && !done) {
    // True means one element was read, not a whole reply: an array of two integers takes three
    // turns, and done is set on the last.
    if (!parse_one(done)) break;
  }
  if (!fault_.empty()) {
    fault.message = fault_;
    return std::nullopt;
  }
  return done;
}

// Walks up the stack, since one element can finish several aggregates: in *1 *1 :1 the integer
// fills the inner array, which in turn fills the outer one.
void RespReader::complete(Reply r, std::optional<Reply>& done) {
  while (true) {
    if (stack_.empty()) {
      done = std::move(r);
      return;
    }
    Frame& top = stack_.back();
    top.value.items.push_back(std::move(r));
    if (--top.remaining > 0) return;
    // Moved out before the pop, which destroys the frame that top refers to.
    r = std::move(top.value);
    stack_.pop_back();
    if (r.kind == ReplyKind::push && !r.items.empty()) {
      // The first element names the push; the rest is what is shown.
      r.text = r.items.front().text;
      r.items.erase(r.items.begin());
    }
  }
}

namespace {
std::string line_too_long() {
  return fmt::format("Protocol error: a reply line runs past {} KiB without an end",
                     kMaxLineBytes / 1024);
}
}  // namespace

bool RespReader::parse_one(std::optional<Reply>& done) {
  if (scan_ < pos_) scan_ = pos_;
  if (pos_ >= buf_.size()) return false;
  const char* base = buf_.data();
  const void* nl = std::memchr(base + scan_, '\n', buf_.size() - scan_);
  if (!nl) {
    scan_ = buf_.size();
    if (buf_.size() - pos_ > kMaxLineBytes) return fail(line_too_long());
    return false;
  }
  const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
  if (lf - pos_ > kMaxLineBytes) return fail(line_too_long());
  // A newline in first place has no byte of its own line before it, so that case is tested before
  // base[lf - 1] is read.
  if (lf == pos_ || base[lf - 1] != '\r')
    return fail("Protocol error: a line does not end in CRLF");
  const char type = base[pos_];
  const std::string_view line(base + pos_ + 1, lf - 1 - (pos_ + 1));
  const std::size_t after = lf + 1;

  // Consumes just the header; later calls read the elements. A map counts two per pair and an
  // attribute one more for the reply it precedes, so |1 waits for 3 elements.
  auto open = [&](ReplyKind kind, std::int64_t n, std::int64_t per) -> bool {
    if (stack_.size() >= max_depth_) {
      return fail(fmt::format("Protocol error: replies nested deeper than {} levels", max_depth_));
    }
    pos_ = after;
    Reply r;
    r.kind = kind;
    const std::int64_t count = n * per + (kind == ReplyKind::attribute ? 1 : 0);
    // An empty aggregate is finished at once: complete adds an element before it counts down, so a
    // frame of zero would swallow whatever came next.
    if (count == 0) {
      complete(std::move(r), done);
      return true;
    }
    // The count comes from the header, before the elements do, so room is reserved for at most
    // 4096 of them and grows as they arrive.
    r.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 4096)));
    stack_.push_back(Frame{std::move(r), count});
    return true;
  };
  auto leaf = [&](Reply r) {
    pos_ = after;
    complete(std::move(r), done);
    return true;
  };

  switch (type) {
    case '+':
      return leaf(Reply::of_simple(std::string(line)));
    case '-':
      return leaf(Reply::of_error(std::string(line)));
    case ':': {
      std::int64_t v = 0;
      if (!read_i64(line, v)) return fail("Protocol error: bad integer value");
      return leaf(Reply::of_integer(v));
    }
    case '_':
      if (!line.empty()) return fail("Protocol error: bad null value");
      return leaf(Reply::nil());
    case '#':
      if (line != "t" && line != "f") return fail("Protocol error: bad boolean value");
      {
        Reply r;
        r.kind = ReplyKind::boolean;
        r.integer = line == "t" ? 1 : 0;
        return leaf(std::move(r));
      }
    case ',': {
      Reply r;
      r.kind = ReplyKind::double_value;
      if (!read_double(line, r.number)) return fail("Protocol error: bad double value");
      return leaf(std::move(r));
    }
    case '(': {
      if (!is_big_number(line)) return fail("Protocol error: bad big number");
      Reply r;
      r.kind = ReplyKind::big_number;
      r.text = std::string(line);
      return leaf(std::move(r));
    }
    case '$':
    case '=':
    case '!': {
      std::int64_t len = 0;
      if (!read_i64(line, len)) return fail("Protocol error: bad bulk length");
      if (len > max_bulk_) {
        return fail(fmt::format("Protocol error: a string of {} bytes, over the {} bytes allowed here",
                                len, max_bulk_));
      }
      if (len < 0) {
        if (type != '$') return fail("Protocol error: bad bulk length");
        return leaf(Reply::nil());
      }
      const auto n = static_cast<std::size_t>(len);
      if (buf_.size() - after < n + 2) {
        // The header stays unread; the line scan restarts from here next time.
        scan_ = pos_;
        return false;
      }
      if (buf_[after + n] != '\r' || buf_[after + n + 1] != '\n') {
        return fail("Protocol error: a bulk string does not end in CRLF");
      }
      // The payload is taken by its length, so CRLF inside it is data.
      std::string payload = buf_.substr(after, n);
      pos_ = after + n + 2;
      Reply r;
      if (type == '$') {
        r = Reply::of_bulk(std::move(payload));
      } else if (type == '!') {
        r = Reply::of_error(std::move(payload));
      } else {
        // Three format letters and a colon come first: txt:hello gives format txt and text hello.
        if (payload.size() < 4 || payload[3] != ':')
          return fail("Protocol error: bad verbatim string");
        r.kind = ReplyKind::verbatim;
        std::copy_n(payload.begin(), 3, r.format.begin());
        r.text = payload.substr(4);
      }
      // Not through leaf, which would set pos_ back to the start of the payload.
      complete(std::move(r), done);
      return true;
    }
    case '*':
    case '~':
    case '>':
    case '%':
    case '|': {
      std::int64_t n = 0;
      // With the count held to 31 bits, twice the count plus one in open cannot overflow.
      if (!read_i64(line, n) || n > std::numeric_limits<std::int32_t>::max()) {
        return fail("Protocol error: bad aggregate length");
      }
      if (n < 0) {
        if (type != '*') return fail("Protocol error: bad aggregate length");
        return leaf(Reply::nil());
      }
      switch (type) {
        case '*':
          return open(ReplyKind::array, n, 1);
        case '~':
          return open(ReplyKind::set, n, 1);
        case '>':
          return open(ReplyKind::push, n, 1);
        case '%':
          return open(ReplyKind::map, n, 2);
        default:
          return open(ReplyKind::attribute, n, 2);
      }
    }
    default:
      return fail(fmt::format("Protocol error: unknown reply type byte 0x{:02x}",
                              static_cast<unsigned char>(type)));
  }
}

}  // namespace zv::engines::redis

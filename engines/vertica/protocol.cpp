/*
 * Builds the messages a client sends to Vertica and decodes the ones the server sends back, with
 * integers in big-endian order. Builders write a zero length, append the body and patch the length
 * last. Decoding starts in decode_message, which takes a payload already separated from its type
 * byte and length, reads it through a Reader and returns either a message or an error text. The
 * prepared-statement builders share the statement name "s0" and the unnamed portal, so parse must
 * come before describe and bind, and bind before execute. Nothing is kept between calls.
 */
#include "engines/vertica/protocol.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::engines::vertica {

namespace {

// The value goes through an unsigned type so that the shift works on its bit pattern: -1 becomes
// FF FF.
void put_i16(Bytes& b, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  b.push_back(static_cast<std::uint8_t>(u >> 8));
  b.push_back(static_cast<std::uint8_t>(u));
}

void put_i32(Bytes& b, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(u >> s));
}

void put_str(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// Fills in the length at `at` (counting itself and everything after it).
void patch_length(Bytes& b, std::size_t at) {
  // The type byte sits before `at` and is not counted. A message without a body has 5 bytes, and
  // with `at` 1 its length is 4. Call this after the last append, or the length is too small.
  const auto len = static_cast<std::uint32_t>(b.size() - at);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
}

// with_str separates an empty string from no body at all: the first still sends its terminator
// (length 5), the second sends nothing (length 4).
Bytes typed(char type, std::string_view body_str = {}, bool with_str = false) {
  Bytes b{static_cast<std::uint8_t>(type), 0, 0, 0, 0};
  if (with_str) put_str(b, body_str);
  patch_length(b, 1);
  return b;
}

}  // namespace

// Turns server bytes into valid UTF-8. Well-formed sequences are copied and malformed ones become
// U+FFFD, so the result can be longer than the input.
std::string text_of(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = 0;
    // Only the second byte has a narrowed range. It rules out overlong forms (after E0 and F0),
    // surrogates (after ED) and code points above U+10FFFF (after F4); later bytes take the full
    // 80 to BF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c == 0xE0)
      n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
      n = 2;
    else if (c == 0xED)
      n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
      n = 2;
    else if (c == 0xF0)
      n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 3;
    else if (c == 0xF4)
      n = 3, hi = 0x8F;
    else {
      // Reached by stray continuation bytes, C0, C1 and F5 upwards, none of which can start a
      // sequence; each one is replaced by itself.
      bad();
      ++i;
      continue;
    }
    std::size_t k = 1;
    // k counts the bytes accepted so far, the lead byte included. The loop ends early at a byte
    // out of range or at the end of the input.
    for (; k <= n && i + k < in.size(); ++k) {
      const std::uint8_t d = in[i + k];
      const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (k == n + 1) {
      out.append(reinterpret_cast<const char*>(&in[i]), n + 1);
      i += n + 1;
    } else {
      bad();
      // For E2 82 41 the loop stops with k = 2: E2 82 gives one U+FFFD and 41 is then read as "A".
      // k is at least 1, so the outer loop moves on.
      i += k;  // the maximal valid prefix becomes one replacement
    }
  }
  return out;
}

namespace {

constexpr std::string_view kEnded = "message ended early";

// A cursor over a payload it does not own, so the bytes must outlive it. A read checks the
// remaining size first and leaves the position unchanged when it fails.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a very
  // large n.
  bool has(std::size_t n) const { return p_.size() - pos_ >= n; }
  std::expected<std::uint8_t, std::string> u8() {
    if (!has(1)) return std::unexpected(std::string(kEnded));
    return p_[pos_++];
  }
  std::expected<std::int16_t, std::string> i16() {
    if (!has(2)) return std::unexpected(std::string(kEnded));
    const auto v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return static_cast<std::int16_t>(v);
  }
  std::expected<std::int32_t, std::string> i32() {
    if (!has(4)) return std::unexpected(std::string(kEnded));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += 4;
    return static_cast<std::int32_t>(v);
  }
  std::expected<std::uint64_t, std::string> u64() {
    if (!has(8)) return std::unexpected(std::string(kEnded));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p_[pos_ + i];
    pos_ += 8;
    return v;
  }
  // The size is checked before the copy is made, so a declared length beyond the payload fails
  // without allocating. The result does not depend on the payload's lifetime.
  std::expected<Bytes, std::string> bytes(std::size_t n) {
    if (!has(n)) return std::unexpected(std::string(kEnded));
    Bytes b(p_.begin() + static_cast<std::ptrdiff_t>(pos_),
            p_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }
  std::expected<void, std::string> skip(std::size_t n) {
    if (!has(n)) return std::unexpected(std::string(kEnded));
    pos_ += n;
    return {};
  }
  // A missing terminator is an error, not a string running to the end of the payload.
  std::expected<std::string, std::string> str() {
    const auto rest = p_.subspan(pos_);
    const auto it = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (it == rest.end()) return std::unexpected(std::string("string without terminator"));
    const auto n = static_cast<std::size_t>(it - rest.begin());
    std::string s = text_of(rest.first(n));
    // Advances by the raw byte count plus the terminator; s.size() would be wrong here, since
    // replacements change the length.
    pos_ += n + 1;
    return s;
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Expands to several statements: it returns the error from the enclosing function or declares
// `lhs` and `lhs_r` in the current scope. It therefore needs a braced block and a name not yet
// used in that scope.
#define VT_GET(lhs, expr)                                \
  auto lhs##_r = (expr);                                 \
  if (!lhs##_r) return std::unexpected(lhs##_r.error()); \
  auto lhs = std::move(*lhs##_r)

using Pool = std::vector<std::pair<std::uint32_t, std::string>>;

// Reads the table of type OIDs and names that later entries refer to by index, so it must be read
// before them.
std::expected<Pool, std::string> read_pool(Reader& r) {
  VT_GET(size, r.i32());
  Pool pool;
  const auto n = static_cast<std::uint32_t>(size);
  // The count comes from the server, and a negative one turns into a huge unsigned number. The
  // reservation is therefore capped, and the loop ends with an error as soon as the payload runs
  // out.
  pool.reserve(std::min<std::size_t>(n, kPoolReserveEntries));
  for (std::uint32_t i = 0; i < n; ++i) {
    VT_GET(oid, r.i32());
    VT_GET(name, r.str());
    pool.emplace_back(static_cast<std::uint32_t>(oid), std::move(name));
  }
  return pool;
}

// The list has no count; a zero code byte ends it, and a payload that stops before that byte is an
// error.
std::expected<Fields, std::string> read_fields(Reader& r) {
  Fields f;
  for (;;) {
    VT_GET(code, r.u8());
    if (code == 0) return f;
    VT_GET(text, r.str());
    f.items.emplace_back(static_cast<char>(code), std::move(text));
  }
}

std::expected<BackendMessage, std::string> decode_rows(Reader& r, bool complex) {
  VT_GET(count, r.i16());
  msg::RowDescription d;
  // With no columns the type pool is not read either, and the description is empty.
  if (count <= 0) return d;
  VT_GET(pool, read_pool(r));
  d.columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Column c;
    VT_GET(name, r.str());
    c.name = std::move(name);
    VT_GET(table_oid, r.u64());
    c.table_oid = table_oid;
    // The schema and table names are present only for a column with a table OID. They are not
    // kept, but must be read or every later field would be taken from the wrong position.
    if (table_oid != 0) {
      VT_GET(schema, r.str());
      VT_GET(table, r.str());
      (void)schema;
      (void)table;
    }
    VT_GET(attnum, r.i16());
    (void)attnum;
    // With complex types each column also carries a parent number. A column with a non-zero parent
    // is still read in full to keep the position, then left out, so the result can hold fewer
    // columns than `count`.
    bool dropped = false;
    if (complex) {
      VT_GET(parent, r.i16());
      dropped = parent != 0;
    }
    VT_GET(pooled, r.u8());
    VT_GET(oid, r.i32());
    VT_GET(s1, r.i16());
    VT_GET(nullable, r.i16());
    VT_GET(s2, r.i16());
    VT_GET(modifier, r.i32());
    VT_GET(s3, r.i16());
    (void)s1, (void)s2, (void)s3;
    c.nullable = nullable == 1;
    c.type_modifier = modifier;
    // When the flag is 1 the number is an index into the pool, otherwise it is the type OID itself
    // and the type name stays unset. A negative index becomes a large unsigned value and fails the
    // range check.
    if (pooled == 1) {
      const auto index = static_cast<std::uint32_t>(oid);
      if (index >= pool.size()) return std::unexpected(std::string("type pool index out of range"));
      c.type_oid = pool[index].first;
      c.type_name = pool[index].second;
    } else {
      c.type_oid = static_cast<std::uint32_t>(oid);
    }
    if (!dropped) d.columns.push_back(std::move(c));
  }
  return d;
}

// Follows the same pool scheme as decode_rows, but keeps just the type OID of each parameter.
std::expected<BackendMessage, std::string> decode_params(Reader& r) {
  VT_GET(count, r.i16());
  msg::ParameterDescription d;
  if (count <= 0) return d;
  VT_GET(pool, read_pool(r));
  d.params.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    VT_GET(pooled, r.u8());
    VT_GET(oid, r.i32());
    // Six bytes follow each OID and are not used; skipping them lines the reader up with the next
    // parameter.
    if (auto skipped = r.skip(6); !skipped) return std::unexpected(skipped.error());
    Param p;
    if (pooled == 1) {
      const auto index = static_cast<std::uint32_t>(oid);
      if (index >= pool.size()) return std::unexpected(std::string("type pool index out of range"));
      p.type_oid = pool[index].first;
    } else {
      p.type_oid = static_cast<std::uint32_t>(oid);
    }
    d.params.push_back(p);
  }
  return d;
}

std::expected<BackendMessage, std::string> decode_auth(Reader& r) {
  VT_GET(code_i, r.i32());
  AuthRequest a;
  a.code = static_cast<std::uint32_t>(code_i);
  // These four codes are followed by a 4-byte salt. For other codes nothing more is read and both
  // salts stay empty.
  if (a.code == 5 || a.code == 65541 || a.code == 65536 || a.code == 66048) {
    VT_GET(salt, r.bytes(4));
    a.salt = std::move(salt);
  }
  if (a.code == 65536 || a.code == 66048) {
    VT_GET(len, r.i32());
    // The user salt has its own length field, and any size but 16 is refused before the bytes are
    // read.
    if (len != 16) return std::unexpected(fmt::format("unexpected user salt size {}", len));
    VT_GET(user_salt, r.bytes(16));
    a.user_salt = std::move(user_salt);
  }
  return msg::Authentication{std::move(a)};
}

}  // namespace

// The first field with the code wins if it is repeated. The view points into this object's text,
// so it must not outlive the Fields or a change to its items.
std::optional<std::string_view> Fields::get(char code) const {
  for (const auto& [c, t] : items)
    if (c == code) return std::string_view(t);
  return std::nullopt;
}

Bytes startup_message(const std::vector<std::pair<std::string, std::string>>& params) {
  // This message has no type byte, so the length is at offset 0, not 1.
  Bytes b{0, 0, 0, 0};
  put_i32(b, kProtocolVersion);
  put_str(b, "protocol_version");
  // The value of protocol_version is four raw bytes and then a zero, unlike the parameters below,
  // whose values are text.
  put_i32(b, kRequestedProtocolVersion);
  b.push_back(0);
  for (const auto& [name, value] : params) {
    put_str(b, name);
    put_str(b, value);
  }
  // An empty name ends the list of pairs.
  b.push_back(0);
  patch_length(b, 0);
  return b;
}

Bytes ssl_request() {
  Bytes b;
  // The length is fixed: 8 bytes, made of the length itself and the request code.
  put_i32(b, 8);
  put_i32(b, kSslRequestCode);
  return b;
}

Bytes cancel_request(std::uint32_t pid, std::uint32_t key) {
  Bytes b;
  // Four 4-byte integers make 16 bytes, the length included. The pid and key are those the server
  // sent in its KeyData message.
  put_i32(b, 16);
  put_i32(b, kCancelRequestCode);
  put_i32(b, static_cast<std::int32_t>(pid));
  put_i32(b, static_cast<std::int32_t>(key));
  return b;
}

Bytes password_message(std::string_view answer) { return typed('p', answer, true); }
Bytes query_message(std::string_view sql) { return typed('Q', sql, true); }

Bytes parse_message(std::string_view sql) {
  Bytes b{'P', 0, 0, 0, 0};
  put_str(b, "s0");
  put_str(b, sql);
  // Zero parameter types are declared here, which leaves them to the server; bind_message sends
  // the OIDs.
  put_i16(b, 0);
  patch_length(b, 1);
  return b;
}

Bytes describe_message() {
  // The trailing 'S' asks for the description of a prepared statement rather than of a portal.
  Bytes b{'D', 0, 0, 0, 0, 'S'};
  put_str(b, "s0");
  patch_length(b, 1);
  return b;
}

// Values go out in text format, in the order of the placeholders. Nulls are allowed, and type_oids
// may be shorter than values.
Bytes bind_message(const std::vector<std::uint32_t>& type_oids,
                   const std::vector<std::optional<Bytes>>& values) {
  Bytes b{'B', 0, 0, 0, 0};
  put_str(b, "");
  put_str(b, "s0");
  // Zero format codes mean text for every parameter; the zero near the end says the same for the
  // result columns.
  put_i16(b, 0);
  put_i16(b, static_cast<std::int16_t>(values.size()));
  // One OID is written for each value, as the count above covers both lists; a value without a
  // known type gets 0.
  for (std::size_t i = 0; i < values.size(); ++i)
    put_i32(b, static_cast<std::int32_t>(i < type_oids.size() ? type_oids[i] : 0));
  for (const auto& v : values) {
    if (!v) {
      // A length of -1 with no bytes after it marks null; an empty value has length 0.
      put_i32(b, -1);
      continue;
    }
    put_i32(b, static_cast<std::int32_t>(v->size()));
    b.insert(b.end(), v->begin(), v->end());
  }
  put_i16(b, 0);
  patch_length(b, 1);
  return b;
}

Bytes execute_message() {
  Bytes b{'E', 0, 0, 0, 0};
  put_str(b, "");
  // A row limit of 0 means no limit, so the portal is run to its end.
  put_i32(b, 0);
  patch_length(b, 1);
  return b;
}

Bytes flush_message() { return typed('H'); }
Bytes sync_message() { return typed('S'); }
Bytes copy_fail_message(std::string_view reason) { return typed('f', reason, true); }
Bytes terminate_message() { return typed('X'); }

// Converts the text of a value into the bytes bind_message sends. Booleans (OID 5) become '1' or
// '0', the three binary types are unhexed and escaped, and any other type passes through
// unchanged.
Bytes encode_parameter(std::string_view text, std::uint32_t type_oid) {
  if (type_oid == 5) {
    // Unicode white space at both ends: ASCII blanks plus the common
    // multi-byte spaces, which is what user-typed values carry.
    static constexpr std::string_view kSpaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::string_view t = text;
    // ASCII blanks and multi-byte spaces can alternate, so passes repeat until one removes
    // nothing. In "U+00A0, blank, 1" the first pass removes U+00A0 and the second the blank.
    for (bool again = true; again;) {
      again = false;
      while (!t.empty() &&
             std::string_view(" \t\n\v\f\r").find(t.front()) != std::string_view::npos)
        t.remove_prefix(1), again = true;
      while (!t.empty() && std::string_view(" \t\n\v\f\r").find(t.back()) != std::string_view::npos)
        t.remove_suffix(1), again = true;
      for (auto s : kSpaces) {
        if (t.starts_with(s)) t.remove_prefix(s.size()), again = true;
        if (t.ends_with(s)) t.remove_suffix(s.size()), again = true;
      }
    }
    std::string lower(t);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Matching ignores ASCII case, so " Yes " gives '1'. Any text outside this list, the empty one
    // included, gives '0'.
    const bool yes = lower == "1" || lower == "t" || lower == "y" || lower == "on" ||
                     lower == "yes" || lower == "true";
    return Bytes{static_cast<std::uint8_t>(yes ? '1' : '0')};
  }
  Bytes raw;
  if (type_oid == 17 || type_oid == 116 || type_oid == 117) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    bool decoded = false;
    // Only "\x" followed by an even number of hex digits is decoded: "\x4A" becomes the single
    // byte 4A and "\x" alone becomes no bytes. Anything else, such as "\x4", is taken as the
    // literal bytes of the text.
    if (text.starts_with("\\x") && text.size() % 2 == 0 &&
        std::all_of(text.begin() + 2, text.end(), [&](char c) { return hex(c) >= 0; })) {
      for (std::size_t i = 2; i < text.size(); i += 2)
        raw.push_back(static_cast<std::uint8_t>(hex(text[i]) * 16 + hex(text[i + 1])));
      decoded = true;
    }
    if (!decoded) raw.assign(text.begin(), text.end());
    Bytes out;
    out.reserve(raw.size());
    for (auto c : raw) {
      if (c == '\\') {
        // A backslash starts an escape in the text form of a binary value, so it is sent as its
        // octal escape \134 (92 in decimal). Other bytes go out as they are.
        out.insert(out.end(), {'\\', '1', '3', '4'});
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  return Bytes(text.begin(), text.end());
}

// Bytes left over after the known fields are ignored, while a payload that is too short gives an
// error. complex_types affects row descriptions alone, and must match what the server sends, or
// the columns are misread.
DecodeResult decode_message(std::uint8_t type, std::span<const std::uint8_t> payload,
                            bool complex_types) {
  Reader r(payload);
  switch (type) {
    case 'R':
      return decode_auth(r);
    case 'S': {
      VT_GET(name, r.str());
      VT_GET(value, r.str());
      return msg::ParameterStatus{std::move(name), std::move(value)};
    }
    case 'K': {
      VT_GET(pid, r.i32());
      VT_GET(key, r.i32());
      return msg::KeyData{static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(key)};
    }
    case 'Z': {
      VT_GET(status, r.u8());
      return msg::ReadyForQuery{status};
    }
    case 'T':
      return decode_rows(r, complex_types);
    case 'D': {
      VT_GET(count, r.i16());
      msg::DataRow row;
      if (count <= 0) return row;
      row.values.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        VT_GET(len, r.i32());
        // A negative length is null and has no bytes after it; length 0 goes on to give an empty
        // value, so the two stay distinct.
        if (len < 0) {
          row.values.emplace_back(std::nullopt);
          continue;
        }
        VT_GET(bytes, r.bytes(static_cast<std::size_t>(len)));
        row.values.emplace_back(std::move(bytes));
      }
      return row;
    }
    case 'C': {
      VT_GET(tag, r.str());
      return msg::CommandComplete{std::move(tag)};
    }
    case 'm': {
      VT_GET(tag, r.str());
      return msg::CommandDescription{std::move(tag)};
    }
    case 'E': {
      VT_GET(fields, read_fields(r));
      return msg::Error{std::move(fields)};
    }
    case 'N': {
      VT_GET(fields, read_fields(r));
      return msg::Notice{std::move(fields)};
    }
    case 't':
      return decode_params(r);
    case '1':
      return msg::ParseComplete{};
    case '2':
      return msg::BindComplete{};
    case '3':
      return msg::CloseComplete{};
    case 'G':
      // The payload of this message is not read.
      return msg::CopyIn{};
    case 'I':
      return msg::EmptyQuery{};
    case 'n':
      return msg::NoData{};
    case 's':
      return msg::PortalSuspended{};
    default:
      // An unknown type is not an error: it is handed back with its type byte and the caller
      // decides.
      return msg::Other{type};
  }
}

// Both limits are themselves allowed. The 64-bit argument lets a caller pass a length of any sign
// or size without losing bits.
std::optional<std::string> frame_length_error(std::int64_t declared_length) {
  if (declared_length < kMinFrameLength || declared_length > kMaxFrameLength)
    return fmt::format("message of {} bytes", declared_length);
  return std::nullopt;
}

// Chooses the limit by phase and type but checks nothing itself. Before sign-in the one limit
// holds for every type, errors and notices included.
std::int64_t frame_length_cap(std::uint8_t type, bool signed_in) {
  if (!signed_in) return kMaxSignInFrameLength;
  if (type == 'E' || type == 'N') return kMaxErrorFrameLength;
  return kMaxFrameLength;
}

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Where char is signed, UTF-8 bytes from 80 upwards are negative; the cast keeps them from
        // being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out.push_back(c);
    }
  }
  return out + "\"";
}

// Bytes are printed in decimal, so "A" followed by a zero byte gives [65, 0].
std::string bytes_text(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", b[i]);
  return out + "]";
}

std::string fields_text(const Fields& f) {
  std::string out = "Fields([";
  for (std::size_t i = 0; i < f.items.size(); ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", static_cast<unsigned>(f.items[i].first),
                       quoted(f.items[i].second));
  return out + "])";
}

std::string column_text(const Column& c) {
  return fmt::format(
      "Column {{ name: {}, table_oid: {}, type_oid: {}, type_name: {}, type_modifier: {}, "
      "nullable: {} }}",
      quoted(c.name), c.table_oid, c.type_oid,
      c.type_name ? "Some(" + quoted(*c.type_name) + ")" : std::string("None"), c.type_modifier,
      c.nullable);
}

template <class T>
std::string list_text(const std::vector<T>& v, auto&& one) {
  std::string out = "[";
  // `one` must return a std::string, since the separator beside it is a plain character pointer
  // and cannot be added to another.
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + one(v[i]);
  return out + "]";
}

}  // namespace

// Renders a decoded message as one line of text. The visitor has an overload for each kind of
// message, so a new alternative in BackendMessage needs one here before this compiles.
std::string debug_text(const BackendMessage& m) {
  struct V {
    std::string operator()(const msg::Authentication& a) const {
      return fmt::format("Authentication(AuthRequest {{ code: {}, salt: {}, user_salt: {} }})",
                         a.request.code, bytes_text(a.request.salt),
                         bytes_text(a.request.user_salt));
    }
    std::string operator()(const msg::ParameterStatus& p) const {
      return fmt::format("ParameterStatus({}, {})", quoted(p.name), quoted(p.value));
    }
    std::string operator()(const msg::KeyData& k) const {
      return fmt::format("KeyData {{ pid: {}, key: {} }}", k.pid, k.key);
    }
    std::string operator()(const msg::ReadyForQuery& z) const {
      return fmt::format("ReadyForQuery({})", z.status);
    }
    std::string operator()(const msg::RowDescription& d) const {
      return "RowDescription(" + list_text(d.columns, column_text) + ")";
    }
    std::string operator()(const msg::DataRow& d) const {
      return "DataRow(" +
             list_text(d.values,
                       [](const Value& v) {
                         // Null prints as None and an empty value as Some([]), keeping the
                         // distinction made when the row was decoded.
                         return v ? "Some(" + bytes_text(*v) + ")" : std::string("None");
                       }) +
             ")";
    }
    std::string operator()(const msg::CommandComplete& c) const {
      return "CommandComplete(" + quoted(c.tag) + ")";
    }
    std::string operator()(const msg::EmptyQuery&) const { return "EmptyQuery"; }
    std::string operator()(const msg::Error& e) const {
      return "Error(" + fields_text(e.fields) + ")";
    }
    std::string operator()(const msg::Notice& e) const {
      return "Notice(" + fields_text(e.fields) + ")";
    }
    std::string operator()(const msg::ParseComplete&) const { return "ParseComplete"; }
    std::string operator()(const msg::BindComplete&) const { return "BindComplete"; }
    std::string operator()(const msg::CloseComplete&) const { return "CloseComplete"; }
    std::string operator()(const msg::NoData&) const { return "NoData"; }
    std::string operator()(const msg::PortalSuspended&) const { return "PortalSuspended"; }
    std::string operator()(const msg::ParameterDescription& d) const {
      return "ParameterDescription(" +
             list_text(d.params,
                       [](const Param& p) {
                         return fmt::format("Param {{ type_oid: {} }}", p.type_oid);
                       }) +
             ")";
    }
    std::string operator()(const msg::CommandDescription& c) const {
      return "CommandDescription(" + quoted(c.tag) + ")";
    }
    std::string operator()(const msg::CopyIn&) const { return "CopyIn"; }
    std::string operator()(const msg::Other& o) const { return fmt::format("Other({})", o.type); }
  };
  return std::visit(V{}, m);
}

}  // namespace zv::engines::vertica

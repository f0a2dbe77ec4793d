/*
 * Turns requests, responses and column values of the CQL native protocol into bytes and back,
 * without doing any I/O. A body builder such as query_body makes the payload and encode_frame puts
 * the header in front. On the way back decode_response_header is called on the first nine bytes,
 * and decode_response then takes that header with the body. Rows come out as raw cells, which
 * decode_value reads later with the column types from the metadata. Parsing runs through a
 * bounds-checked Reader that keeps the first error, and the public functions return that error as
 * their failure.
 */
#include "engines/cassandra/protocol.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace zv::engines::cassandra {

namespace {

// ---- Writing primitives ----

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
// Most significant byte first: 0x1234 is written as 12 34. The cast keeps the low eight bits.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
// Negative numbers go out in two's complement, so -1 is written as FF FF FF FF.
void put_i32(std::string& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }
// The length prefix has two bytes and counts bytes, not characters; it can express at most 65535.
void put_string(std::string& out, std::string_view s) {
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out += s;
}
void put_long_string(std::string& out, std::string_view s) {
  put_i32(out, static_cast<std::int32_t>(s.size()));
  out += s;
}
// Null and empty differ on the wire: null is the length -1 with nothing after it, an empty value
// is the length 0.
void put_bytes(std::string& out, const std::optional<std::string>& b) {
  if (!b) {
    put_i32(out, -1);
    return;
  }
  put_long_string(out, *b);
}
void put_short_bytes(std::string& out, std::string_view b) { put_string(out, b); }

// ---- Reading primitives: each checks the bytes left first ----

class Reader {
 public:
  // Keeps a view, not a copy. The bytes must outlive the reader and the views that take() and
  // bytes() hand out.
  explicit Reader(std::string_view b) : b_(b) {}

  std::size_t left() const { return b_.size() - pos_; }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Keeps the first reason, since later failures are usually consequences of it. Returning false
  // lets a caller write `return r.fail(...)`. The reason must not be empty, because an empty
  // error_ means that all is well.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Every read ends up here. The position moves only after the check, so it cannot pass the end
  // and left() cannot wrap below zero. Asking for 4 bytes with 1 left reports "3 bytes early".
  // After any failure further reads are refused too.
  bool take(std::size_t n, std::string_view& out) {
    if (!ok()) return false;
    if (n > left()) return fail(fmt::format("the body ends {} bytes early", n - left()));
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view s;
    if (!take(1, s)) return false;
    v = static_cast<std::uint8_t>(s[0]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::string_view s;
    if (!take(2, s)) return false;
    // The casts to an unsigned byte matter: where char is signed, a byte of 0x80 or above would
    // otherwise extend its sign into the upper bits.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[0]) << 8) |
                                   static_cast<std::uint8_t>(s[1]));
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::string_view s;
    if (!take(4, s)) return false;
    v = 0;
    for (char c : s) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool i32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::string_view s;
    if (!take(8, s)) return false;
    v = 0;
    for (char c : s) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool string(std::string& out) {
    std::uint16_t n = 0;
    std::string_view s;
    if (!u16(n) || !take(n, s)) return false;
    out.assign(s);
    return true;
  }
  bool long_string(std::string& out) {
    std::int32_t n = 0;
    if (!i32(n)) return false;
    // Unlike bytes(), a plain string has no null form, so a negative length is an error here.
    if (n < 0) return fail("a negative string length");
    std::string_view s;
    if (!take(static_cast<std::size_t>(n), s)) return false;
    out.assign(s);
    return true;
  }
  // [bytes]: a negative length is null.
  bool bytes(std::optional<std::string_view>& out) {
    std::int32_t n = 0;
    if (!i32(n)) return false;
    if (n < 0) {
      out.reset();
      return true;
    }
    std::string_view s;
    if (!take(static_cast<std::size_t>(n), s)) return false;
    // A view into the body; callers that keep the value copy it.
    out = s;
    return true;
  }
  bool short_bytes(std::string& out) { return string(out); }
  // A count of items each at least `min_item` bytes long.
  bool count16(std::size_t& n, std::size_t min_item) {
    std::uint16_t v = 0;
    if (!u16(v)) return false;
    return check_count(v, min_item, n);
  }
  bool count32(std::size_t& n, std::size_t min_item) {
    std::int32_t v = 0;
    if (!i32(v)) return false;
    if (v < 0) return fail("a negative count");
    return check_count(static_cast<std::uint64_t>(v), min_item, n);
  }
  // Called before a container is sized from a count on the wire, so a false count cannot claim
  // more items than the bytes left could hold. Dividing avoids the overflow that multiplying could
  // bring: with 10 bytes left and items of at least 4, 10 / 4 allows 2 and a count of 3 is
  // refused. A min_item of 0 skips the check.
  bool check_count(std::uint64_t v, std::size_t min_item, std::size_t& n) {
    if (min_item != 0 && v > left() / min_item) {
      return fail(fmt::format("a count of {} with {} bytes left", v, left()));
    }
    n = static_cast<std::size_t>(v);
    return true;
  }
  bool string_list(std::vector<std::string>& out) {
    std::size_t n = 0;
    // Even an empty string takes two bytes for its length, hence the minimum of 2.
    if (!count16(n, 2)) return false;
    out.resize(n);
    for (auto& s : out) {
      if (!string(s)) return false;
    }
    return true;
  }
  bool unsigned_vint(std::uint64_t& v) {
    std::uint8_t first = 0;
    if (!u8(first)) return false;
    // The number of leading one bits in the first byte says how many bytes follow; its remaining
    // low bits are the top of the value. For 81 00 there is one extra byte, the first gives 1, and
    // (1 << 8) | 0 makes 256.
    const int extra = std::countl_one(first);
    // With eight extra bytes the first one is all marker, so the value comes entirely from the
    // bytes that follow.
    v = extra >= 8 ? 0 : (first & (0xFFu >> extra));
    for (int i = 0; i < extra; ++i) {
      std::uint8_t b = 0;
      if (!u8(b)) return false;
      v = (v << 8) | b;
    }
    return true;
  }
  bool signed_vint(std::int64_t& v) {
    std::uint64_t u = 0;
    if (!unsigned_vint(u)) return false;
    // Undoes the zigzag coding, in which the lowest bit holds the sign. ~(u & 1) + 1 is all ones
    // for an odd u and zero for an even one, so 3 gives 1 ^ -1 = -2 and 2 gives 1.
    v = static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    return true;
  }
  bool at_end() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
  std::string error_;
};

// ---- Types ----

struct TypeId {
  std::uint16_t id;
  NativeType native;
};
// Looked up before the composite ids in read_type. Two ids, 0x000A and 0x000D, both read as text.
constexpr TypeId kTypeIds[] = {
    {0x0001, NativeType::ascii},    {0x0002, NativeType::bigint},    {0x0003, NativeType::blob},
    {0x0004, NativeType::boolean},  {0x0005, NativeType::counter},   {0x0006, NativeType::decimal},
    {0x0007, NativeType::double_},  {0x0008, NativeType::float_},    {0x0009, NativeType::int_},
    {0x000A, NativeType::text},     {0x000B, NativeType::timestamp}, {0x000C, NativeType::uuid},
    {0x000D, NativeType::text},     {0x000E, NativeType::varint},    {0x000F, NativeType::timeuuid},
    {0x0010, NativeType::inet},     {0x0011, NativeType::date},      {0x0012, NativeType::time},
    {0x0013, NativeType::smallint}, {0x0014, NativeType::tinyint},   {0x0015, NativeType::duration},
};

struct MarshalName {
  std::string_view name;
  NativeType native;
};
// The class names do not all match the CQL names: DateType is a timestamp here, and the CQL date
// is SimpleDateType.
constexpr MarshalName kMarshalNames[] = {
    {"AsciiType", NativeType::ascii},
    {"LongType", NativeType::bigint},
    {"BytesType", NativeType::blob},
    {"BooleanType", NativeType::boolean},
    {"CounterColumnType", NativeType::counter},
    {"DecimalType", NativeType::decimal},
    {"DoubleType", NativeType::double_},
    {"FloatType", NativeType::float_},
    {"Int32Type", NativeType::int_},
    {"UTF8Type", NativeType::text},
    {"TimestampType", NativeType::timestamp},
    {"DateType", NativeType::timestamp},
    {"UUIDType", NativeType::uuid},
    {"IntegerType", NativeType::varint},
    {"TimeUUIDType", NativeType::timeuuid},
    {"InetAddressType", NativeType::inet},
    {"SimpleDateType", NativeType::date},
    {"TimeType", NativeType::time},
    {"ShortType", NativeType::smallint},
    {"ByteType", NativeType::tinyint},
    {"DurationType", NativeType::duration},
};

// Declared ahead because read_udt and read_type call each other.
bool read_type(Reader& r, CqlType& out, int depth);

// Fills field_names and params in step, so that one index names a field and its type. A field
// takes at least 4 bytes, two for the length of its name and two for a type id, which is the
// minimum given to count16.
bool read_udt(Reader& r, CqlType& out, int depth) {
  out.kind = CqlType::Kind::udt;
  std::size_t n = 0;
  if (!r.string(out.keyspace) || !r.string(out.name) || !r.count16(n, 4)) return false;
  out.params.resize(n);
  out.field_names.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!r.string(out.field_names[i]) || !read_type(r, out.params[i], depth + 1)) return false;
  }
  return true;
}

// Descends one level of nesting per call. The depth limit bounds the recursion, as the nesting is
// dictated by the bytes received.
bool read_type(Reader& r, CqlType& out, int depth) {
  if (depth > kMaxTypeDepth) return r.fail("types nest too deeply");
  std::uint16_t id = 0;
  if (!r.u16(id)) return false;
  out = CqlType{};
  for (const auto& t : kTypeIds) {
    if (t.id == id) {
      out.native = t.native;
      return true;
    }
  }
  switch (id) {
    // Id 0 is followed by a class name in place of further type ids. Its parser builds the same
    // CqlType tree, so later code need not know which way a type arrived.
    case 0x0000: {
      std::string name;
      if (!r.string(name)) return false;
      auto t = parse_marshal_type(name);
      if (!t) return r.fail(t.error());
      out = std::move(*t);
      return true;
    }
    case 0x0020:
    case 0x0022:
      out.kind = id == 0x0020 ? CqlType::Kind::list : CqlType::Kind::set;
      out.params.resize(1);
      return read_type(r, out.params[0], depth + 1);
    case 0x0021:
      out.kind = CqlType::Kind::map;
      // Key type first, then value type. Decoding and encoding rely on this order when they index
      // params.
      out.params.resize(2);
      return read_type(r, out.params[0], depth + 1) && read_type(r, out.params[1], depth + 1);
    case 0x0030:
      return read_udt(r, out, depth);
    case 0x0031: {
      out.kind = CqlType::Kind::tuple;
      std::size_t n = 0;
      // Each element needs at least the two bytes of its type id.
      if (!r.count16(n, 2)) return false;
      out.params.resize(n);
      for (auto& p : out.params) {
        if (!read_type(r, p, depth + 1)) return false;
      }
      return true;
    }
    default:
      return r.fail(fmt::format("an unknown type id 0x{:04x}", id));
  }
}

// Marshal names: Name or Name(arg, arg, ...), nested.
class MarshalParser {
 public:
  explicit MarshalParser(std::string_view s) : s_(s) {}

  // The whole text must be used up, so a valid type followed by something else is an error and not
  // a silently shortened type.
  Decoded<CqlType> parse() {
    CqlType t;
    if (!type(t, 0)) return std::unexpected(error_);
    skip_space();
    if (pos_ != s_.size()) return std::unexpected(std::string("trailing text after a type name"));
    return t;
  }

 private:
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  void skip_space() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Stops before a parenthesis or a comma and leaves it for eat(). A colon does not end a word,
  // which the UserType branch has to allow for.
  std::string_view word() {
    skip_space();
    std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '(' && s_[pos_] != ')' && s_[pos_] != ',') ++pos_;
    std::string_view w = s_.substr(start, pos_ - start);
    while (!w.empty() && w.back() == ' ') w.remove_suffix(1);
    return w;
  }
  // Consumes the character only on a match, so a caller can test for one and try something else
  // when it is not there.
  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Names of user types and their fields arrive as hex digits, two for each byte: "6b73" becomes
  // "ks".
  static std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
      };
      out.push_back(static_cast<char>(nib(h[i]) * 16 + nib(h[i + 1])));
    }
    return out;
  }
  // Reads one or more types between parentheses. Empty parentheses fail, because type() refuses an
  // empty name.
  bool args(std::vector<CqlType>& out, int depth) {
    if (!eat('(')) return fail("a type's arguments are missing");
    do {
      CqlType t;
      if (!type(t, depth + 1)) return false;
      out.push_back(std::move(t));
    } while (eat(','));
    return eat(')') || fail("a type's arguments are not closed");
  }
  bool type(CqlType& out, int depth) {
    if (depth > kMaxTypeDepth) return fail("types nest too deeply");
    std::string_view w = word();
    // Drops the package in front, so org.apache.cassandra.db.marshal.Int32Type is looked up as
    // Int32Type.
    if (auto dot = w.rfind('.'); dot != std::string_view::npos) w.remove_prefix(dot + 1);
    out = CqlType{};
    for (const auto& m : kMarshalNames) {
      if (m.name == w) {
        out.native = m.native;
        return true;
      }
    }
    std::vector<CqlType> a;
    if (w == "ListType" || w == "SetType") {
      // If args() has already failed, its more precise reason stands, since fail() keeps the
      // first; this message is seen only when the number of arguments is wrong.
      if (!args(a, depth) || a.size() != 1) return fail("a collection type takes one argument");
      out = w == "ListType" ? CqlType::list(std::move(a[0])) : CqlType::set(std::move(a[0]));
      return true;
    }
    if (w == "MapType") {
      if (!args(a, depth) || a.size() != 2) return fail("a map type takes two arguments");
      out = CqlType::map(std::move(a[0]), std::move(a[1]));
      return true;
    }
    // Both wrappers are replaced by the type inside. Frozen survives as a flag, while the reversed
    // order has no bearing on how a value is read.
    if (w == "FrozenType" || w == "ReversedType") {
      if (!args(a, depth) || a.size() != 1) return fail("a wrapper type takes one argument");
      out = std::move(a[0]);
      if (w == "FrozenType") out.frozen = true;
      return true;
    }
    if (w == "TupleType") {
      if (!args(a, depth)) return false;
      out = CqlType::tuple(std::move(a));
      return true;
    }
    if (w == "VectorType") {
      // The second argument is a number and not a type, so args() cannot be used here.
      if (!eat('(')) return fail("a vector type's arguments are missing");
      CqlType e;
      if (!type(e, depth + 1) || !eat(',')) return fail("a vector type takes a type and a size");
      std::string_view n = word();
      unsigned dim = 0;
      // Five digits at most keep the sum below at 99999 or less, far from overflowing, before it
      // is compared with the 16-bit limit: 65535 passes, 65536 does not.
      if (n.empty() || n.size() > 5) return fail("a vector size is not a number");
      for (char c : n) {
        if (c < '0' || c > '9') return fail("a vector size is not a number");
        dim = dim * 10 + static_cast<unsigned>(c - '0');
      }
      if (dim > 0xFFFF || !eat(')')) return fail("a vector size is out of range");
      out = CqlType::vector(std::move(e), static_cast<std::uint16_t>(dim));
      return true;
    }
    // The form is UserType(keyspace, name, field:type, ...), with the keyspace as plain text and
    // the type and field names in hex.
    if (w == "UserType") {
      if (!eat('(')) return fail("a user type's arguments are missing");
      out.kind = CqlType::Kind::udt;
      out.keyspace = std::string(word());
      if (!eat(',')) return fail("a user type names its keyspace and name");
      out.name = unhex(word());
      while (eat(',')) {
        // For 7a6970:ListType(Int32Type) the word is "7a6970:ListType", 15 characters with the
        // colon at index 6. Stepping back 15 - 6 - 1 = 8 puts the position on the L of ListType,
        // so type() sees the name together with its arguments.
        std::string_view field = word();
        auto colon = field.find(':');
        if (colon == std::string_view::npos) return fail("a user type field has no type");
        out.field_names.push_back(unhex(field.substr(0, colon)));
        // The field's type started inside the word just read: parse it from there.
        pos_ -= field.size() - colon - 1;
        CqlType ft;
        if (!type(ft, depth + 1)) return false;
        out.params.push_back(std::move(ft));
      }
      return eat(')') || fail("a user type's arguments are not closed");
    }
    if (w.empty()) return fail("a type name is empty");
    // Custom classes we do not know travel as their bytes.
    if (eat('(')) {
      // Counts nested parentheses, so that the first inner closing one does not end the skip too
      // early.
      int open = 1;
      while (pos_ < s_.size() && open > 0) {
        if (s_[pos_] == '(') ++open;
        if (s_[pos_] == ')') --open;
        ++pos_;
      }
    }
    out.native = NativeType::blob;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Serves three places: the head of a rows result and both halves of a prepared one. The fields
// have no tags, so they must be read in exactly this order, and the flags decide which are
// present.
bool read_metadata(Reader& r, RowsMetadata& m, bool prepared) {
  std::int32_t flags = 0;
  if (!r.i32(flags) || !r.i32(m.column_count)) return false;
  if (m.column_count < 0) return r.fail("a negative column count");
  // Only the bind half of a prepared result has this list of partition key positions, two bytes
  // each. Reading it elsewhere would shift everything after it.
  if (prepared) {
    std::size_t pk = 0;
    if (!r.count32(pk, 2)) return false;
    m.pk_indexes.resize(pk);
    for (auto& i : m.pk_indexes) {
      if (!r.u16(i)) return false;
    }
  }
  if (!prepared && (flags & 0x0002) != 0) {
    std::optional<std::string_view> state;
    if (!r.bytes(state)) return false;
    if (state) m.paging_state = std::string(*state);
  }
  // The column count is already stored, so read_result can still cut the rows into cells although
  // columns stays empty.
  if ((flags & 0x0004) != 0) {
    m.no_metadata = true;
    return true;
  }
  // With this flag the keyspace and table are sent once for all columns and copied into each;
  // without it every column brings its own pair.
  const bool global = (flags & 0x0001) != 0;
  std::string ks, table;
  if (global && (!r.string(ks) || !r.string(table))) return false;
  std::size_t n = 0;
  // A column takes at least 4 bytes even in the global form: two for the length of its name and
  // two for the type id.
  if (!r.check_count(static_cast<std::uint64_t>(m.column_count), 4, n)) return false;
  m.columns.resize(n);
  for (auto& c : m.columns) {
    if (global) {
      c.keyspace = ks;
      c.table = table;
    } else if (!r.string(c.keyspace) || !r.string(c.table)) {
      return false;
    }
    if (!r.string(c.name) || !read_type(r, c.type, 0)) return false;
  }
  return true;
}

// The kind number decides both what follows and which part of the ResultBody is filled.
bool read_result(Reader& r, ResultBody& out) {
  std::int32_t kind = 0;
  if (!r.i32(kind)) return false;
  switch (kind) {
    case 1:
      out.kind = ResultBody::Kind::void_;
      return true;
    case 2: {
      out.kind = ResultBody::Kind::rows;
      auto& m = out.rows.metadata;
      if (!read_metadata(r, m, false)) return false;
      std::size_t rows = 0;
      const auto cols = static_cast<std::size_t>(m.column_count);
      // A cell has a 4-byte length even when null, so a row takes at least 4 bytes per column.
      // With 3 columns and 100 bytes left, at most 100 / 12 = 8 rows are accepted.
      if (!r.count32(rows, cols == 0 ? 0 : 4 * cols)) return false;
      // Without columns the count above was not checked against the bytes left, so this refusal
      // has to come before the resize.
      if (cols == 0 && rows > 0) return r.fail("rows without columns");
      out.rows.rows.resize(rows);
      for (auto& row : out.rows.rows) {
        row.resize(cols);
        for (auto& cell : row) {
          std::optional<std::string_view> v;
          if (!r.bytes(v)) return false;
          // A null cell stays unset, while an empty one becomes an empty string. The copy frees
          // the result from the lifetime of the body.
          if (v) cell = std::string(*v);
        }
      }
      return true;
    }
    case 3:
      out.kind = ResultBody::Kind::set_keyspace;
      return r.string(out.keyspace);
    case 4:
      out.kind = ResultBody::Kind::prepared;
      // The order on the wire is the id, the metadata of the bind markers, then the metadata of
      // the result columns; && keeps the reads in that order and stops at the first failure.
      return r.short_bytes(out.prepared.id) && read_metadata(r, out.prepared.bind, true) &&
             read_metadata(r, out.prepared.result, false);
    case 5: {
      out.kind = ResultBody::Kind::schema_change;
      auto& s = out.schema_change;
      if (!r.string(s.change) || !r.string(s.target) || !r.string(s.keyspace)) return false;
      // A keyspace change ends after the keyspace. Other targets add a name, and functions and
      // aggregates also list their argument types, which tell overloads apart.
      if (s.target == "KEYSPACE") return true;
      if (!r.string(s.name)) return false;
      if (s.target == "FUNCTION" || s.target == "AGGREGATE") return r.string_list(s.arg_types);
      return true;
    }
    default:
      return r.fail(fmt::format("an unknown result kind {}", kind));
  }
}

// Each error starts with a code and a message, and the code decides which details follow. The
// chained reads are in wire order. A code without a case still yields its code and message, with
// any details left unread.
bool read_error(Reader& r, ServerError& e) {
  if (!r.i32(e.code) || !r.string(e.message)) return false;
  auto consistency = [&]() {
    std::uint16_t c = 0;
    if (!r.u16(c)) return false;
    e.consistency = static_cast<Consistency>(c);
    return true;
  };
  std::uint8_t flag = 0;
  switch (e.code) {
    case error_code::unavailable:
      return consistency() && r.i32(e.block_for) && r.i32(e.alive);
    case error_code::write_timeout:
      return consistency() && r.i32(e.received) && r.i32(e.block_for) && r.string(e.write_type);
    case error_code::read_timeout:
      if (!consistency() || !r.i32(e.received) || !r.i32(e.block_for) || !r.u8(flag)) return false;
      e.data_present = flag != 0;
      return true;
    // Differs from the read timeout by the number of failed replicas, which sits between block_for
    // and the data flag.
    case error_code::read_failure:
      if (!consistency() || !r.i32(e.received) || !r.i32(e.block_for) || !r.i32(e.num_failures) ||
          !r.u8(flag)) {
        return false;
      }
      e.data_present = flag != 0;
      return true;
    case error_code::write_failure:
      return consistency() && r.i32(e.received) && r.i32(e.block_for) && r.i32(e.num_failures) &&
             r.string(e.write_type);
    case error_code::function_failure:
      return r.string(e.keyspace) && r.string(e.table) && r.string_list(e.arg_types);
    case error_code::already_exists:
      return r.string(e.keyspace) && r.string(e.table);
    case error_code::unprepared:
      return r.short_bytes(e.unprepared_id);
    default:
      return true;
  }
}

// An empty names list means positional values. Otherwise names is indexed along with values and
// must be at least as long.
void put_values(std::string& out, const std::vector<std::optional<std::string>>& values,
                const std::vector<std::string>& names) {
  put_u16(out, static_cast<std::uint16_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!names.empty()) put_string(out, names[i]);
    put_bytes(out, values[i]);
  }
}

// The flags byte comes before the optional fields and tells the server which ones to expect. Each
// bit must therefore agree with a write below, and those writes must keep the protocol's order.
void put_query_params(std::string& out, const QueryParams& p) {
  put_u16(out, static_cast<std::uint16_t>(p.consistency));
  std::uint8_t flags = 0;
  if (!p.values.empty()) flags |= 0x01;
  if (p.skip_metadata) flags |= 0x02;
  if (p.page_size) flags |= 0x04;
  if (p.paging_state) flags |= 0x08;
  if (p.serial_consistency) flags |= 0x10;
  if (p.default_timestamp) flags |= 0x20;
  // Names are written only along with values, so the bit must stay clear when there are none.
  if (!p.values.empty() && !p.names.empty()) flags |= 0x40;
  put_u8(out, flags);
  if (!p.values.empty()) put_values(out, p.values, p.names);
  if (p.page_size) put_i32(out, *p.page_size);
  if (p.paging_state) put_bytes(out, p.paging_state);
  if (p.serial_consistency) put_u16(out, static_cast<std::uint16_t>(*p.serial_consistency));
  if (p.default_timestamp) put_u64(out, static_cast<std::uint64_t>(*p.default_timestamp));
}

// ---- Values ----

std::optional<std::size_t> fixed_size(NativeType t) {
  switch (t) {
    case NativeType::boolean:
      return 1;
    case NativeType::int_:
    case NativeType::float_:
      return 4;
    case NativeType::bigint:
    case NativeType::counter:
    case NativeType::double_:
    case NativeType::timestamp:
      return 8;
    case NativeType::uuid:
    case NativeType::timeuuid:
      return 16;
    default:
      return std::nullopt;
  }
}

std::optional<std::size_t> vector_element_size(const CqlType& t) {
  return t.is_native() ? fixed_size(t.native) : std::nullopt;
}

std::int64_t read_be_signed(std::string_view b) {
  // Starts with all ones for a negative number, so that shorter values extend their sign: FF 80
  // gives -128. The view must not be empty, as its first byte is read at once.
  std::uint64_t u = (static_cast<std::uint8_t>(b[0]) & 0x80) ? ~std::uint64_t{0} : 0;
  for (char c : b) u = (u << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int64_t>(u);
}

// Checks the exact size before each conversion, so a cell that does not fit its type becomes an
// error naming both sizes.
Decoded<CqlValue> decode_native(NativeType t, std::string_view b) {
  using K = CqlValue::Kind;
  const K kind = value_kind_of(t);
  // Taken before the test for empty bytes, because zero bytes are a proper value for these three
  // types.
  if (t == NativeType::text || t == NativeType::ascii || t == NativeType::blob) {
    return CqlValue::of_bytes(kind, std::string(b));
  }
  // For the other types zero bytes are neither null nor a number. They become a default CqlValue
  // with no error.
  if (b.empty()) return CqlValue{};
  auto need = [&](std::size_t n) -> Decoded<CqlValue> {
    return std::unexpected(
        fmt::format("a {} value of {} bytes, expected {}", native_type_name(t), b.size(), n));
  };
  switch (t) {
    case NativeType::boolean:
      if (b.size() != 1) return need(1);
      {
        CqlValue v;
        v.kind = K::boolean;
        v.b = b[0] != 0;
        return v;
      }
    case NativeType::tinyint:
      if (b.size() != 1) return need(1);
      return CqlValue::integer(kind, read_be_signed(b));
    case NativeType::smallint:
      if (b.size() != 2) return need(2);
      return CqlValue::integer(kind, read_be_signed(b));
    case NativeType::int_:
      if (b.size() != 4) return need(4);
      return CqlValue::integer(kind, read_be_signed(b));
    case NativeType::date:
      if (b.size() != 4) return need(4);
      // A date is an unsigned day number, so the mask removes the extended sign: 80 00 00 00 reads
      // as 2147483648 and not as a negative number.
      return CqlValue::integer(kind, read_be_signed(b) & 0xFFFFFFFFll);
    case NativeType::bigint:
    case NativeType::counter:
    case NativeType::timestamp:
    case NativeType::time:
      if (b.size() != 8) return need(8);
      return CqlValue::integer(kind, read_be_signed(b));
    case NativeType::float_: {
      if (b.size() != 4) return need(4);
      // bit_cast needs a source of the same size as float, so the value is first cut back to its
      // low 32 bits.
      auto u = static_cast<std::uint32_t>(read_be_signed(b));
      return CqlValue::floating(kind, static_cast<double>(std::bit_cast<float>(u)));
    }
    case NativeType::double_: {
      if (b.size() != 8) return need(8);
      return CqlValue::floating(
          kind, std::bit_cast<double>(static_cast<std::uint64_t>(read_be_signed(b))));
    }
    case NativeType::varint:
      // An integer of any length may not fit 64 bits, so its bytes are kept as received.
      return CqlValue::of_bytes(kind, std::string(b));
    case NativeType::decimal: {
      // Four bytes of scale and at least one of the unscaled number. 00 00 00 02 00 96 has scale
      // 2, kept in v.i, and unscaled bytes worth 150, which together mean 1.50.
      if (b.size() < 5) return std::unexpected(std::string("a decimal value shorter than 5 bytes"));
      CqlValue v = CqlValue::of_bytes(kind, std::string(b.substr(4)));
      v.i = read_be_signed(b.substr(0, 4));
      return v;
    }
    case NativeType::uuid:
    case NativeType::timeuuid:
      if (b.size() != 16) return need(16);
      return CqlValue::of_bytes(kind, std::string(b));
    case NativeType::inet:
      if (b.size() != 4 && b.size() != 16) {
        return std::unexpected(fmt::format("an inet value of {} bytes", b.size()));
      }
      return CqlValue::of_bytes(kind, std::string(b));
    case NativeType::duration: {
      Reader r(b);
      std::int64_t months = 0, days = 0, nanos = 0;
      // Three signed varints of differing lengths: months, days, nanoseconds. The value must end
      // exactly after the third.
      if (!r.signed_vint(months) || !r.signed_vint(days) || !r.signed_vint(nanos) || !r.at_end()) {
        return std::unexpected(std::string("a malformed duration"));
      }
      // The varints can hold 64 bits, but months and days are stored in 32, so the range is tested
      // before the casts.
      if (months < INT32_MIN || months > INT32_MAX || days < INT32_MIN || days > INT32_MAX) {
        return std::unexpected(std::string("a duration out of range"));
      }
      CqlValue v = CqlValue::integer(kind, nanos);
      v.months = static_cast<std::int32_t>(months);
      v.days = static_cast<std::int32_t>(days);
      return v;
    }
    default:
      break;
  }
  return std::unexpected(std::string("an unknown native type"));
}

// Keeps null apart from failure: no bytes at all give an empty optional, and undecodable ones give
// an error.
Decoded<std::optional<CqlValue>> decode_optional(const CqlType& t,
                                                 const std::optional<std::string_view>& b) {
  if (!b) return std::optional<CqlValue>{};
  auto v = decode_value(t, *b);
  if (!v) return std::unexpected(v.error());
  return std::optional<CqlValue>(std::move(*v));
}

// The counterpart of decode_native. It does not check the value's kind itself; encode_value has
// called kind_fits before it gets here.
void put_native(std::string& out, NativeType t, const CqlValue& v) {
  // Writes the low `bytes` bytes, highest first. Cutting a sign-extended number this way keeps its
  // two's complement form: -1 in two bytes is FF FF.
  auto be = [&](std::uint64_t u, int bytes) {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>(u >> s));
  };
  switch (t) {
    case NativeType::boolean:
      put_u8(out, v.b ? 1 : 0);
      break;
    case NativeType::tinyint:
      be(static_cast<std::uint64_t>(v.i), 1);
      break;
    case NativeType::smallint:
      be(static_cast<std::uint64_t>(v.i), 2);
      break;
    case NativeType::int_:
    case NativeType::date:
      be(static_cast<std::uint64_t>(v.i), 4);
      break;
    case NativeType::bigint:
    case NativeType::counter:
    case NativeType::timestamp:
    case NativeType::time:
      be(static_cast<std::uint64_t>(v.i), 8);
      break;
    case NativeType::float_:
      be(std::bit_cast<std::uint32_t>(static_cast<float>(v.d)), 4);
      break;
    case NativeType::double_:
      be(std::bit_cast<std::uint64_t>(v.d), 8);
      break;
    case NativeType::decimal:
      put_i32(out, static_cast<std::int32_t>(v.i));
      out += v.bytes;
      break;
    case NativeType::duration:
      put_signed_vint(out, v.months);
      put_signed_vint(out, v.days);
      put_signed_vint(out, v.i);
      break;
    default:
      // The kinds left over, such as text, blob, varint, uuid and inet, already hold their wire
      // form in bytes.
      out += v.bytes;
      break;
  }
}

// Decides which kinds of value may be written as a given type. A list and a set have the same wire
// form and can stand in for each other. A vector also takes a list, whose length encode_value then
// compares with the dimension.
bool kind_fits(const CqlType& t, CqlValue::Kind k) {
  using K = CqlValue::Kind;
  switch (t.kind) {
    case CqlType::Kind::native: {
      // Composite kinds have no native type, so a list can never pass for a scalar column.
      auto n = native_of(k);
      if (!n) return false;
      if (*n == t.native) return true;
      // Text and ascii values share one wire form.
      return (t.native == NativeType::text || t.native == NativeType::ascii) &&
             (*n == NativeType::text || *n == NativeType::ascii);
    }
    case CqlType::Kind::list:
      return k == K::list || k == K::set;
    case CqlType::Kind::set:
      return k == K::set || k == K::list;
    case CqlType::Kind::map:
      return k == K::map;
    case CqlType::Kind::vector:
      return k == K::vector || k == K::list;
    case CqlType::Kind::udt:
      return k == K::udt;
    case CqlType::Kind::tuple:
      return k == K::tuple;
  }
  return false;
}

}  // namespace

// ---- Public: frames ----

std::string encode_frame(std::int16_t stream, Opcode op, std::string_view body,
                         std::uint8_t flags) {
  std::string out;
  out.reserve(kHeaderBytes + body.size());
  // The header is nine bytes in a fixed order: version, flags, two of stream id, opcode and four
  // of body length. The length counts the body alone.
  put_u8(out, kProtocolVersion);
  put_u8(out, flags);
  put_u16(out, static_cast<std::uint16_t>(stream));
  put_u8(out, static_cast<std::uint8_t>(op));
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

// Needs only the header bytes and does not look at the body, so a caller can learn from length how
// much more to read.
Decoded<FrameHeader> decode_response_header(std::string_view b, std::uint32_t max_body) {
  if (b.size() < kHeaderBytes)
    return std::unexpected(std::string("a frame header shorter than 9 bytes"));
  FrameHeader h;
  // The top bit of the version byte marks the direction and the low seven hold the version number,
  // which is why they are tested and stored separately.
  const auto version = static_cast<std::uint8_t>(b[0]);
  if ((version & kResponseBit) == 0)
    return std::unexpected(std::string("a request frame from the server"));
  h.version = version & 0x7F;
  h.flags = static_cast<std::uint8_t>(b[1]);
  h.stream = static_cast<std::int16_t>((static_cast<std::uint8_t>(b[2]) << 8) |
                                       static_cast<std::uint8_t>(b[3]));
  h.opcode = static_cast<Opcode>(static_cast<std::uint8_t>(b[4]));
  h.length = 0;
  for (int i = 5; i < 9; ++i)
    h.length = (h.length << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  // The smaller of the caller's limit and the protocol's applies. An oversized length is refused
  // here, before there is any need to make room for the body.
  if (h.length > std::min(max_body, kMaxFrameBody))
    return std::unexpected(fmt::format("a frame body of {} bytes, over the {} bytes allowed here",
                                       h.length, std::min(max_body, kMaxFrameBody)));
  // A version the server does not speak comes back in its own version's
  // frame, holding the protocol error; the body still decodes.
  if (h.version != kProtocolVersion && h.opcode != Opcode::error) {
    return std::unexpected(fmt::format("a frame of protocol version {}", h.version));
  }
  return h;
}

// ---- Public: requests ----

std::string startup_body(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string out;
  put_u16(out, static_cast<std::uint16_t>(options.size()));
  for (const auto& [k, v] : options) {
    put_string(out, k);
    put_string(out, v);
  }
  return out;
}

std::string plain_sasl_token(std::string_view user, std::string_view password) {
  std::string t;
  // The token has three parts separated by zero bytes, the first of them empty. For the user "bob"
  // and the password "x" it is 6 bytes long. The zeros are pushed as characters because a "\0"
  // literal would append nothing.
  t.push_back('\0');
  t += user;
  t.push_back('\0');
  t += password;
  return t;
}

std::string auth_response_body(std::string_view token) {
  std::string out;
  put_long_string(out, token);
  return out;
}

std::string query_body(std::string_view cql, const QueryParams& p) {
  std::string out;
  // The statement has a 4-byte length, so it is not held to the 65535 bytes of a short string.
  put_long_string(out, cql);
  put_query_params(out, p);
  return out;
}

std::string prepare_body(std::string_view cql) {
  std::string out;
  put_long_string(out, cql);
  return out;
}

std::string execute_body(std::string_view prepared_id, const QueryParams& p) {
  std::string out;
  // Like a query but with the prepared id in place of the text, and that id has a 2-byte length.
  put_short_bytes(out, prepared_id);
  put_query_params(out, p);
  return out;
}

std::string batch_body(const std::vector<BatchStatement>& statements, const BatchParams& p) {
  std::string out;
  put_u8(out, static_cast<std::uint8_t>(p.type));
  put_u16(out, static_cast<std::uint16_t>(statements.size()));
  for (const auto& s : statements) {
    // This byte tells the server whether a prepared id with a 2-byte length or a text with a
    // 4-byte length comes next.
    put_u8(out, s.prepared ? 1 : 0);
    if (s.prepared) {
      put_short_bytes(out, s.text_or_id);
    } else {
      put_long_string(out, s.text_or_id);
    }
    // The count of values is written even when it is zero, unlike in put_query_params, where a
    // flag says whether it is there. Values in a batch go by position, so no names are passed.
    put_values(out, s.values, {});
  }
  put_u16(out, static_cast<std::uint16_t>(p.consistency));
  std::uint8_t flags = 0;
  if (p.serial_consistency) flags |= 0x10;
  if (p.default_timestamp) flags |= 0x20;
  // Sent even when zero. The bits have the same meaning as in put_query_params, and the two fields
  // they announce follow in the same order.
  put_u8(out, flags);
  if (p.serial_consistency) put_u16(out, static_cast<std::uint16_t>(*p.serial_consistency));
  if (p.default_timestamp) put_u64(out, static_cast<std::uint64_t>(*p.default_timestamp));
  return out;
}

// ---- Public: responses ----

Decoded<ResultBody> decode_result(std::string_view body) {
  // Expects the bare result message. A body that still has a tracing id or warnings in front has
  // to go through decode_response.
  Reader r(body);
  ResultBody out;
  if (!read_result(r, out)) return std::unexpected(r.error());
  return out;
}

// The header's flags announce optional parts in front of the message itself: tracing id, then
// warnings, then custom payload. They must be consumed in that order, or the message would be read
// from the wrong position.
Decoded<Response> decode_response(const FrameHeader& header, std::string_view body) {
  // Tested before anything is read, since compressed bytes would otherwise be parsed as if they
  // were plain fields.
  if ((header.flags & frame_flag::compression) != 0) {
    return std::unexpected(std::string("a compressed frame that was not asked for"));
  }
  Reader r(body);
  Response resp;
  resp.header = header;
  resp.opcode = header.opcode;
  if ((header.flags & frame_flag::tracing) != 0) {
    std::string_view id;
    if (!r.take(16, id)) return std::unexpected(r.error());
    resp.tracing_id = std::string(id);
  }
  if ((header.flags & frame_flag::warning) != 0 && !r.string_list(resp.warnings)) {
    return std::unexpected(r.error());
  }
  if ((header.flags & frame_flag::custom_payload) != 0) {
    std::size_t n = 0;
    if (!r.count16(n, 6)) return std::unexpected(r.error());
    // The payload is read and dropped, just to bring the reader to the start of the message. An
    // entry takes at least 6 bytes, two for the key's length and four for the value's.
    for (std::size_t i = 0; i < n; ++i) {
      std::string key;
      std::optional<std::string_view> value;
      if (!r.string(key) || !r.bytes(value)) return std::unexpected(r.error());
    }
  }
  bool ok = true;
  switch (header.opcode) {
    case Opcode::ready:
      break;
    case Opcode::error:
      ok = read_error(r, resp.error);
      break;
    case Opcode::authenticate:
      ok = r.string(resp.authenticator);
      break;
    case Opcode::auth_challenge:
    case Opcode::auth_success: {
      std::optional<std::string_view> token;
      ok = r.bytes(token);
      // A null token leaves resp.token untouched, while an empty one sets it to an empty string.
      if (ok && token) resp.token = std::string(*token);
      break;
    }
    case Opcode::supported: {
      std::size_t n = 0;
      ok = r.count16(n, 4);
      // Stops at the first bad entry. A partly filled list does no harm, as the whole response is
      // then replaced by the error below.
      for (std::size_t i = 0; ok && i < n; ++i) {
        std::pair<std::string, std::vector<std::string>> entry;
        ok = r.string(entry.first) && r.string_list(entry.second);
        resp.supported.push_back(std::move(entry));
      }
      break;
    }
    case Opcode::result:
      ok = read_result(r, resp.result);
      break;
    case Opcode::event:
      break;  // never registered for; ignored
    default:
      return std::unexpected(
          fmt::format("an unexpected opcode 0x{:02x}", static_cast<int>(header.opcode)));
  }
  if (!ok) return std::unexpected(r.error());
  return resp;
}

// ---- Public: values ----

Decoded<CqlValue> decode_value(const CqlType& type, std::string_view bytes) {
  using K = CqlValue::Kind;
  if (type.is_native()) return decode_native(type.native, bytes);
  // Zero bytes mean an empty value for collections and vectors. A user type goes on instead and
  // comes out with all its fields null, by way of the at_end() test below.
  if (bytes.empty() && type.kind != CqlType::Kind::tuple && type.kind != CqlType::Kind::udt) {
    return CqlValue{};
  }
  Reader r(bytes);
  CqlValue v;
  switch (type.kind) {
    case CqlType::Kind::list:
    case CqlType::Kind::set:
    case CqlType::Kind::map: {
      const bool is_map = type.kind == CqlType::Kind::map;
      v.kind = is_map ? K::map : (type.kind == CqlType::Kind::list ? K::list : K::set);
      std::size_t n = 0;
      // An element has at least a 4-byte length, and a map entry has two of them, for key and
      // value.
      if (!r.count32(n, is_map ? 8 : 4)) return std::unexpected(r.error());
      // A map is stored flat, with keys and values alternating: {"a":1,"b":2} has the four items
      // a, 1, b, 2.
      v.items.reserve(is_map ? 2 * n : n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t part = 0; part < (is_map ? 2u : 1u); ++part) {
          std::optional<std::string_view> b;
          if (!r.bytes(b)) return std::unexpected(r.error());
          if (!b) return std::unexpected(std::string("a null inside a collection"));
          auto e = decode_value(type.params[part], *b);
          if (!e) return std::unexpected(e.error());
          v.items.emplace_back(std::move(*e));
        }
      }
      break;
    }
    case CqlType::Kind::vector: {
      v.kind = K::vector;
      const CqlType& et = type.params[0];
      const auto size = vector_element_size(et);
      // With a fixed element size the total is known in advance: three floats must be exactly 12
      // bytes.
      if (size && bytes.size() != *size * type.dimension) {
        return std::unexpected(
            fmt::format("a vector of {} bytes, expected {}", bytes.size(), *size * type.dimension));
      }
      // A variable element takes at least one byte for its length, so the number of bytes also
      // limits how many elements can exist, whatever dimension the type declares.
      v.items.reserve(std::min<std::size_t>(type.dimension, bytes.size()));
      for (unsigned i = 0; i < type.dimension; ++i) {
        std::string_view b;
        if (size) {
          if (!r.take(*size, b)) return std::unexpected(r.error());
        } else {
          std::uint64_t len = 0;
          if (!r.unsigned_vint(len)) return std::unexpected(r.error());
          // Compared as 64-bit numbers, before the cast to size_t, which could cut a large length
          // down on a platform with a smaller size_t.
          if (len > r.left())
            return std::unexpected(std::string("a vector element longer than the value"));
          if (!r.take(static_cast<std::size_t>(len), b)) return std::unexpected(r.error());
        }
        auto e = decode_value(et, b);
        if (!e) return std::unexpected(e.error());
        v.items.emplace_back(std::move(*e));
      }
      break;
    }
    case CqlType::Kind::tuple:
    case CqlType::Kind::udt: {
      const bool udt = type.kind == CqlType::Kind::udt;
      v.kind = udt ? K::udt : K::tuple;
      if (udt) {
        v.keyspace = type.keyspace;
        v.type_name = type.name;
        v.field_names = type.field_names;
      }
      for (const auto& et : type.params) {
        // A value written before fields were added ends early: the rest are null.
        if (udt && r.at_end()) {
          v.items.emplace_back();
          continue;
        }
        std::optional<std::string_view> b;
        if (!r.bytes(b)) return std::unexpected(r.error());
        auto e = decode_optional(et, b);
        if (!e) return std::unexpected(e.error());
        v.items.push_back(std::move(*e));
      }
      break;
    }
    case CqlType::Kind::native:
      break;
  }
  // Leftover bytes mean that the type and the value disagree, so the result is refused even though
  // each part was readable.
  if (!r.at_end()) return std::unexpected(std::string("bytes left after a value"));
  return v;
}

Decoded<std::string> encode_value(const CqlType& type, const CqlValue& value) {
  using K = CqlValue::Kind;
  // Comes before the kind check, which would refuse it: an empty value is written as zero bytes
  // for any type, as decode_value reads it for most of them.
  if (value.kind == K::empty) return std::string();
  if (!kind_fits(type, value.kind)) return std::unexpected(std::string("a value of another type"));
  std::string out;
  if (type.is_native()) {
    put_native(out, type.native, value);
    return out;
  }
  // Frames one element in one of three ways: bare bytes for vector elements of a fixed size, a
  // varint length for other vector elements, and a 4-byte length everywhere else. A null becomes
  // the length -1, so callers whose format has no null must refuse it first.
  auto element = [&](const CqlType& et, const std::optional<CqlValue>& e, bool vint_length,
                     bool bare) -> Decoded<bool> {
    if (!e) {
      put_i32(out, -1);
      return true;
    }
    auto b = encode_value(et, *e);
    if (!b) return std::unexpected(b.error());
    if (bare) {
      out += *b;
    } else if (vint_length) {
      put_unsigned_vint(out, b->size());
      out += *b;
    } else {
      put_long_string(out, *b);
    }
    return true;
  };
  switch (type.kind) {
    case CqlType::Kind::list:
    case CqlType::Kind::set:
    case CqlType::Kind::map: {
      const bool is_map = type.kind == CqlType::Kind::map;
      // The count for a map is its pairs, half of the stored items.
      put_i32(out, static_cast<std::int32_t>(is_map ? value.items.size() / 2 : value.items.size()));
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (!value.items[i]) return std::unexpected(std::string("a null inside a collection"));
        // In a map even positions are keys and odd ones values, matching params[0] and params[1].
        auto ok = element(type.params[is_map ? i % 2 : 0], value.items[i], false, false);
        if (!ok) return std::unexpected(ok.error());
      }
      return out;
    }
    case CqlType::Kind::vector: {
      if (value.items.size() != type.dimension)
        return std::unexpected(std::string("a vector of another size"));
      const bool bare = vector_element_size(type.params[0]).has_value();
      for (const auto& e : value.items) {
        if (!e) return std::unexpected(std::string("a null inside a vector"));
        auto ok = element(type.params[0], e, true, bare);
        if (!ok) return std::unexpected(ok.error());
      }
      return out;
    }
    case CqlType::Kind::tuple:
    case CqlType::Kind::udt: {
      // Each field needs an item, with an unset one standing for null. Only the decoder accepts a
      // user type value that ends early.
      if (value.items.size() != type.params.size())
        return std::unexpected(std::string("a value of another arity"));
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        auto ok = element(type.params[i], value.items[i], false, false);
        if (!ok) return std::unexpected(ok.error());
      }
      return out;
    }
    case CqlType::Kind::native:
      break;
  }
  return out;
}

Decoded<CqlType> parse_marshal_type(std::string_view name) { return MarshalParser(name).parse(); }

void put_unsigned_vint(std::string& out, std::uint64_t v) {
  // The `| 1` makes zero count as one bit wide, so it is written as a single 00 byte.
  const int bits = 64 - std::countl_zero(v | 1);
  int extra = (bits - 1) / 7;  // each extra byte buys 7 more bits in the first
  if (extra > 8) extra = 8;
  // The marker fills the whole first byte here, so all 64 bits go into the eight bytes after it.
  // Values of 57 bits or more take this path; without the cap above, 64 bits would ask for nine.
  if (extra == 8) {
    out.push_back(static_cast<char>(0xFF));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    return;
  }
  // The mask sets as many leading ones as there are extra bytes, and the top of the value fits
  // into the bits below. For 300, 9 bits wide, one extra byte is needed: 80 | 01 gives 81,
  // followed by 2C.
  const auto first_mask = static_cast<std::uint8_t>(~(0xFFu >> extra));
  out.push_back(static_cast<char>(first_mask | static_cast<std::uint8_t>(v >> (8 * extra))));
  for (int s = (extra - 1) * 8; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Zigzag coding keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The shift by
// 63 gives all ones for a negative number and zero otherwise. Reader::signed_vint is the inverse.
void put_signed_vint(std::string& out, std::int64_t v) {
  put_unsigned_vint(out,
                    (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

}  // namespace zv::engines::cassandra

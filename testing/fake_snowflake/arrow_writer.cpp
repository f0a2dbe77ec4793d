#include "testing/fake_snowflake/arrow_writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

namespace zv::testing::fake_snowflake {
namespace {

// Arrow's tags of the Type union and of the MessageHeader union.
constexpr std::uint8_t kInt = 2, kFloat = 3, kBinary = 4, kUtf8 = 5, kBool = 6, kDecimal = 7,
                       kDate = 8, kStruct = 13;
constexpr std::uint8_t kSchemaMessage = 1, kRecordBatchMessage = 3;

// FlatBuffers written front to back: a table's references are placeholders
// patched once the referenced object has been written after it.
class Builder {
 public:
  struct Slot {
    int id;
    int size;  // 1, 2, 4 or 8; a reference is 4
    std::uint64_t value = 0;
    bool ref = false;
  };
  struct Table {
    std::size_t at = 0;
    std::map<int, std::size_t> refs;
  };

  std::string out;

  template <class T>
  void put(T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  std::size_t placeholder() {
    const std::size_t at = out.size();
    put<std::uint32_t>(0);
    return at;
  }
  void patch(std::size_t at, std::size_t target) {
    const auto v = static_cast<std::uint32_t>(target - at);
    std::memcpy(&out[at], &v, sizeof v);
  }

  Table table(const std::vector<Slot>& slots) {
    int n = 0;
    std::map<int, std::uint16_t> offsets;
    std::uint16_t size = 4;
    for (const Slot& s : slots) {
      n = std::max(n, s.id + 1);
      offsets[s.id] = size;
      size = static_cast<std::uint16_t>(size + s.size);
    }
    const std::size_t vtable = out.size();
    put<std::uint16_t>(static_cast<std::uint16_t>(4 + 2 * n));
    put<std::uint16_t>(size);
    for (int id = 0; id < n; ++id) put<std::uint16_t>(offsets.contains(id) ? offsets[id] : 0);
    Table t;
    t.at = out.size();
    put<std::int32_t>(static_cast<std::int32_t>(t.at - vtable));
    for (const Slot& s : slots) {
      if (s.ref) {
        t.refs[s.id] = placeholder();
        continue;
      }
      out.append(reinterpret_cast<const char*>(&s.value), static_cast<std::size_t>(s.size));
    }
    return t;
  }
  std::size_t string(std::string_view s) {
    const std::size_t at = out.size();
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    out.append(s);
    out.push_back('\0');
    while (out.size() % 4) out.push_back('\0');
    return at;
  }
};

struct FieldSpec {
  std::string name;
  std::uint8_t type = kUtf8;
  int bit_width = 0;
  bool is_signed = true;
  int precision = 0, scale = 0;
  std::vector<FieldSpec> children{};
};

std::size_t write_field(Builder& b, const FieldSpec& f) {
  auto t = b.table({{0, 4, 0, true}, {1, 1, 1}, {2, 1, f.type}, {3, 4, 0, true}, {5, 4, 0, true}});
  b.patch(t.refs[0], b.string(f.name));
  Builder::Table type;
  switch (f.type) {
    case kInt:
      type = b.table({{0, 4, static_cast<std::uint32_t>(f.bit_width)}, {1, 1, f.is_signed}});
      break;
    case kFloat:
      type = b.table({{0, 2, 2}});
      break;
    case kDecimal:
      type = b.table({{0, 4, static_cast<std::uint32_t>(f.precision)},
                      {1, 4, static_cast<std::uint32_t>(f.scale)},
                      {2, 4, 128}});
      break;
    case kDate:
      type = b.table({{0, 2, 0}});
      break;
    default:
      type = b.table({});
  }
  b.patch(t.refs[3], type.at);
  const std::size_t list = b.out.size();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(f.children.size()));
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < f.children.size(); ++i) slots.push_back(b.placeholder());
  for (std::size_t i = 0; i < f.children.size(); ++i)
    b.patch(slots[i], write_field(b, f.children[i]));
  b.patch(t.refs[5], list);
  return t.at;
}

// One framed message: marker, padded metadata length, metadata, body.
std::string frame(std::string metadata, const std::string& body) {
  while ((metadata.size() + 8) % 8) metadata.push_back('\0');
  std::string out;
  const std::uint32_t marker = 0xFFFFFFFFu, length = static_cast<std::uint32_t>(metadata.size());
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&length), 4);
  return out + metadata + body;
}

std::string message(std::uint8_t header_type, const std::function<std::size_t(Builder&)>& header,
                    std::size_t body_length) {
  Builder b;
  const std::size_t root = b.placeholder();
  auto m = b.table({{0, 2, 4}, {1, 1, header_type}, {2, 4, 0, true}, {3, 8, body_length}});
  b.patch(root, m.at);
  b.patch(m.refs[2], header(b));
  return b.out;
}

int int_width(const ArrowColumn& c, std::size_t rows) {
  ArrowInt128 lo = 0, hi = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!c.valid[i]) continue;
    lo = std::min(lo, c.ints[i]);
    hi = std::max(hi, c.ints[i]);
  }
  for (int bits : {8, 16, 32, 64}) {
    const ArrowInt128 max = (ArrowInt128(1) << (bits - 1)) - 1;
    if (lo >= -max - 1 && hi <= max) return bits;
  }
  return 128;
}

FieldSpec spec_of(const ArrowColumn& c, std::size_t rows) {
  FieldSpec f;
  f.name = c.name;
  switch (c.kind) {
    case ArrowColumn::Kind::fixed: {
      const int bits = int_width(c, rows);
      if (bits == 128) {
        f.type = kDecimal;
        f.precision = c.precision;
        f.scale = c.scale;
      } else {
        f.type = kInt;
        f.bit_width = bits;
      }
      break;
    }
    case ArrowColumn::Kind::float64:
      f.type = kFloat;
      break;
    case ArrowColumn::Kind::date32:
      f.type = kDate;
      break;
    case ArrowColumn::Kind::boolean:
      f.type = kBool;
      break;
    case ArrowColumn::Kind::binary:
      f.type = kBinary;
      break;
    case ArrowColumn::Kind::utf8:
      f.type = kUtf8;
      break;
    case ArrowColumn::Kind::timestamp:
      f.type = kStruct;
      f.children.push_back({.name = "epoch", .type = kInt, .bit_width = 64});
      f.children.push_back({.name = "fraction", .type = kInt, .bit_width = 32});
      if (c.zoned) f.children.push_back({.name = "timezone", .type = kInt, .bit_width = 32});
      break;
  }
  return f;
}

// The body of a batch: field nodes and buffers in schema order, each buffer
// padded to eight bytes.
struct Body {
  std::string bytes;
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes;
  std::vector<std::pair<std::int64_t, std::int64_t>> buffers;

  void buffer(std::string_view data) {
    buffers.push_back(
        {static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(data.size())});
    bytes.append(data);
    while (bytes.size() % 8) bytes.push_back('\0');
  }
  void validity(const std::vector<bool>& valid, std::size_t rows) {
    std::size_t nulls = 0;
    std::string bits((rows + 7) / 8, '\0');
    for (std::size_t i = 0; i < rows; ++i) {
      if (valid[i])
        bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
      else
        ++nulls;
    }
    nodes.push_back({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(nulls)});
    buffer(nulls ? std::string_view(bits) : std::string_view());
  }
  template <class T, class V>
  void fixed(const std::vector<bool>& valid, const std::vector<V>& values, std::size_t rows) {
    validity(valid, rows);
    std::string data;
    data.reserve(rows * sizeof(T));
    for (std::size_t i = 0; i < rows; ++i) {
      const T v = valid[i] ? static_cast<T>(values[i]) : T{};
      data.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    buffer(data);
  }
};

void write_column(Body& body, const ArrowColumn& c, const FieldSpec& f, std::size_t rows) {
  switch (c.kind) {
    case ArrowColumn::Kind::fixed:
      switch (f.type == kDecimal ? 128 : f.bit_width) {
        case 8:
          return body.fixed<std::int8_t>(c.valid, c.ints, rows);
        case 16:
          return body.fixed<std::int16_t>(c.valid, c.ints, rows);
        case 32:
          return body.fixed<std::int32_t>(c.valid, c.ints, rows);
        case 64:
          return body.fixed<std::int64_t>(c.valid, c.ints, rows);
        default:
          return body.fixed<ArrowInt128>(c.valid, c.ints, rows);
      }
    case ArrowColumn::Kind::float64:
      return body.fixed<double>(c.valid, c.reals, rows);
    case ArrowColumn::Kind::date32:
      return body.fixed<std::int32_t>(c.valid, c.ints, rows);
    case ArrowColumn::Kind::boolean: {
      body.validity(c.valid, rows);
      std::string bits((rows + 7) / 8, '\0');
      for (std::size_t i = 0; i < rows; ++i)
        if (c.valid[i] && c.ints[i] != 0)
          bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
      return body.buffer(bits);
    }
    case ArrowColumn::Kind::binary:
    case ArrowColumn::Kind::utf8: {
      body.validity(c.valid, rows);
      std::string offsets, data;
      std::int32_t at = 0;
      offsets.append(reinterpret_cast<const char*>(&at), 4);
      for (std::size_t i = 0; i < rows; ++i) {
        if (c.valid[i]) data += c.bytes[i];
        at = static_cast<std::int32_t>(data.size());
        offsets.append(reinterpret_cast<const char*>(&at), 4);
      }
      body.buffer(offsets);
      return body.buffer(data);
    }
    case ArrowColumn::Kind::timestamp: {
      body.validity(c.valid, rows);
      const std::vector<bool> all(rows, true);
      body.fixed<std::int64_t>(all, c.ints, rows);
      body.fixed<std::int32_t>(all, c.fractions, rows);
      if (c.zoned) body.fixed<std::int32_t>(all, c.zones, rows);
      return;
    }
  }
}

}  // namespace

std::string arrow_stream(const std::vector<ArrowColumn>& columns, std::size_t rows) {
  std::vector<FieldSpec> fields;
  for (const ArrowColumn& c : columns) fields.push_back(spec_of(c, rows));

  const std::string schema = message(
      kSchemaMessage,
      [&](Builder& b) {
        auto t = b.table({{1, 4, 0, true}});
        const std::size_t list = b.out.size();
        b.put<std::uint32_t>(static_cast<std::uint32_t>(fields.size()));
        std::vector<std::size_t> slots;
        for (std::size_t i = 0; i < fields.size(); ++i) slots.push_back(b.placeholder());
        for (std::size_t i = 0; i < fields.size(); ++i)
          b.patch(slots[i], write_field(b, fields[i]));
        b.patch(t.refs[1], list);
        return t.at;
      },
      0);

  Body body;
  for (std::size_t i = 0; i < columns.size(); ++i) write_column(body, columns[i], fields[i], rows);
  const std::string batch = message(
      kRecordBatchMessage,
      [&](Builder& b) {
        auto t = b.table({{0, 8, rows}, {1, 4, 0, true}, {2, 4, 0, true}});
        for (const auto& [id, list] : {std::pair{1, &body.nodes}, std::pair{2, &body.buffers}}) {
          const std::size_t at = b.out.size();
          b.put<std::uint32_t>(static_cast<std::uint32_t>(list->size()));
          for (const auto& [x, y] : *list) {
            b.put<std::int64_t>(x);
            b.put<std::int64_t>(y);
          }
          b.patch(t.refs[id], at);
        }
        return t.at;
      },
      body.bytes.size());

  const std::string end("\xff\xff\xff\xff\0\0\0\0", 8);
  return frame(schema, "") + frame(batch, body.bytes) + end;
}

}  // namespace zv::testing::fake_snowflake

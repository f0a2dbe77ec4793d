#include "engines/snowflake/arrow.h"

#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace zv::engines::snowflake::arrow {
namespace {

// Hostile metadata can nest fields without end or fan one table out to many
// parents; real schemas stay far below both.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxFields = 10'000;

template <class T>
T load(std::string_view buf, std::size_t at) {
  T v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

// Macros keep the many early returns of the readers short.
#define ZV_READ(lhs, expr)                                     \
  auto lhs##_read = (expr);                                    \
  if (!lhs##_read) return fail(std::move(lhs##_read).error()); \
  auto lhs = *std::move(lhs##_read)

#define ZV_TRY_READ(expr)                                          \
  do {                                                             \
    auto zv_try_read = (expr);                                     \
    if (!zv_try_read) return fail(std::move(zv_try_read).error()); \
  } while (0)

// One table of a FlatBuffers buffer, every position checked before it is read.
class Table {
 public:
  static Read<Table> at(std::string_view buf, std::uint64_t pos) {
    if (pos + 4 > buf.size()) return fail("a table lies outside the metadata");
    const std::int64_t vt = static_cast<std::int64_t>(pos) - load<std::int32_t>(buf, pos);
    if (vt < 0 || static_cast<std::uint64_t>(vt) + 4 > buf.size())
      return fail("a table's field list lies outside the metadata");
    const std::uint16_t vt_size = load<std::uint16_t>(buf, vt);
    const std::uint16_t size = load<std::uint16_t>(buf, vt + 2);
    if (vt_size < 4 || static_cast<std::uint64_t>(vt) + vt_size > buf.size() ||
        pos + size > buf.size() || size < 4)
      return fail("a table's sizes run past the metadata");
    Table t;
    t.buf_ = buf;
    t.pos_ = pos;
    t.vt_ = static_cast<std::uint64_t>(vt);
    t.vt_size_ = vt_size;
    t.size_ = size;
    return t;
  }
  static Read<Table> root(std::string_view buf) {
    if (buf.size() < 4) return fail("the metadata is too short");
    return at(buf, load<std::uint32_t>(buf, 0));
  }

  template <class T>
  Read<T> scalar(int id, T fallback) const {
    const std::uint16_t off = field(id);
    if (off == 0) return fallback;
    if (off + sizeof(T) > size_) return fail("a field runs past its table");
    return load<T>(buf_, pos_ + off);
  }
  bool has(int id) const { return field(id) != 0; }

  Read<std::optional<Table>> table(int id) const {
    ZV_READ(target, indirect(id));
    if (!target) return std::optional<Table>();
    ZV_READ(t, at(buf_, *target));
    return std::optional<Table>(t);
  }
  // The start and count of a vector of `elem`-byte elements.
  Read<std::pair<std::uint64_t, std::uint64_t>> vector(int id, std::uint64_t elem) const {
    ZV_READ(target, indirect(id));
    if (!target) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
    if (*target + 4 > buf_.size()) return fail("a vector lies outside the metadata");
    const std::uint64_t n = load<std::uint32_t>(buf_, *target);
    if (*target + 4 + n * elem > buf_.size()) return fail("a vector runs past the metadata");
    return std::pair<std::uint64_t, std::uint64_t>{*target + 4, n};
  }
  Read<std::string_view> string(int id) const {
    ZV_READ(v, vector(id, 1));
    return buf_.substr(v.first, v.second);
  }
  Read<Table> element(std::uint64_t at_pos) const {
    return at(buf_, at_pos + load<std::uint32_t>(buf_, at_pos));
  }
  std::string_view buffer() const { return buf_; }

 private:
  std::uint16_t field(int id) const {
    const std::uint64_t o = 4 + 2 * static_cast<std::uint64_t>(id);
    if (o + 2 > vt_size_) return 0;
    return load<std::uint16_t>(buf_, vt_ + o);
  }
  Read<std::optional<std::uint64_t>> indirect(int id) const {
    const std::uint16_t off = field(id);
    if (off == 0) return std::optional<std::uint64_t>();
    if (off + 4u > size_) return fail("a reference runs past its table");
    return std::optional<std::uint64_t>(pos_ + off + load<std::uint32_t>(buf_, pos_ + off));
  }

  std::string_view buf_;
  std::uint64_t pos_ = 0, vt_ = 0;
  std::uint16_t vt_size_ = 0, size_ = 0;
};

const char* header_name(std::uint8_t type, std::string& scratch) {
  switch (type) {
    case 0:
      return "NONE";
    case 1:
      return "Schema";
    case 2:
      return "DictionaryBatch";
    case 3:
      return "RecordBatch";
    case 4:
      return "Tensor";
    case 5:
      return "SparseTensor";
    default:
      scratch = fmt::format("<UNKNOWN {}>", type);
      return scratch.c_str();
  }
}

struct SchemaReader {
  std::size_t fields = 0;

  Read<Field> field(const Table& t, int depth) {
    if (depth > kMaxDepth) return fail("the fields nest too deeply");
    if (++fields > kMaxFields) return fail("the schema has too many fields");
    Field f;
    ZV_READ(name, t.string(0));
    f.name = std::string(name);
    ZV_READ(type, t.scalar<std::uint8_t>(2, 0));
    f.type = type;
    ZV_READ(body, t.table(3));
    if (f.type == 0 || f.type > 26) return fail(fmt::format("unknown field type {}", f.type));
    if (body) {
      switch (f.type) {
        case kInt: {
          ZV_READ(bits, body->scalar<std::int32_t>(0, 0));
          ZV_READ(sign, body->scalar<std::uint8_t>(1, 0));
          f.bit_width = bits;
          f.is_signed = sign != 0;
          break;
        }
        case kFloatingPoint: {
          ZV_READ(p, body->scalar<std::int16_t>(0, 0));
          f.precision = p;
          break;
        }
        case kDecimal: {
          ZV_READ(p, body->scalar<std::int32_t>(0, 0));
          ZV_READ(s, body->scalar<std::int32_t>(1, 0));
          ZV_READ(bits, body->scalar<std::int32_t>(2, 128));
          f.precision = p;
          f.scale = s;
          f.bit_width = bits;
          break;
        }
        case kDate: {
          ZV_READ(u, body->scalar<std::int16_t>(0, 1));
          f.unit = u;
          break;
        }
        case kTime: {
          ZV_READ(bits, body->scalar<std::int32_t>(1, 32));
          f.bit_width = bits;
          break;
        }
        case kFixedSizeBinary:
        case kFixedSizeList: {
          ZV_READ(size, body->scalar<std::int32_t>(0, 0));
          f.unit = size;
          break;
        }
        default:
          break;
      }
    } else if (f.type == kInt || f.type == kFloatingPoint || f.type == kDecimal) {
      return fail("a numeric field has no type details");
    } else if (f.type == kDate) {
      f.unit = 1;
    }
    ZV_READ(dict, t.table(4));
    if (dict) {
      ZV_READ(id, dict->scalar<std::int64_t>(0, 0));
      f.dictionary_id = id;
      ZV_READ(index, dict->table(1));
      if (index) {
        ZV_READ(bits, index->scalar<std::int32_t>(0, 32));
        f.index_width = bits;
      }
      if (f.index_width != 8 && f.index_width != 16 && f.index_width != 32 && f.index_width != 64)
        return fail(fmt::format("a dictionary index of {} bits", f.index_width));
    }
    ZV_READ(kids, t.vector(5, 4));
    for (std::uint64_t i = 0; i < kids.second; ++i) {
      ZV_READ(kt, t.element(kids.first + 4 * i));
      ZV_READ(child, field(kt, depth + 1));
      f.children.push_back(std::move(child));
    }
    return f;
  }

  Read<std::vector<Field>> schema(const Table& t) {
    ZV_READ(endianness, t.scalar<std::int16_t>(0, 0));
    if (endianness != 0) return fail("a big-endian stream");
    ZV_READ(list, t.vector(1, 4));
    std::vector<Field> out;
    for (std::uint64_t i = 0; i < list.second; ++i) {
      ZV_READ(ft, t.element(list.first + 4 * i));
      ZV_READ(f, field(ft, 0));
      out.push_back(std::move(f));
    }
    return out;
  }
};

// The field nodes and buffers of one record batch, taken in schema order.
struct BatchLayout {
  std::string_view meta;
  std::string_view body;
  std::uint64_t nodes_at = 0, node_count = 0, next_node = 0;
  std::uint64_t buffers_at = 0, buffer_count = 0, next_buffer = 0;
  const std::map<std::int64_t, Array>* dictionaries = nullptr;

  Read<std::pair<std::int64_t, std::int64_t>> node() {
    if (next_node >= node_count) return fail("the batch has fewer field nodes than fields");
    const std::uint64_t at = nodes_at + 16 * next_node++;
    const auto length = load<std::int64_t>(meta, at);
    const auto nulls = load<std::int64_t>(meta, at + 8);
    if (length < 0 || nulls < 0 || nulls > length) return fail("a field node's counts are invalid");
    return std::pair{length, nulls};
  }
  Read<std::string_view> buffer() {
    if (next_buffer >= buffer_count) return fail("the batch has fewer buffers than its fields");
    const std::uint64_t at = buffers_at + 16 * next_buffer++;
    const auto offset = load<std::int64_t>(meta, at);
    const auto length = load<std::int64_t>(meta, at + 8);
    if (offset < 0 || length < 0 || static_cast<std::uint64_t>(offset) > body.size() ||
        static_cast<std::uint64_t>(length) > body.size() - static_cast<std::uint64_t>(offset))
      return fail("a buffer lies outside the message body");
    return body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

  static Read<void> need(std::string_view buf, std::int64_t length, std::uint64_t bits_each,
                         const char* what) {
    // Compared by division: a hostile length times the width could wrap.
    if (static_cast<std::uint64_t>(length) > buf.size() * 8 / bits_each)
      return fail(fmt::format("a {} buffer is shorter than its values", what));
    return {};
  }

  // Offsets of 32 or 64 bits: rising from zero or more and inside the data.
  template <class O>
  static Read<void> check_offsets(std::string_view offsets, std::int64_t length, std::size_t data) {
    if (offsets.size() / sizeof(O) < static_cast<std::uint64_t>(length) + 1)
      return fail("an offsets buffer is shorter than its values");
    O previous = load<O>(offsets, 0);
    if (previous < 0) return fail("an offset is negative");
    for (std::int64_t i = 1; i <= length; ++i) {
      const O next = load<O>(offsets, static_cast<std::size_t>(i) * sizeof(O));
      if (next < previous) return fail("the offsets go backwards");
      previous = next;
    }
    if (static_cast<std::uint64_t>(previous) > data) return fail("an offset points past the data");
    return {};
  }

  Read<Array> array(const Field& f, int depth) {
    if (depth > kMaxDepth) return fail("the arrays nest too deeply");
    Array a;
    a.field = &f;
    ZV_READ(n, node());
    a.length = n.first;
    a.null_count = n.second;
    const auto validity = [&]() -> Read<void> {
      ZV_READ(v, buffer());
      a.validity = v;
      if (a.null_count > 0) {
        auto ok = need(v, a.length, 1, "validity");
        if (!ok) return ok;
      } else {
        a.validity = {};
      }
      return {};
    };
    if (f.dictionary_id) {
      auto it = dictionaries->find(*f.dictionary_id);
      if (it == dictionaries->end())
        return fail(fmt::format("a batch uses dictionary {} before it came", *f.dictionary_id));
      a.dictionary = &it->second;
      ZV_TRY_READ(validity());
      ZV_READ(idx, buffer());
      ZV_TRY_READ(need(idx, a.length, static_cast<std::uint64_t>(f.index_width), "index"));
      a.values = idx;
      for (std::int64_t i = 0; i < a.length; ++i) {
        if (is_null(a, i)) continue;
        std::int64_t k = 0;
        switch (f.index_width) {
          case 8:
            k = load<std::int8_t>(idx, static_cast<std::size_t>(i));
            break;
          case 16:
            k = load<std::int16_t>(idx, static_cast<std::size_t>(i) * 2);
            break;
          case 32:
            k = load<std::int32_t>(idx, static_cast<std::size_t>(i) * 4);
            break;
          default:
            k = load<std::int64_t>(idx, static_cast<std::size_t>(i) * 8);
        }
        if (k < 0 || k >= a.dictionary->length)
          return fail("a dictionary index points past the dictionary");
      }
      return a;
    }
    switch (f.type) {
      case kNull:
        break;
      case kInt:
      case kFloatingPoint:
      case kBool:
      case kDecimal:
      case kDate:
      case kTime:
      case kTimestamp:
      case kInterval:
      case kFixedSizeBinary:
      case kDuration: {
        ZV_TRY_READ(validity());
        ZV_READ(v, buffer());
        a.values = v;
        std::uint64_t bits = 0;
        if (f.type == kInt) {
          if (f.bit_width != 8 && f.bit_width != 16 && f.bit_width != 32 && f.bit_width != 64)
            return fail(fmt::format("an integer of {} bits", f.bit_width));
          bits = static_cast<std::uint64_t>(f.bit_width);
        } else if (f.type == kFloatingPoint) {
          bits = f.precision == 0 ? 16 : f.precision == 1 ? 32 : 64;
        } else if (f.type == kBool) {
          bits = 1;
        } else if (f.type == kDecimal) {
          if (f.bit_width != 128 && f.bit_width != 256 && f.bit_width != 32 && f.bit_width != 64)
            return fail(fmt::format("a decimal of {} bits", f.bit_width));
          bits = static_cast<std::uint64_t>(f.bit_width);
        } else if (f.type == kDate) {
          bits = f.unit == 0 ? 32 : 64;
        }
        if (bits) ZV_TRY_READ(need(v, a.length, bits, "values"));
        break;
      }
      case kBinary:
      case kUtf8:
      case kLargeBinary:
      case kLargeUtf8: {
        ZV_TRY_READ(validity());
        ZV_READ(o, buffer());
        ZV_READ(d, buffer());
        a.offsets = o;
        a.values = d;
        if (f.type == kBinary || f.type == kUtf8)
          ZV_TRY_READ(check_offsets<std::int32_t>(o, a.length, d.size()));
        else
          ZV_TRY_READ(check_offsets<std::int64_t>(o, a.length, d.size()));
        break;
      }
      case kList:
      case kLargeList:
      case kMap: {
        ZV_TRY_READ(validity());
        ZV_READ(o, buffer());
        a.offsets = o;
        break;
      }
      case kStruct:
      case kFixedSizeList:
        ZV_TRY_READ(validity());
        break;
      default:
        return fail(fmt::format("columns of Arrow type {} are not read", f.type));
    }
    for (const Field& child : f.children) {
      ZV_READ(c, array(child, depth + 1));
      if (f.type == kStruct && c.length < a.length)
        return fail("a struct's child is shorter than the struct");
      a.children.push_back(std::move(c));
    }
    return a;
  }
};

}  // namespace

std::pair<const Array*, std::int64_t> resolve(const Array& a, std::int64_t row) {
  if (!a.dictionary) return {&a, row};
  std::int64_t k = 0;
  switch (a.field->index_width) {
    case 8:
      k = load<std::int8_t>(a.values, static_cast<std::size_t>(row));
      break;
    case 16:
      k = load<std::int16_t>(a.values, static_cast<std::size_t>(row) * 2);
      break;
    case 32:
      k = load<std::int32_t>(a.values, static_cast<std::size_t>(row) * 4);
      break;
    default:
      k = load<std::int64_t>(a.values, static_cast<std::size_t>(row) * 8);
  }
  return {a.dictionary, k};
}

bool is_null(const Array& a, std::int64_t row) {
  if (a.field && a.field->type == kNull && !a.dictionary) return true;
  if (a.null_count == 0 || a.validity.empty()) return false;
  const auto byte = static_cast<unsigned char>(a.validity[static_cast<std::size_t>(row / 8)]);
  return ((byte >> (row % 8)) & 1) == 0;
}

std::optional<Int128> int_value(const Array& a, std::int64_t row) {
  const std::size_t i = static_cast<std::size_t>(row);
  const Field& f = *a.field;
  if (f.type == kDecimal && f.bit_width == 128) return load<Int128>(a.values, i * 16);
  if (f.type != kInt) return std::nullopt;
  switch (f.bit_width) {
    case 8:
      return f.is_signed ? Int128(load<std::int8_t>(a.values, i))
                         : Int128(load<std::uint8_t>(a.values, i));
    case 16:
      return f.is_signed ? Int128(load<std::int16_t>(a.values, i * 2))
                         : Int128(load<std::uint16_t>(a.values, i * 2));
    case 32:
      return f.is_signed ? Int128(load<std::int32_t>(a.values, i * 4))
                         : Int128(load<std::uint32_t>(a.values, i * 4));
    default:
      return f.is_signed ? Int128(load<std::int64_t>(a.values, i * 8))
                         : Int128(load<std::uint64_t>(a.values, i * 8));
  }
}

std::string_view bytes_value(const Array& a, std::int64_t row) {
  const std::size_t i = static_cast<std::size_t>(row);
  if (a.field->type == kLargeBinary || a.field->type == kLargeUtf8) {
    const auto from = load<std::int64_t>(a.offsets, i * 8),
               to = load<std::int64_t>(a.offsets, i * 8 + 8);
    return a.values.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
  }
  const auto from = load<std::int32_t>(a.offsets, i * 4),
             to = load<std::int32_t>(a.offsets, i * 4 + 4);
  return a.values.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

double double_value(const Array& a, std::int64_t row) {
  return load<double>(a.values, static_cast<std::size_t>(row) * 8);
}

std::int32_t int32_value(const Array& a, std::int64_t row) {
  return load<std::int32_t>(a.values, static_cast<std::size_t>(row) * 4);
}

bool bool_value(const Array& a, std::int64_t row) {
  const auto byte = static_cast<unsigned char>(a.values[static_cast<std::size_t>(row / 8)]);
  return ((byte >> (row % 8)) & 1) != 0;
}

Read<void> read_stream(std::string_view bytes, const BatchSink& sink) {
  if (bytes.empty()) return {};
  std::vector<Field> schema;
  bool have_schema = false;
  std::map<std::int64_t, const Field*> dictionary_fields;
  std::map<std::int64_t, std::unique_ptr<Field>> dictionary_values;
  std::map<std::int64_t, Array> dictionaries;
  // Rows need no bytes when every column is null-typed or a childless
  // struct; a budget by the stream's size keeps hostile counts from
  // allocating without end.
  std::uint64_t rows_left = 8 * static_cast<std::uint64_t>(bytes.size()) + 65'536;
  std::size_t pos = 0;
  std::string scratch;

  const auto collect = [&](auto& self, const Field& f) -> void {
    if (f.dictionary_id) dictionary_fields.emplace(*f.dictionary_id, &f);
    for (const Field& c : f.children) self(self, c);
  };

  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return fail("Ipc error: the stream ends inside a message length");
    std::uint32_t word = load<std::uint32_t>(bytes, pos);
    pos += 4;
    if (word == 0xFFFFFFFFu) {
      if (bytes.size() - pos < 4) return fail("Ipc error: the stream ends inside a message length");
      word = load<std::uint32_t>(bytes, pos);
      pos += 4;
    }
    const auto length = static_cast<std::int32_t>(word);
    if (length == 0) break;
    if (length < 0) return fail(fmt::format("Parser error: Invalid metadata length: {}", length));
    if (static_cast<std::size_t>(length) > bytes.size() - pos)
      return fail("Ipc error: a message's metadata runs past the end of the stream");
    const std::string_view meta = bytes.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);

    auto message = Table::root(meta);
    if (!message) return fail("Ipc error: Unable to get root as message: " + message.error());
    auto header_type = message->scalar<std::uint8_t>(1, 0);
    auto body_length = message->scalar<std::int64_t>(3, 0);
    if (!header_type || !body_length)
      return fail("Ipc error: Unable to get root as message: a field runs past its table");
    if (*body_length < 0 || static_cast<std::uint64_t>(*body_length) > bytes.size() - pos)
      return fail("Ipc error: a message's body runs past the end of the stream");
    const std::string_view body = bytes.substr(pos, static_cast<std::size_t>(*body_length));
    pos += static_cast<std::size_t>(*body_length);
    auto header = message->table(2);

    if (!have_schema && *header_type != 1)
      return fail(
          fmt::format("Ipc error: Expected a schema as the first message in the stream, got: {}",
                      header_name(*header_type, scratch)));
    switch (*header_type) {
      case 1: {
        if (have_schema) return fail("Ipc error: Expected a record batch, but found a schema");
        if (!header || !*header)
          return fail("Parser error: Failed to parse schema from message header");
        SchemaReader reader;
        auto fields = reader.schema(**header);
        if (!fields) return fail("Parser error: Failed to parse schema from message header");
        schema = std::move(*fields);
        have_schema = true;
        for (const Field& f : schema) collect(collect, f);
        break;
      }
      case 2:
      case 3: {
        const bool dictionary = *header_type == 2;
        const char* unreadable =
            dictionary ? "Parser error: Failed to parse dictionary batch from message header"
                       : "Ipc error: Unable to read IPC message as record batch";
        if (!header || !*header) return fail(unreadable);
        std::optional<Table> batch = **header;
        std::int64_t dictionary_id = 0;
        if (dictionary) {
          auto id = (*header)->scalar<std::int64_t>(0, 0);
          auto delta = (*header)->scalar<std::uint8_t>(2, 0);
          auto data = (*header)->table(1);
          if (!id || !delta || !data || !*data) return fail(unreadable);
          if (*delta) return fail("Ipc error: dictionary deltas are not read");
          dictionary_id = *id;
          batch = **data;
        }
        auto rows = batch->scalar<std::int64_t>(0, 0);
        auto nodes = batch->vector(1, 16);
        auto buffers = batch->vector(2, 16);
        if (!rows || !nodes || !buffers || *rows < 0) return fail(unreadable);
        if (batch->has(3)) return fail("Ipc error: compressed record batch bodies are not read");
        if (static_cast<std::uint64_t>(*rows) > rows_left)
          return fail("Ipc error: the batches hold more rows than the stream has bytes for");
        BatchLayout layout;
        layout.meta = meta;
        layout.body = body;
        layout.nodes_at = nodes->first;
        layout.node_count = nodes->second;
        layout.buffers_at = buffers->first;
        layout.buffer_count = buffers->second;
        layout.dictionaries = &dictionaries;
        if (dictionary) {
          auto it = dictionary_fields.find(dictionary_id);
          if (it == dictionary_fields.end())
            return fail(fmt::format("Ipc error: a dictionary batch for unknown dictionary {}",
                                    dictionary_id));
          auto& value = dictionary_values[dictionary_id];
          if (!value) {
            value = std::make_unique<Field>(*it->second);
            value->dictionary_id.reset();
          }
          auto a = layout.array(*value, 0);
          if (!a) return fail("Ipc error: " + a.error());
          dictionaries[dictionary_id] = std::move(*a);
          break;
        }
        rows_left -= static_cast<std::uint64_t>(*rows);
        RecordBatch rb;
        rb.length = *rows;
        for (const Field& f : schema) {
          auto a = layout.array(f, 0);
          if (!a) return fail("Ipc error: " + a.error());
          if (a->length < rb.length) return fail("Ipc error: a column is shorter than its batch");
          rb.columns.push_back(std::move(*a));
        }
        auto sunk = sink(rb);
        if (!sunk) return sunk;
        break;
      }
      default:
        return fail(fmt::format("Parser error: Unsupported message header type in IPC stream: '{}'",
                                header_name(*header_type, scratch)));
    }
  }
  if (!have_schema) return fail("Ipc error: Expected schema message, found empty stream.");
  return {};
}

Read<std::string> decode_base64(std::string_view text) {
  const auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const std::size_t pad_at = std::min(text.find('='), text.size());
  for (std::size_t i = 0; i < pad_at; ++i)
    if (value(static_cast<unsigned char>(text[i])) < 0)
      return fail(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  for (std::size_t i = pad_at; i < text.size(); ++i)
    if (text[i] != '=')
      return fail(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>('='), pad_at));
  const std::size_t symbols = pad_at, pads = text.size() - pad_at;
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  if (pads != (4 - symbols % 4) % 4) return fail(std::string("Invalid padding"));
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    const int spare = symbols % 4 == 2 ? 0x0F : 0x03;
    if (value(last) & spare)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1));
  }
  std::string out;
  out.reserve((text.size() + 3) / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zv::engines::snowflake::arrow

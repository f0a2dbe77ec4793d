/*
 * Flattens rows of cells into one byte string and rebuilds them from it in the same order. `push`
 * writes the cell count, then for each cell a kind byte and the parts of that kind; `pop` reads
 * the same parts in the same order, since nothing but the kind byte describes the layout. A change
 * to what one of them handles for a kind therefore needs the same change in the other. Both work
 * on one buffer with a single read position.
 */
#include "core/packed_rows.h"

#include <cassert>
#include <cstring>
#include <variant>

namespace zv::core {

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02, and a value below 128 takes one byte.
void PackedBuffer::put_varint(std::uint64_t v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<char>(v));
}

void PackedBuffer::put_fixed64(std::uint64_t v) {
  char raw[8];
  std::memcpy(raw, &v, 8);
  buf_.append(raw, 8);
}

void PackedBuffer::put_bytes(std::string_view bytes) {
  put_varint(bytes.size());
  buf_.append(bytes);
}

std::uint8_t PackedBuffer::get_byte() {
  assert(read_ < buf_.size());
  return static_cast<std::uint8_t>(buf_[read_++]);
}

std::uint64_t PackedBuffer::get_varint() {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = get_byte();
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

std::uint64_t PackedBuffer::get_fixed64() {
  assert(read_ + 8 <= buf_.size());
  std::uint64_t v = 0;
  std::memcpy(&v, buf_.data() + read_, 8);
  read_ += 8;
  return v;
}

// The view points into the buffer and holds only until the buffer is written to, released or
// cleared; `pop` copies it into a string at once.
std::string_view PackedBuffer::get_bytes() {
  const std::size_t n = get_varint();
  assert(read_ + n <= buf_.size());
  std::string_view out(buf_.data() + read_, n);
  read_ += n;
  return out;
}

void PackedBuffer::release_read() {
  // Erasing only when the read part is the larger keeps the copying linear
  // over the whole read.
  constexpr std::size_t kMinRelease = 1 << 20;
  // With 3 MiB in the buffer, a read position of 1 MiB keeps everything because 2 MiB are still
  // unread, while 1.5 MiB drops the read half.
  if (read_ < kMinRelease || read_ < buf_.size() - read_) return;
  buf_.erase(0, read_);
  buf_.shrink_to_fit();
  read_ = 0;
}

void PackedBuffer::clear() {
  std::string().swap(buf_);
  read_ = 0;
}

namespace {

// A truncation flag as one byte: absent, false or true.
std::uint8_t flag_byte(const std::optional<bool>& f) { return f ? (*f ? 2 : 1) : 0; }
std::optional<bool> flag_of(std::uint8_t b) {
  if (b == 0) return std::nullopt;
  return b == 2;
}

}  // namespace

void PackedRows::push(const Row& row) {
  buf_.put_varint(row.size());
  for (const Cell& cell : row) {
    // The index of the variant is the tag that `pop` casts to CellKind, so the alternatives and
    // the enumerators must keep the same order.
    buf_.put_byte(static_cast<std::uint8_t>(cell.v.index()));
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Cell::Text> || std::is_same_v<T, Cell::Json>) {
            buf_.put_byte(flag_byte(c.truncated));
            buf_.put_bytes(c.value);
          } else if constexpr (std::is_same_v<T, Cell::Number>) {
            buf_.put_bytes(c.value);
          } else if constexpr (std::is_same_v<T, Cell::Bool>) {
            buf_.put_byte(c.value ? 1 : 0);
          } else if constexpr (std::is_same_v<T, Cell::Temporal>) {
            buf_.put_byte(c.zoned ? 1 : 0);
            buf_.put_bytes(c.value);
          } else if constexpr (std::is_same_v<T, Cell::Binary>) {
            buf_.put_varint(c.length);
            buf_.put_bytes(c.head_hex);
          } else if constexpr (std::is_same_v<T, Cell::Unsupported>) {
            buf_.put_bytes(c.type_name);
            buf_.put_byte(c.value ? 1 : 0);
            if (c.value) buf_.put_bytes(*c.value);
          }
        },
        cell.v);
  }
  ++rows_;
}

std::optional<Row> PackedRows::pop() {
  if (rows_ == 0) return std::nullopt;
  Row row;
  const std::size_t n = buf_.get_varint();
  row.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (static_cast<CellKind>(buf_.get_byte())) {
      case CellKind::null:
        row.push_back(Cell::null());
        break;
      case CellKind::text: {
        // The flag lies before the value in the buffer but comes after it in the braces below, so
        // it has to be read first.
        const auto flag = flag_of(buf_.get_byte());
        row.push_back(Cell::Text{std::string(buf_.get_bytes()), flag});
        break;
      }
      case CellKind::json: {
        const auto flag = flag_of(buf_.get_byte());
        row.push_back(Cell::Json{std::string(buf_.get_bytes()), flag});
        break;
      }
      case CellKind::number:
        row.push_back(Cell::number(std::string(buf_.get_bytes())));
        break;
      case CellKind::boolean:
        row.push_back(Cell::boolean(buf_.get_byte() != 0));
        break;
      case CellKind::temporal: {
        const bool zoned = buf_.get_byte() != 0;
        row.push_back(Cell::temporal(std::string(buf_.get_bytes()), zoned));
        break;
      }
      case CellKind::binary: {
        const std::uint64_t length = buf_.get_varint();
        row.push_back(Cell::Binary{length, std::string(buf_.get_bytes())});
        break;
      }
      case CellKind::unsupported: {
        std::string type_name(buf_.get_bytes());
        std::optional<std::string> value;
        if (buf_.get_byte() != 0) value = std::string(buf_.get_bytes());
        row.push_back(Cell::unsupported(std::move(type_name), std::move(value)));
        break;
      }
    }
  }
  // The strings in `row` are copies by now, so the bytes behind them may go. The last row frees
  // the whole buffer, even below the release threshold.
  if (--rows_ == 0)
    buf_.clear();
  else
    buf_.release_read();
  return row;
}

void PackedRows::clear() {
  buf_.clear();
  rows_ = 0;
}

}  // namespace zv::core

#pragma once

// Rows kept for later pages in one packed buffer instead of as cells: a
// session that holds the rest of a large answer for `fetch_more` keeps about
// the bytes of its values, not a heap block per cell. Rows come back in the
// order they were pushed; read rows give their memory back as pages go.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/query_result.h"

namespace zv::core {

/// The low-level packer the row stores share: a tag byte, varints and
/// length-prefixed bytes appended to one buffer, read back in order by a cursor.
class PackedBuffer {
 public:
  void put_byte(std::uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  void put_varint(std::uint64_t v);
  void put_fixed64(std::uint64_t v);
  void put_bytes(std::string_view bytes);
  /// Room for `n` bytes in all, taken now: pages never written are never
  /// resident, so an upper bound costs nothing, while growing would copy.
  void reserve(std::size_t n) { buf_.reserve(n); }

  /// Readers: calling one past what was written is a programming error.
  std::uint8_t get_byte();
  std::uint64_t get_varint();
  std::uint64_t get_fixed64();
  std::string_view get_bytes();

  bool exhausted() const { return read_ >= buf_.size(); }
  /// Drops the bytes already read once they are the larger part of the buffer,
  /// so memory shrinks as the rows are consumed.
  void release_read();
  void clear();
  std::size_t bytes() const { return buf_.capacity(); }

 private:
  std::string buf_;
  std::size_t read_ = 0;
};

/// Cells packed by kind; `pop` gives back equal cells.
class PackedRows {
 public:
  void push(const Row& row);
  /// The oldest row not yet popped; nullopt when none is left.
  std::optional<Row> pop();
  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  void clear();
  /// The memory the packed rows hold.
  std::size_t bytes() const { return buf_.bytes(); }

 private:
  PackedBuffer buf_;
  std::size_t rows_ = 0;
};

}  // namespace zv::core

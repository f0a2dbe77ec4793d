/*
 * Appends rows of SQLite values to one byte buffer and reads them back in the order they were
 * added. Each value starts with its type byte, so the reader needs no column count and stops at
 * the end byte. Writer and reader must therefore agree, type by type, on what follows that byte.
 */
#include "engines/sqlite_http/result.h"

#include <bit>

namespace zv::engines::sqlite_http {
namespace {

using Type = sqlite::SqliteValue::Type;

// Past the five value types: the byte that closes a row.
constexpr std::uint8_t kRowEnd = 0xFF;

}  // namespace

void PackedValues::add(const sqlite::SqliteValue& v) {
  buf_.put_byte(static_cast<std::uint8_t>(v.type));
  switch (v.type) {
    case Type::null:
      break;
    case Type::integer:
      buf_.put_fixed64(static_cast<std::uint64_t>(v.integer));
      break;
    case Type::real:
      buf_.put_fixed64(std::bit_cast<std::uint64_t>(v.real));
      break;
    case Type::text:
    case Type::blob:
      buf_.put_bytes(v.bytes);
      break;
  }
  if (column_ >= first_types_.size()) first_types_.resize(column_ + 1, Type::null);
  // Only null is ever replaced: NULL, 7, 'x' down one column leaves integer.
  if (first_types_[column_] == Type::null) first_types_[column_] = v.type;
  ++column_;
}

void PackedValues::end_row() {
  buf_.put_byte(kRowEnd);
  ++rows_;
  column_ = 0;
}

bool PackedValues::next_row(std::vector<sqlite::SqliteValue>& out) {
  out.clear();
  // Without this check the loop below would read past the last end byte.
  if (read_rows_ == rows_) return false;
  for (std::uint8_t tag = buf_.get_byte(); tag != kRowEnd; tag = buf_.get_byte()) {
    sqlite::SqliteValue v;
    v.type = static_cast<Type>(tag);
    switch (v.type) {
      case Type::null:
        break;
      case Type::integer:
        v.integer = static_cast<std::int64_t>(buf_.get_fixed64());
        break;
      case Type::real:
        v.real = std::bit_cast<double>(buf_.get_fixed64());
        break;
      case Type::text:
      case Type::blob:
        v.bytes = buf_.get_bytes();
        break;
    }
    out.push_back(v);
  }
  ++read_rows_;
  return true;
}

}  // namespace zv::engines::sqlite_http

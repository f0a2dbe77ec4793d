#pragma once

// Streamed rows as text, for the sinks that write text files: an engine that
// can write its values as text hands them over without making cells.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.h"
#include "core/query_result.h"
#include "core/result.h"

namespace zv::core {

/// Set in a field kind for a zoned temporal value.
inline constexpr std::uint8_t kZonedFieldKind = 0x80;

/// The field kind of a cell: its kind's index, with `kZonedFieldKind` for a
/// zoned temporal value. Together with the cell's text it gives the cell back
/// (`TextRows::cell`), but for an unsupported cell.
std::uint8_t field_kind(const Cell& cell);

/// Rows as text, flat: every field's text back to back in `text`, row by
/// row; `ends[i]` is where field i ends and `nulls[i]` is nonzero for SQL
/// NULL (whose text is empty). A field holds what `Cell::to_text` gives for
/// the value's cell, so both forms of a stream write the same bytes.
struct TextRows {
  std::size_t width = 0;
  std::string text;
  std::vector<std::size_t> ends;
  std::vector<char> nulls;
  /// Filled only for a sink that asks for them (`TextRowSink::wants_kinds`):
  /// one `field_kind` per field, that of null for SQL NULL.
  std::vector<std::uint8_t> kinds;
  /// With kinds, the unsupported cells, whose text does not tell their type
  /// or whether they had a value: by field index, rising.
  std::vector<std::pair<std::size_t, Cell>> unsupported;

  std::size_t rows() const { return width == 0 ? 0 : ends.size() / width; }
  std::string_view field(std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(from, ends[i] - from);
  }
  bool null(std::size_t i) const { return nulls[i] != 0; }
  /// Closes the field whose text was appended to `text`.
  void end_field(bool is_null) {
    ends.push_back(text.size());
    nulls.push_back(is_null ? 1 : 0);
  }
  /// The same, with the field's kind.
  void end_field(bool is_null, std::uint8_t kind) {
    end_field(is_null);
    kinds.push_back(is_null ? std::uint8_t{0} : kind);
  }
  bool has_kinds() const { return kinds.size() == ends.size(); }
  /// The cell field i stands for; needs kinds. An unsupported field missing
  /// from `unsupported` comes back with its text as the value and no type.
  Cell cell(std::size_t i) const;
  void clear() {
    text.clear();
    ends.clear();
    nulls.clear();
    kinds.clear();
    unsupported.clear();
  }
};

/// What a row sink that also takes text offers beside `RowSink`. An engine
/// asks for it on the sink it streams to; a stream with no columns keeps to
/// cells.
class TextRowSink {
 public:
  virtual ~TextRowSink() = default;
  /// False when this stream's rows should come as cells after all.
  virtual bool takes_text() const = 0;
  /// True when the batches should carry each field's kind as well: an engine
  /// that cannot tell them keeps to cells for such a sink. The default
  /// answers false.
  virtual bool wants_kinds() const;
  /// One batch (every batch of a stream carries the same columns); `rows`
  /// may be consumed. An error stops the stream and becomes its result.
  virtual Status push_text_batch(std::span<const ColumnMeta> columns, TextRows& rows) = 0;
};

}  // namespace zv::core

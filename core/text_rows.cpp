/*
 * Converts between cells and the flat text form: field_kind packs a cell's kind into one byte, and
 * TextRows::cell uses that byte to rebuild a cell from its field's text. Unsupported cells are
 * taken from the side list when it has them.
 */
#include "core/text_rows.h"

#include <algorithm>

namespace zv::core {

std::uint8_t field_kind(const Cell& cell) {
  auto kind = static_cast<std::uint8_t>(cell.kind());
  if (const auto* t = std::get_if<Cell::Temporal>(&cell.v); t != nullptr && t->zoned)
    kind |= kZonedFieldKind;
  return kind;
}

Cell TextRows::cell(std::size_t i) const {
  if (null(i)) return Cell::null();
  const std::string_view t = field(i);
  const std::uint8_t code = kinds[i];
  // The zoned flag shares the byte with the kind's index, so it is masked off before the cast.
  switch (static_cast<CellKind>(code & ~kZonedFieldKind)) {
    case CellKind::null:
      return Cell::null();
    case CellKind::text:
      return Cell::text(std::string(t));
    case CellKind::number:
      return Cell::number(std::string(t));
    case CellKind::boolean:
      return Cell::boolean(t == "true");
    case CellKind::temporal:
      return Cell::temporal(std::string(t), (code & kZonedFieldKind) != 0);
    case CellKind::json:
      return Cell::json(std::string(t));
    case CellKind::binary: {
      // "\x" and every byte in hex: nothing of it was cut.
      const std::string_view hex = t.starts_with("\\x") ? t.substr(2) : t;
      // Two hex digits stand for one byte: "\x0aff" gives a length of 2.
      return Cell(Cell::Binary{hex.size() / 2, std::string(hex)});
    }
    case CellKind::unsupported: {
      auto at = std::lower_bound(unsupported.begin(), unsupported.end(), i,
                                 [](const auto& e, std::size_t n) { return e.first < n; });
      // lower_bound stops at the first index not below `i`, which may belong to a later field.
      if (at != unsupported.end() && at->first == i) return at->second;
      return Cell::unsupported(std::string(), std::string(t));
    }
  }
  return Cell::unsupported(std::string(), std::string(t));
}

bool TextRowSink::wants_kinds() const { return false; }

}  // namespace zv::core

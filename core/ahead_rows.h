#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/query_result.h"

namespace zv::core {

/// Rows a session read ahead while the last page was sent: cells, or the
/// JSON text of the page they will make (kRowPageJsonHead, then each row's
/// array with commas between).
struct AheadRows {
  std::deque<Row> cells;
  std::string text;
  /// One past the `]` of each row of `text`, and its count for the page budget.
  std::vector<std::size_t> ends;
  std::vector<std::size_t> row_bytes;
  /// Rows of `text` already taken by a smaller page.
  std::size_t front = 0;
  /// What all rows hold by the page budget's count, so a page that takes
  /// them all need not count them again.
  std::size_t bytes = 0;

  std::size_t size() const { return cells.size() + (ends.size() - front); }
  bool empty() const { return size() == 0; }
  /// Row `i` of `text`, without the comma before it.
  std::string_view text_row(std::size_t i) const {
    const std::size_t from = i == 0 ? kRowPageJsonHead.size() : ends[i - 1] + 1;
    return std::string_view(text).substr(from, ends[i] - from);
  }
  void clear_text() {
    text = std::string();
    ends.clear();
    row_bytes.clear();
    front = 0;
  }
};

/// Moves the first row read ahead onto `page` (add_cells or add_text) and
/// answers its count for the page budget.
template <class Page>
std::size_t take_ahead_row(Page& page, AheadRows& ahead) {
  std::size_t bytes = 0;
  if (!ahead.cells.empty()) {
    bytes = page.add_cells(std::move(ahead.cells.front()));
    ahead.cells.pop_front();
  } else {
    bytes = page.add_text(ahead.text_row(ahead.front), ahead.row_bytes[ahead.front]);
    ++ahead.front;
    if (ahead.front == ahead.ends.size()) ahead.clear_text();
  }
  ahead.bytes -= std::min(ahead.bytes, bytes);
  return bytes;
}

}  // namespace zv::core

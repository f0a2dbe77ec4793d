#include "core/row_collector.h"

#include <iterator>

namespace zv::core {

Status RowCollector::push_batch(std::span<const ColumnMeta> columns, std::vector<Row> rows) {
  // Every batch of a stream carries the same columns: the first list stands.
  if (columns_.empty()) columns_.assign(columns.begin(), columns.end());
  if (rows_.empty()) {
    rows_ = std::move(rows);
  } else {
    rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
                 std::make_move_iterator(rows.end()));
  }
  return ok();
}

}  // namespace zv::core

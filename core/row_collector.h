#pragma once

// The sink that gathers a whole streamed result in memory, for the `query`
// operations that answer every row at once.

#include <span>
#include <vector>

#include "core/adapter.h"

namespace zv::core {

/// Collects into two lists the caller owns and that outlive it: the first
/// non-empty column list it is given, and every row in arrival order (moved,
/// not copied). Never fails. One caller thread at a time.
class RowCollector final : public RowSink {
 public:
  RowCollector(std::vector<ColumnMeta>& columns, std::vector<Row>& rows)
      : columns_(columns), rows_(rows) {}

  Status push_batch(std::span<const ColumnMeta> columns, std::vector<Row> rows) override;

 private:
  std::vector<ColumnMeta>& columns_;
  std::vector<Row>& rows_;
};

}  // namespace zv::core

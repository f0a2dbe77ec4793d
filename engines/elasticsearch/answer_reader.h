#pragma once

// A console answer read in one pass while it arrives: the hits of a search go
// straight from the text into rows, with no tree of them built, so reading
// overlaps receiving and the answer is held once as text and once as rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "engines/common/arriving_text.h"
#include "engines/elasticsearch/rows.h"

namespace zv::engines::elasticsearch {

/// What has come of an answer: its text so far, whether that is all of it,
/// and whether the transfer failed (the rest never comes).
struct Arrived {
  std::string_view text;
  bool over = false;
  bool abandoned = false;
};

/// Waits until more than `have` bytes have come or the answer is over. Each
/// text it gives begins with the one it gave before.
using ArrivingSource = std::function<Arrived(std::size_t have)>;

/// The source of an answer arriving into `text`, on its reader's thread.
ArrivingSource arriving_source(common::ArrivingText& text);

struct AnswerGrid {
  EsGrid grid;
  std::optional<std::uint64_t> affected;
};

/// The grid and write count that `es_answer_to_result` and `bulk_affected`
/// give of the whole answer, read as it arrives. A search's hits become rows
/// as they come; the rest of the answer is read as values. Text that does not
/// read as one JSON document is converted once whole, as before. An abandoned
/// answer gives an empty grid, never to be shown.
AnswerGrid read_arriving_answer(const ArrivingSource& source,
                                std::optional<std::size_t> text_limit);

}  // namespace zv::engines::elasticsearch

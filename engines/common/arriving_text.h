#pragma once

// The text of an answer while it arrives, for a reader on a thread of its own:
// the receiving side appends what the transport hands it, the reader waits for
// more and reads what has come in place, so that reading overlaps receiving.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace zv::engines::common {

/// Its bytes never move and, once received, never change.
class ArrivingText {
 public:
  /// The text received so far and whether that is all of it; waits until it
  /// holds more than `have` bytes or the answer is over.
  std::pair<std::string_view, bool> wait_beyond(std::size_t have);
  /// The length the answer stated (all of it, once whole).
  std::size_t stated_length() const { return stated_; }
  /// The transfer failed: what came is not the whole answer, and whatever a
  /// reader makes of it is dropped. Set before the answer is over.
  bool abandoned() const;

  // The receiving side.
  void expect(std::size_t length);
  core::Status append(std::string_view piece);
  void adopt(std::string whole);
  void finish();
  /// Ends the answer as `finish` does, marking it abandoned.
  void abandon();

 private:
  mutable std::mutex mu_;
  std::condition_variable grown_;
  std::size_t stated_ = 0;
  // Room for the stated length, taken at once so that the bytes never move;
  // its size is guarded by mu_, the bytes below `ready_` are read freely.
  std::string text_;
  std::size_t ready_ = 0;   // guarded by mu_
  bool over_ = false;       // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
};

/// Reads an arriving answer; runs on a thread of its own.
using ArrivingReader = std::function<void(ArrivingText&)>;

}  // namespace zv::engines::common

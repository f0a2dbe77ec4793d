/*
 * Passes an answer's text from the receiving thread to a reader while it is still arriving. The
 * receiver calls `expect` once, then `append` for each piece, and ends with `finish` or `abandon`;
 * `adopt` does it all for a text already whole. Each change is made under the mutex and wakes the
 * reader.
 */
#include "engines/common/arriving_text.h"

namespace zv::engines::common {

std::pair<std::string_view, bool> ArrivingText::wait_beyond(std::size_t have) {
  std::unique_lock lock(mu_);
  // `over_` ends the wait as well, so a reader that has seen everything is not left waiting for
  // bytes that will not come.
  grown_.wait(lock, [&] { return ready_ > have || over_; });
  return {std::string_view(text_.data(), ready_), over_};
}

bool ArrivingText::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

void ArrivingText::expect(std::size_t length) {
  std::lock_guard lock(mu_);
  stated_ = length;
  text_.reserve(length);
}

core::Status ArrivingText::append(std::string_view piece) {
  std::lock_guard lock(mu_);
  // Past the stated length the room would move under the reader.
  if (piece.size() > stated_ - text_.size())
    return core::Error::network("The server sent more than the length it stated.");
  text_.append(piece);
  ready_ = text_.size();
  grown_.notify_all();
  return {};
}

void ArrivingText::adopt(std::string whole) {
  std::lock_guard lock(mu_);
  text_ = std::move(whole);
  stated_ = ready_ = text_.size();
  over_ = true;
  grown_.notify_all();
}

void ArrivingText::finish() {
  std::lock_guard lock(mu_);
  over_ = true;
  grown_.notify_all();
}

void ArrivingText::abandon() {
  std::lock_guard lock(mu_);
  over_ = true;
  abandoned_ = true;
  grown_.notify_all();
}

}  // namespace zv::engines::common

#pragma once

// A pull reader over JSON text: the caller walks objects and arrays member by
// member and takes each scalar as it comes, so that a large answer is read
// into the caller's own compact form in one pass, with no tree in between.
// The grammar, the refusal texts and the offsets are the parser's own.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace zv::core::json {

class Cursor {
 public:
  /// `text` must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}

  /// The type of the value at the cursor, read from its first byte (a number
  /// reads as float64); the parse error when no value can start here.
  Read<Type> peek();

  /// At '{' or '[': steps in. Nesting deeper than kMaxDepth is refused.
  Read<void> begin_object();
  Read<void> begin_array();
  /// Inside an object: true with the next member's key (unescaped into
  /// `key`) and the cursor at its value; false once the object has ended,
  /// with the cursor after it.
  Read<bool> next_member(std::string& key);
  /// Inside an array: true with the cursor at the next item; false once the
  /// array has ended, with the cursor after it.
  Read<bool> next_item();

  /// A string at the cursor, unescaped into `out` (which is cleared first).
  Read<void> string(std::string& out);
  /// Any one value at the cursor, built (for the small parts of an answer).
  Read<Value> value();
  /// Any one value at the cursor, checked and passed over without building.
  Read<void> skip();
  /// Nothing but white space is left.
  Read<void> finish();

  /// A place to come back to: where the cursor is, and how deep.
  struct Mark {
    std::size_t pos;
    std::size_t depth;
    bool first;
  };
  Mark mark() const;
  /// Back to `mark`, taken in the same container or an enclosing one, so
  /// that a part read one way can be read again another way.
  void rewind(const Mark& mark);
  /// The byte the cursor is at.
  std::size_t offset() const { return pos_; }
  /// The text from the cursor on, for a caller's own scan of one value in a
  /// form it knows exactly; `advance` then moves past what it took, which
  /// must be that whole value.
  std::string_view rest() const { return text_.substr(pos_); }
  void advance(std::size_t n) { pos_ += n; }

  /// Goes on over `text`, which begins with the text read so far and may
  /// still be only part of the document (`partial`): a scalar that runs to
  /// the end of a partial text may go on beyond it, so it is refused as
  /// "EOF while parsing a value" until more is there.
  void extend(std::string_view text, bool partial) {
    text_ = text;
    partial_ = partial;
  }

 private:
  // After a container's first element, the cursor stands before "," or the
  // closing bracket; before it, right after the opening one.
  struct Frame {
    bool object;
    bool first;
  };
  Read<bool> next(bool object);
  void skip_ws();
  std::unexpected<JsonError> fail_at(std::string message, std::size_t offset) const;

  std::string_view text_;
  bool partial_ = false;
  std::size_t pos_ = 0;
  std::vector<Frame> open_;
};

}  // namespace zv::core::json

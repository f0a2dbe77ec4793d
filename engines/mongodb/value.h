#pragma once

// Owned BSON values and documents over libbson: the shell literal parser hands
// these out and the printer reads them.

#include <bson/bson.h>

#include <cstddef>
#include <string>

namespace zv::engines::mongodb {

/// An owned libbson document (move-only). Never null when handed out by this
/// library unless a function says so.
class Document {
 public:
  Document() = default;
  explicit Document(bson_t* b) : b_(b) {}
  Document(Document&& o) noexcept : b_(o.release()) {}
  Document& operator=(Document&& o) noexcept {
    if (this != &o) {
      reset();
      b_ = o.release();
    }
    return *this;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() { reset(); }

  bson_t* get() const { return b_; }
  bson_t& operator*() const { return *b_; }
  bson_t* operator->() const { return b_; }
  explicit operator bool() const { return b_ != nullptr; }
  bool operator==(std::nullptr_t) const { return b_ == nullptr; }
  bson_t* release() {
    bson_t* b = b_;
    b_ = nullptr;
    return b;
  }

 private:
  void reset() {
    if (b_) bson_destroy(b_);
    b_ = nullptr;
  }
  bson_t* b_ = nullptr;
};

/// A new empty document.
Document new_document();

/// One owned BSON value of any type (a deep copy: documents and arrays carry
/// their bytes). Copyable; moving leaves a null value behind.
class Value {
 public:
  Value() { v_.value_type = BSON_TYPE_NULL; }
  /// Deep copy of a borrowed value (for example from `bson_iter_value`).
  explicit Value(const bson_value_t& v) { bson_value_copy(&v, &v_); }
  /// Takes ownership of `v`'s heap parts.
  static Value adopt(const bson_value_t& v) {
    Value out;
    out.v_ = v;
    return out;
  }
  /// Takes the bytes of `doc` as a document (or an array when `array` is set).
  static Value adopt_document(Document doc, bool array = false);

  Value(const Value& o) { bson_value_copy(&o.v_, &v_); }
  Value(Value&& o) noexcept : v_(o.v_) { o.v_.value_type = BSON_TYPE_NULL; }
  Value& operator=(Value o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Value() { bson_value_destroy(&v_); }

  const bson_value_t& get() const { return v_; }
  bson_type_t type() const { return v_.value_type; }

  /// Same type and same encoded bytes (so NaN equals NaN and -0.0 differs from 0.0).
  bool operator==(const Value& o) const;

 private:
  bson_value_t v_{};
};

/// A copy of a document or array value's bytes as a document; nullptr for other types.
Document value_as_document(const bson_value_t& v);

/// Canonical Extended JSON of a value, as the one field "v" of a document
/// (`{ "v" : ... }`); for test messages and comparisons.
std::string canonical_json(const Value& v);
std::string canonical_json(const bson_t& doc);

}  // namespace zv::engines::mongodb

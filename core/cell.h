#pragma once

// One typed value of a result row, a compared row or a change record, with
// its JSON form and the constructors that keep long values bounded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace zv::core {

/// The bytes of UTF-8 text that `text` and `json` cells of a result page keep.
inline constexpr std::size_t PAGE_TEXT_LIMIT = 262'144;
/// The leading bytes of a binary value that a result page keeps (64 hex digits).
inline constexpr std::size_t PAGE_BINARY_HEAD = 32;
inline constexpr std::size_t kPageTextLimit = PAGE_TEXT_LIMIT;
inline constexpr std::size_t kPageBinaryHead = PAGE_BINARY_HEAD;

/// The eight kinds, in the order of their JSON tags and indexes.
enum class CellKind : std::uint8_t { null, text, number, boolean, temporal, json, binary, unsupported };
inline constexpr std::size_t kCellKindCount = 8;

/// The JSON tag of a kind ("null", "text", ..., "bool" for `boolean`).
std::string_view cell_kind_name(CellKind kind);

/// A typed value. Every scalar is text except truth values and a binary
/// value's byte count, so numbers keep every digit. Plain data: copying copies
/// every text, and cells move between threads freely.
struct Cell {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Text {
    std::string value;
    /// Present when the value was cut; a present flag means cut whatever it holds.
    std::optional<bool> truncated;
    bool operator==(const Text&) const = default;
  };
  struct Number {
    std::string value;
    bool operator==(const Number&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Temporal {
    std::string value;
    bool zoned = false;
    bool operator==(const Temporal&) const = default;
  };
  struct Json {
    std::string value;
    std::optional<bool> truncated;
    bool operator==(const Json&) const = default;
  };
  struct Binary {
    std::uint64_t length = 0;
    /// Lower-case hex of the leading bytes: even, at most 2 * length digits.
    std::string head_hex;
    bool operator==(const Binary&) const = default;
  };
  struct Unsupported {
    std::string type_name;
    std::optional<std::string> value;
    bool operator==(const Unsupported&) const = default;
  };

  using Variant = std::variant<Null, Text, Number, Bool, Temporal, Json, Binary, Unsupported>;
  Variant v;

  Cell() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, Cell>)
  Cell(T&& alt) : v(std::forward<T>(alt)) {}  // NOLINT: a variant converts implicitly

  static Cell null() { return Cell(Null{}); }
  static Cell text(std::string s) { return Cell(Text{std::move(s), std::nullopt}); }
  static Cell number(std::string s) { return Cell(Number{std::move(s)}); }
  static Cell boolean(bool b) { return Cell(Bool{b}); }
  static Cell temporal(std::string s, bool zoned) { return Cell(Temporal{std::move(s), zoned}); }
  static Cell json(std::string s) { return Cell(Json{std::move(s), std::nullopt}); }
  static Cell unsupported(std::string type_name, std::optional<std::string> value = std::nullopt) {
    return Cell(Unsupported{std::move(type_name), std::move(value)});
  }

  /// A text cell cut to at most `limit` bytes on a character boundary, marked
  /// truncated when cut. No limit keeps the whole text.
  static Cell text_limited(std::string_view text, std::optional<std::size_t> limit);
  /// The same for a JSON document's text.
  static Cell json_limited(std::string_view text, std::optional<std::size_t> limit);

  CellKind kind() const { return static_cast<CellKind>(v.index()); }
  bool is_null() const { return kind() == CellKind::null; }

  /// The display text; nullopt for a null cell. Binary gives "\x" and the head.
  std::optional<std::string> to_text() const;

  /// True for a cut text or JSON value, or a binary cell whose head is shorter
  /// than its value.
  bool is_shortened() const;

  Cell clone() const { return *this; }

  bool operator==(const Cell&) const = default;
};

/// A binary cell of the full length with the first min(head_limit, length)
/// bytes in lower-case hex. No limit keeps every byte.
Cell binary_cell(std::span<const std::uint8_t> bytes, std::optional<std::size_t> head_limit);
Cell binary_cell(std::string_view bytes, std::optional<std::size_t> head_limit);

/// The longest prefix of `text` of at most `limit` bytes that does not split a
/// UTF-8 character (counting back over continuation bytes).
std::size_t utf8_cut(std::string_view text, std::size_t limit);

/// The cell as a JSON value: null, a boolean, the parsed document of a whole
/// JSON cell, else the display text as a string. Never fails.
json::Value cell_to_json_value(const Cell& cell);

/// Writes the cell's object (`kind` first) as the writer's next value.
void write_cell(json::Writer& w, const Cell& cell);
/// Writes a row (an array of cells) as the writer's next value.
void write_row(json::Writer& w, std::span<const Cell> row);
/// Appends the cell's compact JSON object to `out`.
void write_json(std::string& out, const Cell& cell);
std::string to_json(const Cell& cell);

/// Reads a cell from its object form (`kind` anywhere among the keys) or its
/// array form (the kind, then the fields in order); the kind is a tag name or
/// its index. On failure `out` is left as it was.
json::Read<void> read_json(const json::Value& v, Cell& out);

}  // namespace zv::core

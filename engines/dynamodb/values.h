#pragma once

// DynamoDB's typed JSON ({"S": "text"}, {"N": "1.5"}, ...): checks with exact
// messages, conversions from plain JSON and import cells, the plain rendering,
// and the cells and columns of result rows. Pure; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::engines::dynamodb {

/// Number texts are at most this many bytes, signs included.
inline constexpr std::size_t kMaxNumberTextBytes = 64;

/// The tag and payload of a typed attribute value: an object of exactly one
/// member named by one of the ten tags. Nullopt otherwise.
std::optional<std::pair<std::string_view, const core::json::Value*>> typed_entry(
    const core::json::Value& value);
/// Nullopt when `value` is a valid typed attribute value, else why not.
std::optional<std::string> check_typed_value(const core::json::Value& value);
bool is_number_text(std::string_view text);
bool is_base64_text(std::string_view text);

/// An item typed by a person; `invalid_input` with the reason otherwise.
core::Result<core::json::Value> parse_item(std::string_view text);

core::json::Value typed_value(std::string_view tag, core::json::Value payload);
core::json::Value typed_from_json(const core::json::Value& value);
/// An import cell's text under the column's declared type; the message when it does not fit.
std::expected<core::json::Value, std::string> typed_from_text(std::string_view type_name,
                                                              std::string_view text);

/// Appends the value without its type wrappers, compact.
void write_plain_json(const core::json::Value& value, std::string& out);
/// DynamoDB's byte estimate of a value.
std::uint64_t attribute_size(const core::json::Value& value);

/// One attribute as a result field: the tag as type name and its cell under
/// the limits (nullopt: whole).
core::DocumentField attribute_field(std::string_view name, const core::json::Value& value,
                                    std::optional<std::size_t> text_limit,
                                    std::optional<std::size_t> binary_limit);

/// The object elements of an answer's "Items" array, in order; none for anything else.
std::vector<core::json::Value> response_items(const core::json::Value& answer);
/// The same, moving the items out of `answer`.
std::vector<core::json::Value> response_items(core::json::Value&& answer);
/// The fields of an item: `leading` names first (those it has), then the rest in its order.
std::vector<core::DocumentField> item_fields(const core::json::Value& item,
                                             std::span<const std::string> leading,
                                             std::optional<std::size_t> text_limit,
                                             std::optional<std::size_t> binary_limit);

/// The document key: the key attributes, in key order, as one compact JSON
/// object; nullopt when the item lacks one of them.
std::optional<std::string> item_key_text(const core::json::Value& item,
                                         std::span<const std::string> key_names);
/// The key attributes as DynamoDB compares them: a Number by its value ("1",
/// "1.0", "1e0" and "10e-1" are one key; "0" and "-0" too), a Binary by its
/// bytes, a String by its text. Two items name the same key exactly when
/// these agree; nullopt when the item lacks one of them. For comparing only:
/// show `item_key_text`.
std::optional<std::string> item_key_identity(const core::json::Value& item,
                                             std::span<const std::string> key_names);
/// A Number's value as one text ("-15e-1" for "-1.50"), the same for every
/// way of writing it; the text itself when it is no number.
std::string canonical_number(std::string_view text);
/// "pk: \"a\" · sk: 5": the key attributes the item has.
std::string item_label(const core::json::Value& item, std::span<const std::string> key_names);
/// The item pretty-printed, key attributes first.
std::string item_text(const core::json::Value& item, std::span<const std::string> key_names);
/// Children shown per map, list or set at most; the rest are counted in `more`.
inline constexpr std::size_t kMaxChildNodes = 500;
/// One attribute as a node of the document browser's field tree.
core::ValueNode value_node(std::string_view name, const core::json::Value& value,
                           std::optional<std::size_t> text_limit,
                           std::optional<std::size_t> binary_limit);

}  // namespace zv::engines::dynamodb

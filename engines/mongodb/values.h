#pragma once

// BSON values as result cells: type names, the cell of each value with its
// text and binary limits, a document's top-level fields (or its expanded tree),
// pages of documents as columns and rows, and the readers of reply fields.
// Pure functions over libbson values; no server involved.

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.h"
#include "core/document.h"
#include "core/query_result.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// The most children an expanded array or document keeps per level.
inline constexpr std::size_t kMaxExpandedChildren = 500;

/// The shell's type name of a BSON type ("Double", "Object", "Int64", ...).
std::string_view value_type_name(bson_type_t type);

/// The value as relaxed Extended JSON in compact form (documents and arrays
/// written whole).
void write_relaxed_json(std::string& out, const bson_value_t& value);
std::string relaxed_json(const bson_t& document);

/// The cell of one value: texts and JSON cut to `text_limit` bytes on a
/// character boundary (marked truncated), binaries showing at most
/// `binary_limit` bytes. No limit keeps everything.
core::Cell value_to_cell(const bson_value_t& value, std::optional<std::size_t> text_limit,
                         std::optional<std::size_t> binary_limit);

/// The value with its type name; when `expand` is set, arrays and documents
/// get their children (at most 500 per level, the rest counted in `more`),
/// array elements named by their index.
core::ValueNode value_to_node(std::string_view name, const bson_value_t& value, bool expand,
                              std::optional<std::size_t> text_limit,
                              std::optional<std::size_t> binary_limit);

/// Each top-level field of `document` in order, not expanded.
core::Document document_fields(const bson_t& document, std::optional<std::size_t> text_limit,
                               std::optional<std::size_t> binary_limit);

/// Columns in order of first appearance (type of the first occurrence) and one
/// row per document, cells within the page limits (262144 and 32 bytes).
core::DocumentTable tabulate_page(std::span<const Document> documents);

/// The reply without the server's bookkeeping fields (ok, $clusterTime,
/// operationTime, ...), other fields in their order.
Document clean_reply(const bson_t& reply);

/// A field as a signed 64-bit integer: integers as they are, a double cut
/// toward zero (NaN 0, held to the 64-bit range); other types and a missing
/// field give nullopt.
std::optional<std::int64_t> reply_integer(const bson_t& reply, const char* field);
/// `n` as an affected count; missing or negative gives 0.
std::uint64_t affected_count(const bson_t& reply);

}  // namespace zv::engines::mongodb

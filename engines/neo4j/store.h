#pragma once

// The graph document browser's pure side: the page cursor (an offset, or the
// last document's element id and sort keys), the seek condition that starts
// a sorted page right after that document, documents from reply rows, and
// import cells as typed values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/document.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/neo4j/fragments.h"

namespace zv::engines::neo4j {

inline constexpr std::uint32_t kMaxPageDocuments = 1000;
inline constexpr std::size_t kMaxDocumentText = 4'194'304;
inline constexpr std::size_t kImportBatchRows = 500;
inline constexpr std::string_view kInvalidCursor = "Invalid cursor.";
inline constexpr std::string_view kGraphWritesRefused =
    "Change the graph with Cypher in the editor.";

struct SeekPosition {
  std::string id;
  /// The last document's sort-key values, as the server sent them.
  std::vector<core::json::Value> keys;
};

struct PageCursor {
  std::uint64_t offset = 0;
  std::optional<SeekPosition> seek;
};

/// Absent: the first page. Decimal digits (one "+" allowed) are an offset;
/// "k" and unpadded URL-safe Base64 of {"o", "id", "k"} a keyset position.
/// Anything else fails with `invalid_input` "Invalid cursor.".
core::Result<PageCursor> parse_page_cursor(const std::optional<std::string>& cursor);
/// The "k" cursor of a sorted page's last document.
std::string keyset_cursor(std::uint64_t offset, std::string_view id,
                          const std::vector<core::json::Value>& keys);

/// The condition that selects the documents after the cursor's one in the
/// page order (the sort, then elementId(n)), as Cypher over $seek_0 ...
/// and $seek_id; nullopt when a key value has a type it cannot compare, so
/// the page falls back to its offset.
std::optional<std::string> seek_condition(const std::vector<SortItem>& keys,
                                          const std::vector<core::json::Value>& values);

/// `limit` clamped to 1..1000.
std::uint32_t page_size(std::uint32_t limit);

/// "(:Person) 17" for a label, "[:KNOWS] 17" for a type: the object's name
/// and the element id after its last ":".
std::string document_label(const core::ObjectRef& object, std::string_view key);
/// One document of a reply row: id, doc and (on sorted pages) sort_key.
core::DocumentEntry document_from_row(const core::ObjectRef& object,
                                      const std::vector<core::json::Value>& row);

/// The typed value of an import cell under the column's type ("String",
/// "Integer", "Float", "Boolean", else read as a parameter text), or the
/// message that says why the text does not fit.
std::variant<core::json::Value, std::string> import_cell_to_typed(
    std::string_view data_type, const std::optional<std::string>& cell);

}  // namespace zv::engines::neo4j

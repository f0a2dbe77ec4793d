#pragma once

// Answers of the REST API as grids: search hits, SQL answers, arrays,
// single objects and plain text. Pure functions; none fails.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document.h"
#include "core/json/json.h"
#include "core/query_result.h"
#include "engines/elasticsearch/client.h"

namespace zv::engines::elasticsearch {

/// Mapping types by dotted field path; the console passes none.
using FieldTypes = std::map<std::string, std::string, std::less<>>;

/// The aggregations notice shows at most this many bytes of JSON.
inline constexpr std::size_t kAggregationsNoticeBytes = 65'536;
/// The console's cell text limit.
inline constexpr std::size_t kConsoleTextLimit = 262'144;

struct EsGrid {
  std::vector<core::ColumnMeta> columns;
  std::vector<core::Row> rows;
  std::vector<std::string> notices;
};

EsGrid es_answer_to_result(const EsAnswer& answer, std::optional<std::size_t> text_limit);

/// The fields every hit gives before its source, with their types.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHitFields = {
    {{"_index", "keyword"}, {"_id", "keyword"}, {"_score", "float"}}};
/// The type name of a source field of this JSON type (any number is "Number").
std::string_view json_kind_name(core::json::Type type);
/// The columns of accumulated document fields, the engine's numeric types marked.
std::vector<core::ColumnMeta> es_column_metas(const core::ColumnAccumulator& columns);
/// The notices of a search answer (one whose "hits" is an object): its hit
/// count and time, its aggregations.
void add_search_notices(const core::json::Value& answer, EsGrid& grid);

/// `_index`, `_id`, `_score`, then the members of `_source`.
core::Document hit_fields(const core::json::Value& hit, const FieldTypes& types,
                          std::optional<std::size_t> text_limit);
/// One field per member, in member order.
core::Document object_fields(const core::json::Value& object, const FieldTypes& types,
                             std::optional<std::size_t> text_limit);
core::Cell json_cell(const core::json::Value& value, std::optional<std::size_t> text_limit);
/// Columns in order of first appearance; a name keeps its first type. The
/// cells are moved out of `documents`.
core::DocumentTable documents_to_grid(std::vector<core::Document> documents);
/// One row per line that is not blank; "\r\n" endings read as "\n".
std::vector<core::Row> text_line_rows(std::string_view text, std::optional<std::size_t> text_limit);
bool is_es_numeric_type(std::string_view type_name);
/// The documents a write changed; nullopt when the answer says no count.
std::optional<std::uint64_t> bulk_affected(const core::json::Value& answer);

}  // namespace zv::engines::elasticsearch

#pragma once

// The names and small helpers the catalog readers share across catalog.cpp,
// structure.cpp and definitions.cpp.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "core/result.h"
#include "engines/sqlite/catalog.h"

namespace zv::engines::sqlite {

using core::ObjectKind;
using core::ObjectRef;
using core::TextRow;
using core::row_text;

std::string quote_double(std::string_view name);
bool is_exactly(const TextRow& row, std::size_t i, std::string_view word);
/// A negative estimate is no estimate.
std::optional<std::int64_t> as_estimate(std::optional<std::int64_t> v);
core::Result<std::vector<TextRow>> query(CatalogSource& source, std::string_view sql,
                                         std::initializer_list<std::string> params = {});
std::string ascii_lower(std::string_view s);

}  // namespace zv::engines::sqlite

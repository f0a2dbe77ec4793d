#pragma once

// Text cells of an import turned into typed BSON values: each column names the
// shell type name its values take ("Int32", "Date", ...), and a column without
// a usable type has its cells guessed from their text. Pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb {

/// One target column of an import: the field name and its type name (empty
/// when the collection has no such field yet).
struct TypedColumn {
  std::string name;
  std::string data_type;
};

/// A row of an import: one optional text per column (nullopt is a null cell).
using TextCells = std::vector<std::optional<std::string>>;

/// The value of a cell of a column without a usable type: a whole number
/// (int32 when it fits, else int64), a plain decimal number as a double,
/// `true`/`false`, an array or document literal, else the text itself.
/// Never fails.
Value guess_value(std::string_view text);

/// The cell as a value of `data_type` (compared exactly). Fails with
/// `invalid_input` "`{cell}` is not {wording}." (the cell quoted to at most
/// 200 characters, masked), or with the literal parser's `syntax` error for
/// "Array" and "Object" columns. Surrounding Unicode white space is ignored
/// for conversions; strings keep the cell as given.
core::Result<Value> typed_value(std::string_view text, std::string_view data_type);

/// One document from a row: fields in column order, cells paired with columns
/// by position (extra cells ignored, missing cells leave their field out), a
/// null cell as null, a repeated column name replacing the earlier value in
/// its place. The first failing cell ends the row with its error.
core::Result<Document> typed_document(std::span<const TypedColumn> columns, const TextCells& row);

}  // namespace zv::engines::mongodb

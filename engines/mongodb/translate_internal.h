#pragma once

// Document building and the argument rules shared by the method tables.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engines/mongodb/translate.h"
#include "engines/mongodb/value.h"

namespace zv::engines::mongodb::internal {

Value string_value(std::string_view s);
Value int32_value(std::int32_t n);
Value int64_value(std::int64_t n);
Value bool_value(bool b);
Value document_value(const bson_t& doc);
/// An array value of `items`, in order.
Value array_value(std::span<const Value> items);

/// A copy of `doc`.
Document copy_document(const bson_t& doc);
/// Writes `key` = `value`: in place when the key is present (it keeps its
/// position), else at the end.
void put(Document& doc, std::string_view key, const bson_value_t& value);
inline void put(Document& doc, std::string_view key, const Value& value) {
  put(doc, key, value.get());
}
bool has_key(const bson_t& doc, std::string_view key);
/// The value under `key`, or nullopt.
std::optional<Value> get_key(const bson_t& doc, std::string_view key);
/// The first key, or nullopt for an empty document.
std::optional<std::string> first_key(const bson_t& doc);
/// The elements of an array (or the values of a document), in order.
std::vector<Value> elements(const bson_value_t& array);
/// The text of a string value.
std::string_view string_of(const Value& v);

/// The argument error of the method tables (kind `syntax`, no position).
core::Error translate_error(std::string_view message);

/// Absent for a missing, null or undefined argument; the document for a
/// document; else "{method}(): the {what} must be an object.".
core::Result<std::optional<Document>> optional_object_argument(std::span<const Value> args,
                                                               std::size_t index,
                                                               std::string_view method,
                                                               std::string_view what);
/// As `optional_object_argument` at 0, absent failing with "{method}() needs the {what}.".
core::Result<Document> required_object_argument(std::span<const Value> args,
                                                std::string_view method, std::string_view what);
/// A whole number from argument 0 (an integer, or a double without fraction,
/// saturated); else ".{method}() needs a whole number.".
core::Result<std::int64_t> whole_number_argument(std::span<const Value> args,
                                                 std::string_view method);
/// Copies each key of `options` into `target`; a key not in `allowed` fails
/// with "The option `{key}` is not supported here." Absent options copy nothing.
core::Status copy_allowed_options(Document& target, const std::optional<Document>& options,
                                  std::initializer_list<std::string_view> allowed);

/// An aggregate of `target` (a collection's name, or 1 for a pipeline that
/// begins with a stage of its own, as $documents): the pipeline as an array
/// or as stages one by one, then the options.
core::Result<ShellCommand> translate_aggregate(const ShellCall& m, const Value& target,
                                               std::string_view database);
/// Collection reads; nullopt when `method` is none of them.
std::optional<core::Result<ShellCommand>> translate_collection_read(const DbCall& statement,
                                                                    std::string_view collection,
                                                                    std::string_view database);
/// Collection writes and index commands; nullopt when `method` is none of them.
std::optional<core::Result<ShellCommand>> translate_collection_write(const DbCall& statement,
                                                                     std::string_view collection,
                                                                     std::string_view database);

/// The default name of an index on `keys`: "{field}_{value}" per field, joined by "_".
std::string default_index_name(const bson_t& keys);

}  // namespace zv::engines::mongodb::internal

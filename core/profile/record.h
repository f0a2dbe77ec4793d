#pragma once

// Record reading on top of json::read_struct, with the array form's rule that
// trailing members which have a default (or may be absent) may be left off.

#include <initializer_list>
#include <span>
#include <string_view>

#include "core/json/read.h"

namespace zv::core {

/// As json::read_struct; an array shorter than the field list is accepted
/// when every missing field is optional or defaulted, else refused with
/// "invalid length N, expected struct T with M elements".
json::Read<void> read_record(const json::Value& v, std::string_view type_name,
                             std::span<const json::FieldSpec> fields,
                             const json::StructOptions& opts = {});

inline json::Read<void> read_record(const json::Value& v, std::string_view type_name,
                                    std::initializer_list<json::FieldSpec> fields,
                                    const json::StructOptions& opts = {}) {
  return read_record(v, type_name, std::span<const json::FieldSpec>(fields.begin(), fields.size()),
                     opts);
}

}  // namespace zv::core

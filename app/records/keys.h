#pragma once

// The answers of the key and document browsers: key-type entries, field and
// value lists, document pages with their field trees, and the `keys` and
// `documents` values of the connect answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/document.h"
#include "core/json/json.h"
#include "core/requests.h"

namespace zv::app {

/// `key_type`: the kind's name.
void write_key_type_entry(core::json::Writer& w, core::KeyType type);
/// `key`: an array of {field, value}, both RStrings, in the given order.
void write_field_values(core::json::Writer& w, std::string_view key,
                        std::span<const std::pair<core::RString, core::RString>> pairs);
/// `key`: an array of {key, type_label, value, children, more}, depth first.
void write_value_nodes(core::json::Writer& w, std::string_view key,
                       std::span<const core::ValueNode> nodes);

void write_json(core::json::Writer& w, const core::DocumentPage& page);
std::string to_json(const core::DocumentPage& page);

/// The value of `keys`: the key browser's facts, or null without one.
std::string keys_to_json(const std::optional<core::KeyspaceInfo>& info);
/// The value of `documents`: the document browser's profile, or null without one.
std::string documents_to_json(const core::DocumentProfile* profile);

}  // namespace zv::app

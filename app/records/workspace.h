#pragma once

// The workspace records that cross the front-end boundary: saved scripts,
// snippets and the query history. The store declares the records; the front
// end sends drafts and history filters and receives the stored forms below.

#include <string>

#include "core/json/json.h"
#include "core/json/read.h"
#include "store/store.h"

namespace zv::store {
/// Every key optional; `tags` null is refused (only absence gives no tags).
core::json::Read<void> read_json(const core::json::Value& v, ScriptDraft& out);
/// `name`, `prefix` and `body` required; `id` absent or null for a new snippet.
core::json::Read<void> read_json(const core::json::Value& v, SnippetDraft& out);
/// "ok", "error" or "cancelled".
core::json::Read<void> read_json(const core::json::Value& v, HistoryStatus& out);
/// Only `limit` required; the other six absent or null filter nothing.
core::json::Read<void> read_json(const core::json::Value& v, HistoryQuery& out);
}  // namespace zv::store

namespace zv::app {

void write_json(core::json::Writer& w, const store::SavedScript& s);
void write_json(core::json::Writer& w, const store::Snippet& s);
void write_json(core::json::Writer& w, const store::HistoryEntry& e);

std::string to_json(const store::SavedScript& s);
std::string to_json(const store::Snippet& s);
/// `entries` then `total`.
std::string to_json(const store::HistoryPage& page);
std::string scripts_to_json(const std::vector<store::SavedScript>& scripts);
std::string snippets_to_json(const std::vector<store::Snippet>& snippets);

}  // namespace zv::app

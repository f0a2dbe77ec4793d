/*
 * Turns the key and document browser records into JSON text. The functions that take a writer
 * append to output the caller has already begun, while those returning a string fill a fresh
 * buffer with one complete value. A page passes each document's field tree to a node writer that
 * calls itself for the nested levels. Absent optionals come out as null, so the set of keys stays
 * the same from record to record.
 */
#include "app/records/keys.h"

#include "core/cell.h"

namespace zv::app {
namespace json = core::json;

void write_key_type_entry(json::Writer& w, core::KeyType type) {
  w.member("key_type", core::key_type_name(type));
}

// Needs an open object, since it starts by writing a key. An array of pairs keeps repeated fields
// and their order, and an empty span gives `[]`.
void write_field_values(json::Writer& w, std::string_view key,
                        std::span<const std::pair<core::RString, core::RString>> pairs) {
  w.key(key).begin_array();
  for (const auto& [f, v] : pairs) {
    w.begin_object();
    w.key("field");
    core::write_rstring(w, f);
    w.key("value");
    core::write_rstring(w, v);
    w.end_object();
  }
  w.end_array();
}

void write_value_nodes(json::Writer& w, std::string_view key,
                       std::span<const core::ValueNode> nodes) {
  w.key(key).begin_array();
  for (const auto& n : nodes) {
    w.begin_object();
    w.member("key", n.key).member("type_label", n.type_label);
    w.key("value");
    core::write_cell(w, n.value);
    // Recursion ends at a node without children, which still gets an empty `children` array. Call
    // depth equals the depth of the tree.
    write_value_nodes(w, "children", n.children);
    w.member_u64("more", n.more);
    w.end_object();
  }
  w.end_array();
}

void write_json(json::Writer& w, const core::DocumentPage& page) {
  w.begin_object();
  w.key("documents").begin_array();
  for (const auto& d : page.documents) {
    w.begin_object();
    w.member("key", d.key).member("label", d.label);
    w.key("size_bytes");
    // Null marks an unknown size, so a known size of 0 stays distinct from it.
    if (d.size_bytes) {
      w.uint64(*d.size_bytes);
    } else {
      w.null();
    }
    w.member("text", d.text).member("truncated", d.truncated);
    write_value_nodes(w, "fields", d.fields);
    w.end_object();
  }
  w.end_array();
  w.key("next");
  if (page.next) {
    w.string(*page.next);
  } else {
    w.null();
  }
  w.member_u64("duration_ms", page.duration_ms);
  w.end_object();
}

std::string to_json(const core::DocumentPage& page) {
  std::string out;
  json::Writer w(out);
  write_json(w, page);
  return out;
}

std::string keys_to_json(const std::optional<core::KeyspaceInfo>& info) {
  std::string out;
  json::Writer w(out);
  // The answer is the text `null`, not an empty string, so the result is still valid JSON.
  if (!info) {
    w.null();
    return out;
  }
  w.begin_object();
  w.member_u64("databases", info->databases).member("memory_usage", info->memory_usage);
  w.end_object();
  return out;
}

std::string documents_to_json(const core::DocumentProfile* p) {
  std::string out;
  json::Writer w(out);
  if (p == nullptr) {
    w.null();
    return out;
  }
  w.begin_object();
  w.member("language", p->language)
      .member("filter_example", p->filter_example)
      .member("projection_example", p->projection_example)
      .member("sort", p->sort)
      .member("aggregation", p->aggregation)
      .member("validation", p->validation)
      .member("text_format", p->text_format)
      .member("new_document", p->new_document)
      .member("filtered_count", p->filtered_count);
  w.end_object();
  return out;
}

}  // namespace zv::app

/*
 * Writes the table actions an engine offers as one JSON object with a fixed set of keys, where
 * truncate, empty and duplicate are nested objects and the truncate options plain flags.
 */
#include "app/records/schema.h"

namespace zv::app {
namespace json = core::json;

namespace {

// Availability and note are independent: an available action may carry a note, and an unavailable
// one may have none.
void write_note(json::Writer& w, std::string_view key, const core::ActionNote& n) {
  w.key(key).begin_object();
  w.member("available", n.available);
  w.key("note");
  if (n.note) {
    w.string(*n.note);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const core::TableActions& a) {
  w.begin_object();
  write_note(w, "truncate", a.truncate);
  w.member("truncate_restart_identity", a.truncate_restart_identity);
  w.member("truncate_cascade", a.truncate_cascade);
  w.member("truncate_disable_foreign_keys", a.truncate_disable_foreign_keys);
  write_note(w, "empty", a.empty);
  write_note(w, "duplicate", a.duplicate);
  w.end_object();
}

std::string to_json(const core::TableActions& a) {
  std::string out;
  json::Writer w(out);
  write_json(w, a);
  return out;
}

}  // namespace zv::app

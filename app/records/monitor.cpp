/*
 * Builds the JSON answers of the server activity commands. Each list or snapshot function reserves
 * a buffer, opens a writer on it and emits the records in the order they arrive, and the snapshot
 * hands its processes and locks to helpers. After a key is written, exactly one value has to
 * follow, which is why every missing optional has a branch that writes null.
 */
#include "app/records/monitor.h"

#include <optional>

#include "app/records/answers.h"
#include "core/json/json.h"
#include "core/json/members.h"

namespace zv::app {
namespace json = core::json;

namespace {

// Null means the number is not known, while 0 is a real count; with the key always present, a
// reader can tell the two apart.
void optional_i64(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& n) {
  w.key(key);
  if (n) {
    w.int64(*n);
  } else {
    w.null();
  }
}

// Writes one complete object, so it can only be called where an array element or a value is due. A
// process that nobody blocks gets `blocked_by` as `[]`, not null.
void write_process(json::Writer& w, const core::MonitorProcess& p) {
  w.begin_object().member_i64("pid", p.pid);
  json::write_optional_string(w, "user", p.user);
  json::write_optional_string(w, "database", p.database);
  json::write_optional_string(w, "client", p.client);
  json::write_optional_string(w, "application", p.application);
  json::write_optional_string(w, "session_id", p.session_id);
  json::write_optional_string(w, "state", p.state);
  optional_i64(w, "duration_ms", p.duration_ms);
  json::write_optional_string(w, "query", p.query);
  json::write_optional_string(w, "wait", p.wait);
  w.key("blocked_by").begin_array();
  for (std::int64_t pid : p.blocked_by) w.int64(pid);
  w.end_array().member("active", p.active).end_object();
}

}  // namespace

std::string monitor_snapshot_to_json(const core::MonitorSnapshot& s) {
  std::string out;
  // A starting capacity, not a limit: 10 processes reserve 512 + 10 * 256 = 3072 bytes, and longer
  // query texts simply make the string grow.
  out.reserve(512 + s.processes.size() * 256);
  json::Writer w(out);
  // The chain ends on a bare key, so both branches below must supply its value.
  w.begin_object().member("version", std::string_view(s.version)).key("connections");
  if (s.connections) {
    w.begin_object().member_i64("used", s.connections->used).member_i64("max", s.connections->max).end_object();
  } else {
    w.null();
  }
  optional_i64(w, "active_queries", s.active_queries);
  optional_i64(w, "long_running", s.long_running);
  optional_i64(w, "blocked", s.blocked);
  w.key("replication");
  // Two levels of absence: the whole object is null without replication data, whereas an unknown
  // lag or state is null inside an object that still carries role and replicas.
  if (s.replication) {
    const core::Replication& r = *s.replication;
    w.begin_object().member("role", std::string_view(r.role));
    json::write_optional_number(w, "lag_secs", r.lag_secs);
    w.member_i64("replicas", r.replicas);
    json::write_optional_string(w, "state", r.state);
    w.end_object();
  } else {
    w.null();
  }
  w.key("processes").begin_array();
  for (const core::MonitorProcess& p : s.processes) write_process(w, p);
  w.end_array();
  // Called between two members of the open snapshot object, so it has to add a whole entry, key
  // included.
  write_locks_entry(w, s.locks);
  w.key("unavailable").begin_array();
  for (const std::string& note : s.unavailable) w.string(note);
  w.end_array().end_object();
  return out;
}

std::string server_settings_to_json(std::span<const core::ServerSetting> settings) {
  std::string out;
  out.reserve(128 + settings.size() * 160);
  json::Writer w(out);
  w.begin_array();
  for (const core::ServerSetting& s : settings) {
    w.begin_object().member("name", std::string_view(s.name)).member("value", std::string_view(s.value));
    json::write_optional_string(w, "unit", s.unit);
    json::write_optional_string(w, "category", s.category);
    json::write_optional_string(w, "description", s.description);
    w.end_object();
  }
  // An empty span reaches this point with nothing written inside, giving `[]`.
  w.end_array();
  return out;
}

std::string largest_tables_to_json(std::span<const core::LargeTable> tables) {
  std::string out;
  out.reserve(128 + tables.size() * 200);
  json::Writer w(out);
  w.begin_array();
  for (const core::LargeTable& t : tables) {
    // The key is left open for the object reference, which must be written as its value before the
    // sizes follow.
    w.begin_object().key("object");
    core::write_object_ref(w, t.object);
    w.member_i64("total_bytes", t.total_bytes).member_i64("table_bytes", t.table_bytes);
    w.member_i64("index_bytes", t.index_bytes);
    optional_i64(w, "rows", t.rows);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string kill_done_to_json(bool value) {
  // Both answers are fixed texts with nothing to escape, so no writer is needed.
  return value ? R"({"status":"done","value":true})" : R"({"status":"done","value":false})";
}

}  // namespace zv::app

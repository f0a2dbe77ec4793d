/*
 * Reads script and snippet drafts and history queries from JSON, and writes saved scripts,
 * snippets and history pages to it. The readers are in zv::store, where argument-dependent lookup
 * finds them for the store's types; the writers are in zv::app. A record is read into a local
 * first and moved to the caller's object only when the whole read succeeded. Writing rests on one
 * overload per record, which the string functions wrap as a single value, an array or a page.
 */
#include "app/records/workspace.h"

#include <array>

#include "app/records/text.h"

namespace zv::store {
namespace json = core::json;
using json::field;
using json::field_or;

namespace {
// The texts accepted for a status. Output uses store::history_status_name instead, so the two have
// to agree for a status taken from a page to work as a filter in a query.
constexpr std::array<std::string_view, 3> kHistoryStatuses = {"ok", "error", "cancelled"};
}  // namespace

json::Read<void> read_json(const json::Value& v, ScriptDraft& out) {
  ScriptDraft d;
  // Keys read with field_or may be absent and then keep what `d` was built with.
  auto r = json::read_struct(v, "ScriptDraft",
                             {field("id", d.id), field_or("name", d.name), field_or("sql", d.sql),
                              field("connection_id", d.connection_id), field("folder", d.folder),
                              field_or("tags", d.tags), field_or("pinned", d.pinned)});
  if (!r) return r;
  out = std::move(d);
  return {};
}

json::Read<void> read_json(const json::Value& v, SnippetDraft& out) {
  SnippetDraft d;
  auto r = json::read_struct(
      v, "SnippetDraft",
      {field("id", d.id), field("name", d.name), field("prefix", d.prefix), field("body", d.body)});
  if (!r) return r;
  out = std::move(d);
  return {};
}

json::Read<void> read_json(const json::Value& v, HistoryStatus& out) {
  return json::read_enum_into(v, out, kHistoryStatuses);
}

json::Read<void> read_json(const json::Value& v, HistoryQuery& out) {
  HistoryQuery q;
  auto r = json::read_struct(
      v, "HistoryQuery",
      {field("search", q.search), field("connection_id", q.connection_id),
       field("status", q.status), field("from_ms", q.from_ms), field("to_ms", q.to_ms),
       field("before_id", q.before_id), field("limit", q.limit)});
  if (!r) return r;
  out = std::move(q);
  return {};
}

}  // namespace zv::store

namespace zv::app {
namespace json = core::json;

namespace {

void write_opt(json::Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.key(key);
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// `T` is a zv::store record while its write_json is in zv::app, which argument-dependent lookup
// does not search, so the overloads have to be declared above this template. An empty list gives
// [].
template <class T>
std::string array_json(const std::vector<T>& list) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
  return out;
}

template <class T>
std::string one_json(const T& record) {
  std::string out;
  json::Writer w(out);
  write_json(w, record);
  return out;
}

}  // namespace

void write_json(json::Writer& w, const store::SavedScript& s) {
  w.begin_object();
  w.member("id", s.id).member("name", s.name).member("sql", s.sql);
  write_opt(w, "connection_id", s.connection_id);
  w.member_i64("created_at", s.created_at).member_i64("updated_at", s.updated_at);
  write_opt(w, "folder", s.folder);
  write_strings(w, "tags", s.tags);
  w.member("pinned", s.pinned);
  w.end_object();
}

void write_json(json::Writer& w, const store::Snippet& s) {
  w.begin_object();
  w.member("id", s.id).member("name", s.name).member("prefix", s.prefix).member("body", s.body);
  w.member_i64("updated_at", s.updated_at);
  w.end_object();
}

void write_json(json::Writer& w, const store::HistoryEntry& e) {
  w.begin_object();
  w.member_i64("id", e.id);
  write_opt(w, "connection_id", e.connection_id);
  w.member("connection_name", e.connection_name)
      .member("database", e.database)
      .member("sql", e.sql);
  w.member_i64("executed_at", e.executed_at).member_i64("duration_ms", e.duration_ms);
  w.member("status", store::history_status_name(e.status));
  // Null tells an entry without a row count from one that has 0 rows.
  w.key("rows");
  if (e.rows) {
    w.int64(*e.rows);
  } else {
    w.null();
  }
  write_opt(w, "error", e.error);
  w.end_object();
}

std::string to_json(const store::SavedScript& s) { return one_json(s); }
std::string to_json(const store::Snippet& s) { return one_json(s); }

// The page's own object is written directly and its entries go through the HistoryEntry overload;
// `total` comes from the page, not from the number of entries written.
std::string to_json(const store::HistoryPage& page) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("entries").begin_array();
  for (const auto& e : page.entries) write_json(w, e);
  w.end_array();
  w.member_i64("total", page.total);
  w.end_object();
  return out;
}

std::string scripts_to_json(const std::vector<store::SavedScript>& scripts) {
  return array_json(scripts);
}
std::string snippets_to_json(const std::vector<store::Snippet>& snippets) {
  return array_json(snippets);
}

}  // namespace zv::app

#include "app/records/compare.h"

#include <array>

#include "app/records/text.h"

namespace zv::app {
namespace json = core::json;
using json::field;
using json::field_or;
using json::Read;
using json::Value;

namespace {

template <class Out, class T>
Read<void> finish(Read<void> r, Out& out, T&& value) {
  if (!r) return r;
  out = std::forward<T>(value);
  return {};
}

constexpr std::array<std::string_view, 3> kKeySources = {"primary", "unique", "chosen"};

}  // namespace

Read<void> read_json(const Value& v, CompareTable& out) {
  CompareTable t;
  auto r =
      json::read_struct(v, "CompareTable",
                        {field("connection_id", t.connection_id), field("database", t.database),
                         field("schema", t.schema), field("table", t.table)});
  return finish(std::move(r), out, std::move(t));
}

Read<void> read_json(const Value& v, DiffSide& out) {
  DiffSide s;
  auto r = json::read_struct(v, "DiffSide",
                             {field("connection_id", s.connection_id),
                              field("database", s.database), field("schema", s.schema)});
  return finish(std::move(r), out, std::move(s));
}

Read<void> read_json(const Value& v, DataCompareOptions& out) {
  DataCompareOptions o;
  auto r = json::read_struct(
      v, "DataCompareOptions",
      {field_or("key_columns", o.key_columns), field_or("columns", o.columns),
       field_or("rows", o.rows), field_or("ignore_whitespace", o.ignore_whitespace),
       field_or("ignore_case", o.ignore_case), field_or("max_examples", o.max_examples),
       field_or("float_tolerance", o.float_tolerance)});
  return finish(std::move(r), out, std::move(o));
}

Read<void> read_json(const Value& v, SyncKinds& out) {
  SyncKinds k;
  auto r = json::read_struct(
      v, "SyncKinds",
      {field("insert", k.insert), field("update", k.update), field("delete", k.del)});
  return finish(std::move(r), out, k);
}

std::string_view key_source_name(KeySource k) { return kKeySources[static_cast<std::size_t>(k)]; }

void write_json(json::Writer& w, const ComparePlan& plan) {
  w.begin_object();
  w.key("columns").begin_array();
  for (const auto& c : plan.columns) {
    w.begin_object();
    w.member("name", c.name)
        .member("target_name", c.target_name)
        .member("source_type", c.source_type)
        .member("target_type", c.target_type)
        .member("key", c.key)
        .member("compared", c.compared)
        .member("type_mismatch", c.type_mismatch)
        .member("synced", c.synced);
    w.end_object();
  }
  w.end_array();
  w.member("key_source", key_source_name(plan.key_source));
  write_strings(w, "only_in_source", plan.only_in_source);
  write_strings(w, "only_in_target", plan.only_in_target);
  w.end_object();
}

std::string to_json(const ComparePlan& plan) {
  std::string out;
  json::Writer w(out);
  write_json(w, plan);
  return out;
}

}  // namespace zv::app

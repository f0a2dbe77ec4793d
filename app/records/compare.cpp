/*
 * Reads the records of data compares and schema diffs from JSON. Each reader fills a fresh local
 * record through read_struct and passes it to finish, which replaces the caller's record only on
 * success.
 */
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

// An error is returned before `out` is touched, so a failed read leaves the caller's old value
// whole.
template <class Out, class T>
Read<void> finish(Read<void> r, Out& out, T&& value) {
  if (!r) return r;
  out = std::forward<T>(value);
  return {};
}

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
  // field_or leaves the member's default when its key is absent: `{}` gives max_examples 1000. The
  // order of this list also matters, because the array form is read by position.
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
  // Plain field makes each flag required; leaving one out is an error and does not count as false.
  auto r = json::read_struct(
      v, "SyncKinds",
      {field("insert", k.insert), field("update", k.update), field("delete", k.del)});
  return finish(std::move(r), out, k);
}


}  // namespace zv::app

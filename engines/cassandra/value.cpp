/*
 * Builds column types and values through small factories and maps between the two kind
 * enumerations, NativeType and CqlValue::Kind. The factories set the kind and its payload and
 * leave other members at their defaults; they check nothing, so a caller must pass a kind that
 * fits the payload. One constant table backs the three lookups at the end: two index it by
 * NativeType, one searches it by value kind.
 */
#include "engines/cassandra/value.h"

#include <utility>

namespace zv::engines::cassandra {

CqlType CqlType::list(CqlType e, bool frozen) {
  CqlType t;
  t.kind = Kind::list;
  t.frozen = frozen;
  t.params.push_back(std::move(e));
  return t;
}

CqlType CqlType::set(CqlType e, bool frozen) {
  // Shares the one-element layout of list, so only the kind has to change afterwards; vector does
  // the same and adds its dimension.
  CqlType t = list(std::move(e), frozen);
  t.kind = Kind::set;
  return t;
}

CqlType CqlType::map(CqlType k, CqlType v, bool frozen) {
  CqlType t;
  t.kind = Kind::map;
  t.frozen = frozen;
  t.params.push_back(std::move(k));
  t.params.push_back(std::move(v));
  return t;
}

CqlType CqlType::vector(CqlType e, std::uint16_t n) {
  CqlType t = list(std::move(e));
  t.kind = Kind::vector;
  t.dimension = n;
  return t;
}

CqlType CqlType::tuple(std::vector<CqlType> elements) {
  CqlType t;
  t.kind = Kind::tuple;
  t.params = std::move(elements);
  return t;
}

CqlValue CqlValue::text(std::string s) { return of_bytes(Kind::text, std::move(s)); }

CqlValue CqlValue::integer(Kind k, std::int64_t v) {
  CqlValue r;
  r.kind = k;
  r.i = v;
  return r;
}

CqlValue CqlValue::floating(Kind k, double v) {
  CqlValue r;
  r.kind = k;
  r.d = v;
  return r;
}

CqlValue CqlValue::of_bytes(Kind k, std::string b) {
  CqlValue r;
  r.kind = k;
  r.bytes = std::move(b);
  return r;
}

namespace {
struct NativeRow {
  NativeType type;
  CqlValue::Kind kind;
  std::string_view name;
};
// Row order must match the declaration order of NativeType, because value_kind_of and
// native_type_name use the enumerator as the index. For instance NativeType::blob is 2 and its row
// is the third. A row inserted or moved on one side alone would give wrong kinds and names without
// any error.
constexpr NativeRow kNatives[] = {
    {NativeType::ascii, CqlValue::Kind::ascii, "ascii"},
    {NativeType::boolean, CqlValue::Kind::boolean, "boolean"},
    {NativeType::blob, CqlValue::Kind::blob, "blob"},
    {NativeType::counter, CqlValue::Kind::counter, "counter"},
    {NativeType::date, CqlValue::Kind::date, "date"},
    {NativeType::decimal, CqlValue::Kind::decimal, "decimal"},
    {NativeType::double_, CqlValue::Kind::double_, "double"},
    {NativeType::duration, CqlValue::Kind::duration, "duration"},
    {NativeType::float_, CqlValue::Kind::float_, "float"},
    {NativeType::int_, CqlValue::Kind::int_, "int"},
    {NativeType::bigint, CqlValue::Kind::bigint, "bigint"},
    {NativeType::text, CqlValue::Kind::text, "text"},
    {NativeType::timestamp, CqlValue::Kind::timestamp, "timestamp"},
    {NativeType::inet, CqlValue::Kind::inet, "inet"},
    {NativeType::smallint, CqlValue::Kind::smallint, "smallint"},
    {NativeType::tinyint, CqlValue::Kind::tinyint, "tinyint"},
    {NativeType::time, CqlValue::Kind::time, "time"},
    {NativeType::timeuuid, CqlValue::Kind::timeuuid, "timeuuid"},
    {NativeType::uuid, CqlValue::Kind::uuid, "uuid"},
    {NativeType::varint, CqlValue::Kind::varint, "varint"},
};
}  // namespace

// Searches instead of indexing because CqlValue::Kind has another order, plus kinds with no row,
// which end in nullopt.
std::optional<NativeType> native_of(CqlValue::Kind kind) {
  for (const auto& r : kNatives) {
    if (r.kind == kind) return r.type;
  }
  return std::nullopt;
}

CqlValue::Kind value_kind_of(NativeType type) {
  return kNatives[static_cast<std::size_t>(type)].kind;
}

std::string_view native_type_name(NativeType type) {
  return kNatives[static_cast<std::size_t>(type)].name;
}

}  // namespace zv::engines::cassandra

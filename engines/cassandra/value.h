#pragma once

// The CQL value and column type models shared by the wire codec, the value
// conversions and the parameter reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::engines::cassandra {

/// The twenty native types, in the order of their names in CQL.
enum class NativeType : std::uint8_t {
  ascii,
  boolean,
  blob,
  counter,
  date,
  decimal,
  double_,
  duration,
  float_,
  int_,
  bigint,
  text,
  timestamp,
  inet,
  smallint,
  tinyint,
  time,
  timeuuid,
  uuid,
  varint,
};

/// A column type of a result column or a bind marker.
struct CqlType {
  enum class Kind : std::uint8_t { native, list, set, map, vector, udt, tuple };
  Kind kind = Kind::native;
  NativeType native = NativeType::text;
  bool frozen = false;
  /// list, set, vector: the element; map: key then value; tuple: the
  /// elements; udt: the field types in declared order.
  std::vector<CqlType> params;
  /// udt only: the field names, one per entry of `params`.
  std::vector<std::string> field_names;
  std::string keyspace;         // udt
  std::string name;             // udt
  std::uint16_t dimension = 0;  // vector

  static CqlType of(NativeType n) { return CqlType{Kind::native, n, false, {}, {}, {}, {}, 0}; }
  static CqlType list(CqlType e, bool frozen = false);
  static CqlType set(CqlType e, bool frozen = false);
  static CqlType map(CqlType k, CqlType v, bool frozen = false);
  static CqlType vector(CqlType e, std::uint16_t n);
  static CqlType tuple(std::vector<CqlType> elements);

  bool is_native() const { return kind == Kind::native; }
  bool operator==(const CqlType&) const = default;
};

/// One value as the server sends it. A flat record: `kind` says which
/// members hold the payload.
struct CqlValue {
  enum class Kind : std::uint8_t {
    ascii,
    text,
    boolean,
    blob,
    counter,
    bigint,
    int_,
    smallint,
    tinyint,
    varint,
    decimal,
    double_,
    float_,
    date,
    time,
    timestamp,
    duration,
    inet,
    uuid,
    timeuuid,
    empty,
    list,
    set,
    map,
    tuple,
    udt,
    vector,
  };
  Kind kind = Kind::empty;
  /// ascii/text: the string; blob: the bytes; varint and decimal: the
  /// big-endian two's-complement integer; inet: 4 or 16 address bytes;
  /// uuid/timeuuid: 16 bytes.
  std::string bytes;
  /// Integers, counter, time (ns), timestamp (ms), date (the unsigned day
  /// number), decimal (the scale), duration (nanoseconds).
  std::int64_t i = 0;
  /// double; float is kept widened (exact) and narrowed again on the wire.
  double d = 0;
  bool b = false;
  std::int32_t months = 0;  // duration
  std::int32_t days = 0;    // duration
  /// list, set, vector: the elements; tuple and udt: one per element or
  /// field (none for null); map: key, value, key, value, ...
  std::vector<std::optional<CqlValue>> items;
  /// udt only.
  std::vector<std::string> field_names;
  std::string keyspace;
  std::string type_name;

  static CqlValue text(std::string s);
  static CqlValue integer(Kind k, std::int64_t v);
  static CqlValue floating(Kind k, double v);
  static CqlValue of_bytes(Kind k, std::string b);

  bool operator==(const CqlValue&) const = default;
};

/// The native type a value kind belongs to; nullopt for empty and the
/// composite kinds.
std::optional<NativeType> native_of(CqlValue::Kind kind);

/// The value kind that holds a native type's values.
CqlValue::Kind value_kind_of(NativeType type);

/// The CQL name of a native type ("int", "double", ...).
std::string_view native_type_name(NativeType type);

}  // namespace zv::engines::cassandra

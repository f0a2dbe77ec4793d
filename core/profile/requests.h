#pragma once

// Readers of the records the front end sends inside command arguments that
// core/adapter.h, core/document.h and core/requests.h do not read yet: document
// pages, key scans and edits, CSV import options and constraint kinds. Each
// reads a parsed JSON value (`read_json`, or `read_from_value<T>` in
// conn_config.h for an argument value as the command layer parsed it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::core {

/// The table of an index or a trigger that names its parent; nullopt for
/// every other reference.
std::optional<ObjectRef> parent_table(const ObjectRef& ref);

enum class KeyType : std::uint8_t { string, hash, list, set, zset, stream, other };

struct ScanRequest {
  std::uint32_t database = 0;
  std::string pattern;
  std::optional<KeyType> key_type;
  std::optional<std::string> cursor;
  std::uint32_t count = 0;

  bool operator==(const ScanRequest&) const = default;
};

struct KeyRef {
  std::uint32_t database = 0;
  RString key;

  bool operator==(const KeyRef&) const = default;
};

/// One change to one key. `op` selects the variant; only that variant's
/// members are meaningful.
struct KeyEdit {
  enum class Op : std::uint8_t {
    set_string, hash_set, hash_delete, list_set, list_push, list_remove, set_add, set_remove,
    zset_add, zset_remove, stream_add, stream_delete, expire, rename, del,
  };
  Op op = Op::del;
  RString value;     // set_string, hash_set, list_set, list_push
  RString field;     // hash_set, hash_delete
  std::int64_t index = 0;  // list_set, list_remove
  RString expected;  // list_set, list_remove
  bool head = false;  // list_push
  RString member;    // set_add, set_remove, zset_add, zset_remove
  std::string score;  // zset_add
  std::vector<std::pair<RString, RString>> fields;  // stream_add
  std::string id;    // stream_delete
  std::optional<std::int64_t> ttl_ms;  // expire
  RString new_key;   // rename

  bool operator==(const KeyEdit&) const = default;
};

enum class TextEncoding : std::uint8_t { utf8, utf8_bom, utf16le, windows1252, latin1 };
std::string_view text_encoding_name(TextEncoding e);

struct CsvOptions {
  std::string delimiter = ",";
  std::string quote = "\"";
  bool has_header = true;
  bool empty_as_null = false;
  std::string null_text;
  TextEncoding encoding = TextEncoding::utf8;

  bool operator==(const CsvOptions&) const = default;
};


json::Read<void> read_json(const json::Value& v, KeyType& out);
json::Read<void> read_json(const json::Value& v, FindRequest& out);
json::Read<void> read_json(const json::Value& v, ScanRequest& out);
json::Read<void> read_json(const json::Value& v, KeyRef& out);
json::Read<void> read_json(const json::Value& v, KeyEdit& out);
json::Read<void> read_json(const json::Value& v, TextEncoding& out);
json::Read<void> read_json(const json::Value& v, CsvOptions& out);
json::Read<void> read_json(const json::Value& v, ConstraintKind& out);

}  // namespace zv::core

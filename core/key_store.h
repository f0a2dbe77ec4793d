#pragma once

// The key browser of a session (the Redis family): the records that cross
// the `KeyStore` interface and the interface itself. The engine does all
// server work; the key commands add the lookup, the gate and the JSON shapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/requests.h"
#include "core/result.h"

namespace zv::core {

/// A hash field or stream entry field with its value.
using FieldValue = std::pair<RString, RString>;

/// One key of a scan page.
struct KeyEntry {
  RString key;
  KeyType key_type = KeyType::string;
  /// The server's own name of the type (a module's name for "other").
  std::string type_name;
  /// Remaining time to live; nullopt when the key has no expiry.
  std::optional<std::int64_t> ttl_ms;
  bool operator==(const KeyEntry&) const = default;
};

struct KeyScanPage {
  std::vector<KeyEntry> keys;
  /// Send back for the next page; nullopt once the scan reached its end.
  std::optional<std::string> cursor;
  std::uint64_t duration_ms = 0;
};

struct KeyDetails {
  RString key;
  KeyType key_type = KeyType::string;
  std::string type_name;
  std::optional<std::int64_t> ttl_ms;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> encoding;
  /// The size of the whole value; nullopt where the type has none.
  std::optional<std::uint64_t> length;
};

struct ListItem {
  std::int64_t index = 0;
  RString value;
  bool operator==(const ListItem&) const = default;
};

struct ZsetMember {
  RString member;
  /// As the server wrote it.
  std::string score;
  bool operator==(const ZsetMember&) const = default;
};

struct StreamEntry {
  std::string id;
  std::vector<FieldValue> fields;
  bool operator==(const StreamEntry&) const = default;
};

// The seven shapes of a value page (named inside KeyValue).
struct StringValue {
  RString value;
  /// Only the beginning of the value is in `value`.
  bool truncated = false;
};
struct HashValue {
  std::vector<FieldValue> entries;
};
struct ListValue {
  std::vector<ListItem> items;
};
struct SetValue {
  std::vector<RString> members;
};
struct ZsetValue {
  std::vector<ZsetMember> members;
};
struct StreamValue {
  std::vector<StreamEntry> entries;
};
struct OtherValue {
  /// The value as text when the store can read one (a JSON document).
  std::optional<std::string> text;
};

/// One page of a value, in one of seven shapes; the shape matches the key's
/// type, in the order of KeyType.
struct KeyValue {
  using String = StringValue;
  using Hash = HashValue;
  using List = ListValue;
  using Set = SetValue;
  using Zset = ZsetValue;
  using Stream = StreamValue;
  using Other = OtherValue;
  std::variant<String, Hash, List, Set, Zset, Stream, Other> v;

  KeyType type() const { return static_cast<KeyType>(v.index()); }
};

struct KeyValuePage {
  KeyDetails details;
  KeyValue value;
  /// The cursor of the following page; nullopt on the last one.
  std::optional<std::string> next;
  std::uint64_t duration_ms = 0;
};

/// The reply to one console command. A server error reply is a reply, not a
/// failure: `error` is set and `text` begins "(error) ".
struct ConsoleReply {
  std::string text;
  /// The database the connection is on after the command.
  std::uint32_t database = 0;
  bool error = false;
  std::uint64_t duration_ms = 0;
};

/// The key browser of one session; alive as long as the session and shared
/// by concurrent commands, each engine ordering its own server calls.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  /// Constant for the session.
  virtual KeyspaceInfo profile() const = 0;
  /// One step of an incremental scan; the cursor is the store's own.
  virtual Result<KeyScanPage> scan(const ScanRequest& request) = 0;
  /// The number of keys in one database.
  virtual Result<std::uint64_t> count(std::uint32_t database) = 0;
  /// A key's details and one page of its value; "The key no longer exists.
  /// Reload." when it is gone.
  virtual Result<KeyValuePage> value(const ValueRequest& request) = 0;
  /// Performs one edit; the engine refuses writes on a read-only connection
  /// itself, behind the command layer's gate.
  virtual Status write(const KeyWrite& write) = 0;
  /// Runs one command line, stopped with kind timeout after `timeout_secs`.
  virtual Result<ConsoleReply> console(std::string_view command, std::uint32_t timeout_secs) = 0;
  /// The selected keys as rows, batch by batch (`export` is a keyword).
  virtual Status export_keys(const ScanRequest& request, RowSink& sink) = 0;
};

}  // namespace zv::core

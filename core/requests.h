#pragma once

// The records the front end sends for grid pages, row edits, schema changes,
// account changes, key browsing and imports, with their JSON readers. Each
// reader fails as a whole and leaves its output untouched.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapter.h"
#include "core/document.h"
#include "core/json/json.h"

namespace zv::core {

// --- Table requests and row edits ------------------------------------------

/// One column with a value as text; nullopt is SQL NULL.
struct ColumnValue {
  std::string column;
  std::optional<std::string> value;
  bool operator==(const ColumnValue&) const = default;
};

struct ColumnSearch {
  std::string column;
  /// Case-insensitive; empty means no search on this column.
  std::string contains;
  bool operator==(const ColumnSearch&) const = default;
};

enum class FilterOp : std::uint8_t {
  eq, ne, gt, gte, lt, lte, contains, not_contains, starts_with, ends_with, in, is_null, is_not_null,
};
std::span<const std::string_view> filter_op_names();

struct FilterCondition {
  std::string column;
  FilterOp op = FilterOp::eq;
  /// For `in` a comma-separated list; unused (but sent) for the null tests.
  std::string value;
  bool operator==(const FilterCondition&) const = default;
};

/// The rows a page, count or compare covers; all parts joined by AND.
struct RowFilter {
  std::optional<std::string> filter;
  std::vector<ColumnValue> matches;
  std::vector<ColumnSearch> searches;
  std::vector<FilterCondition> conditions;
  /// Joins the conditions with OR instead of AND.
  bool match_any = false;
  bool operator==(const RowFilter&) const = default;
};

struct SortSpec {
  std::string column;
  bool descending = false;
  bool operator==(const SortSpec&) const = default;
};

struct TablePageRequest {
  ObjectRef object;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  std::optional<SortSpec> sort;
  /// Read from the request's own top-level keys.
  RowFilter filter;
  bool operator==(const TablePageRequest&) const = default;
};

struct RowChange {
  struct Insert {
    std::vector<ColumnValue> values;
    bool operator==(const Insert&) const = default;
  };
  struct Update {
    std::vector<ColumnValue> key;
    std::vector<ColumnValue> values;
    /// Column values as they were read (JSON "original", optional): the row
    /// must still hold them, so that a change made since the read is not
    /// overwritten.
    std::vector<ColumnValue> original = {};
    bool operator==(const Update&) const = default;
  };
  struct Delete {
    std::vector<ColumnValue> key;
    /// As for an update: the delete takes only the row that was read.
    std::vector<ColumnValue> original = {};
    bool operator==(const Delete&) const = default;
  };
  std::variant<Insert, Update, Delete> v;
  bool operator==(const RowChange&) const = default;
};

struct DefaultChange {
  struct Set {
    std::string expression;
    bool operator==(const Set&) const = default;
  };
  struct Drop {
    bool operator==(const Drop&) const = default;
  };
  std::variant<Set, Drop> v;
  bool operator==(const DefaultChange&) const = default;
};

json::Read<void> read_json(const json::Value& v, ColumnValue& out);
json::Read<void> read_json(const json::Value& v, ColumnSearch& out);
json::Read<void> read_json(const json::Value& v, FilterCondition& out);
/// Every key optional; a list given as null is refused.
json::Read<void> read_json(const json::Value& v, RowFilter& out);
json::Read<void> read_json(const json::Value& v, SortSpec& out);
/// An object only; the filter's keys stand beside `object`, `offset`, `limit`, `sort`.
json::Read<void> read_json(const json::Value& v, TablePageRequest& out);
/// Tagged by `op` ("insert", "update", "delete").
json::Read<void> read_json(const json::Value& v, RowChange& out);
/// Tagged by `action` ("set", "drop", or the index 0 or 1).
json::Read<void> read_json(const json::Value& v, DefaultChange& out);

// --- Schema changes --------------------------------------------------------

struct ColumnDef {
  std::string name;
  std::string data_type;
  bool nullable = true;
  /// Absent, null or blank: no default.
  std::optional<std::string> default_value;  // JSON key `default`
  bool identity = false;
  bool operator==(const ColumnDef&) const = default;
};

struct IndexColumn {
  std::string name;
  bool descending = false;
  bool operator==(const IndexColumn&) const = default;
};

struct SchemaChange {
  struct CreateTable {
    ObjectRef table;
    std::vector<ColumnDef> columns;
    std::vector<std::string> primary_key;
    bool operator==(const CreateTable&) const = default;
  };
  struct DropTable {
    ObjectRef table;
    bool cascade = false;
    bool operator==(const DropTable&) const = default;
  };
  struct RenameTable {
    ObjectRef table;
    std::string new_name;
    bool operator==(const RenameTable&) const = default;
  };
  struct AddColumn {
    ObjectRef table;
    ColumnDef column;
    bool operator==(const AddColumn&) const = default;
  };
  struct DropColumn {
    ObjectRef table;
    std::string column;
    bool operator==(const DropColumn&) const = default;
  };
  struct RenameColumn {
    ObjectRef table;
    std::string column;
    std::string new_name;
    bool operator==(const RenameColumn&) const = default;
  };
  struct AlterColumn {
    ObjectRef table;
    std::string column;
    std::optional<std::string> data_type;
    std::optional<bool> nullable;
    std::optional<DefaultChange> default_change;  // JSON key `default`
    bool operator==(const AlterColumn&) const = default;
  };
  struct CreateIndex {
    ObjectRef table;
    std::string name;
    std::vector<IndexColumn> columns;
    bool unique = false;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropIndex {
    ObjectRef table;
    std::string name;
    bool operator==(const DropIndex&) const = default;
  };
  struct AddForeignKey {
    ObjectRef table;
    std::string name;
    std::vector<std::string> columns;
    ObjectRef target;
    std::vector<std::string> target_columns;
    std::optional<std::string> on_delete;
    std::optional<std::string> on_update;
    bool operator==(const AddForeignKey&) const = default;
  };
  struct AddUnique {
    ObjectRef table;
    std::string name;
    std::vector<std::string> columns;
    bool operator==(const AddUnique&) const = default;
  };
  struct AddCheck {
    ObjectRef table;
    std::string name;
    std::string expression;
    bool operator==(const AddCheck&) const = default;
  };
  struct DropConstraint {
    ObjectRef table;
    std::string name;
    ConstraintKind kind = ConstraintKind::primary_key;
    bool operator==(const DropConstraint&) const = default;
  };
  struct TruncateTable {
    ObjectRef table;
    bool restart_identity = false;
    bool cascade = false;
    bool disable_foreign_keys = false;
    bool operator==(const TruncateTable&) const = default;
  };
  struct EmptyTable {
    ObjectRef table;
    bool operator==(const EmptyTable&) const = default;
  };
  struct DuplicateTable {
    ObjectRef table;
    std::string new_name;
    bool with_data = false;
    bool operator==(const DuplicateTable&) const = default;
  };

  std::variant<CreateTable, DropTable, RenameTable, AddColumn, DropColumn, RenameColumn,
               AlterColumn, CreateIndex, DropIndex, AddForeignKey, AddUnique, AddCheck,
               DropConstraint, TruncateTable, EmptyTable, DuplicateTable>
      v;

  /// The table the change applies to, whatever the variant.
  const ObjectRef& table() const;
  bool operator==(const SchemaChange&) const = default;
};

json::Read<void> read_json(const json::Value& v, ColumnDef& out);
json::Read<void> read_json(const json::Value& v, IndexColumn& out);
/// A constraint kind by name, or an object of one entry whose key is the name
/// and whose value is null or an empty object.
json::Read<void> read_json(const json::Value& v, ConstraintKind& out);
/// Tagged by `op`, one of the sixteen snake_case tags.
json::Read<void> read_json(const json::Value& v, SchemaChange& out);

// --- Account changes -------------------------------------------------------

enum class AccountFlag : std::uint8_t { login, superuser, createdb, createrole, inherit, replication, bypassrls };
std::span<const std::string_view> account_flag_names();

struct FlagSetting {
  AccountFlag flag = AccountFlag::login;
  bool on = false;
  bool operator==(const FlagSetting&) const = default;
};

/// 0 means unlimited.
struct ResourceLimits {
  std::int64_t max_queries_per_hour = 0;
  std::int64_t max_updates_per_hour = 0;
  std::int64_t max_connections_per_hour = 0;
  std::int64_t max_user_connections = 0;
  bool operator==(const ResourceLimits&) const = default;
};

/// Every optional field null leaves that setting unchanged.
struct AccountAttributes {
  std::vector<FlagSetting> flags;
  /// -1: no limit.
  std::optional<std::int64_t> connection_limit;
  std::optional<std::string> valid_until;
  std::optional<bool> locked;
  bool expire_password = false;
  std::optional<ResourceLimits> limits;
  bool operator==(const AccountAttributes&) const = default;
};

struct GrantTarget {
  struct Server {
    bool operator==(const Server&) const = default;
  };
  struct Database {
    std::string database;
    bool operator==(const Database&) const = default;
  };
  struct Schema {
    std::string database;
    std::string schema;
    bool operator==(const Schema&) const = default;
  };
  /// Every table in the schema.
  struct SchemaTables {
    std::string database;
    std::string schema;
    bool operator==(const SchemaTables&) const = default;
  };
  struct Table {
    std::string database;
    std::optional<std::string> schema;
    std::string table;
    bool operator==(const Table&) const = default;
  };
  std::variant<Server, Database, Schema, SchemaTables, Table> v;
  bool operator==(const GrantTarget&) const = default;
};

struct UserChange {
  struct Create {
    AccountRef account;
    // No default member initializers in the first alternative: the variant
    // judges it while UserChange is still incomplete. Value-initialise it.
    bool role;
    /// Clear text as typed; never shown, masked in errors.
    std::optional<std::string> password;
    AccountAttributes attributes;
    std::vector<AccountRef> member_of;
    bool operator==(const Create&) const = default;
  };
  struct Alter {
    AccountRef account;
    AccountAttributes attributes;
    bool operator==(const Alter&) const = default;
  };
  struct SetPassword {
    AccountRef account;
    std::optional<std::string> password;
    bool operator==(const SetPassword&) const = default;
  };
  struct Rename {
    AccountRef account;
    std::string new_name;
    bool operator==(const Rename&) const = default;
  };
  struct Drop {
    AccountRef account;
    bool role = false;
    std::optional<std::string> reassign_to;
    bool drop_owned = false;
    std::optional<std::string> database;
    bool operator==(const Drop&) const = default;
  };
  struct Grant {
    AccountRef account;
    GrantTarget target;
    std::vector<std::string> privileges;
    bool grant_option = false;
    bool operator==(const Grant&) const = default;
  };
  struct Revoke {
    AccountRef account;
    GrantTarget target;
    std::vector<std::string> privileges;
    bool grant_option_only = false;
    bool operator==(const Revoke&) const = default;
  };
  struct GrantRole {
    AccountRef account;
    AccountRef role;
    bool admin_option = false;
    bool operator==(const GrantRole&) const = default;
  };
  struct RevokeRole {
    AccountRef account;
    AccountRef role;
    bool operator==(const RevokeRole&) const = default;
  };

  std::variant<Create, Alter, SetPassword, Rename, Drop, Grant, Revoke, GrantRole, RevokeRole> v;

  /// The account the change is about, whatever the variant.
  const AccountRef& account() const;
  bool operator==(const UserChange&) const = default;
};

json::Read<void> read_json(const json::Value& v, AccountRef& out);
json::Read<void> read_json(const json::Value& v, FlagSetting& out);
json::Read<void> read_json(const json::Value& v, ResourceLimits& out);
json::Read<void> read_json(const json::Value& v, AccountAttributes& out);
/// Tagged by `level`.
json::Read<void> read_json(const json::Value& v, GrantTarget& out);
/// Tagged by `op`.
json::Read<void> read_json(const json::Value& v, UserChange& out);

/// The database the change's statements run in: a drop's `database`, the
/// target's database for a grant or revoke at the schema, schema_tables or
/// table level; otherwise empty (the session's current one). Never fails.
std::string user_change_database(const UserChange& change);

// --- Key browser and import options ----------------------------------------

enum class KeyType : std::uint8_t { string, hash, list, set, zset, stream, other };
std::string_view key_type_name(KeyType t);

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
    set_string,
    hash_set,
    hash_delete,
    list_set,
    list_push,
    list_remove,
    set_add,
    set_remove,
    zset_add,
    zset_remove,
    stream_add,
    stream_delete,
    expire,
    rename,
    del,
  };
  Op op = Op::del;
  RString value;                                    // set_string, hash_set, list_set, list_push
  RString field;                                    // hash_set, hash_delete
  std::int64_t index = 0;                           // list_set, list_remove
  RString expected;                                 // list_set, list_remove
  bool head = false;                                // list_push
  RString member;                                   // set_add, set_remove, zset_add, zset_remove
  std::string score;                                // zset_add
  std::vector<std::pair<RString, RString>> fields;  // stream_add
  std::string id;                                   // stream_delete
  std::optional<std::int64_t> ttl_ms;               // expire
  RString new_key;                                  // rename

  bool operator==(const KeyEdit&) const = default;
};

/// One page of a key's value.
struct ValueRequest {
  KeyRef key;
  /// Where to continue inside a long value; nullopt starts at its beginning.
  std::optional<std::string> cursor;
  std::uint32_t count = 0;
  bool operator==(const ValueRequest&) const = default;
};

struct KeyWrite {
  KeyRef key;
  KeyEdit edit;
  /// The key is new: the change creates it.
  bool create = false;
  bool operator==(const KeyWrite&) const = default;
};

/// What the key browser of a connected server offers.
struct KeyspaceInfo {
  std::uint32_t databases = 0;
  /// The server reports the memory used by a key.
  bool memory_usage = false;
  bool operator==(const KeyspaceInfo&) const = default;
};

/// One change to a document, tagged by `op`.
struct DocumentChange {
  struct Insert {
    std::string text;
    bool operator==(const Insert&) const = default;
  };
  struct Replace {
    std::string key;
    std::string text;
    bool operator==(const Replace&) const = default;
  };
  struct Delete {
    std::string key;
    /// The document's display label, for the confirmation.
    std::string label;
    bool operator==(const Delete&) const = default;
  };
  std::variant<Insert, Replace, Delete> v;
  bool operator==(const DocumentChange&) const = default;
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
json::Read<void> read_json(const json::Value& v, ScanRequest& out);
json::Read<void> read_json(const json::Value& v, KeyRef& out);
/// Tagged by `op`, or an array whose first item is the tag.
json::Read<void> read_json(const json::Value& v, KeyEdit& out);
json::Read<void> read_json(const json::Value& v, TextEncoding& out);
json::Read<void> read_json(const json::Value& v, CsvOptions& out);
json::Read<void> read_json(const json::Value& v, ValueRequest& out);
/// `create` may be absent (false) but not null.
json::Read<void> read_json(const json::Value& v, KeyWrite& out);
/// Tagged by `op` ("insert", "replace", "delete"), or an array whose first item is the tag.
json::Read<void> read_json(const json::Value& v, DocumentChange& out);

}  // namespace zv::core

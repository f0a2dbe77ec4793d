/*
 * Turns parsed JSON values into the typed records for table, schema, account, key and document
 * requests. Each read_json overload fills a local record and assigns it to the caller's object
 * after the read has succeeded, so a failed read returns the error and leaves the target as it
 * was. Plain records list their fields as specs for a struct reader. Tagged records first resolve
 * a name to its position in a constant table, then switch on that position to pick the variant and
 * its fields. This makes the order of the name tables, the case numbers and the enumerators one
 * shared contract. Two small lookups at the enumerators' names and at a change's database complete
 * the set.
 */
#include "core/requests.h"

#include <array>

#include <fmt/format.h>

#include "core/json/read.h"
#include "core/profile/record.h"

namespace zv::core {
namespace {

using json::custom_field;
using json::field;
using json::field_or;
using json::FieldSpec;
using json::Presence;
using json::Read;
using json::Value;

constexpr std::array<std::string_view, 13> kFilterOps = {
    "eq",       "ne",          "gt",        "gte", "lt",      "lte",        "contains",
    "not_contains", "starts_with", "ends_with", "in",  "is_null", "is_not_null",
};
// The position of a name is the tag that the RowChange reader switches on: insert is 0, update is
// 1, and its default branch takes delete.
constexpr std::array<std::string_view, 3> kRowChangeOps = {"insert", "update", "delete"};
constexpr std::array<std::string_view, 2> kDefaultActions = {"set", "drop"};
// Positions are the case numbers in the SchemaChange reader, from create_table at 0 to
// duplicate_table at 15. A name inserted in the middle shifts every later one onto the wrong
// variant, so a new name belongs at the end together with a new case.
constexpr std::array<std::string_view, 16> kSchemaOps = {
    "create_table",    "drop_table", "rename_table",   "add_column",     "drop_column",
    "rename_column",   "alter_column", "create_index", "drop_index",     "add_foreign_key",
    "add_unique",      "add_check",  "drop_constraint", "truncate_table", "empty_table",
    "duplicate_table",
};
// read_unit_enum casts the position straight to the type of FlagSetting's flag, so this order has
// to match that enumeration; createdb, for example, becomes the value 2.
constexpr std::array<std::string_view, 7> kAccountFlags = {
    "login", "superuser", "createdb", "createrole", "inherit", "replication", "bypassrls",
};
// GrantTarget also accepts the level as a number, so the order here is part of the accepted input
// and not just an internal detail: level 1 means database.
constexpr std::array<std::string_view, 5> kGrantLevels = {"server", "database", "schema",
                                                          "schema_tables", "table"};
// Positions are the case numbers in the UserChange reader; revoke_role, at 8, is handled by its
// default branch.
constexpr std::array<std::string_view, 9> kUserOps = {
    "create", "alter", "set_password", "rename", "drop", "grant", "revoke", "grant_role",
    "revoke_role",
};

// The members of a tagged record are its object's keys, the tag set aside.
json::StructOptions variant_options(std::string_view tag) {
  json::StructOptions o;
  // TaggedBody turns the array form into a separate value before reading it, so these options are
  // used with objects alone.
  o.allow_array = false;
  o.skip_key = tag;
  return o;
}

// For a record whose keys share one object with another record's keys. Such a mix has no single
// positional order, so the array form is turned off.
json::StructOptions object_only() {
  json::StructOptions o;
  o.allow_array = false;
  return o;
}

// Stores `value` into `out` only when the read succeeded.
template <class Out, class T>
Read<void> finish(Read<void> r, Out& out, T&& value) {
  // Callers write the read and std::move of the same local in one argument list. That works
  // because std::move only casts to a reference: the read has finished by the time this body runs,
  // and the actual move happens in the assignment below.
  if (!r) return r;
  out = std::forward<T>(value);
  return {};
}

// The spec's lambda keeps a reference to `out` and a view of `names`, so both must still exist
// when the spec is read. Callers pass members of a local record that lives through the read.
template <class E>
FieldSpec enum_field(std::string_view key, E& out, std::span<const std::string_view> names) {
  return custom_field(key, Presence::required, [&out, names](const Value& v) {
    return json::read_enum_into(v, out, names);
  });
}

// A tag given as a name or as the variant's index.
Read<std::size_t> read_tag_or_index(const Value& v, std::string_view key,
                                    std::span<const std::string_view> names,
                                    std::string_view union_name) {
  // Handles the numeric tag here and leaves the rest, including names and values that are not
  // objects, to json::read_tag. With the two names of DefaultChange, {"action": 1} gives 1, while
  // {"action": 2} fails with "variant index 0 <= i < 2".
  if (v.is_object()) {
    const json::Member* found = nullptr;
    for (const json::Member& m : v.members()) {
      // The loop runs on after a match so that a second tag is reported as a duplicate. A numeric
      // tag returns from this function before json::read_tag is reached, so the check has to be
      // made here.
      if (m.key != key) continue;
      if (found) return std::unexpected(json::duplicate_field(m));
      found = &m;
    }
    if (found && found->value.type() == json::Type::uint64) {
      std::uint64_t i = found->value.as_uint64();
      // The bound is tested on the full 64-bit number before the cast, so a large value cannot be
      // narrowed into a valid index.
      if (i < names.size()) return static_cast<std::size_t>(i);
      return std::unexpected(json::invalid_value(
          found->value, fmt::format("variant index 0 <= i < {}", names.size())));
    }
  }
  return json::read_tag(v, key, names, union_name);
}

// A tagged record's members: the object with its tag set aside, or the
// elements after the tag of the array form.
class TaggedBody {
 public:
  // Index into the `names` given to read(). Callers switch on it, so their case numbers follow the
  // order of that table.
  std::size_t tag = 0;

  // Resolves the tag and remembers where the variant's own fields are; nothing but the tag is
  // interpreted until fields() is called. `index_allowed` admits a number in place of the name, in
  // the object form and in the array form alike.
  static Read<TaggedBody> read(const Value& v, std::string_view tag_key,
                               std::span<const std::string_view> names, std::string_view union_name,
                               bool index_allowed) {
    TaggedBody b;
    b.tag_key_ = tag_key;
    // Anything that is not an array takes the object path, so scalars are also passed to the tag
    // reader.
    if (!v.is_array()) {
      auto t = index_allowed ? read_tag_or_index(v, tag_key, names, union_name)
                             : json::read_tag(v, tag_key, names, union_name);
      if (!t) return std::unexpected(std::move(t).error());
      b.tag = *t;
      // Keeps a pointer and not a copy, so `v` must outlive this body. The readers here use the
      // body within the same call that received `v`.
      b.object_ = &v;
      return b;
    }
    const auto& items = v.items();
    // An empty array has no tag to read. Returning here also protects front() and the begin() + 1
    // below, which need at least one element.
    if (items.empty()) return std::unexpected(json::missing_field(tag_key, v));
    const Value& first = items.front();
    if (index_allowed && first.type() == json::Type::uint64) {
      if (first.as_uint64() >= names.size()) {
        return std::unexpected(
            json::invalid_value(first, fmt::format("variant index 0 <= i < {}", names.size())));
      }
      b.tag = static_cast<std::size_t>(first.as_uint64());
    } else {
      auto t = json::read_name_strict(first, names, "variant identifier");
      if (!t) return std::unexpected(std::move(t).error());
      b.tag = *t;
    }
    // Copies the elements after the tag so that the variant's first field sits at position 0:
    // ["update", k, vals] becomes [k, vals]. An array holding just the tag gives an empty array,
    // not an error at this point.
    b.rest_ = Value::array(std::vector<Value>(items.begin() + 1, items.end()));
    // The new array was not parsed from text, so it takes over the source array's offsets; errors
    // about the body as a whole can then still point into the input.
    b.rest_->set_offsets(v.begin_offset(), v.end_offset());
    return b;
  }

  /// Reads the variant `type` ("SchemaChange::DropTable") from the members.
  Read<void> fields(std::string_view type, std::span<const FieldSpec> specs) const {
    // The presence of rest_ tells the two forms apart. In the array form object_ is null, so this
    // test must come before the dereference below.
    if (rest_) {
      // Held in a named local so that the text lasts through the read_struct call that uses it by
      // way of the options.
      const std::string expected = fmt::format("struct variant {}", type);
      json::StructOptions o;
      o.expected = expected;
      return json::read_struct(*rest_, type, specs, o);
    }
    return json::read_struct(*object_, type, specs, variant_options(tag_key_));
  }
  // Lets callers write the fields in braces. The list's backing array lives until the caller's
  // full expression ends, which covers the read, so the span must not be kept beyond this call.
  Read<void> fields(std::string_view type, std::initializer_list<FieldSpec> specs) const {
    return fields(type, std::span<const FieldSpec>(specs.begin(), specs.size()));
  }

 private:
  // A view of the key passed to read(), used again by fields() to set the tag aside in the object
  // form.
  std::string_view tag_key_;
  // Borrowed from the caller, and null when the body came from an array.
  const Value* object_ = nullptr;
  // Owned copy of the elements after the tag, set in the array form alone.
  std::optional<Value> rest_;
};

// Used in both directions: key_type_name indexes it by enumerator, and the KeyType reader casts a
// position back. The order must therefore equal that of KeyType.
constexpr std::array<std::string_view, 7> kKeyTypes = {"string", "hash",   "list", "set",
                                                       "zset",   "stream", "other"};
// Same two-way use as kKeyTypes, for TextEncoding: position 2, utf16le, is the enumerator with
// value 2.
constexpr std::array<std::string_view, 5> kEncodings = {"utf8", "utf8-bom", "utf16le",
                                                        "windows1252", "latin1"};
// The position is cast directly to KeyEdit::Op, so the order must be that of the enumeration.
// kOpTypes below runs parallel to this table.
constexpr std::array<std::string_view, 15> kOps = {
    "set_string",  "hash_set",      "hash_delete", "list_set", "list_push",
    "list_remove", "set_add",       "set_remove",  "zset_add", "zset_remove",
    "stream_add",  "stream_delete", "expire",      "rename",   "delete"};
// Type names for the struct reader, looked up with the index found in kOps. Position 12 is
// "expire" there and "KeyEdit::Expire" here, so an entry added to one table needs its partner at
// the same place in the other.
constexpr std::array<std::string_view, 15> kOpTypes = {
    "KeyEdit::SetString", "KeyEdit::HashSet",    "KeyEdit::HashDelete", "KeyEdit::ListSet",
    "KeyEdit::ListPush",  "KeyEdit::ListRemove", "KeyEdit::SetAdd",     "KeyEdit::SetRemove",
    "KeyEdit::ZsetAdd",   "KeyEdit::ZsetRemove", "KeyEdit::StreamAdd",  "KeyEdit::StreamDelete",
    "KeyEdit::Expire",    "KeyEdit::Rename",     "KeyEdit::Delete"};

// A unit enumeration: its name as a string, or an object with exactly one
// entry whose key is the name and whose value is null or an empty object.
Read<std::size_t> read_unit_name(const Value& v, std::span<const std::string_view> names) {
  // Returns the position in `names`. With kKeyTypes, "hash", {"hash": null} and {"hash": {}} all
  // give 1, whereas {"hash": 1} is refused because its value is not a unit.
  if (v.is_string()) return json::read_name_strict(v, names);
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "string or map"));
  // Exactly one entry is needed, which rules out an empty object and makes front() valid below.
  if (v.members().size() != 1)
    return std::unexpected(json::invalid_value(v, "map with a single key"));
  const json::Member& m = v.members().front();
  // Wraps the key in a string value so that it goes through the same name matching as the plain
  // string form.
  const Value key = Value::string(m.key);
  auto idx = json::read_name_strict(key, names);
  if (!idx) {
    json::JsonError e = std::move(idx).error();
    // The wrapped key has no place of its own in the input, so the error is moved to where the
    // real key ends.
    e.offset = m.key_end;
    return std::unexpected(std::move(e));
  }
  // Checked after the name, so an unknown name is reported ahead of a wrong value.
  const bool unit = m.value.is_null() || (m.value.is_object() && m.value.members().empty());
  if (!unit) return std::unexpected(json::invalid_type(m.value, "unit"));
  return idx;
}

// Casts the position to E without a further check, which is right only while `names` lists the
// enumerators in order starting from zero. `out` is written on success alone.
template <class E, std::size_t N>
Read<void> read_unit_enum(const Value& v, E& out, const std::array<std::string_view, N>& names) {
  auto r = read_unit_name(v, names);
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<E>(*r);
  return {};
}

// Reads an array of two-element arrays. Input order is kept and pairs with equal first elements
// all stay, since nothing is merged; an empty array gives an empty list.
Read<void> read_pairs(const Value& v, std::vector<std::pair<RString, RString>>& out) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  // Pairs are gathered here and moved out at the end, so an error in a later pair does not leave
  // `out` half filled.
  std::vector<std::pair<RString, RString>> tmp;
  for (const Value& item : v.items()) {
    if (!item.is_array()) return std::unexpected(json::invalid_type(item, "a tuple of size 2"));
    // Checked before the elements are indexed, so both [0] and [1] exist.
    if (item.items().size() != 2) {
      return std::unexpected(json::invalid_length(item.items().size(), "a tuple of size 2", item));
    }
    std::pair<RString, RString> p;
    if (auto r = read_json(item.items()[0], p.first); !r) return r;
    if (auto r = read_json(item.items()[1], p.second); !r) return r;
    tmp.push_back(std::move(p));
  }
  out = std::move(tmp);
  return {};
}

// The fields of one KeyEdit variant. In the array form `ttl_ms` must be given
// (null for none); in the object form it may be absent.
std::vector<FieldSpec> edit_fields(KeyEdit& e, bool array_form) {
  using Op = KeyEdit::Op;
  // The op must be set before this call, since it selects the list. The specs refer to members of
  // `e`, so `e` has to stay in place until they have been read. Their order is the element order
  // of the array form: list_set takes index, expected, value.
  switch (e.op) {
    case Op::set_string:
      return {json::field("value", e.value)};
    case Op::hash_set:
      return {json::field("field", e.field), json::field("value", e.value)};
    case Op::hash_delete:
      return {json::field("field", e.field)};
    case Op::list_set:
      return {json::field("index", e.index), json::field("expected", e.expected),
              json::field("value", e.value)};
    case Op::list_push:
      return {json::field("value", e.value), json::field("head", e.head)};
    case Op::list_remove:
      return {json::field("index", e.index), json::field("expected", e.expected)};
    // These three ops carry just a member; what sets them apart is the op already stored in `e`.
    case Op::set_add:
    case Op::set_remove:
    case Op::zset_remove:
      return {json::field("member", e.member)};
    case Op::zset_add:
      return {json::field("member", e.member), json::field("score", e.score)};
    case Op::stream_add:
      return {json::custom_field("fields", json::Presence::required,
                                 [&e](const Value& v) { return read_pairs(v, e.fields); })};
    case Op::stream_delete:
      return {json::field("id", e.id)};
    case Op::expire:
      if (array_form) {
        return {json::custom_field("ttl_ms", json::Presence::required,
                                   [&e](const Value& v) { return json::read_into(v, e.ttl_ms); })};
      }
      return {json::field("ttl_ms", e.ttl_ms)};
    case Op::rename:
      return {json::field("new_key", e.new_key)};
    case Op::del:
      // The op and the key it applies to say everything, so there are no fields to read.
      return {};
  }
  // Reached only if op holds a value outside the enumerators handled above.
  return {};
}

}  // namespace

// The view covers a table with static storage, so callers may keep it for the life of the program.
std::span<const std::string_view> filter_op_names() { return kFilterOps; }
std::span<const std::string_view> account_flag_names() { return kAccountFlags; }

// --- Table requests --------------------------------------------------------

Read<void> read_json(const Value& v, ColumnValue& out) {
  ColumnValue c;
  return finish(
      json::read_struct(v, "ColumnValue", {field("column", c.column), field("value", c.value)}), out,
      std::move(c));
}

Read<void> read_json(const Value& v, ColumnSearch& out) {
  ColumnSearch c;
  return finish(json::read_struct(v, "ColumnSearch",
                                  {field("column", c.column), field("contains", c.contains)}),
                out, std::move(c));
}

Read<void> read_json(const Value& v, FilterCondition& out) {
  FilterCondition c;
  // The op must be one of the names in kFilterOps; enum_field marks it as required.
  return finish(json::read_struct(v, "FilterCondition",
                                  {field("column", c.column), enum_field("op", c.op, kFilterOps),
                                   field("value", c.value)}),
                out, std::move(c));
}

Read<void> read_json(const Value& v, RowFilter& out) {
  RowFilter f;
  // One list serves both forms. Its order fixes the positions of the array form, so moving an
  // entry changes how existing arrays are read.
  const FieldSpec specs[] = {
      field("filter", f.filter),         field_or("matches", f.matches),
      field_or("searches", f.searches),  field_or("conditions", f.conditions),
      field_or("match_any", f.match_any),
  };
  if (v.is_array()) {
    // Unlike other records, trailing members of the array form may be left out.
    const auto& items = v.items();
    // Rejects surplus elements first, which also keeps specs[i] in range in the loop below. The
    // upper bound is the five entries of the list.
    if (items.size() > std::size(specs)) {
      return std::unexpected(json::invalid_length(
          items.size(), fmt::format("at most {} elements", std::size(specs)), v));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Each spec writes into `f`, so positions that are not given keep RowFilter's defaults. An
      // array of two sets filter and matches alone, and an empty array yields a RowFilter with
      // nothing but defaults.
      auto r = specs[i].read(items[i]);
      if (!r) return r;
    }
    out = std::move(f);
    return {};
  }
  return finish(json::read_struct(v, "RowFilter", std::span<const FieldSpec>(specs)), out,
                std::move(f));
}

Read<void> read_json(const Value& v, SortSpec& out) {
  SortSpec s;
  return finish(json::read_struct(v, "SortSpec",
                                  {field("column", s.column), field("descending", s.descending)}),
                out, std::move(s));
}

Read<void> read_json(const Value& v, TablePageRequest& out) {
  TablePageRequest req;
  auto r = json::read_struct(v, "TablePageRequest",
                             {field("object", req.object), field("offset", req.offset),
                              field("limit", req.limit), field("sort", req.sort)},
                             object_only());
  // Stopping here means an error in the request's own fields is reported before one in the filter.
  // It also means the filter reader below is given an object and does not take its array branch.
  if (!r) return r;
  // The filter's keys stand beside the request's own; each reader skips the other's.
  r = read_json(v, req.filter);
  return finish(std::move(r), out, std::move(req));
}

Read<void> read_json(const Value& v, RowChange& out) {
  // The final false means the op must be a name; a number is not taken as an index.
  auto body = TaggedBody::read(v, "op", kRowChangeOps, "RowChange", false);
  if (!body) return std::unexpected(std::move(body).error());
  // The position form holds the tag and the variant's own fields; the read
  // values travel in the object form only.
  const bool positional = v.is_array();
  // Case numbers are positions in kRowChangeOps.
  switch (body->tag) {
    case 0: {
      RowChange::Insert x;
      return finish(body->fields("RowChange::Insert", {field("values", x.values)}), out.v,
                    std::move(x));
    }
    case 1: {
      RowChange::Update x;
      auto r = positional ? body->fields("RowChange::Update",
                                         {field("key", x.key), field("values", x.values)})
                          : body->fields("RowChange::Update",
                                         {field("key", x.key), field("values", x.values),
                                          field_or("original", x.original)});
      return finish(std::move(r), out.v, std::move(x));
    }
    default: {
      RowChange::Delete x;
      auto r = positional ? body->fields("RowChange::Delete", {field("key", x.key)})
                          : body->fields("RowChange::Delete",
                                         {field("key", x.key), field_or("original", x.original)});
      return finish(std::move(r), out.v, std::move(x));
    }
  }
}

Read<void> read_json(const Value& v, DefaultChange& out) {
  // The action may be a name or an index, so {"action": "drop"} and {"action": 1} both give Drop.
  auto body = TaggedBody::read(v, "action", kDefaultActions, "DefaultChange", true);
  if (!body) return std::unexpected(std::move(body).error());
  // Drop has no fields, so the tag alone settles the value and the body is not read.
  if (body->tag == 1) {
    out.v = DefaultChange::Drop{};
    return {};
  }
  DefaultChange::Set x;
  return finish(body->fields("DefaultChange::Set", {field("expression", x.expression)}), out.v,
                std::move(x));
}

// --- Schema changes --------------------------------------------------------

Read<void> read_json(const Value& v, ColumnDef& out) {
  ColumnDef c;
  // The key "default" is stored in default_value, because default is a reserved word in C++ and
  // cannot name a member.
  return finish(json::read_struct(v, "ColumnDef",
                                  {field("name", c.name), field("data_type", c.data_type),
                                   field("nullable", c.nullable), field("default", c.default_value),
                                   field("identity", c.identity)}),
                out, std::move(c));
}

Read<void> read_json(const Value& v, IndexColumn& out) {
  IndexColumn c;
  return finish(json::read_struct(v, "IndexColumn",
                                  {field("name", c.name), field("descending", c.descending)}),
                out, std::move(c));
}

Read<void> read_json(const Value& v, ConstraintKind& out) {
  // Accepts the forms of read_unit_name, a plain string or an object with a single key. The cast
  // relies on constraint_kind_names() being in enumerator order.
  auto r = read_unit_name(v, constraint_kind_names());
  if (!r) return std::unexpected(std::move(r).error());
  out = static_cast<ConstraintKind>(*r);
  return {};
}

// Works for whichever variant is held because each one has a `table` member; a new variant without
// one will not compile. The reference points into this change and stops being valid when `v` is
// given another variant.
const ObjectRef& SchemaChange::table() const {
  return std::visit([](const auto& c) -> const ObjectRef& { return c.table; }, v);
}

Read<void> read_json(const Value& v, SchemaChange& out) {
  auto body = TaggedBody::read(v, "op", kSchemaOps, "SchemaChange", false);
  if (!body) return std::unexpected(std::move(body).error());
  using S = SchemaChange;
  // Shortens the cases below. The braced field list only has to last for the call, because the
  // body is read before it returns.
  auto read = [&](std::string_view type, std::initializer_list<FieldSpec> fields) {
    return body->fields(type, fields);
  };
  // Case numbers are positions in kSchemaOps. Within a case, the order of the fields is also the
  // order of the elements that follow the op in the array form.
  switch (body->tag) {
    case 0: {
      S::CreateTable x;
      // The array form is ["create_table", table, columns, primary_key].
      return finish(read("SchemaChange::CreateTable",
                         {field("table", x.table), field("columns", x.columns),
                          field("primary_key", x.primary_key)}),
                    out.v, std::move(x));
    }
    case 1: {
      S::DropTable x;
      return finish(read("SchemaChange::DropTable", {field("table", x.table), field("cascade", x.cascade)}),
                    out.v, std::move(x));
    }
    case 2: {
      S::RenameTable x;
      return finish(
          read("SchemaChange::RenameTable", {field("table", x.table), field("new_name", x.new_name)}),
          out.v, std::move(x));
    }
    case 3: {
      S::AddColumn x;
      return finish(read("SchemaChange::AddColumn", {field("table", x.table), field("column", x.column)}),
                    out.v, std::move(x));
    }
    case 4: {
      S::DropColumn x;
      return finish(read("SchemaChange::DropColumn", {field("table", x.table), field("column", x.column)}),
                    out.v, std::move(x));
    }
    case 5: {
      S::RenameColumn x;
      return finish(read("SchemaChange::RenameColumn",
                         {field("table", x.table), field("column", x.column),
                          field("new_name", x.new_name)}),
                    out.v, std::move(x));
    }
    case 6: {
      S::AlterColumn x;
      // The key "default" goes into default_change; as in ColumnDef, the member cannot share the
      // key's name.
      return finish(read("SchemaChange::AlterColumn",
                         {field("table", x.table), field("column", x.column),
                          field("data_type", x.data_type), field("nullable", x.nullable),
                          field("default", x.default_change)}),
                    out.v, std::move(x));
    }
    case 7: {
      S::CreateIndex x;
      return finish(read("SchemaChange::CreateIndex",
                         {field("table", x.table), field("name", x.name),
                          field("columns", x.columns), field("unique", x.unique)}),
                    out.v, std::move(x));
    }
    case 8: {
      S::DropIndex x;
      return finish(read("SchemaChange::DropIndex", {field("table", x.table), field("name", x.name)}),
                    out.v, std::move(x));
    }
    case 9: {
      S::AddForeignKey x;
      return finish(read("SchemaChange::AddForeignKey",
                         {field("table", x.table), field("name", x.name),
                          field("columns", x.columns), field("target", x.target),
                          field("target_columns", x.target_columns),
                          field("on_delete", x.on_delete), field("on_update", x.on_update)}),
                    out.v, std::move(x));
    }
    case 10: {
      S::AddUnique x;
      return finish(read("SchemaChange::AddUnique", {field("table", x.table), field("name", x.name),
                                                      field("columns", x.columns)}),
                    out.v, std::move(x));
    }
    case 11: {
      S::AddCheck x;
      return finish(read("SchemaChange::AddCheck", {field("table", x.table), field("name", x.name),
                                                     field("expression", x.expression)}),
                    out.v, std::move(x));
    }
    case 12: {
      S::DropConstraint x;
      // The kind is read through enum_field, and so by json::read_enum_into, not by the
      // ConstraintKind overload above.
      return finish(read("SchemaChange::DropConstraint",
                         {field("table", x.table), field("name", x.name),
                          enum_field("kind", x.kind, constraint_kind_names())}),
                    out.v, std::move(x));
    }
    case 13: {
      S::TruncateTable x;
      return finish(read("SchemaChange::TruncateTable",
                         {field("table", x.table), field("restart_identity", x.restart_identity),
                          field("cascade", x.cascade),
                          field("disable_foreign_keys", x.disable_foreign_keys)}),
                    out.v, std::move(x));
    }
    case 14: {
      S::EmptyTable x;
      return finish(read("SchemaChange::EmptyTable", {field("table", x.table)}), out.v, std::move(x));
    }
    // Position 15, duplicate_table, is the one name that has no case of its own.
    default: {
      S::DuplicateTable x;
      return finish(read("SchemaChange::DuplicateTable",
                         {field("table", x.table), field("new_name", x.new_name),
                          field("with_data", x.with_data)}),
                    out.v, std::move(x));
    }
  }
}

// --- Account changes -------------------------------------------------------

Read<void> read_json(const Value& v, AccountRef& out) {
  AccountRef a;
  return finish(json::read_struct(v, "AccountRef", {field("name", a.name), field("host", a.host)}),
                out, std::move(a));
}

Read<void> read_json(const Value& v, FlagSetting& out) {
  FlagSetting f;
  // The flag may be written as "login" or as {"login": null}, since it goes through
  // read_unit_enum. `f` is handed over as an lvalue, so finish copies it instead of moving it.
  return finish(
      json::read_struct(
          v, "FlagSetting",
          {custom_field("flag", Presence::required,
                        [&f](const Value& x) { return read_unit_enum(x, f.flag, kAccountFlags); }),
           field("on", f.on)}),
      out, f);
}

Read<void> read_json(const Value& v, ResourceLimits& out) {
  ResourceLimits l;
  return finish(json::read_struct(v, "ResourceLimits",
                                  {field("max_queries_per_hour", l.max_queries_per_hour),
                                   field("max_updates_per_hour", l.max_updates_per_hour),
                                   field("max_connections_per_hour", l.max_connections_per_hour),
                                   field("max_user_connections", l.max_user_connections)}),
                out, l);
}

Read<void> read_json(const Value& v, AccountAttributes& out) {
  AccountAttributes a;
  return finish(json::read_struct(v, "AccountAttributes",
                                  {field("flags", a.flags), field("connection_limit", a.connection_limit),
                                   field("valid_until", a.valid_until), field("locked", a.locked),
                                   field("expire_password", a.expire_password),
                                   field("limits", a.limits)}),
                out, std::move(a));
}

Read<void> read_json(const Value& v, GrantTarget& out) {
  // The level may be a name or an index: {"level": "schema", "database": "d", "schema": "s"} reads
  // the same with 2 as the level.
  auto body = TaggedBody::read(v, "level", kGrantLevels, "GrantTarget", true);
  if (!body) return std::unexpected(std::move(body).error());
  using G = GrantTarget;
  switch (body->tag) {
    // Server has no fields, so the tag decides the result and the body is left unread.
    case 0:
      out.v = G::Server{};
      return {};
    case 1: {
      G::Database x;
      return finish(body->fields("GrantTarget::Database", {field("database", x.database)}), out.v,
                    std::move(x));
    }
    case 2: {
      G::Schema x;
      return finish(body->fields("GrantTarget::Schema",
                                 {field("database", x.database), field("schema", x.schema)}),
                    out.v, std::move(x));
    }
    // Takes the same fields as the schema level; the variant stored in out.v is what keeps the two
    // apart.
    case 3: {
      G::SchemaTables x;
      return finish(body->fields("GrantTarget::SchemaTables",
                                 {field("database", x.database), field("schema", x.schema)}),
                    out.v, std::move(x));
    }
    default: {
      G::Table x;
      return finish(
          body->fields("GrantTarget::Table", {field("database", x.database),
                                              field("schema", x.schema), field("table", x.table)}),
          out.v, std::move(x));
    }
  }
}

// Like SchemaChange::table(), this needs an `account` member in each variant and returns a
// reference into the change itself.
const AccountRef& UserChange::account() const {
  return std::visit([](const auto& c) -> const AccountRef& { return c.account; }, v);
}

Read<void> read_json(const Value& v, UserChange& out) {
  auto body = TaggedBody::read(v, "op", kUserOps, "UserChange", false);
  if (!body) return std::unexpected(std::move(body).error());
  using U = UserChange;
  auto read = [&](std::string_view type, std::initializer_list<FieldSpec> fields) {
    return body->fields(type, fields);
  };
  // Case numbers are positions in kUserOps, and the field order in each case is the element order
  // after the op in the array form.
  switch (body->tag) {
    case 0: {
      // The empty braces give a plain member without its own initialiser a zero value instead of
      // leaving it indeterminate.
      U::Create x{};
      return finish(read("UserChange::Create",
                         {field("account", x.account), field("role", x.role),
                          field("password", x.password), field("attributes", x.attributes),
                          field("member_of", x.member_of)}),
                    out.v, std::move(x));
    }
    case 1: {
      U::Alter x;
      return finish(read("UserChange::Alter",
                         {field("account", x.account), field("attributes", x.attributes)}),
                    out.v, std::move(x));
    }
    case 2: {
      U::SetPassword x;
      return finish(read("UserChange::SetPassword",
                         {field("account", x.account), field("password", x.password)}),
                    out.v, std::move(x));
    }
    case 3: {
      U::Rename x;
      return finish(read("UserChange::Rename",
                         {field("account", x.account), field("new_name", x.new_name)}),
                    out.v, std::move(x));
    }
    case 4: {
      U::Drop x;
      return finish(read("UserChange::Drop",
                         {field("account", x.account), field("role", x.role),
                          field("reassign_to", x.reassign_to), field("drop_owned", x.drop_owned),
                          field("database", x.database)}),
                    out.v, std::move(x));
    }
    case 5: {
      U::Grant x;
      return finish(read("UserChange::Grant",
                         {field("account", x.account), field("target", x.target),
                          field("privileges", x.privileges), field("grant_option", x.grant_option)}),
                    out.v, std::move(x));
    }
    case 6: {
      // Differs from Grant in its last field: grant_option_only here, grant_option there.
      U::Revoke x;
      return finish(read("UserChange::Revoke",
                         {field("account", x.account), field("target", x.target),
                          field("privileges", x.privileges),
                          field("grant_option_only", x.grant_option_only)}),
                    out.v, std::move(x));
    }
    case 7: {
      U::GrantRole x;
      return finish(read("UserChange::GrantRole",
                         {field("account", x.account), field("role", x.role),
                          field("admin_option", x.admin_option)}),
                    out.v, std::move(x));
    }
    default: {
      U::RevokeRole x;
      return finish(read("UserChange::RevokeRole", {field("account", x.account), field("role", x.role)}),
                    out.v, std::move(x));
    }
  }
}

// Gives the database named by a Drop, Grant or Revoke and an empty string for other changes. A
// grant on a table whose database is "shop" gives "shop", while a rename gives "".
std::string user_change_database(const UserChange& change) {
  // The database of a Drop is optional; when it is not set, the result is the empty string.
  if (const auto* drop = std::get_if<UserChange::Drop>(&change.v)) return drop->database.value_or("");
  // Takes the name from the levels that lie inside a database: schema, schema_tables and table.
  // The server and database levels give an empty string.
  auto target_database = [](const GrantTarget& t) -> std::string {
    if (const auto* s = std::get_if<GrantTarget::Schema>(&t.v)) return s->database;
    if (const auto* s = std::get_if<GrantTarget::SchemaTables>(&t.v)) return s->database;
    if (const auto* s = std::get_if<GrantTarget::Table>(&t.v)) return s->database;
    return "";
  };
  if (const auto* g = std::get_if<UserChange::Grant>(&change.v)) return target_database(g->target);
  if (const auto* r = std::get_if<UserChange::Revoke>(&change.v)) return target_database(r->target);
  return "";
}

// --- Key browser and import options ----------------------------------------

std::string_view key_type_name(KeyType t) { return kKeyTypes[static_cast<std::size_t>(t)]; }

// Indexes the table without a range check, so `e` must be one of its five positions.
std::string_view text_encoding_name(TextEncoding e) {
  return kEncodings[static_cast<std::size_t>(e)];
}

Read<void> read_json(const Value& v, KeyType& out) { return read_unit_enum(v, out, kKeyTypes); }
Read<void> read_json(const Value& v, TextEncoding& out) {
  return read_unit_enum(v, out, kEncodings);
}

Read<void> read_json(const Value& v, ScanRequest& out) {
  ScanRequest s;
  // The pattern goes through field_or, so ScanRequest's default stays in place when the key is
  // absent.
  auto r = read_record(v, "ScanRequest",
                       {json::field("database", s.database), json::field_or("pattern", s.pattern),
                        json::field("key_type", s.key_type), json::field("cursor", s.cursor),
                        json::field("count", s.count)});
  if (!r) return r;
  out = std::move(s);
  return {};
}

Read<void> read_json(const Value& v, KeyRef& out) {
  KeyRef k;
  auto r =
      read_record(v, "KeyRef", {json::field("database", k.database), json::field("key", k.key)});
  if (!r) return r;
  out = std::move(k);
  return {};
}

// Resolves the op first, because it decides which fields are expected, then reads them into a
// local edit. ["expire", null] finds position 12 and reads the remaining [null] as no ttl; {"op":
// "expire"} reaches the same result with ttl_ms left out.
Read<void> read_json(const Value& v, KeyEdit& out) {
  KeyEdit e;
  if (v.is_array()) {
    // Keeps front() and begin() + 1 below from being used on an empty array.
    if (v.items().empty()) {
      return std::unexpected(json::missing_field("op", v));
    }
    auto op = json::read_name_strict(v.items().front(), kOps);
    if (!op) return std::unexpected(std::move(op).error());
    // Has to come before edit_fields, which switches on this value.
    e.op = static_cast<KeyEdit::Op>(*op);
    // Drops the op so that the fields start at position 0, then takes over the source offsets so
    // that errors still refer to the input.
    Value rest = Value::array(std::vector<Value>(v.items().begin() + 1, v.items().end()));
    rest.set_offsets(v.begin_offset(), v.end_offset());
    // A named string, so the text is still there when the reader uses it through the options.
    const std::string expected = "struct variant " + std::string(kOpTypes[*op]);
    // The specs point into `e`, so `e` is moved to the caller only after they have been read. The
    // vector is a local because the span passed on does not own its elements.
    const auto fields = edit_fields(e, true);
    auto r = read_record(rest, kOpTypes[*op], std::span<const FieldSpec>(fields),
                         json::StructOptions{.allow_array = true, .expected = expected});
    if (!r) return r;
    out = std::move(e);
    return {};
  }
  auto op = json::read_tag(v, "op", kOps, "KeyEdit");
  if (!op) return std::unexpected(std::move(op).error());
  e.op = static_cast<KeyEdit::Op>(*op);
  const auto fields = edit_fields(e, false);
  // The op was read above, so skip_key sets it aside from the edit's own fields.
  auto r = read_record(v, kOpTypes[*op], std::span<const FieldSpec>(fields),
                       json::StructOptions{.allow_array = false, .skip_key = "op"});
  if (!r) return r;
  out = std::move(e);
  return {};
}

Read<void> read_json(const Value& v, CsvOptions& out) {
  CsvOptions c;
  // All fields use field_or, so an empty object gives CsvOptions with its defaults and a caller
  // needs to send only what differs.
  auto r = read_record(
      v, "CsvOptions",
      {json::field_or("delimiter", c.delimiter), json::field_or("quote", c.quote),
       json::field_or("has_header", c.has_header), json::field_or("empty_as_null", c.empty_as_null),
       json::field_or("null_text", c.null_text), json::field_or("encoding", c.encoding)});
  if (!r) return r;
  out = std::move(c);
  return {};
}

Read<void> read_json(const Value& v, ValueRequest& out) {
  ValueRequest q;
  auto r = read_record(
      v, "ValueRequest",
      {json::field("key", q.key), json::field("cursor", q.cursor), json::field("count", q.count)});
  if (!r) return r;
  out = std::move(q);
  return {};
}

Read<void> read_json(const Value& v, KeyWrite& out) {
  KeyWrite k;
  // `create` may be left out, in which case KeyWrite's default for it stands.
  auto r = read_record(
      v, "KeyWrite",
      {json::field("key", k.key), json::field("edit", k.edit), json::field_or("create", k.create)});
  if (!r) return r;
  out = std::move(k);
  return {};
}

Read<void> read_json(const Value& v, DocumentChange& out) {
  // The table can be local because TaggedBody keeps the index it found and not the names.
  constexpr std::array<std::string_view, 3> kDocumentOps = {"insert", "replace", "delete"};
  auto body = TaggedBody::read(v, "op", kDocumentOps, "DocumentChange", false);
  if (!body) return std::unexpected(std::move(body).error());
  using D = DocumentChange;
  switch (body->tag) {
    case 0: {
      D::Insert x;
      return finish(body->fields("DocumentChange::Insert", {field("text", x.text)}), out.v,
                    std::move(x));
    }
    case 1: {
      D::Replace x;
      return finish(
          body->fields("DocumentChange::Replace", {field("key", x.key), field("text", x.text)}),
          out.v, std::move(x));
    }
    // Position 2, delete. The array form is ["delete", key, label].
    default: {
      D::Delete x;
      return finish(
          body->fields("DocumentChange::Delete", {field("key", x.key), field("label", x.label)}),
          out.v, std::move(x));
    }
  }
}

}  // namespace zv::core

#include "core/requests.h"

#include <array>

#include <fmt/format.h>

#include "core/json/read.h"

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
constexpr std::array<std::string_view, 3> kRowChangeOps = {"insert", "update", "delete"};
constexpr std::array<std::string_view, 2> kDefaultActions = {"set", "drop"};
constexpr std::array<std::string_view, 16> kSchemaOps = {
    "create_table",    "drop_table", "rename_table",   "add_column",     "drop_column",
    "rename_column",   "alter_column", "create_index", "drop_index",     "add_foreign_key",
    "add_unique",      "add_check",  "drop_constraint", "truncate_table", "empty_table",
    "duplicate_table",
};
constexpr std::array<std::string_view, 7> kAccountFlags = {
    "login", "superuser", "createdb", "createrole", "inherit", "replication", "bypassrls",
};
constexpr std::array<std::string_view, 5> kGrantLevels = {"server", "database", "schema",
                                                          "schema_tables", "table"};
constexpr std::array<std::string_view, 9> kUserOps = {
    "create", "alter", "set_password", "rename", "drop", "grant", "revoke", "grant_role",
    "revoke_role",
};

// The members of a tagged record are its object's keys, the tag set aside.
json::StructOptions variant_options(std::string_view tag) {
  json::StructOptions o;
  o.allow_array = false;
  o.skip_key = tag;
  return o;
}

json::StructOptions object_only() {
  json::StructOptions o;
  o.allow_array = false;
  return o;
}

// Stores `value` into `out` only when the read succeeded.
template <class Out, class T>
Read<void> finish(Read<void> r, Out& out, T&& value) {
  if (!r) return r;
  out = std::forward<T>(value);
  return {};
}

template <class E, std::size_t N>
FieldSpec enum_field(std::string_view key, E& out, const std::array<std::string_view, N>& names) {
  return custom_field(key, Presence::required, [&out, &names](const Value& v) {
    return json::read_enum_into(v, out, std::span<const std::string_view>(names));
  });
}

// A tag given as a name or as the variant's index.
Read<std::size_t> read_tag_or_index(const Value& v, std::string_view key,
                                    std::span<const std::string_view> names,
                                    std::string_view union_name) {
  if (v.is_object()) {
    const json::Member* found = nullptr;
    for (const json::Member& m : v.members()) {
      if (m.key != key) continue;
      if (found) return std::unexpected(json::duplicate_field(m));
      found = &m;
    }
    if (found && found->value.type() == json::Type::uint64) {
      std::uint64_t i = found->value.as_uint64();
      if (i < names.size()) return static_cast<std::size_t>(i);
      return std::unexpected(json::invalid_value(
          found->value, fmt::format("variant index 0 <= i < {}", names.size())));
    }
  }
  return json::read_tag(v, key, names, union_name);
}

}  // namespace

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
  return finish(json::read_struct(v, "FilterCondition",
                                  {field("column", c.column), enum_field("op", c.op, kFilterOps),
                                   field("value", c.value)}),
                out, std::move(c));
}

Read<void> read_json(const Value& v, RowFilter& out) {
  RowFilter f;
  const FieldSpec specs[] = {
      field("filter", f.filter),         field_or("matches", f.matches),
      field_or("searches", f.searches),  field_or("conditions", f.conditions),
      field_or("match_any", f.match_any),
  };
  if (v.is_array()) {
    // Unlike other records, trailing members of the array form may be left out.
    const auto& items = v.items();
    if (items.size() > std::size(specs)) {
      return std::unexpected(json::invalid_length(items.size(), "fewer elements in array", v));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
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
  if (!r) return r;
  // The filter's keys stand beside the request's own; each reader skips the other's.
  r = read_json(v, req.filter);
  return finish(std::move(r), out, std::move(req));
}

Read<void> read_json(const Value& v, RowChange& out) {
  auto tag = json::read_tag(v, "op", kRowChangeOps, "RowChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  auto opts = variant_options("op");
  switch (*tag) {
    case 0: {
      RowChange::Insert x;
      return finish(json::read_struct(v, "RowChange::Insert", {field("values", x.values)}, opts),
                    out.v, std::move(x));
    }
    case 1: {
      RowChange::Update x;
      return finish(json::read_struct(v, "RowChange::Update",
                                      {field("key", x.key), field("values", x.values)}, opts),
                    out.v, std::move(x));
    }
    default: {
      RowChange::Delete x;
      return finish(json::read_struct(v, "RowChange::Delete", {field("key", x.key)}, opts), out.v,
                    std::move(x));
    }
  }
}

Read<void> read_json(const Value& v, DefaultChange& out) {
  auto tag = read_tag_or_index(v, "action", kDefaultActions, "DefaultChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  if (*tag == 1) {
    out.v = DefaultChange::Drop{};
    return {};
  }
  DefaultChange::Set x;
  return finish(json::read_struct(v, "DefaultChange::Set", {field("expression", x.expression)},
                                  variant_options("action")),
                out.v, std::move(x));
}

// --- Schema changes --------------------------------------------------------

Read<void> read_json(const Value& v, ColumnDef& out) {
  ColumnDef c;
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

const ObjectRef& SchemaChange::table() const {
  return std::visit([](const auto& c) -> const ObjectRef& { return c.table; }, v);
}

Read<void> read_json(const Value& v, SchemaChange& out) {
  auto tag = json::read_tag(v, "op", kSchemaOps, "SchemaChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  const auto opts = variant_options("op");
  using S = SchemaChange;
  auto read = [&](std::string_view type, std::initializer_list<FieldSpec> fields) {
    return json::read_struct(v, type, fields, opts);
  };
  switch (*tag) {
    case 0: {
      S::CreateTable x;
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
      static constexpr std::array<std::string_view, 5> kKinds = {"primary_key", "foreign_key",
                                                                 "unique", "check", "exclusion"};
      return finish(read("SchemaChange::DropConstraint", {field("table", x.table), field("name", x.name),
                                                           enum_field("kind", x.kind, kKinds)}),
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
  return finish(json::read_struct(v, "FlagSetting",
                                  {enum_field("flag", f.flag, kAccountFlags), field("on", f.on)}),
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
  auto tag = json::read_tag(v, "level", kGrantLevels, "GrantTarget");
  if (!tag) return std::unexpected(std::move(tag).error());
  const auto opts = variant_options("level");
  using G = GrantTarget;
  switch (*tag) {
    case 0:
      out.v = G::Server{};
      return {};
    case 1: {
      G::Database x;
      return finish(json::read_struct(v, "GrantTarget::Database", {field("database", x.database)}, opts),
                    out.v, std::move(x));
    }
    case 2: {
      G::Schema x;
      return finish(json::read_struct(v, "GrantTarget::Schema",
                                      {field("database", x.database), field("schema", x.schema)}, opts),
                    out.v, std::move(x));
    }
    case 3: {
      G::SchemaTables x;
      return finish(json::read_struct(v, "GrantTarget::SchemaTables",
                                      {field("database", x.database), field("schema", x.schema)}, opts),
                    out.v, std::move(x));
    }
    default: {
      G::Table x;
      return finish(json::read_struct(v, "GrantTarget::Table",
                                      {field("database", x.database), field("schema", x.schema),
                                       field("table", x.table)},
                                      opts),
                    out.v, std::move(x));
    }
  }
}

const AccountRef& UserChange::account() const {
  return std::visit([](const auto& c) -> const AccountRef& { return c.account; }, v);
}

Read<void> read_json(const Value& v, UserChange& out) {
  auto tag = json::read_tag(v, "op", kUserOps, "UserChange");
  if (!tag) return std::unexpected(std::move(tag).error());
  const auto opts = variant_options("op");
  using U = UserChange;
  auto read = [&](std::string_view type, std::initializer_list<FieldSpec> fields) {
    return json::read_struct(v, type, fields, opts);
  };
  switch (*tag) {
    case 0: {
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

std::string user_change_database(const UserChange& change) {
  if (const auto* drop = std::get_if<UserChange::Drop>(&change.v)) return drop->database.value_or("");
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

}  // namespace zv::core

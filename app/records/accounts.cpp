/*
 * Turns account models, account lists and privilege listings into JSON text through a json::Writer
 * that appends to a string. The write_*_entry and write_optional_* helpers add one key with its
 * value, so they may be called only while an object is open. The functions that return a string
 * create the writer and open and close the outermost value themselves. Absent optional values are
 * written as null rather than left out, so objects of one kind always carry the same keys.
 */
#include "app/records/accounts.h"

#include "app/records/text.h"

namespace zv::app {
namespace json = core::json;

// The enumerator's value is the index into the name table, so the order of account_flag_names()
// must match AccountFlag. An empty list gives an empty array, not null.
void write_flags_entry(json::Writer& w, std::span<const core::AccountFlag> flags) {
  const auto names = core::account_flag_names();
  w.key("flags").begin_array();
  for (core::AccountFlag f : flags) w.string(names[static_cast<std::size_t>(f)]);
  w.end_array();
}

// Writes objects such as {"privilege":"SELECT","grantable":false}. In an account model the same
// "privileges" key holds plain strings instead, because a model tells what can be granted and not
// what was.
void write_privileges_entry(json::Writer& w, std::span<const core::GrantedPrivilege> list) {
  w.key("privileges").begin_array();
  for (const auto& p : list) {
    w.begin_object().member("privilege", p.privilege).member("grantable", p.grantable).end_object();
  }
  w.end_array();
}

void write_level_entry(json::Writer& w, core::GrantLevel level) {
  w.member("level", core::grant_level_name(level));
}

// Writes a whole object and nothing around it, so the caller decides where it stands. The key
// order is what the golden tests spell out.
void write_json(json::Writer& w, const core::AccountModel& m) {
  w.begin_object();
  w.member("model", core::account_kind_name(m.model));
  write_flags_entry(w, m.flags);
  w.member("roles", m.roles)
      .member("connection_limit", m.connection_limit)
      .member("valid_until", m.valid_until)
      .member("rename", m.rename)
      .member("lock", m.lock)
      .member("expire_password", m.expire_password)
      .member("resource_limits", m.resource_limits)
      .member("owned_objects", m.owned_objects);
  w.key("levels").begin_array();
  for (const auto& g : m.levels) {
    w.begin_object();
    write_level_entry(w, g.level);
    write_strings(w, "privileges", g.privileges);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

namespace {

// An empty string that is present is written as "", which keeps it distinct from an absent value.
void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Keeps three states apart: true, false and null for a value that is not there.
void write_optional_bool(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.key(key);
  if (v) {
    w.boolean(*v);
  } else {
    w.null();
  }
}

}  // namespace

std::string serialize_accounts(const core::AccountList& list) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("accounts").begin_array();
  for (const core::AccountEntry& a : list.accounts) {
    w.begin_object().member("name", std::string_view(a.name));
    write_optional_text(w, "host", a.host);
    w.member("role", a.role);
    write_flags_entry(w, a.flags);
    w.key("connection_limit");
    // Tests whether a value is present, not whether it is nonzero, so a limit of 0 is written as a
    // number and not as null.
    if (a.connection_limit) {
      w.int64(*a.connection_limit);
    } else {
      w.null();
    }
    write_optional_text(w, "valid_until", a.valid_until);
    w.key("member_of").begin_array();
    // Each membership is a name and host pair like the account itself, with a null host where
    // there is none.
    for (const core::AccountRef& m : a.member_of) {
      w.begin_object().member("name", std::string_view(m.name));
      write_optional_text(w, "host", m.host);
      w.end_object();
    }
    w.end_array();
    write_optional_bool(w, "locked", a.locked);
    write_optional_bool(w, "password_expired", a.password_expired);
    write_optional_text(w, "auth_plugin", a.auth_plugin);
    w.key("limits");
    // The limits are present or absent as a group: either all four members are written or the
    // whole value is null.
    if (a.limits) {
      w.begin_object()
          .member_i64("max_queries_per_hour", a.limits->max_queries_per_hour)
          .member_i64("max_updates_per_hour", a.limits->max_updates_per_hour)
          .member_i64("max_connections_per_hour", a.limits->max_connections_per_hour)
          .member_i64("max_user_connections", a.limits->max_user_connections)
          .end_object();
    } else {
      w.null();
    }
    w.member("system", a.system).member("current", a.current).end_object();
  }
  w.end_array();
  // Stands beside "accounts" at the top level, so it describes the list as a whole and not a
  // single account.
  write_strings(w, "unavailable", list.unavailable);
  w.end_object();
  return out;
}

// Writes three arrays of objects, then two of strings, all under one top-level object. Each
// chained end_array() must come before the next key, or that key would land inside the array.
std::string serialize_privileges(const core::AccountPrivileges& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("grants").begin_array();
  for (const core::ObjectGrant& g : p.grants) {
    w.begin_object();
    write_level_entry(w, g.level);
    write_optional_text(w, "database", g.database);
    write_optional_text(w, "schema", g.schema);
    write_optional_text(w, "object", g.object);
    write_optional_text(w, "object_kind", g.object_kind);
    write_privileges_entry(w, g.privileges);
    w.end_object();
  }
  w.end_array().key("default_privileges").begin_array();
  for (const core::DefaultPrivilege& d : p.default_privileges) {
    w.begin_object().member("owner", std::string_view(d.owner));
    write_optional_text(w, "schema", d.schema);
    w.member("object_type", std::string_view(d.object_type));
    write_privileges_entry(w, d.privileges);
    w.end_object();
  }
  w.end_array().key("owned").begin_array();
  for (const core::OwnedObjects& o : p.owned) {
    w.begin_object();
    write_optional_text(w, "database", o.database);
    // "owned" is used at two depths: the outer key holds the array, while this one holds a count
    // within one of its elements.
    w.member_i64("owned", o.owned).member_i64("privileges", o.privileges).end_object();
  }
  w.end_array();
  write_strings(w, "statements", p.statements);
  write_strings(w, "unavailable", p.unavailable);
  w.end_object();
  return out;
}

// Without a model the result is the text null, not an empty string, so it is a valid JSON value
// wherever it is inserted.
std::string users_to_json(const std::optional<core::AccountModel>& model) {
  std::string out;
  json::Writer w(out);
  if (model) {
    write_json(w, *model);
  } else {
    w.null();
  }
  return out;
}

}  // namespace zv::app

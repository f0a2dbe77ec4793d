#include "app/records/accounts.h"

#include "app/records/text.h"

namespace zv::app {
namespace json = core::json;

void write_flags_entry(json::Writer& w, std::span<const core::AccountFlag> flags) {
  const auto names = core::account_flag_names();
  w.key("flags").begin_array();
  for (core::AccountFlag f : flags) w.string(names[static_cast<std::size_t>(f)]);
  w.end_array();
}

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

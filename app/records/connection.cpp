#include "app/records/connection.h"

#include <array>

#include "app/records/text.h"
#include "core/json/members.h"

namespace zv::app {
namespace json = core::json;

namespace {
constexpr std::array<std::string_view, 7> kSourceAppNames = {
    "tableplus", "dbeaver", "sequel_ace", "sequel_pro", "datagrip", "navicat", "beekeeper"};

void write_config(json::Writer& w, const core::ConnConfig& c) {
  w.key("config");
  c.serialize(w);
}

void write_import_body(json::Writer& w, const ConnectionImport& c, bool with_secrets) {
  w.begin_object().member("name", std::string_view(c.name));
  json::write_optional_string(w, "folder", c.folder);
  w.member("environment", core::environment_name(c.environment)).member("favorite", c.favorite);
  write_config(w, c.config);
  if (with_secrets && !secrets_empty(c.secrets)) {
    w.key("secrets");
    core::write_json(w, c.secrets);
  }
  w.end_object();
}
}  // namespace

void ConnectionSummary::serialize(json::Writer& w) const {
  w.begin_object().member("id", std::string_view(id)).member("name", std::string_view(name));
  json::write_optional_string(w, "folder_id", folder_id);
  w.member("environment", core::environment_name(environment)).member("favorite", favorite);
  write_config(w, config);
  w.member("has_password", has_password).member_i64("created_at", created_at);
  w.key("last_used_at");
  if (last_used_at) {
    w.int64(*last_used_at);
  } else {
    w.null();
  }
  w.key("ssh_secrets").begin_array();
  for (bool b : ssh_secrets) w.boolean(b);
  w.end_array().end_object();
}

std::string ConnectionSummary::to_json() const {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  serialize(w);
  return out;
}

void Folder::serialize(json::Writer& w) const {
  w.begin_object().member("id", std::string_view(id)).member("name", std::string_view(name)).end_object();
}

std::string ConnectionList::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("connections").begin_array();
  for (const auto& c : connections) c.serialize(w);
  w.end_array().key("folders").begin_array();
  for (const auto& f : folders) f.serialize(w);
  w.end_array().end_object();
  return out;
}

std::size_t ConnectionDraft::hop_count() const { return config.ssh ? config.ssh->jumps.size() + 1 : 0; }

core::PasswordChange ConnectionDraft::hop_secret(std::size_t i) const {
  if (i < ssh_secrets.size()) return ssh_secrets[i];
  return core::PasswordChange{};  // keep
}

json::Read<void> read_json(const json::Value& v, ConnectionDraft& out) {
  ConnectionDraft d;
  auto r = json::read_struct(v, "ConnectionDraft",
                             {json::field_or("id", d.id), json::field("name", d.name),
                              json::field_or("folder_id", d.folder_id),
                              json::field("environment", d.environment),
                              json::field("favorite", d.favorite), json::field("config", d.config),
                              json::field("password", d.password),
                              json::field_or("ssh_secrets", d.ssh_secrets)});
  if (!r) return r;
  out = std::move(d);
  return {};
}

json::Read<void> read_json(const json::Value& v, ConnectionImport& out) {
  ConnectionImport c;
  auto r = json::read_struct(v, "ConnectionImport",
                             {json::field("name", c.name), json::field_or("folder", c.folder),
                              json::field("environment", c.environment),
                              json::field("favorite", c.favorite), json::field("config", c.config),
                              json::field_or("secrets", c.secrets)});
  if (!r) return r;
  out = std::move(c);
  return {};
}

bool secrets_empty(const core::ImportSecrets& s) {
  if (s.password) return false;
  for (const auto& h : s.ssh) {
    if (h) return false;
  }
  return true;
}

void ConnectionImport::serialize(json::Writer& w) const { write_import_body(w, *this, true); }

std::string serialize_connection_export(const std::vector<ConnectionImport>& connections) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object().member("format", "zorvantis-connections").member_u64("version", 1);
  w.key("connections").begin_array();
  for (const auto& c : connections) write_import_body(w, c, false);
  w.end_array().end_object();
  return out;
}

std::string_view source_app_name(SourceApp a) { return kSourceAppNames[static_cast<std::size_t>(a)]; }

json::Read<void> read_json(const json::Value& v, SourceApp& out) {
  return json::read_enum_into(v, out, kSourceAppNames);
}

void ConnectionSource::serialize(json::Writer& w) const {
  w.begin_object().member("app", source_app_name(app)).member("path", std::string_view(path));
  w.member("label", std::string_view(label)).end_object();
}

std::string SourceReadout::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member("app", source_app_name(app)).key("connections").begin_array();
  for (const auto& c : connections) {
    w.begin_object().key("connection");
    c.connection.serialize(w);
    json::write_optional_string(w, "problem", c.problem);
    json::write_optional_string(w, "duplicate_of", c.duplicate_of);
    w.end_object();
  }
  w.end_array();
  write_strings(w, "skipped", skipped);
  w.end_object();
  return out;
}

std::string ParsedConnectionUrl::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_config(w, config);
  json::write_optional_string(w, "password", password);
  w.member("name_suggestion", std::string_view(name_suggestion)).end_object();
  return out;
}

std::string ConnectionImportReport::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().member_u64("imported", imported).member_u64("with_password", with_password);
  write_strings(w, "skipped", skipped);
  w.end_object();
  return out;
}

}  // namespace zv::app

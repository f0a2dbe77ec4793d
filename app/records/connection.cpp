/*
 * Converts saved connections, drafts, imports and the results of reading other applications to and
 * from JSON. Summaries and imports have writers that append to an open document, and the list,
 * readout and export functions call them for each element. Imports and exports share one body
 * writer, whose flag decides whether secrets may appear. Drafts are read into a local record that
 * replaces the caller's only on success.
 */
#include "app/records/connection.h"

#include <array>

#include "app/records/text.h"
#include "core/json/members.h"

namespace zv::app {
namespace json = core::json;

namespace {
// Indexed by the value of a SourceApp and used for reading as well as writing, so the names must
// stand in the order of the enumerators. Moving one changes the meaning in both directions.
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
  // The key `secrets` is left out, not written as null, when the caller asks for none or when
  // there are none to write.
  if (with_secrets && !secrets_empty(c.secrets)) {
    w.key("secrets");
    core::write_json(w, c.secrets);
  }
  w.end_object();
}
}  // namespace

void write_json(json::Writer& w, const ConnectionSummary& s) {
  w.begin_object().member("id", std::string_view(s.id)).member("name", std::string_view(s.name));
  json::write_optional_string(w, "folder_id", s.folder_id);
  w.member("environment", core::environment_name(s.environment)).member("favorite", s.favorite);
  write_config(w, s.config);
  w.member("has_password", s.has_password).member_i64("created_at", s.created_at);
  // The key is written in either case, with null standing for a connection that has no last use
  // recorded.
  w.key("last_used_at");
  if (s.last_used_at) {
    w.int64(*s.last_used_at);
  } else {
    w.null();
  }
  w.key("ssh_secrets").begin_array();
  // Only true or false is written for each entry, in list order.
  for (bool b : s.ssh_secrets) w.boolean(b);
  w.end_array().end_object();
}

std::string to_json(const ConnectionSummary& s) {
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  write_json(w, s);
  return out;
}

void write_json(json::Writer& w, const Folder& f) {
  w.begin_object().member("id", std::string_view(f.id)).member("name", std::string_view(f.name));
  w.end_object();
}

std::string ConnectionList::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("connections").begin_array();
  for (const auto& c : connections) write_json(w, c);
  w.end_array().key("folders").begin_array();
  for (const auto& f : folders) write_json(w, f);
  w.end_array().end_object();
  return out;
}

// Counted from the configuration and not from the length of ssh_secrets; the two can differ, which
// hop_secret allows for.
std::size_t ConnectionDraft::hop_count() const { return store::ssh_hop_count(config); }

// A hop beyond the end of the list counts as unchanged. With two hops and one entry, index 0 gives
// that entry and index 1 gives the default, keep.
core::PasswordChange ConnectionDraft::hop_secret(std::size_t i) const {
  if (i < ssh_secrets.size()) return ssh_secrets[i];
  return core::PasswordChange{};  // keep
}

json::Read<void> read_json(const json::Value& v, ConnectionDraft& out) {
  ConnectionDraft d;
  // id, folder_id and ssh_secrets are read with field_or and keep their defaults when the keys are
  // absent, so a draft without them is still accepted.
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

// Looks at whether a secret is set, not at its text. A list of hops with nothing set in any of
// them still counts as empty, so its length alone does not matter.
bool secrets_empty(const core::ImportSecrets& s) {
  if (s.password) return false;
  for (const auto& h : s.ssh) {
    if (h) return false;
  }
  return true;
}

// Passes true, so secrets that are set go into the output; the readout below writes its
// connections through this function.
void write_json(json::Writer& w, const ConnectionImport& c) { write_import_body(w, c, true); }

// Passes false for every connection, so the `secrets` key does not appear even when the records
// hold some. The configuration is written by the same helper as elsewhere.
std::string serialize_connection_export(const std::vector<ConnectionImport>& connections) {
  std::string out;
  json::Writer w(out, /*pretty=*/true);
  w.begin_object().member("format", "zorvantis-connections").member_u64("version", 1);
  w.key("connections").begin_array();
  for (const auto& c : connections) write_import_body(w, c, false);
  w.end_array().end_object();
  return out;
}

// There is no range check: the value must be an enumerator that has a name in the table.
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
  // Each import is nested under `connection`, which keeps the remarks about it, problem and
  // duplicate_of, apart from its own keys.
  for (const auto& c : connections) {
    w.begin_object().key("connection");
    write_json(w, c.connection);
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
  // The password stands beside the configuration as a member of its own.
  json::write_optional_string(w, "password", password);
  w.member("name_suggestion", std::string_view(name_suggestion)).end_object();
  return out;
}

std::string to_json(const ConnectionImportReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object().member_u64("imported", report.imported);
  w.member_u64("with_password", report.with_password);
  write_strings(w, "skipped", report.skipped);
  w.end_object();
  return out;
}

}  // namespace zv::app

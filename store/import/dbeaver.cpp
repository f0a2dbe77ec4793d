/*
 * Reads DBeaver's data-sources.json and appends one record for each entry that is a dictionary.
 * Within an entry, the plain configuration fields are read first, then the enabled SSH and SSL
 * handlers, then the driver properties and finally the JDBC URL. That order matters for the SSL
 * mode, where a handler outranks the properties. Missing or oddly typed parts are passed over;
 * only a file without a dictionary of connections is an error.
 */
#include "store/import/readers.h"

#include "core/profile/text.h"
#include "store/import/detect.h"
#include "store/import/engine_names.h"
#include "store/import/jdbc.h"

namespace zv::store::import {
namespace {

using Kind = PropertyValue::Kind;

// Passes null through and turns every other kind into null, so a lookup and its type check need a
// single test.
const PropertyValue* dict(const PropertyValue* v) { return v && v->kind == Kind::dictionary ? v : nullptr; }

// Changes ASCII letters only and does not depend on the locale; it lets "Agent" match "AGENT"
// below.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// The order of the keys is their priority, and a blank value does not end the search: with
// caCertPath " " and ssl.ca "~/ca.pem", the second one is used.
std::optional<std::string> first_path_property(const PropertyValue* dictionary, const std::string& home,
                                               std::span<const std::string_view> keys) {
  if (!dictionary) return std::nullopt;
  for (std::string_view key : keys) {
    const std::string t = property_text(property_get(*dictionary, key));
    if (!t.empty()) return expand_import_path(home, t, std::nullopt);
  }
  return std::nullopt;
}

core::Status read_dbeaver_data_sources(std::string_view bytes, const std::string& home, ImportBatch& batch) {
  auto root = read_property_list(bytes);
  const PropertyValue* connections = root ? dict(property_get(*root, "connections")) : nullptr;
  if (!root || root->kind != Kind::dictionary || !connections) {
    return core::Error::invalid_input("This is not a DBeaver data-sources.json file.");
  }
  static constexpr std::string_view kCa[] = {"caCertPath", "ssl.ca", "ssl.ca.cert", "sslrootcert"};
  static constexpr std::string_view kCert[] = {"clientCertPath", "ssl.cert", "ssl.client.cert", "sslcert"};
  static constexpr std::string_view kKey[] = {"clientKeyPath", "ssl.key", "ssl.client.key", "sslkey"};
  for (const PropertyMember& entry : connections->members) {
    const PropertyValue* c = dict(&entry.value);
    if (!c) continue;
    ImportedConnection r;
    r.name = property_text(property_get(*c, "name"));
    // The key is taken as it is, outer spaces included.
    if (r.name.empty()) r.name = entry.key;
    const std::string provider = property_text(property_get(*c, "provider"));
    const std::string driver = property_text(property_get(*c, "driver"));
    // The label prefers the provider, but the engine prefers the driver. With provider "mysql" and
    // driver "weird", the driver is not recognised and the provider decides.
    r.driver = provider.empty() ? driver : provider;
    r.engine = engine_from_name(driver);
    if (!r.engine) r.engine = engine_from_name(provider);
    r.folder = folder_path(property_text(property_get(*c, "folder")));
    r.read_only = property_flag(property_get(*c, "read-only"));
    const PropertyValue* conf = dict(property_get(*c, "configuration"));
    if (!conf) {
      // An entry without a configuration still yields a record with its name, engine and folder.
      batch.connections.push_back(std::move(r));
      continue;
    }
    r.host = property_text(property_get(*conf, "host"));
    r.port = property_port(property_get(*conf, "port"));
    const std::string database = property_text(property_get(*conf, "database"));
    const bool file = r.engine == core::EngineKind::sqlite || r.engine == core::EngineKind::duckdb;
    r.database = file ? expand_import_path(home, database, std::nullopt) : database;
    r.username = property_text(property_get(*conf, "user"));
    r.environment = environment_from_label(property_text(property_get(*conf, "type"))).value_or(core::Environment::Local);
    // Either place can switch read-only on; the configuration cannot switch it off again.
    if (!r.read_only) r.read_only = property_flag(property_get(*conf, "read-only"));

    std::optional<core::SslMode> handler_mode;
    if (const PropertyValue* handlers = dict(property_get(*conf, "handlers"))) {
      // Handlers are applied in file order, so a later enabled one of the same sort replaces what
      // an earlier one set.
      for (const PropertyMember& h : handlers->members) {
        const PropertyValue* handler = dict(&h.value);
        if (!handler || !property_flag(property_get(*handler, "enabled"))) continue;
        const PropertyValue* props = dict(property_get(*handler, "properties"));
        auto prop = [&](std::string_view key) { return props ? property_get(*props, key) : nullptr; };
        if (h.key == "ssh_tunnel") {
          const std::string auth = upper(property_text(prop("authType")));
          std::optional<std::string> key;
          // Only public key authentication reads the key path, so a path left over from another
          // method is ignored.
          if (auth == "PUBLIC_KEY") key = resolve_ssh_key_path(home, property_text(prop("keyPath")), std::nullopt);
          // The handler's own user comes first, then the two spellings among its properties.
          std::string user = property_text(property_get(*handler, "user"));
          if (user.empty()) user = property_text(prop("user"));
          if (user.empty()) user = property_text(prop("username"));
          r.ssh = build_ssh_hop(property_text(prop("host")), property_port(prop("port")), user,
                                key ? std::optional<std::string_view>(*key) : std::nullopt, auth == "AGENT");
        } else if (h.key.ends_with("ssl")) {
          std::string mode_text;
          for (std::string_view k : {"sslMode", "ssl.mode", "sslmode"}) {
            mode_text = property_text(prop(k));
            if (!mode_text.empty()) break;
          }
          handler_mode = core::ssl_mode_from_alias(mode_text);
          // An enabled SSL handler always ends up with a mode: without a known one, it is
          // verify_full if the server is to be verified, else require.
          if (!handler_mode) {
            handler_mode = property_flag(prop("ssl.verify.server")) ? core::SslMode::verify_full : core::SslMode::require;
          }
          // Assigned even when nothing is found, which clears the paths of an earlier SSL handler
          // and keeps mode and files from the same one.
          r.ca_file = first_path_property(props, home, kCa);
          r.client_cert_file = first_path_property(props, home, kCert);
          r.client_key_file = first_path_property(props, home, kKey);
        }
      }
    }
    // A scratch target: the properties may fill several fields, but only the SSL mode is taken
    // from it.
    JdbcTarget from_properties;
    if (const PropertyValue* props = dict(property_get(*conf, "properties"))) {
      for (const PropertyMember& p : props->members) {
        // A JSON boolean is skipped here: "ssl":"true" counts, "ssl":true does not.
        if (p.value.kind != Kind::string) continue;
        apply_url_property(p.key, p.value.text, from_properties);
      }
    }
    r.ssl_mode = handler_mode ? handler_mode : from_properties.ssl_mode;
    // Applied last, when the entry's own fields are already set; a URL that cannot be parsed is
    // ignored.
    if (const std::string url = property_text(property_get(*conf, "url")); !url.empty()) {
      if (auto target = parse_jdbc_url(url)) apply_jdbc_target(std::move(*target), r);
    }
    batch.connections.push_back(std::move(r));
  }
  return core::ok();
}

}  // namespace zv::store::import

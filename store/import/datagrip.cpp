/*
 * Reads DataGrip's data sources and the SSH configurations they refer to. A source may be spread
 * over a main and a local XML tree, so read_datagrip_sources first groups the elements by key and
 * then builds one record per group, with the main tree's values preferred. Tunnels are looked up
 * by id in the map passed in, which read_ssh_configs or collect_ide_ssh_configs can supply. The
 * JDBC URL is applied after the explicit elements have been read.
 */
#include "store/import/readers.h"

#include <filesystem>
#include <unordered_map>

#include "core/profile/text.h"
#include "store/import/detect.h"
#include "store/import/engine_names.h"
#include "store/import/jdbc.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;

// A missing attribute and a blank one both give an empty string, so callers test only for
// emptiness.
std::string attr(const XmlNode& e, std::string_view name) {
  auto v = e.attribute(name);
  return v ? std::string(core::ptext::trim_unicode(*v)) : std::string();
}

// The first element of the data source that gives a non-empty value.
template <class F>
std::string first_value(const std::vector<const XmlNode*>& elements, F&& get) {
  for (const XmlNode* e : elements) {
    std::string v = get(*e);
    if (!v.empty()) return v;
  }
  return {};
}

// Stops at the first element with such a child, even if that child is empty. The pointer leads
// into the parsed tree and is valid only while the tree lives.
const XmlNode* first_child(const std::vector<const XmlNode*>& elements, std::string_view name) {
  for (const XmlNode* e : elements) {
    for (const XmlNode& c : e->children) {
      if (c.name == name) return &c;
    }
  }
  return nullptr;
}

}  // namespace

// Every failure, from an absent file to malformed XML, gives nullopt, so the caller cannot tell
// them apart and simply goes on without the file.
std::optional<XmlNode> read_optional_xml(const std::string& path) {
  // With an error_code, a file system failure is reported here instead of thrown.
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  auto bytes = read_source_file(path);
  if (!bytes) return std::nullopt;
  auto text = decode_utf8_text(std::move(*bytes));
  if (!text) return std::nullopt;
  auto tree = parse_xml(*text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

SshConfigMap read_ssh_configs(const XmlNode& tree, const std::string& home, const std::optional<std::string>& project) {
  SshConfigMap map;
  for (const XmlNode* c : descendants_named(tree.children, "sshConfig")) {
    const std::string id = attr(*c, "id");
    // The first configuration with an id wins; one without an id could never be referred to.
    if (id.empty() || map.contains(id)) continue;
    const std::string auth = core::ptext::ascii_lower(attr(*c, "authType"));
    std::optional<std::string> key;
    const std::string key_path = attr(*c, "keyPath");
    // A key path left over beside open_ssh or password is ignored. With any other authType, even a
    // missing one, the key path is used.
    if (auth != "open_ssh" && auth != "password" && !key_path.empty()) key = resolve_ssh_key_path(home, key_path, project);
    auto hop = build_ssh_hop(attr(*c, "host"), port_from_text(attr(*c, "port")), attr(*c, "username"),
                             key ? std::optional<std::string_view>(*key) : std::nullopt, auth == "open_ssh");
    if (hop) map.emplace(id, std::move(*hop));
  }
  return map;
}

SshConfigMap collect_ide_ssh_configs(const ImportBaseDirs& base, const std::optional<std::string>& project) {
  SshConfigMap map;
  for (const std::string& folder : find_jetbrains_config_dirs(base)) {
    auto tree = read_optional_xml((fs::path(folder) / "options/sshConfigs.xml").string());
    if (!tree) continue;
    // emplace keeps an id that an earlier folder already supplied, so the order of the folders
    // decides.
    for (auto& [id, hop] : read_ssh_configs(*tree, base.home, project)) map.emplace(id, std::move(hop));
  }
  return map;
}

core::Status read_datagrip_sources(const XmlNode& main, const std::optional<XmlNode>& local, const SshConfigMap& ssh,
                                   const std::string& home, const std::optional<std::string>& project,
                                   ImportBatch& batch) {
  // Only the main tree is required to hold sources, and the error is returned before the batch is
  // touched.
  const std::vector<const XmlNode*> main_sources = descendants_named(main.children, "data-source");
  if (main_sources.empty()) return core::Error::invalid_input("This file has no DataGrip data sources.");
  // The map has no stable iteration order; this list keeps the records in the order of the file.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const XmlNode*>> groups;
  auto add = [&](const std::vector<const XmlNode*>& elements) {
    for (const XmlNode* e : elements) {
      // The uuid joins the two halves of a source, with the name as a substitute. An element with
      // neither is left out.
      std::string key = attr(*e, "uuid");
      if (key.empty()) key = attr(*e, "name");
      if (key.empty()) continue;
      auto [it, fresh] = groups.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(e);
    }
  };
  // The main elements must be added first, since first_value and first_child take the earliest
  // match. A source found only in the local tree still gets its own record.
  add(main_sources);
  if (local) add(descendants_named(local->children, "data-source"));

  for (const std::string& key : order) {
    const std::vector<const XmlNode*>& els = groups[key];
    auto child = [](std::string_view name) {
      return [name](const XmlNode& e) { return child_value(e.children, name).value_or(""); };
    };
    ImportedConnection r;
    const std::string driver_ref = first_value(els, child("driver-ref"));
    std::optional<JdbcTarget> target;
    if (std::string url = first_value(els, child("jdbc-url")); !url.empty()) target = parse_jdbc_url(url);
    if (!driver_ref.empty()) {
      r.driver = driver_ref;
      r.engine = engine_from_name(driver_ref);
    } else if (target) {
      r.driver = target->engine_name;
    }
    r.name = first_value(els, [](const XmlNode& e) { return attr(e, "name"); });
    r.username = first_value(els, child("user-name"));
    r.folder = folder_path(first_value(els, [](const XmlNode& e) { return attr(e, "group-name"); }));
    if (const XmlNode* props = first_child(els, "ssh-properties")) {
      if (child_value(props->children, "enabled") == "true") {
        if (auto id = child_value(props->children, "ssh-config-id")) {
          // Copied, not moved: several sources may share one SSH configuration. An id that is not
          // in the map leaves the record without a tunnel.
          if (auto it = ssh.find(*id); it != ssh.end()) r.ssh = it->second;
        }
      }
    }
    if (const XmlNode* tls = first_child(els, "ssl-config")) {
      if (child_value(tls->children, "enabled") == "true") {
        // TLS that is switched on with a missing or unknown mode counts as require.
        r.ssl_mode = core::ssl_mode_from_alias(child_value(tls->children, "mode").value_or("")).value_or(core::SslMode::require);
        auto file = [&](std::string_view name) -> std::optional<std::string> {
          auto v = child_value(tls->children, name);
          if (!v) return std::nullopt;
          return expand_import_path(home, *v, project);
        };
        r.ca_file = file("ca-cert");
        r.client_cert_file = file("client-cert");
        r.client_key_file = file("client-key");
      }
    }
    // Comes after the elements above so that their values are already in place, and before the
    // path expansion below, which looks at the engine and database as they stand once the URL has
    // been applied.
    if (target) apply_jdbc_target(std::move(*target), r);
    if (r.engine == core::EngineKind::sqlite || r.engine == core::EngineKind::duckdb) {
      r.database = expand_import_path(home, r.database, project);
    }
    batch.connections.push_back(std::move(r));
  }
  return core::ok();
}

}  // namespace zv::store::import

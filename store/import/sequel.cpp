/*
 * Turns a Favorites.plist tree into import records. read_sequel_file checks the root first and
 * only then starts the recursive walk, so a file it refuses leaves the batch untouched. The walk
 * carries one shared stack of group names, pushed before and popped after each nested group, and
 * every record takes its folder from that stack. Socket favourites end as skip notes, the others
 * as MySQL records.
 */
#include "store/import/readers.h"

#include "store/import/detect.h"

namespace zv::store::import {
namespace {

using Kind = PropertyValue::Kind;

constexpr std::size_t kMaxGroupDepth = 32;

core::Environment color_environment(const PropertyValue* v) {
  // A missing or unreadable index becomes -1 and so ends, like 2, at Local.
  switch (property_integer(v).value_or(-1)) {
    case 0: return core::Environment::Production;
    case 1: return core::Environment::Staging;
    case 3: return core::Environment::Development;
    default: return core::Environment::Local;
  }
}

std::string folder_of(const std::vector<std::string>& groups) {
  std::string out;
  for (const std::string& g : groups) {
    // Unnamed groups leave no trace in the path, though they still count towards the depth limit:
    // {"Work", "", "EU"} gives "Work / EU".
    if (g.empty()) continue;
    if (!out.empty()) out += " / ";
    out += g;
  }
  return out;
}

}  // namespace

std::optional<std::string> read_enabled_path(const PropertyValue& favourite, const std::string& home,
                                             const std::string& key) {
  // An absent "...Enabled" flag counts as enabled.
  const PropertyValue* enabled = property_get(favourite, key + "Enabled");
  // A flag that is present but does not read as true switches the path off, whatever the text
  // under the key holds.
  if (enabled && !property_flag(enabled)) return std::nullopt;
  const std::string text = property_text(property_get(favourite, key));
  if (text.empty()) return std::nullopt;
  return expand_import_path(home, text, std::nullopt);
}

void read_sequel_favorites(std::span<const PropertyValue> items, std::vector<std::string>& groups,
                           const std::string& home, ImportBatch& batch) {
  for (const PropertyValue& item : items) {
    if (item.kind != Kind::dictionary) continue;
    // The mere presence of Children makes an entry a group. If it is not an array, nothing is read
    // from it, and the entry is not taken as a favourite either.
    if (const PropertyValue* children = property_get(item, "Children")) {
      if (groups.size() >= kMaxGroupDepth) continue;  // too deep: left out with its contents
      // Pushed even when the name is empty, so that the pop below always matches and the caller
      // gets its stack back unchanged.
      groups.push_back(property_text(property_get(item, "Name")));
      if (children->kind == Kind::array) read_sequel_favorites(children->items, groups, home, batch);
      groups.pop_back();
      continue;
    }
    // A missing type counts as 0 and is read as a direct connection; 1 means a local socket and 2
    // a connection through an SSH host.
    const std::int64_t type = property_integer(property_get(item, "type")).value_or(0);
    const std::string name = property_text(property_get(item, "name"));
    if (type == 1) {
      push_skip_note(batch, name, kSocketReason);
      continue;
    }
    ImportedConnection r;
    r.name = name;
    r.engine = core::EngineKind::mysql;
    r.driver = "MySQL";
    r.host = property_text(property_get(item, "host"));
    r.port = property_port(property_get(item, "port"));
    r.database = property_text(property_get(item, "database"));
    r.username = property_text(property_get(item, "user"));
    if (type == 2) {
      // Needs an enabled, non-blank location. The string is kept in a local because build_ssh_hop
      // below is handed only a view of it.
      std::optional<std::string> key = read_enabled_path(item, home, "sshKeyLocation");
      if (key) key = resolve_ssh_key_path(home, *key, std::nullopt);
      r.ssh = build_ssh_hop(property_text(property_get(item, "sshHost")), property_port(property_get(item, "sshPort")),
                            property_text(property_get(item, "sshUser")),
                            key ? std::optional<std::string_view>(*key) : std::nullopt, false);
    }
    const std::string folder = folder_of(groups);
    r.folder = folder;
    r.environment = color_environment(property_get(item, "colorIndex"));
    // Without this flag the three certificate paths are ignored, even when the favourite has them.
    if (property_flag(property_get(item, "useSSL"))) {
      r.ssl_mode = core::SslMode::require;
      r.ca_file = read_enabled_path(item, home, "sslCACertFileLocation");
      r.client_cert_file = read_enabled_path(item, home, "sslCertificateFileLocation");
      r.client_key_file = read_enabled_path(item, home, "sslKeyFileLocation");
    }
    batch.connections.push_back(std::move(r));
  }
}

core::Status read_sequel_file(const std::string& chosen, const std::string& home, ImportBatch& batch) {
  const std::string_view names[] = {"Favorites.plist"};
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(resolve_source_path(chosen, names)));
  auto root = read_property_list(bytes);
  if (!root) return core::Error::invalid_input("This is not a Favorites.plist file.");
  const PropertyValue* favourites = property_get(*root, "Favorites Root");
  if (!favourites || favourites->kind != Kind::dictionary) {
    return core::Error::invalid_input("This is not a Sequel Ace or Sequel Pro Favorites.plist file.");
  }
  const PropertyValue* children = property_get(*favourites, "Children");
  // A valid root without a list of favourites is an empty import, not an error.
  if (!children || children->kind != Kind::array) return core::ok();
  std::vector<std::string> groups;
  read_sequel_favorites(children->items, groups, home, batch);
  return core::ok();
}

}  // namespace zv::store::import

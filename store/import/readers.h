#pragma once

// The readers of each other tool's saved connections. Each appends records
// and skip notes to a batch; a failure happens before anything is appended.

#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "store/import/detect.h"
#include "store/import/imported.h"
#include "store/import/property_list.h"
#include "store/import/xml.h"

namespace zv::store::import {

/// The note of a connection through a local socket.
inline constexpr std::string_view kSocketReason =
    "connects through a local socket, which Zorvantis does not support.";

// --- TablePlus -----------------------------------------------------------------

/// `Connections.plist` (or a folder holding it) or an export, protected by a
/// password or not; the groups file beside a list gives the folders.
core::Status read_tableplus_connections(const std::string& path, const std::optional<std::string>& password,
                                        const std::string& home, ImportBatch& batch);
/// Group ID to name, from dictionaries with both as non-empty texts.
std::map<std::string, std::string> read_tableplus_groups(std::span<const PropertyValue> groups);

/// The content of a password-protected export: the HMAC is checked before
/// anything is decrypted. auth `password_required` / `wrong_password`.
core::Result<std::string> decrypt_tableplus_export(std::string_view bytes, const std::optional<std::string>& password);
/// True for the layout of a protected export.
bool is_protected_tableplus_export(std::string_view bytes);

// --- Sequel Ace and Sequel Pro -------------------------------------------------

/// Walks groups and favourites; never fails. `groups` is the stack of
/// enclosing group names (at most 32).
void read_sequel_favorites(std::span<const PropertyValue> items, std::vector<std::string>& groups,
                           const std::string& home, ImportBatch& batch);
/// The path under `key` when its "{key}Enabled" flag is true or absent and
/// the text is not blank, expanded.
std::optional<std::string> read_enabled_path(const PropertyValue& favourite, const std::string& home,
                                             const std::string& key);
/// The root checks and the walk of a Favorites.plist file or folder.
core::Status read_sequel_file(const std::string& path, const std::string& home, ImportBatch& batch);

// --- Navicat -------------------------------------------------------------------

/// Every `Connection` element with a ConnType, at any depth; no passwords.
/// invalid_input "This is not a Navicat connection export (.ncx)." for none.
core::Status read_navicat_connections(const XmlNode& document, const std::string& home, ImportBatch& batch);
/// The export file as chosen (a folder is refused), read, decoded and parsed.
core::Status read_navicat_file(const std::string& path, const std::string& home, ImportBatch& batch);

// --- DBeaver -------------------------------------------------------------------

/// One data-sources file; no secrets are read. invalid_input "This is not a
/// DBeaver data-sources.json file." without a `connections` dictionary.
core::Status read_dbeaver_data_sources(std::string_view bytes, const std::string& home, ImportBatch& batch);
/// The first key whose text is not blank, expanded.
std::optional<std::string> first_path_property(const PropertyValue* dictionary, const std::string& home,
                                               std::span<const std::string_view> keys);

// --- Beekeeper Studio ------------------------------------------------------------

/// Its app.db (or a folder holding it), read from the bytes in memory with
/// nothing able to run, or a connection export. No passwords.
core::Status read_beekeeper_connections(const std::string& path, const std::string& home, ImportBatch& batch);
/// One hop from the keys `{prefix}Host`, `{prefix}Username`, `{prefix}Keyfile`.
std::optional<core::SshHop> read_beekeeper_ssh_hop(const PropertyValue& connection, const std::string& home,
                                                   const std::string& prefix, std::string_view port_key,
                                                   std::string_view mode_key);

// --- DataGrip and the other JetBrains IDEs ---------------------------------------

/// SSH configurations by id; the first hop of an id stays.
using SshConfigMap = std::map<std::string, core::SshHop>;

/// The data sources of a dataSources.xml tree, with those of the local tree of
/// the same uuid (or name) merged in. invalid_input "This file has no DataGrip
/// data sources." when the main tree has none.
core::Status read_datagrip_sources(const XmlNode& main, const std::optional<XmlNode>& local, const SshConfigMap& ssh,
                                   const std::string& home, const std::optional<std::string>& project,
                                   ImportBatch& batch);
SshConfigMap read_ssh_configs(const XmlNode& tree, const std::string& home, const std::optional<std::string>& project);
/// The SSH configurations of every JetBrains configuration folder found.
SshConfigMap collect_ide_ssh_configs(const ImportBaseDirs& base, const std::optional<std::string>& project);
/// The tree of a file that may be missing; nullopt for anything unreadable.
std::optional<XmlNode> read_optional_xml(const std::string& path);

}  // namespace zv::store::import

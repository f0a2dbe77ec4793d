#pragma once

// Finding other tools' connection files on this machine, and the folder and
// path rules every reader of them shares. Detection only looks: folder
// listings, metadata and one small XML file per JetBrains IDE.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace zv::store::import {

enum class ImportPlatform : std::uint8_t { macos, windows, linux };

/// The folder layout of the system this program is built for.
ImportPlatform native_import_platform();

struct ImportBaseDirs {
  /// Always absolute.
  std::string home;
  /// Each only when its variable is set to an absolute path.
  std::optional<std::string> app_data;
  std::optional<std::string> local_app_data;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  ImportPlatform platform = ImportPlatform::linux;
};

/// The environment variable of that name, or nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// From the process environment (and the user database for the home folder).
core::Result<ImportBaseDirs> import_base_dirs();
/// The same rules with the environment and the layout given.
/// invalid_input "Your home folder could not be found." without an absolute home.
core::Result<ImportBaseDirs> import_base_dirs(const EnvLookup& env, ImportPlatform platform,
                                              std::optional<std::string> system_home);

/// The other tool a connection source belongs to, in the order the commands
/// name them. Detection never reports Navicat: its exports are only read.
enum class SourceTool : std::uint8_t { tableplus, dbeaver, sequel_ace, sequel_pro, datagrip, navicat, beekeeper };

struct DetectedSource {
  SourceTool app = SourceTool::tableplus;
  std::string path;
  std::string label;
  bool operator==(const DetectedSource&) const = default;
};

/// Every file found, in the order of the layout's tables; never a path twice.
std::vector<DetectedSource> find_connection_sources(const ImportBaseDirs& base);

std::string roaming_app_data_dir(const ImportBaseDirs& base);
/// The newest configuration folder of each JetBrains product, sorted by path.
std::vector<std::string> find_jetbrains_config_dirs(const ImportBaseDirs& base);
/// Sub-folders among the first 200 readable entries, sorted by path.
std::vector<std::string> list_subfolders(const std::string& folder);
/// "DataGrip2024.1" gives ("DataGrip", {2024, 1}).
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> parse_ide_folder_name(std::string_view name);

/// $USER_HOME$, $PROJECT_DIR$ (when a project is given) and a leading "~/"
/// replaced as text; nothing else resolved.
std::string expand_import_path(const std::string& home, std::string_view text,
                               const std::optional<std::string>& project);
/// A bare file name is a key in ~/.ssh; anything else as expand_import_path.
std::string resolve_ssh_key_path(const std::string& home, std::string_view text,
                                 const std::optional<std::string>& project);

}  // namespace zv::store::import

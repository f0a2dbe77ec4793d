/*
 * Turns a set of base folders into a list of other tools' connection files that exist on disk.
 * import_base_dirs settles the home folder and the optional overrides first;
 * find_connection_sources then probes fixed paths, DBeaver projects and JetBrains folders, in that
 * order. The order matters because push keeps the first entry for a path and drops later ones.
 * Folder listings go through first_entries, where an error shortens or empties the result, so a
 * missing folder means nothing found rather than a failure. The path expansion functions at the
 * end work on text alone and do not check that a file exists.
 */
#include "store/import/detect.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/profile/text.h"
#include "store/import/imported.h"
#include "store/import/xml.h"
#include "store/store.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;

// Bounds each folder listing and, separately, the project paths taken from one recentProjects.xml.
constexpr std::size_t kMaxListed = 200;
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

// A piece may hold several components separated by '/'. Pieces must be relative: appending an
// absolute path with /= discards everything before it.
std::string join(const std::string& base, std::initializer_list<std::string_view> pieces) {
  fs::path p(base);
  for (std::string_view piece : pieces) p /= fs::path(std::string(piece));
  return p.string();
}

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
// Symbolic links are followed.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Meant for labels: bytes that are not valid UTF-8 do not survive, so the result cannot be relied
// on to open the file.
std::string name_of(const std::string& path) { return core::ptext::utf8_lossy(fs::path(path).filename().string()); }

// Unset, empty and relative values all become nullopt, so one value_or at the place of use covers
// every case that needs the default folder.
std::optional<std::string> absolute_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
  return v;
}

// Path order: component by component, by the bytes of the names.
bool path_less(const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); }

// At most the first 200 readable entries of a folder, in the system's order.
std::vector<fs::directory_entry> first_entries(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  // The cap is tested before an entry is taken. An error while advancing ends the listing but
  // keeps what was already read.
  for (; it != fs::directory_iterator() && out.size() < kMaxListed; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

bool has_json_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file, not an extension, so ".json" is refused while
  // "data-sources.JSON" passes after lower-casing.
  return dot != std::string_view::npos && dot != 0 && core::ptext::ascii_lower(name.substr(dot + 1)) == "json";
}

// Compares the converted text, the same form that is stored. The first caller to report a path
// decides its tool and label; later reports of it change nothing.
void push(std::vector<DetectedSource>& list, SourceTool app, const std::string& path, std::string label) {
  std::string text = core::ptext::utf8_lossy(path);
  for (const DetectedSource& s : list) {
    if (s.path == text) return;
  }
  list.push_back({app, std::move(text), std::move(label)});
}

// The label is a view, so it must point at text that outlives the candidate; the tables below use
// string literals.
struct Candidate {
  std::string path;
  SourceTool app;
  std::string_view label;
};

// Lists where files would be, without looking at the disk. The order inside each table is the
// order in the final result, so moving a row is a visible change.
std::vector<Candidate> fixed_candidates(const ImportBaseDirs& b) {
  const std::string& h = b.home;
  const std::string support = join(h, {"Library", "Application Support"});
  const std::string local = b.local_app_data.value_or(join(h, {"AppData", "Local"}));
  const std::string roaming = roaming_app_data_dir(b);
  const std::string config = b.xdg_config_home.value_or(join(h, {".config"}));
  switch (b.platform) {
    // This layout depends on the home folder alone; none of the optional variables is consulted.
    case ImportPlatform::macos:
      return {{join(support, {"com.tinyapp.TablePlus/Data/Connections.plist"}), SourceTool::tableplus, "Connections"},
              {join(support, {"com.tinyapp.TablePlus-setapp/Data/Connections.plist"}), SourceTool::tableplus, "Setapp"},
              {join(h, {"Library/Containers/com.sequel-ace.sequel-ace/Data/Library/Application Support/Sequel Ace/"
                        "Data/Favorites.plist"}),
               SourceTool::sequel_ace, "Favorites"},
              {join(support, {"Sequel Pro/Data/Favorites.plist"}), SourceTool::sequel_pro, "Favorites"},
              {join(support, {"beekeeper-studio/app.db"}), SourceTool::beekeeper, "Saved connections"}};
    case ImportPlatform::windows:
      return {{join(local, {"com.tinyapp.TablePlus", "Data", "Connections.plist"}), SourceTool::tableplus, "Connections"},
              {join(roaming, {"com.tinyapp.TablePlus", "Data", "Connections.plist"}), SourceTool::tableplus,
               "Connections"},
              {join(roaming, {"beekeeper-studio", "app.db"}), SourceTool::beekeeper, "Saved connections"}};
    case ImportPlatform::linux:
      // Only the first path follows XDG_CONFIG_HOME. The Flatpak and Snap paths hang from the home
      // folder and stay there when that variable is set.
      return {{join(config, {"beekeeper-studio/app.db"}), SourceTool::beekeeper, "Saved connections"},
              {join(h, {".var/app/io.beekeeperstudio.Studio/config/beekeeper-studio/app.db"}), SourceTool::beekeeper,
               "Flatpak"},
              {join(h, {"snap/beekeeper-studio/current/.config/beekeeper-studio/app.db"}), SourceTool::beekeeper,
               "Snap"}};
  }
  return {};
}

// These folders need not exist: the caller lists a subfolder of each, and listing a missing folder
// yields nothing.
std::vector<std::string> dbeaver_folders(const ImportBaseDirs& b) {
  switch (b.platform) {
    case ImportPlatform::macos: return {join(b.home, {"Library/DBeaverData"})};
    case ImportPlatform::windows: return {join(roaming_app_data_dir(b), {"DBeaverData"})};
    case ImportPlatform::linux:
      return {join(b.xdg_data_home.value_or(join(b.home, {".local/share"})), {"DBeaverData"}),
              join(b.home, {".var/app/io.dbeaver.DBeaverCommunity/data/DBeaverData"}),
              join(b.home, {"snap/dbeaver-ce/current/.local/share/DBeaverData"})};
  }
  return {};
}

std::string jetbrains_root(const ImportBaseDirs& b) {
  switch (b.platform) {
    case ImportPlatform::macos: return join(b.home, {"Library/Application Support", "JetBrains"});
    case ImportPlatform::windows: return join(roaming_app_data_dir(b), {"JetBrains"});
    case ImportPlatform::linux: return join(b.xdg_config_home.value_or(join(b.home, {".config"})), {"JetBrains"});
  }
  return {};
}

// Gives the absolute project paths named in one IDE's recent list, in file order and possibly with
// repeats, which push removes later. A file that is missing, not decodable or not parseable counts
// as an empty list. With home "/home/u", the key "$USER_HOME$/code/api" becomes
// "/home/u/code/api".
std::vector<std::string> recent_projects(const std::string& ide, const std::string& home) {
  std::vector<std::string> out;
  auto bytes = read_source_file(join(ide, {"options/recentProjects.xml"}));
  if (!bytes) return out;
  auto text = decode_utf8_text(std::move(*bytes));
  if (!text) return out;
  auto tree = parse_xml(*text);
  if (!tree) return out;
  for (const XmlNode* entry : descendants_named(tree->children, "entry")) {
    // Counts the paths kept, not the entries seen, so blank or relative keys do not use up the
    // limit.
    if (out.size() == kMaxListed) break;
    auto key = entry->attribute("key");
    if (!key) continue;
    const std::string_view value = core::ptext::trim_unicode(*key);
    if (value.empty()) continue;
    // No project is known at this point, so $PROJECT_DIR$ stays as written and a key starting with
    // it fails the absolute check below.
    std::string path = expand_import_path(home, value, std::nullopt);
    if (fs::path(path).is_absolute()) out.push_back(std::move(path));
  }
  return out;
}

// Built from the parsed numbers rather than the folder name, so leading zeros vanish: a folder
// ending in 2024.01 is shown as 2024.1.
std::string version_text(const std::vector<std::uint32_t>& version) {
  std::string out;
  for (std::size_t i = 0; i < version.size(); ++i) out += (i ? "." : "") + std::to_string(version[i]);
  return out;
}

}  // namespace

ImportPlatform native_import_platform() {
#if defined(_WIN32)
  return ImportPlatform::windows;
#elif defined(__APPLE__)
  return ImportPlatform::macos;
#else
  return ImportPlatform::linux;
#endif
}

// The system home stands in only when the layout's variable is unset or empty. A relative value is
// not replaced by it: HOME set to "relative" ends in the error even if a system home was given.
core::Result<ImportBaseDirs> import_base_dirs(const EnvLookup& env, ImportPlatform platform,
                                              std::optional<std::string> system_home) {
  std::optional<std::string> home;
  if (platform == ImportPlatform::windows) {
    if (auto profile = env("USERPROFILE"); profile && !profile->empty()) home = profile;
  } else if (auto h = env("HOME"); h && !h->empty()) {
    home = h;
  }
  if (!home) home = std::move(system_home);
  if (!home || !fs::path(*home).is_absolute()) {
    return core::Error::invalid_input("Your home folder could not be found.");
  }
  ImportBaseDirs b;
  b.home = std::move(*home);
  // All four are read on every platform; the functions that build paths pick the ones their layout
  // uses.
  b.app_data = absolute_var(env, "APPDATA");
  b.local_app_data = absolute_var(env, "LOCALAPPDATA");
  b.xdg_config_home = absolute_var(env, "XDG_CONFIG_HOME");
  b.xdg_data_home = absolute_var(env, "XDG_DATA_HOME");
  b.platform = platform;
  return b;
}

core::Result<ImportBaseDirs> import_base_dirs() {
  std::optional<std::string> system_home;
  // The folder is copied into a string at once, because getpwuid may reuse its storage on a later
  // call.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) system_home = pw->pw_dir;
  return import_base_dirs(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      native_import_platform(), std::move(system_home));
}

std::string roaming_app_data_dir(const ImportBaseDirs& base) {
  return base.app_data.value_or(join(base.home, {"AppData", "Roaming"}));
}

// Links to folders count as folders, and entries whose type cannot be read are skipped. Files use
// up the limit too, and sorting comes after it, so in a folder with more than 200 entries the
// system's order decides which subfolders appear.
std::vector<std::string> list_subfolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const fs::directory_entry& e : first_entries(folder)) {
    std::error_code ec;
    if (fs::is_directory(e.path(), ec)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

// Splits at the first digit; everything after it must be numbers separated by dots.
// "IntelliJIdea2023.3.2" gives {2023, 3, 2}, while "DataGrip2024.1-backup" fails on the '-' in its
// second piece.
std::optional<std::pair<std::string, std::vector<std::uint32_t>>> parse_ide_folder_name(std::string_view name) {
  const std::size_t digit = name.find_first_of("0123456789");
  if (digit == std::string_view::npos || digit == 0) return std::nullopt;
  std::vector<std::uint32_t> version;
  std::string_view rest = name.substr(digit);
  for (;;) {
    const std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // One leading '+' is accepted, so "X2024.+1" reads as {2024, 1}. The test for an empty piece
    // comes after this, which also refuses a lone '+', a double dot and a trailing dot.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps v far below the 64-bit limit however long the piece is. For
      // "99999999999" the tenth digit already exceeds UINT32_MAX and ends the parse.
      if (v > UINT32_MAX) return std::nullopt;
    }
    version.push_back(static_cast<std::uint32_t>(v));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::pair{std::string(name.substr(0, digit)), std::move(version)};
}

// Versions compare as numbers, not text, so 2024.10 replaces 2024.9. Equal versions keep the
// folder met first: "DataGrip2024.01" sorts before "DataGrip2024.1", both parse to {2024, 1}, and
// the former stays.
std::vector<std::string> find_jetbrains_config_dirs(const ImportBaseDirs& base) {
  struct Kept {
    std::string path;
    std::vector<std::uint32_t> version;
  };
  std::vector<std::pair<std::string, Kept>> by_product;  // in first-met order
  for (const std::string& folder : list_subfolders(jetbrains_root(base))) {
    const std::string name = fs::path(folder).filename().string();
    if (!core::is_valid_utf8(name)) continue;
    auto parsed = parse_ide_folder_name(name);
    if (!parsed) continue;
    auto it = std::find_if(by_product.begin(), by_product.end(), [&](const auto& p) { return p.first == parsed->first; });
    if (it == by_product.end()) {
      by_product.emplace_back(parsed->first, Kept{folder, parsed->second});
    } else if (parsed->second > it->second.version) {
      // Lexicographic: a version that begins the other is the smaller.
      it->second = Kept{folder, parsed->second};
    }
  }
  std::vector<std::string> out;
  for (auto& [product, kept] : by_product) out.push_back(std::move(kept.path));
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

std::vector<DetectedSource> find_connection_sources(const ImportBaseDirs& base) {
  std::vector<DetectedSource> list;
  for (const Candidate& c : fixed_candidates(base)) {
    if (is_regular_file(c.path)) push(list, c.app, c.path, std::string(c.label));
  }
  for (const std::string& data : dbeaver_folders(base)) {
    for (const std::string& project : list_subfolders(join(data, {"workspace6"}))) {
      std::vector<std::string> kept;
      for (const fs::directory_entry& e : first_entries(join(project, {".dbeaver"}))) {
        const std::string name = e.path().filename().string();
        // The prefix is case-sensitive but the extension is not: "data-sources-2.json" and
        // "data-sources.JSON" match, "Data-Sources.json" does not.
        if (core::is_valid_utf8(name) && name.starts_with("data-sources") && has_json_extension(name)) {
          kept.push_back(e.path().string());
        }
      }
      std::sort(kept.begin(), kept.end(), path_less);
      const std::string label = fmt::format("Project {}", name_of(project));
      for (const std::string& path : kept) push(list, SourceTool::dbeaver, path, label);
    }
  }
  for (const std::string& ide : find_jetbrains_config_dirs(base)) {
    // Dereferenced below without a check, which holds because find_jetbrains_config_dirs returns
    // only folders whose names parsed. Loosening its filter would break this.
    const auto parsed = parse_ide_folder_name(fs::path(ide).filename().string());
    const std::string ide_label = fmt::format("{} {}", parsed->first, version_text(parsed->second));
    const std::string global = join(ide, {"options/dataSources.xml"});
    if (is_regular_file(global)) push(list, SourceTool::datagrip, global, fmt::format("{}{}global data sources", ide_label, kDot));
    std::vector<std::string> projects = list_subfolders(join(ide, {"projects"}));
    // Recent projects follow the IDE's own projects folder, so a project in both is listed once,
    // at its earlier place. A project known to two IDEs carries the label of the one whose folder
    // sorts first.
    for (std::string& p : recent_projects(ide, base.home)) projects.push_back(std::move(p));
    for (const std::string& project : projects) {
      const std::string file = join(project, {".idea/dataSources.xml"});
      if (is_regular_file(file)) {
        push(list, SourceTool::datagrip, file, fmt::format("{}{}project {}", ide_label, kDot, name_of(project)));
      }
    }
  }
  return list;
}

// The 4096 limit is applied before any replacement, so a macro beyond it is cut off, and a result
// grown by replacement may be longer than the limit.
std::string expand_import_path(const std::string& home, std::string_view text,
                               const std::optional<std::string>& project) {
  std::string s = sanitize_name(text, 4096);
  auto replace_all = [&](std::string_view macro, const std::string& with) {
    // The search resumes behind the inserted text. Without that step, a home folder containing the
    // macro's own text would be expanded again without end.
    for (std::size_t at = s.find(macro); at != std::string::npos; at = s.find(macro, at + with.size())) {
      s.replace(at, macro.size(), with);
    }
  };
  replace_all("$USER_HOME$", home);
  if (project) replace_all("$PROJECT_DIR$", *project);
  // Both separators count, but "~" alone and "~bob/x" stay as they are. Dropping two characters
  // removes the separator as well; left in place, it would make the rest absolute and replace the
  // home folder.
  if (s.size() >= 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\')) return (fs::path(home) / s.substr(2)).string();
  return s;
}

std::string resolve_ssh_key_path(const std::string& home, std::string_view text,
                                 const std::optional<std::string>& project) {
  const std::string_view t = core::ptext::trim_unicode(text);
  // A leading '$' keeps a macro without a separator from being taken for a file name. Empty text
  // also falls through and comes back empty, rather than naming the .ssh folder itself.
  if (!t.empty() && t.find_first_of("/\\") == std::string_view::npos && t.front() != '$') {
    return (fs::path(home) / ".ssh" / std::string(t)).string();
  }
  return expand_import_path(home, t, project);
}

}  // namespace zv::store::import

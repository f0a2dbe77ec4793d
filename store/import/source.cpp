/*
 * Takes one chosen path and a tool, runs that tool's reader and turns the collected batch into
 * import candidates. DBeaver and DataGrip sources come in several shapes, so their functions here
 * look at the bytes first and send zip archives and plain files down different paths. For
 * JetBrains sources, SSH configurations are gathered from beside the data sources and from the IDE
 * folders before the data sources are read, because those refer to them by id.
 */
#include "store/import/source.h"

#include <filesystem>

#include "core/profile/text.h"
#include "store/import/archive.h"
#include "store/import/readers.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;

// The order matters: a name's position here is its slot in the trees of read_jetbrains_archive, 0
// for the data sources, 1 for the local file and 2 for the SSH configurations.
constexpr std::string_view kJetBrainsFiles[] = {"dataSources.xml", "dataSources.local.xml", "sshConfigs.xml"};

// Every line whose first non-blank character is '#' is dropped; the rest
// are joined with single line feeds.
std::string without_comment_lines(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t from = 0;
  // The <= gives the text after the last line feed its own pass even when it is empty, so "
  // #x\n<a>\r\n" becomes "<a>\n".
  while (from <= text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    std::string_view line = text.substr(from, to - from);
    from = to + 1;
    // A carriage return goes only when a line feed followed it; one at the very end of the text
    // stays.
    if (!line.empty() && line.back() == '\r' && to < text.size()) line.remove_suffix(1);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '#') continue;
    // The flag, rather than a test for empty output, keeps the break after a blank first line.
    if (!first) out.push_back('\n');
    out += line;
    first = false;
  }
  return out;
}

core::Status read_dbeaver(const std::string& chosen, const std::string& home, ImportBatch& batch) {
  const std::string_view names[] = {"data-sources.json", ".dbeaver/data-sources.json"};
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(resolve_source_path(chosen, names)));
  if (!is_zip(bytes)) return read_dbeaver_data_sources(bytes, home, batch);
  ZV_ASSIGN_OR_RETURN(std::vector<ArchiveEntry> files, scan_archive(bytes, is_dbeaver_data_sources));
  if (files.empty()) return core::Error::invalid_input("This DBeaver project export has no connections.");
  // Each file appends to the same batch, and the first one that fails ends the import with its
  // error.
  for (const ArchiveEntry& f : files) ZV_TRY(read_dbeaver_data_sources(f.bytes, home, batch));
  return core::ok();
}

SshConfigMap merged(SshConfigMap first, const SshConfigMap& more) {
  // emplace leaves an existing id alone, so on a clash the hop in the first map wins.
  for (const auto& [id, hop] : more) first.emplace(id, hop);
  return first;
}

core::Status read_jetbrains_archive(std::string_view bytes, const ImportBaseDirs& base, ImportBatch& batch) {
  auto keep = [](std::string_view path) {
    // Compares the last path component only, so the files are found in any folder of the archive.
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    for (std::string_view n : kJetBrainsFiles) {
      if (name == n) return true;
    }
    return false;
  };
  ZV_ASSIGN_OR_RETURN(std::vector<ArchiveEntry> entries, scan_archive(bytes, keep));
  std::optional<XmlNode> trees[3];
  for (ArchiveEntry& e : entries) {
    // Only the bytes are moved out; the path is still needed below. A wanted entry that cannot be
    // decoded or parsed fails the whole archive.
    ZV_ASSIGN_OR_RETURN(std::string text, decode_utf8_text(std::move(e.bytes)));
    ZV_ASSIGN_OR_RETURN(XmlNode tree, parse_xml(text));
    const std::string_view name = std::string_view(e.path).substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
    for (std::size_t i = 0; i < 3; ++i) {
      // The three names differ, so the tree is moved at most once. If a name occurs twice, the
      // first entry stays.
      if (name == kJetBrainsFiles[i] && !trees[i]) trees[i] = std::move(tree);
    }
  }
  if (!trees[0]) {
    return core::Error::invalid_input(
        "This settings archive has no data sources. Export them with \"Database: global data sources\" selected.");
  }
  SshConfigMap map;
  if (trees[2]) map = read_ssh_configs(*trees[2], base.home, std::nullopt);
  map = merged(std::move(map), collect_ide_ssh_configs(base, std::nullopt));
  return read_datagrip_sources(*trees[0], trees[1], map, base.home, std::nullopt, batch);
}

core::Status read_datagrip(const std::string& chosen, const ImportBaseDirs& base, ImportBatch& batch) {
  const std::string_view names[] = {"dataSources.xml", ".idea/dataSources.xml"};
  const std::string path = resolve_source_path(chosen, names);
  ZV_ASSIGN_OR_RETURN(std::string bytes, read_source_file(path));
  // Must come before the decoding, which expects text and takes the bytes away.
  if (is_zip(bytes)) return read_jetbrains_archive(bytes, base, batch);
  ZV_ASSIGN_OR_RETURN(std::string text, decode_utf8_text(std::move(bytes)));
  // Data sources copied as text start with this marker. It is itself a '#' line, so it goes with
  // the comments before parsing; nothing beside the file is read in this case.
  if (core::ptext::trim_unicode(text).starts_with("#DataSourceSettings#")) {
    ZV_ASSIGN_OR_RETURN(XmlNode tree, parse_xml(without_comment_lines(text)));
    return read_datagrip_sources(tree, std::nullopt, collect_ide_ssh_configs(base, std::nullopt), base.home,
                                 std::nullopt, batch);
  }
  ZV_ASSIGN_OR_RETURN(XmlNode tree, parse_xml(text));
  const fs::path file(path);
  const fs::path folder = file.parent_path();
  // Looked up beside the resolved file, so this also works when a folder was chosen. Both
  // neighbours are optional.
  std::optional<XmlNode> local = read_optional_xml((folder / "dataSources.local.xml").string());
  std::optional<std::string> project;
  // For /w/proj/.idea/dataSources.xml the project is /w/proj; outside an .idea folder it stays
  // unset.
  if (folder.filename() == ".idea") project = folder.parent_path().string();
  SshConfigMap map;
  if (auto ssh_tree = read_optional_xml((folder / "sshConfigs.xml").string())) {
    map = read_ssh_configs(*ssh_tree, base.home, project);
  }
  map = merged(std::move(map), collect_ide_ssh_configs(base, project));
  return read_datagrip_sources(tree, local, map, base.home, project, batch);
}

}  // namespace

core::Result<ImportCandidates> read_connection_file(SourceTool tool, const std::string& path,
                                                    const std::optional<std::string>& password,
                                                    const ImportBaseDirs& base) {
  // Local to the call, so whatever was collected before an error is dropped with it.
  ImportBatch batch;
  const std::string& home = base.home;
  switch (tool) {
    case SourceTool::tableplus: ZV_TRY(read_tableplus_connections(path, password, home, batch)); break;
    case SourceTool::beekeeper: ZV_TRY(read_beekeeper_connections(path, home, batch)); break;
    case SourceTool::sequel_ace:
    case SourceTool::sequel_pro: ZV_TRY(read_sequel_file(path, home, batch)); break;
    case SourceTool::navicat: ZV_TRY(read_navicat_file(path, home, batch)); break;
    case SourceTool::dbeaver: ZV_TRY(read_dbeaver(path, home, batch)); break;
    case SourceTool::datagrip: ZV_TRY(read_datagrip(path, base, batch)); break;
  }
  return build_import_candidates(std::move(batch));
}

}  // namespace zv::store::import

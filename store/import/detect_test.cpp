/*
 * Builds real folder trees under a temporary home and checks what detection finds in them for the
 * Linux, Windows and macOS layouts. The fixture creates and removes that home, touch and dir fill
 * it, and base turns it into ImportBaseDirs through the overload that takes an environment, so the
 * process's own variables play no part. The platform is only an argument, which lets one machine
 * run all three layouts. Tests of pure text rules use no fixture.
 */
#include "store/import/detect.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorIs;

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place, and the array then
    // holds the new folder's name.
    char tmpl[] = "/tmp/zv-detect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  // Creates the parent folders as well and returns the full path in the form detection reports, so
  // tests can compare it directly. The default content is a mere placeholder, since detection
  // reads only recentProjects.xml.
  std::string touch(const std::string& relative, const std::string& bytes = "x") {
    const fs::path p = fs::path(home_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << bytes;
    return p.string();
  }
  std::string dir(const std::string& relative) {
    const fs::path p = fs::path(home_) / relative;
    fs::create_directories(p);
    return p.string();
  }
  // HOME is overwritten, so a caller cannot choose it here. The Windows layout ignores HOME and no
  // system home is passed, so Windows tests must supply USERPROFILE themselves.
  ImportBaseDirs base(std::map<std::string, std::string> vars = {}, ImportPlatform platform = ImportPlatform::linux) {
    vars["HOME"] = home_;
    auto b = import_base_dirs(
        [&](const char* name) -> std::optional<std::string> {
          auto it = vars.find(name);
          return it == vars.end() ? std::nullopt : std::optional(it->second);
        },
        platform, std::nullopt);
    EXPECT_TRUE(b.has_value());
    return *b;
  }

  std::string home_;
};

TEST_F(Detection, FindsEveryToolsFilesInOrderAndOnce) {
  const std::string flatpak = touch(".var/app/io.beekeeperstudio.Studio/config/beekeeper-studio/app.db");
  dir(".config/beekeeper-studio/app.db");  // a folder is no candidate
  const std::string dbeaver = ".local/share/DBeaverData/workspace6/General/.dbeaver/";
  // Sorts before data-sources.JSON because '-' has a smaller byte value than '.', which fixes the
  // order expected below.
  const std::string ds2 = touch(dbeaver + "data-sources-2.json");
  const std::string dsj = touch(dbeaver + "data-sources.JSON");
  // Refused for its capital letters; the credentials file after it has the right extension but the
  // wrong prefix.
  touch(dbeaver + "Data-Sources.json");
  touch(dbeaver + "credentials-config.json");
  const std::string jb = ".config/JetBrains/";
  // Loses to 2024.1 of the same product, so its data sources must not appear. The "-backup" folder
  // below is left out for another reason: its name does not parse.
  touch(jb + "DataGrip2023.3/options/dataSources.xml");
  const std::string dg = touch(jb + "DataGrip2024.1/options/dataSources.xml");
  touch(jb + "DataGrip2024.1-backup/options/dataSources.xml");
  const std::string idea_project = touch(jb + "IntelliJIdea2024.1/projects/shop/.idea/dataSources.xml");
  const std::string recent = touch("code/api/.idea/dataSources.xml");
  // Four keys, one new result: the first expands to code/api, the second repeats the shop project
  // already found in the projects folder, the third is relative and the fourth is blank.
  touch(jb + "IntelliJIdea2024.1/options/recentProjects.xml",
        "<application><component name=\"RecentProjectsManager\"><option name=\"additionalInfo\"><map>"
        "<entry key=\"$USER_HOME$/code/api\"/><entry key=\"" + home_ + "/.config/JetBrains/IntelliJIdea2024.1/"
        "projects/shop\"/><entry key=\"relative/path\"/><entry key=\"  \"/></map></option></component></application>");

  const std::vector<DetectedSource> expected = {
      {SourceTool::beekeeper, flatpak, "Flatpak"},
      {SourceTool::dbeaver, ds2, "Project General"},
      {SourceTool::dbeaver, dsj, "Project General"},
      {SourceTool::datagrip, dg, "DataGrip 2024.1 \xC2\xB7 global data sources"},
      {SourceTool::datagrip, idea_project, "IntelliJIdea 2024.1 \xC2\xB7 project shop"},
      {SourceTool::datagrip, recent, "IntelliJIdea 2024.1 \xC2\xB7 project api"},
  };
  EXPECT_EQ(find_connection_sources(base()), expected);

  // The XDG folders move the config and data roots.
  const std::string xdg = dir("xdg");
  const std::string moved = touch("xdg/config/beekeeper-studio/app.db");
  auto found = find_connection_sources(base({{"XDG_CONFIG_HOME", xdg + "/config"}, {"XDG_DATA_HOME", xdg + "/data"}}));
  ASSERT_EQ(found.size(), 2u);  // Flatpak stays under home; DBeaver and JetBrains moved away
  EXPECT_EQ(found[0], (DetectedSource{SourceTool::beekeeper, moved, "Saved connections"}));
  // A relative value counts as unset, so detection returns to .config under the home folder and
  // finds the full list again.
  EXPECT_TRUE(find_connection_sources(base({{"XDG_CONFIG_HOME", "relative"}})).size() == expected.size());
}

TEST_F(Detection, OtherLayoutsByPlatform) {
  // LOCALAPPDATA is not set in this test, so this file is found through the default AppData/Local
  // under home, while APPDATA moves the roaming folder elsewhere.
  const std::string tp = touch("AppData/Local/com.tinyapp.TablePlus/Data/Connections.plist");
  const std::string bk = touch("Roaming/beekeeper-studio/app.db");
  auto found = find_connection_sources(base({{"APPDATA", home_ + "/Roaming"}, {"USERPROFILE", home_}},
                                            ImportPlatform::windows));
  EXPECT_THAT(found, ElementsAre(DetectedSource{SourceTool::tableplus, tp, "Connections"},
                                 DetectedSource{SourceTool::beekeeper, bk, "Saved connections"}));
  const std::string sp = touch("Library/Application Support/Sequel Pro/Data/Favorites.plist");
  // The Windows files are still on disk here; the macOS table simply does not name their paths.
  EXPECT_THAT(find_connection_sources(base({}, ImportPlatform::macos)),
              ElementsAre(DetectedSource{SourceTool::sequel_pro, sp, "Favorites"}));
}

TEST_F(Detection, HomeFolders) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The lookup captures the map by value, because it is returned and used after the parameter is
    // gone.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  EXPECT_THAT(import_base_dirs(env({{"HOME", "relative"}}), ImportPlatform::linux, std::nullopt),
              ErrorIs(core::ErrorKind::invalid_input, "Your home folder could not be found."));
  EXPECT_EQ(import_base_dirs(env({}), ImportPlatform::linux, "/home/u")->home, "/home/u");
  // An empty USERPROFILE falls back to the system home, and the relative APPDATA is dropped, so
  // the roaming folder is derived from that home.
  auto win = import_base_dirs(env({{"USERPROFILE", ""}, {"APPDATA", "rel"}}), ImportPlatform::windows, "/profile");
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->home, "/profile");
  EXPECT_EQ(roaming_app_data_dir(*win), "/profile/AppData/Roaming");
}

TEST(DetectTest, IdeFolderNamesAndNewestPerProduct) {
  EXPECT_EQ(parse_ide_folder_name("DataGrip2024.1"), (std::pair<std::string, std::vector<std::uint32_t>>{"DataGrip", {2024, 1}}));
  EXPECT_EQ(parse_ide_folder_name("IntelliJIdea2023.3.2")->second, (std::vector<std::uint32_t>{2023, 3, 2}));
  EXPECT_EQ(parse_ide_folder_name("DataGrip2024.01")->second, (std::vector<std::uint32_t>{2024, 1}));
  // In turn: text after the version, no product before the first digit, no digit at all, an empty
  // piece between two dots, and a number beyond 32 bits.
  for (std::string_view none : {"DataGrip2024.1-backup", "2024.1", "consentOptions", "X2024..1", "X99999999999"}) {
    EXPECT_FALSE(parse_ide_folder_name(none).has_value()) << none;
  }
}

TEST_F(Detection, NewestConfigFolderOfEachProduct) {
  // DataGrip2024.1.1 must win over 2024.1, since {2024, 1} is the beginning of {2024, 1, 1}. The
  // folders are created out of order to show that the result follows the path order.
  for (std::string_view d : {"DataGrip2024.1", "DataGrip2024.1.1", "DataGrip2023.3", "PyCharm2024.1", "IntelliJIdea2024.1"}) {
    dir(".config/JetBrains/" + std::string(d));
  }
  const std::string root = home_ + "/.config/JetBrains/";
  EXPECT_THAT(find_jetbrains_config_dirs(base()),
              ElementsAre(root + "DataGrip2024.1.1", root + "IntelliJIdea2024.1", root + "PyCharm2024.1"));
}

TEST(DetectTest, PathExpansion) {
  const std::string home = "/home/u";
  const std::optional<std::string> none;
  EXPECT_EQ(expand_import_path(home, "~", none), "~");
  EXPECT_EQ(expand_import_path(home, "~bob/x", none), "~bob/x");
  EXPECT_EQ(expand_import_path(home, "  ~/db.sqlite ", none), "/home/u/db.sqlite");
  EXPECT_EQ(expand_import_path(home, "$PROJECT_DIR$/a.db", none), "$PROJECT_DIR$/a.db");
  EXPECT_EQ(expand_import_path(home, "$PROJECT_DIR$/a.db", std::string("/p")), "/p/a.db");
  EXPECT_EQ(expand_import_path(home, "$USER_HOME$/db/app.sqlite", none), "/home/u/db/app.sqlite");
  // The text is cut to 4096 characters before macros are looked for, so the one at position 5000
  // is already gone and nothing is expanded.
  EXPECT_EQ(expand_import_path(home, std::string(5000, 'a') + "$USER_HOME$", none), std::string(4096, 'a'));
  EXPECT_EQ(resolve_ssh_key_path(home, " id_ed25519 ", none), "/home/u/.ssh/id_ed25519");
  // A separator makes this a path rather than a bare key name, so it stays relative and is not
  // moved under .ssh.
  EXPECT_EQ(resolve_ssh_key_path(home, "keys/id_rsa", none), "keys/id_rsa");
  EXPECT_EQ(resolve_ssh_key_path(home, "$USER_HOME$/.ssh/k", none), "/home/u/.ssh/k");
  EXPECT_EQ(resolve_ssh_key_path(home, "", none), "");
}

}  // namespace
}  // namespace zv::store::import

#include "engines/oracle/locator.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/oracle/oci_client.h"
#include "engines/oracle/test_support.h"

namespace zv::engines::oracle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class LocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zv-locator-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    home_ = root_ / "home";
    base_ = root_ / "opt-oracle";
    fs::create_directories(home_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A folder holding a copy of the fake library.
  fs::path client_in(const fs::path& folder, bool lacking = false) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(lacking ? ZV_FAKE_OCI_LACKING : ZV_FAKE_OCI_LIBRARY, folder / kClientLibraryName,
                  fs::copy_options::overwrite_existing);
    return folder;
  }

  LocatorInputs inputs() const {
    LocatorInputs in;
    in.home = home_.string();
    in.instantclient_bases = {base_.string()};
    in.versioned_bases = {};
    in.default_search = false;
    return in;
  }

  fs::path root_, home_, base_;
};

TEST_F(LocatorTest, TheVariablesFolderWinsAndOneWithoutALibraryIsPassedOver) {
  const fs::path chosen = client_in(root_ / "chosen");
  client_in(base_ / "instantclient_23_4");
  client_in(home_ / "Downloads" / "instantclient_23_4");
  LocatorInputs in = inputs();
  in.client_folder = chosen.string();
  EXPECT_EQ(search_client_folders(in).candidates.front(), chosen.string());

  fs::create_directories(root_ / "empty");
  in.client_folder = (root_ / "empty").string();
  EXPECT_EQ(search_client_folders(in).candidates,
            (std::vector<std::string>{(base_ / "instantclient_23_4").string()}));
}

TEST_F(LocatorTest, FoldersUnderHomeAreReportedNeverLoaded) {
  client_in(home_ / "Downloads" / "instantclient_19_8");
  client_in(home_ / "Downloads" / "instantclient_21_1");
  client_in(home_ / "Downloads" / "InstantClient_21");
  client_in(home_ / "lib" / "instantclien");
  const ClientSearch s = search_client_folders(inputs());
  EXPECT_TRUE(s.candidates.empty());
  EXPECT_EQ(s.home_findings,
            (std::vector<std::string>{(home_ / "Downloads" / "instantclient_21_1").string(),
                                      (home_ / "Downloads" / "instantclient_19_8").string()}));
  auto r = locate_client_library(inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported);
  EXPECT_THAT(r.error().message,
              HasSubstr("The Oracle client library could not be loaded: DPI-1047"));
  EXPECT_EQ(r.error().action, "Found an Oracle client in " +
                                  (home_ / "Downloads" / "instantclient_21_1").string() +
                                  "; set ZORVANTIS_ORACLE_CLIENT to that folder to use it.");
}

TEST_F(LocatorTest, SystemFoldersSortByVersionNumbers) {
  client_in(base_ / "instantclient_9_1");
  client_in(base_ / "instantclient_23_4");
  client_in(base_ / "instantclient_19_10");
  client_in(base_ / "InstantClient_24");
  client_in(root_ / "usr-lib-oracle" / "19.8" / "client64" / "lib");
  client_in(root_ / "usr-lib-oracle" / "21" / "client64" / "lib");
  LocatorInputs in = inputs();
  in.versioned_bases = {(root_ / "usr-lib-oracle").string()};
  EXPECT_EQ(search_client_folders(in).candidates,
            (std::vector<std::string>{
                (base_ / "instantclient_23_4").string(), (base_ / "instantclient_19_10").string(),
                (base_ / "instantclient_9_1").string(),
                (root_ / "usr-lib-oracle" / "21" / "client64" / "lib").string(),
                (root_ / "usr-lib-oracle" / "19.8" / "client64" / "lib").string()}));
  auto r = locate_client_library(in);
  EXPECT_TRUE(r) << r.error().message;
}

TEST_F(LocatorTest, RefusesAFolderOthersCanWrite) {
  const fs::path open = client_in(root_ / "open");
  ::chmod(open.c_str(), 0775);
  EXPECT_THAT(refuse_library_folder(open.string()).value_or(""),
              HasSubstr("writable by other users"));
  LocatorInputs in = inputs();
  in.client_folder = open.string();
  auto r = locate_client_library(in);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("writable by other users"));
  ::chmod(open.c_str(), 0755);
  ::chmod((open / kClientLibraryName).c_str(), 0666);
  EXPECT_THAT(refuse_library_folder(open.string()).value_or(""), HasSubstr("the library"));
  EXPECT_FALSE(refuse_library_folder(client_in(root_ / "fine").string()));
}

TEST_F(LocatorTest, NothingFoundAnswersTheInstallAction) {
  auto r = locate_client_library(inputs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported);
  EXPECT_THAT(r.error().message, HasSubstr("The Oracle client library could not be loaded: "));
  EXPECT_EQ(r.error().action,
            "Install Oracle Instant Client (Basic or Basic Light) and connect again, or start "
            "Zorvantis with ZORVANTIS_ORACLE_CLIENT set to the folder that contains it.");
  EXPECT_FALSE(r.error().code);
}

TEST_F(LocatorTest, ALibraryLackingACallFailsNamingIt) {
  LocatorInputs in = inputs();
  in.client_folder = client_in(root_ / "lacking", true).string();
  auto r = locate_client_library(in);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("DPI-1047"));
  EXPECT_THAT(r.error().message, HasSubstr("OCILobRead2"));
}

TEST_F(LocatorTest, AFailedLoadIsTriedAgainAndASuccessStays) {
  LocatorInputs in = inputs();
  in.client_folder = (root_ / "later").string();
  fs::create_directories(root_ / "later");
  EXPECT_FALSE(ensure_client_library(in));
  client_in(root_ / "later");
  auto loaded = ensure_client_library(in);
  ASSERT_TRUE(loaded) << loaded.error().message;
  fs::remove_all(root_ / "later");
  auto again = ensure_client_library(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), loaded->get());
}

}  // namespace
}  // namespace zv::engines::oracle

#include "engines/oracle/locator.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/oracle/client_folder.h"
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

TEST_F(LocatorTest, TheVariablesFolderWinsAndOneWithoutALibraryIsNotListed) {
  const fs::path chosen = client_in(root_ / "chosen");
  client_in(base_ / "instantclient_23_4");
  client_in(home_ / "Downloads" / "instantclient_23_4");
  LocatorInputs in = inputs();
  in.client_folder = chosen.string();
  EXPECT_EQ(search_client_folders(in).candidates.front(), chosen.string());

  fs::create_directories(root_ / "empty");
  in.client_folder = (root_ / "empty").string();
  EXPECT_EQ(search_client_folders(in).candidates,
            (std::vector<std::string>{(home_ / "Downloads" / "instantclient_23_4").string(),
                                      (base_ / "instantclient_23_4").string()}));
}

// A client is found under home, but the variable names a folder without one:
// the user asked for another client, so nothing is loaded from elsewhere.
TEST_F(LocatorTest, AVariableNamingNoClientIsRefusedNamingIt) {
  client_in(home_ / "Downloads" / "instantclient_23_4");
  fs::create_directories(root_ / "empty");
  const struct {
    const char* what;
    fs::path folder;
  } cases[] = {
      {"an empty folder", root_ / "empty"},
      {"a misspelt folder", root_ / "instantclent_23_4"},
      {"the library's own path", home_ / "Downloads" / "instantclient_23_4" / kClientLibraryName},
  };
  for (const auto& c : cases) {
    LocatorInputs in = inputs();
    in.client_folder = c.folder.string();
    const std::string message =
        "The Oracle client library could not be loaded: "
        "ZORVANTIS_ORACLE_CLIENT names " +
        c.folder.string() + ", which holds no libclntsh.so.";
    const std::string action =
        "Set ZORVANTIS_ORACLE_CLIENT to the folder that holds libclntsh.so, or unset it to "
        "search the usual folders, and start Zorvantis again.";
    auto r = locate_client_library(in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported) << c.what;
    EXPECT_EQ(r.error().message, message) << c.what;
    EXPECT_EQ(r.error().action, action) << c.what;
    EXPECT_EQ(find_client_library(in), std::nullopt) << c.what;
    EXPECT_EQ(client_library_missing(in).message, message) << c.what;
  }
}

TEST_F(LocatorTest, InstantClientFoldersUnderHomeAreCandidatesNewestFirst) {
  client_in(home_ / "Downloads" / "instantclient_19_8");
  client_in(home_ / "Downloads" / "instantclient_21_1");
  client_in(home_ / "Downloads" / "InstantClient_21");
  client_in(home_ / "lib" / "instantclien");
  client_in(home_ / "lib" / "instantclient_23_4");
  client_in(base_ / "instantclient_23_9");
  EXPECT_EQ(search_client_folders(inputs()).candidates,
            (std::vector<std::string>{(home_ / "Downloads" / "instantclient_21_1").string(),
                                      (home_ / "Downloads" / "instantclient_19_8").string(),
                                      (home_ / "lib" / "instantclient_23_4").string(),
                                      (base_ / "instantclient_23_9").string()}));
  auto r = locate_client_library(inputs());
  EXPECT_TRUE(r) << r.error().message;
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

// A folder above the client's that another user may rename lets them put
// another client in its place: every folder up to the root is checked, as
// the DuckDB loader does; a sticky one (/tmp) lets nobody rename others'.
TEST_F(LocatorTest, RefusesAClientBelowAFolderAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const uid_t nobody = 65534;
  const struct {
    const char* road;
    unsigned mode;
    uid_t owner;
    const char* refusal;  // empty: the client is taken
  } cases[] = {
      {"a folder above owned by nobody", 0755, nobody, "belongs to another user"},
      {"a folder above that others can write", 0777, 0, "is writable by other users"},
      {"a folder above that its group can write", 0775, 0, "is writable by other users"},
      {"a sticky folder above that others can write", 01777, 0, ""},
      {"a folder above of root, closed to others", 0755, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const fs::path above = root_ / ("above-" + std::to_string(n++));
    const fs::path folder = client_in(above / "lib" / "instantclient_23_4");
    ASSERT_EQ(::chown(above.c_str(), c.owner, c.owner == 0 ? 0 : nobody), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    const std::optional<std::string> why = refuse_library_folder(folder.string());
    LocatorInputs in = inputs();
    in.client_folder = folder.string();
    auto located = locate_client_library(in);
    if (*c.refusal == '\0') {
      EXPECT_FALSE(why) << *why;
      EXPECT_TRUE(located) << located.error().message;
    } else {
      EXPECT_EQ(why.value_or(""), "the folder " + above.string() + " above " + folder.string() +
                                      " " + c.refusal);
      EXPECT_FALSE(located);
      if (!located) {
        EXPECT_THAT(located.error().message, HasSubstr(above.string() + " above"));
      }
    }
  }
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

// The split stand-in: libclntsh.so needing libclntshcore.so.23.1 and
// libnnz23.so by name, with no RUNPATH, copied to a folder outside every search path.
fs::path split_client_in(const fs::path& folder, bool with_nnz = true) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::vector<fs::path> files = {ZV_FAKE_OCI_SPLIT, ZV_FAKE_OCI_SPLIT_CORE};
  if (with_nnz) files.emplace_back(ZV_FAKE_OCI_SPLIT_NNZ);
  for (const fs::path& f : files)
    fs::copy_file(f, folder / f.filename(), fs::copy_options::overwrite_existing);
  return folder;
}

TEST(ClientFolder, TheSplitStandInNeedsItsSiblingsByName) {
  LibraryFile lib;
  ASSERT_FALSE(read_library_file(ZV_FAKE_OCI_SPLIT, lib));
  EXPECT_THAT(lib.needed, ::testing::IsSupersetOf({"libclntshcore.so.23.1", "libnnz23.so"}));
  LibraryFile core;
  ASSERT_FALSE(read_library_file(ZV_FAKE_OCI_SPLIT_CORE, core));
  EXPECT_EQ(core.soname, "libclntshcore.so.23.1");
  EXPECT_TRUE(on_system_library_path("libc.so.6"));
  EXPECT_FALSE(on_system_library_path("libnnz23.so"));
}

// In a fresh process (the threadsafe death-test style runs the test binary
// again), the loader alone cannot open the split client by its full path: what
// the locator loads first is what makes the folder work.
TEST(ClientFolderDeathTest, TheLoaderAloneCannotOpenTheSplitClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = fs::temp_directory_path() / ("zv-split-alone-" + std::to_string(::getpid()));
  split_client_in(dir);
  EXPECT_EXIT(
      {
        void* h = ::dlopen((dir / "libclntsh.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        std::fprintf(stderr, "%s", h == nullptr ? ::dlerror() : "loaded");
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::exit(h == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "cannot open shared object file");
  fs::remove_all(dir);
}

TEST_F(LocatorTest, ASplitClientLoadsFromItsFolderByTheVariableAndUnderHome) {
  LocatorInputs in = inputs();
  in.client_folder = split_client_in(root_ / "unpacked" / "anywhere").string();
  auto by_variable = locate_client_library(in);
  ASSERT_TRUE(by_variable) << by_variable.error().message;
  EXPECT_FALSE((*by_variable)->client_version().empty());

  const fs::path downloaded = split_client_in(home_ / "Downloads" / "instantclient_23_1");
  EXPECT_EQ(search_client_folders(inputs()).candidates.front(), downloaded.string());
  auto by_home = locate_client_library(inputs());
  ASSERT_TRUE(by_home) << by_home.error().message;
}

TEST_F(LocatorTest, AClientFolderThatCannotWorkIsRefusedNamingWhy) {
  auto refusal = [&](const fs::path& folder) {
    LocatorInputs in = inputs();
    in.client_folder = folder.string();
    auto r = locate_client_library(in);
    EXPECT_FALSE(r);
    if (r) return core::Error::internal("loaded");
    EXPECT_EQ(r.error().kind, core::ErrorKind::unsupported);
    EXPECT_THAT(r.error().message, HasSubstr("The Oracle client library could not be loaded: "));
    const std::string action = r.error().action.value_or("");
    EXPECT_THAT(action, HasSubstr(folder.string()));
    EXPECT_THAT(action, ::testing::Not(HasSubstr("Install Oracle Instant Client")));
    return r.error();
  };
  // A sibling missing: named with the folder, even where another copy of it is loaded.
  const fs::path partial = split_client_in(root_ / "partial", false);
  EXPECT_THAT(refusal(partial).message,
              HasSubstr("libclntsh.so needs libnnz23.so, which is neither in " + partial.string()));

  const fs::path text = root_ / "text";
  fs::create_directories(text);
  std::ofstream(text / kClientLibraryName) << "INPUT(-lclntsh)\n";
  EXPECT_THAT(refusal(text).message, HasSubstr("libclntsh.so is not a shared library"));

  // The same library marked as built for 64-bit ARM.
  const fs::path arm = split_client_in(root_ / "arm");
  {
    std::fstream f(arm / kClientLibraryName, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    const char aarch64[2] = {static_cast<char>(183), 0};
    f.write(aarch64, 2);
  }
  EXPECT_THAT(refusal(arm).message, HasSubstr("is built for 64-bit ARM"));

  const fs::path open = split_client_in(root_ / "open-sibling");
  ::chmod((open / "libnnz23.so").c_str(), 0666);
  EXPECT_THAT(refusal(open).message, HasSubstr("writable by other users"));
}

}  // namespace
}  // namespace zv::engines::oracle

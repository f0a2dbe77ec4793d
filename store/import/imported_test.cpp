/*
 * Checks the shared import helpers against real files and literal values. The file tests work in a
 * temporary directory of their own and cover both sides of the size limit, a file that reports the
 * wrong size, things that are not files, and the step from folder to file. The other tests need no
 * disk and cover byte-order marks, environment labels, SSH hops and skip notes. Error texts are
 * compared together with their kind, so rewording a message in the helpers breaks a test here.
 */
#include "store/import/imported.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/import/property_list.h"
#include "testing/matchers.h"

namespace zv::store::import {
namespace {

namespace fs = std::filesystem;
using testing::ErrorIs;

// Each test gets a new directory, removed with everything in it afterwards, so the files of one
// test cannot affect another.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zv-import-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(SourceFiles, BoundedRegularFilesOnly) {
  // Exactly the limit is accepted and one byte more is refused, which fixes the limit as
  // inclusive.
  const std::string at_limit = write("at", std::string(kMaxSourceBytes, 'x'));
  auto read = read_source_file(at_limit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kMaxSourceBytes);
  EXPECT_THAT(read_source_file(write("over", std::string(kMaxSourceBytes + 1, 'x'))),
              ErrorIs(core::ErrorKind::invalid_input, "The file is too large to be a connection list."));

  // A file whose size said less than it holds (as one that grew after the
  // check): /proc reports 0 bytes for its files.
  ASSERT_TRUE(read_source_file("/proc/self/status", 100'000).has_value());
  // The reported size of 0 passes the first check, so this refusal comes from the reading loop,
  // once 101 bytes have arrived.
  EXPECT_THAT(
      read_source_file("/proc/self/status", 100),
      ErrorIs(core::ErrorKind::invalid_input, "The file is too large to be a connection list."));

  EXPECT_THAT(read_source_file(dir_.string()), ErrorIs(core::ErrorKind::invalid_input, dir_.string() + " is not a file."));
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Refused through the descriptor, at once: nothing writes to the FIFO.
  EXPECT_THAT(read_source_file(fifo), ErrorIs(core::ErrorKind::invalid_input, fifo + " is not a file."));
  const std::string missing = (dir_ / "missing").string();
  EXPECT_THAT(read_source_file(missing),
              ErrorIs(core::ErrorKind::storage, "Cannot read " + missing + ": No such file or directory"));
  // The length is given because a std::string built from the bare literal would stop at the NUL
  // and hold only "/tmp/a".
  EXPECT_THAT(read_source_file(std::string("/tmp/a\0b", 8)),
              ErrorIs(core::ErrorKind::invalid_input, "Choose a file with the file dialog."));
}

TEST_F(SourceFiles, FoldersResolveToTheFirstFileThere) {
  const std::string_view names[] = {"Connections.plist", "connections.json"};
  // The folder is still empty here, so the first name is returned although no such file exists,
  // and the read below reports that name.
  EXPECT_EQ(resolve_source_path(dir_.string(), names), (dir_ / "Connections.plist").string());
  EXPECT_THAT(read_source_file(resolve_source_path(dir_.string(), names)),
              ErrorIs(core::ErrorKind::storage,
                      "Cannot read " + (dir_ / "Connections.plist").string() + ": No such file or directory"));
  write("connections.json", "{}");
  // Now the second name exists and the first does not, so an existing file wins over the order of
  // the names.
  EXPECT_EQ(resolve_source_path(dir_.string(), names), (dir_ / "connections.json").string());
  const std::string file = write("other", "x");
  EXPECT_EQ(resolve_source_path(file, names), file);
}

TEST(ImportedTest, Utf8AndByteOrderMarks) {
  // Only one mark is removed; the second stays as part of the text.
  EXPECT_EQ(*decode_utf8_text("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_THAT(decode_utf8_text("a\xFFz"), ErrorIs(core::ErrorKind::invalid_input, "The file is not UTF-8 text."));
  // The property list reader is more lenient: it accepts two marks and a space before the JSON.
  auto plist = read_property_list("\xEF\xBB\xBF\xEF\xBB\xBF {\"a\":1}");
  ASSERT_TRUE(plist.has_value());
  EXPECT_EQ(property_integer(property_get(*plist, "a")), 1);
}

TEST(ImportedTest, LabelsHopsAndNotes) {
  using E = core::Environment;
  // Covers blanks around a label, mixed case, the empty label, and a word that merely contains a
  // known one.
  const struct {
    std::string_view label;
    std::optional<E> env;
  } labels[] = {{" PROD ", E::Production}, {"preprod", std::nullopt}, {"UAT", E::Staging}, {"live", E::Production},
                {"Dev", E::Development}, {"local", E::Local}, {"", std::nullopt}};
  for (const auto& l : labels) EXPECT_EQ(environment_from_label(l.label), l.env) << l.label;

  EXPECT_FALSE(build_ssh_hop("   ", 22, "u", std::nullopt, false).has_value());
  // One call checks three rules: the host is trimmed, port 0 becomes 22, and an empty key path
  // does not keep the agent from being used.
  auto hop = build_ssh_hop(" bastion ", 0, "ops", std::string_view(""), true);
  ASSERT_TRUE(hop.has_value());
  EXPECT_EQ(hop->host, "bastion");
  EXPECT_EQ(hop->port, 22);
  EXPECT_EQ(hop->auth.method, core::SshAuth::Method::agent);
  EXPECT_EQ(build_ssh_hop("h", std::nullopt, "u", std::nullopt, false)->port, 22);
  // A key path and the agent flag are both given, and the key wins.
  auto keyed = build_ssh_hop("h", 2222, "u", std::string_view("/k/id"), true);
  EXPECT_EQ(keyed->auth, (core::SshAuth{core::SshAuth::Method::private_key, "/k/id"}));
  EXPECT_EQ(build_ssh_hop("h", 1, "u", std::nullopt, false)->auth.method, core::SshAuth::Method::password);

  ImportBatch batch;
  // The name is only blanks and a control character, so nothing is left after cleaning and the
  // placeholder is used.
  push_skip_note(batch, " \x01 ", "connects through a local socket, which Zorvantis does not support.");
  push_skip_note(batch, "Prod", "x.");
  EXPECT_THAT(batch.skipped, ::testing::ElementsAre(
                                 "(unnamed): connects through a local socket, which Zorvantis does not support.",
                                 "Prod: x."));
}

}  // namespace
}  // namespace zv::store::import

#pragma once

// Test-only: the system file-system layer with a counter of file reads, and
// folders or files made to fail as an unreadable one would (tests run as
// root, which ignores file modes). A hook runs before each atomic write.

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "store/scripts_folder/folder_fs.h"

namespace zv::store::scripts_folder::testing {

class TestFs final : public FolderFs {
 public:
  /// Relative paths ("" for the root) whose listing fails with EACCES.
  std::set<std::string> unlistable;
  /// Relative paths whose read fails with EACCES.
  std::set<std::string> unreadable;
  /// Runs before each atomic write with the path about to be written.
  std::function<void(const std::string&)> before_write;
  /// Files opened for reading.
  int reads = 0;
  std::set<std::string> read_paths;

  FsResult<std::string> canonical(const std::string& path) override {
    return system_folder_fs().canonical(path);
  }
  FsResult<std::unique_ptr<FolderHandle>> open(const std::string& canonical) override {
    auto inner = system_folder_fs().open(canonical);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<FolderHandle>(std::make_unique<Handle>(*this, std::move(*inner)));
  }

 private:
  class Handle final : public FolderHandle {
   public:
    Handle(TestFs& fs, std::unique_ptr<FolderHandle> inner) : fs_(fs), inner_(std::move(inner)) {}
    std::uint32_t owner() const override { return inner_->owner(); }
    FsResult<std::vector<ListedItem>> list(std::string_view dir) override {
      if (fs_.unlistable.contains(std::string(dir))) return std::unexpected(FsError{EACCES, {}});
      return inner_->list(dir);
    }
    FsResult<std::optional<ItemInfo>> lstat(std::string_view rel) override {
      return inner_->lstat(rel);
    }
    FsResult<ItemInfo> stat(std::string_view rel) override { return inner_->stat(rel); }
    FsResult<std::string> read(std::string_view rel, std::uint64_t limit) override {
      ++fs_.reads;
      fs_.read_paths.insert(std::string(rel));
      if (fs_.unreadable.contains(std::string(rel))) return std::unexpected(FsError{EACCES, {}});
      return inner_->read(rel, limit);
    }
    FsResult<void> make_dir(std::string_view rel) override { return inner_->make_dir(rel); }
    FsResult<void> write_atomic(std::string_view rel, std::string_view bytes) override {
      if (fs_.before_write) fs_.before_write(std::string(rel));
      return inner_->write_atomic(rel, bytes);
    }
    FsResult<void> remove_file(std::string_view rel) override { return inner_->remove_file(rel); }
    FsResult<void> remove_dir(std::string_view rel) override { return inner_->remove_dir(rel); }

   private:
    TestFs& fs_;
    std::unique_ptr<FolderHandle> inner_;
  };
};

}  // namespace zv::store::scripts_folder::testing

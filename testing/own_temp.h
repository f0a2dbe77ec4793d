#pragma once

// A folder of the test process's own in the temporary folder, removed at exit.
// A fixed name there is shared with every other run of the same test on the
// machine (and another user may have made it first).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zv::testing {

inline const std::string& own_temp_folder() {
  struct Folder {
    std::string path;
    pid_t owner = ::getpid();
    Folder() {
      std::string name = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
      if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~Folder() {
      // A forked child that exits runs this too: the folder is still its parent's.
      if (path.empty() || ::getpid() != owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace zv::testing

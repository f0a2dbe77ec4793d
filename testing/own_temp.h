#pragma once

// A folder of the test process's own in the temporary folder, removed at exit.
// A fixed name there is shared with every other run of the same test on the
// machine (and another user may have made it first).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zv::testing {

inline const std::string& own_temp_folder() {
  struct Folder {
    std::string path;
    Folder() {
      std::string name = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
      if (::mkdtemp(name.data()) != nullptr) path = name;
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace zv::testing

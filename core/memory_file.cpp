/*
 * Copies a text into an anonymous memory file and seals it, then names an open descriptor as a
 * path that can be handed on.
 */
#include "core/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace zv::core {

UniqueFd memory_file(const char* name, std::string_view text) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return {};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would leave `done` where it is, so zero ends the loop as a
    // failure too.
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  // A reader opens it by path: the contents it finds are the ones written here.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return {};
  return fd;
}

std::string descriptor_path(int fd) {
  if (fd < 0) return {};
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (::access(path.c_str(), R_OK) != 0) return {};
  return path;
}

}  // namespace zv::core

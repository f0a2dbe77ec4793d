/*
 * Parses the command lines of the fake peers' programs, waits for their stop signals and publishes
 * their port. Flags hold references to the caller's variables, so parse_flags returns only success
 * and the values arrive through those references, which must still be valid then. StopSignals has
 * to exist before other threads start, since they inherit its signal mask. announce_port writes to
 * standard output or goes through write_ready_file.
 */
#include "testing/fake_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zv::testing::fake_main {

Flag text_flag(std::string_view name, std::string& target) {
  return {name, [&target](const char* value) {
            target = value;
            return true;
          }};
}

Flag port_flag(std::string_view name, std::uint16_t& target) {
  return {name, [&target](const char* value) {
            const std::string_view digits = value;
            // strtoul would accept signs and leading blanks, so only digits get through. Five
            // digits cannot overflow it; "65536" passes here and fails the range check.
            if (digits.empty() || digits.size() > 5 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos)
              return false;
            const unsigned long n = std::strtoul(value, nullptr, 10);
            if (n > 65535) return false;
            target = static_cast<std::uint16_t>(n);
            return true;
          }};
}

int usage_error(std::string_view usage) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(usage.size()), usage.data());
  return 2;
}

bool parse_flags(int argc, char** argv, std::initializer_list<Flag> flags, std::string_view usage) {
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : flags)
      if (f.name == name) flag = &f;
    // The bound is tested before argv[i + 1] is read. Pairs ahead of a bad one have already been
    // stored.
    if (flag == nullptr || i + 1 >= argc || !flag->set(argv[i + 1])) {
      usage_error(usage);
      return false;
    }
  }
  return true;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::wait() {
  int sig = 0;
  sigwait(&set_, &sig);
}

bool write_ready_file(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released after a failed write
  // too.
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

bool announce_port(std::string_view program, const std::string& ready_file, unsigned port) {
  const std::string line = std::to_string(port) + "\n";
  if (ready_file.empty()) {
    std::fputs(line.c_str(), stdout);
    // Standard output to a pipe is buffered, and the program goes on to block in wait, so the
    // reader would not see the port without this.
    std::fflush(stdout);
    return true;
  }
  if (write_ready_file(ready_file, line)) return true;
  std::fprintf(stderr, "%.*s: cannot write %s\n", static_cast<int>(program.size()), program.data(),
               ready_file.c_str());
  return false;
}

}  // namespace zv::testing::fake_main

#pragma once

// What the fake peers' programs share: a command line of "--flag value"
// pairs, secrets read from the environment, a stop on SIGTERM or SIGINT and
// the ready file that tells scripts/start-test-peers the port.

#include <signal.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zv::testing::fake_main {

/// One "--flag value" option. `set` takes the value; it returns false for a
/// value the flag does not accept.
struct Flag {
  std::string_view name;
  std::function<bool(const char* value)> set;
};

/// A flag whose value is kept as it stands in `target`.
Flag text_flag(std::string_view name, std::string& target);

/// A flag whose value is a port number, 0 to 65535 in decimal digits.
Flag port_flag(std::string_view name, std::uint16_t& target);

/// Prints `usage` to standard error; returns 2, the exit status of a wrong
/// command line.
int usage_error(std::string_view usage);

/// Reads argv[1..] as "--flag value" pairs. Returns false, having printed
/// `usage` to standard error, when a flag is not in `flags`, has no value or
/// refuses its value; a flag given twice keeps its last value.
bool parse_flags(int argc, char** argv, std::initializer_list<Flag> flags, std::string_view usage);

/// The value of the environment variable `name`, empty when it is unset.
/// Secrets come from the environment so that they never show in a process list.
std::string env_text(const char* name);

/// Blocks SIGTERM and SIGINT in this thread and in every thread started after
/// it, so that only `wait` receives them: create it before the fake starts.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Returns once SIGTERM or SIGINT has arrived.
  void wait();

 private:
  sigset_t set_;
};

/// Writes `text` to `path` (mode 0600) through a temporary file beside it that
/// is renamed into place, so that a reader never sees half of it. Returns
/// false, the temporary file removed, when it cannot be written.
bool write_ready_file(const std::string& path, std::string_view text);

/// The port as one line in `ready_file`, or on standard output when no ready
/// file was asked for. Returns false, having said why on standard error
/// (prefixed by `program`), when the ready file cannot be written.
bool announce_port(std::string_view program, const std::string& ready_file, unsigned port);

}  // namespace zv::testing::fake_main

#pragma once

// Cloud sign-in tokens: a profile that signs in through Azure AD, Google Cloud
// IAM or AWS IAM gets its password for one connection attempt from the
// provider's own command-line tool, run as a child process without a shell.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/profile/conn_config.h"
#include "core/result.h"

namespace zv::app {

inline constexpr std::chrono::milliseconds kCloudToolTimeLimit{60'000};
/// What a tool may print on each stream before the rest is dropped.
inline constexpr std::size_t kMaxToolOutputBytes = 1 << 20;

/// Where the tools are looked for and how long one may run.
struct CloudToolSettings {
  /// Searched in order for an executable file of the tool's name.
  std::vector<std::string> folders;
  std::chrono::milliseconds time_limit = kCloudToolTimeLimit;

  /// The folders of PATH, then the home folder's `.local/bin` and
  /// `google-cloud-sdk/bin`; the 60-second limit.
  static CloudToolSettings from_environment();
};

/// The first executable `name` in the settings' folders; nullopt when there is
/// none (not an error). A name holding "/" is never looked up.
std::optional<std::string> find_program(std::string_view name, const CloudToolSettings& settings);

/// Runs the program with `args` (no shell, standard input empty) and answers
/// its standard output, decoded leniently as UTF-8 and trimmed. A program that
/// runs past the time limit is killed with its process group. Failures: auth
/// "The `{}` command was not found." (action `advice`), auth "Cannot run `{}`:
/// {}", timeout "`{}` did not answer within {} seconds.", auth "`{}` failed:
/// {}" (first non-blank line of its error output), auth "`{}` returned no
/// token.". Blocks the calling thread for as long as the program runs.
core::Result<std::string> run_program(std::string_view name, std::span<const std::string> args,
                                      std::string_view advice, const CloudToolSettings& settings);

/// One tool invocation.
struct CloudCommand {
  std::string program;
  std::vector<std::string> args;
  std::string_view advice;  // shown when the program is not installed
};

/// The command a profile's sign-in method runs; nullopt for the password
/// method and for BigQuery's Google sign-in, which need none. Refuses with
/// invalid_input a host, user name, AWS region or profile that starts with
/// "-", which the tool would read as an option.
core::Result<std::optional<CloudCommand>> cloud_command(const core::ConnConfig& profile);

/// The password of one connection attempt: `password` unchanged for the
/// password method, else the tool's output (none for BigQuery), the stored
/// password dropped. Never cached: every call runs the tool again.
core::Result<std::optional<std::string>> cloud_auth_token(std::optional<std::string> password,
                                                          const core::ConnConfig& profile,
                                                          const CloudToolSettings& settings);

/// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace zv::app

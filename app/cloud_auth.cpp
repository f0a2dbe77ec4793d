#include "app/cloud_auth.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/process_guard.h"
#include "core/file_io.h"

namespace zv::app {
namespace {

using core::AuthMethod;
using core::EngineKind;
using core::Error;

constexpr std::string_view kAzAdvice = "Install the Azure CLI and run `az login`.";
constexpr std::string_view kGcloudAdvice =
    "Install the Google Cloud CLI and run `gcloud auth login`.";
constexpr std::string_view kAwsAdvice =
    "Install the AWS CLI and run `aws configure` or `aws sso login`.";
constexpr std::string_view kTimeoutAdvice =
    "The server did not answer in time. Try again or raise the timeout.";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string first_non_blank_line(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "no error output";
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  read_end.reset(p[0]);
  write_end.reset(p[1]);
  return true;
}

Error cannot_run(std::string_view name, std::string_view why) {
  return Error::auth(fmt::format("Cannot run `{}`: {}", name, why))
      .with_action("Check the username and password. The saved password was not changed.");
}

core::Status refuse_option_like(std::string_view value, std::string_view label) {
  if (!value.empty() && value.front() == '-') {
    return Error::invalid_input(fmt::format(
        "{} cannot start with \"-\": the command-line tool would read it as an option.", label));
  }
  return core::ok();
}

}  // namespace

using core::Status;

CloudToolSettings CloudToolSettings::from_environment() {
  CloudToolSettings s;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) s.folders.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    s.folders.push_back(std::string(home) + "/.local/bin");
    s.folders.push_back(std::string(home) + "/google-cloud-sdk/bin");
  }
  return s;
}

std::optional<std::string> find_program(std::string_view name, const CloudToolSettings& settings) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::string& dir : settings.folders) {
    // A relative PATH entry would make the lookup depend on the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

core::Result<std::string> run_program(std::string_view name, std::span<const std::string> args,
                                      std::string_view advice, const CloudToolSettings& settings) {
  std::optional<std::string> path = find_program(name, settings);
  if (!path) {
    return Error::auth(fmt::format("The `{}` command was not found.", name)).with_action(advice);
  }

  UniqueFd out_r, out_w, err_r, err_w, exec_r, exec_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w)) {
    return cannot_run(name, std::strerror(errno));
  }
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return cannot_run(name, std::strerror(errno));

  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls may run between fork and exec in a threaded program.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.emplace_back(name);
  for (const std::string& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = spawn_child([&] {
    ::setpgid(0, 0);
    child_dies_with_parent();
    ::dup2(null_in.get(), 0);
    ::dup2(out_w.get(), 1);
    ::dup2(err_w.get(), 2);
    ::execv(path->c_str(), argv.data());
    int e = errno;
    ssize_t ignored = ::write(exec_w.get(), &e, sizeof e);
    (void)ignored;
  });
  if (pid < 0) return cannot_run(name, std::strerror(-pid));
  // Also set from this side, so that the group exists before any kill below.
  ::setpgid(pid, pid);
  remember_child(pid);
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  int exec_errno = 0;
  if (::read(exec_r.get(), &exec_errno, sizeof exec_errno) ==
      static_cast<ssize_t>(sizeof exec_errno)) {
    forget_child(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return cannot_run(name, std::strerror(exec_errno));
  }

  const ChildOutput output =
      collect_child_output(pid, out_r.get(), err_r.get(), kMaxToolOutputBytes,
                           std::chrono::steady_clock::now() + settings.time_limit);
  if (output.timed_out) {
    auto secs = (settings.time_limit.count() + 999) / 1000;
    return Error::timeout(fmt::format("`{}` did not answer within {} seconds.", name, secs))
        .with_action(kTimeoutAdvice);
  }
  if (!output.exit.ok()) {
    return Error::auth(fmt::format("`{}` failed: {}", name,
                                   first_non_blank_line(decode_utf8_lossy(output.err))))
        .with_action(fmt::format("Sign in with the {} CLI, then connect again.", name));
  }
  // Decoded lossily, bytes that are not UTF-8 would become U+FFFD and another
  // token would be sent: the server's refusal would then hide the real fault.
  if (!core::is_valid_utf8(output.out)) {
    return core::Error::invalid_input(fmt::format(
        "The sign-in token that `{}` printed is not valid UTF-8 text, which cannot be sent: the "
        "connection was not opened.",
        name));
  }
  std::string token(trim(output.out));
  if (token.empty()) {
    return Error::auth(fmt::format("`{}` returned no token.", name))
        .with_action("Check the username and password. The saved password was not changed.");
  }
  return token;
}

core::Result<std::optional<CloudCommand>> cloud_command(const core::ConnConfig& profile) {
  switch (profile.auth.method) {
    case AuthMethod::Method::password:
      return std::optional<CloudCommand>();
    case AuthMethod::Method::azure_ad:
      return std::optional<CloudCommand>(
          CloudCommand{"az",
                       {"account", "get-access-token", "--resource-type", "oss-rdbms", "--query",
                        "accessToken", "-o", "tsv"},
                       kAzAdvice});
    case AuthMethod::Method::gcp_iam:
      if (profile.engine == EngineKind::bigquery) return std::optional<CloudCommand>();
      return std::optional<CloudCommand>(
          CloudCommand{"gcloud", {"sql", "generate-login-token"}, kGcloudAdvice});
    case AuthMethod::Method::aws_iam: {
      CloudCommand c{"aws", {}, kAwsAdvice};
      ZV_TRY(refuse_option_like(profile.auth.region, "The AWS region"));
      if (profile.auth.profile)
        ZV_TRY(refuse_option_like(*profile.auth.profile, "The AWS profile name"));
      if (profile.engine == EngineKind::dynamodb) {
        c.args = {"configure", "export-credentials", "--format", "process"};
      } else {
        ZV_TRY(refuse_option_like(profile.host, "The host"));
        ZV_TRY(refuse_option_like(profile.username, "The username"));
        c.args = {"rds",        "generate-db-auth-token",
                  "--hostname", profile.host,
                  "--port",     std::to_string(profile.port),
                  "--region",   profile.auth.region,
                  "--username", profile.username};
      }
      if (profile.auth.profile) {
        c.args.emplace_back("--profile");
        c.args.push_back(*profile.auth.profile);
      }
      return std::optional<CloudCommand>(std::move(c));
    }
  }
  return std::optional<CloudCommand>();
}

core::Result<std::optional<std::string>> cloud_auth_token(std::optional<std::string> password,
                                                          const core::ConnConfig& profile,
                                                          const CloudToolSettings& settings) {
  if (profile.auth.method == AuthMethod::Method::password) return password;
  ZV_ASSIGN_OR_RETURN(std::optional<CloudCommand> command, cloud_command(profile));
  if (!command) return std::optional<std::string>();
  ZV_ASSIGN_OR_RETURN(std::string token,
                      run_program(command->program, command->args, command->advice, settings));
  // Drivers and tools take the token as a C string, which would end at a NUL.
  if (token.find('\0') != std::string::npos) {
    return core::Error::invalid_input(fmt::format(
        "The sign-in token that `{}` printed holds a NUL character, which cannot be sent: the "
        "connection was not opened.",
        command->program));
  }
  return std::optional<std::string>(std::move(token));
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool valid = len != 0 && i + len <= s.size();
    char32_t cp = len ? (b & (0x7F >> len)) : 0;
    for (std::size_t k = 1; valid && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace zv::app

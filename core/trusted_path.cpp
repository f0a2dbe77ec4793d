#include "core/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace zv::core {

namespace fs = std::filesystem;

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// One step of the way, links followed. Above the file's own folder a
// sticky folder open to all is allowed: its other users cannot replace
// what is not theirs, and the next step's owner is checked in its turn.
std::optional<std::string> check_step(const fs::path& p, bool above_folder, TrustRule rule) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fmt::format("{} cannot be read", p.string());
  if (rule == TrustRule::owner_and_writers && !trusted_owner(st.st_uid))
    return fmt::format("{} belongs to another user", p.string());
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (others_write && !(above_folder && sticky_folder))
    return fmt::format("other users can change {}", p.string());
  return std::nullopt;
}

std::optional<std::string> check_chain(const fs::path& file, TrustRule rule) {
  if (auto why = check_step(file, false, rule)) return why;
  fs::path dir = file.parent_path();
  if (auto why = check_step(dir, false, rule)) return why;
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    if (auto why = check_step(dir, true, rule)) return why;
  }
  return std::nullopt;
}

// A link can be put back by its owner wherever it lives (a sticky folder
// lets the owner replace it), so every link on the way must be trusted.
std::optional<std::string> check_links(const fs::path& file) {
  fs::path prefix = file.root_path();
  for (const fs::path& part : file.relative_path()) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return fmt::format("{} cannot be read", prefix.string());
    if (S_ISLNK(st.st_mode) && !trusted_owner(st.st_uid))
      return fmt::format("{} is another user's link", prefix.string());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted_path_reason(const std::string& path, TrustRule rule) {
  std::error_code ec;
  const fs::path given = fs::absolute(path, ec).lexically_normal();
  if (ec) return fmt::format("{} cannot be read", path);
  if (rule == TrustRule::owner_and_writers) {
    if (auto why = check_links(given)) return why;
  }
  // The resolved way first, so that a reason names the file itself rather
  // than a link to it; the way as given then covers the folders of the links.
  const fs::path real = fs::canonical(given, ec);
  if (ec) return fmt::format("{} cannot be read", given.string());
  if (auto why = check_chain(real, rule)) return why;
  if (real != given) return check_chain(given, rule);
  return std::nullopt;
}

}  // namespace zv::core

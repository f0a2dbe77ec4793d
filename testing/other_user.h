#pragma once

// Local users for tests that run as root: "nobody" plants files and links,
// and a second unprivileged account saves, so that the checks that trust
// root or the file's owner see a user who is neither. Header only.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zv::testing {

/// The account that plants files in these tests.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;
/// The user whose saves are tested: no name is needed for an id.
inline constexpr uid_t kUserUid = 4242;
inline constexpr gid_t kUserGid = 4242;
/// A group the user belongs to, and one it does not.
inline constexpr gid_t kTeamGid = 4343;
inline constexpr gid_t kStrangerGid = 4444;

/// Runs `body` in a child process that has become `uid` with primary group
/// `gid` and the supplementary `groups`; its answer (a short text the test
/// compares) comes back through a pipe. "(child failed: ...)" when the child
/// could not change its ids or ended without answering.
inline std::string run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                          const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "(child failed: pipe)";
  const pid_t pid = ::fork();
  if (pid < 0) return "(child failed: fork)";
  if (pid == 0) {
    ::close(out[0]);
    std::string answer;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      answer = "(child failed: set ids)";
    } else {
      answer = body();
    }
    for (std::size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(out[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "(child failed: it did not exit)";
  return answer;
}

/// `run_as` for the test user with the team group as its only other group.
inline std::string as_user(const std::function<std::string()>& body) {
  return run_as(kUserUid, kUserGid, {kUserGid, kTeamGid}, body);
}

}  // namespace zv::testing

/*
 * Checks SocketCut on Unix socket pairs, with one end as the driver's descriptor and the other as
 * the server's. The cases cover waking a blocked read, keeping the socket open through the
 * duplicate, waiting for the peer's close, and holding no socket at all.
 */
#include "core/socket_cut.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace zv::core {
namespace {

using namespace std::chrono_literals;

// A connected pair: `ours` is the driver's descriptor, `peer` the server's end.
struct Pair {
  // -1 marks an end as absent or already closed, so a test that closes one itself must reset it,
  // or the destructor closes the number again.
  int ours = -1, peer = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
};

// Whether `fd` reads end of stream within `wait`.
bool sees_eof(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(SocketCut, ACutWakesAReadBlockedOnTheDriversDescriptor) {
  Pair pair;
  ASSERT_GE(pair.ours, 0);
  auto cut = SocketCut::of(pair.ours);
  auto blocked = std::async(std::launch::async, [&] {
    char c;
    return ::recv(pair.ours, &c, 1, 0);
  });
  // No result after 50 ms shows that the read does not finish without the cut below.
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(cut->was_cut());
  cut->cut();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), 0);
  EXPECT_TRUE(cut->was_cut());
  EXPECT_TRUE(sees_eof(pair.peer, 1s)) << "the peer did not see the connection end";
  // Cut and released again: nothing happens.
  cut->cut();
  cut->release();
  cut->release();
}

TEST(SocketCut, TheSocketLastsUntilTheHoldIsReleased) {
  Pair pair;
  auto cut = SocketCut::of(pair.ours);
  ::close(pair.ours);
  pair.ours = -1;
  EXPECT_FALSE(sees_eof(pair.peer, 50ms)) << "the driver's close ended the socket under the hold";
  cut->release();
  EXPECT_TRUE(sees_eof(pair.peer, 1s));
}

TEST(SocketCut, EndedWithinSeesThePeerCloseAndGivesUpOnASilentOne) {
  {
    Pair pair;
    auto cut = SocketCut::of(pair.ours);
    // Three unread bytes come before the end of stream, so ended_within has to go round its loop
    // again before recv returns 0.
    ASSERT_EQ(::send(pair.peer, "bye", 3, MSG_NOSIGNAL), 3);
    ::close(pair.peer);
    pair.peer = -1;
    EXPECT_TRUE(cut->ended_within(1s)) << "what the peer sent last is read away";
  }
  {
    Pair pair;
    auto cut = SocketCut::of(pair.ours);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cut->ended_within(100ms));
    // Far above the 100 ms bound, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    cut->cut();
    // After a shutdown the local recv returns 0 too, which would pass for the peer's close if cut_
    // were not checked first.
    EXPECT_FALSE(cut->ended_within(1s)) << "a cut socket says nothing of the peer";
  }
}

TEST(SocketCut, WithoutASocketNothingHappens) {
  auto cut = SocketCut::of(-1);
  cut->cut();
  EXPECT_FALSE(cut->ended_within(10ms));
  cut->release();
}

}  // namespace
}  // namespace zv::core

/*
 * Checks how the Secret Service store fails when no keyring can be reached. One test points the
 * process at a socket file without a listener and expects `keychain` errors from the calls and an
 * unavailable status from the probe. The other passes names that are refused before a session is
 * opened, so it needs no bus.
 */
#include "store/secret_service_store.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_support.h"
#include "testing/matchers.h"

namespace zv::store {
namespace {

using ::testing::StartsWith;
using zv::core::ErrorKind;
using zv::testing::ErrorIs;

// A socket file that nobody listens on any more.
std::string dead_socket(const testing::TempDir& dir) {
  const std::string path = dir.file("dead.sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy leaves out the last byte, so the path stays
  // NUL-terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. Without a
  // listen call, a connection to it is refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return path;
}

TEST(SecretServiceStore, DeadBusAnswersKeychain) {
  testing::TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dead_socket(dir)).c_str(), 1);

  SecretServiceStore store;
  const auto unreachable =
      ErrorIs(ErrorKind::keychain, StartsWith("Secret Service error: Couldn't access platform secure storage: "));
  EXPECT_THAT(store.get("some-id"), unreachable);
  EXPECT_THAT(store.set("some-id", "Sup3rSecret"), unreachable);
  EXPECT_THAT(store.remove("some-id"), unreachable);
  auto r = store.set("some-id", "Sup3rSecret");
  ASSERT_FALSE(r.has_value());
  // The error may be shown or logged, so it must not repeat the secret passed in.
  EXPECT_EQ(r.error().message.find("Sup3rSecret"), std::string::npos);
  EXPECT_EQ(r.error().action, "Check that the system keychain is unlocked and Zorvantis may access it.");

  const KeychainStatus status = store.probe();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.backend, "Secret Service");
  EXPECT_THAT(status.detail.value_or(""), StartsWith("Secret Service error: "));

  if (old != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(SecretServiceStore, NamesThatCannotBeAttributesAreRefused) {
  SecretServiceStore store;
  // The explicit length keeps the NUL; the bare literal would end after "a". In the next case, the
  // byte 0xFF occurs in no UTF-8 text.
  EXPECT_THAT(store.get(std::string("a\0b", 3)), ErrorIs(ErrorKind::keychain, StartsWith("Secret Service error: Attribute")));
  EXPECT_THAT(store.set("\xFF", "x"), ErrorIs(ErrorKind::keychain, StartsWith("Secret Service error: Attribute")));
}

}  // namespace
}  // namespace zv::store

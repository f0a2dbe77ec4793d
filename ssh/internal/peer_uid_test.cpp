#include "ssh/internal/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zv::ssh::internal {
namespace {

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// Lines as the kernel writes them on a little-endian machine: 127.0.0.1 is
// 0100007F, ports in hexadecimal (0x9C40 = 40000, 0x1F90 = 8080).
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 "
    "1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00000F9F 00000000     0        0 0 "
    "3 0\n"
    "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 2 "
    "1 0 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 "
    "1 0 20 4 30 10 -1\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 "
    "00:00000000 00000000  1002        0 4 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, FindsTheClientSide) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written for a little-endian machine";
  const sockaddr_in server = v4("127.0.0.1", 8080);
  const struct {
    std::string_view table;
    std::uint16_t client_port;
    std::optional<uid_t> uid;
  } cases[] = {
      {kTcp, 40000, 1001},          // the client's socket, not the accepted one (1000)
      {kTcp, 40001, std::nullopt},  // TIME_WAIT counts as gone
      {kTcp, 40009, std::nullopt},  // not listed
      {kTcp6, 40002, 1002},         // an IPv6 socket connected to the IPv4 listener
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_owner_in_table(c.table, v4("127.0.0.1", c.client_port), server), c.uid)
        << c.client_port;
  }
  EXPECT_EQ(socket_owner_in_table(kTcp, v4("127.0.0.2", 40000), server), std::nullopt);
}

}  // namespace
}  // namespace zv::ssh::internal

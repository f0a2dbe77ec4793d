#include "ssh/peer_uid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace zv::ssh {
namespace {

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

sockaddr_in6 v6(const char* ip, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  a.sin6_port = htons(port);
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

// ::1 is 00000000000000000000000001000000.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 "
    "00:00000000 00000000  1002        0 4 1 0 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:9C43 01 "
    "00000000:00000000 "
    "00:00000000 00000000  1000        0 5 1 0 20 4 30 10 -1\n"
    "   2: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 "
    "00:00000000 00000000  1003        0 6 1 0 20 4 30 10 -1\n";

TEST(SocketOwner, FindsTheClientSide) {
  if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written for a little-endian machine";
  const sockaddr_in server = v4("127.0.0.1", 8080);
  const sockaddr_in6 server6 = v6("::1", 8080);
  const struct {
    std::string_view table;
    bool ipv6;
    std::uint16_t client_port;
    std::optional<uid_t> uid;
  } cases[] = {
      {kTcp, false, 40000, 1001},          // the client's socket, not the accepted one (1000)
      {kTcp, false, 40001, std::nullopt},  // TIME_WAIT counts as gone
      {kTcp, false, 40009, std::nullopt},  // not listed
      {kTcp6, false, 40002, 1002},         // an IPv6 socket connected to the IPv4 listener
      {kTcp6, true, 40003, 1003},          // ::1 to ::1, the client's side
      {kTcp6, true, 40002, std::nullopt},  // the mapped IPv4 form is not ::1
      {kTcp, true, 40000, std::nullopt},   // an IPv6 client is not in the IPv4 table
  };
  for (const auto& c : cases) {
    const auto uid = c.ipv6 ? socket_owner_in_table(c.table, v6("::1", c.client_port), server6)
                            : socket_owner_in_table(c.table, v4("127.0.0.1", c.client_port), server);
    EXPECT_EQ(uid, c.uid) << c.client_port << (c.ipv6 ? " over IPv6" : "");
  }
  EXPECT_EQ(socket_owner_in_table(kTcp, v4("127.0.0.2", 40000), server), std::nullopt);
}

}  // namespace
}  // namespace zv::ssh

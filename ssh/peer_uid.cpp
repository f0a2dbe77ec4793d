#include "ssh/peer_uid.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace zv::ssh {
namespace {

// The kernel prints each 32-bit word of an address as it lies in memory, read
// as a native integer, in upper-case hexadecimal; the port in host order.
std::string v4_text(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", static_cast<std::uint32_t>(a.sin_addr.s_addr),
                     ntohs(a.sin_port));
}

std::string v6_text(const in6_addr& address, std::uint16_t port) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.s6_addr + 4 * i, sizeof word);
    out += fmt::format("{:08X}", word);
  }
  out += fmt::format(":{:04X}", ntohs(port));
  return out;
}

std::string v4_mapped_text(const sockaddr_in& a) {
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xFF;
  mapped.s6_addr[11] = 0xFF;
  std::memcpy(mapped.s6_addr + 12, &a.sin_addr.s_addr, 4);
  return v6_text(mapped, a.sin_port);
}

std::string_view field(std::string_view& rest) {
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find(' ');
  const std::string_view f = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return f;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'f') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kTimeWait = "06";

struct Pair {
  std::string local, remote;
};

std::optional<uid_t> owner_in_table(std::string_view table, const Pair* forms, std::size_t count) {
  while (!table.empty()) {
    const std::size_t nl = table.find('\n');
    std::string_view rest = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    const std::string_view slot = field(rest);
    if (slot.empty() || slot.back() != ':') continue;  // the header line
    const std::string_view local = field(rest);
    const std::string_view remote = field(rest);
    const std::string_view state = field(rest);
    field(rest);  // tx_queue:rx_queue
    field(rest);  // tr:tm->when
    field(rest);  // retrnsmt
    const std::string_view uid_text = field(rest);
    bool match = false;
    for (std::size_t i = 0; i < count; ++i)
      match = match || (equal_ignoring_case(local, forms[i].local) && equal_ignoring_case(remote, forms[i].remote));
    if (!match || state == kTimeWait) continue;
    unsigned long uid = 0;
    const auto [ptr, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (ec != std::errc{} || ptr != uid_text.data() + uid_text.size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

template <class Address>
std::optional<uid_t> owner_in_live_tables(const Address& client, const Address& server) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto uid = socket_owner_in_table(text.str(), client, server)) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in& client,
                                           const sockaddr_in& server) {
  const Pair forms[2] = {{v4_text(client), v4_text(server)}, {v4_mapped_text(client), v4_mapped_text(server)}};
  return owner_in_table(table, forms, 2);
}

std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in6& client,
                                           const sockaddr_in6& server) {
  const Pair form{v6_text(client.sin6_addr, client.sin6_port), v6_text(server.sin6_addr, server.sin6_port)};
  return owner_in_table(table, &form, 1);
}

std::optional<uid_t> socket_owner(const sockaddr_in& client, const sockaddr_in& server) {
  return owner_in_live_tables(client, server);
}

std::optional<uid_t> socket_owner(const sockaddr_in6& client, const sockaddr_in6& server) {
  return owner_in_live_tables(client, server);
}

}  // namespace zv::ssh

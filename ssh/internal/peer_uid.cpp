#include "ssh/internal/peer_uid.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace zv::ssh::internal {
namespace {

// The kernel prints each 32-bit word of an address as it lies in memory, read
// as a native integer, in upper-case hexadecimal; the port in host order.
std::string v4_text(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", static_cast<std::uint32_t>(a.sin_addr.s_addr),
                     ntohs(a.sin_port));
}

std::string v4_mapped_text(const sockaddr_in& a) {
  const unsigned char prefix[4] = {0, 0, 0xFF, 0xFF};
  std::uint32_t word = 0;
  static_assert(sizeof word == sizeof prefix);
  std::memcpy(&word, prefix, sizeof word);
  return fmt::format("0000000000000000{:08X}{:08X}:{:04X}", word,
                     static_cast<std::uint32_t>(a.sin_addr.s_addr), ntohs(a.sin_port));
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

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, const sockaddr_in& client,
                                           const sockaddr_in& server) {
  const std::string forms[2][2] = {{v4_text(client), v4_text(server)},
                                   {v4_mapped_text(client), v4_mapped_text(server)}};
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
    for (const auto& f : forms)
      match = match || (equal_ignoring_case(local, f[0]) && equal_ignoring_case(remote, f[1]));
    if (!match || state == kTimeWait) continue;
    unsigned long uid = 0;
    const auto [ptr, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (ec != std::errc{} || ptr != uid_text.data() + uid_text.size()) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> socket_owner(const sockaddr_in& client, const sockaddr_in& server) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (auto uid = socket_owner_in_table(text.str(), client, server)) return uid;
  }
  return std::nullopt;
}

}  // namespace zv::ssh::internal

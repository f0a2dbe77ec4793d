/*
 * Reads test peers' connection settings from environment variables and locates the checkout and
 * tools the tests run. Both peer readers go through read_all, which yields either a complete set
 * or nothing; missing_peer then examines the variables again to tell a peer that was not started
 * from one set up wrongly. An empty variable counts as unset throughout. Settings are not cached,
 * so each call sees the current environment.
 */
#include "testing/peers.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zv::testing {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "54x" stops before the end, and empty text sets ec. 70000 fits
  // in unsigned, so the range check has to refuse it before the cast.
  if (ec != std::errc{} || ptr != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The suffix alone decides which values read_all validates, so a port variable must be named this
// way for the unchecked dereferences of parse_port below to hold.
bool is_port_variable(std::string_view name) { return name.ends_with("_PORT"); }

// Every variable in `names`, in order; nullopt when one is unset or a port is malformed.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_all(const std::array<std::string_view, N>& names) {
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    std::optional<std::string> v = peer_env(names[i]);
    if (!v || (is_port_variable(names[i]) && !parse_port(*v))) return std::nullopt;
    values[i] = std::move(*v);
  }
  return values;
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::filesystem::path source_root() {
  // The override wins without a check that it holds a checkout.
  if (const char* env = std::getenv("ZV_SOURCE_ROOT"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  const std::filesystem::path exe_dir = dir;
  // Climbs from the binary's folder, so /w/build/test tries /w/build, then /w; the root itself is
  // not tried. A failed link read or lookup sets ec and ends the climb.
  for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "core" / "adapter.h", ec)) return dir;
  }
  std::filesystem::path here = std::filesystem::current_path(ec);
  // A run from outside the checkout would otherwise skip as if a tool were
  // not installed, with nothing to say where it was looked for: said once.
  static const bool told = [&] {
    std::fprintf(stderr,
                 "source_root: no checkout (core/adapter.h) in %s or above it; looking in the working "
                 "folder %s instead. Set ZV_SOURCE_ROOT to the checkout.\n",
                 exe_dir.empty() ? "(the binary's folder is unknown)" : exe_dir.c_str(), here.c_str());
    return true;
  }();
  (void)told;
  return here;
}

std::optional<std::string> peer_env(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool peers_required() { return peer_env("ZV_REQUIRE_PEERS") == "1"; }

MissingPeer missing_peer(std::string_view name, std::span<const std::string_view> variables) {
  std::vector<std::string_view> unset;
  std::vector<std::string_view> bad_ports;
  for (std::string_view v : variables) {
    const std::optional<std::string> value = peer_env(v);
    if (!value) {
      unset.push_back(v);
    } else if (is_port_variable(v) && !parse_port(*value)) {
      bad_ports.push_back(v);
    }
  }
  MissingPeer out;
  // Only a peer with nothing set may be skipped, and then only if peers are not required.
  if (unset.size() == variables.size()) {
    out.must_fail = peers_required();
    out.message = "peer " + std::string(name) + " not started (" + join(unset) +
                  " unset); start the peers with eval \"$(scripts/start-test-peers)\"";
    return out;
  }
  // Set but unusable: a broken run, which must not pass as a skipped test.
  out.must_fail = true;
  out.message = "peer " + std::string(name) + " misconfigured:";
  if (!unset.empty()) out.message += " " + join(unset) + " unset;";
  if (!bad_ports.empty()) out.message += " " + join(bad_ports) + " not a port number (1-65535);";
  if (unset.empty() && bad_ports.empty()) out.message += " its variables could not be read;";
  // Drops the last semicolon; at least one clause was added above, and each ends in one.
  out.message.pop_back();
  return out;
}




std::optional<SignInPeer> SignInPeer::read(const std::array<std::string_view, 6>& variables) {
  auto v = read_all(variables);
  if (!v) return std::nullopt;
  // Binds by position, so the names must be listed in this order.
  auto& [host, port, user, password, database, ca] = *v;
  return SignInPeer{std::move(host),     *parse_port(port),   std::move(user),
                    std::move(password), std::move(database), std::move(ca)};
}

std::optional<RedisPeer> RedisPeer::from_env() {
  auto v = read_all(kVariables);
  if (!v) return std::nullopt;
  auto& [host, port, password, tls_port, ca] = *v;
  return RedisPeer{std::move(host), *parse_port(port), std::move(password), *parse_port(tls_port),
                   std::move(ca)};
}

std::string node_binary() {
  const std::filesystem::path tools = source_root() / ".tools/node/bin/node";
  // Falls back to whichever node the PATH provides.
  return std::filesystem::exists(tools) ? tools.string() : std::string("node");
}

// Runs through the shell and captures standard output only. The exit status is dropped, so a
// command that fails silently and one that cannot start both give an empty string.
std::string run_capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

}  // namespace zv::testing

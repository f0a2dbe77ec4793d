/*
 * Questions a newly opened editor connection about its server and gathers the answers into a
 * ProbeResult. The INFO replies pass through parse_info, whose map serves both the version text
 * and the cluster check. The cluster answer comes before the database count because it decides
 * whether that count is asked for at all. Only a failed INFO server ends the probe; the later
 * questions fall back or leave their field as it was.
 */
#include "engines/redis/probe.h"

#include <limits>

#include "core/text.h"
#include "engines/redis/errors.h"

namespace zv::engines::redis {
namespace {

constexpr std::string_view kProbeKey = "__zorvantis_probe__";
constexpr std::string_view kEditorName = "Zorvantis-editor";

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string_view strip_prefixes(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

// Splits each line at its first colon, so a value keeps any later ones: "role:master" gives role
// and master. Section headers, blank lines and lines without a colon are skipped, and a repeated
// name keeps its last value.
InfoMap parse_info(std::string_view text) {
  InfoMap out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('#')) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out[std::string(trim_space(line.substr(0, colon)))] =
        std::string(trim_space(line.substr(colon + 1)));
  }
  return out;
}

// The order matters: Dragonfly and Valkey also report a redis_version for compatibility, so their
// own fields must be looked at before it.
std::string server_version_text(const InfoMap& info) {
  if (auto it = info.find("dragonfly_version"); it != info.end()) {
    return "Dragonfly " + std::string(strip_prefixes(strip_prefixes(it->second, "df-v"), "v"));
  }
  const auto redis = info.find("redis_version");
  const std::string redis_version = redis == info.end() ? std::string() : redis->second;
  if (auto it = info.find("valkey_version"); it != info.end()) return "Valkey " + it->second;
  if (auto it = info.find("server_name"); it != info.end() && it->second == "valkey") {
    return "Valkey " + redis_version;
  }
  return "Redis " + redis_version;
}

std::string whoami_user(std::string_view answer) {
  if (answer.size() >= 8 && answer.starts_with("User is ")) return std::string(answer.substr(8));
  return std::string(answer);
}

// Accepts digits with an optional plus; a minus sign gives nullopt. The 64-bit total is checked
// after each digit, so it cannot wrap: "4294967295" is read and "4294967296" is refused.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

core::Result<ProbeResult> run_probe(Connection& editor, std::string_view profile_user) {
  // The probe's answers are short: a huge INFO is a hostile peer's.
  editor.set_max_bulk(kMaxHandshakeBulkBytes);
  // The destructor puts the normal limit back on every way out, including the early return when
  // INFO fails.
  struct Restore {
    Connection& c;
    ~Restore() { c.set_max_bulk(kMaxBulkBytes); }
  } restore{editor};
  ProbeResult p;
  auto server = editor.call({"INFO", "server"});
  ClientResult<std::string> server_text =
      server ? reply_text(*server)
             : ClientResult<std::string>(std::unexpected(std::move(server).error()));
  if (!server_text) return map_redis_error(std::move(server_text).error());
  p.version = server_version_text(parse_info(*server_text));

  auto whoami = editor.call({"ACL", "WHOAMI"});
  ClientResult<std::string> who =
      whoami ? reply_text(*whoami)
             : ClientResult<std::string>(std::unexpected(std::move(whoami).error()));
  if (who) {
    p.user = whoami_user(*who);
  } else {
    // Servers without ACL WHOAMI refuse it, so the profile's user stands in, or "default" when
    // that is empty.
    p.user = profile_user.empty() ? std::string("default") : std::string(profile_user);
  }

  bool cluster = false;
  if (auto info = editor.call({"INFO", "cluster"}); info) {
    if (auto t = reply_text(*info)) {
      const InfoMap m = parse_info(*t);
      auto it = m.find("cluster_enabled");
      cluster = it != m.end() && it->second == "1";
    }
  }
  // A Redis cluster offers database 0 only, so the count is 1 without asking.
  if (cluster) {
    p.databases = 1;
  } else if (auto got = editor.call({"CONFIG", "GET", "databases"}); got) {
    if (auto items = reply_texts(*got); items && items->size() >= 2) {
      p.databases = read_u32((*items)[1]).value_or(16);
    }
  }

  auto memory = editor.call({"MEMORY", "USAGE", std::string(kProbeKey)});
  // The key need not exist: a nil answer still shows that the command is known and permitted, and
  // only an error reply or a failed call counts as unsupported.
  p.memory_usage = memory && !memory->is_error();

  (void)editor.call({"CLIENT", "SETNAME", std::string(kEditorName)});
  if (auto id = editor.call({"CLIENT", "ID"}); id) {
    if (auto v = reply_integer(*id)) p.editor_client_id = *v;
  }
  return p;
}

}  // namespace zv::engines::redis

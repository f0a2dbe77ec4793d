// The server monitor: clients from CLIENT LIST, connection counts and
// replication from INFO, the settings of CONFIG GET, the keys using the most
// memory, and closing a client.

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/document.h"
#include "core/file_io.h"
#include "core/redact.h"
#include "engines/redis/probe.h"
#include "engines/redis/session.h"

namespace zv::engines::redis {
namespace {

// Tested only between SCAN pages, so a sample can pass this figure: with 9,990 keys measured, one
// more page is still read and measured in full.
constexpr std::size_t kLargestSample = 10'000;

// Reads the whole text as a signed decimal or gives nothing: "12x" leaves a character unread and
// "9223372036854775808" overflows, and both return nullopt. The plus is removed first because
// std::from_chars does not accept one.
std::optional<std::int64_t> read_i64(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A missing name and an unreadable number look the same here, both nullopt, so each caller chooses
// its own fallback.
std::optional<std::int64_t> info_i64(const InfoMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::nullopt : read_i64(it->second);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Settings whose values are credentials: shown masked.
bool secret_setting(std::string_view name) {
  const std::string n = lower_ascii(name);
  return n.find("pass") != std::string::npos || n.find("secret") != std::string::npos;
}

// Without a role the result is nullopt, which differs from a primary without replicas: that one
// has a role, a count of 0 and no lag. A replica's lag is the time since it last heard from its
// primary; a primary's comes from the entries of its replicas.
std::optional<core::Replication> replication_of(const InfoMap& info) {
  const auto role = info.find("role");
  if (role == info.end()) return std::nullopt;
  core::Replication r;
  r.replicas = info_i64(info, "connected_slaves").value_or(0);
  if (role->second == "slave") {
    r.role = "replica";
    if (auto lag = info_i64(info, "master_last_io_seconds_ago"))
      r.lag_secs = static_cast<double>(*lag);
    if (auto st = info.find("master_link_status"); st != info.end()) r.state = st->second;
    return r;
  }
  r.role = "primary";
  // Entries are numbered from 0, and a missing number is passed over rather than ending the loop.
  // The worst lag is kept: entries with lag=1 and lag=4 give 4.
  for (std::int64_t n = 0; n < r.replicas; ++n) {
    auto it = info.find("slave" + std::to_string(n));
    if (it == info.end()) continue;
    std::string_view rest = it->second;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      if (item.size() > 3 && item.starts_with("lag=")) {
        const std::string_view v = item.substr(4);
        double lag = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), lag);
        // std::from_chars also reads "nan" as a double. Stored first, a NaN would never be
        // replaced, because comparing any later lag with it is false.
        if (ec == std::errc{} && p == v.data() + v.size() && !std::isnan(lag)) {
          if (!r.lag_secs || lag > *r.lag_secs) r.lag_secs = lag;
        }
        break;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return r;
}

}  // namespace

// A database text that is not a plain number in range falls back to database 0.
std::uint32_t RedisSession::monitor_database() const {
  return read_u32(server_.database).value_or(0);
}

// Only a failed INFO ends this with an error. A failed CLIENT LIST leaves a note in unavailable
// and an empty process list, and a failed CONFIG GET costs no more than the limit.
core::Result<core::MonitorSnapshot> RedisSession::snapshot(std::uint32_t long_running_secs) {
  const std::uint32_t db = monitor_database();
  ZV_ASSIGN_OR_RETURN(std::string info_text, run_text(db, {"INFO"}));
  const InfoMap info = parse_info(info_text);
  std::optional<std::int64_t> max;
  if (auto got = run_texts(db, {"CONFIG", "GET", "maxclients"}); got && got->size() >= 2)
    max = read_i64((*got)[1]);

  core::MonitorSnapshot s;
  s.version = server_.version;
  // With no readable limit, the used count stands in for it: 12 clients give 12 for both numbers.
  if (auto used = info_i64(info, "connected_clients"))
    s.connections = core::ConnectionUsage{*used, max.value_or(*used)};
  s.blocked = info_i64(info, "blocked_clients");
  s.replication = replication_of(info);
  std::int64_t long_running = 0;
  auto clients = run_text(db, {"CLIENT", "LIST"});
  if (!clients) {
    s.unavailable.push_back(fmt::format("Clients: {}", clients.error().message));
  } else {
    std::string_view text = *clients;
    while (!text.empty()) {
      const auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The views point into the CLIENT LIST text, which outlives the loop, and field() copies out
      // what the process keeps. Tokens split at their first '=', so a value may hold more of them.
      std::map<std::string_view, std::string_view> fields;
      std::size_t at = 0;
      while (at <= line.size()) {
        const auto sp = line.find(' ', at);
        const std::string_view token =
            line.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at);
        if (const auto eq = token.find('='); eq != std::string_view::npos)
          fields[token.substr(0, eq)] = token.substr(eq + 1);
        if (sp == std::string_view::npos) break;
        at = sp + 1;
      }
      auto field = [&](std::string_view name) -> std::optional<std::string> {
        auto it = fields.find(name);
        if (it == fields.end()) return std::nullopt;
        return std::string(it->second);
      };
      const auto id_text = field("id");
      const std::optional<std::int64_t> id = id_text ? read_i64(*id_text) : std::nullopt;
      if (!id) continue;
      const std::string flags = field("flags").value_or("");
      std::optional<std::string> cmd = field("cmd");
      // The server writes NULL for a client that has not run a command yet, so such a row gets no
      // query.
      if (cmd == "NULL") cmd.reset();
      const std::int64_t idle = read_i64(field("idle").value_or("")).value_or(0);
      core::MonitorProcess p;
      p.pid = *id;
      p.user = field("user");
      p.database = field("db");
      p.client = field("addr");
      // The blocked flag is tested first and so wins over x. A client waiting in a blocking
      // command counts as active however long it has been idle, and only such clients can be
      // long-running: idle=45 against a threshold of 30 counts here, while without either flag it
      // is plain "idle".
      if (flags.find('b') != std::string::npos) {
        p.state = "blocked";
        p.active = true;
        p.wait = "blocking command";
        if (idle >= static_cast<std::int64_t>(long_running_secs)) ++long_running;
      } else if (flags.find('x') != std::string::npos) {
        p.state = "in MULTI";
        p.active = idle == 0;
      } else if (idle != 0) {
        p.state = "idle";
      } else {
        p.state = "active";
        p.active = true;
      }
      // The server reports idle in whole seconds, so idle=3 becomes 3000.
      p.duration_ms = idle * 1000;
      // Masked before the cut, so that a cut cannot split a secret's pattern.
      if (cmd) p.query = core::truncate_display_text(core::redact_secrets(*cmd));
      s.processes.push_back(std::move(p));
    }
  }
  s.active_queries = static_cast<std::int64_t>(
      std::count_if(s.processes.begin(), s.processes.end(),
                    [](const core::MonitorProcess& p) { return p.active; }));
  s.long_running = long_running;
  return s;
}

// Fetches every setting and filters here, by name only and ignoring ASCII case; an empty search
// keeps them all. The reply is a flat run of name, value, name, value, and the loop bound drops a
// last name that has no value.
core::Result<std::vector<core::ServerSetting>> RedisSession::server_settings(
    std::string_view search) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> items,
                      run_texts(monitor_database(), {"CONFIG", "GET", "*"}));
  const std::string wanted = lower_ascii(search);
  std::vector<core::ServerSetting> out;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (!wanted.empty() && lower_ascii(items[i]).find(wanted) == std::string::npos) continue;
    core::ServerSetting s;
    s.name = items[i];
    s.value = secret_setting(items[i]) ? std::string(core::kMask) : items[i + 1];
    out.push_back(std::move(s));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const core::ServerSetting& a, const core::ServerSetting& b) { return a.name < b.name; });
  return out;
}

// Walks the keys with SCAN, measures each page in one pipeline, then sorts by size and cuts to the
// limit. Once the sample cap stops the walk, the result is the largest of the keys reached, not of
// the whole database. A failed page or pipeline discards what was gathered.
core::Result<std::vector<core::LargeTable>> RedisSession::largest_tables(std::string_view database,
                                                                         std::uint32_t limit) {
  const std::uint32_t db = read_u32(database).value_or(monitor_database());
  std::vector<core::LargeTable> out;
  // This is an empty success, not an error, and no command is sent.
  if (!memory_usage_) return out;
  struct Measured {
    std::string key;
    std::int64_t bytes;
  };
  std::vector<Measured> measured;
  std::string cursor = "0";
  // SCAN uses cursor 0 both to begin and to report the end, so the test has to follow the body. A
  // page may be empty while its cursor is not 0, so an empty page does not stop the walk.
  do {
    ZV_ASSIGN_OR_RETURN(CursorPage page, run_cursor_page(db, {"SCAN", cursor, "COUNT", "1000"}));
    if (!page.keys.empty()) {
      std::vector<Command> pipeline;
      pipeline.reserve(page.keys.size());
      // The commands hold copies of the keys, which leaves the page's own strings free to be moved
      // out after measuring.
      for (const std::string& k : page.keys) pipeline.push_back({"MEMORY", "USAGE", k});
      ZV_ASSIGN_OR_RETURN(std::vector<Reply> sizes, run_pipeline_on_database(db, pipeline));
      for (std::size_t i = 0; i < page.keys.size() && i < sizes.size(); ++i) {
        const Reply& r = sizes[i].unwrapped();
        // A key that was deleted or expired after its SCAN page answers nil rather than an
        // integer, and is left out.
        if (r.kind == ReplyKind::integer) measured.push_back({std::move(page.keys[i]), r.integer});
      }
    }
    cursor = std::move(page.cursor);
  } while (cursor != "0" && measured.size() < kLargestSample);
  std::stable_sort(measured.begin(), measured.end(),
                   [](const Measured& a, const Measured& b) { return a.bytes > b.bytes; });
  const std::size_t n = std::min<std::size_t>(limit, measured.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    core::LargeTable t;
    t.object.kind = core::ObjectKind::key;
    t.object.database = std::to_string(db);
    // A key that is not valid UTF-8 is listed under an escaped name, and the parent "binary" tells
    // that name apart from a key whose real text looks the same.
    if (core::is_valid_utf8(measured[i].key)) {
      t.object.name = std::move(measured[i].key);
    } else {
      t.object.name = core::escape_binary_text(measured[i].key);
      t.object.parent = "binary";
    }
    t.total_bytes = t.table_bytes = measured[i].bytes;
    out.push_back(std::move(t));
  }
  return out;
}

// Checks the shape, not the range: the largest 64-bit id has 19 digits, but "9999999999999999999"
// passes here too and is then turned down by read_i64 in kill_process.
bool RedisSession::valid_process_id(std::string_view process_id) const {
  if (process_id.starts_with('-')) process_id.remove_prefix(1);
  if (process_id.empty() || process_id.size() > 19) return false;
  return std::all_of(process_id.begin(), process_id.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// An unreadable id, a failed command and an id that matches no client all come back as false, not
// as an error. The server answers with the number of clients it closed, hence the test for more
// than 0.
core::Result<bool> RedisSession::kill_process(std::string_view process_id, bool) {
  const std::optional<std::int64_t> id = read_i64(process_id);
  if (!id) return false;
  // SKIPME no: the id may be the very main connection this is sent on, which
  // the server otherwise skips (answering 0 and leaving it open).
  auto r = run_on_database(monitor_database(),
                           {"CLIENT", "KILL", "ID", std::to_string(*id), "SKIPME", "no"});
  if (!r) return false;
  const Reply& u = r->unwrapped();
  return u.kind == ReplyKind::integer && u.integer > 0;
}

}  // namespace zv::engines::redis

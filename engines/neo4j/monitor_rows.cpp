/*
 * Converts the text values of a SHOW TRANSACTIONS row into a monitor process and counts processes
 * for the snapshot. process_from_row takes its number from transaction_number and its times from
 * iso_duration_ms, and snapshot_of then relies on the fields it set, including the wording of
 * `wait`. The functions hold no state and do no I/O.
 */
#include "engines/neo4j/monitor_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/redact.h"

namespace zv::engines::neo4j {
namespace {

// Milliseconds per unit letter, before and after the "T".
std::optional<double> unit_ms(char unit, bool time_part) {
  // "M" means minutes after the "T" and months before it, which is why the part must be known.
  // Months and years have no fixed length; they count as 30 and 365 days.
  if (time_part) {
    if (unit == 'H') return 3'600'000.0;
    if (unit == 'M') return 60'000.0;
    if (unit == 'S') return 1'000.0;
    return std::nullopt;
  }
  if (unit == 'Y') return 31'536'000'000.0;
  if (unit == 'M') return 2'592'000'000.0;
  if (unit == 'W') return 604'800'000.0;
  if (unit == 'D') return 86'400'000.0;
  return std::nullopt;
}

// Collects digits until a unit letter, then adds the product to `total`. Digits with no letter
// after them add nothing, so "PT5" reads as 0. On false, `total` may already hold earlier units
// and must be discarded.
bool add_part(std::string_view part, bool time_part, double& total) {
  std::string number;
  for (char c : part) {
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      number += c;
      continue;
    }
    const auto ms = unit_ms(c, time_part);
    if (!ms) return false;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // A unit without a number fails, and so does a number strtod reads only in part, such as
    // "1-2".
    if (number.empty() || end != number.c_str() + number.size()) return false;
    total += v * *ms;
    number.clear();
  }
  return true;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::optional<std::int64_t> iso_duration_ms(std::string_view text) {
  if (text.empty() || text.front() != 'P') return std::nullopt;
  const std::string_view rest = text.substr(1);
  const std::size_t t = rest.find('T');
  double total = 0;
  // Without a "T", `t` is npos and substr takes the whole rest. "P1DT2H" adds 86,400,000 and
  // 7,200,000 to give 93,600,000.
  if (!add_part(rest.substr(0, t), false, total)) return std::nullopt;
  if (t != std::string_view::npos && !add_part(rest.substr(t + 1), true, total))
    return std::nullopt;
  // Huge numbers of opposite sign can add up to infinity minus infinity.
  if (std::isnan(total)) return 0;
  const double rounded = std::round(total);
  // Converting a double outside the int64 range is undefined, so both ends are clamped first. The
  // literal rounds to the double just below 2^63, so anything greater does not fit.
  if (rounded > 9.223372036854775e18) return std::numeric_limits<std::int64_t>::max();
  if (rounded < static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// One trailing "-" is allowed, so "neo4j-transaction-17-" gives 17. The digits start after the
// last dash, so the result is never negative; a number too large for int64 gives nullopt.
std::optional<std::int64_t> transaction_number(std::string_view id) {
  std::string_view body = id;
  if (!body.empty() && body.back() == '-') body.remove_suffix(1);
  const std::size_t dash = body.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? body : body.substr(dash + 1);
  // std::from_chars accepts no leading plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return n;
}

std::optional<core::MonitorProcess> process_from_row(
    const std::vector<std::optional<std::string>>& values) {
  // A short row reads as if its missing values were null.
  const auto at = [&](std::size_t i) -> std::optional<std::string> {
    return i < values.size() ? values[i] : std::nullopt;
  };
  if (values.empty() || !at(0)) return std::nullopt;
  const auto pid = transaction_number(*at(0));
  if (!pid) return std::nullopt;
  std::optional<std::string> query = at(6);
  if (query && query->empty()) query.reset();
  // The monitor's own SHOW TRANSACTIONS is no process of the user's.
  if (query && query->starts_with(kSnapshotStatement.substr(0, 47))) return std::nullopt;

  core::MonitorProcess p;
  p.pid = *pid;
  p.user = at(1);
  p.database = at(2);
  p.client = at(3);
  p.state = at(4);
  if (const auto e = at(5)) p.duration_ms = iso_duration_ms(*e);
  std::string wait;
  if (const auto w = at(7))
    if (const auto ms = iso_duration_ms(*w); ms && *ms > 0)
      wait = fmt::format("waiting {} ms", *ms);
  if (const auto locks = at(8); locks && *locks != "0") {
    if (!wait.empty()) wait += " \u00B7 ";
    wait += fmt::format("{} locks", *locks);
  }
  if (!wait.empty()) p.wait = std::move(wait);
  // A transaction that is "Running" but has no current query is idle, not active.
  p.active = p.state == "Running" && query.has_value();
  if (query) {
    // Secrets go before the cut, so that a cut never keeps half of one.
    std::string shown = core::redact_secrets(*query);
    // The limit counts bytes, not characters, and the ellipsis comes on top of it.
    if (shown.size() > kShownQueryBytes)
      shown = std::string(utf8_prefix(shown, kShownQueryBytes)) + "\u2026";
    p.query = std::move(shown);
  }
  return p;
}

core::MonitorSnapshot snapshot_of(std::string version, std::vector<core::MonitorProcess> processes,
                                  std::uint32_t long_running_secs) {
  core::MonitorSnapshot s;
  s.version = std::move(version);
  std::int64_t active = 0, long_running = 0, blocked = 0;
  // Widened before multiplying, since a large number of seconds times 1000 overflows 32 bits.
  const std::int64_t threshold = static_cast<std::int64_t>(long_running_secs) * 1000;
  for (const core::MonitorProcess& p : processes) {
    if (p.active) ++active;
    if (p.active && p.duration_ms && *p.duration_ms >= threshold) ++long_running;
    // Depends on process_from_row putting the waiting time first: "waiting 120 ms" counts as
    // blocked, while "1 locks" alone does not. Change both together.
    if (p.wait && p.wait->starts_with("waiting")) ++blocked;
  }
  s.active_queries = active;
  s.long_running = long_running;
  s.blocked = blocked;
  s.processes = std::move(processes);
  s.unavailable.emplace_back(kNoConnectionCounts);
  return s;
}

}  // namespace zv::engines::neo4j

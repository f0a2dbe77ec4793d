/*
 * Builds a one-line cost summary from the JSON statistics of a job. Counts pass through a strict
 * reader that gives nothing for a malformed value, so a bad field loses its own part of the line
 * and the others still appear. The parts that remain are scaled for reading and joined in a fixed
 * order.
 */
#include "engines/bigquery/cost.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zv::engines::bigquery {

namespace json = core::json;

std::optional<std::uint64_t> json_u64(const json::Value& object, std::string_view name) {
  const json::Value* v = object.is_object() ? object.find(name) : nullptr;
  if (!v) return std::nullopt;
  if (v->type() == json::Type::uint64) return v->as_uint64();
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->as_string();
  // std::from_chars takes no plus sign, so one is dropped first: "+1500" reads as 1500, while
  // "++5" fails the digit check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Digits beyond 64 bits report out of range here and give nullopt instead of a wrapped count.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double q = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The bound on unit keeps the index inside kUnits, so larger sizes stay in PiB.
  while (q >= 1024.0 && unit + 1 < std::size(kUnits)) {
    q /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", q, kUnits[unit]);
}

std::optional<std::string> job_summary(const json::Value& statistics) {
  const json::Value* q = statistics.is_object() ? statistics.find("query") : nullptr;
  if (!q || !q->is_object()) return std::nullopt;
  std::vector<std::string> parts;
  auto processed = json_u64(*q, "totalBytesProcessed");
  // The count beside the query object is a fallback, used when the inner one is absent or
  // unreadable.
  if (!processed) processed = json_u64(statistics, "totalBytesProcessed");
  if (processed) parts.push_back(human_bytes(*processed) + " processed");
  if (auto billed = json_u64(*q, "totalBytesBilled"))
    parts.push_back(human_bytes(*billed) + " billed");
  const json::Value* cache = q->find("cacheHit");
  if (cache && cache->is_bool() && cache->as_bool()) parts.push_back("from cache");
  if (auto slots = json_u64(*q, "totalSlotMs"))
    parts.push_back(fmt::format("{:.1f} slot seconds", static_cast<double>(*slots) / 1000.0));
  if (parts.empty()) return std::nullopt;
  std::string out = "BigQuery: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " \u00b7 ";
    out += parts[i];
  }
  return out + ".";
}

}  // namespace zv::engines::bigquery

#pragma once

// The one-line cost of a BigQuery job from its statistics, and the readers it
// shares with plans: 64-bit counts sent as JSON strings, byte sizes for people.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace zv::engines::bigquery {

/// The member `name` of `object` as a count: a digit string (one leading "+"
/// allowed) or a non-negative whole number that fits 64 bits; else nullopt.
std::optional<std::uint64_t> json_u64(const core::json::Value& object, std::string_view name);
/// "512 B", "1.5 KiB", ... up to PiB, with one decimal from KiB on.
std::string human_bytes(std::uint64_t bytes);
/// "BigQuery: 1.5 GiB processed · 1.5 GiB billed · 12.3 slot seconds."; nullopt
/// without a `query` object or anything to say.
std::optional<std::string> job_summary(const core::json::Value& statistics);

}  // namespace zv::engines::bigquery

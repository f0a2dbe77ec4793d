#pragma once

// Test support for the record readers and writers: reading a case's JSON text,
// checking refusal texts exactly, and holding written bytes against nlohmann.

#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "core/json/read.h"

namespace zv::core::testing {

/// Reads `T` from `text` as an argument value is read, without the position.
template <class T>
std::expected<T, std::string> read_case(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return std::unexpected("unparsable: " + v.error().message);
  T out{};
  auto r = core::json::read_into(*v, out);
  if (!r) return std::unexpected(r.error().message);
  return out;
}

struct Refusal {
  std::string_view json;
  std::string_view message;
};

/// Every case must be refused with exactly its message.
template <class T>
void expect_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    auto r = read_case<T>(c.json);
    if (r.has_value()) {
      ADD_FAILURE() << c.json << " was accepted";
      continue;
    }
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
}

/// Reads `text`, failing the test when it is refused.
template <class T>
T accept(std::string_view text) {
  auto r = read_case<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

/// The written bytes are exactly `golden`, and nlohmann reads them as the
/// same document (so the golden text itself is valid JSON).
inline void expect_golden(const std::string& written, std::string_view golden) {
  EXPECT_EQ(written, golden);
  auto a = nlohmann::ordered_json::parse(written, nullptr, false);
  auto b = nlohmann::ordered_json::parse(golden, nullptr, false);
  EXPECT_FALSE(a.is_discarded()) << written;
  EXPECT_EQ(a, b);
}

}  // namespace zv::core::testing

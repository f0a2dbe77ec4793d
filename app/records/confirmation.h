#pragma once

// The confirmation exchange of mutating commands, and the apply answer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/json/read.h"
#include "core/profile/conn_config.h"

namespace zv::app {

/// The user's answer to a confirmation request, sent with the repeated call.
struct Confirmation {
  bool acknowledged = false;
  std::optional<std::string> typed_name;
  bool operator==(const Confirmation&) const = default;
};
core::json::Read<void> read_json(const core::json::Value& v, Confirmation& out);

/// Written, never read: the `request` of a needs_confirmation answer.
struct ConfirmationRequest {
  std::string title;
  std::vector<std::string> reasons;
  std::optional<std::string> require_typed_name;
  bool destructive = false;
  std::string connection_name;
  core::Environment environment = core::Environment::Local;

  void serialize(core::json::Writer& w) const;
};

struct ApplySummary {
  std::uint32_t inserted = 0;
  std::uint32_t updated = 0;
  std::uint32_t deleted = 0;
  std::uint64_t duration_ms = 0;
};

/// Done with a summary, or a confirmation that is still due.
using ApplyAnswer = std::variant<ApplySummary, ConfirmationRequest>;

/// {"status":"done","value":{...}} or {"status":"needs_confirmation","request":{...}}.
std::string serialize_apply_answer(const ApplyAnswer& answer);

/// {"status":"needs_confirmation","request":{...}}, the shape every gated command shares.
std::string needs_confirmation_answer(const ConfirmationRequest& request);

}  // namespace zv::app

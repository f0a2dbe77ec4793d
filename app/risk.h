#pragma once

// The write gate: what a script risks, and whether the connection and the
// user's settings let it run, ask first, or refuse. Pure functions of their
// inputs: no I/O, no state, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/records/confirmation.h"
#include "app/records/settings.h"
#include "core/error.h"
#include "core/sql/analyze.h"

namespace zv::store {
struct ConnectionSummary;
}  // namespace zv::store

namespace zv::app {

/// The warning shown for one statement risk.
std::string_view risk_text(core::StatementRisk risk);

/// One statement a confirmation stands for, named by its place in the text
/// (never by its text, which may carry secrets).
struct ConfirmedStatement {
  std::uint32_t index = 0;
  std::uint32_t from = 0;  // UTF-16 offsets in the editor's text
  std::uint32_t to = 0;
  core::StatementKind kind = core::StatementKind::other;
  std::optional<core::StatementRisk> risk;
  bool writes = false;
  bool operator==(const ConfirmedStatement&) const = default;
};

struct RiskSummary {
  /// One text per risky statement, in statement order; repeats kept.
  std::vector<std::string> reasons;
  /// At least one statement writes.
  bool writes = false;
  /// The statements that write or carry a risk, in statement order: what a
  /// confirmation of this summary confirms.
  std::vector<ConfirmedStatement> statements;
};

/// Weighs every statement of a script.
RiskSummary risk_reasons(std::span<const core::Statement> statements);

/// The subject of the gate: what it reads of the saved connection.
struct GateConnection {
  std::string name;
  bool read_only = false;
  core::Environment environment = core::Environment::Local;
};
GateConnection gate_connection(const store::ConnectionSummary& saved);

struct Proceed {
  bool operator==(const Proceed&) const = default;
};
/// Go on, ask the user (the request to answer), or refuse (the error to answer).
using GateDecision = std::variant<Proceed, ConfirmationRequest, core::Error>;

/// permission "{name} is a read-only connection." when the summary writes on a
/// connection marked read-only; nullopt otherwise.
std::optional<core::Error> read_only_refusal(const GateConnection& connection, const RiskSummary& summary);

/// The read-only refusal, then the confirmation rules. A request comes back
/// while the confirmation is missing or not acknowledged; a typed name that
/// does not match is refused.
GateDecision check_write_confirmation(const GateConnection& connection, const Settings& settings,
                                      const RiskSummary& summary,
                                      const std::optional<Confirmation>& confirmation);

/// Checks the user's answer to `request`; consumes it (handed back on ask).
GateDecision match_confirmation(ConfirmationRequest request,
                                const std::optional<Confirmation>& confirmation);

/// {"status":"needs_confirmation","request":{...},"statements":[...]}: the
/// shared answer followed by the statements the request stands for, each
/// {index, from, to, kind, risk (or null), writes}.
std::string needs_confirmation_answer(const ConfirmationRequest& request,
                                      std::span<const ConfirmedStatement> statements);

}  // namespace zv::app

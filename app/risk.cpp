#include "app/risk.h"

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/text.h"
#include "store/store.h"

namespace zv::app {
namespace json = core::json;

std::string_view risk_text(core::StatementRisk risk) {
  using core::StatementRisk;
  switch (risk) {
    case StatementRisk::drop: return "DROP removes the object and all of its data.";
    case StatementRisk::truncate: return "TRUNCATE removes every row.";
    case StatementRisk::alter_drop: return "ALTER \u2026 DROP removes part of the object and its data.";
    case StatementRisk::delete_without_where: return "DELETE without WHERE removes every row.";
    case StatementRisk::update_without_where: return "UPDATE without WHERE changes every row.";
    case StatementRisk::delete_all_documents:
      return "An empty filter deletes every document in the collection.";
    case StatementRisk::update_all_documents:
      return "An empty filter changes every document in the collection.";
    case StatementRisk::flush_data: return "FLUSHALL and FLUSHDB delete every key.";
    case StatementRisk::server_command: return "This command changes, blocks or stops the server.";
    case StatementRisk::blocking_keys:
      return "KEYS blocks the server while it walks every key. The key browser uses SCAN instead.";
  }
  return "This statement may change data.";
}

RiskSummary risk_reasons(std::span<const core::Statement> statements) {
  RiskSummary out;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const core::Statement& s = statements[i];
    out.writes = out.writes || s.writes;
    if (s.destructive) out.reasons.emplace_back(risk_text(*s.destructive));
    if (s.destructive || s.writes) {
      out.statements.push_back(ConfirmedStatement{static_cast<std::uint32_t>(i), s.from, s.to, s.kind,
                                                  s.destructive, s.writes});
    }
  }
  return out;
}

GateConnection gate_connection(const store::ConnectionSummary& saved) {
  return GateConnection{saved.name, saved.config.read_only, saved.environment};
}

std::optional<core::Error> read_only_refusal(const GateConnection& connection, const RiskSummary& summary) {
  if (!summary.writes || !connection.read_only) return std::nullopt;
  core::Error e = core::Error::permission(fmt::format("{} is a read-only connection.", connection.name));
  e.action = "Edit the connection and turn off Read-only to make changes.";
  return e;
}

GateDecision check_write_confirmation(const GateConnection& connection, const Settings& settings,
                                      const RiskSummary& summary,
                                      const std::optional<Confirmation>& confirmation) {
  if (auto refusal = read_only_refusal(connection, summary)) return *std::move(refusal);
  const bool production = connection.environment == core::Environment::Production;
  const bool destructive = !summary.reasons.empty() && (production || settings.confirm_destructive);
  const bool production_write = production && summary.writes && settings.confirm_production_writes;
  if (!destructive && !production_write) return Proceed{};

  ConfirmationRequest request;
  if (destructive) {
    for (const std::string& r : summary.reasons) {
      if (request.reasons.empty() || request.reasons.back() != r) request.reasons.push_back(r);
    }
  }
  if (production_write) {
    request.reasons.push_back(
        fmt::format("This changes data on the production connection {}.", connection.name));
  }
  request.title = destructive ? "Run a destructive statement?" : "Write to production?";
  if (destructive && production) request.require_typed_name = connection.name;
  request.destructive = destructive;
  request.connection_name = connection.name;
  request.environment = connection.environment;
  return match_confirmation(std::move(request), confirmation);
}

GateDecision match_confirmation(ConfirmationRequest request,
                                const std::optional<Confirmation>& confirmation) {
  if (!confirmation || !confirmation->acknowledged) return request;
  if (!request.require_typed_name) return Proceed{};
  if (confirmation->typed_name &&
      core::trim_unicode_space(*confirmation->typed_name) == *request.require_typed_name) {
    return Proceed{};
  }
  core::Error e = core::Error::invalid_input(
      fmt::format("Type {} exactly to confirm.", *request.require_typed_name));
  e.action.reset();
  return e;
}

std::string needs_confirmation_answer(const ConfirmationRequest& request,
                                      std::span<const ConfirmedStatement> statements) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object().member("status", "needs_confirmation").key("request");
  request.serialize(w);
  w.key("statements").begin_array();
  for (const ConfirmedStatement& s : statements) {
    w.begin_object().member_u64("index", s.index).member_u64("from", s.from).member_u64("to", s.to);
    w.member("kind", core::statement_kind_name(s.kind)).key("risk");
    if (s.risk) {
      w.string(core::statement_risk_name(*s.risk));
    } else {
      w.null();
    }
    w.member("writes", s.writes).end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace zv::app

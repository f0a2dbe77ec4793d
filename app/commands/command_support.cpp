#include "app/commands/command_support.h"

#include "core/json/json.h"

namespace zv::app {

core::Result<GateInputs> gate_inputs(QueryEnv& env, const SessionUse& use) {
  // The two lookups are independent; the first failure is the answer.
  core::Result<store::ConnectionSummary> saved = env.saved_connection(use->connection_id());
  if (!saved) return saved.error();
  core::Result<Settings> settings = env.settings();
  if (!settings) return settings.error();
  return GateInputs{std::move(*saved), std::move(*settings)};
}

std::string confirmation_answer(const ConfirmationRequest& request) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().member("status", "needs_confirmation").key("request");
  request.serialize(w);
  w.end_object();
  return out;
}

}  // namespace zv::app

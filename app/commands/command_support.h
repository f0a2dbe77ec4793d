#pragma once

// What the command bodies share: reading an argument or answering its error,
// looking the session up, and the inputs and answer of the write gate.

#include <optional>
#include <string>
#include <utility>

#include "app/commands/query.h"
#include "app/records/confirmation.h"
#include "app/records/settings.h"
#include "app/state.h"
#include "core/result.h"
#include "store/store.h"

namespace zv::app {

// Reads one argument or answers the argument error. Expands into several
// statements.
#define ZV_CMD_ARG(lhs, expr)                                          \
  auto ZV_CONCAT(zv_arg_, __LINE__) = (expr);                          \
  if (!ZV_CONCAT(zv_arg_, __LINE__)) {                                 \
    return Reply::text(ZV_CONCAT(zv_arg_, __LINE__).error());          \
  }                                                                    \
  lhs = std::move(*ZV_CONCAT(zv_arg_, __LINE__))

// Looks the session up in `state` (an AppState) or answers its error.
// Expands into several statements.
#define ZV_CMD_SESSION(use, state, id)                                 \
  auto ZV_CONCAT(zv_use_, __LINE__) = (state).session(id);             \
  if (!ZV_CONCAT(zv_use_, __LINE__)) {                                 \
    return Reply::error(ZV_CONCAT(zv_use_, __LINE__).error());         \
  }                                                                    \
  SessionUse use = std::move(*ZV_CONCAT(zv_use_, __LINE__))

// Evaluates a Result or answers its error. Expands into several statements.
#define ZV_CMD_TRY(lhs, expr)                                          \
  auto ZV_CONCAT(zv_try_, __LINE__) = (expr);                          \
  if (!ZV_CONCAT(zv_try_, __LINE__)) {                                 \
    return Reply::error(ZV_CONCAT(zv_try_, __LINE__).error());         \
  }                                                                    \
  lhs = std::move(*ZV_CONCAT(zv_try_, __LINE__))

/// The saved connection of a session and the settings: what the write gate
/// decides on.
struct GateInputs {
  store::ConnectionSummary saved;
  Settings settings;
};
core::Result<GateInputs> gate_inputs(QueryEnv& env, const SessionUse& use);

/// {"status":"needs_confirmation","request":{...}}.
std::string confirmation_answer(const ConfirmationRequest& request);

}  // namespace zv::app

#pragma once

// The assistant's commands: each provider's key in the credential store, the
// provider's model list, and a request about an open session with what it
// discloses. Nothing here runs the SQL an answer holds.

#include <optional>
#include <string>
#include <string_view>

#include "app/ai.h"
#include "app/router.h"
#include "core/result.h"

namespace zv::app {

/// The stored key of `provider`, none when no entry exists. Blocking pool.
core::Result<std::optional<std::string>> load_ai_key(App& app, AiProvider provider);

struct PreparedAiPrompt {
  Settings settings;
  AiPrompt prompt;
};

/// The settings as saved and the prompt of `request` about the session's
/// database; the assistant must be on.
core::Result<PreparedAiPrompt> prepare_ai_prompt(App& app, std::string_view session_id,
                                                 const AiRequest& request);

namespace commands {

Reply ai_set_key(CommandContext& ctx);
Reply ai_key_status(CommandContext& ctx);
Reply ai_models(CommandContext& ctx);
Reply ai_ask(CommandContext& ctx);
Reply ai_disclosure(CommandContext& ctx);

}  // namespace commands
}  // namespace zv::app

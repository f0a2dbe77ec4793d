#pragma once

// The AI providers the assistant can talk to, and the endpoint of one
// request: where it goes, which key it carries and how the key is sent.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/records/ai.h"
#include "app/records/settings.h"
#include "core/error.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/common/http_client.h"

namespace zv::app {

enum class AiApiStyle : std::uint8_t { anthropic, openai, gemini };

struct AiProviderInfo {
  AiProvider provider;
  std::string_view name;
  std::optional<std::string_view> default_model;
  std::string_view base_url;
  std::string_view key_url;
  AiApiStyle style;
  bool key_required;
};

/// The six providers, in the order of `AiProvider`; fixed at build time.
std::span<const AiProviderInfo> ai_provider_table();
const AiProviderInfo& ai_provider_info(AiProvider provider);
/// The answer of `ai_providers`: one object per row, in table order.
void write_ai_providers(core::json::Writer& w);

/// Overwrites a copy of a key before it is freed.
void wipe_secret(std::string& text);

/// Where one request goes; built just before it is sent, never stored.
struct AiEndpoint {
  std::string base_url;
  std::optional<std::string> key;
  AiApiStyle style = AiApiStyle::openai;
  AiProvider provider = AiProvider::custom;

  // The key's copies are overwritten as each endpoint goes.
  ~AiEndpoint() {
    if (key) wipe_secret(*key);
  }
};

/// Why a custom endpoint address cannot be used, or nullopt: a user name or
/// password in it (the key belongs in the key store, and the address is kept
/// in the settings in clear), or a "?" or "#" (every request path would end
/// up inside them).
std::optional<std::string> custom_endpoint_problem(std::string_view endpoint);

/// The endpoint of the settings' provider with the stored key, or why no
/// request may go: an address that is not http(s), or a key that would
/// travel in clear text to another machine.
core::Result<AiEndpoint> check_custom_endpoint(const Settings& settings,
                                               std::optional<std::string_view> key);
/// Adds the style's key headers; without a key nothing is added.
engines::common::HttpRequest ai_auth_headers(engines::common::HttpRequest request,
                                             const AiEndpoint& endpoint);
/// A POST to the base address followed by `path`, with the key headers.
engines::common::HttpRequest ai_post_request(const AiEndpoint& endpoint, std::string_view path);

/// The path of a Gemini chat for `model`: every leading "models/" dropped;
/// an id that could change the address (`?`, `#`, `%`, `\`, a control
/// character, a "." or ".." segment) is refused.
core::Result<std::string> gemini_chat_path(std::string_view model);
/// The reply of `provider` with HTTP `status` and `body` (UTF-8): its JSON
/// value for a 2xx status, else the provider's explanation as an error. The
/// key, bare and in its bearer form, never reaches a message.
core::Result<core::json::Value> read_ai_reply(std::string_view provider, long status,
                                              std::string_view body,
                                              const std::optional<std::string>& key);

/// What tests alone add to a request: CONNECT_TO entries and a trusted CA
/// (through the HTTP client's seam) and a shorter time limit.
struct AiTestSeam {
  engines::common::HttpTestSeam http;
  std::optional<std::chrono::milliseconds> timeout;
};

/// The most bytes a provider's reply may hold.
inline constexpr std::size_t kMaxAiReplyBytes = 16u << 20;

/// Sends `request` on `client` and reads the reply of `provider` as JSON; a
/// transport failure, an unreadable or oversize reply and a failing status
/// become errors naming the provider. A header value holding a control
/// character other than tab is refused before anything is sent. `key` is
/// masked wherever a message could quote it.
core::Result<core::json::Value> send_ai_request(engines::common::HttpClient& client,
                                                const engines::common::HttpRequest& request,
                                                AiProvider provider,
                                                const std::optional<std::string>& key);

/// One chat (a system prompt and one user message) in the endpoint's wire
/// style, on a client of its own; the model's answer text as received.
core::Result<std::string> ask_ai_provider(const AiEndpoint& endpoint, std::string_view model,
                                          std::string_view system, std::string_view user,
                                          const AiTestSeam* seam = nullptr);

}  // namespace zv::app

#pragma once

// The AI and query-command records: AI requests, providers and disclosures,
// transaction actions, generated-statement kinds and query-language names.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/json/json.h"
#include "core/json/read.h"

namespace zv::app {

enum class AiProvider : std::uint8_t { anthropic, openai, google, deepseek, mistral, custom };
std::string_view ai_provider_name(AiProvider p);
/// The credential-store entry of the provider's key ("ai:anthropic", ...).
std::string ai_key_entry(AiProvider p);

struct AiRequest {
  enum class Task : std::uint8_t { sql, explain_query, explain_error, summarize_schema };
  Task task = Task::sql;
  std::string question;  // sql
  std::string sql;       // explain_query, explain_error
  std::string error;     // explain_error
  bool operator==(const AiRequest&) const = default;
};

struct AiDisclosure {
  std::string provider;
  std::string model;
  std::vector<std::string> sent;
  std::vector<std::string> not_sent;
  std::vector<std::string> tables;
  std::uint64_t characters = 0;

  void serialize(core::json::Writer& w) const;
};

enum class TransactionAction : std::uint8_t { begin, commit, rollback };
enum class GenerateKind : std::uint8_t { select, insert, update, del };

/// True for the Anthropic model ids whose requests carry `fallbacks`.
bool wants_server_fallbacks(AiProvider provider, std::string_view model);

// Readers: a name as a string or as an object whose only key is the name
// (value null); "open_ai_compatible" reads as the custom provider.
core::json::Read<void> read_json(const core::json::Value& v, AiProvider& out);
core::json::Read<void> read_json(const core::json::Value& v, AiRequest& out);
core::json::Read<void> read_json(const core::json::Value& v, TransactionAction& out);
core::json::Read<void> read_json(const core::json::Value& v, GenerateKind& out);

/// A query-language name; the type of the `flavor` argument.
struct FlavorArg {
  core::SqlFlavor flavor = core::SqlFlavor::postgres;
};
core::json::Read<void> read_json(const core::json::Value& v, FlavorArg& out);

}  // namespace zv::app

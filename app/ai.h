#pragma once

// What the assistant sends and reads besides the wire itself: the two prompts
// and their disclosure, built from the settings and a session's schema model;
// the model lists of the three API styles; the statement of an answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai_client.h"
#include "app/records/ai.h"
#include "app/records/settings.h"
#include "core/adapter.h"
#include "core/engine.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::app {

struct AiPrompt {
  std::string system;
  std::string user;
  std::string provider;
  std::string model;
  AiDisclosure disclosure;
};

/// One word of a request with the times it occurs; the score of a table is
/// the same as over the repeated list, at one test per distinct word.
struct PromptWord {
  std::string text;
  std::uint64_t count = 1;
  bool operator==(const PromptWord&) const = default;
};

/// The words of `text`: pieces between characters that are neither Unicode
/// letters or digits nor "_", of 3 bytes or more, ASCII-lowered; distinct, in
/// the order of their first occurrence.
std::vector<PromptWord> prompt_words(std::string_view text);

/// How many of the words (counted with their repetitions) match the table's
/// name: its lowered name holds the word without its trailing "s"s, or the
/// word holds the name.
std::uint64_t table_relevance(const core::SchemaTable& table, const std::vector<PromptWord>& words);

/// `table_relevance` of every table, in one pass over the names and one over
/// the words rather than a test per table and word.
std::vector<std::uint64_t> table_relevance_scores(std::span<const core::SchemaTable> tables,
                                                  const std::vector<PromptWord>& words);

/// The language the model is asked to write, for `flavor` and the server's
/// version text.
std::string_view ai_language_label(core::SqlFlavor flavor, std::string_view server_version);

/// At most the first `limit` bytes of `text`, never ending inside a UTF-8
/// character.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

/// The prompts, model and disclosure of `request`; fails on a blank question
/// or when no model is chosen and the provider has no default.
core::Result<AiPrompt> build_ai_prompt(const Settings& settings, core::SqlFlavor flavor,
                                       std::string_view server_version,
                                       const core::SchemaModel& schema, const AiRequest& request);

/// The statement of the answer's first fenced block (an "```sql" fence
/// first, else any fence), trimmed; none when there is no closed, non-blank
/// block.
std::optional<std::string> extract_sql_block(std::string_view text);

// Model lists.
/// The text values of `key` of the objects in `value` when it is an array.
std::vector<std::string> json_array_field_strings(const core::json::Value* value,
                                                  std::string_view key);
/// The names, without leading "models/", of the Gemini models that can
/// generate content.
std::vector<std::string> gemini_model_names(const core::json::Value* models);
/// False for ids that name embedding, speech, image or moderation models.
bool is_chat_model(std::string_view id);
/// The ids a model-list reply of `style` offers for chat, sorted byte-wise
/// and without repeats; an unexpected shape gives none.
std::vector<std::string> ai_model_ids(AiApiStyle style, const core::json::Value& reply);
/// Asks the endpoint for its model list (one GET, 30 s in all).
core::Result<std::vector<std::string>> list_ai_models(const AiEndpoint& endpoint,
                                                      const AiTestSeam* seam = nullptr);

}  // namespace zv::app

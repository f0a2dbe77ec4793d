#pragma once

// The statement side of a Neo4j session, as pure functions: the control
// statements the session serves itself, the automatic LIMIT of reads, the
// tag that finds a statement on the server, and positions mapped back from
// the sent text to the user's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"

namespace zv::engines::neo4j {

inline constexpr std::uint64_t kAutomaticLimit = 100'001;
/// "/* zv:" + 32 hex digits + " */ ".
inline constexpr std::size_t kTagPrefixBytes = 42;

struct ControlStatement {
  enum class Kind : std::uint8_t { begin, commit, rollback, use };
  Kind kind = Kind::begin;
  std::string database;  // for use
};

/// A label, type or key as Cypher names it: in backquotes (each backquote
/// doubled) when it is not a plain name.
std::string cypher_quote_if_needed(std::string_view name);

/// BEGIN, COMMIT, ROLLBACK and USE/:USE with one name; nullopt for Cypher.
std::optional<ControlStatement> control_statement(std::string_view text);

/// The text with "\nLIMIT 100001" when it is a read ending in a RETURN
/// without a LIMIT of its own; otherwise the text unchanged.
std::string with_automatic_limit(std::string text);

/// The statement's named parameters paired with the texts, as typed values.
core::Result<core::json::Value> bind_parameters(std::string_view text, const core::Params& params);

/// The text as sent: trimmed, trailing ";" removed. `leading` receives the
/// bytes trimmed from the front.
std::string statement_to_send(std::string_view text, std::size_t* leading);

/// A fresh tag: 32 lower-case hex digits.
std::string statement_tag();

/// The server's 1-based position in the sent text (tag included) as a
/// 1-based position in the user's text (UTF-16 units), or nullopt when it
/// falls outside the statement.
std::optional<std::uint32_t> user_position(std::uint32_t server_position, std::size_t prefix_bytes,
                                           std::size_t leading, std::string_view user_text,
                                           std::size_t sent_statement_bytes);

/// Makes the server's words about a statement speak of the user's text: the
/// "(line L, column C (offset: O))" of `e.message` is written for `position`
/// (the user's 1-based position in UTF-16 units, as `user_position` gives it)
/// in `user_text`, or dropped without one; in `e.detail` the echoed statement
/// loses `sent_prefix` (the tag and any keyword the program put before the
/// user's statement) and the caret line below it as many columns.
void relocate_error_text(core::Error& e, std::optional<std::uint32_t> position,
                         std::string_view user_text, std::string_view sent_prefix);

}  // namespace zv::engines::neo4j

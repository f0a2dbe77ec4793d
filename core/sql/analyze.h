#pragma once

// Statement classification and the statement splitter: what each statement of
// a script is, whether it writes, and why it may need the user's consent.
// The classification is a safety boundary for read-only connections: when in
// doubt a statement counts as writing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/sql/lexer.h"
#include "core/sql/tx_effect.h"

namespace zv::core {

/// What a statement is. Values are fixed; the JSON form is the name.
enum class StatementKind : std::uint8_t {
  select, insert, update, delete_, merge, create, alter, drop, truncate, grant, transaction,
  set, show, explain, call, use, other,
};

/// Why a statement needs explicit consent. Values are fixed; the JSON form is the name.
enum class StatementRisk : std::uint8_t {
  drop, truncate, alter_drop, delete_without_where, update_without_where, delete_all_documents,
  update_all_documents, flush_data, server_command, blocking_keys,
};

/// "select", ..., "delete" (no underscore), ..., "other".
std::string_view statement_kind_name(StatementKind kind);
/// "drop", "truncate", "alter_drop", ...
std::string_view statement_risk_name(StatementRisk risk);

struct Classification {
  StatementKind kind = StatementKind::other;
  /// True when running it may change data, schema, accounts or server state,
  /// or when the statement is not recognised.
  bool writes = true;
  std::optional<StatementRisk> destructive;

  bool operator==(const Classification&) const = default;
};

/// Classifies one statement. `tokens` are its significant tokens in order (no
/// white space or comments; offsets index `text`, which may be the whole
/// script) and must not be empty. Never fails: what no rule recognises is
/// `other` and writes. Linear in the statement. Pure; any thread.
Classification classify_statement(std::string_view text, std::span<const Token> tokens, SqlFlavor flavor);

/// The kind a leading SQL keyword gives (any ASCII case); `other` for the rest.
StatementKind keyword_kind(std::string_view word);

/// A word where a statement of its own may begin: the first word, the word
/// after "(", the word after a leading EXPLAIN, or the word after ANALYZE.
bool is_statement_start(std::string_view text, std::span<const Token> tokens, std::size_t position);

/// The name the word or quoted identifier at `position` stands for, read as
/// the server reads it: ASCII upper case, U&"..." escapes (and a UESCAPE
/// clause) decoded, doubled quotes undone. Empty for any other token and for
/// names longer than 40 characters; nullopt when the escapes cannot be read.
std::optional<std::string> decoded_name(std::string_view text, std::span<const Token> tokens,
                                        std::size_t position);

/// Token 1 upper-cased when it exists and is a word.
std::optional<std::string> second_word_uppercase(std::string_view text, std::span<const Token> tokens);

/// False for WORK, NAME and TRANSACTION (any case), true for every other word.
bool not_transaction_filler(std::string_view word);

/// True for the Cypher administration words (OR, USER, ROLE, INDEX, DATABASE, ...).
bool is_cypher_admin_word(std::string_view upper_word);

/// Skips OR, REPLACE, EDITIONABLE, NONEDITIONABLE and EDITIONING from `words`
/// starting at `pos`; returns the index of the first other word, or
/// words.size() when none remains.
std::size_t skip_create_modifiers(std::span<const std::string> words, std::size_t pos = 0);

/// One statement found by the splitter.
struct Statement {
  /// Bytes [start, end) of the text: first to last significant token, what
  /// the statement is classified by.
  std::size_t start = 0;
  std::size_t end = 0;
  /// Bytes [text_start, text_end): the statement as typed, what is sent. It
  /// holds [start, end) and the comments that stand directly before it (no
  /// blank line between, none on the line of the statement before) and those
  /// after its last token on that token's line, past its ";" where the
  /// server takes a closing ";" (`select 1; -- tag`): a tag for the server's
  /// activity views, a planner hint. Equal to [start, end) where the server
  /// never sees comments (Redis, the MongoDB shell and the Elasticsearch
  /// console, read by this program) or refuses them (DynamoDB).
  std::size_t text_start = 0;
  std::size_t text_end = 0;
  /// `text_start` and `text_end` in UTF-16 code units (the editor's positions).
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  /// How many parameter values the statement expects.
  std::uint32_t param_count = 0;
  StatementKind kind = StatementKind::other;
  std::optional<StatementRisk> destructive;
  bool writes = true;
  bool has_params = false;

  bool operator==(const Statement&) const = default;
};

/// Counts UTF-16 code units up to byte offsets of one text; cheap for offsets
/// asked in increasing order.
struct Utf16Counter {
  std::string_view text;
  std::size_t last_offset = 0;
  std::uint32_t last_count = 0;
};

/// Code units before `offset` (a character at or above U+10000 counts 2).
std::uint32_t utf16_offset(Utf16Counter& counter, std::size_t offset);

/// Cuts a script into classified statements, in text order: at ";" (outside
/// procedural blocks), at batch separator lines ("GO", "/"), at line ends for
/// Redis and the MongoDB shell, at request lines for the Elasticsearch
/// console. Blank and comment-only pieces give nothing: a comment that
/// belongs to no statement stays out of every one. Never fails; linear in
/// the text. Pure; any thread.
std::vector<Statement> split_statements(std::string_view text, SqlFlavor flavor);

/// The first statement, or nullopt when the script has none (not an error).
std::optional<Statement> first_statement(std::string_view text, SqlFlavor flavor);

/// The script's first keyword, ASCII upper-cased: from the first statement's
/// start up to the first white space (so "COMMIT;" stays "COMMIT;"). Empty when
/// there is no statement.
std::string leading_keyword(std::string_view text, SqlFlavor flavor);

/// The word a result names its statement by: `leading_keyword`, except that a
/// WITH leading to an INSERT, UPDATE, DELETE or MERGE answers that verb, so
/// that its changed-row count reads as such. Pure; any thread.
std::string command_word(std::string_view text, SqlFlavor flavor);

/// The statement's bytes within `text` as typed, with its own comments
/// ([text_start, text_end)): what is sent to the server.
std::string_view statement_text(const Statement& statement, std::string_view text);

/// True when any statement of the script may write, or when the script holds
/// something that runs on the server unseen (a MySQL executable comment
/// "/*! ... */" or "/*M! ... */", even in a comment-only piece). What a
/// read-only connection's guard asks before running a script. An empty script
/// does not write.
bool script_writes(std::string_view text, SqlFlavor flavor);

/// What the road from a command to its engine needs of one statement, read
/// once and handed along: the read-only guard, the engine and the session's
/// transaction state take it instead of reading the text again.
struct StatementFacts {
  /// The language the text was read in.
  SqlFlavor flavor = SqlFlavor::postgres;
  /// As `script_writes` of the statement's text answers (or more cautious).
  bool writes = true;
  /// As `leading_keyword` of the statement's text answers.
  std::string keyword;
  /// As `transaction_effect` of the statement's text answers.
  TxEffect tx = TxEffect::Unchanged;

  bool operator==(const StatementFacts&) const = default;
};

/// The facts of one statement's text read on its own. Pure; any thread.
StatementFacts statement_facts(std::string_view statement, SqlFlavor flavor);

/// The facts of `statement` as the splitter found it in `script`, the same as
/// its text read alone gives, without splitting that text again. A statement
/// with an executable comment beside it may count as writing where its text
/// alone would not. Pure; any thread.
StatementFacts statement_facts(const Statement& statement, std::string_view script,
                               SqlFlavor flavor);

}  // namespace zv::core

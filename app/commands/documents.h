#pragma once

// The Documents view's commands for the document engines: documents_find,
// documents_count, documents_aggregate, documents_indexes,
// documents_validation, documents_statement and documents_write. Each finds
// the session, asks it for its document store and calls one store operation;
// the store does all engine work. The write passes the size check and the
// shared write gate first.

#include <cstddef>
#include <span>
#include <string>

#include "app/commands/query.h"
#include "app/router.h"
#include "core/document.h"
#include "core/result.h"

namespace zv::app {

class SessionEntry;

/// Documents saved from the editor: at most 16 MiB of UTF-8 text.
inline constexpr std::size_t kMaxDocumentBytes = 16u * 1024 * 1024;

/// The session's document store, or unsupported "This connection has no
/// document collections.".
core::Result<core::DocumentStore*> require_document_store(SessionEntry& entry);

/// An array of {name, keys, unique, props, size_bytes}.
std::string document_indexes_json(std::span<const core::DocumentIndex> indexes);

// Command bodies, as the command table holds them.
Reply documents_find(CommandContext& c);
Reply documents_count(CommandContext& c);
Reply documents_aggregate(CommandContext& c);
Reply documents_indexes(CommandContext& c);
Reply documents_validation(CommandContext& c);
Reply documents_statement(CommandContext& c);
Reply documents_write(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply documents_find_in(QueryEnv& env, const Args& args);
Reply documents_count_in(QueryEnv& env, const Args& args);
Reply documents_aggregate_in(QueryEnv& env, const Args& args);
Reply documents_indexes_in(QueryEnv& env, const Args& args);
Reply documents_validation_in(QueryEnv& env, const Args& args);
Reply documents_statement_in(QueryEnv& env, const Args& args);
Reply documents_write_in(QueryEnv& env, const Args& args);

}  // namespace zv::app

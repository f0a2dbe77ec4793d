#pragma once

// The key browser's commands for the Redis family: keys_scan, keys_count,
// keys_value, keys_write and keys_console. Each finds the session, asks it for
// its key store and calls one store operation; the store does all server
// work. The writing commands pass the shared write gate first, and the
// console keeps the session's transaction state and the query history.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/commands/query.h"
#include "app/router.h"
#include "core/key_store.h"
#include "core/result.h"

namespace zv::app {

class SessionEntry;

/// Console lines up to 1 MiB (UTF-8 bytes) run; the message says "1 MB".
inline constexpr std::size_t kMaxConsoleLineBytes = 1024 * 1024;

/// The session's key store, or unsupported "This connection has no key browser.".
core::Result<core::KeyStore*> require_key_store(SessionEntry& entry);

/// The line with the password arguments of AUTH, HELLO ... AUTH, ACL SETUSER,
/// CONFIG SET requirepass/masterauth and MIGRATE ... AUTH/AUTH2 replaced by
/// "***", whatever else is masked later. An unclosed quote runs to the end of
/// the line, so a broken line masks more, never less.
std::string mask_console_secrets(std::string_view line);

std::string key_scan_page_json(const core::KeyScanPage& page);
std::string key_value_page_json(const core::KeyValuePage& page);

// Command bodies, as the command table holds them.
Reply keys_scan(CommandContext& c);
Reply keys_count(CommandContext& c);
Reply keys_value(CommandContext& c);
Reply keys_write(CommandContext& c);
Reply keys_console(CommandContext& c);

// The same bodies on an environment of the caller's.
Reply keys_scan_in(QueryEnv& env, const Args& args);
Reply keys_count_in(QueryEnv& env, const Args& args);
Reply keys_value_in(QueryEnv& env, const Args& args);
Reply keys_write_in(QueryEnv& env, const Args& args);
Reply keys_console_in(QueryEnv& env, const Args& args);

}  // namespace zv::app

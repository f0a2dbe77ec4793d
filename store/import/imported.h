#pragma once

// The record every reader of another tool's connections fills, the list it
// fills it into, and the small helpers the readers share: the bounded file
// read, the UTF-8 check, the folder-to-file rule, environment labels, the SSH
// hop builder and the skip note.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/profile/conn_config.h"
#include "core/result.h"
#include "core/ssl_mode.h"

namespace zv::store::import {

/// Files read from other tools: at most 16 MiB.
inline constexpr std::uint64_t kMaxSourceBytes = 16u * 1024 * 1024;

/// One connection as a reader understood it, before defaults and limits.
struct ImportedConnection {
  std::string name;
  /// The other tool's own driver or type text; only for the note on an
  /// unknown engine.
  std::string driver;
  std::string host;
  /// For SQLite and DuckDB the database file's path.
  std::string database;
  std::string username;
  /// Passed through before `ssh`, in dialling order.
  std::vector<core::SshHop> ssh_jumps;
  /// One per hop; filled only when `ssh` is the single hop.
  std::vector<std::optional<std::string>> ssh_secrets;
  std::optional<std::string> password;
  std::optional<std::string> ca_file;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  /// The hop that forwards to the database, dialled last; none: no tunnel.
  std::optional<core::SshHop> ssh;
  std::optional<std::string> folder;
  std::map<std::string, std::string> properties;
  std::optional<std::uint16_t> port;
  bool read_only = false;
  core::Environment environment = core::Environment::Local;
  std::optional<core::SslMode> ssl_mode;
  std::optional<core::EngineKind> engine;

  bool operator==(const ImportedConnection&) const = default;
};

/// What one read fills: connections in the order met, and one note per
/// connection that cannot be imported. Readers only append.
struct ImportBatch {
  std::vector<ImportedConnection> connections;
  std::vector<std::string> skipped;
};

/// The bytes of a regular file of at most 16 MiB, opened once without
/// blocking and checked through the descriptor (a FIFO is refused at once).
/// storage "Cannot read {path}: {error}"; invalid_input "{path} is not a
/// file.", "The file is too large to be a connection list.", and
/// "Choose a file with the file dialog." for a path holding NUL. A file that
/// grows past `limit` while it is read is too large as well.
core::Result<std::string> read_source_file(const std::string& path,
                                           std::uint64_t limit = kMaxSourceBytes);

/// invalid_input "The file is not UTF-8 text." unless valid; one leading
/// byte-order mark dropped.
core::Result<std::string> decode_utf8_text(std::string bytes);

/// A folder becomes the folder joined with the first of `names` that is a
/// regular file there, else with the first name; anything else is unchanged.
std::string resolve_source_path(const std::string& path, std::span<const std::string_view> names);

/// local; dev/development; qa/uat/test/testing/stage/staging;
/// prod/live/production (trimmed, any ASCII case); nullopt otherwise.
std::optional<core::Environment> environment_from_label(std::string_view text);

/// A hop, or nullopt when the host is empty after cleaning. Port 0 or none
/// is 22; a key path gives key sign-in, else the agent flag the agent, else
/// a password.
std::optional<core::SshHop> build_ssh_hop(std::string_view host, std::optional<std::uint16_t> port,
                                          std::string_view user, std::optional<std::string_view> key_path,
                                          bool agent);

/// A port written as decimal digits with an optional leading '+', at most
/// 65535; nullopt for anything else.
std::optional<std::uint16_t> port_from_text(std::string_view text);
/// A folder path split at '/', blank parts dropped, the others joined with " / ".
std::string folder_path(std::string_view text);

/// Appends "{name}: {reason}" ("(unnamed)" for an empty name).
void push_skip_note(ImportBatch& batch, std::string_view name, std::string_view reason);

}  // namespace zv::store::import

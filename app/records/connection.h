#pragma once

// The connection records that cross the front-end boundary around the saved
// profile (`core::ConnConfig`): summaries, folders and the connection list,
// the connection form's draft, connections to import and export entries, the
// records of importing from other clients, and the parsed-URL answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/json/read.h"
#include "core/profile/conn_config.h"
#include "store/store.h"

namespace zv::app {

// The stored records are declared once, by the store; the front end reads
// and receives them in the JSON forms below.
using store::ConnectionImport;
using store::ConnectionImportReport;
using store::ConnectionSummary;
using store::Folder;

/// A saved connection as listed to the front end.
void write_json(core::json::Writer& w, const ConnectionSummary& s);
std::string to_json(const ConnectionSummary& s);

void write_json(core::json::Writer& w, const Folder& f);

struct ConnectionList {
  std::vector<ConnectionSummary> connections;
  std::vector<Folder> folders;
  std::string to_json() const;
};

/// The unsaved state of the connection form (save, test, list databases): what
/// the store saves, and the secret changes the caller applies to the
/// credential store.
struct ConnectionDraft : store::ConnectionDraft {
  core::PasswordChange password;
  std::vector<core::PasswordChange> ssh_secrets;

  /// Hops of the draft's tunnel: jumps plus one, none without `ssh`.
  std::size_t hop_count() const;
  /// The change for hop `i`; a hop without an entry keeps its secret.
  core::PasswordChange hop_secret(std::size_t i) const;
};
core::json::Read<void> read_json(const core::json::Value& v, ConnectionDraft& out);

/// One connection to import (an element of an export file or of
/// `import_connection_list`), in compact form; `secrets` left out when empty.
void write_json(core::json::Writer& w, const ConnectionImport& c);

/// True when there is no password and no hop secret.
bool secrets_empty(const core::ImportSecrets& s);

/// The export file: pretty JSON with two spaces, `format`, `version` 1 and one
/// entry per connection (`secrets` never written: exports carry none).
std::string serialize_connection_export(const std::vector<ConnectionImport>& connections);

enum class SourceApp : std::uint8_t { tableplus, dbeaver, sequel_ace, sequel_pro, datagrip, navicat, beekeeper };
std::string_view source_app_name(SourceApp a);
core::json::Read<void> read_json(const core::json::Value& v, SourceApp& out);

struct ConnectionSource {
  SourceApp app = SourceApp::tableplus;
  std::string path;
  std::string label;
  void serialize(core::json::Writer& w) const;
};

struct SourceCandidate {
  ConnectionImport connection;
  std::optional<std::string> problem;
  std::optional<std::string> duplicate_of;
};

struct SourceReadout {
  SourceApp app = SourceApp::tableplus;
  std::vector<SourceCandidate> connections;
  std::vector<std::string> skipped;
  std::string to_json() const;
};

struct ParsedConnectionUrl {
  core::ConnConfig config;
  std::optional<std::string> password;
  std::string name_suggestion;
  std::string to_json() const;
};

std::string to_json(const ConnectionImportReport& report);

}  // namespace zv::app

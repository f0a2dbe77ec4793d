/*
 * Turns the records the readers produced into connections ready to save, then marks the ones that
 * repeat a saved connection. build_import_candidates consumes its batch: it cleans the text, fills
 * in defaults and moves paths, hops and secrets into the result. A profile that fails validation
 * stays in the list with its message. mark_existing_connections belongs after it, because
 * match_key compares the finished host and port, not the blanks a record may have had.
 */
#include "store/import/candidates.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/profile/text.h"
#include "core/profile/validate.h"

namespace zv::store::import {
namespace {

using core::EngineKind;

bool is_file_engine(EngineKind e) { return e == EngineKind::sqlite || e == EngineKind::duckdb; }

// A missing port and port 0 both give the engine's default, or 0 if it has none. For Neo4j, 7687
// turns into 7474 only when TLS is explicitly disabled; an unset mode gives 7473. Any other port,
// such as 7688, is kept.
std::uint16_t port_for(const ImportedConnection& r, EngineKind engine) {
  std::uint16_t port = r.port && *r.port != 0 ? *r.port : core::engine_descriptor(engine).default_port.value_or(0);
  // Other tools keep Neo4j's Bolt port; this program speaks HTTP.
  if (engine == EngineKind::neo4j && port == 7687) port = r.ssl_mode == core::SslMode::disable ? 7474 : 7473;
  return port;
}

}  // namespace

ImportCandidates build_import_candidates(ImportBatch batch) {
  ImportCandidates out;
  out.skipped = std::move(batch.skipped);
  // The limit counts records, not candidates: a record without an engine uses up a place although
  // it only leaves a note.
  const std::size_t n = std::min(batch.connections.size(), kMaxImportConnections);
  out.connections.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ImportedConnection& r = batch.connections[i];
    const std::string name = sanitize_name(r.name, 200);
    if (!r.engine) {
      const std::string driver = sanitize_name(r.driver, 64);
      out.skipped.push_back(fmt::format("{}: {}.", name.empty() ? "(unnamed)" : name,
                                        driver.empty() ? std::string("The database type is unknown")
                                                       : driver + " is not supported"));
      continue;
    }
    const EngineKind engine = *r.engine;
    core::ConnConfig c;
    c.engine = engine;
    c.host = sanitize_name(r.host, 255);
    c.port = port_for(r, engine);
    // Host and port are part of the match key, so stray values on a file engine would make the
    // same database file look like a different connection.
    if (is_file_engine(engine)) {
      c.host.clear();
      c.port = 0;
    } else if (c.host.empty()) {
      c.host = "localhost";
    }
    c.database = sanitize_name(r.database, 4096);
    c.username = sanitize_name(r.username, 4096);
    c.ssl_mode = r.ssl_mode.value_or(core::SslMode::prefer);
    c.tls_files.ca_file = std::move(r.ca_file);
    c.tls_files.client_cert_file = std::move(r.client_cert_file);
    c.tls_files.client_key_file = std::move(r.client_key_file);
    // Jump hosts travel only with a tunnel; without r.ssh they are dropped.
    if (r.ssh && !is_file_engine(engine)) {
      c.ssh = core::SshTunnel{std::move(*r.ssh), std::move(r.ssh_jumps)};
    }
    c.auth.method = core::AuthMethod::Method::password;
    c.options = core::ConnOptions{60, 0, 0, 4};
    c.properties = std::move(r.properties);
    c.read_only = r.read_only;
    c.connect_timeout_secs = 10;

    ImportCandidate candidate;
    ConnectionImport& ci = candidate.connection;
    // Built from the config after its defaults are set, so an unnamed PostgreSQL record without a
    // host becomes "localhost:5432".
    if (!name.empty()) {
      ci.name = name;
    } else if (!c.database.empty()) {
      ci.name = fmt::format("{}:{}/{}", c.host, c.port, c.database);
    } else {
      ci.name = fmt::format("{}:{}", c.host, c.port);
    }
    // Has to run before c is moved into the candidate below.
    if (core::Status valid = core::validate_conn_config(c); !valid) candidate.problem = valid.error().message;
    std::string folder = sanitize_name(r.folder.value_or(""), 200);
    if (!folder.empty()) ci.folder = std::move(folder);
    ci.environment = r.environment;
    ci.favorite = false;
    ci.config = std::move(c);
    ci.secrets.password = std::move(r.password);
    ci.secrets.ssh = std::move(r.ssh_secrets);
    out.connections.push_back(std::move(candidate));
  }
  // The loop moved fields out of the elements but left the vector itself alone, so its size is
  // still the full count: 5001 records report 1 more.
  if (batch.connections.size() > kMaxImportConnections) {
    out.skipped.push_back(fmt::format("{} more connections: at most 5000 are read from one file.",
                                      batch.connections.size() - kMaxImportConnections));
  }
  return out;
}

MatchKey match_key(const core::ConnConfig& c) {
  return {c.engine, core::ptext::ascii_lower(core::ptext::trim_unicode(c.host)), c.port,
          std::string(core::ptext::trim_unicode(c.database)), std::string(core::ptext::trim_unicode(c.username))};
}

void mark_existing_connections(std::span<ImportCandidate> candidates,
                               std::span<const std::pair<std::string, core::ConnConfig>> saved) {
  // The first saved connection of each key wins, as a scan in list order would.
  struct Hash {
    // Reads the same five fields that equality compares, so equal keys hash alike. A field added
    // to MatchKey may be left out here, but one ignored by equality must not be added.
    std::size_t operator()(const MatchKey& k) const {
      std::size_t h = std::hash<std::string>()(k.host);
      h ^= std::hash<std::string>()(k.database) + 0x9e3779b9 + (h << 6) + (h >> 2);
      h ^= std::hash<std::string>()(k.username) + 0x9e3779b9 + (h << 6) + (h >> 2);
      return h ^ (static_cast<std::size_t>(k.port) << 8) ^ static_cast<std::size_t>(k.engine);
    }
  };
  // The values point at the id strings inside `saved`, which outlives this local map.
  std::unordered_map<MatchKey, const std::string*, Hash> first;
  first.reserve(saved.size());
  // emplace leaves a key that is already present untouched; assigning through operator[] would
  // keep the last id instead.
  for (const auto& [id, config] : saved) first.emplace(match_key(config), &id);
  for (ImportCandidate& c : candidates) {
    auto it = first.find(match_key(c.connection.config));
    if (it != first.end()) c.duplicate_of = *it->second;
  }
}

}  // namespace zv::store::import

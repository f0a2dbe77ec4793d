#pragma once

// From what the readers understood to entries ready to save: names, defaults,
// limits and validation, the notes of what was skipped, and the marks of
// entries that repeat a saved connection.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/import/imported.h"
#include "store/store.h"

namespace zv::store::import {

/// At most this many connections are answered from one file.
inline constexpr std::size_t kMaxImportConnections = 5000;

struct ImportCandidate {
  ConnectionImport connection;
  /// The validation error of the profile, when it fails.
  std::optional<std::string> problem;
  /// The id of the saved connection this one repeats.
  std::optional<std::string> duplicate_of;
};

struct ImportCandidates {
  std::vector<ImportCandidate> connections;
  /// The readers' notes, then ours, then the note on the limit.
  std::vector<std::string> skipped;
};

/// The first 5000 records become candidates (or notes, without an engine).
ImportCandidates build_import_candidates(ImportBatch batch);

/// The identity of a saved profile: engine, host (trimmed, lower-cased),
/// port, database and user (trimmed, case kept).
struct MatchKey {
  core::EngineKind engine;
  std::string host;
  std::uint16_t port;
  std::string database;
  std::string username;
  bool operator==(const MatchKey&) const = default;
};
MatchKey match_key(const core::ConnConfig& config);

/// Sets `duplicate_of` to the first saved connection with an equal key.
void mark_existing_connections(std::span<ImportCandidate> candidates,
                               std::span<const std::pair<std::string, core::ConnConfig>> saved);

}  // namespace zv::store::import

#pragma once

// The saved connection profile and the small records that travel beside it,
// with their one JSON form (readers from text and from parsed values, writers).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.h"
#include "core/json/json.h"
#include "core/ssl_mode.h"

namespace zv::core {

/// Certificate and key files of a profile; each path is optional.
struct TlsFiles {
  std::optional<std::string> ca_file;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;

  bool operator==(const TlsFiles&) const = default;
};

/// How one SSH hop signs in. `path` is used by `private_key` only.
struct SshAuth {
  enum class Method : std::uint8_t { password, private_key, agent };
  Method method = Method::password;
  std::string path;

  bool operator==(const SshAuth&) const = default;
};

struct SshHop {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SshAuth auth;

  bool operator==(const SshHop&) const = default;
};

/// The jump hosts are dialled in list order, then `host`, which opens the
/// forwarded connection to the database.
struct SshTunnel {
  SshHop host;
  std::vector<SshHop> jumps;

  /// The hops in dialling order; per-hop lists (hop secrets) are indexed by it.
  std::vector<const SshHop*> hops() const;

  bool operator==(const SshTunnel&) const = default;
};

/// The sign-in method. `region` and `profile` are used by `aws_iam` only.
struct AuthMethod {
  enum class Method : std::uint8_t { password, aws_iam, azure_ad, gcp_iam };
  Method method = Method::password;
  std::string region;
  std::optional<std::string> profile;

  bool operator==(const AuthMethod&) const = default;
};

inline constexpr std::uint32_t kDefaultKeepaliveSecs = 60;
inline constexpr std::uint32_t kDefaultPoolSize = 4;
inline constexpr std::uint32_t kDefaultConnectTimeoutSecs = 10;

struct ConnOptions {
  std::uint32_t keepalive_secs = kDefaultKeepaliveSecs;
  std::uint32_t connect_retries = 0;
  std::uint32_t idle_timeout_mins = 0;
  std::uint32_t pool_size = kDefaultPoolSize;

  bool operator==(const ConnOptions&) const = default;
};

/// The stage mark beside a profile (never inside it).
enum class Environment : std::uint8_t { Local, Development, Staging, Production };

std::string_view environment_name(Environment e);

/// Secrets that travel with one connection of an export file or import request.
/// `ssh` holds one entry per hop in hop order, nullopt where a hop has none.
struct ImportSecrets {
  std::optional<std::string> password;
  std::vector<std::optional<std::string>> ssh;

  bool operator==(const ImportSecrets&) const = default;
};

/// What to do with one stored secret when a draft is saved or tested.
struct PasswordChange {
  enum class Action : std::uint8_t { keep, set, clear };
  Action action = Action::keep;
  std::string value;  // used by `set` only

  bool operator==(const PasswordChange&) const = default;
};

/// The saved description of how to reach one database. Holds no secret.
struct ConnConfig {
  EngineKind engine = EngineKind::postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string username;
  SslMode ssl_mode = SslMode::verify_full;
  std::uint32_t connect_timeout_secs = kDefaultConnectTimeoutSecs;
  TlsFiles tls_files;
  std::optional<SshTunnel> ssh;
  bool read_only = false;
  ConnOptions options;
  AuthMethod auth;
  /// Kept in ascending byte order of the keys (std::string compares bytes as unsigned).
  std::map<std::string, std::string> properties;

  /// Reads a profile from a value parsed from text: a key given twice is
  /// refused, and errors carry the byte offset for `JsonError::text(source)`.
  static json::Read<ConnConfig> from_parsed_text(const json::Value& v);
  /// Reads a whole text that is one profile; the message names line and column.
  static std::expected<ConnConfig, std::string> from_text(std::string_view text);
  /// Reads an already parsed argument value: a key given twice counts once, with
  /// its later value, and errors carry no position.
  static json::Read<ConnConfig> from_value(const json::Value& v);

  /// Writes the profile as one object, members in declaration order,
  /// `properties` left out when empty.
  void serialize(json::Writer& w) const;
  /// The compact text that is stored and hashed.
  std::string to_compact_json() const;

  bool operator==(const ConnConfig&) const = default;
};

/// The profile the URL parser starts from: postgres on localhost:5432,
/// verify-full, a 10-second timeout, everything else empty or default.
ConnConfig connection_config_default();

// Readers for the typed JSON layer (found by argument-dependent lookup from
// json::read_into). They refuse a key given twice; see `read_from_value`.
json::Read<void> read_json(const json::Value& v, ConnConfig& out);
json::Read<void> read_json(const json::Value& v, TlsFiles& out);
json::Read<void> read_json(const json::Value& v, SshTunnel& out);
json::Read<void> read_json(const json::Value& v, SshHop& out);
json::Read<void> read_json(const json::Value& v, SshAuth& out);
json::Read<void> read_json(const json::Value& v, AuthMethod& out);
json::Read<void> read_json(const json::Value& v, ConnOptions& out);
json::Read<void> read_json(const json::Value& v, EngineKind& out);
json::Read<void> read_json(const json::Value& v, SslMode& out);
json::Read<void> read_json(const json::Value& v, Environment& out);
json::Read<void> read_json(const json::Value& v, ImportSecrets& out);
json::Read<void> read_json(const json::Value& v, PasswordChange& out);

/// A copy of `v` in which every object holds each key once: the later value
/// at the place of the first occurrence, as a parsed argument value has it.
json::Value collapse_duplicate_keys(const json::Value& v);

/// Reads `T` from an already parsed argument value (duplicates collapsed,
/// no position in the error).
template <class T>
json::Read<T> read_from_value(const json::Value& v) {
  T out{};
  auto r = read_json(collapse_duplicate_keys(v), out);
  if (!r) {
    json::JsonError e = std::move(r).error();
    e.offset = json::kNoOffset;
    return std::unexpected(std::move(e));
  }
  return out;
}

/// Reads `T` from a whole JSON text; the message names line and column.
template <class T>
std::expected<T, std::string> read_from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text(text));
  T out{};
  auto r = read_json(*parsed, out);
  if (!r) return std::unexpected(r.error().text(text));
  return out;
}

// Writers in the one JSON form.
void write_json(json::Writer& w, const ConnConfig& c);
void write_json(json::Writer& w, const TlsFiles& t);
void write_json(json::Writer& w, const SshTunnel& t);
void write_json(json::Writer& w, const SshHop& h);
void write_json(json::Writer& w, const SshAuth& a);
void write_json(json::Writer& w, const AuthMethod& a);
void write_json(json::Writer& w, const ConnOptions& o);
void write_json(json::Writer& w, Environment e);
void write_json(json::Writer& w, const ImportSecrets& s);

}  // namespace zv::core

// The monitor of a Cassandra or ScyllaDB session. Each part of a snapshot is
// read on its own, so a missing system view leaves a note, not a failure.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/redact.h"
#include "core/text.h"
#include "engines/cassandra/monitor.h"
#include "engines/cassandra/session.h"

namespace zv::engines::cassandra {

namespace {

// With these deleters the OpenSSL objects are freed on every early return of `siphash13`.
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

using Rows = std::vector<std::vector<std::optional<std::string>>>;

std::optional<std::string> at(const std::vector<std::optional<std::string>>& row, std::size_t i) {
  return i < row.size() ? row[i] : std::nullopt;
}

// Ignores case and matches anywhere in the name: "pass" covers both password and passphrase. It
// also masks a harmless name such as "bypass", which errs on the side of hiding.
bool secret_setting(std::string_view name) {
  const std::string n = core::unicode_lower(name);
  return n.find("pass") != std::string::npos || n.find("secret") != std::string::npos;
}

}  // namespace

// SipHash with 1 compression round and 3 finalisation rounds, giving 8 bytes. Empty when OpenSSL
// offers no SIPHASH or one of the steps fails.
std::optional<std::uint64_t> siphash13(std::string_view bytes) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return std::nullopt;
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  unsigned char key[16] = {};
  // `params` stores the addresses of these variables, so they must stay alive until `EVP_MAC_init`
  // has read them.
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1)
    return std::nullopt;
  unsigned char out[8];
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len != 8) return std::nullopt;
  std::uint64_t v = 0;
  // Reads the bytes as little-endian, whatever the host's byte order: `out[0]` becomes the lowest
  // byte, so 01 followed by seven zeros gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

// Derives a number from "address:port", so a client keeps its id from one snapshot to the next.
// The shift drops the lowest bit, which keeps the result from being negative: all 64 bits set
// becomes the largest `int64_t`. A failed hash gives 0.
std::int64_t client_pid(std::string_view client) {
  std::string bytes(client);
  bytes.push_back('\xFF');
  return static_cast<std::int64_t>(siphash13(bytes).value_or(0) >> 1);
}

// Never answers an error: a part that cannot be read adds a line to `unavailable`. The argument is
// ignored.
core::Result<core::MonitorSnapshot> CassandraSession::snapshot(std::uint32_t) {
  core::MonitorSnapshot snap;
  snap.version = info_.version;
  if (auto peers = query_text_rows("SELECT peer FROM system.peers")) {
    core::Replication r;
    r.role = "node";
    r.replicas = static_cast<std::int64_t>(peers->size());
    // `system.peers` leaves out the node that answers, hence the 1: two peers make a cluster of
    // three.
    r.state = fmt::format("{} node(s) in the cluster", peers->size() + 1);
    snap.replication = r;
  } else {
    snap.unavailable.push_back(fmt::format("Cluster nodes: {}", peers.error().message));
  }
  const std::string_view label = is_scylla_ ? "system.clients" : "system_views.clients";
  // The two queries agree only in their first four columns. Column 4 is the client type on
  // ScyllaDB and the driver name on Cassandra; columns 5 and 6 exist on Cassandra alone.
  auto clients = query_text_rows(
      is_scylla_
          ? "SELECT address, port, username, connection_stage, client_type FROM system.clients"
          : "SELECT address, port, username, connection_stage, driver_name, keyspace_name, "
            "request_count FROM system_views.clients");
  if (!clients) {
    snap.unavailable.push_back(
        fmt::format("Client connections ({}): {}", label, clients.error().message));
    // The cluster part read above is kept.
    return snap;
  }
  for (const auto& row : *clients) {
    core::MonitorProcess p;
    const std::string client =
        fmt::format("{}:{}", at(row, 0).value_or(""), at(row, 1).value_or(""));
    p.pid = client_pid(client);
    p.client = client;
    // An empty user name is treated like a missing one.
    if (auto user = at(row, 2); user && !user->empty()) p.user = user;
    p.state = at(row, 3);
    if (auto driver = at(row, 4)) {
      p.query =
          is_scylla_ ? *driver : fmt::format("{} · {} requests", *driver, at(row, 6).value_or(""));
    }
    if (!is_scylla_) p.database = at(row, 5);
    snap.processes.push_back(std::move(p));
  }
  return snap;
}

// The whole table is read and filtered here, by name and ignoring case. An empty search is found
// in every name, so it returns all settings.
core::Result<std::vector<core::ServerSetting>> CassandraSession::server_settings(
    std::string_view search) {
  const std::string needle = core::unicode_lower(search);
  auto rows = query_text_rows(is_scylla_ ? "SELECT name, value, source FROM system.config"
                                         : "SELECT name, value FROM system_views.settings");
  if (!rows) {
    // Every failure of the query is reported as `unsupported`, whatever its own kind.
    return core::Error::unsupported(core::redact_secrets(
        fmt::format("Server settings are not available: {}", rows.error().message)));
  }
  std::vector<core::ServerSetting> out;
  for (const auto& row : *rows) {
    const std::string name = at(row, 0).value_or("");
    if (core::unicode_lower(name).find(needle) == std::string::npos) continue;
    core::ServerSetting s;
    s.name = name;
    // The mask replaces the whole value, even an empty or null one, so it does not tell whether a
    // secret is set.
    s.value = secret_setting(name) ? std::string(core::kMask) : at(row, 1).value_or("");
    if (is_scylla_ && row.size() >= 3) s.category = at(row, 2);
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<std::vector<core::LargeTable>> CassandraSession::largest_tables(
    std::string_view database, std::uint32_t limit) {
  ZV_ASSIGN_OR_RETURN(auto estimates, read_estimates(std::string(database)));
  std::vector<core::LargeTable> out;
  for (const auto& [name, e] : estimates) {
    core::LargeTable t;
    t.object.database = std::string(database);
    t.object.name = name;
    t.object.kind = core::ObjectKind::table;
    t.total_bytes = t.table_bytes = e.bytes;
    t.index_bytes = 0;
    // Holds the estimated number of partitions, which is lower than the row count where partitions
    // have several rows.
    t.rows = e.partitions;
    out.push_back(std::move(t));
  }
  // Tables of equal size keep the order in which the estimates listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const core::LargeTable& a, const core::LargeTable& b) {
                     return a.total_bytes > b.total_bytes;
                   });
  // Cut only after sorting, so the largest remain. A limit of 0 returns an empty list.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Both arguments are ignored. The ids in a snapshot are hashes from `client_pid`, not numbers
// taken from the server.
core::Result<bool> CassandraSession::kill_process(std::string_view, bool) {
  return core::Error::unsupported("Cassandra cannot end another client's requests.");
}

}  // namespace zv::engines::cassandra

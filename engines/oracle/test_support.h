#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/profile/conn_config.h"
#include "engines/oracle/client.h"
#include "testing/peers.h"

namespace zv::engines::oracle::testing {

/// The client library folder that scripts/start-test-peers sets up, with the
/// address and the run's password its fixture accepts.
struct OraclePeer {
  static constexpr std::string_view kName = "Oracle (fake client library)";
  static constexpr std::array<std::string_view, 6> kVariables = {
      "ZV_ORACLE_CLIENT", "ZV_ORACLE_HOST",     "ZV_ORACLE_PORT",
      "ZV_ORACLE_USER",   "ZV_ORACLE_PASSWORD", "ZV_ORACLE_DATABASE"};
  std::string client, host, port, user, password, database;

  static std::optional<OraclePeer> from_env() {
    OraclePeer p;
    std::string* fields[] = {&p.client, &p.host, &p.port, &p.user, &p.password, &p.database};
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      auto v = zv::testing::peer_env(kVariables[i]);
      if (!v) return std::nullopt;
      *fields[i] = *v;
    }
    return p;
  }
};

/// A private folder holding a copy of the fake client library, its fixture
/// and its database, with a password made for this run. Removed on destruction.
struct FakeOciFolder {
  std::string path;
  std::string password;
  std::string user = "ZV";
  std::string service = "FREEPDB1";
  int port = 0;

  ~FakeOciFolder();
  std::string library() const { return path + "/libclntsh.so"; }
  std::string connect_string() const;
  ConnectParams params() const { return {user, password, connect_string()}; }
  /// The fake's transcript lines so far.
  std::string transcript() const;
  /// Database sessions the fake has logged on and not ended, and those
  /// running a statement now.
  struct Sessions {
    int open = 0;
    int in_use = 0;
  };
  Sessions sessions() const;
};

/// `extra_json` is spliced into the fixture object (",\"faults\": [...]").
std::unique_ptr<FakeOciFolder> make_fake_folder(const std::string& extra_json = "",
                                                bool lacking = false);

/// The full fake library, loaded from a folder of its own made for this process.
std::shared_ptr<Client> fake_client(const FakeOciFolder& folder);

/// A request for the folder's fake server and account, over plain TCP.
core::ConnectionRequest fake_request(const FakeOciFolder& folder,
                                     std::uint32_t pool_size = core::kDefaultPoolSize,
                                     bool read_only = false);

/// A name no other test run uses ("T_1a2b3c...").
std::string unique_name(const std::string& prefix);

}  // namespace zv::engines::oracle::testing

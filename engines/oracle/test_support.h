#pragma once

#include <memory>
#include <string>

#include "engines/oracle/client.h"

namespace zv::engines::oracle::testing {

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
};

/// `extra_json` is spliced into the fixture object (",\"faults\": [...]").
std::unique_ptr<FakeOciFolder> make_fake_folder(const std::string& extra_json = "",
                                                bool lacking = false);

/// The full fake library, loaded from a folder of its own made for this process.
std::shared_ptr<Client> fake_client(const FakeOciFolder& folder);

/// A name no other test run uses ("T_1a2b3c...").
std::string unique_name(const std::string& prefix);

}  // namespace zv::engines::oracle::testing

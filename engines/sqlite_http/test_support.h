#pragma once

// Connection requests for the tests: a profile pointing at a fake on loopback,
// and a scratch SQLite file per test.

#include <filesystem>
#include <memory>
#include <string>

#include "core/adapter.h"

namespace zv::engines::sqlite_http::test {

inline core::ConnectionRequest request_for(std::uint16_t port, std::string password,
                                           core::SslMode mode = core::SslMode::disable,
                                           std::string ca_file = {}) {
  auto p = std::make_shared<core::ConnConfig>();
  p->host = "127.0.0.1";
  p->port = port;
  p->ssl_mode = mode;
  p->tls_files.ca_file = ca_file.empty() ? std::nullopt : std::optional<std::string>(ca_file);
  core::ConnectionRequest r;
  r.profile = std::move(p);
  r.password = std::move(password);
  return r;
}

/// A fresh folder removed when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char tmpl[] = "/tmp/zv-sqlite-http-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

}  // namespace zv::engines::sqlite_http::test

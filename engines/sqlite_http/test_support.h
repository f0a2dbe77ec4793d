#pragma once

// Connection requests for the tests: a profile pointing at a fake on loopback,
// and a scratch SQLite file per test.

#include <filesystem>
#include <memory>
#include <string>

#include "core/adapter.h"
#include "engines/sqlite_http/result.h"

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

/// The rows of a result, read out of their packed form when they came packed.
inline std::vector<std::vector<StoredValue>> unpacked_rows(StatementResult& r) {
  if (!r.packed) return r.rows;
  std::vector<std::vector<StoredValue>> out;
  std::vector<sqlite::SqliteValue> row;
  while (r.packed->next_row(row)) {
    std::vector<StoredValue> values;
    for (const auto& v : row) values.push_back({v.type, v.integer, v.real, std::string(v.bytes)});
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace zv::engines::sqlite_http::test

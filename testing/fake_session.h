#pragma once

// A session over no server: it answers `execute` and `fetch_more` from rows
// given by the test and leaves every other operation to the base class's
// default, or to a plain refusal where the interface has no default.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/session_overrides.h"

namespace zv::testing {

class FakeSession : public core::Session {
 public:
  explicit FakeSession(core::ServerInfo info) : info_(std::move(info)) {}

  /// The rows every `execute` returns, paged by the row limit.
  void set_rows(std::vector<core::ColumnMeta> columns, std::vector<core::Row> rows);

  /// What the last `execute` received after the shared checks.
  struct Call {
    std::string sql;
    std::uint32_t row_limit = 0;
    std::uint32_t timeout_secs = 0;
  };
  std::vector<Call> calls() const;
  int cancels() const { return cancels_.load(); }

  /// Gives the session a key browser (none by default).
  void set_keys(std::shared_ptr<core::KeyStore> keys) { keys_ = std::move(keys); }
  core::KeyStore* keys() override { return keys_.get(); }
  /// Gives the session document collections (none by default).
  void set_documents(std::shared_ptr<core::DocumentStore> documents) { documents_ = std::move(documents); }
  core::DocumentStore* documents() override { return documents_.get(); }

  const core::ServerInfo& info() const override { return info_; }
  ZV_SESSION_OVERRIDES;

 protected:
  ZV_SESSION_PROTECTED_OVERRIDES;

 private:
  core::ServerInfo info_;
  std::atomic<int> cancels_{0};
  std::shared_ptr<core::KeyStore> keys_;
  std::shared_ptr<core::DocumentStore> documents_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<core::ColumnMeta> columns_;
  std::vector<core::Row> rows_;
  std::size_t next_ = 0;
  bool open_ = false;
  std::vector<Call> calls_;
};

}  // namespace zv::testing

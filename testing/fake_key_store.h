#pragma once

// A key store over no server: keys of every type held in memory per
// database, scanned and paged by position, edited by the simple edits, and a
// console that answers from a table the test fills. A failure can be set for
// the next call of any operation; the console's time-out is one such failure.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/key_store.h"

namespace zv::testing {

class FakeKeyStore : public core::KeyStore {
 public:
  struct Key {
    std::string name;  // bytes, possibly not UTF-8
    core::KeyType type = core::KeyType::string;
    std::string type_name;  // defaults to the type's name
    std::optional<std::int64_t> ttl_ms;
    core::KeyValue value;
  };

  explicit FakeKeyStore(core::KeyspaceInfo profile = {16, true}) : profile_(profile) {}

  void put(std::uint32_t database, Key key);
  /// The console's reply to a line (matched whole after trimming).
  void answer(std::string command, core::ConsoleReply reply);
  /// The next call of any operation fails with this error.
  void fail_next(core::Error error);
  /// The store's own read-only guard.
  void set_read_only(bool on);

  std::vector<core::KeyWrite> writes() const;
  std::vector<std::string> console_lines() const;
  std::vector<std::uint32_t> console_timeouts() const;
  std::optional<core::ScanRequest> last_scan() const;
  std::optional<core::ValueRequest> last_value() const;
  /// The key's record, or nullopt.
  std::optional<Key> find(std::uint32_t database, const std::string& name) const;

  core::KeyspaceInfo profile() const override { return profile_; }
  core::Result<core::KeyScanPage> scan(const core::ScanRequest& request) override;
  core::Result<std::uint64_t> count(std::uint32_t database) override;
  core::Result<core::KeyValuePage> value(const core::ValueRequest& request) override;
  core::Status write(const core::KeyWrite& write) override;
  core::Result<core::ConsoleReply> console(std::string_view command,
                                           std::uint32_t timeout_secs) override;
  core::Status export_keys(const core::ScanRequest& request, core::RowSink& sink) override;

  /// What every operation reports as its running time.
  static constexpr std::uint64_t kDurationMs = 7;

 private:
  std::optional<core::Error> take_failure();

  const core::KeyspaceInfo profile_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::uint32_t, std::map<std::string, Key>> dbs_;
  std::map<std::string, core::ConsoleReply> replies_;
  std::optional<core::Error> failure_;
  bool read_only_ = false;
  std::uint32_t database_ = 0;
  bool in_multi_ = false;
  bool multi_aborted_ = false;
  std::size_t queued_ = 0;
  std::vector<core::KeyWrite> writes_;
  std::vector<std::string> lines_;
  std::vector<std::uint32_t> timeouts_;
  std::optional<core::ScanRequest> last_scan_;
  std::optional<core::ValueRequest> last_value_;
};

}  // namespace zv::testing

#pragma once

// What the session's sources share: the connection behind its lock and the
// local catalog source.

#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "engines/sqlite/catalog.h"
#include "engines/sqlite/client_internal.h"

namespace zv::engines::sqlite {

/// One connection used by one operation at a time.
struct SharedConnection {
  explicit SharedConnection(Db conn) : db(std::move(conn)) {}
  std::mutex mu;
  Db db;  // guarded by mu
};

/// Runs `work` with the connection under its lock, for the whole work.
template <class F>
auto with_connection(SharedConnection& conn, F&& work) -> decltype(work(nullptr)) {
  std::lock_guard lk(conn.mu);
  try {
    return work(conn.db.get());
  } catch (const std::exception& e) {
    return core::Error::internal(fmt::format("database task failed: {}", e.what()));
  }
}

/// The catalog source over a local connection. Its temp schema is this
/// connection's own, never the editor's, so the readers leave temp out.
class LocalSource final : public CatalogSource {
 public:
  explicit LocalSource(sqlite3* db) : db_(db) {}
  core::Result<std::vector<core::TextRow>> query_rows_text(
      std::string_view sql, std::span<const std::string> params) override {
    return sqlite::query_rows_text(db_, sql, params);
  }
  std::span<const std::string_view> hidden_name_prefixes() const override {
    static constexpr std::string_view kPrefixes[] = {"sqlite\\_"};
    return kPrefixes;
  }
  bool main_schema_only() const override { return false; }
  bool lists_temp_schema() const override { return false; }

 private:
  sqlite3* db_;
};

}  // namespace zv::engines::sqlite

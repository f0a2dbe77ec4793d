#pragma once

// The SQLite side of `Store`: the one connection, its lock, the statement
// cache and a small statement wrapper. Only the store's own sources include it
// (and its tests, which poison the lock).

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>

#include "core/result.h"
#include "store/store.h"

namespace zv::store::internal {

/// "Local storage error: {}" with SQLite's own text for the connection's last failure.
core::Error sqlite_error(sqlite3* db);

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

/// One prepared statement in use. A cached statement is reset and unbound when
/// the wrapper goes; a fresh one is finalised.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s, StmtHandle owned) : db_(db), s_(s), owned_(std::move(owned)) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)), owned_(std::move(o.owned_)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  core::Status bind(int index, std::string_view text);
  core::Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  core::Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  core::Status bind(int index, std::int64_t value);
  core::Status bind_null(int index);
  core::Status bind(int index, const std::optional<std::string>& text);
  core::Status bind(int index, const std::optional<std::int64_t>& value);

  /// True when a row is ready, false when the statement is done.
  core::Result<bool> step();
  /// Steps until done; for statements without rows.
  core::Status run();

  // Typed column reads: the wrong SQLite type fails the read.
  core::Result<std::string> text(int col) const;
  core::Result<std::optional<std::string>> opt_text(int col) const;
  core::Result<std::int64_t> integer(int col) const;
  core::Result<std::optional<std::int64_t>> opt_integer(int col) const;

  sqlite3_stmt* raw() const { return s_; }

 private:
  core::Error column_type_error(int col) const;

  sqlite3* db_;
  sqlite3_stmt* s_;
  StmtHandle owned_;
};

}  // namespace zv::store::internal

namespace zv::store {

struct Store::Impl {
  std::mutex mu;
  // Guarded by mu:
  sqlite3* db = nullptr;
  bool poisoned = false;
  std::unordered_map<std::string, internal::StmtHandle> cache;

  ~Impl();

  /// A statement from the connection's cache, prepared on first use.
  core::Result<internal::Stmt> cached(std::string_view sql);
  /// A statement prepared for this use only.
  core::Result<internal::Stmt> fresh(std::string_view sql);
  /// Runs statements without parameters or rows.
  core::Status exec(const char* sql);

  /// The operation pattern: the lock for the whole of `f(*this)`, refused
  /// while poisoned; an exception escaping `f` poisons the lock for good.
  template <class F>
  auto locked(F&& f) -> std::invoke_result_t<F, Impl&> {
    std::lock_guard<std::mutex> guard(mu);
    if (poisoned) return core::Error::internal("storage lock poisoned");
    try {
      return std::forward<F>(f)(*this);
    } catch (...) {
      poisoned = true;
      return core::Error::internal("storage lock poisoned");
    }
  }
};

}  // namespace zv::store

namespace zv::store {
/// The store's internals, for its own sources and tests.
Store::Impl& store_impl(Store& s);
}  // namespace zv::store

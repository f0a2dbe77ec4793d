#pragma once

// The engines this build can open: one adapter per engine kind that is
// compiled in, built once at start-up and read without a lock afterwards;
// an engine on a client library of the user's is a slot filled on first need.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/engine.h"
#include "core/result.h"

namespace zv::engines {

/// The adapter of an engine whose driver is a library found on the user's
/// machine: the loader runs on first need, never at start-up. A success is
/// kept; a failure is answered and tried again at the next need, since the
/// library may have been installed meanwhile. Safe to share between threads.
class LazyAdapter {
 public:
  using Loader = std::function<core::Result<std::shared_ptr<core::Adapter>>()>;
  LazyAdapter(core::EngineKind kind, Loader load) : kind_(kind), load_(std::move(load)) {}

  core::EngineKind kind() const { return kind_; }
  /// The loaded adapter, loading it now when it is not yet; the loader's
  /// error when it cannot be.
  core::Result<std::shared_ptr<core::Adapter>> get();

 private:
  const core::EngineKind kind_;
  const Loader load_;
  std::mutex mu_;
  std::shared_ptr<core::Adapter> adapter_;  // Guarded by mu_.
};

/// What the program hands the engines that keep working files of their own.
struct EngineFolders {
  /// A private folder (0700, this user's) of this process's working files:
  /// DuckDB's spill files go below it when the database's folder is open to
  /// others. Empty: none is known.
  std::string private_dir;
};

/// Maps each engine kind to the adapter that serves it. Family adapters (the
/// PostgreSQL family) get one instance per kind, each answering its own kind.
/// Not changed after it is built; safe to share between threads.
class AdapterRegistry {
 public:
  /// An empty registry (tests add their own adapters).
  AdapterRegistry() = default;
  /// The adapters of every engine compiled into this build.
  static AdapterRegistry with_compiled_engines(const EngineFolders& folders = {});

  /// Registers `adapter` under its own kind, replacing an earlier one.
  void add(std::shared_ptr<core::Adapter> adapter);
  /// Registers an engine loaded on first need under its kind.
  void add_lazy(std::shared_ptr<LazyAdapter> adapter);

  /// nullptr when the kind has no adapter in this build (or not loaded yet
  /// for a lazy one); that is not an error.
  std::shared_ptr<core::Adapter> get(core::EngineKind kind) const;
  /// The registered adapters in kind order.
  std::vector<std::shared_ptr<core::Adapter>> adapters() const;
  /// The engines loaded on first need, in kind order; none is loaded here.
  std::vector<std::shared_ptr<LazyAdapter>> lazy_adapters() const;

 private:
  std::array<std::shared_ptr<core::Adapter>, core::kEngineKindCount> by_kind_{};
  std::array<std::shared_ptr<LazyAdapter>, core::kEngineKindCount> lazy_by_kind_{};
};

/// Another reference to the kind's adapter, or unsupported "{display name} is
/// not available in this build yet." for a kind left out of the build.
core::Result<std::shared_ptr<core::Adapter>> find_adapter(const AdapterRegistry& registry,
                                                          core::EngineKind kind);

/// The refusal of `find_adapter` for `kind`.
core::Error engine_not_available(core::EngineKind kind);

}  // namespace zv::engines

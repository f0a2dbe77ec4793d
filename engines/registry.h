#pragma once

// The engines this build can open: one adapter per engine kind that is
// compiled in, built once at start-up and read without a lock afterwards.

#include <array>
#include <memory>
#include <vector>

#include "core/adapter.h"
#include "core/engine.h"
#include "core/result.h"

namespace zv::engines {

/// Maps each engine kind to the adapter that serves it. Family adapters (the
/// PostgreSQL family) get one instance per kind, each answering its own kind.
/// Not changed after it is built; safe to share between threads.
class AdapterRegistry {
 public:
  /// An empty registry (tests add their own adapters).
  AdapterRegistry() = default;
  /// The adapters of every engine compiled into this build.
  static AdapterRegistry with_compiled_engines();

  /// Registers `adapter` under its own kind, replacing an earlier one.
  void add(std::shared_ptr<core::Adapter> adapter);

  /// nullptr when the kind has no adapter in this build; that is not an error.
  std::shared_ptr<core::Adapter> get(core::EngineKind kind) const;
  /// The registered adapters in kind order.
  std::vector<std::shared_ptr<core::Adapter>> adapters() const;

 private:
  std::array<std::shared_ptr<core::Adapter>, core::kEngineKindCount> by_kind_{};
};

/// Another reference to the kind's adapter, or unsupported "{display name} is
/// not available in this build yet." for a kind left out of the build.
core::Result<std::shared_ptr<core::Adapter>> find_adapter(const AdapterRegistry& registry,
                                                          core::EngineKind kind);

/// The refusal of `find_adapter` for `kind`.
core::Error engine_not_available(core::EngineKind kind);

}  // namespace zv::engines

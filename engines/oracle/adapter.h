#pragma once

// The Oracle adapter: opens OracleSessions through the client library that
// the locator loads on first use.

#include <functional>
#include <memory>

#include "core/adapter.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// Where the adapter gets its client library: the process's located one by
/// default (`ensure_client_library`), a given one in tests.
using ClientSource = std::function<core::Result<std::shared_ptr<Client>>()>;

std::shared_ptr<core::Adapter> make_adapter(ClientSource source = {});

/// The adapter when a client library is found (nothing is loaded: the
/// adapter loads it at its first test or connect); the locator's error and
/// install action when none is found.
core::Result<std::shared_ptr<core::Adapter>> load_adapter();

/// The engine's capability flags.
core::EngineFeatures oracle_features();

}  // namespace zv::engines::oracle

#pragma once

// The Vertica engine's registration.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::vertica {

core::EngineFeatures vertica_features();
std::shared_ptr<core::Adapter> make_adapter();

}  // namespace zv::engines::vertica

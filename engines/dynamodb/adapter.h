#pragma once

// The DynamoDB adapter: PartiQL over the signed JSON API.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::dynamodb {

std::shared_ptr<core::Adapter> make_adapter();

core::EngineFeatures dynamodb_features();

}  // namespace zv::engines::dynamodb

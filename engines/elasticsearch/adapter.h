#pragma once

// The Elasticsearch adapter; it also serves OpenSearch clusters, which the
// probe tells apart for display only.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::elasticsearch {

std::shared_ptr<core::Adapter> make_adapter();

core::EngineFeatures elasticsearch_features();

}  // namespace zv::engines::elasticsearch

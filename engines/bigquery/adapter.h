#pragma once

// The BigQuery adapter: a REST session per connection, signed in with a key
// file, an authorized-user file or the Google Cloud CLI.

#include <memory>

#include "core/adapter.h"

namespace zv::engines::bigquery {

std::shared_ptr<core::Adapter> make_adapter();

}  // namespace zv::engines::bigquery

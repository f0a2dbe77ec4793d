#pragma once

// The schema-editor answers: which table actions the connected engine offers.

#include <string>

#include "core/json/json.h"
#include "core/table_actions.h"

namespace zv::app {

/// All six keys, a missing note as null.
void write_json(core::json::Writer& w, const core::TableActions& actions);
std::string to_json(const core::TableActions& actions);

}  // namespace zv::app

#pragma once

// The engine another tool means by its own driver, type or provider text.

#include <optional>
#include <string_view>

#include "core/engine.h"

namespace zv::store::import {

/// The first fragment of one ordered table found anywhere in the ASCII
/// lower-cased text decides; nullopt for none and for libSQL (never imported
/// as such). The text is not trimmed.
std::optional<core::EngineKind> engine_from_name(std::string_view text);

}  // namespace zv::store::import

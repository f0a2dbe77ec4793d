#pragma once

// Random identifiers for requests, temporary names and private databases.

#include <string>

#include "core/result.h"

namespace zv::core {

/// A random version 4 UUID in its 36-character lower-case form
/// (8-4-4-4-12 hex digits with hyphens), from the system's cryptographic
/// generator. Fails with `internal` when the generator fails. Safe from any
/// thread.
Result<std::string> try_random_uuid();

/// As `try_random_uuid`, for ids that are only labels: when the generator
/// fails the random bits are all zero, still a well-formed version 4 UUID.
/// Never fails. Safe from any thread.
std::string random_uuid();

}  // namespace zv::core

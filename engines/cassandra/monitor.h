#pragma once

// What the Cassandra monitor derives from the server's rows.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::engines::cassandra {

/// SipHash-1-3 with both keys zero, the 8-byte result read little-endian;
/// none when the crypto library has no SipHash.
std::optional<std::uint64_t> siphash13(std::string_view bytes);

/// The process id of a client connection ("address:port"): the same on every
/// snapshot, and at most 63 bits so that it reads as a positive number.
std::int64_t client_pid(std::string_view client);

}  // namespace zv::engines::cassandra

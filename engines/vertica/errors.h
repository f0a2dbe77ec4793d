#pragma once

// Vertica failures into the shared `Error`: a server's ErrorResponse fields,
// and the input/output failures of a connection's stream.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "engines/vertica/protocol.h"

namespace zv::engines::vertica {

/// An input/output failure of a connection's stream.
struct IoFailure {
  enum class Kind : std::uint8_t {
    /// A deadline passed.
    timed_out,
    /// The TLS stack reported the failure.
    tls,
    /// The stream ended where bytes were expected.
    unexpected_eof,
    /// A frame length out of bounds, or bytes that are not the protocol.
    invalid_data,
    /// A write accepted no bytes.
    write_zero,
    /// A name that resolves to no address.
    invalid_input,
    other,
  };
  Kind kind = Kind::other;
  /// The failure's own description ("message of 3 bytes", the socket's text).
  std::string description;
};

/// The first C/M/D/H/P fields decide code, kind, action, message, detail, hint
/// and position. Never fails.
core::Error server_error(const Fields& fields);

/// "Connection to the server failed: {}" with kind timeout, tls or network.
core::Error io_error(const IoFailure& failure);

/// An unsigned 32-bit decimal with an optional leading "+"; nullopt otherwise.
std::optional<std::uint32_t> parse_position(std::string_view text);

}  // namespace zv::engines::vertica

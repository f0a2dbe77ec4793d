#pragma once

// The one mapping of ClickHouse failures to `Error`: a server answer (a
// failure status, or an exception written into a body that began well) and a
// transport failure (no answer at all).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace zv::engines::clickhouse {

/// The server's exception number from "Code: N." (or "Code: N,"), nullopt when
/// the text does not start so or the number does not fit in 32 bits.
std::optional<std::uint32_t> exception_number(std::string_view text);

/// `code`: the X-ClickHouse-Exception-Code number, if any; `text`: the body or
/// the offending line; `secret`: the connection's password, masked in the message.
core::Error server_error(std::optional<std::uint32_t> code, std::string_view text, long http_status,
                         std::string_view secret);

/// A request that got no answer, from the shared HTTP client's failure:
/// time-outs stay `timeout`, a text naming a certificate or TLS becomes `tls`,
/// the rest `network`. A cancel stays `cancelled`.
core::Error transport_error(const core::Error& failure, std::string_view secret);

/// The exception code of the header, when it is visible ASCII holding a decimal u32.
std::optional<std::uint32_t> header_code(std::string_view header);

}  // namespace zv::engines::clickhouse

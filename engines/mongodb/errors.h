#pragma once

// The one place where MongoDB failures become `Error`s: the client's failures
// by their class, the server's by their numeric code, and replies that look
// successful but carry write errors.

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace zv::engines::mongodb {

/// `Error::make`: the message masked and the kind's fixed action attached
/// (auth, network, tls, timeout; none for the others).
core::Error make_error(core::ErrorKind kind, std::string_view message);

/// A server error by its code: kind and action from the code table, `code` the
/// code name when there is one, else the decimal code. Code 20 about
/// "Transaction numbers" becomes the replica-set advice. Never fails.
core::Error map_server_error(std::int32_t code, std::optional<std::string_view> code_name,
                             std::string_view message);

/// A failure of the MongoDB client, by its domain and code; `reply` is the
/// server's reply that came with it (its codeName is used), or nullptr.
core::Error map_client_error(const bson_error_t& error, const bson_t* reply = nullptr);

/// The error a reply carries although the client reported success: `ok` 0,
/// `writeErrors` or `writeConcernError`, in that order. nullopt when the reply
/// is fine.
std::optional<core::Error> check_reply(const bson_t& reply);

}  // namespace zv::engines::mongodb

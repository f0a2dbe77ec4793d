#pragma once

#include <string_view>

#include "core/error.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// The one mapping of a driver failure to `Error`: kind, "ORA-nnnnn" code,
/// the advice in `action` and, for syntax errors, the 1-based position. The
/// message is the server's sentence (or the driver's whole display text for a
/// failure without a code) with `secret` (the connection's password, where
/// the caller holds it; ignored when shorter than 3 bytes) and the usual
/// secret patterns masked. Never fails.
core::Error map_oracle_error(const DbError& error, std::string_view secret = {});

/// Whether `error` says the database session can run nothing more: the
/// connection was lost, or the session was killed (ORA-00028) or logged off
/// (ORA-01012). A step the user did not ask for must pass such an error on
/// rather than drop it, since only the first call after a kill tells why.
bool session_ended(const DbError& error);

}  // namespace zv::engines::oracle

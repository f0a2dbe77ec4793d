#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/adapter.h"
#include "engines/oracle/client.h"

namespace zv::engines::oracle {

/// Run on every new database session so that dates, timestamps and numbers
/// arrive in one known text form.
inline constexpr std::string_view kNlsSetup =
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = "
    "'YYYY-MM-DD HH24:MI:SS.FF' "
    "NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM' NLS_NUMERIC_CHARACTERS = '.,'";

/// Run once on each newly opened pooled session, for the form of definition texts.
inline constexpr std::string_view kMetadataSetup =
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, "
    "'SEGMENT_ATTRIBUTES', FALSE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', FALSE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', TRUE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'PRETTY', TRUE); END;";

/// The Easy Connect string "proto://host:port/service?params" of a request.
/// Every profile field that reaches it is checked first, because its
/// characters could otherwise add parameters ("?", "&") that weaken the
/// certificate check: the host must be a host name or an address, the
/// service name of letters, digits and "_ . $ # -", the CA file's folder
/// free of `? & " ( ) =`. A failed check, or a blank service, is an
/// invalid_input error; nothing is dialled.
core::Result<std::string> easy_connect_string(const core::ConnectionRequest& request);

/// Opens and sets up one database session of the profile through `client`:
/// the connect string above, the profile's user and the request's password,
/// then the NLS set-up. Failures are mapped with the password masked; a
/// session whose set-up failed is closed. Blocking.
core::Result<std::unique_ptr<Connection>> open_connection(Client& client,
                                                          const core::ConnectionRequest& request);
/// The same with the process's client library, loaded on first use; without
/// one, the locator's unsupported error and its advice.
core::Result<std::unique_ptr<Connection>> open_connection(const core::ConnectionRequest& request);

/// The metadata set-up of a pooled session; a failure is dropped (the
/// session then only gives definitions in the server's default form).
void prepare_pooled_session(Connection& conn);

}  // namespace zv::engines::oracle

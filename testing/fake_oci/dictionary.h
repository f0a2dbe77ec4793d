#pragma once

// The data dictionary of the fake server: the ALL_, USER_ and DBA_ views the
// engine's catalog reads, as SQLite views over the session's own catalog
// (sqlite_schema and the table, index and foreign key pragmas), joined with
// rows the fixture adds for what SQLite has no notion of (other schemas,
// comments, sequences, functions, procedures, materialized views,
// Oracle-maintained users, segment sizes), and DBMS_METADATA.GET_DDL.

#include <sqlite3.h>

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fake_oci {

/// Creates the dictionary views in the session's temporary schema. `user` is
/// the session's user (the owner of every table in the database file);
/// `settings` is the session's own map, read later for the metadata
/// transforms, and must outlive `db`.
void install_dictionary(sqlite3* db, const nlohmann::json& fixture, const std::string& user,
                        const std::map<std::string, std::string>* settings);

/// The statement with the dictionary's package calls in SQLite's form.
std::string dictionary_sql(std::string_view sql);

/// Keeps the metadata transforms of a DBMS_METADATA.SET_TRANSFORM_PARAM block
/// in `settings` ("TRANSFORM SQLTERMINATOR" = "TRUE", ...).
void note_transforms(std::map<std::string, std::string>& settings, std::string_view block);

}  // namespace fake_oci

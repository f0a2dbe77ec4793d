#pragma once

// Definition texts of tables, views and routines: BigQuery's own from the
// dataset's INFORMATION_SCHEMA, else put together from the REST resource.

#include <string>
#include <string_view>

#include "core/adapter.h"
#include "core/json/json.h"
#include "core/result.h"
#include "engines/bigquery/client.h"

namespace zv::engines::bigquery {

/// `project`.`dataset`.INFORMATION_SCHEMA.{view}, each id through the dialect.
std::string information_schema_view(std::string_view project, std::string_view dataset,
                                    std::string_view view);

/// The CREATE TABLE statement of a table resource. Never fails.
std::string create_table_text(const core::ObjectRef& object, const core::json::Value& resource);
/// The CREATE VIEW / MATERIALIZED VIEW of a resource, by `object`'s kind.
std::string create_view_text(const core::ObjectRef& object, const core::json::Value& resource);
/// The CREATE FUNCTION / PROCEDURE of a routine resource, by `object`'s kind.
std::string create_routine_text(const core::ObjectRef& object, const core::json::Value& resource);

/// The definition of `object`, ending with a line feed. Blocking.
core::Result<std::string> definition_of(RestClient& client, const core::ObjectRef& object);

}  // namespace zv::engines::bigquery

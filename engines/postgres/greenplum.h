#pragma once

// Greenplum's storage clauses of a table (access method, storage options,
// distribution and partitions), which its CREATE TABLE text carries between
// the closing parenthesis and the semicolon.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "engines/postgres/catalog.h"

namespace zv::engines::postgres {

/// The clause query; servers before 10 have no access methods and keep
/// partitions in pg_partition.
std::string greenplum_clauses_sql(bool pre_v10);
/// The lines of a clause row (access method, options, distribution,
/// partitions): USING unless heap, WITH unless empty, then the server's own
/// distribution and partition texts unless blank.
std::vector<std::string> greenplum_clause_lines(const CatalogRow& row);
/// The clause lines of the table `oid`.
core::Result<std::vector<std::string>> greenplum_table_clauses(CatalogContext& ctx, std::uint32_t oid, bool pre_v10);
/// The table's definition with its clauses put in.
core::Result<std::string> greenplum_table_definition(CatalogContext& ctx, const core::ObjectRef& object,
                                                     bool pre_v10);

}  // namespace zv::engines::postgres

# zv-engines: the adapter registry over the engine libraries defined above.
# Included from engines/CMakeLists.txt after every engine's add_subdirectory.
zv_add_library(zv-engines SRCS ${CMAKE_CURRENT_LIST_DIR}/registry.cpp DEPS zv-core fmt::fmt)

# Links the library zv-<name> into the registry when it was configured, and
# defines ZV_HAVE_<define> for registry.cpp.
function(zv_register_engine name define)
  if(TARGET zv-${name})
    target_link_libraries(zv-engines PUBLIC zv-${name})
    target_compile_definitions(zv-engines PRIVATE ZV_HAVE_${define}=1)
  endif()
endfunction()

zv_register_engine(postgres POSTGRES)
zv_register_engine(sqlite SQLITE)
zv_register_engine(mysql MYSQL)
zv_register_engine(mongodb MONGODB)
zv_register_engine(duckdb DUCKDB)
zv_register_engine(redis REDIS)
zv_register_engine(sqlserver SQLSERVER)
zv_register_engine(dynamodb DYNAMODB)
zv_register_engine(vertica VERTICA)
zv_register_engine(bigquery BIGQUERY)
zv_register_engine(clickhouse CLICKHOUSE)
zv_register_engine(neo4j NEO4J)
zv_register_engine(elasticsearch ELASTICSEARCH)
zv_register_engine(cassandra CASSANDRA)
zv_register_engine(sqlite-http SQLITE_HTTP)
zv_register_engine(snowflake SNOWFLAKE)
zv_register_engine(oracle ORACLE)

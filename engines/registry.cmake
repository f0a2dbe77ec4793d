# zv-engines: the adapter registry over the engine libraries defined above.
# Included from engines/CMakeLists.txt after every engine's add_subdirectory.
zv_add_library(zv-engines SRCS ${CMAKE_CURRENT_LIST_DIR}/registry.cpp DEPS zv-core fmt::fmt)
if(TARGET zv-postgres)
  target_link_libraries(zv-engines PUBLIC zv-postgres)
  target_compile_definitions(zv-engines PRIVATE ZV_HAVE_POSTGRES=1)
endif()
if(TARGET zv-sqlite)
  target_link_libraries(zv-engines PUBLIC zv-sqlite)
  target_compile_definitions(zv-engines PRIVATE ZV_HAVE_SQLITE=1)
endif()

# The project's target wrappers: one place for the standard, warnings and sanitizers.

set(ZV_WARNINGS -Wall -Wextra -Wpedantic -Wimplicit-fallthrough)
# clang sees a string_view (or span) bound to a temporary that dies at the end
# of its line, which is never meant; g++ 12 has no such warning.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZV_WARNINGS -Werror=dangling -Werror=dangling-gsl)
endif()

function(zv_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZV_WARNINGS})
  if(ZV_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZV_CLANG_EXPECTED_FIX)
    target_compile_options(${target} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endfunction()

# zv_add_library(NAME SRCS a.cpp b.cpp DEPS lib1 lib2 [PRIVATE_DEPS ...])
function(zv_add_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zv_target_defaults(${name})
endfunction()

# zv_add_test(NAME SRCS a_test.cpp DEPS lib [LABEL unit|peer])
# Tests are discovered per case so that ctest reports each one.
function(zv_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SRCS;DEPS" ${ARGN})
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if((ZV_TEST_LABELS AND NOT ARG_LABEL IN_LIST ZV_TEST_LABELS) OR
     (ZV_TEST_TARGETS AND NOT name IN_LIST ZV_TEST_TARGETS))
    # Still a target, for the calls that follow, but neither built nor run.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SRCS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv-testing GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zv-testing GTest::gmock GTest::gtest_main)
  zv_target_defaults(${name})
  # Test data is found from the source root, given at run time: __FILE__ can be
  # relative under ccache, and a compiled-in path could come from another tree's cache.
  # A case that hangs ends at 10 minutes, not ctest's 25: the slowest pass in
  # well under one on a loaded machine.
  gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} ENVIRONMENT "ZV_SOURCE_ROOT=${PROJECT_SOURCE_DIR}"
                       TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endfunction()

# zv_add_bench(NAME SRCS a_bench.cpp DEPS lib)
function(zv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  zv_target_defaults(${name})
endfunction()

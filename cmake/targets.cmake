# Helpers that give every library and test of the worker the same shape.

# Include roots: `src` for the worker's own modules, the project root for the
# schema helpers under proto/, and the generated schema code.
set(COLLECTOR_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})

# The general modules under src/module/ build against an include root that
# holds only them (a link "module" to src/module in the build tree), so that
# an include of the worker's own code ("app/...") fails to build there: the
# modules stand on their own, and the worker's code uses them, never the
# other way round.
set(COLLECTOR_MODULE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src/module)
set(COLLECTOR_MODULE_INCLUDE_DIR ${PROJECT_BINARY_DIR}/module-include)
file(MAKE_DIRECTORY ${COLLECTOR_MODULE_INCLUDE_DIR})
file(CREATE_LINK ${COLLECTOR_MODULE_SOURCE_DIR} ${COLLECTOR_MODULE_INCLUDE_DIR}/module SYMBOLIC)

# Code that is not the worker's own (tests, fakes, benches, generated schema
# code) carries line tables only instead of full debug information: enough
# for a backtrace or a sanitizer's report, and it takes about a quarter off
# each compile and most of each link. The worker's hand-written code keeps
# the build type's full debug information.
set(COLLECTOR_LINE_TABLES_ONLY $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
# The test binaries' own sources (not the worker's code they link, nor the
# fakes they talk to) are optimized only lightly: they are test logic whose
# speed nobody measures, and -Og with line tables compiles in under half the
# time of -O2 -g.
set(COLLECTOR_TEST_CODE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Og> ${COLLECTOR_LINE_TABLES_ONLY})

# collector_library(NAME SOURCES ... [DEPS ...])
function(collector_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  cmake_path(IS_PREFIX COLLECTOR_MODULE_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE is_module)
  if(is_module)
    target_include_directories(${name} PUBLIC ${COLLECTOR_MODULE_INCLUDE_DIR})
  else()
    target_include_directories(${name} PUBLIC ${COLLECTOR_INCLUDE_DIRS})
  endif()
  target_compile_options(${name} PRIVATE ${COLLECTOR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# Test binaries are linked with gold where the toolchain has it: each links
# the whole schema archive, and gold does that in under half the time of
# the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold COLLECTOR_HAS_GOLD)
set(COLLECTOR_TEST_LINK_OPTIONS)
if(COLLECTOR_HAS_GOLD)
  set(COLLECTOR_TEST_LINK_OPTIONS -fuse-ld=gold)
endif()

# Off: every test source is compiled on its own (quicker rebuilds after an
# edit of one test source, slower clean builds).
option(COLLECTOR_UNITY_TESTS "Compile the sources of each test binary together" ON)

# collector_test(NAME SOURCES ... [DEPS ...] [RESOURCE_LOCK lock] [TIMEOUT s] [OWN_MAIN])
# Builds one GoogleTest binary and registers each of its cases with CTest.
# OWN_MAIN: the sources bring their own main() instead of gtest_main.
function(collector_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  # openssl_at_exit (tests/support): the process leaves OpenSSL set up as it
  # ends, so that a TLS connection gRPC is still making does not crash it.
  # One object, compiled once, linked into every test binary.
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:openssl_at_exit>)
  target_include_directories(${name} PRIVATE ${COLLECTOR_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${COLLECTOR_WARNINGS} ${COLLECTOR_TEST_CODE_OPTIONS})
  target_link_options(${name} PRIVATE ${COLLECTOR_TEST_LINK_OPTIONS})
  # The sources of one test binary share most of their headers (gRPC,
  # protobuf, GoogleTest, JSON, the fakes), which cost most of each compile:
  # they are compiled as one unit, up to 8 sources to a unit. A source whose
  # file-local names clash with another's is marked SKIP_UNITY_BUILD_INCLUSION
  # beside its test.
  list(LENGTH ARG_SOURCES source_count)
  if(COLLECTOR_UNITY_TESTS AND source_count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest Threads::Threads OpenSSL::Crypto)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads OpenSSL::Crypto)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT "COLLECTOR_BINARY_DIR=${PROJECT_BINARY_DIR};COLLECTOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

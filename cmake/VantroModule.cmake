# Precompiled headers (the sanitizer trees; the release tree builds without,
# so that it still proves every file includes what it uses). The standard
# library, Boost.Asio and, in tests, GoogleTest are most of what a file of
# ours costs to compile; each set is compiled once and shared.
set(VANTRO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <list> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/steady_timer.hpp>)

# Libraries share the PCH of vantro_base; test code that of vantro_testcommon.
#
# Test code of the sanitizer trees is compiled without optimisation: the code
# under test lives in the libraries, which keep theirs, and optimising the
# tests' own GoogleTest and Asio instantiations took most of the build's time
# while saving the runs little.
#
# Test code of the sanitizer trees is also compiled in batches of files, one
# compile each (unity build): what the headers instantiate beyond the
# precompiled header is then compiled once per batch instead of once per
# file. The release and bench trees compile file by file, which proves each
# file includes what it uses. Measured on the asan tree's test code: about
# 1,160 processor-seconds file by file, 460 in batches of 8, 450 of 16, 410
# of 32; 16 keeps the recompile after an edit to one test file short.
# Names private to a file must so be unique within its program.
#
# Libraries of the sanitizer trees compile in smaller batches (their files
# are heavier and an edit to one recompiles its batch): about 1,050
# processor-seconds file by file, 570 in batches of 8. Files whose code must
# be compiled apart (Asio's compiled part, the AVX2 paths whose pragmas
# cover only what the file itself includes) set SKIP_UNITY_BUILD_INCLUSION.
set(VANTRO_UNITY_BATCH 16 CACHE STRING "Files per compile of test code in the sanitizer trees (0: file by file)")
set(VANTRO_LIB_UNITY_BATCH 8 CACHE STRING "Files per compile of library code in the sanitizer trees (0: file by file)")
function(vantro_use_pch target family)
  if(CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
    if(family STREQUAL "test")
      target_compile_options(${target} PRIVATE -O0)
      set(batch ${VANTRO_UNITY_BATCH})
    else()
      set(batch ${VANTRO_LIB_UNITY_BATCH})
    endif()
    if(batch GREATER 0)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
  endif()
  if(NOT VANTRO_PCH)
    return()
  endif()
  if(family STREQUAL "lib")
    set(owner vantro_base)
    set(headers ${VANTRO_PCH_HEADERS})
  else()
    set(owner vantro_testcommon)
    set(headers ${VANTRO_PCH_HEADERS} <gtest/gtest.h>)
  endif()
  if(target STREQUAL owner)
    target_precompile_headers(${target} PRIVATE ${headers})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

# One static library per folder of the source tree. Sources are found by glob so
# that adding a file needs no edit here; CONFIGURE_DEPENDS picks up new files.
#
#   vantro_module(NAME base DEPS ... [EXCLUDE file...] [SOURCES file...])
# SOURCES names the files of a library that shares its folder with another.
function(vantro_module)
  cmake_parse_arguments(M "" "NAME;DIR" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(M_SOURCES)
    list(TRANSFORM M_SOURCES PREPEND ${M_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.c)
  endif()
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${M_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    # A folder whose code has not been written yet still gives its dependents a target.
    add_library(vantro_${M_NAME} INTERFACE)
    target_include_directories(vantro_${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(vantro_${M_NAME} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(vantro_${M_NAME} STATIC ${srcs})
  target_include_directories(vantro_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vantro_${M_NAME} PUBLIC ${M_DEPS})
  if(VANTRO_FUZZ_COVERAGE)
    target_compile_options(vantro_${M_NAME} PRIVATE ${VANTRO_FUZZ_COVERAGE})
  endif()
  vantro_use_pch(vantro_${M_NAME} lib)
endfunction()

# Helpers of a test folder that programs of other folders use too: compiled
# once, into a library of the folder, which its own program links instead of
# compiling them (call this before vantro_tests). Consumers get the folder on
# their include path.
#   vantro_test_helpers(NAME testtunnel SOURCES BuildTestHelpers.cpp ... LIBS ...)
function(vantro_test_helpers)
  cmake_parse_arguments(H "" "NAME" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM H_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(vantro_${H_NAME} STATIC ${H_SOURCES})
  target_link_libraries(vantro_${H_NAME} PUBLIC ${H_LIBS} vantro_testcommon GTest::gtest)
  target_include_directories(vantro_${H_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(vantro_${H_NAME} PRIVATE
    VANTRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vantro_use_pch(vantro_${H_NAME} test)
  set_property(DIRECTORY APPEND PROPERTY VANTRO_HELPER_SOURCES ${H_SOURCES})
endfunction()

# One test program per source folder: every tests/<folder>/*.cpp but the
# helpers of the folder's library (vantro_test_helpers).
#   vantro_tests(NAME base LIBS vantro_base)
function(vantro_tests)
  cmake_parse_arguments(T "" "NAME" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_property(helpers DIRECTORY PROPERTY VANTRO_HELPER_SOURCES)
  if(helpers)
    list(REMOVE_ITEM srcs ${helpers})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${T_NAME} ${srcs})
  target_link_libraries(test_${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${T_NAME} PRIVATE
    VANTRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTRO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  vantro_use_pch(test_${T_NAME} test)
  vantro_add_test_groups(test_${T_NAME} "VANTRO_BIN=$<TARGET_FILE:vantro>")
endfunction()

# ctest entries for a test program, each a group of at most 8 tests of one
# suite (cmake/AddTestGroups.cmake), listed once the program is built.
set(VANTRO_ADD_TEST_GROUPS ${CMAKE_CURRENT_LIST_DIR}/AddTestGroups.cmake)
function(vantro_add_test_groups target environment)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}"
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TEST_ENVIRONMENT=${environment}"
      -D "GROUP_SIZE=8"
      -D "WAITING_SUITES=${VANTRO_WAITING_SUITES}"
      -D "TEST_WRAPPER=${PROJECT_SOURCE_DIR}/scripts/timed.sh"
      -D "CTEST_FILE=${tests_file}"
      -P "${VANTRO_ADD_TEST_GROUPS}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

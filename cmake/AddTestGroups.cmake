# Run after a test program is built: lists its tests and writes CTEST_FILE,
# one ctest entry per group of at most GROUP_SIZE tests of one suite.
#
# A process per test spent more of the run starting sanitizer programs than
# testing; groups keep that cost down while a slow suite still spreads over
# several entries, so that it neither holds up the end of a parallel run nor
# hides which of its parts failed.
#
#   cmake -D TEST_EXECUTABLE=... -D TEST_WORKING_DIR=... -D TEST_ENVIRONMENT=...
#         -D GROUP_SIZE=... -D CTEST_FILE=... [-D WAITING_SUITES=regex]
#         [-D TEST_WRAPPER=scripts/timed.sh] -P AddTestGroups.cmake
#
# Each entry asks for processor slots (see tests/CMakeLists.txt): a whole
# processor, or half of one for the suites matching WAITING_SUITES, which
# spend most of their time waiting on timers.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}")
endif()

set(script "")
set(suite "")
set(members "")
set(count 0)
set(part 0)

# Appends the entry of the tests gathered so far for the current suite.
macro(flush_group)
  if(count GREATER 0)
    math(EXPR part "${part} + 1")
    if(part EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}#${part}")
    endif()
    set(slots "cpu:2")
    if(NOT "${WAITING_SUITES}" STREQUAL "" AND suite MATCHES "${WAITING_SUITES}")
      set(slots "cpu:1")
    endif()
    # the wrapper records each entry's wall and processor time (timed.sh)
    set(wrapper "")
    if(TEST_WRAPPER)
      set(wrapper "[==[${TEST_WRAPPER}]==] --as [==[${name}]==] ")
    endif()
    string(APPEND script
      "add_test([==[${name}]==] ${wrapper}[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${members}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " ENVIRONMENT [==[${TEST_ENVIRONMENT}]==] RESOURCE_GROUPS [==[${slots}]==])\n")
    set(members "")
    set(count 0)
  endif()
endmacro()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # a value printed after "#" (a type or parameter) is no part of the name
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  +(.+)$")
    set(test "${CMAKE_MATCH_1}")
    if(test MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    if(count EQUAL GROUP_SIZE)
      flush_group()
    endif()
    if(count GREATER 0)
      string(APPEND members ":")
    endif()
    string(APPEND members "${suite}.${test}")
    math(EXPR count "${count} + 1")
  elseif(line MATCHES "^([^ ].*)\\.$")
    # flush_group matches expressions of its own, which reset CMAKE_MATCH_1
    set(next_suite "${CMAKE_MATCH_1}")
    flush_group()
    set(suite "${next_suite}")
    set(part 0)
  endif()
endforeach()
flush_group()

file(WRITE "${CTEST_FILE}" "${script}")

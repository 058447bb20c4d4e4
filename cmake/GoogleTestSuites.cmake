# Run by ctest when it starts (a test include file written by kvu_add_gtest(... PER_SUITE)):
# registers one test per GoogleTest suite of a binary, named PREFIX<suite>, that runs the suite's
# tests in one process. Listed fresh on every start, as gtest_discover_tests' PRE_TEST mode does.
# Expects KVU_SUITES_BINARY, KVU_SUITES_PREFIX, KVU_SUITES_ENV and KVU_SUITES_DIR.
if(NOT EXISTS "${KVU_SUITES_BINARY}")
  # Fails when run, as gtest_discover_tests' placeholder does.
  add_test("${KVU_SUITES_PREFIX}NOT_BUILT" "${KVU_SUITES_PREFIX}NOT_BUILT")
  return()
endif()
execute_process(COMMAND "${KVU_SUITES_BINARY}" --gtest_list_tests
                WORKING_DIRECTORY "${KVU_SUITES_DIR}"
                OUTPUT_VARIABLE _kvu_listing ERROR_VARIABLE _kvu_errors
                RESULT_VARIABLE _kvu_result TIMEOUT 120)
if(NOT _kvu_result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${KVU_SUITES_BINARY} failed (${_kvu_result}):\n"
                      "${_kvu_listing}\n${_kvu_errors}")
endif()
# Parameter values in the listing's comments may hold list separators or brackets.
string(REGEX REPLACE "[][;]" "," _kvu_listing "${_kvu_listing}")
string(REPLACE "\n" ";" _kvu_lines "${_kvu_listing}")

macro(_kvu_add_suite)
  if(_kvu_suite AND _kvu_runnable)
    add_test("${KVU_SUITES_PREFIX}${_kvu_suite}" "${KVU_SUITES_BINARY}"
             "--gtest_filter=${_kvu_suite}.*")
    set_tests_properties("${KVU_SUITES_PREFIX}${_kvu_suite}" PROPERTIES
                         WORKING_DIRECTORY "${KVU_SUITES_DIR}" ENVIRONMENT "${KVU_SUITES_ENV}")
  endif()
endmacro()

set(_kvu_suite "")
set(_kvu_runnable FALSE)
foreach(_kvu_line IN LISTS _kvu_lines)
  if(_kvu_line MATCHES "^([^ ]+)\\.( .*)?$")
    _kvu_add_suite()
    set(_kvu_suite "${CMAKE_MATCH_1}")
    set(_kvu_runnable FALSE)
  elseif(_kvu_line MATCHES "^  ([^ ]+)")
    # A suite of disabled tests only would run nothing.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT _kvu_suite MATCHES "(^|/)DISABLED_")
      set(_kvu_runnable TRUE)
    endif()
  endif()
endforeach()
_kvu_add_suite()

# GoogleTest built from Debian's source package with the project's flags, so that its std::string
# based interfaces use TensorFlow's ABI (the distribution's libgtest uses the other one).
set(_gtest_src "/usr/src/googletest")
if(NOT EXISTS "${_gtest_src}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${_gtest_src} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory("${_gtest_src}" "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL)
include(GoogleTest)

# The main of every test binary: runs the tests in a fresh temporary directory.
add_library(kvu_gtest_main STATIC "${CMAKE_SOURCE_DIR}/tests/gtest/temp_dir_main.cc")
target_link_libraries(kvu_gtest_main PUBLIC GTest::gtest)
if(KVU_SANITIZE)
  target_compile_definitions(kvu_gtest_main PRIVATE
    KVU_SANITIZER_SUPPRESSIONS_DIR="${CMAKE_SOURCE_DIR}/cmake/sanitizer")
endif()
# ThreadSanitizer builds: TensorFlow's mutex and its tensors' reference count made visible to the
# sanitizer in every test binary (an object library, so that the linker keeps definitions nothing
# in the binary calls).
set(_kvu_gtest_extra "")
if(KVU_SANITIZE STREQUAL "thread")
  add_library(kvu_tsan_tensorflow OBJECT
    "${CMAKE_SOURCE_DIR}/tests/gtest/tsan_tensorflow_mutex.cc"
    "${CMAKE_SOURCE_DIR}/tests/gtest/tsan_tensorflow_tensor.cc")
  target_link_libraries(kvu_tsan_tensorflow PUBLIC tf_headers ${CMAKE_DL_LIBS})
  set(_kvu_gtest_extra kvu_tsan_tensorflow)
endif()

# kvu_add_gtest(NAME [PER_SUITE] SOURCES... LIBS ...): a GoogleTest executable registered with
# ctest, one ctest test per GoogleTest test, or with PER_SUITE one per suite: binaries that load
# TensorFlow's Python extension library spend about 0.2 s of CPU starting, several times what most
# of their tests take. A test that needs a process of its own gets a suite of its own.
function(kvu_add_gtest name)
  cmake_parse_arguments(ARG "PER_SUITE" "" "SOURCES;LIBS;ENV" ${ARGN})
  # The binary's own settings, set again after its main drops inherited switches.
  set(settings "")
  foreach(setting IN LISTS ARG_ENV)
    string(REPLACE "\\" "\\\\" setting "${setting}")
    string(REPLACE "\"" "\\\"" setting "${setting}")
    string(APPEND settings "\"${setting}\", ")
  endforeach()
  set(settings_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_own_settings.cc")
  file(CONFIGURE OUTPUT "${settings_file}"
       CONTENT "extern const char* const kKvuTestOwnSettings[] = {${settings}nullptr};\n" @ONLY)
  add_executable(${name} ${ARG_SOURCES} "${settings_file}")
  set_source_files_properties("${settings_file}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  # Line tables and function names only (-g1): a backtrace still gives file and line, and the
  # units compile about a quarter faster. Sanitizer builds keep all of it for their reports.
  if(NOT KVU_SANITIZE)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock kvu_gtest_main
                        ${_kvu_gtest_extra})
  # ENVIRONMENT takes a list; keep its separators through the property call.
  string(REPLACE ";" "\\;" env "${ARG_ENV}")
  if(ARG_PER_SUITE)
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(KVU_SUITES_BINARY [==[$<TARGET_FILE:${name}>]==])
set(KVU_SUITES_PREFIX [==[${name}.]==])
set(KVU_SUITES_ENV [==[${env}]==])
set(KVU_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/GoogleTestSuites.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}."
                         PROPERTIES ENVIRONMENT "${env}")
  endif()
endfunction()

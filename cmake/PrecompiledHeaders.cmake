# Precompiled TensorFlow, Eigen, Abseil and protobuf headers for the plug-in's layers and tests.
#
# Nearly every unit of the plug-in includes TensorFlow's framework headers, whose parsing was
# about half of each unit's compile time. They are precompiled twice, once per kind of object:
#   kvu_pch_tensorflow        for the layer libraries (-fPIC);
#   kvu_pch_tensorflow_tests  for the test executables (-fPIE, which GCC will not mix with a
#                             -fPIC header), with GoogleTest's headers too.
# Every user takes the header by REUSE_FROM, so each is compiled once per build. Only outside
# headers go in: a header of the plug-in here would let a layer see a higher one unnoticed.
# GCC ignores a precompiled header built with other settings (warning -Winvalid-pch) and reads
# the headers as text instead, so a mismatch costs time, never correctness.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them (to check that every unit includes
# what it uses).
set(KVU_PCH_TENSORFLOW_HEADERS
  <tensorflow/core/framework/op_kernel.h>
  <tensorflow/core/framework/op.h>
  <tensorflow/core/framework/node_def_util.h>
  <tensorflow/core/framework/function.h>
  <tensorflow/core/framework/resource_mgr.h>
  <tensorflow/core/framework/resource_var.h>
  <tensorflow/core/framework/shape_inference.h>
  <tensorflow/core/framework/common_shape_fns.h>
  <tensorflow/core/graph/graph.h>
  <tensorflow/core/graph/node_builder.h>
  <tensorflow/core/graph/algorithm.h>
  <tensorflow/core/common_runtime/device.h>
  <tensorflow/core/common_runtime/optimization_registry.h>
  <tensorflow/core/platform/env.h>
  <absl/strings/str_cat.h>
  <absl/strings/str_format.h>
  <absl/strings/str_join.h>
  <absl/strings/match.h>
  <absl/container/flat_hash_map.h>
  <absl/container/flat_hash_set.h>
  <absl/container/inlined_vector.h>
  <absl/types/optional.h>
  <absl/types/variant.h>)

set(_kvu_pch_anchor "${CMAKE_BINARY_DIR}/generated/kvu_pch_anchor.cc")
file(CONFIGURE OUTPUT "${_kvu_pch_anchor}"
     CONTENT "// Compiled only to carry the precompiled header of its target.\n")

add_library(kvu_pch_tensorflow OBJECT "${_kvu_pch_anchor}")
target_link_libraries(kvu_pch_tensorflow PRIVATE tf_headers)
target_precompile_headers(kvu_pch_tensorflow PRIVATE ${KVU_PCH_TENSORFLOW_HEADERS})

add_library(kvu_pch_tensorflow_tests OBJECT "${_kvu_pch_anchor}")
# Compiled as the executables are.
set_target_properties(kvu_pch_tensorflow_tests PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(kvu_pch_tensorflow_tests PRIVATE
  $<$<BOOL:${CMAKE_POSITION_INDEPENDENT_CODE}>:${CMAKE_CXX_COMPILE_OPTIONS_PIE}>)
# Without debug information, as the layer test binaries that use it are compiled (GCC uses a
# header without it only in units without it).
if(NOT KVU_SANITIZE)
  target_compile_options(kvu_pch_tensorflow_tests PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
endif()
target_link_libraries(kvu_pch_tensorflow_tests PRIVATE tf_headers GTest::gtest)
target_precompile_headers(kvu_pch_tensorflow_tests PRIVATE
  ${KVU_PCH_TENSORFLOW_HEADERS} <gtest/gtest.h>)

# kvu_use_tensorflow_pch(TARGET): TARGET's units start from the precompiled headers of its kind.
function(kvu_use_tensorflow_pch target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM kvu_pch_tensorflow_tests)
  else()
    target_precompile_headers(${target} REUSE_FROM kvu_pch_tensorflow)
  endif()
endfunction()

// The output shape of a "StridedSlice" for a concrete input shape, without a TensorFlow tensor
// or op context: the dynamic-shape compiler evaluates it for every call of a bucket recipe.
//
//   auto sparse = CalculateSparseSpec(begin.size(), begin_mask, end_mask, ellipsis_mask,
//                                     new_axis_mask, shrink_axis_mask);        // once per node
//   tensorflow::Status status;
//   auto dense = CalculateDenseSpec(begin, end, strides, input_rank, sparse, &status);
//   shape_t out;                                                               // rank 0
//   CalculateOutputShape(input_shape, dense, out, &status);
//
// The rules are TensorFlow's own validation of the op (ellipsis and new-axis bookkeeping, dense
// spec, canonical begin/end, final shape), on 32-bit spec values and runtime shapes (innermost
// first). What it does not check: several ellipses, zero strides, the stride of a shrunk
// dimension; callers pass specs that TensorFlow accepted for the same input rank. Begin and end
// vectors that are empty count as absent; a dimension that is then neither shrunk nor masked at
// both ends gets size 0 (TensorFlow leaves it undetermined).
//
// The two failures it detects (a spec entry beyond the input rank, a shrunk index outside its
// dimension) are written to `status` when one is given; the result is then not to be used.
//
// Thread-safety: pure functions.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_STRIDED_SLICE_SHAPE_HELPER_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_STRIDED_SLICE_SHAPE_HELPER_H_

#include <cstdint>
#include <ostream>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/util/graph_printers.h"  // node and edge printers, for its users
#include "tensorflow/core/platform/status.h"

namespace tensorflow {
class Edge;
class Node;
}  // namespace tensorflow

namespace tensorflow_kvu {
namespace strided_slice_shape_helper {

// The slice as the op writes it (its sparse form): one entry per begin/end/strides value (plus
// an implicit trailing ellipsis when the op has none).
struct StridedSliceSparseSpec {
  int64_t dims = 0;
  int32_t num_add_axis_after_ellipsis = 0;
  int32_t begin_mask = 0;
  int32_t end_mask = 0;
  int32_t ellipsis_mask = 0;
  int32_t new_axis_mask = 0;
  int32_t shrink_axis_mask = 0;
};

// The slice expanded to one entry per input dimension (its dense form).
struct StridedSliceDenseSpec {
  int64_t dims = 0;
  int32_t begin_mask = 0;
  int32_t end_mask = 0;
  bool begin_valid = true;
  bool end_valid = true;
  absl::InlinedVector<int64_t, 4> begin;
  absl::InlinedVector<int64_t, 4> end;
  absl::InlinedVector<int64_t, 4> strides;
  // Per output dimension: the dense dimension it shows, kNewAxis or kShrinkAxis.
  absl::InlinedVector<int32_t, 4> final_shape_gather_indices;
  // Per output dimension: the sparse entry it comes from, -1 when none.
  absl::InlinedVector<int32_t, 4> final_shape_gather_indices_sparse;
  // Per dense dimension: the sparse entry it comes from.
  absl::InlinedVector<int32_t, 4> input_shape_gather_indices_sparse;
  int32_t shrink_axis_mask = 0;

  static constexpr int32_t kShrinkAxis = -1;
  static constexpr int32_t kNewAxis = -2;
};

StridedSliceSparseSpec CalculateSparseSpec(int64_t sparse_rank, int32_t begin_mask,
                                           int32_t end_mask, int32_t ellipsis_mask,
                                           int32_t new_axis_mask, int32_t shrink_axis_mask);

// begin, end and strides in TensorFlow order, one value per sparse entry (strides for every
// entry that is neither the ellipsis nor a new axis).
StridedSliceDenseSpec CalculateDenseSpec(const std::vector<int32_t>& begin,
                                         const std::vector<int32_t>& end,
                                         const std::vector<int32_t>& strides, uint64_t dense_rank,
                                         const StridedSliceSparseSpec& sparse,
                                         tensorflow::Status* status = nullptr);

// Adds the output's dimensions to `output` (passed with rank 0). `input` has the dense rank.
void CalculateOutputShape(const corvane_helpers::tensor::shape_t& input,
                          const StridedSliceDenseSpec& dense,
                          corvane_helpers::tensor::shape_t& output,
                          tensorflow::Status* status = nullptr);

}  // namespace strided_slice_shape_helper

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_STRIDED_SLICE_SHAPE_HELPER_H_

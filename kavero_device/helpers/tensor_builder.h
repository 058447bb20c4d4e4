// Runtime tensors from TensorFlow tensors: the data-type table, the shape convention and the
// tensor descriptions every device kernel fills before it adds a node.
//
//   corvane_helpers::tensor_builder_base desc = TensorBuilderFromTf(t.shape(), t.dtype());
//   auto created = CreateTensorFromTf(ctx, t, /*output_index=*/0, /*persistent=*/true);
//   if (!created.ok()) ... created.error().message, created.error().status ...
//
// Conventions. A runtime shape lists its dimensions innermost first (TensorFlow dimension
// n-1-j is runtime dimension j); a TensorFlow scalar becomes the one-dimensional shape [1];
// shapes of more than kMaxTfRank dimensions have no runtime form. A TensorFlow type without a
// runtime type maps to 0. Conversion failures are recorded in the description and reported by
// the build context's create_tensor (status 18), so a kernel learns of them in one place.
//
// Thread-safety: pure functions, except CreateTensorFromTf, which appends to the context's
// tensor store (see graph_build_context).
#ifndef KAVERO_DEVICE_HELPERS_TENSOR_BUILDER_H_
#define KAVERO_DEVICE_HELPERS_TENSOR_BUILDER_H_

#include <stdint.h>

#include <functional>
#include <utility>

#include "absl/types/optional.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {

// The highest TensorFlow rank that has a runtime shape.
constexpr int kMaxTfRank = 8;

// The runtime data type (a crvDataType value) of a TensorFlow type; 0 when it has none.
uint32_t TfToCorvaneDataType(tensorflow::DataType type);

// Sets `desc`'s shape (min = max) to the runtime form of `shape`. A shape above kMaxTfRank
// logs at ERROR and records a shape error in `desc`, leaving its shape unchanged.
void TensorShapeToDynamicShape(corvane_helpers::tensor_builder_base& desc,
                               const tensorflow::TensorShape& shape);

// A description of `shape` and `type`: the table's data type (0, without an error, when the
// type has none), a fresh name, every other field at its default.
corvane_helpers::tensor_builder_base TensorBuilderFromTf(const tensorflow::TensorShape& shape,
                                                         tensorflow::DataType type);

// As TensorBuilderFromTf, but a type without a runtime type is logged at ERROR and recorded as
// the description's data-type error (create_tensor then fails with the type's name).
corvane_helpers::tensor_builder_base CheckedTensorBuilderFromTf(
    const tensorflow::TensorShape& shape, tensorflow::DataType type);

// Creates and stores in `ctx` the runtime tensor of `t`: checked description of its shape and
// type, `persistent` as given, bound as kernel output `output_index` unless that is -1.
corvane_helpers::corvane_error_v<std::reference_wrapper<corvane_helpers::tensor>>
CreateTensorFromTf(corvane_helpers::graph_builder::graph_build_context& ctx,
                   const tensorflow::Tensor& t, int output_index, bool persistent);

// The runtime tensor of a kernel's output 0, made from the allocated TensorFlow output `t`:
// checked description of its shape and type, `external` as its persistent flag, bound to (and
// named after) output 0. Empty when created; otherwise the build context's error.
absl::optional<corvane_helpers::corvane_error> CreateOutputTensorFromTf(
    corvane_helpers::graph_builder::graph_build_context& ctx, const tensorflow::Tensor& t,
    bool external);

// As CreateTensorFromTf, with the runtime shape raised to at least `min_rank` dimensions by new
// outermost dimensions of size 1 (a TensorFlow [3, 4] with min_rank 4 becomes [1, 1, 3, 4]);
// a higher rank is kept. Bound as kernel output `output_index` unless that is -1. Empty when
// created; otherwise the build context's error. REQUIRES: min_rank <= 25.
absl::optional<corvane_helpers::corvane_error> AddTfTensorToContextWithRank(
    corvane_helpers::graph_builder::graph_build_context& ctx, const tensorflow::Tensor& t,
    int output_index, unsigned min_rank, bool persistent);

// Lowers the rank of two shapes that broadcast against each other, for kernels that handle
// fewer dimensions than the shapes have: pads the shorter one with leading 1s, then merges
// neighbouring dimensions (outermost pairs first) while both shapes agree on the pair, or one
// shape has 1 in both places, until the rank is `required_dims` or nothing more merges.
// Returns (adjusted b, adjusted a). REQUIRES: required_dims > 0.
std::pair<tensorflow::TensorShape, tensorflow::TensorShape> ReduceBroadcastShapesRank(
    const tensorflow::TensorShape& a, const tensorflow::TensorShape& b, int required_dims);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_TENSOR_BUILDER_H_

// TensorFlow axes to the accelerator's parameter records, and output shapes of gather and
// batched matmul.
//
// TensorFlow numbers dimensions outermost first and counts negative axes from the end; the
// accelerator's kernels number them innermost first: runtime dimension = rank - 1 - axis.
//
//   MakeTransposeParamsResult t = MakeTransposeParams(shape, {{0, -1}});  // first axis to last
//   graph.add_node(..., ctx.StoreParams(t.params), sizeof(t.params), "transpose", ...);
//
// Everything here is a pure function. Axes and indices are trusted (callers validate them);
// only what would write outside a parameter record (a transpose of rank above 5, a slice axis
// outside the shape) ends the process instead of corrupting memory.
#ifndef KAVERO_DEVICE_KERNELS_KVU_AXIS_HELPERS_H_
#define KAVERO_DEVICE_KERNELS_KVU_AXIS_HELPERS_H_

#include <stdint.h>

#include "absl/container/inlined_vector.h"
#include "absl/types/optional.h"
#include "corvane/node_params.h"
#include "tensorflow/core/framework/tensor_shape.h"

// The reduction and cumulative-product records (ns_Reduction::Params, ns_CumProdKernel::Params)
// come from corvane/node_params.h.

namespace tensorflow_kvu {

// Move TensorFlow axis `from` to position `to` (both may be negative).
struct MoveAxis {
  int32_t from;
  int32_t to;
};

// Keep indices first..last (inclusive) of TensorFlow axis `axis`; all three may be negative,
// the indices counting from the end of that dimension.
struct SliceAxis {
  int32_t axis;
  int32_t first;
  int32_t last;
};

// A cumulative product along TensorFlow axis `axis` (not negative).
struct CumprodParams {
  int32_t axis;
  int32_t exclusive;
  int32_t reverse;
};

struct MakeTransposeParamsResult {
  crvTransposeParams params;
  tensorflow::TensorShape shape;  // the output shape
};

struct MakeSliceParamsResult {
  crvSliceParamsNDims params;
  tensorflow::TensorShape shape;  // the output shape
};

struct MakeReduceParamsResult {
  ns_Reduction::Params params;
  tensorflow::TensorShape shape;  // the output shape: the reduced dimension kept as 1
};

// `index` + `size` when index is negative, else index. No range check.
int decode_pos_or_neg_index(int index, int size);

ns_CumProdKernel::Params MakeCumprodParams(const tensorflow::TensorShape& shape,
                                           const CumprodParams& p);

MakeReduceParamsResult MakeReduceParams(const tensorflow::TensorShape& shape, int axis);

// Moves dimension `from` of `shape` to position `to` (counted after its removal).
void MoveAxisInData(tensorflow::TensorShape& shape, int from, int to);

// Applies one move to `result` (shape and permutation). Axes are decoded against `shape`,
// the input shape.
void CalcTransposeParam(const tensorflow::TensorShape& shape, const MoveAxis& move,
                        MakeTransposeParamsResult& result);

// The transpose that applies `moves` in order to a tensor of `shape` (rank at most 5).
MakeTransposeParamsResult MakeTransposeParams(const tensorflow::TensorShape& shape,
                                              const absl::InlinedVector<MoveAxis, 5>& moves);

// Writes the slice of one axis into `result`; returns the axis's bit.
uint32_t CalcSliceParam(const tensorflow::TensorShape& shape, const SliceAxis& axis,
                        MakeSliceParamsResult& result);

// The slice of `shape` that keeps the given ranges; axes not listed are kept whole.
MakeSliceParamsResult MakeSliceParams(const tensorflow::TensorShape& shape,
                                      const absl::InlinedVector<SliceAxis, 5>& axes);

}  // namespace tensorflow_kvu

namespace calc_output_shape {

struct GatherOutShapes {
  tensorflow::TensorShape device_shape;  // a scalar index keeps a dimension of size 1
  tensorflow::TensorShape tf_shape;      // TensorFlow's gather output shape
  bool indices_are_scalar;
};

// TensorFlow's gather output shape for `params`, `indices`, `axis` (not negative) and
// `batch_dims` (negative: counted from the indices' rank).
GatherOutShapes GatherOutShape(const tensorflow::TensorShape& params,
                               const tensorflow::TensorShape& indices, int axis, int batch_dims);

// The output shape of a batched matmul, or empty when the batch dimensions don't broadcast
// (or an operand has rank below 2).
absl::optional<tensorflow::TensorShape> BatchMatmulOutShape(const tensorflow::TensorShape& x,
                                                            const tensorflow::TensorShape& y,
                                                            bool adj_x, bool adj_y);

}  // namespace calc_output_shape

#endif  // KAVERO_DEVICE_KERNELS_KVU_AXIS_HELPERS_H_

#include "kavero_device/kernels/kvu_axis_helpers.h"

#include <string.h>

#include <algorithm>

#include "kavero_device/helpers/kvu_assert.h"

namespace tensorflow_kvu {

int decode_pos_or_neg_index(int index, int size) { return index < 0 ? index + size : index; }

ns_CumProdKernel::Params MakeCumprodParams(const tensorflow::TensorShape& shape,
                                           const CumprodParams& p) {
  return ns_CumProdKernel::Params{shape.dims() - 1 - p.axis, p.exclusive, p.reverse};
}

MakeReduceParamsResult MakeReduceParams(const tensorflow::TensorShape& shape, int axis) {
  const int rank = shape.dims();
  const int a = decode_pos_or_neg_index(axis, rank);
  MakeReduceParamsResult result;
  result.shape = shape;
  result.shape.set_dim(a, 1);
  result.params.reductionDimension = rank - 1 - a;
  return result;
}

void MoveAxisInData(tensorflow::TensorShape& shape, int from, int to) {
  const int64_t size = shape.dim_size(from);
  shape.RemoveDim(from);
  shape.InsertDim(to, size);
}

void CalcTransposeParam(const tensorflow::TensorShape& shape, const MoveAxis& move,
                        MakeTransposeParamsResult& result) {
  const int rank = shape.dims();
  const int from = decode_pos_or_neg_index(move.from, rank);
  const int to = decode_pos_or_neg_index(move.to, rank);
  KVU_ASSERT(from >= 0 && from < rank && to >= 0 && to < rank);
  MoveAxisInData(result.shape, from, to);
  if (from == to) return;
  uint32_t* perm = result.params.permutation;
  const int i = rank - 1 - from;
  const int j = rank - 1 - to;
  const uint32_t t = perm[i];
  if (i < j) {
    for (int k = i; k < j; ++k) perm[k] = perm[k + 1];
  } else {
    for (int k = i; k > j; --k) perm[k] = perm[k - 1];
  }
  perm[j] = t;
}

MakeTransposeParamsResult MakeTransposeParams(const tensorflow::TensorShape& shape,
                                              const absl::InlinedVector<MoveAxis, 5>& moves) {
  const int rank = shape.dims();
  KVU_ASSERT(rank <= 5);
  MakeTransposeParamsResult result;
  memset(&result.params, 0, sizeof(result.params));
  result.shape = shape;
  result.params.tensorDim = static_cast<uint32_t>(rank);
  for (int k = 0; k < rank; ++k) result.params.permutation[k] = static_cast<uint32_t>(k);
  for (const MoveAxis& move : moves) CalcTransposeParam(shape, move, result);
  return result;
}

uint32_t CalcSliceParam(const tensorflow::TensorShape& shape, const SliceAxis& axis,
                        MakeSliceParamsResult& result) {
  const int rank = shape.dims();
  const int a = decode_pos_or_neg_index(axis.axis, rank);
  KVU_ASSERT(a >= 0 && a < rank && rank <= 25);
  const int n = static_cast<int>(shape.dim_size(a));
  const int first = decode_pos_or_neg_index(axis.first, n);
  const int last = decode_pos_or_neg_index(axis.last, n);
  const int d = rank - 1 - a;
  result.params.axes[d] = static_cast<uint32_t>(d);
  result.params.starts[d] = static_cast<uint32_t>(first);
  result.params.ends[d] = static_cast<uint32_t>(last + 1);
  result.params.steps[d] = 1;
  result.shape.set_dim(a, last + 1 - first);
  return 1u << a;
}

MakeSliceParamsResult MakeSliceParams(const tensorflow::TensorShape& shape,
                                      const absl::InlinedVector<SliceAxis, 5>& axes) {
  MakeSliceParamsResult result;
  memset(&result.params, 0, sizeof(result.params));
  result.shape = shape;
  uint32_t mask = 0;
  for (const SliceAxis& axis : axes) mask |= CalcSliceParam(shape, axis, result);
  for (int a = 0; a < shape.dims(); ++a) {
    if ((mask & (1u << a)) == 0) CalcSliceParam(shape, SliceAxis{a, 0, -1}, result);
  }
  return result;
}

}  // namespace tensorflow_kvu

namespace calc_output_shape {

GatherOutShapes GatherOutShape(const tensorflow::TensorShape& params,
                               const tensorflow::TensorShape& indices, int axis, int batch_dims) {
  const int b = batch_dims < 0 ? batch_dims + indices.dims() : batch_dims;
  GatherOutShapes out{tensorflow::TensorShape(), tensorflow::TensorShape(), false};
  for (int d = 0; d < axis; ++d) {
    out.device_shape.AddDim(params.dim_size(d));
    out.tf_shape.AddDim(params.dim_size(d));
  }
  if (indices.dims() == 0) {
    out.device_shape.AddDim(1);
    out.indices_are_scalar = true;
  } else {
    for (int d = std::max(b, 0); d < indices.dims(); ++d) {
      out.device_shape.AddDim(indices.dim_size(d));
      out.tf_shape.AddDim(indices.dim_size(d));
    }
  }
  for (int d = axis + 1; d < params.dims(); ++d) {
    out.device_shape.AddDim(params.dim_size(d));
    out.tf_shape.AddDim(params.dim_size(d));
  }
  return out;
}

absl::optional<tensorflow::TensorShape> BatchMatmulOutShape(const tensorflow::TensorShape& x,
                                                            const tensorflow::TensorShape& y,
                                                            bool adj_x, bool adj_y) {
  const int rx = x.dims();
  const int ry = y.dims();
  if (rx < 2 || ry < 2) return absl::nullopt;
  const int bx = rx - 2;
  const int by = ry - 2;
  const int batch_rank = std::max(bx, by);
  absl::InlinedVector<int64_t, 8> batch(batch_rank, 1);
  // Pair batch dimensions from the innermost one outwards (numpy broadcasting).
  for (int k = 0; k < batch_rank; ++k) {
    const int64_t dx = k < bx ? x.dim_size(bx - 1 - k) : 1;
    const int64_t dy = k < by ? y.dim_size(by - 1 - k) : 1;
    int64_t d;
    if (dx == dy || dy == 1) {
      d = dx;
    } else if (dx == 1) {
      d = dy;
    } else {
      return absl::nullopt;
    }
    batch[batch_rank - 1 - k] = d;
  }
  tensorflow::TensorShape out;
  for (int64_t d : batch) out.AddDim(d);
  out.AddDim(x.dim_size(adj_x ? rx - 1 : rx - 2));
  out.AddDim(y.dim_size(adj_y ? ry - 2 : ry - 1));
  return out;
}

}  // namespace calc_output_shape

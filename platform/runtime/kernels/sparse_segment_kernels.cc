// The sparse segment nodes. Rows are the outermost dimension (TensorFlow dimension 0); a row
// is everything inside it.
//   "sparse_segment_sum_fwd_": (data, indices, segment ids, SHAPE(out)) -> out;
//       out[ids[k]] += data[indices[k]].
//   "sparse_segment_sum_bwd_": form A (data, indices, segment ids) -> out, form B (grad,
//       indices, segment ids, SHAPE(out)) -> out; out[indices[k]] += in[ids[k]].
// Indices and ids are int32 or int64. Rows no entry names are zero. An entry whose index or id
// is out of range is skipped and counted. bfloat16 accumulates in float32 and rounds once.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "builtin_kernels.h"
#include "kernel_util.h"
#include "parallel_walk.h"

namespace kvusim {
namespace kernels {
namespace {

constexpr uint32_t kIndexTypes = crvDataTypeInt32 | crvDataTypeInt64;

uint64_t OuterDim(const Shape& s) { return s.rank == 0 ? 1 : s.dims[s.rank - 1]; }

uint64_t RowSize(const Shape& s) {
  uint64_t n = 1;
  for (uint32_t d = 0; d + 1 < s.rank; ++d) n *= s.dims[d];
  return n;
}

int64_t IndexAt(const TensorArg& t, uint64_t k) {
  return t.type == crvDataTypeInt64 ? t.As<const int64_t>()[k] : t.As<const int32_t>()[k];
}

// The forward reads rows by index and writes by id; the backward reads by id and writes by
// index.
Status CheckSparseSegment(const NodeCall& call) {
  const TensorArg& in = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  const TensorArg& ids = call.inputs[2];
  const TensorArg& out = call.outputs[0];
  Status s = RequireType(indices, kIndexTypes, "input", 1);
  if (s.ok()) s = RequireType(ids, kIndexTypes, "input", 2);
  if (!s.ok()) return s;
  if (out.type != in.type) {
    return MakeError(crvStatusUnsupportedShapeOrType, "output type " + TypeName(out.type) +
                                                          " differs from input " +
                                                          TypeName(in.type));
  }
  if (indices.NumElements() != ids.NumElements()) {
    return MakeError(crvStatusInvalidShape, "indices " + indices.shape.DebugString() +
                                                " and segment ids " + ids.shape.DebugString() +
                                                " differ in size");
  }
  if (in.shape.rank == 0 || out.shape.rank == 0 || RowSize(in.shape) != RowSize(out.shape)) {
    return MakeError(crvStatusInvalidShape, "rows of input " + in.shape.DebugString() +
                                                " and output " + out.shape.DebugString() +
                                                " differ");
  }
  return Status::Ok();
}

Status InferFromShapeInput(NodeCall& call) {
  if (call.inputs.size() > 3 && call.inputs[3].present) {
    call.outputs[0].shape = call.inputs[3].shape;
  }
  return Status::Ok();
}

Status ExecuteSparseSegment(NodeCall& call, bool forward) {
  Status s = CheckSparseSegment(call);
  if (!s.ok()) return s;
  const TensorArg& in = call.inputs[0];
  const TensorArg& read_by = call.inputs[forward ? 1 : 2];
  const TensorArg& write_by = call.inputs[forward ? 2 : 1];
  TensorArg& out = call.outputs[0];
  const uint64_t row = RowSize(in.shape);
  const uint64_t in_rows = OuterDim(in.shape), out_rows = OuterDim(out.shape);
  const uint64_t n = read_by.NumElements();
  return VisitType<kFloatTypes>(in.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = in.As<const T>();
    T* y = out.As<T>();
    const uint64_t total = out_rows * row;
    // float32 sums straight into the output; bfloat16 in a float32 copy, rounded once.
    std::vector<float> scratch(std::is_same<T, float>::value ? 0 : total);
    float* acc = scratch.empty() ? reinterpret_cast<float*>(y) : scratch.data();
    ParallelElements(total, 1.0, [&](uint64_t first, uint64_t last) {
      std::fill(acc + first, acc + last, 0.f);
    });
    for (uint64_t k = 0; k < n; ++k) {
      const int64_t src = IndexAt(read_by, k), dst = IndexAt(write_by, k);
      if (src < 0 || static_cast<uint64_t>(src) >= in_rows || dst < 0 ||
          static_cast<uint64_t>(dst) >= out_rows) {
        ++call.out_of_range_indices;
        continue;
      }
      const T* from = x + static_cast<uint64_t>(src) * row;
      float* to = acc + static_cast<uint64_t>(dst) * row;
      for (uint64_t i = 0; i < row; ++i) to[i] += Load(from[i]);
    }
    if (!scratch.empty()) {
      ParallelElements(total, 2.0, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) y[i] = Store<T>(acc[i]);
      });
    }
    return Status::Ok();
  });
}

KernelDef SparseSegmentKernel(bool forward) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = forward ? 4 : 3;
  def.max_inputs = 4;
  def.check = [](NodeCall& call) { return CheckSparseSegment(call); };
  def.infer_shapes = InferFromShapeInput;
  def.execute = [forward](NodeCall& call) { return ExecuteSparseSegment(call, forward); };
  return def;
}

}  // namespace

KernelDef SparseSegmentSumFwdKernel() { return SparseSegmentKernel(true); }
KernelDef SparseSegmentSumBwdKernel() { return SparseSegmentKernel(false); }

}  // namespace kernels
}  // namespace kvusim

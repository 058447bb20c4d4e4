// The two nodes of "Where", whose result size depends on the data:
//   "tf_where_stage1_fwd_i8"  int8 mask (rank 1 to 4, N elements) -> (A int32, TF shape [R, N];
//                             B int32, TF shape [2, P]): column k of A holds the TensorFlow
//                             coordinates of the k-th non-zero element in row-major order
//                             (columns past the count are zero); B[0][0] = the count, the rest 0.
//   "tf_where_stage2_fwd_i32" (A, B) -> (int32 coordinates, TF shape [N, R]; uint32 [5] device
//                             shape tensor): the first `count` rows are A's columns, the rest
//                             zero; the shape tensor is {R, count, 1, 1, 1} (runtime order).
// Both take a 4-byte int32 record P (the second dimension of B). The coordinates tensor has a
// data-dependent size: at launch it has N rows (the current mask's elements) and its actual
// row count travels in the shape tensor. A count in B outside [0, N] is clamped (and counted
// as an index out of range).
#include <algorithm>
#include <cstring>

#include "builtin_kernels.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

constexpr uint32_t kShapeSlots = 5;
constexpr uint32_t kMaxMaskRank = 4;

Status WhereError(const NodeCall& call, const std::string& what) {
  return MakeError(crvStatusInvalidShape, call.Describe() + ": " + what);
}

Status ReadStageParam(const NodeCall& call, int32_t* p) {
  const int32_t* record = call.RecordAs<int32_t>();
  if (record == nullptr || *record < 1) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": where stages take a positive int32 record");
  }
  *p = *record;
  return Status::Ok();
}

// ---- stage 1 ------------------------------------------------------------------------------------

Status CheckStage1(NodeCall& call) {
  int32_t p = 0;
  Status s = ReadStageParam(call, &p);
  if (!s.ok()) return s;
  const TensorArg& mask = call.inputs[0];
  s = RequireType(mask, kBoolTypes, "input", 0);
  if (!s.ok()) return s;
  if (mask.shape.rank < 1 || mask.shape.rank > kMaxMaskRank) {
    return WhereError(call, "the mask must have rank 1 to 4, got " + mask.shape.DebugString());
  }
  for (uint32_t k = 0; k < 2; ++k) {
    s = RequireType(call.outputs[k], crvDataTypeInt32, "output", k);
    if (!s.ok()) return s;
  }
  const uint64_t want_a = mask.shape.rank * mask.NumElements();
  if (call.outputs[0].NumElements() != want_a) {
    return WhereError(call, "A must hold rank x elements = " + std::to_string(want_a));
  }
  if (call.outputs[1].NumElements() != 2 * static_cast<uint64_t>(p)) {
    return WhereError(call, "B must hold 2 x P elements");
  }
  return Status::Ok();
}

Status InferStage1(NodeCall& call) {
  const Shape& mask = call.inputs[0].shape;
  call.outputs[0].shape = Shape::Of({mask.NumElements(), mask.rank});
  int32_t p = 0;
  Status s = ReadStageParam(call, &p);
  if (!s.ok()) return s;
  call.outputs[1].shape = Shape::Of({static_cast<uint64_t>(p), 2});
  return Status::Ok();
}

Status ExecuteStage1(NodeCall& call) {
  Status s = CheckStage1(call);
  if (!s.ok()) return s;
  const TensorArg& mask = call.inputs[0];
  const uint32_t rank = mask.shape.rank;
  const uint64_t n = mask.NumElements();
  const int8_t* m = mask.As<const int8_t>();
  int32_t* a = call.outputs[0].As<int32_t>();
  int32_t* b = call.outputs[1].As<int32_t>();
  std::fill(a, a + rank * n, 0);
  std::fill(b, b + call.outputs[1].NumElements(), 0);
  uint64_t count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (m[i] == 0) continue;
    // Runtime dimension 0 is the innermost, TensorFlow's last.
    uint64_t rest = i;
    for (uint32_t d = 0; d < rank; ++d) {
      const uint64_t size = mask.shape.dims[d];
      a[(rank - 1 - d) * n + count] = static_cast<int32_t>(rest % size);
      rest /= size;
    }
    ++count;
  }
  b[0] = static_cast<int32_t>(count);
  return Status::Ok();
}

// ---- stage 2 ------------------------------------------------------------------------------------

Status CheckStage2(NodeCall& call) {
  int32_t p = 0;
  Status s = ReadStageParam(call, &p);
  if (!s.ok()) return s;
  for (uint32_t k = 0; k < 2; ++k) {
    s = RequireType(call.inputs[k], crvDataTypeInt32, "input", k);
    if (!s.ok()) return s;
  }
  s = RequireType(call.outputs[0], crvDataTypeInt32, "output", 0);
  if (!s.ok()) return s;
  s = RequireType(call.outputs[1], crvDataTypeUint32, "output", 1);
  if (!s.ok()) return s;
  const TensorArg& coords = call.outputs[0];
  const uint32_t rank = static_cast<uint32_t>(coords.shape.dims[0]);
  if (coords.shape.rank != 2 || rank < 1 || rank > kMaxMaskRank) {
    return WhereError(call, "the coordinates must have TF shape [N, 1 to 4], got runtime " +
                                coords.shape.DebugString());
  }
  if (call.inputs[0].NumElements() % rank != 0 ||
      call.inputs[0].NumElements() > coords.NumElements()) {
    return WhereError(call, "A does not fit the coordinates");
  }
  if (call.inputs[1].NumElements() != 2 * static_cast<uint64_t>(p)) {
    return WhereError(call, "B must hold 2 x P elements");
  }
  if (call.outputs[1].NumElements() != kShapeSlots) {
    return WhereError(call, "the shape tensor must hold 5 elements");
  }
  return Status::Ok();
}

// The coordinates get a row for every element of the current mask (A's columns), the most
// there can be: a launch of a recipe compiled for larger masks then writes exactly the rows of
// the output the caller allocated. The shape tensor carries the rows that hold data.
Status InferStage2(NodeCall& call) {
  Shape& coords = call.outputs[0].shape;
  const uint64_t rank = coords.dims[0];
  if (rank == 0 || call.inputs[0].NumElements() % rank != 0) {
    return WhereError(call, "A does not fit the coordinates");
  }
  coords = Shape::Of({rank, call.inputs[0].NumElements() / rank});
  call.outputs[1].shape = Shape::Of({kShapeSlots});
  return Status::Ok();
}

Status ExecuteStage2(NodeCall& call) {
  Status s = CheckStage2(call);
  if (!s.ok()) return s;
  const TensorArg& coords = call.outputs[0];
  const uint64_t rank = coords.shape.dims[0];
  const uint64_t capacity_rows = coords.shape.dims[1];
  const uint64_t n = call.inputs[0].NumElements() / rank;  // A's current columns
  const int32_t* a = call.inputs[0].As<const int32_t>();
  const int32_t raw = call.inputs[1].As<const int32_t>()[0];
  uint64_t count = raw < 0 ? 0 : static_cast<uint64_t>(raw);
  if (raw < 0 || count > n) {
    ++call.out_of_range_indices;
    count = std::min<uint64_t>(count, n);
  }
  int32_t* out = coords.As<int32_t>();
  for (uint64_t k = 0; k < count; ++k) {
    for (uint64_t d = 0; d < rank; ++d) out[k * rank + d] = a[d * n + k];
  }
  std::fill(out + count * rank, out + capacity_rows * rank, 0);
  uint32_t* shape = call.outputs[1].As<uint32_t>();
  shape[0] = static_cast<uint32_t>(rank);
  shape[1] = static_cast<uint32_t>(count);
  for (uint32_t k = 2; k < kShapeSlots; ++k) shape[k] = 1;
  return Status::Ok();
}

}  // namespace

KernelDef WhereStage1Kernel() {
  KernelDef def;
  def.data_types = kBoolTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = def.max_outputs = 2;
  def.record_sizes = {sizeof(int32_t)};
  def.check = CheckStage1;
  def.infer_shapes = InferStage1;
  def.execute = ExecuteStage1;
  return def;
}

KernelDef WhereStage2Kernel() {
  KernelDef def;
  def.data_types = crvDataTypeInt32 | crvDataTypeUint32;
  def.min_inputs = def.max_inputs = 2;
  def.min_outputs = def.max_outputs = 2;
  def.record_sizes = {sizeof(int32_t)};
  def.check = CheckStage2;
  def.infer_shapes = InferStage2;
  def.execute = ExecuteStage2;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

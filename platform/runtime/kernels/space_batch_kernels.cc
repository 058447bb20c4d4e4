// "space_to_batch_"+sfx and "batch_to_space_"+sfx: TensorFlow's SpaceToBatchND and
// BatchToSpaceND on x's layout [batch, spatial..., depth...]. Inputs {x, block [M], paddings or
// crops [M, 2]}, both int32 and given innermost spatial dimension first (block entry k belongs to
// runtime dimension rank - 1 - M + k; row k is its (before, after) pair). No record, or a
// uint32 record holding the product of the block: the batch and depth dimensions of the output
// then follow the input's current shape at every launch (the spatial ones keep their compiled
// sizes, since the amounts are constants of the recipe).
//
// Both directions walk the batched tensor (space_to_batch's output, batch_to_space's input):
// each position of it maps to one position of the space tensor, or to padding. The depth
// dimensions below the spatial ones are contiguous, so every mapped position moves one block.
// Block values, amounts and shapes are checked against each other before anything is written.
#include <cstring>
#include <string>

#include "builtin_kernels.h"
#include "gemm_core.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// The block geometry of one node, in runtime dimensions.
struct BlockPlan {
  uint32_t rank = 0;
  uint32_t m = 0;           // block dimensions
  uint32_t first = 0;       // runtime dimension of block entry 0
  int64_t block[kMaxDims];  // entry k: runtime dimension first + k
  int64_t before[kMaxDims];
  int64_t after[kMaxDims];
};

// The batched tensor of the node (input of batch_to_space, output of space_to_batch) and the
// space tensor.
template <bool ToBatch>
const TensorArg& Batched(const NodeCall& call) {
  return ToBatch ? call.outputs[0] : call.inputs[0];
}
template <bool ToBatch>
const TensorArg& Space(const NodeCall& call) {
  return ToBatch ? call.inputs[0] : call.outputs[0];
}

Status CheckOperands(const NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  if (x.type != y.type) {
    return MakeError(crvStatusUnsupportedShapeOrType,
                     "input type " + TypeName(x.type) + " and output type " + TypeName(y.type));
  }
  for (uint32_t i = 1; i < 3; ++i) {
    Status s = RequireType(call.inputs[i], crvDataTypeInt32, "input", i);
    if (!s.ok()) return s;
  }
  const uint64_t m = call.inputs[1].NumElements();
  if (call.inputs[2].NumElements() != 2 * m) {
    return MakeError(crvStatusInvalidShape, "amounts " + call.inputs[2].shape.DebugString() +
                                                " for " + std::to_string(m) + " block dimensions");
  }
  if (x.shape.rank != y.shape.rank || m + 1 > x.shape.rank) {
    return MakeError(crvStatusInvalidShape, "ranks of " + x.shape.DebugString() + " and " +
                                                y.shape.DebugString() + " do not fit " +
                                                std::to_string(m) + " block dimensions");
  }
  return Status::Ok();
}

// Reads block and amounts and checks them against both shapes (execute time, values present).
template <bool ToBatch>
Status MakePlan(const NodeCall& call, BlockPlan* p) {
  Status s = CheckOperands(call);
  if (!s.ok()) return s;
  const TensorArg& batched = Batched<ToBatch>(call);
  const TensorArg& space = Space<ToBatch>(call);
  p->rank = space.shape.rank;
  p->m = static_cast<uint32_t>(call.inputs[1].NumElements());
  p->first = p->rank - 1 - p->m;
  if (p->m > 0 && (call.inputs[1].data == nullptr || call.inputs[2].data == nullptr)) {
    return MakeError(crvStatusInvalidArgument, "block or amounts without data");
  }
  const int32_t* block = call.inputs[1].As<const int32_t>();
  const int32_t* amounts = call.inputs[2].As<const int32_t>();
  uint64_t product = 1;
  for (uint32_t k = 0; k < p->m; ++k) {
    p->block[k] = block[k];
    p->before[k] = amounts[2 * k];
    p->after[k] = amounts[2 * k + 1];
    if (p->block[k] < 1 || p->before[k] < 0 || p->after[k] < 0) {
      return MakeError(crvStatusInvalidArgument,
                       "block " + std::to_string(p->block[k]) + " with amounts " +
                           std::to_string(p->before[k]) + ", " + std::to_string(p->after[k]));
    }
    product *= static_cast<uint64_t>(p->block[k]);
    if (product > batched.shape.dims[p->rank - 1]) {
      return MakeError(crvStatusInvalidShape, "block product above the batch of " +
                                                  batched.shape.DebugString());
    }
    const uint32_t d = p->first + k;
    const uint64_t padded = space.shape.dims[d] + p->before[k] + p->after[k];
    if (batched.shape.dims[d] * p->block[k] != padded) {
      return MakeError(crvStatusInvalidShape,
                       "dimension " + std::to_string(d) + ": " +
                           std::to_string(batched.shape.dims[d]) + " blocks of " +
                           std::to_string(p->block[k]) + " against " + std::to_string(padded));
    }
  }
  const uint32_t top = p->rank - 1;
  bool depth_equal = true;
  for (uint32_t d = 0; d < p->first; ++d) depth_equal &= batched.shape.dims[d] == space.shape.dims[d];
  if (!depth_equal || batched.shape.dims[top] != space.shape.dims[top] * product) {
    return MakeError(crvStatusInvalidShape, "batched " + batched.shape.DebugString() +
                                                " does not match space " +
                                                space.shape.DebugString());
  }
  return Status::Ok();
}

template <bool ToBatch>
Status CheckSpaceBatch(NodeCall& call) {
  return CheckOperands(call);
}

template <bool ToBatch>
Status ExecuteSpaceBatch(NodeCall& call) {
  BlockPlan p;
  Status s = MakePlan<ToBatch>(call, &p);
  if (!s.ok()) return s;
  const TensorArg& batched = Batched<ToBatch>(call);
  const TensorArg& space = Space<ToBatch>(call);
  const uint64_t esize = ElementSize(batched.type);
  uint64_t bstride[kMaxDims], sstride[kMaxDims];
  uint64_t bs = esize, ss = esize;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    bstride[d] = bs;
    sstride[d] = ss;
    bs *= batched.shape.dims[d];
    ss *= space.shape.dims[d];
  }
  const uint64_t run = bstride[p.first];  // bytes of one depth block
  if (batched.NumElements() == 0) return Status::Ok();
  if (space.NumElements() == 0) {
    // Only space_to_batch can get here (batch_to_space skips empty outputs): all padding.
    std::memset(batched.data, 0, batched.ByteSize());
    return Status::Ok();
  }
  const uint32_t top = p.rank - 1;
  const uint64_t space_batch = space.shape.dims[top];
  const uint64_t positions = bstride[top] / run;  // spatial positions per batched image
  uint8_t* bdata = static_cast<uint8_t*>(batched.data);
  uint8_t* sdata = static_cast<uint8_t*>(space.data);
  // One batched image per item: its block offsets, then its spatial positions in order.
  ParallelFor(batched.shape.dims[top], static_cast<double>(bstride[top]) / 4,
              [&](uint64_t first, uint64_t last) {
                for (uint64_t ob = first; ob < last; ++ob) {
                  int64_t offset[kMaxDims];
                  uint64_t g = ob / space_batch;
                  for (uint32_t k = 0; k < p.m; ++k) {
                    offset[k] = static_cast<int64_t>(g % p.block[k]);
                    g /= p.block[k];
                  }
                  uint8_t* bimage = bdata + ob * bstride[top];
                  uint8_t* simage = sdata + (ob % space_batch) * sstride[top];
                  uint64_t j[kMaxDims] = {0};
                  for (uint64_t i = 0; i < positions; ++i) {
                    uint64_t src = 0;
                    bool inside = true;
                    for (uint32_t k = 0; k < p.m && inside; ++k) {
                      const uint32_t d = p.first + k;
                      const int64_t at = static_cast<int64_t>(j[k]) * p.block[k] + offset[k] -
                                         p.before[k];
                      inside = at >= 0 && at < static_cast<int64_t>(space.shape.dims[d]);
                      src += static_cast<uint64_t>(at) * sstride[d];
                    }
                    uint8_t* b = bimage + i * run;
                    if (inside) {
                      if (ToBatch) {
                        std::memcpy(b, simage + src, run);
                      } else {
                        std::memcpy(simage + src, b, run);
                      }
                    } else if (ToBatch) {
                      std::memset(b, 0, run);  // padding
                    }
                    for (uint32_t k = 0; k < p.m; ++k) {
                      if (++j[k] < batched.shape.dims[p.first + k]) break;
                      j[k] = 0;
                    }
                  }
                }
              });
  return Status::Ok();
}

template <bool ToBatch>
Status InferSpaceBatchShapes(NodeCall& call) {
  const uint32_t* product = call.RecordAs<uint32_t>();
  if (product == nullptr) return Status::Ok();
  const Shape& in = call.inputs[0].shape;
  Shape& out = call.outputs[0].shape;
  const uint64_t m = call.inputs[1].NumElements();
  if (*product == 0 || in.rank < m + 1 || out.rank != in.rank) {
    return MakeError(crvStatusInvalidShape, "block product " + std::to_string(*product) +
                                                " for " + in.DebugString());
  }
  const uint32_t top = in.rank - 1;
  for (uint32_t d = 0; d + m < top; ++d) out.dims[d] = in.dims[d];
  out.dims[top] = ToBatch ? in.dims[top] * *product : in.dims[top] / *product;
  return Status::Ok();
}

template <bool ToBatch>
KernelDef MakeSpaceBatch() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 3;
  def.max_inputs = 3;
  def.check = CheckSpaceBatch<ToBatch>;
  def.record_sizes = {0, sizeof(uint32_t)};
  def.infer_shapes = InferSpaceBatchShapes<ToBatch>;
  def.execute = ExecuteSpaceBatch<ToBatch>;
  return def;
}

}  // namespace

KernelDef SpaceToBatchKernel() { return MakeSpaceBatch<true>(); }
KernelDef BatchToSpaceKernel() { return MakeSpaceBatch<false>(); }

}  // namespace kernels
}  // namespace kvusim

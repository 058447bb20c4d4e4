// Index-tuple gather and summing scatter nodes:
//   "gather_nd_fwd_" (params, indices [.., D], optional shape tensor) -> y: TensorFlow's GatherNd,
//                    y = indices.shape[:-1] + params.shape[D:];
//   "scatter_nd_fwd_" (indices [K, D], rows, updates, shape tensor) -> y of the shape tensor's
//                    shape: TensorFlow's ScatterNd, every update added into its slice, so
//                    repeated tuples sum (in index order, rounding after each addition like the
//                    CPU kernel). ns_ScatterNDKernel::ParamsV2 tells the two forms apart.
// A tuple outside its dimensions never touches memory: the gather reads zeros for it and the
// scatter drops its update; both are counted. The gather moves bytes, so every byte type works.
#include <cstring>

#include "builtin_kernels.h"
#include "corvane/index_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

constexpr uint32_t kIndexTypes = crvDataTypeInt32 | crvDataTypeInt64;
constexpr uint32_t kSumTypes = kFloatTypes | crvDataTypeInt32;

int64_t IndexAt(const TensorArg& t, uint64_t i) {
  return t.type == crvDataTypeInt64 ? t.As<const int64_t>()[i]
                                    : static_cast<int64_t>(t.As<const int32_t>()[i]);
}

// TensorFlow-order dimension d of a runtime shape.
uint64_t TfDim(const Shape& s, uint32_t d) { return s.dims[s.rank - 1 - d]; }

// The flat slice number of index tuple k (TensorFlow order over the first `depth` dimensions of
// `into`), or false when a component lies outside its dimension.
bool FlatTuple(const TensorArg& indices, uint64_t k, uint32_t depth, const Shape& into,
               uint64_t* flat) {
  uint64_t f = 0;
  for (uint32_t j = 0; j < depth; ++j) {
    const int64_t v = IndexAt(indices, k * depth + j);
    const uint64_t dim = TfDim(into, j);
    if (v < 0 || static_cast<uint64_t>(v) >= dim) return false;
    f = f * dim + static_cast<uint64_t>(v);
  }
  *flat = f;
  return true;
}

// ---- gather-nd ----------------------------------------------------------------------------------

struct GatherNdPlan {
  uint32_t depth = 0;
  uint64_t tuples = 1;  // product of the indices' leading dimensions
  uint64_t slice = 1;   // elements per gathered slice
  Shape out;
};

Status PlanGatherNd(const NodeCall& call, GatherNdPlan* p) {
  const TensorArg& params = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  Status s = RequireType(indices, kIndexTypes, "input", 1);
  if (!s.ok()) return s;
  if (indices.shape.rank == 0) return MakeError(crvStatusInvalidShape, "scalar indices");
  const uint64_t depth = indices.shape.dims[0];
  if (depth > params.shape.rank) {
    return MakeError(crvStatusInvalidShape, "index depth " + std::to_string(depth) +
                                                " beyond params " + params.shape.DebugString());
  }
  p->depth = static_cast<uint32_t>(depth);
  const uint32_t kept = params.shape.rank - p->depth;
  const uint32_t out_rank = kept + indices.shape.rank - 1;
  if (out_rank > kMaxDims) return MakeError(crvStatusInvalidShape, "gather-nd output rank");
  p->out = Shape();
  p->out.rank = out_rank;
  for (uint32_t d = 0; d < kept; ++d) {
    p->out.dims[d] = params.shape.dims[d];
    p->slice *= params.shape.dims[d];
  }
  for (uint32_t d = 1; d < indices.shape.rank; ++d) {
    p->out.dims[kept + d - 1] = indices.shape.dims[d];
    p->tuples *= indices.shape.dims[d];
  }
  return Status::Ok();
}

Status CheckGatherNd(NodeCall& call) {
  GatherNdPlan p;
  Status s = PlanGatherNd(call, &p);
  if (!s.ok()) return s;
  const TensorArg& y = call.outputs[0];
  if (y.type != call.inputs[0].type) {
    return MakeError(crvStatusUnsupportedShapeOrType, "output " + TypeName(y.type) +
                                                          " for params " +
                                                          TypeName(call.inputs[0].type));
  }
  if (y.NumElements() != p.out.NumElements()) {
    return MakeError(crvStatusInvalidShape,
                     "output " + y.shape.DebugString() + ", expected " + p.out.DebugString());
  }
  return Status::Ok();
}

Status InferGatherNd(NodeCall& call) {
  GatherNdPlan p;
  Status s = PlanGatherNd(call, &p);
  if (s.ok()) call.outputs[0].shape = p.out;
  return s;
}

Status ExecuteGatherNd(NodeCall& call) {
  Status s = CheckGatherNd(call);
  if (!s.ok()) return s;
  GatherNdPlan p;
  PlanGatherNd(call, &p);
  const TensorArg& params = call.inputs[0];
  const uint64_t row = p.slice * ElementSize(params.type);
  const uint8_t* src = params.As<const uint8_t>();
  uint8_t* dst = call.outputs[0].As<uint8_t>();
  for (uint64_t k = 0; k < p.tuples; ++k, dst += row) {
    uint64_t flat = 0;
    if (!FlatTuple(call.inputs[1], k, p.depth, params.shape, &flat)) {
      ++call.out_of_range_indices;
      std::memset(dst, 0, row);
      continue;
    }
    std::memcpy(dst, src + flat * row, row);
  }
  return Status::Ok();
}

// ---- summing scatter-nd -------------------------------------------------------------------------

struct ScatterNdSumPlan {
  bool direct = false;
  uint32_t depth = 0;
  uint64_t tuples = 0;      // K
  uint64_t slice = 1;       // elements per output slice
  uint64_t update_rows = 0;  // rows of updates
  Shape batch;              // the updates' leading dimensions, for raveling row coordinates
  uint32_t row_width = 0;   // coordinates per tuple in input 1
};

Status PlanScatterNdSum(const NodeCall& call, ScatterNdSumPlan* p) {
  const auto* r = call.RecordAs<ns_ScatterNDKernel::ParamsV2>();
  if (r == nullptr) return MakeError(crvStatusInvalidArgument, "no scatter-nd record");
  p->direct = r->directWrite != 0;
  const TensorArg& indices = call.inputs[0];
  const TensorArg& rows = call.inputs[1];
  const TensorArg& updates = call.inputs[2];
  const Shape& g = call.inputs[3].shape;
  Status s = RequireType(indices, kIndexTypes, "input", 0);
  if (s.ok()) s = RequireType(rows, kIndexTypes, "input", 1);
  if (s.ok()) s = RequireType(updates, kSumTypes, "input", 2);
  if (!s.ok()) return s;
  if (indices.shape.rank == 0 || rows.shape.rank == 0) {
    return MakeError(crvStatusInvalidShape, "scalar indices or rows");
  }
  const uint64_t depth = indices.shape.dims[0];
  if (depth > g.rank) {
    return MakeError(crvStatusInvalidShape, "index depth " + std::to_string(depth) +
                                                " beyond output " + g.DebugString());
  }
  p->depth = static_cast<uint32_t>(depth);
  p->tuples = 1;
  for (uint32_t d = 1; d < indices.shape.rank; ++d) p->tuples *= indices.shape.dims[d];
  for (uint32_t d = 0; d < g.rank - p->depth; ++d) p->slice *= g.dims[d];
  const uint32_t slice_rank = g.rank - p->depth;
  if (updates.shape.rank < slice_rank) {
    return MakeError(crvStatusInvalidShape, "updates " + updates.shape.DebugString() +
                                                " for slices of " + g.DebugString());
  }
  p->update_rows = p->slice == 0 ? 0 : updates.NumElements() / p->slice;
  if (p->update_rows * p->slice != updates.NumElements()) {
    return MakeError(crvStatusInvalidShape, "updates " + updates.shape.DebugString() +
                                                " are no whole slices of " + g.DebugString());
  }
  if (p->direct) {
    if (p->update_rows != p->tuples) {
      return MakeError(crvStatusInvalidShape, "direct scatter of " + std::to_string(p->tuples) +
                                                  " tuples with " +
                                                  std::to_string(p->update_rows) + " rows");
    }
    return Status::Ok();
  }
  // Input 1: per tuple, the coordinates of its update row in the updates' leading dimensions
  // (or a single flat row number).
  p->row_width = static_cast<uint32_t>(rows.shape.dims[0]);
  uint64_t row_tuples = 1;
  for (uint32_t d = 1; d < rows.shape.rank; ++d) row_tuples *= rows.shape.dims[d];
  if (row_tuples != p->tuples) {
    return MakeError(crvStatusInvalidShape, "rows " + rows.shape.DebugString() + " for " +
                                                std::to_string(p->tuples) + " tuples");
  }
  const uint32_t batch_rank = updates.shape.rank - slice_rank;
  p->batch = Shape();
  if (batch_rank == p->row_width) {
    p->batch.rank = batch_rank;
    for (uint32_t d = 0; d < batch_rank; ++d) p->batch.dims[d] = updates.shape.dims[slice_rank + d];
  } else if (p->row_width == 1 || batch_rank == 0) {
    p->batch = Shape::Of({p->update_rows});
  }
  if (p->batch.rank != p->row_width) {
    return MakeError(crvStatusInvalidShape, "row coordinates " + rows.shape.DebugString() +
                                                " for updates " + updates.shape.DebugString());
  }
  return Status::Ok();
}

Status CheckScatterNdSum(NodeCall& call) {
  ScatterNdSumPlan p;
  Status s = PlanScatterNdSum(call, &p);
  if (!s.ok()) return s;
  const TensorArg& y = call.outputs[0];
  if (y.type != call.inputs[2].type || y.NumElements() != call.inputs[3].shape.NumElements()) {
    return MakeError(crvStatusInvalidShape, "output " + TypeName(y.type) + y.shape.DebugString() +
                                                ", expected " + TypeName(call.inputs[2].type) +
                                                call.inputs[3].shape.DebugString());
  }
  return Status::Ok();
}

Status InferScatterNdSum(NodeCall& call) {
  ScatterNdSumPlan p;
  Status s = PlanScatterNdSum(call, &p);
  if (s.ok()) call.outputs[0].shape = call.inputs[3].shape;
  return s;
}

Status ExecuteScatterNdSum(NodeCall& call) {
  Status s = CheckScatterNdSum(call);
  if (!s.ok()) return s;
  ScatterNdSumPlan p;
  PlanScatterNdSum(call, &p);
  const TensorArg& indices = call.inputs[0];
  const TensorArg& rows = call.inputs[1];
  const Shape& g = call.inputs[3].shape;
  TensorArg& y = call.outputs[0];
  if (!p.direct) std::memset(y.data, 0, y.ByteSize());
  return VisitType<kSumTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = y.As<T>();
    const T* upd = call.inputs[2].As<const T>();
    for (uint64_t k = 0; k < p.tuples; ++k) {
      uint64_t flat = 0, row = k;
      bool inside = FlatTuple(indices, k, p.depth, g, &flat);
      if (inside && !p.direct) inside = FlatTuple(rows, k, p.row_width, p.batch, &row);
      if (!inside || row >= p.update_rows) {
        ++call.out_of_range_indices;
        continue;
      }
      T* dst = out + flat * p.slice;
      const T* src = upd + row * p.slice;
      if constexpr (std::is_same<T, int32_t>::value) {
        // Two's-complement wrap-around, as the CPU kernel's int32 sum behaves.
        for (uint64_t e = 0; e < p.slice; ++e) {
          dst[e] = static_cast<int32_t>(static_cast<uint32_t>(dst[e]) +
                                        static_cast<uint32_t>(src[e]));
        }
      } else {
        for (uint64_t e = 0; e < p.slice; ++e) dst[e] = Store<T>(Load(dst[e]) + Load(src[e]));
      }
    }
    return Status::Ok();
  });
}

}  // namespace

KernelDef GatherNdKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 2;
  def.max_inputs = 3;
  // The gather record's axis says nothing here: the tuples' depth selects the dimensions.
  def.record_sizes = {0, sizeof(ns_GatherKernel::Params)};
  def.check = CheckGatherNd;
  def.infer_shapes = InferGatherNd;
  def.execute = ExecuteGatherNd;
  return def;
}

KernelDef ScatterNdSumKernel() {
  KernelDef def;
  def.data_types = kSumTypes;
  def.min_inputs = 4;
  def.max_inputs = 4;
  def.record_sizes = {sizeof(ns_ScatterNDKernel::ParamsV2)};
  def.check = CheckScatterNdSum;
  def.infer_shapes = InferScatterNdSum;
  def.execute = ExecuteScatterNdSum;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

// Gather, scatter-update and range nodes:
//   "gather_fwd_"            (params, indices) -> y, TensorFlow's GatherV2 with batch_dims;
//   "scatter_nd_update_fwd_" (base, indices [.., R], updates) -> copy of base with the addressed
//                            slices replaced, later duplicates winning;
//   "range_"                 {} | {int32 [3] host-to-device} | {type-2 shape tensor} -> sequence.
// Indices are int32 (int64 accepted too). An index outside its dimension never touches memory:
// a gather reads zeros for it and a scatter drops its update; both are counted. Data move as
// bytes, so every byte type works; an int64 output of an int32 gather is widened.
#include <cmath>
#include <cstring>

#include "builtin_kernels.h"
#include "corvane/index_params.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

constexpr uint32_t kIndexTypes = crvDataTypeInt32 | crvDataTypeInt64;

int64_t IndexAt(const TensorArg& t, uint64_t i) {
  return t.type == crvDataTypeInt64 ? t.As<const int64_t>()[i]
                                    : static_cast<int64_t>(t.As<const int32_t>()[i]);
}

// TensorFlow-order dimension d of a runtime shape.
uint64_t TfDim(const Shape& s, uint32_t d) { return s.dims[s.rank - 1 - d]; }

uint64_t TfProduct(const Shape& s, uint32_t from, uint32_t to) {
  uint64_t n = 1;
  for (uint32_t d = from; d < to; ++d) n *= TfDim(s, d);
  return n;
}

// The one type change a gather may make: int32 data into an int64 output (the 64-bit result of
// a 32-bit node is widened, never narrowed).
bool Widens(crvDataType from, crvDataType to) {
  return from == crvDataTypeInt32 && to == crvDataTypeInt64;
}

// ---- gather -------------------------------------------------------------------------------------

struct GatherPlan {
  uint64_t batch = 1, outer = 1, limit = 0, per = 1, inner = 1;
  Shape out;  // TensorFlow's output shape in runtime order
};

Status PlanGather(const NodeCall& call, GatherPlan* p) {
  const TensorArg& params = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  Status s = RequireType(indices, kIndexTypes, "input", 1);
  if (!s.ok()) return s;
  int64_t axis = 0, batch_dims = 0;
  if (const auto* r = call.RecordAs<ns_GatherKernel::ParamsV2>()) {
    axis = r->axis;
    batch_dims = r->batchDims;
  } else if (const auto* r4 = call.RecordAs<ns_GatherKernel::Params>()) {
    axis = r4->axis;
  } else {
    return MakeError(crvStatusInvalidArgument, "no gather record");
  }
  const uint32_t pr = params.shape.rank, ir = indices.shape.rank;
  if (axis < 0 || axis >= static_cast<int64_t>(pr)) {
    return MakeError(crvStatusInvalidArgument, "gather axis " + std::to_string(axis) +
                                                   " outside params " +
                                                   params.shape.DebugString());
  }
  const uint32_t tf_axis = pr - 1 - static_cast<uint32_t>(axis);
  if (batch_dims < 0) batch_dims += ir;
  if (batch_dims < 0 || batch_dims > static_cast<int64_t>(ir) ||
      batch_dims > static_cast<int64_t>(tf_axis)) {
    return MakeError(crvStatusInvalidArgument, "batch_dims outside the indices' rank or axis");
  }
  const uint32_t b = static_cast<uint32_t>(batch_dims);
  for (uint32_t d = 0; d < b; ++d) {
    if (TfDim(params.shape, d) != TfDim(indices.shape, d)) {
      return MakeError(crvStatusInvalidShape, "batch dimensions of params " +
                                                  params.shape.DebugString() + " and indices " +
                                                  indices.shape.DebugString() + " differ");
    }
  }
  const uint32_t out_rank = pr - 1 + ir - b;
  if (out_rank > kMaxDims) return MakeError(crvStatusInvalidShape, "gather output rank");
  p->batch = TfProduct(params.shape, 0, b);
  p->outer = TfProduct(params.shape, b, tf_axis);
  p->limit = TfDim(params.shape, tf_axis);
  p->inner = TfProduct(params.shape, tf_axis + 1, pr);
  p->per = TfProduct(indices.shape, b, ir);
  // TensorFlow order: params[:axis] + indices[b:] + params[axis + 1:].
  uint64_t tf[kMaxDims];
  uint32_t n = 0;
  for (uint32_t d = 0; d < tf_axis; ++d) tf[n++] = TfDim(params.shape, d);
  for (uint32_t d = b; d < ir; ++d) tf[n++] = TfDim(indices.shape, d);
  for (uint32_t d = tf_axis + 1; d < pr; ++d) tf[n++] = TfDim(params.shape, d);
  p->out = Shape();
  p->out.rank = n;
  for (uint32_t d = 0; d < n; ++d) p->out.dims[d] = tf[n - 1 - d];
  // A scalar index may be laid out as a dimension of 1 in the axis' place (same bytes).
  const TensorArg& y = call.outputs[0];
  if (ir == 0 && y.shape.rank == pr && y.shape.dims[axis] == 1) {
    p->out = params.shape;
    p->out.dims[axis] = 1;
  }
  return Status::Ok();
}

Status CheckGather(NodeCall& call) {
  GatherPlan p;
  Status s = PlanGather(call, &p);
  if (!s.ok()) return s;
  const TensorArg& params = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  if (y.type != params.type && !Widens(params.type, y.type)) {
    return MakeError(crvStatusUnsupportedShapeOrType,
                     "output " + TypeName(y.type) + " for params " + TypeName(params.type));
  }
  if (!y.shape.SameDims(p.out)) {
    return MakeError(crvStatusInvalidShape,
                     "output " + y.shape.DebugString() + ", expected " + p.out.DebugString());
  }
  return Status::Ok();
}

Status InferGather(NodeCall& call) {
  GatherPlan p;
  Status s = PlanGather(call, &p);
  if (s.ok()) call.outputs[0].shape = p.out;
  return s;
}

// How many indices ahead of the row it copies a gather asks for a row.
constexpr uint64_t kRowsAhead = 8;

Status ExecuteGather(NodeCall& call) {
  Status s = CheckGather(call);
  if (!s.ok()) return s;
  GatherPlan p;
  PlanGather(call, &p);
  const TensorArg& params = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  TensorArg& y = call.outputs[0];
  const bool widen = y.type != params.type;
  const uint64_t in_size = ElementSize(params.type), out_size = ElementSize(y.type);
  const uint64_t in_row = p.inner * in_size, out_row = p.inner * out_size;
  const uint8_t* src = params.As<const uint8_t>();
  uint8_t* dst = y.As<uint8_t>();
  for (uint64_t b = 0; b < p.batch; ++b) {
    for (uint64_t o = 0; o < p.outer; ++o) {
      const uint8_t* block = src + (b * p.outer + o) * p.limit * in_row;
      for (uint64_t i = 0; i < p.per; ++i, dst += out_row) {
        // The rows are scattered over a table the step's other work has pushed out of the
        // caches: a small embedding's lookup waited on one row after another. Asking for the
        // row a few indices ahead overlaps those waits.
        if (i + kRowsAhead < p.per) {
          const int64_t ahead = IndexAt(indices, b * p.per + i + kRowsAhead);
          if (ahead >= 0 && static_cast<uint64_t>(ahead) < p.limit) {
            __builtin_prefetch(block + static_cast<uint64_t>(ahead) * in_row);
          }
        }
        const int64_t idx = IndexAt(indices, b * p.per + i);
        if (idx < 0 || static_cast<uint64_t>(idx) >= p.limit) {
          ++call.out_of_range_indices;
          std::memset(dst, 0, out_row);
          continue;
        }
        const uint8_t* row = block + static_cast<uint64_t>(idx) * in_row;
        if (!widen) {
          std::memcpy(dst, row, in_row);
        } else {
          const int32_t* from = reinterpret_cast<const int32_t*>(row);
          int64_t* to = reinterpret_cast<int64_t*>(dst);
          for (uint64_t k = 0; k < p.inner; ++k) to[k] = from[k];
        }
      }
    }
  }
  return Status::Ok();
}

// ---- scatter-nd update --------------------------------------------------------------------------

struct ScatterNdPlan {
  uint64_t updates = 0;  // K index tuples
  uint32_t depth = 0;    // R
  uint64_t slice = 1;    // elements per addressed slice
};

Status PlanScatterNd(const NodeCall& call, ScatterNdPlan* p) {
  const TensorArg& base = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  const TensorArg& updates = call.inputs[2];
  Status s = RequireType(indices, kIndexTypes, "input", 1);
  if (!s.ok()) return s;
  if (updates.type != base.type) {
    return MakeError(crvStatusUnsupportedShapeOrType,
                     "updates " + TypeName(updates.type) + " for base " + TypeName(base.type));
  }
  if (indices.shape.rank == 0) return MakeError(crvStatusInvalidShape, "scalar indices");
  const uint64_t depth = indices.shape.dims[0];
  if (depth > base.shape.rank) {
    return MakeError(crvStatusInvalidShape, "index depth " + std::to_string(depth) +
                                                " beyond base " + base.shape.DebugString());
  }
  p->depth = static_cast<uint32_t>(depth);
  p->updates = 1;
  for (uint32_t d = 1; d < indices.shape.rank; ++d) p->updates *= indices.shape.dims[d];
  p->slice = TfProduct(base.shape, p->depth, base.shape.rank);
  if (updates.NumElements() != p->updates * p->slice) {
    return MakeError(crvStatusInvalidShape, "updates " + updates.shape.DebugString() + " for " +
                                                std::to_string(p->updates) + " slices of " +
                                                std::to_string(p->slice));
  }
  return Status::Ok();
}

Status CheckScatterNd(NodeCall& call) {
  ScatterNdPlan p;
  Status s = PlanScatterNd(call, &p);
  if (!s.ok()) return s;
  const TensorArg& base = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  if (y.type != base.type || !y.shape.SameDims(base.shape)) {
    return MakeError(crvStatusInvalidShape, "output " + TypeName(y.type) + y.shape.DebugString() +
                                                " differs from base " + TypeName(base.type) +
                                                base.shape.DebugString());
  }
  return Status::Ok();
}

Status InferScatterNd(NodeCall& call) {
  ScatterNdPlan p;
  Status s = PlanScatterNd(call, &p);
  if (s.ok()) call.outputs[0].shape = call.inputs[0].shape;
  return s;
}

Status ExecuteScatterNdUpdate(NodeCall& call) {
  Status s = CheckScatterNd(call);
  if (!s.ok()) return s;
  ScatterNdPlan p;
  PlanScatterNd(call, &p);
  const TensorArg& base = call.inputs[0];
  const TensorArg& indices = call.inputs[1];
  TensorArg& y = call.outputs[0];
  const uint64_t row = p.slice * ElementSize(base.type);
  // Updated in place (a variable's scatter-back): the rows not named are already there.
  if (y.data != base.data) std::memcpy(y.data, base.data, base.ByteSize());
  const uint8_t* upd = call.inputs[2].As<const uint8_t>();
  uint8_t* out = y.As<uint8_t>();
  uint64_t dims[kMaxDims];
  for (uint32_t j = 0; j < p.depth; ++j) dims[j] = TfDim(base.shape, j);
  // Element updates (a row of one 4-byte value, int32 tuples) are the common case of column
  // writes: typed reads and a copy of constant size instead of a library call per element.
  auto scatter = [&](auto index, auto copy) {
    for (uint64_t k = 0; k < p.updates; ++k) {
      uint64_t flat = 0;
      bool inside = true;
      for (uint32_t j = 0; j < p.depth && inside; ++j) {
        const int64_t v = index(k * p.depth + j);
        inside = v >= 0 && static_cast<uint64_t>(v) < dims[j];
        flat = flat * dims[j] + static_cast<uint64_t>(v);
      }
      if (!inside) {
        ++call.out_of_range_indices;
        continue;
      }
      copy(out + flat * row, upd + k * row);
    }
  };
  if (row == 4 && indices.type == crvDataTypeInt32) {
    const int32_t* idx = indices.As<const int32_t>();
    scatter([idx](uint64_t i) { return static_cast<int64_t>(idx[i]); },
            [](uint8_t* to, const uint8_t* from) { std::memcpy(to, from, 4); });
  } else {
    scatter([&indices](uint64_t i) { return IndexAt(indices, i); },
            [row](uint8_t* to, const uint8_t* from) { std::memcpy(to, from, row); });
  }
  return Status::Ok();
}

// ---- range --------------------------------------------------------------------------------------

struct RangeValues {
  double start = 0, limit = 0, delta = 1;
};

// The sequence's values: a type-2 input's dimensions, else an int32 host-to-device input's data,
// else the record. `have_data` tells whether data inputs may be read (not at check or infer).
Status ReadRange(const NodeCall& call, bool have_data, RangeValues* v, bool* known) {
  *known = true;
  if (call.inputs.size() > 0 && call.inputs[0].present) {
    const TensorArg& in = call.inputs[0];
    if (in.kind == INPUT_DESCRIBING_SHAPE_TENSOR || in.kind == SHAPE_TENSOR) {
      if (in.shape.rank < 3) return MakeError(crvStatusInvalidShape, "range shape tensor rank");
      v->start = static_cast<int32_t>(in.shape.dims[0]);
      v->limit = static_cast<int32_t>(in.shape.dims[1]);
      v->delta = static_cast<int32_t>(in.shape.dims[2]);
      return Status::Ok();
    }
    Status s = RequireType(in, crvDataTypeInt32, "input", 0);
    if (!s.ok()) return s;
    if (in.NumElements() != 3) return MakeError(crvStatusInvalidShape, "range input of 3 values");
    if (!have_data) {
      *known = false;
      return Status::Ok();
    }
    const int32_t* d = in.As<const int32_t>();
    v->start = d[0];
    v->limit = d[1];
    v->delta = d[2];
    return Status::Ok();
  }
  const auto* r = call.RecordAs<ns_RangeKernel::Params>();
  if (r == nullptr) return MakeError(crvStatusInvalidArgument, "no range record or input");
  if (call.suffix_type == crvDataTypeInt32 || call.outputs[0].type == crvDataTypeInt32) {
    v->start = r->start.i;
    v->limit = r->limit.i;
    v->delta = r->delta.i;
  } else {
    v->start = r->start.f;
    v->limit = r->limit.f;
    v->delta = r->delta.f;
  }
  return Status::Ok();
}

// TensorFlow's element count: ceil(|limit - start| / |delta|), 0 for a zero or wrong-way delta.
uint64_t RangeCount(const RangeValues& v) {
  if (v.delta == 0 || (v.delta > 0 && v.limit < v.start) || (v.delta < 0 && v.limit > v.start)) {
    return 0;
  }
  return static_cast<uint64_t>(std::ceil(std::fabs((v.limit - v.start) / v.delta)));
}

Status CheckRange(NodeCall& call) {
  RangeValues v;
  bool known = false;
  Status s = ReadRange(call, false, &v, &known);
  if (!s.ok()) return s;
  if (call.outputs[0].shape.rank > 1) return MakeError(crvStatusInvalidShape, "range of rank > 1");
  return Status::Ok();
}

Status InferRange(NodeCall& call) {
  RangeValues v;
  bool known = false;
  Status s = ReadRange(call, false, &v, &known);
  if (!s.ok()) return s;
  // Values behind a host-to-device input are not known here: the output keeps its shape.
  if (known && call.inputs.size() > 0 && call.inputs[0].present) {
    call.outputs[0].shape = Shape::Of({RangeCount(v)});
  }
  return Status::Ok();
}

Status ExecuteRange(NodeCall& call) {
  Status s = CheckRange(call);
  if (!s.ok()) return s;
  RangeValues v;
  bool known = false;
  ReadRange(call, true, &v, &known);
  TensorArg& y = call.outputs[0];
  const uint64_t n = y.NumElements();
  return VisitType<kNumericTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* out = y.As<T>();
    if constexpr (kIsFloat<T>) {
      const float start = static_cast<float>(v.start), delta = static_cast<float>(v.delta);
      for (uint64_t i = 0; i < n; ++i) out[i] = Store<T>(start + static_cast<float>(i) * delta);
    } else {
      const int64_t start = static_cast<int64_t>(v.start), delta = static_cast<int64_t>(v.delta);
      for (uint64_t i = 0; i < n; ++i) {
        out[i] = static_cast<T>(start + static_cast<int64_t>(i) * delta);
      }
    }
    return Status::Ok();
  });
}

}  // namespace

KernelDef GatherKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 2;
  def.max_inputs = 2;
  def.record_sizes = {sizeof(ns_GatherKernel::Params), sizeof(ns_GatherKernel::ParamsV2)};
  def.check = CheckGather;
  def.infer_shapes = InferGather;
  def.execute = ExecuteGather;
  return def;
}

KernelDef ScatterNdUpdateKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = 3;
  def.max_inputs = 3;
  def.record_sizes = {0, sizeof(ns_ScatterNdUpdateKernel::Params)};
  def.in_place_input = 0;
  def.check = CheckScatterNd;
  def.infer_shapes = InferScatterNd;
  def.execute = ExecuteScatterNdUpdate;
  return def;
}

KernelDef RangeKernel() {
  KernelDef def;
  def.data_types = kNumericTypes;
  def.min_inputs = 0;
  def.max_inputs = 1;
  def.record_sizes = {0, sizeof(ns_RangeKernel::Params)};
  def.check = CheckRange;
  def.infer_shapes = InferRange;
  def.execute = ExecuteRange;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

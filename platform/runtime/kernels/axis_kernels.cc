// Kernels along one axis: "reverse_", "roll", "cumsum_fwd_" and "cumprod_fwd_" (the reductions
// are in reduce_kernels.cc, the products in matmul_kernels.cc).
//
// Axes are runtime dimensions (0 = innermost). Every axis and shape is checked before anything
// is written: an axis outside the input's rank fails the node and leaves the output untouched.
// bfloat16 computes in float32 and rounds once per output element; int32 arithmetic wraps.
#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "builtin_kernels.h"
#include "corvane/node_params.h"
#include "corvane/selection_params.h"
#include "kernel_util.h"
#include "parallel_walk.h"

namespace kvusim {
namespace kernels {
namespace {

constexpr uint32_t kScanTypes = kFloatTypes | crvDataTypeInt32;

Status RequireSameType(const TensorArg& x, const TensorArg& y) {
  if (x.type != y.type) {
    return MakeError(
        crvStatusUnsupportedShapeOrType,
        "output type " + TypeName(y.type) + " differs from input type " + TypeName(x.type));
  }
  return Status::Ok();
}

Status RequireAxisInRank(int64_t axis, const Shape& s) {
  if (axis < 0 || axis >= static_cast<int64_t>(s.rank)) {
    return MakeError(crvStatusInvalidArgument,
                     "axis " + std::to_string(axis) + " outside the rank of " + s.DebugString());
  }
  return Status::Ok();
}

// Element counts below and above `axis`.
void AroundAxis(const Shape& s, uint32_t axis, uint64_t* inner, uint64_t* outer) {
  *inner = 1;
  *outer = 1;
  for (uint32_t d = 0; d < axis; ++d) *inner *= s.dims[d];
  for (uint32_t d = axis + 1; d < kMaxDims; ++d) *outer *= s.dims[d];
}

// Wrapping arithmetic for integers, plain arithmetic for floats.
template <typename C>
C Mul(C a, C b) {
  if constexpr (std::is_integral<C>::value) {
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(a) * static_cast<U>(b));
  } else {
    return a * b;
  }
}
template <typename C>
C Add(C a, C b) {
  if constexpr (std::is_integral<C>::value) {
    using U = std::make_unsigned_t<C>;
    return static_cast<C>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}

// ---- reverse ------------------------------------------------------------------------------------
// Inputs: x and an int32 tensor of runtime axes. Repeating an axis reverses it once.
Status ReadReverseAxes(const NodeCall& call, bool* flip) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& axes = call.inputs[1];
  for (uint32_t d = 0; d < kMaxDims; ++d) flip[d] = false;
  Status t = RequireType(axes, crvDataTypeInt32, "input", 1);
  if (!t.ok()) return t;
  if (axes.data == nullptr && axes.NumElements() != 0) {
    return MakeError(crvStatusInvalidArgument, "axis input has no data");
  }
  const int32_t* a = axes.As<const int32_t>();
  for (uint64_t i = 0; i < axes.NumElements(); ++i) {
    Status s = RequireAxisInRank(a[i], x.shape);
    if (!s.ok()) return s;
    flip[a[i]] = true;
  }
  return Status::Ok();
}

Status CheckReverse(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireSameType(x, y);
  if (s.ok()) s = RequireType(call.inputs[1], crvDataTypeInt32, "input", 1);
  if (s.ok() && !x.shape.SameDims(y.shape)) {
    s = MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                             " differs from input shape " + x.shape.DebugString());
  }
  return s;
}

Status InferSameShape(NodeCall& call) {
  call.outputs[0].shape = call.inputs[0].shape;
  return Status::Ok();
}

Status ExecuteReverse(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  if (!x.shape.SameDims(y.shape)) {
    return MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                                " differs from input shape " +
                                                x.shape.DebugString());
  }
  bool flip[kMaxDims];
  Status s = ReadReverseAxes(call, flip);
  if (!s.ok()) return s;
  const uint32_t esize = ElementSize(y.type);
  const uint32_t rank = x.shape.rank;
  const uint64_t n = y.NumElements();
  const uint8_t* in = static_cast<const uint8_t*>(x.data);
  uint8_t* out = static_cast<uint8_t*>(y.data);
  uint64_t idx[kMaxDims] = {0};
  for (uint64_t o = 0; o < n; ++o) {
    uint64_t src = 0, stride = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      const uint64_t i = flip[d] ? x.shape.dims[d] - 1 - idx[d] : idx[d];
      src += i * stride;
      stride *= x.shape.dims[d];
    }
    std::memcpy(out + o * esize, in + src * esize, esize);
    for (uint32_t d = 0; d < rank; ++d) {
      if (++idx[d] < x.shape.dims[d]) break;
      idx[d] = 0;
    }
  }
  return Status::Ok();
}

// ---- cumulative sum and product (ns_CumSumKernel::Params has the same layout) -------------------------------------------------------------------------
Status CheckScan(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  Status s = RequireSameType(x, y);
  if (s.ok() && !x.shape.SameDims(y.shape)) {
    s = MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                             " differs from input shape " + x.shape.DebugString());
  }
  const auto* p = call.RecordAs<ns_CumProdKernel::Params>();
  if (s.ok() && p == nullptr) s = MakeError(crvStatusInvalidArgument, "no scan record");
  if (s.ok()) s = RequireAxisInRank(p->axis, x.shape);
  return s;
}

// Along [outer, len, inner]. Every output element is the sequential sum (product) along the
// axis, in axis order, exactly as one plain loop would make it; only independent lines are
// spread over the workers. inner > 1: a chunk of `inner` accumulators is updated per step along
// the axis (contiguous, vectorised), one task per (outer, chunk). inner = 1: the rows are
// scanned kScanRows at a time, one accumulator per row, so the rows' dependency chains overlap
// instead of one row waiting on each add.
constexpr uint64_t kScanChunk = 256;
constexpr uint64_t kScanRows = 8;

template <typename T, typename Step>
void Scan(const T* x, T* y, uint64_t inner, uint64_t len, uint64_t outer, bool exclusive,
          bool reverse, ComputeT<T> identity, Step step) {
  using C = ComputeT<T>;
  const uint64_t work = outer * len * inner;
  auto at = [&](uint64_t k) { return reverse ? len - 1 - k : k; };
  if (inner == 1) {
    const uint64_t groups = (outer + kScanRows - 1) / kScanRows;
    auto scan_rows = [&](uint64_t g0, uint64_t g1) {
      for (uint64_t g = g0; g < g1; ++g) {
        const uint64_t o0 = g * kScanRows, rows = std::min(kScanRows, outer - o0);
        const T* in = x + o0 * len;
        T* out = y + o0 * len;
        C a[kScanRows];
        for (uint64_t r = 0; r < kScanRows; ++r) a[r] = identity;
        if (rows == kScanRows) {
          for (uint64_t k = 0; k < len; ++k) {
            const uint64_t j = at(k);
            for (uint64_t r = 0; r < kScanRows; ++r) {
              const C v = Load(in[r * len + j]);
              if (exclusive) out[r * len + j] = Store<T>(a[r]);
              a[r] = step(a[r], v);
              if (!exclusive) out[r * len + j] = Store<T>(a[r]);
            }
          }
          continue;
        }
        for (uint64_t r = 0; r < rows; ++r) {
          for (uint64_t k = 0; k < len; ++k) {
            const uint64_t j = r * len + at(k);
            const C v = Load(in[j]);
            if (exclusive) out[j] = Store<T>(a[r]);
            a[r] = step(a[r], v);
            if (!exclusive) out[j] = Store<T>(a[r]);
          }
        }
      }
    };
    if (work < kParallelWalkElements) {
      scan_rows(0, groups);
    } else {
      ParallelFor(groups, kElementCost * static_cast<double>(kScanRows * len), scan_rows);
    }
    return;
  }
  // Narrower chunks (down to 32 columns) while there are fewer tasks than twice the workers.
  uint64_t chunk = kScanChunk;
  while (chunk > 32 && outer * ((inner + chunk - 1) / chunk) < 2 * WorkerCount()) chunk /= 2;
  const uint64_t chunks = (inner + chunk - 1) / chunk;
  auto scan_columns = [&](uint64_t t0, uint64_t t1) {
    C acc[kScanChunk];
    for (uint64_t t = t0; t < t1; ++t) {
      const uint64_t o = t / chunks, i0 = (t % chunks) * chunk;
      const uint64_t m = std::min(chunk, inner - i0);
      for (uint64_t i = 0; i < m; ++i) acc[i] = identity;
      for (uint64_t k = 0; k < len; ++k) {
        const uint64_t first = (o * len + at(k)) * inner + i0;
        const T* in = x + first;
        T* out = y + first;
        if (exclusive) {
          for (uint64_t i = 0; i < m; ++i) {
            out[i] = Store<T>(acc[i]);
            acc[i] = step(acc[i], Load(in[i]));
          }
        } else {
          for (uint64_t i = 0; i < m; ++i) {
            acc[i] = step(acc[i], Load(in[i]));
            out[i] = Store<T>(acc[i]);
          }
        }
      }
    }
  };
  if (work < kParallelWalkElements) {
    scan_columns(0, outer * chunks);
  } else {
    ParallelFor(outer * chunks, kElementCost * static_cast<double>(len * std::min(chunk, inner)),
                scan_columns);
  }
}

template <bool kProduct>
Status ExecuteScan(NodeCall& call) {
  Status s = CheckScan(call);
  if (!s.ok()) return s;
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  const auto& p = *call.RecordAs<ns_CumProdKernel::Params>();
  const uint32_t axis = static_cast<uint32_t>(p.axis);
  uint64_t inner, outer;
  AroundAxis(x.shape, axis, &inner, &outer);
  return VisitType<kScanTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using C = ComputeT<T>;
    auto step = [](C a, C v) { return kProduct ? Mul(a, v) : Add(a, v); };
    Scan<T>(x.As<const T>(), y.As<T>(), inner, x.shape.dims[axis], outer, p.exclusive != 0,
            p.reverse != 0, C(kProduct ? 1 : 0), step);
    return Status::Ok();
  });
}

}  // namespace

KernelDef ReverseKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 2;
  def.check = CheckReverse;
  def.infer_shapes = InferSameShape;
  def.execute = ExecuteReverse;
  return def;
}

namespace {

// The roll's shifts are taken modulo each launch's sizes, so a recipe built for a range of
// shapes rolls every call by its own amount.
Status ExecuteRoll(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  if (!x.shape.SameDims(y.shape)) {
    return MakeError(crvStatusInvalidShape, "output shape " + y.shape.DebugString() +
                                                " differs from input shape " +
                                                x.shape.DebugString());
  }
  const auto& p = *call.RecordAs<crvRollParams>();
  const uint32_t rank = x.shape.rank;
  uint64_t to_first[kMaxDims];  // the output index that input index 0 moves to
  for (uint32_t d = 0; d < rank; ++d) {
    const int64_t n = static_cast<int64_t>(x.shape.dims[d]);
    to_first[d] = n == 0 ? 0 : static_cast<uint64_t>(((p.shifts[d] % n) + n) % n);
  }
  const uint32_t esize = ElementSize(y.type);
  const uint64_t count = x.NumElements();
  const uint8_t* in = static_cast<const uint8_t*>(x.data);
  uint8_t* out = static_cast<uint8_t*>(y.data);
  uint64_t idx[kMaxDims] = {0};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t dst = 0, stride = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      uint64_t j = idx[d] + to_first[d];
      if (j >= x.shape.dims[d]) j -= x.shape.dims[d];
      dst += j * stride;
      stride *= x.shape.dims[d];
    }
    std::memcpy(out + dst * esize, in + i * esize, esize);
    for (uint32_t d = 0; d < rank; ++d) {
      if (++idx[d] < x.shape.dims[d]) break;
      idx[d] = 0;
    }
  }
  return Status::Ok();
}

Status CheckRoll(NodeCall& call) {
  Status s = RequireSameType(call.inputs[0], call.outputs[0]);
  if (s.ok() && !call.inputs[0].shape.SameDims(call.outputs[0].shape)) {
    s = MakeError(crvStatusInvalidShape, "output shape " + call.outputs[0].shape.DebugString() +
                                             " differs from input shape " +
                                             call.inputs[0].shape.DebugString());
  }
  return s;
}

}  // namespace

KernelDef RollKernel() {
  KernelDef def;
  def.data_types = kAllByteTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = {sizeof(crvRollParams)};
  def.check = CheckRoll;
  def.infer_shapes = InferSameShape;
  def.execute = ExecuteRoll;
  return def;
}

KernelDef CumProdKernel() {
  KernelDef def;
  def.data_types = kScanTypes;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = {sizeof(ns_CumProdKernel::Params)};
  def.check = CheckScan;
  def.infer_shapes = InferSameShape;
  def.execute = ExecuteScan<true>;
  return def;
}

KernelDef CumSumKernel() {
  KernelDef def = CumProdKernel();
  def.execute = ExecuteScan<false>;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

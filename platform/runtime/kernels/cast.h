// Value casts "cast_<s>_to_<d>" between the ten computable element types: the kernel definitions,
// shared by the cast files, which instantiate them by source type (cast_from_*.cc) so that they
// compile side by side.
//
// Defaults (no record, or rounding mode 5): float to integer truncates toward zero, NaN and
// out-of-range values giving the target's minimum; float32 to bfloat16 rounds half to even;
// integer to integer wraps (two's complement); integer to float rounds to nearest. A record
// (ns_CastKernel::Params) chooses another rounding for float sources: half to even, down, up,
// stochastic (seeded by the node id, so a recipe computes the same values on every launch),
// toward zero or half away from zero.
//
// Included only by the cast files. Everything but CastKernel is file-local (an unnamed
// namespace), so each file instantiates and optimises its kernels as the one file did.
#ifndef PLATFORM_RUNTIME_KERNELS_CAST_H_
#define PLATFORM_RUNTIME_KERNELS_CAST_H_

#include <cmath>
#include <cstring>

#include "builtin_kernels.h"
#include "corvane/node_params.h"
#include "elementwise.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

uint64_t SplitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Rounds a float to an integral value by `mode`; `random` is a uniform 64-bit value used by
// stochastic rounding.
double RoundIntegral(float v, int32_t mode, uint64_t random) {
  switch (mode) {
    case CAST_ROUND_HALF_NE: {
      double r = std::floor(static_cast<double>(v));
      double d = static_cast<double>(v) - r;
      if (d > 0.5 || (d == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
      return r;
    }
    case CAST_ROUND_DOWN:
      return std::floor(v);
    case CAST_ROUND_UP:
      return std::ceil(v);
    case CAST_ROUND_SR: {
      double f = std::floor(static_cast<double>(v));
      double frac = static_cast<double>(v) - f;
      double u = static_cast<double>(random >> 11) * 0x1.0p-53;
      return u < frac ? f + 1.0 : f;
    }
    case CAST_ROUND_HALF_AZ:
      return std::round(v);
    default:  // toward zero, default
      return std::trunc(v);
  }
}

// float32 to bfloat16 by `mode`. NaN stays a quiet NaN.
bf16 RoundToBf16(float v, int32_t mode, uint64_t random) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return FloatToBf16(v);
  const uint32_t low = u & 0xFFFFu;
  const bool negative = (u >> 31) != 0;
  uint32_t mag = u & 0x7FFFFFFFu;
  switch (mode) {
    case CAST_ROUND_ZERO:
      break;
    case CAST_ROUND_DOWN:
      if (negative && low != 0) mag += 0x10000u;
      break;
    case CAST_ROUND_UP:
      if (!negative && low != 0) mag += 0x10000u;
      break;
    case CAST_ROUND_HALF_AZ:
      mag += 0x8000u;
      break;
    case CAST_ROUND_SR:
      mag += static_cast<uint32_t>(random & 0xFFFFu);
      break;
    default:  // half to even, default
      return FloatToBf16(v);
  }
  if (mag > 0x7F800000u) mag = 0x7F800000u;  // a carry past the largest finite value is inf
  return bf16{static_cast<uint16_t>(((negative ? 0x80000000u : 0u) | mag) >> 16)};
}

int32_t CastMode(const NodeCall& call) {
  auto* p = call.RecordAs<ns_CastKernel::Params>();
  return p ? p->round_mode : CAST_ROUND_DEFAULT;
}

// Elements [index0, index0 + n) of a cast by `mode`: `in` and `out` point at element index0.
// The random bits of element i depend on i alone, so pieces on different workers (or blocks of
// a fused chain) draw what one pass would.
template <typename S, typename D>
void CastElements(const S* in, D* out, uint64_t index0, uint64_t n, int32_t mode, uint64_t seed) {
  constexpr bool float_source = kIsFloat<S>;
  // Half to even is the default rounding; a widening to float32 is exact in every mode.
  constexpr bool widening = std::is_same<S, bf16>::value && std::is_same<D, float>::value;
  if (!float_source || mode == CAST_ROUND_DEFAULT || widening ||
      (std::is_same<D, bf16>::value && mode == CAST_ROUND_HALF_NE)) {
    ConvertRow<D>(in, out, n);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const float v = Load(in[i]);
    const uint64_t random = mode == CAST_ROUND_SR ? SplitMix64(seed ^ (index0 + i)) : 0;
    if constexpr (std::is_same<D, bf16>::value) {
      out[i] = RoundToBf16(v, mode, random);
    } else if constexpr (kIsFloat<D>) {
      out[i] = Store<D>(v);
    } else {
      out[i] = FloatToInt<D>(RoundIntegral(v, mode, random));
    }
  }
}

template <typename S, typename D>
Status ExecuteCast(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  TensorArg& y = call.outputs[0];
  const int32_t mode = CastMode(call);
  const S* in = x.As<S>();
  D* out = y.As<D>();
  const uint64_t n = y.NumElements();
  if (x.NumElements() != n) {
    return MakeError(crvStatusInvalidShape, "input shape " + x.shape.DebugString() +
                                                " and output shape " + y.shape.DebugString() +
                                                " hold different element counts");
  }
  const bool plain = !kIsFloat<S> || mode == CAST_ROUND_DEFAULT;
  const uint64_t seed = SplitMix64(call.node_id);
  ParallelElements(n, (plain ? 1 : 4) * kElementCost, [&](uint64_t first, uint64_t last) {
    CastElements<S, D>(in + first, out + first, first, last - first, mode, seed);
  });
  return Status::Ok();
}

template <typename S, typename D>
Status PrepareCast(const NodeCall& call, ChunkFn* chunks) {
  if (call.inputs[0].NumElements() != call.outputs[0].NumElements()) {
    return NotChunked("element counts differ");
  }
  const int32_t mode = CastMode(call);
  const uint64_t seed = SplitMix64(call.node_id);
  *chunks = [mode, seed](const void* const* in, void* const* out, uint64_t first, uint64_t n) {
    CastElements<S, D>(static_cast<const S*>(in[0]), static_cast<D*>(out[0]), first, n, mode,
                       seed);
  };
  return Status::Ok();
}

template <typename S, typename D>
Status CheckCast(NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  const TensorArg& y = call.outputs[0];
  if (x.type != TypeCodeOf<S>::value || y.type != TypeCodeOf<D>::value) {
    return MakeError(crvStatusUnsupportedShapeOrType,
                     "cast from " + TypeName(TypeCodeOf<S>::value) + " to " +
                         TypeName(TypeCodeOf<D>::value) + " got tensors of types " +
                         TypeName(x.type) + " and " + TypeName(y.type));
  }
  const int32_t mode = CastMode(call);
  if (mode < CAST_ROUND_HALF_NE || mode > CAST_ROUND_HALF_AZ) {
    return MakeError(crvStatusCompileFailed,
                     "rounding mode " + std::to_string(mode) + " is not supported");
  }
  if (x.NumElements() != y.NumElements()) {
    return MakeError(crvStatusInvalidShape, "input shape " + x.shape.DebugString() +
                                                " and output shape " + y.shape.DebugString() +
                                                " hold different element counts");
  }
  return Status::Ok();
}

Status InferCastShapes(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  if (y.NumElements() != call.inputs[0].NumElements()) y.shape = call.inputs[0].shape;
  return Status::Ok();
}

}  // namespace

template <typename S, typename D>
KernelDef CastKernel() {
  KernelDef def;
  def.data_types = TypeCodeOf<S>::value | TypeCodeOf<D>::value;
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = {0, sizeof(ns_CastKernel::Params)};
  def.check = CheckCast<S, D>;
  def.infer_shapes = InferCastShapes;
  def.execute = ExecuteCast<S, D>;
  def.prepare_chunks = PrepareCast<S, D>;
  return def;
}

// Instantiates CastKernel from source type S to each of the ten computable types.
#define KVUSIM_CAST_FROM(S)                     \
  template KernelDef CastKernel<S, float>();    \
  template KernelDef CastKernel<S, bf16>();     \
  template KernelDef CastKernel<S, int8_t>();   \
  template KernelDef CastKernel<S, int16_t>();  \
  template KernelDef CastKernel<S, int32_t>();  \
  template KernelDef CastKernel<S, int64_t>();  \
  template KernelDef CastKernel<S, uint8_t>();  \
  template KernelDef CastKernel<S, uint16_t>(); \
  template KernelDef CastKernel<S, uint32_t>(); \
  template KernelDef CastKernel<S, uint64_t>();

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_CAST_H_

// Dropout. ns_DropoutKernel::Params carries the ratio (probability of dropping) and a seed.
//   "dropout_fwd_": {x} or {x, int32 seed [1]} -> (y, int8 mask). Element i is kept when the
//       uniform draw of (seed, i) is at least the ratio: mask 1, y = x / (1 - ratio); otherwise
//       mask 0, y = 0. The seed is the seed input's value when present, else the record's; the
//       same seed gives the same mask on every launch.
//   "dropout_bwd_": (dy, int8 mask) -> dx = dy * mask / (1 - ratio), all of one shape.
// A ratio outside [0, 1) is refused at compile.
#include <cmath>

#include "builtin_kernels.h"
#include "corvane/norm_params.h"
#include "dropout_mask.h"
#include "gemm_core.h"
#include "kernel_util.h"
#include "random_philox.h"

namespace kvusim {
namespace kernels {
namespace {

using ns_DropoutKernel::Params;

constexpr uint32_t kStreamDropout = 6;  // after the random kernels' streams

Status CheckDropout(NodeCall& call, bool forward) {
  const Params* p = call.RecordAs<Params>();
  if (p == nullptr || !(p->ratio >= 0.f && p->ratio < 1.f)) {
    return MakeError(crvStatusInvalidArgument,
                     call.Describe() + ": the dropout ratio must lie in [0, 1)");
  }
  const TensorArg& x = call.inputs[0];
  const TensorArg& mask = forward ? call.outputs[1] : call.inputs[1];
  const TensorArg& y = call.outputs[0];
  bool ok = mask.type == crvDataTypeInt8 && mask.shape.SameDims(x.shape) && y.type == x.type &&
            y.shape.SameDims(x.shape);
  if (forward && call.inputs.size() == 2) {
    ok = ok && call.inputs[1].type == crvDataTypeInt32 && call.inputs[1].NumElements() >= 1;
  }
  if (!ok) {
    return MakeError(crvStatusInvalidShape,
                     call.Describe() + ": tensors do not fit x " + TypeName(x.type) +
                         x.shape.DebugString() + " (mask " + TypeName(mask.type) +
                         mask.shape.DebugString() + ")");
  }
  return Status::Ok();
}

Status InferDropout(NodeCall& call) {
  for (TensorArg& out : call.outputs) out.shape = call.inputs[0].shape;
  return Status::Ok();
}

Status ExecuteForward(NodeCall& call) {
  Status s = CheckDropout(call, true);
  if (!s.ok()) return s;
  const Params& p = *call.RecordAs<Params>();
  const uint32_t seed = call.inputs.size() == 2
                            ? static_cast<uint32_t>(call.inputs[1].As<const int32_t>()[0])
                            : p.seed;
  const float scale = 1.f / (1.f - p.ratio);
  const uint64_t n = call.inputs[0].NumElements();
  int8_t* mask = call.outputs[1].As<int8_t>();
  FillDropoutMask(seed, p.ratio, n, mask);
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = call.inputs[0].As<const T>();
    T* y = call.outputs[0].As<T>();
    ParallelFor(n, 2.0, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        y[i] = Store<T>(mask[i] ? Load(x[i]) * scale : 0.f);
      }
    });
    return Status::Ok();
  });
}

Status ExecuteBackward(NodeCall& call) {
  Status s = CheckDropout(call, false);
  if (!s.ok()) return s;
  const float scale = 1.f / (1.f - call.RecordAs<Params>()->ratio);
  const uint64_t n = call.inputs[0].NumElements();
  const int8_t* mask = call.inputs[1].As<const int8_t>();
  return VisitType<kFloatTypes>(call.inputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* dy = call.inputs[0].As<const T>();
    T* dx = call.outputs[0].As<T>();
    ParallelFor(n, 2.0, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        dx[i] = Store<T>(Load(dy[i]) * static_cast<float>(mask[i]) * scale);
      }
    });
    return Status::Ok();
  });
}

}  // namespace

void FillDropoutMask(uint32_t seed, float ratio, uint64_t n, int8_t* mask) {
  SeedDigest digest(kStreamDropout);
  digest.Add(seed);
  const PhiloxKey key = digest.Key();
  // Four elements per Philox block; each block depends on its index only.
  ParallelFor((n + 3) / 4, 30.0, [&](uint64_t first, uint64_t last) {
    for (uint64_t b = first; b < last; ++b) {
      const PhiloxBlock r = Philox4x32(key, PhiloxCounter().Plus(b));
      for (uint64_t k = 0; k < 4 && b * 4 + k < n; ++k) {
        mask[b * 4 + k] = static_cast<float>(r.w[k] >> 8) * 0x1p-24f >= ratio ? 1 : 0;
      }
    }
  });
}

KernelDef DropoutFwdKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = 1;
  def.max_inputs = 2;
  def.min_outputs = def.max_outputs = 2;
  def.record_sizes = {sizeof(Params)};
  def.check = [](NodeCall& call) { return CheckDropout(call, true); };
  def.infer_shapes = InferDropout;
  def.execute = ExecuteForward;
  return def;
}

KernelDef DropoutBwdKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 2;
  def.record_sizes = {sizeof(Params)};
  def.check = [](NodeCall& call) { return CheckDropout(call, false); };
  def.infer_shapes = InferDropout;
  def.execute = ExecuteBackward;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

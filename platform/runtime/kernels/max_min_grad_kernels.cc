// "max_bwd_" / "min_bwd_": (grad, x, y) -> (dx, dy), the gradients of max(x, y) / min(x, y).
// x and y broadcast to grad's shape; where x >= y (max) or x <= y (min) x is selected (ties go
// to x, a NaN comparison to y). Each output receives grad where its operand was selected,
// summed over the dimensions in which the output has size 1 and grad does not. Sums are
// float32; bfloat16 outputs are rounded once.
#include <string>
#include <vector>

#include "builtin_kernels.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Every size of `t` equals grad's or is 1.
bool FitsGrad(const Shape& t, const Shape& g) {
  if (t.rank > g.rank && t.NumElements() != g.NumElements()) return false;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    if (t.dim(d) != g.dim(d) && t.dim(d) != 1) return false;
  }
  return true;
}

Status CheckMaxMinGrad(NodeCall& call) {
  const TensorArg& g = call.inputs[0];
  Status s = RequireType(g, kFloatTypes, "input", 0);
  if (!s.ok()) return s;
  auto check = [&](const TensorArg& t, const char* what) {
    if (t.type != g.type) {
      return MakeError(crvStatusInvalidArgument, call.Describe() + ": " + what + " type " +
                                                     TypeName(t.type) + " is not grad's");
    }
    if (!FitsGrad(t.shape, g.shape)) {
      return MakeError(crvStatusInvalidShape, call.Describe() + ": " + what + " " +
                                                  t.shape.DebugString() + " does not fit grad " +
                                                  g.shape.DebugString());
    }
    return Status::Ok();
  };
  for (const auto& [t, what] : {std::pair<const TensorArg*, const char*>{&call.inputs[1], "x"},
                                {&call.inputs[2], "y"},
                                {&call.outputs[0], "dx"},
                                {&call.outputs[1], "dy"}}) {
    s = check(*t, what);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status InferMaxMinGrad(NodeCall& call) {
  call.outputs[0].shape = call.inputs[1].shape;
  call.outputs[1].shape = call.inputs[2].shape;
  return Status::Ok();
}

// Element strides of `t` over grad's dimensions (0 where `t` has size 1).
std::vector<uint64_t> Strides(const Shape& t) {
  std::vector<uint64_t> s(kMaxDims);
  uint64_t acc = 1;
  for (uint32_t d = 0; d < kMaxDims; ++d) {
    s[d] = t.dim(d) == 1 ? 0 : acc;
    acc *= t.dim(d);
  }
  return s;
}

template <bool kMax>
Status ExecuteMaxMinGrad(NodeCall& call) {
  Status s = CheckMaxMinGrad(call);
  if (!s.ok()) return s;
  const TensorArg& g = call.inputs[0];
  return VisitType<kFloatTypes>(g.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* grad = g.As<const T>();
    const T* x = call.inputs[1].As<const T>();
    const T* y = call.inputs[2].As<const T>();
    std::vector<float> dx(call.outputs[0].NumElements(), 0.0f);
    std::vector<float> dy(call.outputs[1].NumElements(), 0.0f);
    const std::vector<uint64_t> sx = Strides(call.inputs[1].shape), sy = Strides(call.inputs[2].shape),
                                sdx = Strides(call.outputs[0].shape),
                                sdy = Strides(call.outputs[1].shape);
    uint64_t idx[kMaxDims] = {0};
    const uint64_t n = g.NumElements();
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t ox = 0, oy = 0, odx = 0, ody = 0;
      for (uint32_t d = 0; d < kMaxDims; ++d) {
        ox += idx[d] * sx[d];
        oy += idx[d] * sy[d];
        odx += idx[d] * sdx[d];
        ody += idx[d] * sdy[d];
      }
      const float a = Load(x[ox]), b = Load(y[oy]);
      const bool to_x = kMax ? a >= b : a <= b;
      (to_x ? dx[odx] : dy[ody]) += Load(grad[i]);
      for (uint32_t d = 0; d < kMaxDims; ++d) {
        if (++idx[d] < g.shape.dim(d)) break;
        idx[d] = 0;
      }
    }
    for (size_t i = 0; i < dx.size(); ++i) call.outputs[0].template As<T>()[i] = Store<T>(dx[i]);
    for (size_t i = 0; i < dy.size(); ++i) call.outputs[1].template As<T>()[i] = Store<T>(dy[i]);
    return Status::Ok();
  });
}

KernelDef MaxMinGradDef(KernelFn execute) {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 3;
  def.min_outputs = def.max_outputs = 2;
  def.check = CheckMaxMinGrad;
  def.infer_shapes = InferMaxMinGrad;
  def.execute = std::move(execute);
  return def;
}

}  // namespace

KernelDef MaxBwdKernel() { return MaxMinGradDef(ExecuteMaxMinGrad<true>); }
KernelDef MinBwdKernel() { return MaxMinGradDef(ExecuteMaxMinGrad<false>); }

}  // namespace kernels
}  // namespace kvusim

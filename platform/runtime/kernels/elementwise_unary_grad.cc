// Elementwise activation gradients ("relu_bwd_", "tanh_bwd_", ..., "gelu_bwd_"):
// (incoming gradient or first operand, saved tensor) -> dx.
#include <cmath>
#include <cstring>

#include "eigen_unary.h"
#include "elementwise_unary.h"

namespace kvusim {
namespace kernels {
namespace {

// The gradient times a 0/1 factor. For floats the factor is made from the comparison's bits:
// written as a select (or a bool converted to float) the compiler turns g * 1 into g behind a
// jump per element and leaves the row scalar; the product is the same either way.
template <typename C>
inline C ZeroOrOne(bool keep) {
  if constexpr (std::is_same<C, float>::value) {
    const uint32_t bits = 0x3F800000u & (0u - static_cast<uint32_t>(keep));
    float factor;
    std::memcpy(&factor, &bits, sizeof(factor));
    return factor;
  } else {
    return keep ? C(1) : C(0);
  }
}
struct ReluGradOp : OpBase {
  template <typename C>
  C operator()(C g, C f) const {
    return g * ZeroOrOne<C>(f > C(0));
  }
};
struct Relu6GradOp : OpBase {
  template <typename C>
  C operator()(C g, C f) const {
    return g * ZeroOrOne<C>((f > C(0)) & (f < C(6)));
  }
};
// TensorFlow's CPU kernels order some products one way in their packets and another in the
// scalar form of the elements after the last whole packet: each element rounds as there. In
// bfloat16 every step rounds (RoundBf16). The call operator serves broadcast operands.
struct PacketPositioned : OpBase {
  uint64_t whole = 0;
  bool bf16_steps = false;
  template <typename T>
  Status Init(const NodeCall& call) {
    const uint64_t count = call.outputs[0].NumElements();
    whole = count - count % kEigenPacketFloats;
    bf16_steps = std::is_same<T, bf16>::value;
    return Status::Ok();
  }
  template <bool kBf16>
  static float R(float v) {
    return kBf16 ? RoundBf16(v) : v;
  }
};
// The scalar form's call operator.
#define KVUSIM_SCALAR_CALL                                                                   \
  float operator()(float dy, float y) const {                                               \
    return bf16_steps ? Scalar<true>(dy, y) : Scalar<false>(dy, y);                          \
  }
struct TanhGradOp : PacketPositioned {
  template <bool B>
  float InPacket(float dy, float y) const {
    return Scalar<B>(dy, y);
  }
  template <bool B>
  float Scalar(float dy, float y) const {
    return dy * R<B>(1.0f - R<B>(y * y));
  }
  KVUSIM_SCALAR_CALL
};
struct SigmoidGradOp : PacketPositioned {
  template <bool B>
  float InPacket(float dy, float y) const {
    return dy * R<B>(y * R<B>(1.0f - y));
  }
  template <bool B>
  float Scalar(float dy, float y) const {
    return R<B>(dy * y) * R<B>(1.0f - y);
  }
  KVUSIM_SCALAR_CALL
};
// The square root's, the reciprocal square root's and the reciprocal's gradients are +0 where
// the incoming gradient is zero (of either sign), whatever y holds: TensorFlow's kernels test dy
// before the formula, so a zero gradient through sqrt(0) = 0 or an infinite y stays 0 instead of
// 0 * inf = NaN. Elsewhere the products run in TensorFlow's order, so that rounding agrees.
struct SqrtGradOp : PacketPositioned {
  template <bool B>
  float InPacket(float dy, float y) const {
    return dy == 0.0f ? 0.0f : R<B>(0.5f / y) * dy;
  }
  template <bool B>
  float Scalar(float dy, float y) const {
    return dy == 0.0f ? 0.0f : R<B>(0.5f * dy) / y;
  }
  KVUSIM_SCALAR_CALL
};
// In packets the two products are each zero where their second factor is (y * dy first).
struct RsqrtGradOp : PacketPositioned {
  template <bool B>
  float InPacket(float dy, float y) const {
    const float inner = dy == 0.0f ? 0.0f : R<B>(y * dy);
    return inner == 0.0f ? 0.0f : R<B>(-0.5f * R<B>(y * y)) * inner;
  }
  template <bool B>
  float Scalar(float dy, float y) const {
    return dy == 0.0f ? 0.0f : R<B>(-0.5f * R<B>(dy * y)) * R<B>(y * y);
  }
  KVUSIM_SCALAR_CALL
};
#undef KVUSIM_SCALAR_CALL
// (dy, x) where x is the reciprocal's input: -dy / x^2 (= -dy * y^2 with y = 1/x).
struct ReciprocalGradOp : OpBase {
  float operator()(float dy, float x) const { return dy == 0.0f ? 0.0f : -dy / (x * x); }
};
struct EluGradOp : OpBase {
  float alpha = 1.0f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_EluKernel::ParamsV2>()) alpha = p->alpha;
    if (auto* p = call.RecordAs<ns_EluKernel::Params>()) alpha = p->alpha;
    return Status::Ok();
  }
  float operator()(float g, float y) const { return y < 0.0f ? g * (y + alpha) : g; }
};
// The constants are those of the element type, as TensorFlow writes them: in bfloat16 the sum
// y + scale * alpha cancels to 0 for y = -(scale * alpha) rounded to bfloat16.
struct SeluGradOp : OpBase {
  float scale = 1.0507009873554805f, scale_alpha = 1.0507009873554805f * 1.6732632423543772f;
  template <typename T>
  Status Init(const NodeCall& call) {
    float alpha = 1.6732632423543772f;
    if (auto* p = call.RecordAs<ns_SeluKernel::ParamsV2>()) {
      scale = p->scale;
      alpha = p->alpha;
    } else if (auto* p = call.RecordAs<ns_SeluKernel::Params>()) {
      scale = p->scale;
      alpha = p->alpha;
    }
    scale_alpha = Load(Store<T>(scale * alpha));
    scale = Load(Store<T>(scale));
    return Status::Ok();
  }
  float operator()(float g, float y) const {
    return y < 0.0f ? g * (y + scale_alpha) : g * scale;
  }
};
struct LeakyReluGradOp : LeakyReluSlope {
  float operator()(float g, float f) const { return f > 0.0f ? g : g * alpha; }
};

// (grad, x, t) -> grad * d/dx [0.5 x (1 + t(x))], with t saved by the forward node.
struct GeluGradOp : OpBase {
  bool approximate = true;
  template <typename T>
  Status Init(const NodeCall& call) {
    approximate = GeluApproximate(call);
    return Status::Ok();
  }
  float operator()(float g, float x, float t) const {
    float dt;
    if (approximate) {
      dt = (1.0f - t * t) * kSqrt2OverPi * (1.0f + 3.0f * kGeluCubic * x * x);
    } else {
      dt = 2.0f * kInvSqrt2Pi * std::exp(-0.5f * x * x);
    }
    return g * (0.5f * (1.0f + t) + 0.5f * x * dt);
  }
};

}  // namespace

KernelDef ReluGradKernel() { return MakeGradient<ReluGradOp, kSignedTypes | kUnsignedIntTypes>(2); }
KernelDef Relu6GradKernel() {
  return MakeGradient<Relu6GradOp, kSignedTypes | kUnsignedIntTypes>(2);
}
KernelDef TanhGradKernel() { return MakeGradient<TanhGradOp, kFloatTypes>(2); }
KernelDef SigmoidGradKernel() { return MakeGradient<SigmoidGradOp, kFloatTypes>(2); }
KernelDef SqrtGradKernel() { return MakeGradient<SqrtGradOp, kFloatTypes>(2); }
KernelDef RsqrtGradKernel() { return MakeGradient<RsqrtGradOp, kFloatTypes>(2); }
KernelDef ReciprocalGradKernel() { return MakeGradient<ReciprocalGradOp, kFloatTypes>(2); }
KernelDef EluGradKernel() {
  return MakeGradient<EluGradOp, kFloatTypes>(
      2, {sizeof(ns_EluKernel::ParamsV2), sizeof(ns_EluKernel::Params)});
}
KernelDef SeluGradKernel() {
  return MakeGradient<SeluGradOp, kFloatTypes>(
      2, {sizeof(ns_SeluKernel::ParamsV2), sizeof(ns_SeluKernel::Params)});
}
KernelDef LeakyReluGradKernel() {
  return MakeGradient<LeakyReluGradOp, kFloatTypes>(2, {sizeof(ns_LeakyReluKernel::Params)});
}
KernelDef GeluGradKernel() {
  return MakeGradient<GeluGradOp, kFloatTypes>(3, {0, sizeof(ns_GeluKernel::Params)});
}

}  // namespace kernels
}  // namespace kvusim

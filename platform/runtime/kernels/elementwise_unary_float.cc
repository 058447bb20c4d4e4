// Float functions and activations of the one-input family ("acos_fwd_" ... "tanh_fwd_",
// "gammaln_fwd_", "erfinv_fwd_", "round_fwd_", "softplus_fwd_", "elu_/selu_/leakyrelu_fwd_",
// "gelu_fwd_"): float32 and bfloat16, computed in float32.
#include <algorithm>
#include <cmath>
#include <limits>

#include "eigen_unary.h"
#include "elementwise_unary.h"
#include "unsupported/Eigen/SpecialFunctions"

namespace kvusim {
namespace kernels {
namespace {

#define KVUSIM_FLOAT_UNARY(Name, expr)               \
  struct Name : OpBase {                             \
    float operator()(float x) const { return expr; } \
  };

// A function TensorFlow's CPU kernel computes with an Eigen functor: each element takes the
// form (packet or scalar) the CPU kernel gives it at its position in the output.
template <EigenFn Fn>
struct EigenOp : OpBase {
  uint64_t count = 0;
  bool bf16_steps = false;  // see RoundBf16
  template <typename T>
  Status Init(const NodeCall& call) {
    count = call.outputs[0].NumElements();
    bf16_steps = std::is_same<T, bf16>::value;
    return Status::Ok();
  }
  float R(float v) const { return bf16_steps ? RoundBf16(v) : v; }
  // A broadcast operand: its only element, as the CPU computes a one-element tensor.
  float operator()(float x) const { return EigenScalar(Fn, x); }
  void Row(const float* x, float* y, uint64_t first, uint64_t n) const {
    EigenRow(Fn, x, y, first, n, count);
  }
};

// Rows of a function built on Eigen's exp, in pieces at their positions: e = exp(sign * x)
// (rounded to bfloat16 with `bf16_steps`), then `finish(x, e, y, first, m)`.
template <typename Finish>
void ExpRows(const float* x, float* y, uint64_t first, uint64_t n, uint64_t count,
             bool bf16_steps, float sign, Finish&& finish) {
  constexpr uint64_t kPiece = 256;
  float e[kPiece];
  for (uint64_t j = 0; j < n; j += kPiece) {
    const uint64_t m = std::min(kPiece, n - j);
    for (uint64_t i = 0; i < m; ++i) e[i] = sign * x[j + i];
    EigenRow(EigenFn::kExp, e, e, first + j, m, count);
    if (bf16_steps) {
      for (uint64_t i = 0; i < m; ++i) e[i] = RoundBf16(e[i]);
    }
    finish(x + j, e, y + j, first + j, m);
  }
}

// 1 / (1 + exp(-x)): in float32 Eigen's own logistic function; in bfloat16 Eigen's generic form,
// each step rounded.
struct SigmoidOp : EigenOp<EigenFn::kLogistic> {
  float operator()(float x) const {
    if (!bf16_steps) return EigenScalar(EigenFn::kLogistic, x);
    return 1.0f / R(1.0f + R(EigenScalar(EigenFn::kExp, -x)));
  }
  void Row(const float* x, float* y, uint64_t first, uint64_t n) const {
    if (!bf16_steps) return EigenRow(EigenFn::kLogistic, x, y, first, n, count);
    ExpRows(x, y, first, n, count, true, -1.0f,
            [&](const float*, const float* e, float* ys, uint64_t, uint64_t m) {
              for (uint64_t i = 0; i < m; ++i) ys[i] = 1.0f / R(1.0f + e[i]);
            });
  }
};

KVUSIM_FLOAT_UNARY(AcosOp, std::acos(x))
KVUSIM_FLOAT_UNARY(AcoshOp, std::acosh(x))
KVUSIM_FLOAT_UNARY(AsinOp, std::asin(x))
KVUSIM_FLOAT_UNARY(AsinhOp, std::asinh(x))
KVUSIM_FLOAT_UNARY(AtanOp, std::atan(x))
KVUSIM_FLOAT_UNARY(AtanhOp, std::atanh(x))
KVUSIM_FLOAT_UNARY(CeilOp, std::ceil(x))
KVUSIM_FLOAT_UNARY(CoshOp, std::cosh(x))
// TensorFlow's CPU kernel's erf (Eigen's rational approximation, clamped at |x| = 4), so that
// the device gives its bits; it also runs as vector code, where the library's erf is a call.
inline float Erf(float x) { return Eigen::numext::erf(x); }

// The erf node runs Eigen's packets as the CPU kernel does (the loop over the scalar form above
// is not vectorised by the compiler: about ten times slower).
struct ErfOp : EigenOp<EigenFn::kErf> {};
KVUSIM_FLOAT_UNARY(FloorOp, std::floor(x))
KVUSIM_FLOAT_UNARY(SinhOp, std::sinh(x))
KVUSIM_FLOAT_UNARY(SoftsignOp, x / (1.0f + std::fabs(x)))
KVUSIM_FLOAT_UNARY(TanOp, std::tan(x))
#undef KVUSIM_FLOAT_UNARY

struct GammalnOp : OpBase {
  float operator()(float x) const {
    int sign;
    return lgammaf_r(x, &sign);  // reentrant form: no global sign variable
  }
};

// TensorFlow's softplus: x above -threshold, exp(x) below threshold, log1p(exp(x)) between,
// with threshold = log(epsilon of the element type) + 2; exp and log1p are Eigen's.
struct SoftplusOp : EigenOp<EigenFn::kExp> {
  float threshold = 0;
  template <typename T>
  Status Init(const NodeCall& call) {
    const float eps = std::is_same<T, bf16>::value ? 0.0078125f  // 2^-7
                                                   : std::numeric_limits<float>::epsilon();
    threshold = std::log(eps) + 2.0f;
    return EigenOp::Init<T>(call);
  }
  float Select(float x, float e, float l) const {
    return x > -threshold ? x : (x < threshold ? e : l);
  }
  float operator()(float x) const {
    const float e = R(EigenScalar(EigenFn::kExp, x));
    return Select(x, e, EigenScalar(EigenFn::kLog1p, e));
  }
  void Row(const float* x, float* y, uint64_t first, uint64_t n) const {
    ExpRows(x, y, first, n, count, bf16_steps, 1.0f,
            [&](const float* xs, const float* e, float* ys, uint64_t at, uint64_t m) {
              float l[256];
              EigenRow(EigenFn::kLog1p, e, l, at, m, count);
              for (uint64_t i = 0; i < m; ++i) ys[i] = Select(xs[i], e[i], l[i]);
            });
  }
};

// Round to integer: half to even (mode 1, the default), or half away from zero (mode 0).
struct RoundOp : OpBase {
  bool half_to_even = true;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_RoundKernel::Params>()) half_to_even = p->roundMode != 0;
    return Status::Ok();
  }
  // nearbyint rounds half to even in the default rounding mode, which the stream threads never
  // change; like round, it keeps the sign of a zero result (Round(-0.4) is -0, as on the CPU).
  float operator()(float x) const { return half_to_even ? std::nearbyint(x) : std::round(x); }
};

// elu and selu take exp(x) - 1 with Eigen's exp, as TensorFlow's CPU kernels do.
struct EluOp : EigenOp<EigenFn::kExp> {
  float alpha = 1.0f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_EluKernel::Params>()) alpha = p->alpha;
    return EigenOp::Init<T>(call);
  }
  float Select(float x, float e) const { return x < 0.0f ? alpha * R(e - 1.0f) : x; }
  float operator()(float x) const { return Select(x, R(EigenScalar(EigenFn::kExp, x))); }
  void Row(const float* x, float* y, uint64_t first, uint64_t n) const {
    ExpRows(x, y, first, n, count, bf16_steps, 1.0f,
            [&](const float* xs, const float* e, float* ys, uint64_t, uint64_t m) {
              for (uint64_t i = 0; i < m; ++i) ys[i] = Select(xs[i], e[i]);
            });
  }
};

struct SeluOp : EigenOp<EigenFn::kExp> {
  float scale = 1.0507009873554805f, scale_alpha = 1.7580993408473769f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_SeluKernel::Params>()) {
      scale = p->scale;
      scale_alpha = static_cast<float>(static_cast<double>(p->scale) * p->alpha);
    }
    // The constants are the element type's, as TensorFlow writes them.
    scale = Load(Store<T>(scale));
    scale_alpha = Load(Store<T>(scale_alpha));
    return EigenOp::Init<T>(call);
  }
  float Select(float x, float e) const {
    return x < 0.0f ? scale_alpha * R(e - 1.0f) : scale * x;
  }
  float operator()(float x) const { return Select(x, R(EigenScalar(EigenFn::kExp, x))); }
  void Row(const float* x, float* y, uint64_t first, uint64_t n) const {
    ExpRows(x, y, first, n, count, bf16_steps, 1.0f,
            [&](const float* xs, const float* e, float* ys, uint64_t, uint64_t m) {
              for (uint64_t i = 0; i < m; ++i) ys[i] = Select(xs[i], e[i]);
            });
  }
};

struct LeakyReluOp : LeakyReluSlope {
  float operator()(float x) const { return x > 0.0f ? x : x * alpha; }
};

// Inverse error function: a single-precision rational start refined by Newton steps on erf.
// From -1 down and from 1 up it is -inf and +inf, as TensorFlow's CPU kernel gives.
struct ErfinvOp : OpBase {
  float operator()(float x) const {
    if (std::isnan(x)) return x;
    if (x >= 1.0f) return std::numeric_limits<float>::infinity();
    if (x <= -1.0f) return -std::numeric_limits<float>::infinity();
    double w = -std::log((1.0 - x) * (1.0 + x));
    double p;
    if (w < 5.0) {
      w -= 2.5;
      p = 2.81022636e-08;
      p = 3.43273939e-07 + p * w;
      p = -3.5233877e-06 + p * w;
      p = -4.39150654e-06 + p * w;
      p = 0.00021858087 + p * w;
      p = -0.00125372503 + p * w;
      p = -0.00417768164 + p * w;
      p = 0.246640727 + p * w;
      p = 1.50140941 + p * w;
    } else {
      w = std::sqrt(w) - 3.0;
      p = -0.000200214257;
      p = 0.000100950558 + p * w;
      p = 0.00134934322 + p * w;
      p = -0.00367342844 + p * w;
      p = 0.00573950773 + p * w;
      p = -0.0076224613 + p * w;
      p = 0.00943887047 + p * w;
      p = 1.00167406 + p * w;
      p = 2.83297682 + p * w;
    }
    double y = p * x;
    // Newton on erf(y) - x; the derivative of erf is 2/sqrt(pi) * exp(-y^2).
    for (int i = 0; i < 2; ++i) {
      const double err = std::erf(y) - x;
      y -= err / (1.1283791670955126 * std::exp(-y * y));
    }
    return static_cast<float>(y);
  }
};

// gelu_fwd_: x -> (y, t) with y = 0.5 x (1 + t).
Status ExecuteGelu(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return VisitType<kFloatTypes>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const bool approximate = GeluApproximate(call);
    TypedInput<T> ix;
    Status s = ix.Init(call.inputs[0]);
    if (!s.ok()) return s;
    const uint64_t n = y.NumElements();
    const T* x = ix.data();
    T* py = y.As<T>();
    T* pt = call.outputs.size() > 1 ? call.outputs[1].As<T>() : nullptr;
    ParallelElements(n, 8 * kElementCost, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        const float v = Load(x[i]);
        const float t = approximate ? std::tanh(kSqrt2OverPi * (v + kGeluCubic * v * v * v))
                                    : Erf(v * kInvSqrt2);
        py[i] = Store<T>(0.5f * v * (1.0f + t));
        if (pt != nullptr) pt[i] = Store<T>(t);
      }
    });
    return Status::Ok();
  });
}

Status CheckGelu(NodeCall& call) {
  Status s = RequireType(call.inputs[0], kFloatTypes, "input", 0);
  for (uint32_t i = 0; s.ok() && i < call.outputs.size(); ++i) {
    s = RequireType(call.outputs[i], kFloatTypes, "output", i);
    if (s.ok() && !call.outputs[i].shape.SameDims(call.inputs[0].shape)) {
      s = MakeError(crvStatusInvalidShape, "output " + std::to_string(i) + " shape " +
                                               call.outputs[i].shape.DebugString() +
                                               " differs from input " +
                                               call.inputs[0].shape.DebugString());
    }
  }
  return s;
}

}  // namespace

KernelDef AcosKernel() { return MakeUnary<AcosOp, kFloatTypes>(); }
KernelDef AcoshKernel() { return MakeUnary<AcoshOp, kFloatTypes>(); }
KernelDef AsinKernel() { return MakeUnary<AsinOp, kFloatTypes>(); }
KernelDef AsinhKernel() { return MakeUnary<AsinhOp, kFloatTypes>(); }
KernelDef AtanKernel() { return MakeUnary<AtanOp, kFloatTypes>(); }
KernelDef AtanhKernel() { return MakeUnary<AtanhOp, kFloatTypes>(); }
KernelDef CeilKernel() { return MakeUnary<CeilOp, kFloatTypes>(); }
KernelDef CosKernel() { return MakeUnary<EigenOp<EigenFn::kCos>, kFloatTypes>(); }
KernelDef CoshKernel() { return MakeUnary<CoshOp, kFloatTypes>(); }
KernelDef ErfKernel() { return MakeUnary<ErfOp, kFloatTypes>(); }
KernelDef ExpKernel() { return MakeUnary<EigenOp<EigenFn::kExp>, kFloatTypes>(); }
KernelDef Expm1Kernel() { return MakeUnary<EigenOp<EigenFn::kExpm1>, kFloatTypes>(); }
KernelDef FloorKernel() { return MakeUnary<FloorOp, kFloatTypes>(); }
KernelDef LogKernel() { return MakeUnary<EigenOp<EigenFn::kLog>, kFloatTypes>(); }
KernelDef Log1pKernel() { return MakeUnary<EigenOp<EigenFn::kLog1p>, kFloatTypes>(); }
KernelDef RoundKernel() {
  KernelDef def = MakeUnary<RoundOp, kFloatTypes>();
  def.record_sizes = {0, sizeof(ns_RoundKernel::Params)};
  auto base_check = def.check;
  def.check = [base_check](NodeCall& call) {
    auto* p = call.RecordAs<ns_RoundKernel::Params>();
    if (p != nullptr && p->roundMode != 0 && p->roundMode != 1) {
      return MakeError(crvStatusCompileFailed,
                       "rounding mode " + std::to_string(p->roundMode) + " is not supported");
    }
    return base_check(call);
  };
  return def;
}
KernelDef RsqrtKernel() { return MakeUnary<EigenOp<EigenFn::kRsqrt>, kFloatTypes>(); }
KernelDef SigmoidKernel() { return MakeUnary<SigmoidOp, kFloatTypes>(); }
KernelDef SinKernel() { return MakeUnary<EigenOp<EigenFn::kSin>, kFloatTypes>(); }
KernelDef SinhKernel() { return MakeUnary<SinhOp, kFloatTypes>(); }
KernelDef SoftplusKernel() { return MakeUnary<SoftplusOp, kFloatTypes>(); }
KernelDef SoftsignKernel() { return MakeUnary<SoftsignOp, kFloatTypes>(); }
KernelDef SqrtKernel() { return MakeUnary<EigenOp<EigenFn::kSqrt>, kFloatTypes>(); }
KernelDef TanKernel() { return MakeUnary<TanOp, kFloatTypes>(); }
KernelDef TanhKernel() { return MakeUnary<EigenOp<EigenFn::kTanh>, kFloatTypes>(); }
KernelDef GammalnKernel() { return MakeUnary<GammalnOp, kFloatTypes>(); }
KernelDef ErfinvKernel() {
  KernelDef def = MakeUnary<ErfinvOp, kFloatTypes>();
  def.record_sizes = {0, sizeof(ns_erfinv::Params)};
  return def;
}
KernelDef EluKernel() { return MakeUnary<EluOp, kFloatTypes, sizeof(ns_EluKernel::Params)>(); }
KernelDef SeluKernel() { return MakeUnary<SeluOp, kFloatTypes, sizeof(ns_SeluKernel::Params)>(); }
KernelDef LeakyReluKernel() {
  return MakeUnary<LeakyReluOp, kFloatTypes, sizeof(ns_LeakyReluKernel::Params)>();
}
KernelDef GeluKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = 1;
  def.max_outputs = 2;
  def.record_sizes = {sizeof(ns_GeluKernel::Params)};
  def.check = CheckGelu;
  def.infer_shapes = InferUnaryShapes;
  def.execute = ExecuteGelu;
  return def;
}

}  // namespace kernels
}  // namespace kvusim

// One-input elementwise kernels and activations ("abs_fwd_" ... "tanh_fwd_", "relu_fwd_",
// "elu_fwd_", "gelu_fwd_", ...) and the elementwise activation gradients ("relu_bwd_",
// "tanh_bwd_", "gelu_bwd_", ...).
//
// The operand is converted to the output's type when its type differs (predicates such as
// "isnan_fwd_" compute in the input's type and write 0/1 in the output's). Transcendental
// functions take float32 and bfloat16 only; integer inputs reach them cast to float by the
// plug-in. Formulas follow TensorFlow's CPU kernels where their edge behaviour is visible
// (NaN passing through relu, the softplus thresholds, sign of NaN).
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "builtin_kernels.h"
#include "corvane/node_params.h"
#include "elementwise.h"
#include "kernel_util.h"

namespace kvusim {
namespace kernels {
namespace {

// Defines per-element functors for one-input math, activations, predicates and activation
// gradients, and binds each to a KernelDef through the factory functions at the end. A definition
// carries the accepted types, operand counts, record sizes, a check, shape inference and an
// executor, and usually a chunked form too. At run time the executor visits the element type,
// builds a fresh functor, lets Init read the node's parameter record, and passes the functor to a
// shared loop; a failed Init returns before any element is computed. Gelu has its own check and
// executor because one pass over its input can fill two outputs.
template <typename C>
using WideUnsigned = std::conditional_t<sizeof(C) <= 4, uint32_t, uint64_t>;

// ------------------------------------------------------------------------------------------------
// One-input operations
// ------------------------------------------------------------------------------------------------
#define KVUSIM_FLOAT_UNARY(Name, expr)               \
  struct Name : OpBase {                             \
    float operator()(float x) const { return expr; } \
  };

// These functors take and return float, so a bfloat16 element is widened before the call and
// narrowed after it. Outside a function's domain the C library's result stands: log(0) is -inf and
// sqrt(-1) is NaN. In SigmoidOp a large negative x makes exp(-x) infinite, and 1 / (1 + inf) still
// ends at 0.
KVUSIM_FLOAT_UNARY(AcosOp, std::acos(x))
KVUSIM_FLOAT_UNARY(AcoshOp, std::acosh(x))
KVUSIM_FLOAT_UNARY(AsinOp, std::asin(x))
KVUSIM_FLOAT_UNARY(AsinhOp, std::asinh(x))
KVUSIM_FLOAT_UNARY(AtanOp, std::atan(x))
KVUSIM_FLOAT_UNARY(AtanhOp, std::atanh(x))
KVUSIM_FLOAT_UNARY(CeilOp, std::ceil(x))
KVUSIM_FLOAT_UNARY(CosOp, std::cos(x))
KVUSIM_FLOAT_UNARY(CoshOp, std::cosh(x))
KVUSIM_FLOAT_UNARY(ErfOp, std::erf(x))
KVUSIM_FLOAT_UNARY(ExpOp, std::exp(x))
KVUSIM_FLOAT_UNARY(Expm1Op, std::expm1(x))
KVUSIM_FLOAT_UNARY(FloorOp, std::floor(x))
KVUSIM_FLOAT_UNARY(LogOp, std::log(x))
KVUSIM_FLOAT_UNARY(Log1pOp, std::log1p(x))
KVUSIM_FLOAT_UNARY(RsqrtOp, 1.0f / std::sqrt(x))
KVUSIM_FLOAT_UNARY(SigmoidOp, 1.0f / (1.0f + std::exp(-x)))
KVUSIM_FLOAT_UNARY(SinOp, std::sin(x))
KVUSIM_FLOAT_UNARY(SinhOp, std::sinh(x))
KVUSIM_FLOAT_UNARY(SoftsignOp, x / (1.0f + std::fabs(x)))
KVUSIM_FLOAT_UNARY(SqrtOp, std::sqrt(x))
KVUSIM_FLOAT_UNARY(TanOp, std::tan(x))
KVUSIM_FLOAT_UNARY(TanhOp, std::tanh(x))
#undef KVUSIM_FLOAT_UNARY

struct GammalnOp : OpBase {
  float operator()(float x) const {
    // Receives the sign of gamma(x), which is dropped: the result is the log of the absolute
    // value, so x = -0.5, where gamma is about -3.545, gives about 1.266.
    int sign;
    return lgammaf_r(x, &sign);  // reentrant form: no global sign variable
  }
};

struct AbsOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    if constexpr (std::is_floating_point<C>::value) {
      // fabs clears the sign bit, so -0 becomes +0; an x < 0 test would let -0 through unchanged.
      return std::fabs(x);
    } else if constexpr (std::is_signed<C>::value) {
      // Negating in unsigned arithmetic keeps the lowest value defined, where a signed -x could
      // overflow. For int8, -128 becomes 0 - 0xFFFFFF80 = 128, which the cast wraps back to -128,
      // so the lowest value maps to itself.
      return x < 0 ? static_cast<C>(WideUnsigned<C>(0) - WideUnsigned<C>(x)) : x;
    } else {
      return x;
    }
  }
};

struct NegOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    if constexpr (std::is_integral<C>::value) {
      // Unsigned subtraction wraps instead of overflowing and serves signed and unsigned types
      // alike: uint8 5 gives 251, and the lowest signed value gives itself.
      return static_cast<C>(WideUnsigned<C>(0) - WideUnsigned<C>(x));
    } else {
      // Unary minus flips the sign of zero as well; 0 - x would turn +0 into +0 instead of -0.
      return -x;
    }
  }
};

struct NotOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    // Logical not in the element type: both zeros give 1, and NaN gives 0 because it compares
    // unequal to zero.
    return x == C(0) ? C(1) : C(0);
  }
};

struct InvertOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    // ~ promotes narrow integers to int, so the cast is needed to return to the element width:
    // uint8 5 becomes -6 as an int and 250 after the cast.
    return static_cast<C>(~x);
  }
};

// 1/x; integers divide truncating, by zero giving 0.
struct ReciprocalOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    if constexpr (std::is_integral<C>::value) {
      // Integer division by zero is undefined in C++, so this test must come before the division.
      // Float types skip it and get a signed infinity from 1/0.
      if (x == 0) return 0;
      // Only 1 and -1 give a non-zero quotient here; 1 / 2 truncates to 0.
      return static_cast<C>(C(1) / x);
    } else {
      return C(1) / x;
    }
  }
};

// -1, 0 or 1; sign(+-0) = 0 and NaN stays NaN.
struct SignOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    if constexpr (std::is_floating_point<C>::value) {
      // Must come first: NaN fails both comparisons below and would otherwise end as 0.
      if (std::isnan(x)) return x;
    }
    if (x > C(0)) return C(1);
    // Unsigned types drop the negative branch at compile time, since they can never be below zero.
    if constexpr (std::is_signed<C>::value || std::is_floating_point<C>::value) {
      if (x < C(0)) return C(-1);
    }
    return C(0);
  }
};

// max(x, 0) written so that NaN passes through, as TensorFlow's CPU kernel lets it.
struct ReluOp : OpBase {
  template <typename C>
  C operator()(C x) const {
    // The order of the comparison matters. NaN < 0 is false, so x itself is returned; swapping the
    // operands into x > 0 ? x : 0 would turn NaN into 0.
    return x < C(0) ? C(0) : x;
  }
};

struct Relu6Op : OpBase {
  template <typename C>
  C operator()(C x) const {
    C r = x < C(0) ? C(0) : x;
    // The upper bound is also tested so that a NaN in r fails the comparison and is returned. For
    // example, 7.5 gives 6 and -2 has already become 0.
    return C(6) < r ? C(6) : r;
  }
};

// TensorFlow's softplus: x above -threshold, exp(x) below threshold, log1p(exp(x)) between,
// with threshold = log(epsilon of the element type) + 2.
struct SoftplusOp : OpBase {
  // Negative once Init has run, and the operator relies on that: about -13.94 for float32 (log of
  // 2^-23 plus 2) and about -2.85 for bfloat16. Init has to run first for the chosen element type.
  float threshold = 0;
  template <typename T>
  Status Init(const NodeCall&) {
    const float eps = std::is_same<T, bf16>::value ? 0.0078125f  // 2^-7
                                                   : std::numeric_limits<float>::epsilon();
    threshold = std::log(eps) + 2.0f;
    return Status::Ok();
  }
  float operator()(float x) const {
    // Above -threshold, log1p(exp(x)) differs from x by less than the element type can show, and
    // returning x also keeps exp from overflowing for large x.
    if (x > -threshold) return x;
    const float e = std::exp(x);
    // For very negative x, log1p(e) is e to within the type's precision. NaN fails both threshold
    // tests and comes out of log1p as NaN.
    if (x < threshold) return e;
    return std::log1p(e);
  }
};

// Round to integer: half to even (mode 1, the default), or half away from zero (mode 0).
struct RoundOp : OpBase {
  bool half_to_even = true;
  template <typename T>
  Status Init(const NodeCall& call) {
    // Any non-zero mode counts as half to even here; RoundKernel's check has to reject modes other
    // than 0 and 1. With mode 1, 2.5 rounds to 2, and with mode 0 to 3.
    if (auto* p = call.RecordAs<ns_RoundKernel::Params>()) half_to_even = p->roundMode != 0;
    return Status::Ok();
  }
  // nearbyint rounds half to even in the default rounding mode, which the stream threads never
  // change; like round, it keeps the sign of a zero result (Round(-0.4) is -0, as on the CPU).
  float operator()(float x) const { return half_to_even ? std::nearbyint(x) : std::round(x); }
};

struct EluOp : OpBase {
  float alpha = 1.0f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_EluKernel::Params>()) alpha = p->alpha;
    return Status::Ok();
  }
  // expm1 keeps the digits that exp(x) - 1 loses close to zero. Large negative x tends to -alpha,
  // and NaN fails the test and is returned as it is.
  float operator()(float x) const { return x < 0.0f ? alpha * std::expm1(x) : x; }
};

struct SeluOp : OpBase {
  // Defaults for a node whose record is not found. Their product, about 1.758, is the size of the
  // negative limit the function approaches.
  float scale = 1.0507009873554805f, alpha = 1.6732632423543772f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_SeluKernel::Params>()) {
      scale = p->scale;
      alpha = p->alpha;
    }
    return Status::Ok();
  }
  float operator()(float x) const { return x < 0.0f ? scale * alpha * std::expm1(x) : scale * x; }
};

// The slope is used in the element type, as TensorFlow casts the attribute to T.
struct LeakyReluOp : OpBase {
  float alpha = 0.2f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_LeakyReluKernel::Params>()) {
      // The round trip through Store and Load leaves alpha as a float that already has the element
      // type's precision, so a bfloat16 node multiplies by the bfloat16 slope.
      alpha = Load(Store<T>(static_cast<float>(p->alpha)));
    }
    return Status::Ok();
  }
  // Zero takes the slope branch, which still gives zero, and NaN stays NaN through the
  // multiplication.
  float operator()(float x) const { return x > 0.0f ? x : x * alpha; }
};

// Inverse error function: a single-precision rational start refined by Newton steps on erf.
// From -1 down and from 1 up it is -inf and +inf, as TensorFlow's CPU kernel gives.
struct ErfinvOp : OpBase {
  float operator()(float x) const {
    if (std::isnan(x)) return x;
    // The bounds are handled before the logarithm: at 1 or -1 its argument is 0, and beyond them
    // it is negative.
    if (x >= 1.0f) return std::numeric_limits<float>::infinity();
    if (x <= -1.0f) return -std::numeric_limits<float>::infinity();
    // This is -log(1 - x^2), factored and in double so that little is lost near 1. For x = 0.5 it
    // is -log(0.75), about 0.288.
    double w = -std::log((1.0 - x) * (1.0 + x));
    double p;
    // Two polynomials cover the range, both evaluated from the highest power down, so the order of
    // the lines is the order of the coefficients. The switch at w = 5 lies at |x| of about 0.9966;
    // the central fit is centred on w = 2.5, and the tail fit works in sqrt(w) - 3.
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
    // The polynomial approximates erfinv(x) / x, so multiplying by x restores the sign and gives
    // exactly 0 for x = 0.
    double y = p * x;
    // Newton on erf(y) - x; the derivative of erf is 2/sqrt(pi) * exp(-y^2).
    for (int i = 0; i < 2; ++i) {
      const double err = std::erf(y) - x;
      // The constant is 2/sqrt(pi). The divisor cannot reach zero here, because the largest float
      // below 1 keeps y under 4, where exp(-y^2) is still well within double range.
      y -= err / (1.1283791670955126 * std::exp(-y * y));
    }
    return static_cast<float>(y);
  }
};

// Predicates: compute in the input's type, 0/1 in the output's.
struct IsNanOp : OpBase {
  // The operand arrives as float, so bfloat16 input is widened first, which preserves NaN.
  bool operator()(float x) const { return std::isnan(x); }
};
struct IsFiniteOp : OpBase {
  bool operator()(float x) const { return std::isfinite(x); }
};
struct IsInfOp : OpBase {
  // With both flags on, either infinity matches; if the record clears both, no element does.
  bool positive = true, negative = true;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_IsInfKernel::Params>()) {
      positive = p->detect_positive != 0;
      negative = p->detect_negative != 0;
    }
    return Status::Ok();
  }
  bool operator()(float x) const {
    // The isinf test comes first, so the sign comparisons only choose between +inf and -inf, and
    // NaN and finite values give false.
    return std::isinf(x) && ((x > 0.0f && positive) || (x < 0.0f && negative));
  }
};

// ------------------------------------------------------------------------------------------------
// Gradients: (incoming gradient or first operand, saved tensor) -> dx
// ------------------------------------------------------------------------------------------------
// The gradient times a 0/1 factor. For floats the factor is made from the comparison's bits:
// written as a select (or a bool converted to float) the compiler turns g * 1 into g behind a
// jump per element and leaves the row scalar; the product is the same either way.
template <typename C>
inline C ZeroOrOne(bool keep) {
  if constexpr (std::is_same<C, float>::value) {
    // 0u - 1 is all ones, so the mask keeps the bit pattern of 1.0f; 0u - 0 is zero and leaves the
    // pattern of +0.0f. memcpy moves the bits without breaking aliasing rules.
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
    // The comparison is strict, so f = 0 passes no gradient, and a NaN f gives factor 0. Since
    // this is a product and not a select, a NaN or infinite g still gives NaN where the factor is
    // 0.
    return g * ZeroOrOne<C>(f > C(0));
  }
};
struct Relu6GradOp : OpBase {
  template <typename C>
  C operator()(C g, C f) const {
    // & evaluates both comparisons, where && could add a jump per element. Both bounds are
    // excluded: f = 3 passes g, while f = 0 and f = 6 give g * 0.
    return g * ZeroOrOne<C>((f > C(0)) & (f < C(6)));
  }
};
struct TanhGradOp : OpBase {
  // y is the forward result tanh(x), whose derivative is 1 - y^2: dy = 2 and y = 0.5 give 1.5.
  float operator()(float dy, float y) const { return dy * (1.0f - y * y); }
};
struct SigmoidGradOp : OpBase {
  // Uses the forward result y: the derivative is y * (1 - y), so y = 0.25 scales dy by 0.1875.
  float operator()(float dy, float y) const { return dy * y * (1.0f - y); }
};
struct SqrtGradOp : OpBase {
  // y is the saved square root, so 0.5 / y is the derivative: y = 4 scales dy by 0.125. Where y is
  // 0 the division gives an infinity, or NaN if dy is 0 too.
  float operator()(float dy, float y) const { return dy * 0.5f / y; }
};
struct RsqrtGradOp : OpBase {
  // With y = x^(-1/2) the derivative -0.5 * x^(-3/2) equals -0.5 * y^3. For x = 4, y is 0.5 and
  // the factor is -0.0625.
  float operator()(float dy, float y) const { return -0.5f * dy * y * y * y; }
};
// (dy, x) where x is the reciprocal's input: -dy / x^2 (= -dy * y^2 with y = 1/x).
struct ReciprocalGradOp : OpBase {
  float operator()(float dy, float x) const { return -dy / (x * x); }
};
struct EluGradOp : OpBase {
  float alpha = 1.0f;
  template <typename T>
  Status Init(const NodeCall& call) {
    // The record may come in either of two layouts, matching the two sizes listed in
    // EluGradKernel; a change to one place needs the other changed too.
    if (auto* p = call.RecordAs<ns_EluKernel::ParamsV2>()) alpha = p->alpha;
    if (auto* p = call.RecordAs<ns_EluKernel::Params>()) alpha = p->alpha;
    return Status::Ok();
  }
  // Works from the forward output y. For negative x, y = alpha * (exp(x) - 1), so the derivative
  // alpha * exp(x) is simply y + alpha and no exponential is needed. With alpha = 1, y = -0.5
  // gives g * 0.5.
  float operator()(float g, float y) const { return y < 0.0f ? g * (y + alpha) : g; }
};
struct SeluGradOp : OpBase {
  float scale = 1.0507009873554805f, alpha = 1.6732632423543772f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_SeluKernel::ParamsV2>()) {
      scale = p->scale;
      alpha = p->alpha;
    } else if (auto* p = call.RecordAs<ns_SeluKernel::Params>()) {
      scale = p->scale;
      alpha = p->alpha;
    }
    return Status::Ok();
  }
  float operator()(float g, float y) const {
    // y is the forward output, which on the negative side is scale * alpha * (exp(x) - 1); adding
    // scale * alpha recovers the derivative. On the other side the slope is scale.
    return y < 0.0f ? g * (y + scale * alpha) : g * scale;
  }
};
struct LeakyReluGradOp : OpBase {
  float alpha = 0.2f;
  template <typename T>
  Status Init(const NodeCall& call) {
    if (auto* p = call.RecordAs<ns_LeakyReluKernel::Params>()) {
      // Reduced to the element type exactly as in LeakyReluOp, so the forward and gradient nodes
      // use the same slope for the same attribute.
      alpha = Load(Store<T>(static_cast<float>(p->alpha)));
    }
    return Status::Ok();
  }
  // At f = 0 the gradient takes the slope alpha, since the comparison is strict.
  float operator()(float g, float f) const { return f > 0.0f ? g : g * alpha; }
};

// These are sqrt(2/pi), the cubic coefficient of the tanh form, 1/sqrt(2) and 1/sqrt(2*pi).
// ExecuteGelu and GeluGradOp share them, and the gradient is only right if both use the same
// values.
constexpr float kSqrt2OverPi = 0.7978845608028654f;
constexpr float kGeluCubic = 0.044715f;
constexpr float kInvSqrt2 = 0.7071067811865476f;
constexpr float kInvSqrt2Pi = 0.3989422804014327f;

// Without a record the tanh form is used (the default of the op's "approximate" attribute).
bool GeluApproximate(const NodeCall& call) {
  auto* p = call.RecordAs<ns_GeluKernel::Params>();
  return p == nullptr || p->approximation != 0;
}

// (grad, x, t) -> grad * d/dx [0.5 x (1 + t(x))], with t saved by the forward node.
struct GeluGradOp : OpBase {
  bool approximate = true;
  template <typename T>
  Status Init(const NodeCall& call) {
    // Has to select the same form the forward node used, because t is read back as that form's
    // tanh or erf value.
    approximate = GeluApproximate(call);
    return Status::Ok();
  }
  float operator()(float g, float x, float t) const {
    float dt;
    if (approximate) {
      // Chain rule on t = tanh(c * (x + k * x^3)): 1 - t^2 comes from the saved t, and c * (1 + 3
      // * k * x^2) from the inner polynomial.
      dt = (1.0f - t * t) * kSqrt2OverPi * (1.0f + 3.0f * kGeluCubic * x * x);
    } else {
      // Derivative of erf(x / sqrt(2)), which is sqrt(2/pi) * exp(-x^2 / 2); twice 1/sqrt(2*pi) is
      // the same constant.
      dt = 2.0f * kInvSqrt2Pi * std::exp(-0.5f * x * x);
    }
    // Product rule on 0.5 * x * (1 + t). At x = 0, where t = 0, this is g * 0.5.
    return g * (0.5f * (1.0f + t) + 0.5f * x * dt);
  }
};

// ------------------------------------------------------------------------------------------------
// Executors and checks
// ------------------------------------------------------------------------------------------------
Status CheckSameElements(const NodeCall& call) {
  const TensorArg& x = call.inputs[0];
  for (uint32_t i = 0; i < call.outputs.size(); ++i) {
    const TensorArg& y = call.outputs[i];
    // An output passes in either of two ways: each input dimension is 1 or equal to the output's,
    // or the element counts agree. Input [1,3] fits output [4,3] by the first and [2,3] fits [6]
    // by the second, while [2,3] against [4,3] fails both.
    bool broadcasts = true;
    for (uint32_t d = 0; d < kMaxDims; ++d) {
      broadcasts = broadcasts && (x.shape.dims[d] == 1 || x.shape.dims[d] == y.shape.dims[d]);
    }
    if (!broadcasts && x.NumElements() != y.NumElements()) {
      return MakeError(crvStatusInvalidShape, "input shape " + x.shape.DebugString() +
                                                  " does not match output " + std::to_string(i) +
                                                  " shape " + y.shape.DebugString());
    }
  }
  return Status::Ok();
}

// Output shapes of a one-input node: the input's shape unless the output is another view of
// the same number of elements.
Status InferUnaryShapes(NodeCall& call) {
  for (TensorArg& y : call.outputs) {
    // A reshaped output such as [6] for input [2,3] keeps its own shape; only a differing element
    // count is replaced.
    if (y.NumElements() != call.inputs[0].NumElements()) y.shape = call.inputs[0].shape;
  }
  return Status::Ok();
}

template <uint32_t Types>
Status CheckUnary(NodeCall& call) {
  // The input may be any numeric type because it is converted to the output's type, and only the
  // output is held to Types. Each later test runs only if the one before passed, so the first
  // failure is the one reported.
  Status s = RequireType(call.inputs[0], kNumericTypes, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], Types, "output", 0);
  if (s.ok()) s = CheckSameElements(call);
  return s;
}

// Visits `type` among `Types`, sets the op up for it, and hands both to `run(op, tag)`: the
// node run and its block-by-block form start alike.
template <typename Op, uint32_t Types, typename Run>
Status WithOpFor(const NodeCall& call, crvDataType type, Run&& run) {
  return VisitType<Types>(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    // The functor lives only for this call, so `run` must not keep the reference after it returns;
    // work that is stored for later needs its own copy. Functors that declare no Init use the one
    // inherited from OpBase.
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    return run(op, tag);
  });
}

template <typename Op, uint32_t Types>
Status ExecuteUnary(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return WithOpFor<Op, Types>(call, y.type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    // T serves as both the computing type and the result type, so an int32 input with a float32
    // output is converted before the operation is applied.
    return RunUnary<T, T>(call.inputs[0], y, op);
  });
}

template <typename Op, uint32_t Types>
Status PrepareUnary(const NodeCall& call, ChunkFn* chunks) {
  return WithOpFor<Op, Types>(call, call.outputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return PrepareUnaryChunks<T, T>(call, op, chunks);
  });
}

template <typename Op, uint32_t Types, uint32_t RecordSize = 0>
KernelDef MakeUnary() {
  KernelDef def;
  def.data_types = Types;
  def.min_inputs = def.max_inputs = 1;
  // A RecordSize of 0 leaves KernelDef's own default list in place; any other value replaces it
  // with that single size.
  if (RecordSize != 0) def.record_sizes = {RecordSize};
  def.check = CheckUnary<Types>;
  def.infer_shapes = InferUnaryShapes;
  // The check, the executor and the chunked form must be given the same Types, so that every type
  // the check lets through is one the visitors were instantiated for.
  def.execute = ExecuteUnary<Op, Types>;
  def.prepare_chunks = PrepareUnary<Op, Types>;
  return def;
}

// Predicates: input in `Types`, output 0/1 in any numeric type.
template <uint32_t Types>
Status CheckPredicate(NodeCall& call) {
  Status s = RequireType(call.inputs[0], Types, "input", 0);
  if (s.ok()) s = RequireType(call.outputs[0], kNumericTypes, "output", 0);
  if (s.ok()) s = CheckSameElements(call);
  return s;
}

template <typename Op, uint32_t Types>
Status ExecutePredicate(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  // Visits the input's type, not the output's as ExecuteUnary does: converting to an integer or
  // bool output first would lose the NaN or infinity being tested.
  return WithOpFor<Op, Types>(call, call.inputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    // A second visit picks the output type, so one loop is instantiated for each pair of input and
    // output types.
    return VisitType<kNumericTypes>(y.type, [&](auto otag) {
      using TO = typename decltype(otag)::type;
      return RunUnary<T, TO>(call.inputs[0], y, op);
    });
  });
}

template <typename Op, uint32_t Types>
Status PreparePredicate(const NodeCall& call, ChunkFn* chunks) {
  return WithOpFor<Op, Types>(call, call.inputs[0].type, [&](Op& op, auto tag) {
    using T = typename decltype(tag)::type;
    return VisitType<kNumericTypes>(call.outputs[0].type, [&](auto otag) {
      using TO = typename decltype(otag)::type;
      return PrepareUnaryChunks<T, TO>(call, op, chunks);
    });
  });
}

template <typename Op>
KernelDef MakePredicate(std::vector<uint32_t> record_sizes = {0}) {
  KernelDef def;
  def.data_types = kFloatTypes | kBoolTypes;  // the suffix may name the bool output
  def.min_inputs = def.max_inputs = 1;
  def.record_sizes = std::move(record_sizes);
  // Narrower than data_types above: whatever the suffix names, the input itself has to be a float
  // type.
  def.check = CheckPredicate<kFloatTypes>;
  def.infer_shapes = InferUnaryShapes;
  def.execute = ExecutePredicate<Op, kFloatTypes>;
  def.prepare_chunks = PreparePredicate<Op, kFloatTypes>;
  return def;
}

template <uint32_t Types>
Status CheckGradient(NodeCall& call) {
  for (uint32_t i = 0; i < call.inputs.size(); ++i) {
    Status s = RequireType(call.inputs[i], kNumericTypes, "input", i);
    if (!s.ok()) return s;
  }
  Status s = RequireType(call.outputs[0], Types, "output", 0);
  // Operands may broadcast against each other, so this tests compatibility and not equal element
  // counts as the one-input check does.
  if (s.ok()) s = CheckBroadcastCompatible(call);
  return s;
}

template <typename Op, uint32_t Types>
Status ExecuteGradient(NodeCall& call) {
  TensorArg& y = call.outputs[0];
  return VisitType<Types>(y.type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    if (call.inputs.size() == 3) {
      // The compile-time test discards the call for functors that cannot take three floats;
      // without it a two-operand gradient would not compile. The two-operand branch below does the
      // same for GeluGradOp.
      if constexpr (std::is_invocable<Op, float, float, float>::value) {
        return RunTernary<T>(call.inputs[0], call.inputs[1], call.inputs[2], y, op);
      }
    } else {
      if constexpr (std::is_invocable<Op, ComputeT<T>, ComputeT<T>>::value) {
        return RunBinary<T, T>(call.inputs[0], call.inputs[1], y, op);
      }
    }
    // Reached when the functor has no call form for the number of inputs given, such as two inputs
    // for GeluGradOp.
    return MakeError(crvStatusInternal, "operand count does not fit the operation");
  });
}

// Two-operand gradients only; the three-operand ones run alone.
template <typename Op, uint32_t Types>
Status PrepareGradient(const NodeCall& call, ChunkFn* chunks) {
  if (call.inputs.size() != 2) return NotChunked("three operands");
  return VisitType<Types>(call.outputs[0].type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    Op op;
    Status s = op.template Init<T>(call);
    if (!s.ok()) return s;
    // Keeps PrepareBinaryChunks from being instantiated for GeluGradOp, although the early return
    // above already stops its three-input nodes at run time.
    if constexpr (std::is_invocable<Op, ComputeT<T>, ComputeT<T>>::value) {
      return PrepareBinaryChunks<T, T>(call, op, chunks);
    }
    return NotChunked("operand count");
  });
}

template <typename Op, uint32_t Types>
KernelDef MakeGradient(uint32_t inputs, std::vector<uint32_t> record_sizes = {0}) {
  KernelDef def;
  def.data_types = Types;
  // The operand count is exact, and ExecuteGradient picks the ternary or binary loop from it, so
  // it has to match the functor's signature.
  def.min_inputs = def.max_inputs = inputs;
  def.record_sizes = std::move(record_sizes);
  def.check = CheckGradient<Types>;
  def.infer_shapes = InferBroadcastShapes;
  def.execute = ExecuteGradient<Op, Types>;
  def.prepare_chunks = PrepareGradient<Op, Types>;
  return def;
}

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
    // The second output is optional; without it t is used for y and then dropped.
    T* pt = call.outputs.size() > 1 ? call.outputs[1].As<T>() : nullptr;
    ParallelElements(n, 8 * kElementCost, [&](uint64_t first, uint64_t last) {
      for (uint64_t i = first; i < last; ++i) {
        const float v = Load(x[i]);
        // For v = 1 the tanh form takes tanh(0.8336), about 0.682, and y comes to about 0.841; the
        // erf form differs only in the fourth decimal.
        const float t = approximate ? std::tanh(kSqrt2OverPi * (v + kGeluCubic * v * v * v))
                                    : std::erf(v * kInvSqrt2);
        // y is computed from t at full float precision; rounding to bfloat16 happens only when
        // each value is stored.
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
    // Stricter than CheckSameElements: ExecuteGelu uses one index for the input and all outputs
    // with no broadcasting, so a smaller input would be read past its end.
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

KernelDef AbsKernel() { return MakeUnary<AbsOp, kNumericTypes>(); }
KernelDef AcosKernel() { return MakeUnary<AcosOp, kFloatTypes>(); }
KernelDef AcoshKernel() { return MakeUnary<AcoshOp, kFloatTypes>(); }
KernelDef AsinKernel() { return MakeUnary<AsinOp, kFloatTypes>(); }
KernelDef AsinhKernel() { return MakeUnary<AsinhOp, kFloatTypes>(); }
KernelDef AtanKernel() { return MakeUnary<AtanOp, kFloatTypes>(); }
KernelDef AtanhKernel() { return MakeUnary<AtanhOp, kFloatTypes>(); }
KernelDef CeilKernel() { return MakeUnary<CeilOp, kFloatTypes>(); }
KernelDef CosKernel() { return MakeUnary<CosOp, kFloatTypes>(); }
KernelDef CoshKernel() { return MakeUnary<CoshOp, kFloatTypes>(); }
KernelDef ErfKernel() { return MakeUnary<ErfOp, kFloatTypes>(); }
KernelDef ExpKernel() { return MakeUnary<ExpOp, kFloatTypes>(); }
KernelDef Expm1Kernel() { return MakeUnary<Expm1Op, kFloatTypes>(); }
KernelDef FloorKernel() { return MakeUnary<FloorOp, kFloatTypes>(); }
// Restricted to integer types because ~ is not defined for floats.
KernelDef InvertKernel() { return MakeUnary<InvertOp, kIntTypes>(); }
KernelDef LogKernel() { return MakeUnary<LogOp, kFloatTypes>(); }
KernelDef Log1pKernel() { return MakeUnary<Log1pOp, kFloatTypes>(); }
KernelDef NegKernel() { return MakeUnary<NegOp, kNumericTypes>(); }
KernelDef NotKernel() { return MakeUnary<NotOp, kNumericTypes>(); }
KernelDef ReciprocalKernel() { return MakeUnary<ReciprocalOp, kNumericTypes>(); }
KernelDef RoundKernel() {
  KernelDef def = MakeUnary<RoundOp, kFloatTypes>();
  def.record_sizes = {0, sizeof(ns_RoundKernel::Params)};
  // The original check is copied before def.check is replaced, and the lambda captures the copy by
  // value: a reference to this local would dangle after the return.
  auto base_check = def.check;
  def.check = [base_check](NodeCall& call) {
    auto* p = call.RecordAs<ns_RoundKernel::Params>();
    // Rejects unknown modes up front, because RoundOp would treat any non-zero value as half to
    // even. A node without a record passes and gets that default.
    if (p != nullptr && p->roundMode != 0 && p->roundMode != 1) {
      return MakeError(crvStatusCompileFailed,
                       "rounding mode " + std::to_string(p->roundMode) + " is not supported");
    }
    return base_check(call);
  };
  return def;
}
KernelDef RsqrtKernel() { return MakeUnary<RsqrtOp, kFloatTypes>(); }
KernelDef Relu6Kernel() { return MakeUnary<Relu6Op, kSignedTypes | kUnsignedIntTypes>(); }
KernelDef ReluKernel() { return MakeUnary<ReluOp, kSignedTypes | kUnsignedIntTypes>(); }
KernelDef SigmoidKernel() { return MakeUnary<SigmoidOp, kFloatTypes>(); }
KernelDef SignKernel() { return MakeUnary<SignOp, kNumericTypes>(); }
KernelDef SinKernel() { return MakeUnary<SinOp, kFloatTypes>(); }
KernelDef SinhKernel() { return MakeUnary<SinhOp, kFloatTypes>(); }
KernelDef SoftplusKernel() { return MakeUnary<SoftplusOp, kFloatTypes>(); }
KernelDef SoftsignKernel() { return MakeUnary<SoftsignOp, kFloatTypes>(); }
KernelDef SqrtKernel() { return MakeUnary<SqrtOp, kFloatTypes>(); }
KernelDef TanKernel() { return MakeUnary<TanOp, kFloatTypes>(); }
KernelDef TanhKernel() { return MakeUnary<TanhOp, kFloatTypes>(); }
KernelDef GammalnKernel() { return MakeUnary<GammalnOp, kFloatTypes>(); }
KernelDef ErfinvKernel() {
  KernelDef def = MakeUnary<ErfinvOp, kFloatTypes>();
  // A record of this size is accepted, but ErfinvOp has no Init of its own and never reads it, so
  // its contents do not affect the result.
  def.record_sizes = {0, sizeof(ns_erfinv::Params)};
  return def;
}
// Only the Params size is listed, with no 0 entry as in RoundKernel, so the default alpha in EluOp
// is just a fallback.
KernelDef EluKernel() { return MakeUnary<EluOp, kFloatTypes, sizeof(ns_EluKernel::Params)>(); }
KernelDef SeluKernel() { return MakeUnary<SeluOp, kFloatTypes, sizeof(ns_SeluKernel::Params)>(); }
KernelDef LeakyReluKernel() {
  return MakeUnary<LeakyReluOp, kFloatTypes, sizeof(ns_LeakyReluKernel::Params)>();
}

KernelDef IsNanKernel() { return MakePredicate<IsNanOp>(); }
KernelDef IsFiniteKernel() { return MakePredicate<IsFiniteOp>(); }
KernelDef IsInfKernel() { return MakePredicate<IsInfOp>({0, sizeof(ns_IsInfKernel::Params)}); }

KernelDef GeluKernel() {
  KernelDef def;
  def.data_types = kFloatTypes;
  def.min_inputs = def.max_inputs = 1;
  def.min_outputs = 1;
  // The second output is t, which GeluGradKernel takes as its third input. No prepare_chunks is
  // set here, so this definition offers only the whole-node run.
  def.max_outputs = 2;
  def.record_sizes = {sizeof(ns_GeluKernel::Params)};
  def.check = CheckGelu;
  def.infer_shapes = InferUnaryShapes;
  def.execute = ExecuteGelu;
  return def;
}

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
  // Both record layouts that EluGradOp::Init tries are listed here.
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
  // Three inputs in the order grad, x, t. PrepareGradient declines to chunk them, so this kernel
  // runs as a whole node.
  return MakeGradient<GeluGradOp, kFloatTypes>(3, {0, sizeof(ns_GeluKernel::Params)});
}

}  // namespace kernels
}  // namespace kvusim

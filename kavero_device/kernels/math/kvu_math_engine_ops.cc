/*
 * Records elementwise math kernels and the zero-filled "Empty" tensor as expressions over
 * TensorHandles. A BuildFormula takes handles for the inputs and the output, returns early when a
 * shape is empty, then chains constants and operators and assigns the result to the output handle.
 * Element values are not known while the formula is recorded, so choices per element go through
 * select, with both alternatives computed. Early exits report through the engine's shared build
 * context. The registrations at the end tie the classes to op names and element types.
 */
#include "kavero_device/kernels/math/kvu_math_engine_ops.h"

#include <limits>
#include <string>

#include "corvane/node_params.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::TensorShape;

namespace {

using formula::Input;
using formula::Output;
using formula::Scalar;

// When `shape` has no elements, sets output 0 to an empty tensor of that shape (forwarding
// one of `candidates` where it can) and ends the build without nodes; returns whether it did.
bool EndIfEmpty(ArithmEngine& e, const TensorShape& shape,
                const std::vector<int>& candidates = {0}) {
  // A single zero dimension is enough, as in [4,0,3]; a scalar shape [] has one element and goes
  // on to the formula.
  if (shape.num_elements() != 0) return false;
  BuildIrContext& b = e.build_context();
  // A failure to set the empty output is kept in build_status, not returned. The flag below is set
  // either way, so the caller has nothing left to do but return.
  b.build_status = e.SetEmptyOutputsFromInputs(b.op_context, *b.output_list, shape, candidates, 1);
  b.zero_sized_tensor_handled_ = true;
  return true;
}

}  // namespace

// A true result covers both a failed op and a finished empty one, so callers return at once
// without telling them apart. It needs only the input shapes and must run before the formula's
// first node.
bool StopOnIncompatibleOrEmpty(ArithmEngine& engine, const TensorHandle& x, const TensorHandle& y) {
  tensorflow::BCast bcast(tensorflow::BCast::FromShape(x.shape()),
                          tensorflow::BCast::FromShape(y.shape()));
  // This test comes before output_shape() is used, since shapes such as [2] and [3] have no common
  // shape. [2,1] with [3] passes and gives [2,3]; [2,0] with [1] gives [2,0], which ends the build
  // as empty.
  if (!bcast.IsValid()) {
    engine.build_context().op_context->CtxFailure(
        __FILE__, __LINE__,
        tensorflow::errors::InvalidArgument("Incompatible shapes: ", x.shape().DebugString(),
                                            " vs. ", y.shape().DebugString()));
    return true;
  }
  return EndIfEmpty(engine, tensorflow::BCast::ToShape(bcast.output_shape()), {0, 1});
}

void SquareOp::BuildFormula() {
  TensorHandle input = Input(*this, "input");
  TensorHandle output = Output(*this, "output");
  if (EndIfEmpty(*this, input.shape())) return;
  // Taken before input is rebound to a cast handle below; the cast back to the output's type
  // relies on it.
  const DataType type = input.dtype();
  // The multiply node has no 8-bit or 64-bit integer variant: widen int8 (exact) and take
  // int64 through int32 (exact within the int32 range), then cast back.
  bool cast = false;
  if (type == tensorflow::DT_INT8) {
    // The largest int8 square, (-128) * (-128) = 16384, fits in int16, so only the final cast back
    // can lose bits.
    input = input.cast(tensorflow::DT_INT16);
    cast = true;
  } else if (type == tensorflow::DT_INT64) {
    input = input.cast(tensorflow::DT_INT32);
    cast = true;
  }
  TensorHandle p = input * input;
  if (cast) p = p.cast(type);
  output = p;
}

void XlogyOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  // The empty result has the broadcast shape of both inputs, as on the CPU, not x's shape.
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  TensorHandle zero = Scalar(*this, x.dtype(), 0.0f);
  TensorHandle l = y.log();
  // The test is on x itself, not on the product: for x = 0 and y = 0 the log is -inf and 0 * -inf
  // is NaN, which select then replaces with 0.
  TensorHandle c = (x == zero);
  TensorHandle m = x * l;
  z = c.select(zero, m);
}

void Xlog1pyOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  TensorHandle zero = Scalar(*this, x.dtype(), 0.0f);
  TensorHandle l = y.log1p();
  // The critical y is -1 here: log1p(-1) is -inf, so with x = 0 the product is NaN and must not be
  // chosen.
  TensorHandle c = (x == zero);
  TensorHandle m = x * l;
  z = c.select(zero, m);
}

ApproximateEqualOp::ApproximateEqualOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {
  // The constructor fails the kernel if the attribute cannot be read, so BuildFormula can use
  // tolerance_ without a check.
  tensorflow::Status s = c->GetAttr("tolerance", &tolerance_);
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(
        s.code(), s.error_message() + " from OP_REQUIRES failed at kvu_math_engine_ops.cc:" +
                      std::to_string(__LINE__)));
  }
}

void ApproximateEqualOp::BuildFormula() {
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  // Dimensions are compared one by one, so [2,3] against [3,2], or [3] against [1,3], is refused
  // although the element counts match. After this, x's shape alone stands for both inputs.
  if (!ctx->input(0).shape().IsSameSize(ctx->input(1).shape())) {
    ctx->CtxFailure(
        __FILE__, __LINE__,
        tensorflow::errors::InvalidArgument("Shapes must be equal rank|must be of the same shape"));
    return;
  }
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (EndIfEmpty(*this, x.shape(), {})) return;
  // The constant is DT_FLOAT whatever x's type is, unlike the scalars of the other formulas, so
  // this relies on the op being registered for kFloat32Types only.
  TensorHandle tol = Scalar(*this, tensorflow::DT_FLOAT, tolerance_);
  // With tolerance 0.25, x = 1 and y = 1.25 give |d| = 0.25 and compare equal. A NaN difference,
  // as from inf - inf, compares unequal under IEEE rules.
  TensorHandle d = x - y;
  TensorHandle a = d.abs();
  // Less than or equal: a difference of exactly the tolerance counts as equal.
  z = (a <= tol);
}

void LgammaOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle z = Output(*this, "z");
  if (EndIfEmpty(*this, x.shape())) return;
  TensorHandle zero = Scalar(*this, x.dtype(), 0.0f);
  TensorHandle inf = Scalar(*this, x.dtype(), std::numeric_limits<float>::infinity());
  TensorHandle g = x.gammaln();
  TensorHandle c = (x <= zero);
  // Positive x is replaced by 0 before the floor; otherwise each positive integer would equal its
  // own floor and be taken for a pole. x = 3 gives f = 0 and d = 3, so gammaln is kept; x = -2
  // gives d = 0, so +inf; x = -2.5 gives f = -3 and d = 0.5, so gammaln again.
  TensorHandle s = c.select(x, zero);
  TensorHandle f = s.floor();
  TensorHandle d = x - f;
  TensorHandle e = (d == zero);
  z = e.select(inf, g);
}

// The x passed in is twice the usual Chebyshev argument, so it should span [-2, 2]; this is why
// the recurrence multiplies by x and not by 2x. For coefficients {1, 2} and x = 3, the one round
// gives b0 = 3 * 1 + 2 - 0 = 5 and the result is 0.5 * (5 - 0) = 2.5.
TensorHandle ChebyshevSeries(ArithmEngine& engine, const TensorHandle& x,
                             const std::vector<float>& coefficients) {
  const DataType type = x.dtype();
  TensorHandle b0 = Scalar(engine, type, coefficients[0]);
  TensorHandle b1 = Scalar(engine, type, 0.0f);
  TensorHandle b2;
  // The loop runs while recording, so each further coefficient adds a constant, a multiply, an add
  // and a subtract to the graph. The shift of b1 and b0 must precede the new b0, and b2 is first
  // assigned here, which is why one coefficient is not enough.
  for (size_t i = 1; i < coefficients.size(); ++i) {
    b2 = b1;
    b1 = b0;
    TensorHandle t = x * b1;
    TensorHandle c = Scalar(engine, type, coefficients[i]);
    TensorHandle u = t + c;
    b0 = u - b2;
  }
  TensorHandle half = Scalar(engine, type, 0.5f);
  TensorHandle d = b0 - b2;
  return half * d;
}

// The two tables belong to different argument mappings in BuildFormula and cannot be swapped.
// Their order matters too, since ChebyshevSeries starts from the first entry.
BesselI0Op::BesselI0Op(tensorflow::OpKernelConstruction* c)
    : ArithmEngine(c),
      small_coefficients_{
          -4.4153416e-18f, 3.3307946e-17f, -2.43128e-16f,  1.7153913e-15f,  -1.1685333e-14f,
          7.676185e-14f,   -4.856447e-13f, 2.9550527e-12f, -1.7268263e-11f, 9.675809e-11f,
          -5.189796e-10f,  2.6598237e-09f, -1.300025e-08f, 6.046995e-08f,   -2.6707937e-07f,
          1.1173876e-06f,  -4.416738e-06f, 1.6448448e-05f, -5.754195e-05f,  1.8850289e-04f,
          -5.763756e-04f,  1.6394756e-03f, -4.32431e-03f,  1.0546461e-02f,  -2.3737416e-02f,
          4.9305283e-02f,  -9.49011e-02f,  1.716209e-01f,  -3.0468267e-01f, 6.767953e-01f},
      large_coefficients_{
          -7.233181e-18f,  -4.8305044e-18f, 4.4656216e-17f, 3.4612228e-17f,  -2.827624e-16f,
          -3.4254857e-16f, 1.7725601e-15f,  3.811681e-15f,  -9.554847e-15f,  -4.1505692e-14f,
          1.5400861e-14f,  3.8527783e-13f,  7.1801246e-13f, -1.7941785e-12f, -1.3215812e-11f,
          -3.1499164e-11f, 1.1889147e-11f,  4.9406024e-10f, 3.396232e-09f,   2.266669e-08f,
          2.0489186e-07f,  2.8913705e-06f,  6.8897585e-05f, 3.3691165e-03f,  8.044904e-01f} {}

void BesselI0Op::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle z = Output(*this, "z");
  // An empty input has no element for the nodes to read: the result is the empty input.
  if (EndIfEmpty(*this, x.shape())) return;
  const DataType type = x.dtype();
  TensorHandle ax = x.abs();
  TensorHandle half = Scalar(*this, type, 0.5f);
  TensorHandle minus_two = Scalar(*this, type, -2.0f);
  // Maps |x| in [0, 8] onto [-2, 2]: 0 gives -2 and 8 gives 4 - 2 = 2.
  TensorHandle t = half * ax;
  TensorHandle y1 = t + minus_two;
  TensorHandle a = ChebyshevSeries(*this, y1, small_coefficients_);
  TensorHandle c32 = Scalar(*this, type, 32.0f);
  TensorHandle two = Scalar(*this, type, 2.0f);
  // Maps |x| from 8 upwards into (-2, 2]: 8 gives 4 - 2 = 2 and 32 gives 1 - 2 = -1. At x = 0 this
  // division and the rsqrt below are not finite, but select takes the other series there.
  TensorHandle w = c32 / ax;
  TensorHandle y2 = w - two;
  TensorHandle r = ax.rsqrt();
  TensorHandle b = ChebyshevSeries(*this, y2, large_coefficients_);
  TensorHandle bl = b * r;
  TensorHandle eight = Scalar(*this, type, 8.0f);
  // At exactly 8 the small-range series is used; both mappings reach 2 at that point.
  TensorHandle k = (ax <= eight);
  TensorHandle s = k.select(a, bl);
  // Both series approximate the function scaled by exp(-|x|), so one multiplication after the
  // select undoes the scaling for either range.
  TensorHandle e = ax.exp();
  TensorHandle p = e * s;
  z = p.reshape(x.shape());
}

void NdtriOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle out = Output(*this, "out");
  if (EndIfEmpty(*this, x.shape())) return;
  TensorHandle c1 = Scalar(*this, x.dtype(), 1.0f);
  TensorHandle c2 = Scalar(*this, x.dtype(), 2.0f);
  // Takes a probability in [0, 1] to erfinv's domain [-1, 1]; x = 0.5 gives 0.
  TensorHandle t = (c2 * x) - c1;
  TensorHandle s = c2.sqrt();
  ns_erfinv::Params params{1};
  // erfinv is added as an explicit node with its own parameter record. It takes its shape and both
  // types from t, so the product with the scalar s keeps x's shape.
  TensorHandle e = SimpleNode<ns_erfinv::Params>({t}, "erfinv_fwd_", AddTypeSuffix(true), t.shape(),
                                                 t.dtype(), t.dtype(), params);
  out = s * e;
}

EmptyOp::EmptyOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {
  tensorflow::Status s = c->GetAttr("dtype", &dtype_);
  // Read only if "dtype" succeeded, so the first error is the one reported. A failure here still
  // fails the kernel, although the formula does not use the value.
  if (s.ok()) s = c->GetAttr("init", &init_);
  if (!s.ok()) {
    c->CtxFailure(tensorflow::Status(
        s.code(), s.error_message() + " from OP_REQUIRES failed at kvu_math_engine_ops.cc:" +
                      std::to_string(__LINE__)));
  }
}

void EmptyOp::BuildFormula() {
  TensorHandle z = Output(*this, "z");
  tensorflow::OpKernelContext* ctx = build_context().op_context;
  // Read directly from the context because its values, not just its shape, are needed while
  // recording; no input handle is made for it.
  const tensorflow::Tensor& shape_input = ctx->input(0);
  if (shape_input.dims() != 1) {
    ctx->CtxFailure(
        __FILE__, __LINE__,
        tensorflow::errors::InvalidArgument("shape must be a vector of int32, got shape ",
                                            shape_input.shape().DebugString()));
    return;
  }
  // MakeShape rejects negative dimensions. A vector of length 0 is valid and yields the scalar
  // shape, which the last line handles without a broadcast.
  TensorShape shape;
  tensorflow::Status s =
      tensorflow::TensorShapeUtils::MakeShape(shape_input.vec<int32_t>(), &shape);
  if (!s.ok()) {
    FailOpRequiresOk(ctx, s, __FILE__, __LINE__);
    return;
  }
  // No forwarding candidate: the only input is the shape vector, not data of the result's type.
  if (EndIfEmpty(*this, shape, {})) return;
  // A fill node keeps the size of the build; a broadcast takes the call's from its shape tensor.
  const TensorHandle zero = Constant<float>(dtype_, TensorShape(), 0.0f);
  z = shape.dims() == 0 ? zero : zero.broadcast(shape);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// Only two device generations have the log-gamma node.
void RegisterLgamma(KaveroOpRegistrar& r) {
  OnlyOnGenerations(r, r.device_type == 4 || r.device_type == 5,
                    [](KaveroOpRegistrar& r) { TypeVariants<LgammaOp>(r, "T", kFloat32Types); });
}

KVU_MATH_OP_REGISTRATION("Empty", [](KaveroOpRegistrar& r) {
  TypeVariants<EmptyOp>(r, "dtype", {DT_FLOAT, DT_BOOL, DT_INT32, DT_INT64, DT_BFLOAT16, DT_UINT8},
                        {"shape"});
});

// The math block does not queue "ApproximateEqual", and CheckProviders reports any provided op
// that is not queued. The return value exists only to initialise the constant below, which
// triggers the call during static initialisation.
bool RegisterAtLoad() {
  // Load-time (no registrar): the block registers it directly, under a readable class name.
  RegisterNowForTypes<ApproximateEqualOp>("ApproximateEqual", "ApproximateEqualOp", kFloat32Types);
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();
// The int8 and int64 entries depend on the casts in SquareOp::BuildFormula. The op names here must
// match those queued in kvu_math_kernels.cc.
KVU_MATH_OP_TYPES("Square", SquareOp,
                  {DT_FLOAT, DT_BFLOAT16, DT_INT8, DT_INT16, DT_INT32, DT_INT64});
KVU_MATH_OP_TYPES("Xlogy", XlogyOp, kFloat32Types);
KVU_MATH_OP_TYPES("Xlog1py", Xlog1pyOp, kFloat32Types);
KVU_MATH_OP_REGISTRATION("Lgamma", RegisterLgamma);
KVU_MATH_OP_TYPES("BesselI0", BesselI0Op, kFloat32Types);
KVU_MATH_OP_TYPES("Ndtri", NdtriOp, kFloat32Types);

}  // namespace
}  // namespace tensorflow_kvu

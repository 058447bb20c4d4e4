// Registrations of the unary and simple elementwise kernels: most are provided to the math
// registration block (registered when a device is created), a few are registered at load.
#include "kavero_device/kernels/kvu_unary_ops.h"

#include "kavero_device/kernels/kvu_math_kernels.h"

namespace tensorflow_kvu {
namespace {

using math_registration::RegisterNowForTypes;
using math_registration::TypeVariants;
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT16;
using tensorflow::DT_INT32;
using tensorflow::DT_INT8;
using tensorflow::DT_UINT16;
using tensorflow::DT_UINT32;
using tensorflow::DT_UINT8;

template <typename Op>
void RegisterFloats(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {DT_FLOAT, DT_BFLOAT16});
}
template <typename Op>
void RegisterFloatOnly(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {DT_FLOAT});
}
void RegisterAbs(KaveroOpRegistrar& r) {
  TypeVariants<AbsOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
}
void RegisterSoftplus(KaveroOpRegistrar& r) {
  TypeVariants<SoftplusOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8});
}
void RegisterInvert(KaveroOpRegistrar& r) {
  TypeVariants<InvertOp>(r, "T", {DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32});
}
// "LogicalNot" has no type attribute: one unconstrained variant.
void RegisterLogicalNot(KaveroOpRegistrar& r) {
  math_registration::Variant<LogicalNotOp>(r, [](tensorflow::KernelDefBuilder&) {});
}

KVU_MATH_OP_REGISTRATION("Abs", RegisterAbs);
KVU_MATH_OP_REGISTRATION("Softplus", RegisterSoftplus);
KVU_MATH_OP_REGISTRATION("Invert", RegisterInvert);
KVU_MATH_OP_REGISTRATION("LogicalNot", RegisterLogicalNot);

// Float-only functions.
KVU_MATH_OP_REGISTRATION("Acos", RegisterFloatOnly<AcosOp>);
KVU_MATH_OP_REGISTRATION("Acosh", RegisterFloatOnly<AcoshOp>);
KVU_MATH_OP_REGISTRATION("Asin", RegisterFloatOnly<AsinOp>);
KVU_MATH_OP_REGISTRATION("Asinh", RegisterFloatOnly<AsinhOp>);
KVU_MATH_OP_REGISTRATION("Atan", RegisterFloatOnly<AtanOp>);
KVU_MATH_OP_REGISTRATION("Atanh", RegisterFloatOnly<AtanhOp>);
KVU_MATH_OP_REGISTRATION("Sinh", RegisterFloatOnly<SinhOp>);
KVU_MATH_OP_REGISTRATION("Tan", RegisterFloatOnly<TanOp>);

// float and bfloat16.
KVU_MATH_OP_REGISTRATION("Cos", RegisterFloats<CosOp>);
KVU_MATH_OP_REGISTRATION("Ceil", RegisterFloats<CeilOp>);
KVU_MATH_OP_REGISTRATION("Cosh", RegisterFloats<CoshOp>);
KVU_MATH_OP_REGISTRATION("Erf", RegisterFloats<ErfOp>);
KVU_MATH_OP_REGISTRATION("Exp", RegisterFloats<ExpOp>);
KVU_MATH_OP_REGISTRATION("Expm1", RegisterFloats<Expm1Op>);
KVU_MATH_OP_REGISTRATION("Floor", RegisterFloats<FloorOp>);
KVU_MATH_OP_REGISTRATION("Inv", RegisterFloats<InvOp>);
KVU_MATH_OP_REGISTRATION("Log", RegisterFloats<LogOp>);
KVU_MATH_OP_REGISTRATION("Log1p", RegisterFloats<Log1pOp>);
KVU_MATH_OP_REGISTRATION("Reciprocal", RegisterFloats<ReciprocalOp>);
KVU_MATH_OP_REGISTRATION("Round", RegisterFloats<RoundOp>);
KVU_MATH_OP_REGISTRATION("Rsqrt", RegisterFloats<RsqrtOp>);
KVU_MATH_OP_REGISTRATION("Sigmoid", RegisterFloats<SigmoidOp>);
KVU_MATH_OP_REGISTRATION("Sign", RegisterFloats<SignOp>);
KVU_MATH_OP_REGISTRATION("Sin", RegisterFloats<SinOp>);
KVU_MATH_OP_REGISTRATION("Softsign", RegisterFloats<SoftsignOp>);
KVU_MATH_OP_REGISTRATION("Sqrt", RegisterFloats<SqrtOp>);
KVU_MATH_OP_REGISTRATION("Tanh", RegisterFloats<TanhOp>);
KVU_MATH_OP_REGISTRATION("Relu6", RegisterFloats<Relu6Op>);

// Simple kernels of the block.
KVU_MATH_OP_REGISTRATION("IsNan", RegisterFloats<IsNanOp>);
KVU_MATH_OP_REGISTRATION("Relu6Grad", RegisterFloats<Relu6GradOp>);
KVU_MATH_OP_REGISTRATION("SqrtGrad", RegisterFloats<SqrtGradOp>);

// Kernels registered at load, named by readable class names.
bool RegisterAtLoad() {
  RegisterNowForTypes<IsFiniteOp>("IsFinite", "IsFiniteOp", {DT_FLOAT, DT_BFLOAT16});
  RegisterNowForTypes<NegativeOp>("Neg", "NegativeOp", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
  RegisterNowForTypes<ReluGradOp>("ReluGrad", "ReluGradOp", {DT_FLOAT, DT_BFLOAT16});
  RegisterNowForTypes<ReluOp>("Relu", "ReluOp", {DT_FLOAT, DT_BFLOAT16});
  RegisterNowForTypes<RsqrtGradOp>("RsqrtGrad", "RsqrtGradOp", {DT_FLOAT, DT_BFLOAT16});
  RegisterNowForTypes<SigmoidGradOp>("SigmoidGrad", "SigmoidGradOp", {DT_FLOAT, DT_BFLOAT16});
  RegisterNowForTypes<TanhGradOp>("TanhGrad", "TanhGradOp", {DT_FLOAT, DT_BFLOAT16});
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();

}  // namespace
}  // namespace tensorflow_kvu

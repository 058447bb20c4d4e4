// Registrations of the unary and simple elementwise kernels: most are provided to the math
// registration block (registered when a device is created), a few are registered at load.
#include "kavero_device/kernels/math/kvu_unary_ops.h"

#include "kavero_device/kernels/math/kvu_math_kernels.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the type-list names

KVU_MATH_OP_TYPES("Abs", AbsOp, kFloatAndInt32Types);
KVU_MATH_OP_TYPES("Softplus", SoftplusOp, {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8});
KVU_MATH_OP_TYPES("Invert", InvertOp, kBitwiseTypes);
// "LogicalNot" has no type attribute: one unconstrained variant.
KVU_MATH_OP_REGISTRATION("LogicalNot", Untyped<LogicalNotOp>);

// Float-only functions.
KVU_MATH_OP_TYPES("Acos", AcosOp, kFloat32Types);
KVU_MATH_OP_TYPES("Acosh", AcoshOp, kFloat32Types);
KVU_MATH_OP_TYPES("Asin", AsinOp, kFloat32Types);
KVU_MATH_OP_TYPES("Asinh", AsinhOp, kFloat32Types);
KVU_MATH_OP_TYPES("Atan", AtanOp, kFloat32Types);
KVU_MATH_OP_TYPES("Atanh", AtanhOp, kFloat32Types);
KVU_MATH_OP_TYPES("Sinh", SinhOp, kFloat32Types);
KVU_MATH_OP_TYPES("Tan", TanOp, kFloat32Types);

// float and bfloat16.
KVU_MATH_OP_TYPES("Cos", CosOp, kFloatTypes);
KVU_MATH_OP_TYPES("Ceil", CeilOp, kFloatTypes);
KVU_MATH_OP_TYPES("Cosh", CoshOp, kFloatTypes);
KVU_MATH_OP_TYPES("Erf", ErfOp, kFloatTypes);
KVU_MATH_OP_TYPES("Exp", ExpOp, kFloatTypes);
KVU_MATH_OP_TYPES("Expm1", Expm1Op, kFloatTypes);
KVU_MATH_OP_TYPES("Floor", FloorOp, kFloatTypes);
KVU_MATH_OP_TYPES("Inv", InvOp, kFloatTypes);
KVU_MATH_OP_TYPES("Log", LogOp, kFloatTypes);
KVU_MATH_OP_TYPES("Log1p", Log1pOp, kFloatTypes);
KVU_MATH_OP_TYPES("Reciprocal", ReciprocalOp, kFloatTypes);
KVU_MATH_OP_TYPES("Round", RoundOp, kFloatTypes);
KVU_MATH_OP_TYPES("Rsqrt", RsqrtOp, kFloatTypes);
KVU_MATH_OP_TYPES("Sigmoid", SigmoidOp, kFloatTypes);
KVU_MATH_OP_TYPES("Sign", SignOp, kFloatTypes);
KVU_MATH_OP_TYPES("Sin", SinOp, kFloatTypes);
KVU_MATH_OP_TYPES("Softsign", SoftsignOp, kFloatTypes);
KVU_MATH_OP_TYPES("Sqrt", SqrtOp, kFloatTypes);
KVU_MATH_OP_TYPES("Tanh", TanhOp, kFloatTypes);
KVU_MATH_OP_TYPES("Relu6", Relu6Op, kFloatTypes);

// Simple kernels of the block.
KVU_MATH_OP_TYPES("IsNan", IsNanOp, kFloatTypes);
KVU_MATH_OP_TYPES("Relu6Grad", Relu6GradOp, kFloatTypes);
KVU_MATH_OP_TYPES("SqrtGrad", SqrtGradOp, kFloatTypes);

// Load-time (no registrar): the block registers these directly, under readable class names.
bool RegisterAtLoad() {
  RegisterNowForTypes<IsFiniteOp>("IsFinite", "IsFiniteOp", kFloatTypes);
  RegisterNowForTypes<NegativeOp>("Neg", "NegativeOp", kFloatAndInt32Types);
  RegisterNowForTypes<ReluGradOp>("ReluGrad", "ReluGradOp", kFloatTypes);
  RegisterNowForTypes<ReluOp>("Relu", "ReluOp", kFloatTypes);
  RegisterNowForTypes<RsqrtGradOp>("RsqrtGrad", "RsqrtGradOp", kFloatTypes);
  RegisterNowForTypes<SigmoidGradOp>("SigmoidGrad", "SigmoidGradOp", kFloatTypes);
  RegisterNowForTypes<TanhGradOp>("TanhGrad", "TanhGradOp", kFloatTypes);
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();

}  // namespace
}  // namespace tensorflow_kvu

// Registrations of the plain binary kernels ("Pow" directly at load, the others through the
// math block's registrars).
#include "kavero_device/kernels/kvu_binary_ops.h"

#include "kavero_device/kernels/kvu_math_kernels.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

void ActivationGradOp::VerifyInputTypes(tensorflow::OpKernelContext* ctx) {
  const tensorflow::TensorShape& a = ctx->input(0).shape();
  const tensorflow::TensorShape& b = ctx->input(1).shape();
  OP_REQUIRES(ctx, a.IsSameSize(b),
              tensorflow::errors::InvalidArgument(
                  "Inputs to operation ", OpName(), " of type ", OpName(),
                  " must have the same size and shape.  Input 0: ", a.DebugString(),
                  " != input 1: ", b.DebugString()));
  BinaryOpKernel::VerifyInputTypes(ctx);
}

namespace {

using namespace math_registration;  // NOLINT
using tensorflow::DT_BFLOAT16;
using tensorflow::DT_FLOAT;
using tensorflow::DT_INT16;
using tensorflow::DT_INT32;
using tensorflow::DT_INT64;
using tensorflow::DT_INT8;
using tensorflow::DT_UINT16;
using tensorflow::DT_UINT32;
using tensorflow::DT_UINT8;

template <typename Op>
void FloatAndInt32(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
}
template <typename Op>
void OrderedComparison(KaveroOpRegistrar& r) {
  TypeVariants<Op>(
      r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_UINT32});
}
template <typename Op>
void Bitwise(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32});
}
template <typename Op>
void Untyped(KaveroOpRegistrar& r) {
  Variant<Op>(r, [](tensorflow::KernelDefBuilder&) {});
}

void RegisterAdd(KaveroOpRegistrar& r) {
  TypeVariants<AddOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT16, DT_INT64});
}
void RegisterMaximum(KaveroOpRegistrar& r) {
  TypeVariants<MaximumOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT64});
}
void RegisterGreaterEqual(KaveroOpRegistrar& r) {
  TypeVariants<GreaterEqualOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_UINT8});
}
void RegisterMul(KaveroOpRegistrar& r) {
  TypeVariants<MulOp>(r, "T",
                      {DT_FLOAT, DT_BFLOAT16, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32,
                       DT_UINT32, DT_INT64});
}

KVU_MATH_OP_REGISTRATION("Add", RegisterAdd);
KVU_MATH_OP_REGISTRATION("AddV2", RegisterAdd);
KVU_MATH_OP_REGISTRATION("Maximum", RegisterMaximum);
KVU_MATH_OP_REGISTRATION("Minimum", FloatAndInt32<MinimumOp>);
KVU_MATH_OP_REGISTRATION("Sub", FloatAndInt32<SubOp>);
KVU_MATH_OP_REGISTRATION("Mul", RegisterMul);
KVU_MATH_OP_REGISTRATION("GreaterEqual", RegisterGreaterEqual);
KVU_MATH_OP_REGISTRATION("Greater", OrderedComparison<GreaterOp>);
KVU_MATH_OP_REGISTRATION("LessEqual", OrderedComparison<LessEqualOp>);
KVU_MATH_OP_REGISTRATION("Less", OrderedComparison<LessOp>);
KVU_MATH_OP_REGISTRATION("Div", math_registration::FloatTypes<DivOp>);
KVU_MATH_OP_REGISTRATION("NextAfter", math_registration::FloatTypes<NextAfterOp>);
KVU_MATH_OP_REGISTRATION("RealDiv", math_registration::FloatTypes<RealDivOp>);
KVU_MATH_OP_REGISTRATION("SoftplusGrad", math_registration::FloatTypes<SoftplusGradOp>);
KVU_MATH_OP_REGISTRATION("SoftsignGrad", math_registration::FloatTypes<SoftsignGradOp>);
KVU_MATH_OP_REGISTRATION("BitwiseAnd", Bitwise<BitwiseAndOp>);
KVU_MATH_OP_REGISTRATION("BitwiseOr", Bitwise<BitwiseOrOp>);
KVU_MATH_OP_REGISTRATION("BitwiseXor", Bitwise<BitwiseXorOp>);
KVU_MATH_OP_REGISTRATION("LogicalAnd", Untyped<LogicalAndOp>);
KVU_MATH_OP_REGISTRATION("LogicalOr", Untyped<LogicalOrOp>);

bool RegisterPowNow() {
  RegisterNowForTypes<PowOp>("Pow", "PowOp", {DT_FLOAT});
  return true;
}
const bool kPowRegistered __attribute__((unused)) = RegisterPowNow();

}  // namespace
}  // namespace tensorflow_kvu

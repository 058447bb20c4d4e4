#include "kavero_device/kernels/math/kvu_division_ops.h"

#include "kavero_device/kernels/kvu_kernel_family.h"

#include "kavero_device/kernels/math/kvu_math_engine_ops.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "kavero_device/tf_helpers.h"

namespace tensorflow_kvu {

using tensorflow::DataType;
using tensorflow::TensorShape;

namespace {

using formula::Input;
using formula::Output;
using formula::Scalar;

bool IsFloat(DataType type) {
  return type == tensorflow::DT_FLOAT || type == tensorflow::DT_BFLOAT16;
}

}  // namespace

void FloorDivOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  const DataType type = x.dtype();
  if (IsFloat(type)) {
    TensorHandle q = x / y;
    z = q.floor();
    return;
  }
  // The division node truncates; step down by one where the remainder is nonzero and its
  // sign differs from the divisor's. Signs multiply as -1/0/1, which cannot overflow.
  TensorHandle zero = Scalar(*this, type, 0.0f);
  TensorHandle one = Scalar(*this, type, 1.0f);
  TensorHandle q = x / y;
  TensorHandle p = q * y;
  TensorHandle r = x - p;
  TensorHandle s = r.sign() * y.sign();
  TensorHandle c = (s < zero);
  TensorHandle down = q - one;
  z = c.select(down, q);
}

void FloorModOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  z = SimpleNode(HandlesToIds({x, y}), "floor_mod_fwd_", AddTypeSuffix(true), false);
}

template <typename T>
void ModOp<T>::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  // The truncating quotient-remainder node: an exact fmod for floats (x - trunc(x / y) * y
  // loses the remainder once x / y is large or overflows), the integer remainder otherwise.
  const DataType type = x.dtype();
  const TensorShape shape = calculate_broadcast_shape(x.shape(), y.shape());
  z = SimpleNodeInternal(FewOutputsTraits{}, HandlesToIds({x, y}), "div_mod_fwd_",
                         AddTypeSuffix(true), {shape, shape}, type, {type, type}, nullptr, 0)[1];
}

template class ModOp<int32_t>;
template class ModOp<float>;
template class ModOp<Eigen::bfloat16>;

void MulNoNanOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  TensorHandle zero = Scalar(*this, x.dtype(), 0.0f);
  TensorHandle c = (y == zero);
  TensorHandle m = x * y;
  z = c.select(zero, m);
}

void XdivyOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  TensorHandle zero = Scalar(*this, x.dtype(), 0.0f);
  TensorHandle c = (x == zero);
  TensorHandle d = x / y;
  z = c.select(zero, d);
}

void SquaredDifferenceOp::BuildFormula() {
  TensorHandle x = Input(*this, "x");
  TensorHandle y = Input(*this, "y");
  TensorHandle z = Output(*this, "z");
  if (StopOnIncompatibleOrEmpty(*this, x, y)) return;
  TensorHandle d = x - y;
  z = d * d;
}

void ReciprocalGradOp::BuildFormula() {
  TensorHandle y = Input(*this, "y");
  TensorHandle dy = Input(*this, "dy");
  TensorHandle z = Output(*this, "z");
  if (!RequireSameElementCount(build_context().op_context, 0, 1)) return;
  // TensorFlow reads the two flat, in y's shape: dy of another shape but as many elements too.
  if (dy.shape() != y.shape()) dy = dy.reshape(y.shape());
  if (StopOnIncompatibleOrEmpty(*this, y, dy)) return;
  // As the CPU kernel computes it: +0 where dy is zero (of either sign), whatever y holds, so
  // that a zero gradient through an infinite y stays 0 rather than 0 * inf = NaN; elsewhere
  // (-y * y) * dy, in that order so that rounding and overflow agree.
  TensorHandle zero = Scalar(*this, y.dtype(), 0.0f);
  TensorHandle c = (dy == zero);
  TensorHandle n = -y;
  TensorHandle m = n * y;
  TensorHandle g = m * dy;
  z = c.select(zero, g);
}

namespace {

using namespace registration;  // NOLINT: the type-list names

// One kernel class per element type.
void RegisterMod(KaveroOpRegistrar& r) {
  TypeVariants<ModOp<int32_t>>(r, "T", {DT_INT32});
  TypeVariants<ModOp<float>>(r, "T", {DT_FLOAT});
  TypeVariants<ModOp<Eigen::bfloat16>>(r, "T", {DT_BFLOAT16});
}

KVU_MATH_OP_TYPES("FloorDiv", FloorDivOp, kFloatAndInt32Types);
KVU_MATH_OP_TYPES("FloorMod", FloorModOp,
                  {DT_INT8, DT_INT16, DT_INT32, DT_UINT8, DT_UINT16, DT_UINT32});
KVU_MATH_OP_REGISTRATION("Mod", RegisterMod);
KVU_MATH_OP_REGISTRATION("TruncateMod", RegisterMod);
KVU_MATH_OP_TYPES("DivNoNan", DivNoNanOp, kFloatTypes);
KVU_MATH_OP_TYPES("MulNoNan", MulNoNanOp, kFloat32Types);
KVU_MATH_OP_TYPES("Xdivy", XdivyOp, kFloat32Types);
KVU_MATH_OP_TYPES("ReciprocalGrad", ReciprocalGradOp, kFloatTypes);
KVU_MATH_OP_TYPES("InvGrad", ReciprocalGradOp, kFloatTypes);

bool RegisterAtLoad() {
  // Load-time (no registrar): the block registers it directly, under a readable class name.
  RegisterNowForTypes<SquaredDifferenceOp>("SquaredDifference", "SquaredDifferenceOp",
                                           kFloatAndInt32Types);
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();

}  // namespace
}  // namespace tensorflow_kvu

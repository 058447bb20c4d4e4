// One-input elementwise kernels and the simple activation kernels (gradients and predicates).
//
// Unary kernels are one node of the helper library's unary node builder: a class only fixes
// the TensorFlow op name and the node's op type. Simple kernels are one named accelerator
// node: a class fixes the kernel-name stem and the order in which the TensorFlow inputs feed
// the node. Nothing here holds state, so every object is immutable after construction.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_UNARY_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_UNARY_OPS_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_kernel_family.h"

namespace tensorflow_kvu {

KVU_UNARY_OP_CLASS(AbsOp, "Abs", ABS)
KVU_UNARY_OP_CLASS(AcosOp, "Acos", ACOS)
KVU_UNARY_OP_CLASS(AcoshOp, "Acosh", ACOSH)
KVU_UNARY_OP_CLASS(AsinOp, "Asin", ASIN)
KVU_UNARY_OP_CLASS(AsinhOp, "Asinh", ASINH)
KVU_UNARY_OP_CLASS(AtanOp, "Atan", ATAN)
KVU_UNARY_OP_CLASS(AtanhOp, "Atanh", ATANH)
KVU_UNARY_OP_CLASS(CeilOp, "Ceil", CEIL)
KVU_UNARY_OP_CLASS(CosOp, "Cos", COS)
KVU_UNARY_OP_CLASS(CoshOp, "Cosh", COSH)
KVU_UNARY_OP_CLASS(ErfOp, "Erf", ERF)
KVU_UNARY_OP_CLASS(ExpOp, "Exp", EXP)
KVU_UNARY_OP_CLASS(Expm1Op, "Expm1", EXPM1)
KVU_UNARY_OP_CLASS(FloorOp, "Floor", FLOOR)
KVU_UNARY_OP_CLASS(InvOp, "Inv", INV)
KVU_UNARY_OP_CLASS(InvertOp, "Invert", INVERT)
KVU_UNARY_OP_CLASS(LogOp, "Log", LOG)
KVU_UNARY_OP_CLASS(Log1pOp, "Log1p", LOG1P)
KVU_UNARY_OP_CLASS(ReciprocalOp, "Reciprocal", RECIPROCAL)
KVU_UNARY_OP_CLASS(RoundOp, "Round", ROUND)
KVU_UNARY_OP_CLASS(RsqrtOp, "Rsqrt", RSQRT)
KVU_UNARY_OP_CLASS(Relu6Op, "Relu6", RELU6)
KVU_UNARY_OP_CLASS(SigmoidOp, "Sigmoid", SIGMOID)
KVU_UNARY_OP_CLASS(SignOp, "Sign", SIGN)
KVU_UNARY_OP_CLASS(SinOp, "Sin", SIN)
KVU_UNARY_OP_CLASS(SinhOp, "Sinh", SINH)
KVU_UNARY_OP_CLASS(SoftplusOp, "Softplus", SOFTPLUS)
KVU_UNARY_OP_CLASS(SoftsignOp, "Softsign", SOFTSIGN)
KVU_UNARY_OP_CLASS(SqrtOp, "Sqrt", SQRT)
KVU_UNARY_OP_CLASS(TanOp, "Tan", TAN)
KVU_UNARY_OP_CLASS(TanhOp, "Tanh", TANH)

// "Neg": the negation node of the unary builder, which negates every registered type
// exactly (integers wrap like TensorFlow's CPU kernel), reported as "Negative".
class NegativeOp : public UnaryOpKernel {
 public:
  explicit NegativeOp(tensorflow::OpKernelConstruction* c) : UnaryOpKernel(c) {}
  std::string OpName() const override { return "Negative"; }
  op_type OpType() const override {
    return corvane_helpers::graph_builder::unary_node_builder::NEG;
  }
};

KVU_SIMPLE_OP_CLASS(ReluOp, "Relu", "relu_fwd_", 0)
KVU_SIMPLE_OP_CLASS(IsNanOp, "IsNan", "isnan_fwd_", 0)
KVU_SIMPLE_OP_CLASS(IsFiniteOp, "IsFinite", "isfinite_fwd_", 0)
KVU_SIMPLE_OP_CLASS(LogicalNotOp, "LogicalNot", "not_fwd_", 0)
// Relu and Relu6 gradients take (gradients, features) in TensorFlow's order.
KVU_SIMPLE_OP_CLASS(ReluGradOp, "ReluGrad", "relu_bwd_", 0, 1)
KVU_SIMPLE_OP_CLASS(Relu6GradOp, "Relu6Grad", "relu6_bwd_", 0, 1)
// These gradients get (y, dy) from TensorFlow; their nodes take the incoming gradient first.
KVU_SIMPLE_OP_CLASS(TanhGradOp, "TanhGrad", "tanh_bwd_", 1, 0)
KVU_SIMPLE_OP_CLASS(SqrtGradOp, "SqrtGrad", "sqrt_bwd_", 1, 0)
KVU_SIMPLE_OP_CLASS(SigmoidGradOp, "SigmoidGrad", "sigmoid_bwd_", 1, 0)
KVU_SIMPLE_OP_CLASS(RsqrtGradOp, "RsqrtGrad", "rsqrt_bwd_", 1, 0)

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_UNARY_OPS_H_

// The plain binary elementwise kernels: each names its TensorFlow op and the binary node kind
// it becomes; BinaryOpKernel does the checks, casts, broadcasting and the node.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_BINARY_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_BINARY_OPS_H_

#include <string>

#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_kernel_family.h"

namespace tensorflow_kvu {

KVU_BINARY_OP_CLASS(AddOp, "Add", op_type::ADD);
KVU_BINARY_OP_CLASS(DivOp, "Div", op_type::DIV);
KVU_BINARY_OP_CLASS(SubOp, "Sub", op_type::SUB);
KVU_BINARY_OP_CLASS(MulOp, "Mul", op_type::MULT);
KVU_BINARY_OP_CLASS(MaximumOp, "Maximum", op_type::MAX);
KVU_BINARY_OP_CLASS(MinimumOp, "Minimum", op_type::MIN);
KVU_BINARY_OP_CLASS(NextAfterOp, "NextAfter", op_type::NEXTAFTER);
KVU_BINARY_OP_CLASS(RealDivOp, "RealDiv", op_type::REAL_DIV);
KVU_BINARY_OP_CLASS(GreaterOp, "Greater", op_type::GREATER);
KVU_BINARY_OP_CLASS(GreaterEqualOp, "GreaterEqual", op_type::GREATER_EQUAL);
KVU_BINARY_OP_CLASS(LessOp, "Less", op_type::LESS);
KVU_BINARY_OP_CLASS(LessEqualOp, "LessEqual", op_type::LESS_EQUAL);
KVU_BINARY_OP_CLASS(BitwiseAndOp, "BitwiseAnd", op_type::BITWISE_AND);
KVU_BINARY_OP_CLASS(BitwiseOrOp, "BitwiseOr", op_type::BITWISE_OR);
KVU_BINARY_OP_CLASS(BitwiseXorOp, "BitwiseXor", op_type::BITWISE_XOR);

// An activation gradient: TensorFlow does not broadcast its (gradients, features) pair, so
// inputs of different shapes fail as they do on the CPU instead of giving a broadcast result.
class ActivationGradOp : public BinaryOp {
 public:
  ActivationGradOp(tensorflow::OpKernelConstruction* c, const char* name, op_type type)
      : BinaryOp(c, name, type) {}
  void VerifyInputTypes(tensorflow::OpKernelContext* ctx) override;
};

class SoftplusGradOp : public ActivationGradOp {
 public:
  explicit SoftplusGradOp(tensorflow::OpKernelConstruction* c)
      : ActivationGradOp(c, "SoftplusGrad", op_type::SOFTPLUS_BWD) {}
};

class SoftsignGradOp : public ActivationGradOp {
 public:
  explicit SoftsignGradOp(tensorflow::OpKernelConstruction* c)
      : ActivationGradOp(c, "SoftsignGrad", op_type::SOFTSIGN_BWD) {}
};

// Binary kernels outside the BinaryOp family: their name and node kind are constants.
#define KVU_BINARY_KERNEL_CLASS(Class, Name, Type)                             \
  class Class : public BinaryOpKernel {                                        \
   public:                                                                     \
    explicit Class(tensorflow::OpKernelConstruction* c) : BinaryOpKernel(c) {} \
    std::string OpName() const override { return Name; }                       \
    op_type OpType() const override { return Type; }                           \
  }

KVU_BINARY_KERNEL_CLASS(PowOp, "Pow", op_type::POW);
KVU_BINARY_KERNEL_CLASS(LogicalAndOp, "LogicalAnd", op_type::LOGICAL_AND);
KVU_BINARY_KERNEL_CLASS(LogicalOrOp, "LogicalOr", op_type::LOGICAL_OR);

#undef KVU_BINARY_KERNEL_CLASS

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_BINARY_OPS_H_

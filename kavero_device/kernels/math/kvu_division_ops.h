// The division family and related two-input kernels: FloorDiv, FloorMod, Mod/TruncateMod,
// DivNoNan, MulNoNan, Xdivy, SquaredDifference and the reciprocal gradient.
//
// DivNoNan is one node of the binary builder (float types only). The others are expression-engine
// formulas over the elementary nodes (Mod and TruncateMod one quotient-remainder node); integer
// formulas stay in the integer type so that results are exact.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_DIVISION_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_DIVISION_OPS_H_

#include <string>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

// The remainder with the sign of the divisor, by the floor-modulo node in the integer type
// itself (the binary builder would take integers through float and lose the low digits of
// large values). A zero divisor gives the dividend.
class FloorModOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit FloorModOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// x / y, and 0 where y is 0.
class DivNoNanOp : public BinaryOpKernel {
 public:
  explicit DivNoNanOp(tensorflow::OpKernelConstruction* c) : BinaryOpKernel(c) {}
  std::string OpName() const override { return "DivNoNan"; }
  op_type OpType() const override { return op_type::DIV_NO_NAN; }
};

// floor(x / y); for int32 the truncated quotient corrected where the remainder's sign differs
// from the divisor's (a zero divisor gives 0).
class FloorDivOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit FloorDivOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// The truncated remainder (sign of x) of "Mod" and "TruncateMod", over T: the remainder output
// of the truncating "div_mod_fwd_" node, an exact fmod for floats; a zero integer divisor gives
// the dividend.
template <typename T>
class ModOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ModOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// x * y, and 0 where y is 0 (also when x is infinite or NaN).
class MulNoNanOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit MulNoNanOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// x / y, and 0 where x is 0.
class XdivyOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit XdivyOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// (x - y)^2.
class SquaredDifferenceOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit SquaredDifferenceOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// "ReciprocalGrad" and "InvGrad": inputs (y, dy), z = -y * y * dy, and +0 where dy is 0.
class ReciprocalGradOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ReciprocalGradOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_DIVISION_OPS_H_

// "Digamma" and "Erfinv" as expression-engine formulas. Erfinv is the device's "erfinv_fwd_"
// node. Digamma reflects non-positive arguments (psi(x) = psi(1 - x) - pi cot(pi x)), steps
// every argument up to at least 10 with psi(s) = psi(s + 1) - 1/s (ten unrolled steps), and
// ends with log(s) - 1/(2s) - 1/(12 s^2). Its poles (0 and the negative integers) give NaN, as
// TensorFlow's CPU kernel does.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_SPECIAL_FUNCTION_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_SPECIAL_FUNCTION_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class DigammaOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit DigammaOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

class ErfinvOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ErfinvOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_SPECIAL_FUNCTION_OPS_H_

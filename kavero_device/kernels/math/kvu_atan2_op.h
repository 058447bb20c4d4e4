// Atan2 as a formula: the accelerator has a one-argument arctangent only, so the quadrant and
// every IEEE special case (signed zeros, infinities, NaN) are built from elementwise nodes.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_ATAN2_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_ATAN2_OP_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class Atan2Op : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit Atan2Op(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_ATAN2_OP_H_

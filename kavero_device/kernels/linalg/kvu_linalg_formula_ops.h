// Linear-algebra kernels written as formulas of the expression engine: "Cross" (columns sliced
// out of the [n, 3] view of both operands, three product differences joined again) and "Diag"
// (the flattened input laid on the main diagonal of one [N, N] matrix, which is the result's
// layout: element i goes to position (i..., i...)).
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_LINALG_FORMULA_OPS_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_LINALG_FORMULA_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class CrossOp : public ArithmEngine {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the formula's nodes are shaped for the build's sizes");
  }
  explicit CrossOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

class DiagOp : public ArithmEngine {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the diagonal's length is compiled into the formula");
  }
  explicit DiagOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_LINALG_FORMULA_OPS_H_

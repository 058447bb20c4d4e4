// "GRUBlockCell" and "GRUBlockCellGrad" as expression-engine formulas: two column joins, matrix
// products, column slices, sigmoid and tanh nodes and elementwise arithmetic per call.
#ifndef KAVERO_DEVICE_KERNELS_RNN_KVU_GRU_OPS_H_
#define KAVERO_DEVICE_KERNELS_RNN_KVU_GRU_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class GRUBlockCellBase : public ArithmEngine {
 public:
  // Every value follows the batch (x, h_prev and the gradient's r, u, c and d_h); the weights
  // fix the input and cell sizes.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0}}, {1, {0}}, {6, {0}}, {7, {0}}, {8, {0}}, {9, {0}}},
                      "the weights' and the slices' sizes are the build's input and cell sizes");
  }
  explicit GRUBlockCellBase(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}

  // The shape checks of x, h_prev, w_ru, w_c, b_ru and b_c, then ValidateExtraInputs; fails the
  // op at the first mismatch. Returns whether all passed.
  bool ValidateInputs();
  virtual bool ValidateExtraInputs() { return true; }
};

class GRUBlockCellOp : public GRUBlockCellBase {
 public:
  explicit GRUBlockCellOp(tensorflow::OpKernelConstruction* c) : GRUBlockCellBase(c) {}
  void BuildFormula() override;
};

class GRUBlockCellGradOp : public GRUBlockCellBase {
 public:
  explicit GRUBlockCellGradOp(tensorflow::OpKernelConstruction* c) : GRUBlockCellBase(c) {}
  void BuildFormula() override;
  // r, u, c and d_h must each be [batch_size, cell_size].
  bool ValidateExtraInputs() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RNN_KVU_GRU_OPS_H_

// "GRUBlockCell" and "GRUBlockCellGrad" as expression-engine formulas: two column joins, matrix
// products, column slices, sigmoid and tanh nodes and elementwise arithmetic per call.
#ifndef KAVERO_DEVICE_KERNELS_RNN_KVU_GRU_OPS_H_
#define KAVERO_DEVICE_KERNELS_RNN_KVU_GRU_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"

namespace tensorflow_kvu {

class GRUBlockCellBase : public ArithmEngine {
 public:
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

// "InplaceUpdate", "InplaceAdd" and "InplaceSub": x with the rows that i names replaced by, or
// added or subtracted with, the rows of v. TensorFlow's own loops use them (the dense CTC loss's
// scan writes its states with them, inside a loop body that runs where the loop runs). One
// scatter formula over x viewed as [rows, row elements]; the row numbers stay on the device and
// are taken modulo the row count as the CPU takes them. The result is a new tensor: x itself is
// not written (the CPU's kernels alias it), which no reader of the result can tell apart. Rows
// named twice: an update keeps the later value; an add or sub sums the rows' values first and
// then adds them once (the CPU adds them one by one, so the last bits of such a row may differ).
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_INPLACE_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_INPLACE_OPS_H_

#include "kavero_device/kernels/array/kvu_scatter_nd_ops.h"
#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class InplaceRowsBase : public ArithmEngine {
 public:
  InplaceRowsBase(tensorflow::OpKernelConstruction* c, ScatterNdMode mode)
      : ArithmEngine(c), mode(mode) {}
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the row constant and the view hold the build's dimensions");
  }
  void BuildFormula() override;

 private:
  ScatterNdMode mode;
};

#define KVU_INPLACE_ROWS_CLASS(name, mode)                                                   \
  class name : public InplaceRowsBase {                                                      \
   public:                                                                                   \
    explicit name(tensorflow::OpKernelConstruction* c) : InplaceRowsBase(c, mode) {}         \
  }
KVU_INPLACE_ROWS_CLASS(InplaceUpdateOp, ScatterNdMode::kUpdate);
KVU_INPLACE_ROWS_CLASS(InplaceAddOp, ScatterNdMode::kAdd);
KVU_INPLACE_ROWS_CLASS(InplaceSubOp, ScatterNdMode::kSub);
#undef KVU_INPLACE_ROWS_CLASS

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_INPLACE_OPS_H_

// "XlaDynamicSlice" and "XlaDynamicUpdateSlice", the two XLA ops that graphs run without XLA: the
// hub's generation loops write their padded key/value cache and attention mask with the update
// at each token's position, and T5's attention reads its position bias with the slice. Both are
// formulas over the gather and scatter-update nodes with the start indices kept on the device,
// so a loop's changing position compiles nothing: each start is clamped as XLA clamps it (to
// [0, dim - size]), the leading dimensions that the window does not cover whole are numbered as
// rows of a [rows, trailing elements] view, and the window's rows are gathered from it or
// written into a copy of it.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_XLA_DYNAMIC_SLICE_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_XLA_DYNAMIC_SLICE_OPS_H_

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class XlaDynamicSliceOp : public ArithmEngine {
 public:
  explicit XlaDynamicSliceOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the row constants and clamp bounds hold the build's dimensions");
  }
  void BuildFormula() override;
};

class XlaDynamicUpdateSliceOp : public ArithmEngine {
 public:
  explicit XlaDynamicUpdateSliceOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the row constants and clamp bounds hold the build's dimensions");
  }
  void BuildFormula() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_XLA_DYNAMIC_SLICE_OPS_H_

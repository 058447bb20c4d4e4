// "TensorStridedSliceUpdate": input 0 with the elements a strided slice selects replaced by the
// value (broadcast to the slice): one "strided_slice_grad" node that writes the value over a copy
// of the input, with the slice as written (crvStridedSliceParams), which the runtime resolves
// against each launch's shape.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_TENSOR_STRIDED_SLICE_UPDATE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_TENSOR_STRIDED_SLICE_UPDATE_OP_H_

#include <vector>

#include "kavero_device/kernels/array/kvu_strided_slice_op.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class TensorStridedSliceUpdateOp : public StridedSliceBase {
 public:
  // The runtime resolves the slice against each launch's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit TensorStridedSliceUpdateOp(tensorflow::OpKernelConstruction* c)
      : StridedSliceBase(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int input_index_ = 0;  // the tensor to update
  int value_index_ = 4;  // the new values
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_TENSOR_STRIDED_SLICE_UPDATE_OP_H_

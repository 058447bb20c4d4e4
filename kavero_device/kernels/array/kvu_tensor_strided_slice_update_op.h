// "TensorStridedSliceUpdate": input 0 with the elements a strided slice selects replaced by the
// value (broadcast to the slice). The selected coordinates are enumerated while the graph is
// built and become the constant index tensor of one "scatter_nd_update_fwd_" node.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_TENSOR_STRIDED_SLICE_UPDATE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_TENSOR_STRIDED_SLICE_UPDATE_OP_H_

#include <vector>

#include "kavero_device/kernels/array/kvu_strided_slice_op.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class TensorStridedSliceUpdateOp : public StridedSliceBase {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {}, "the updated elements are an index list of the build's shape");
  }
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

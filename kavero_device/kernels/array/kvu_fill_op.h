// "Fill" and "BroadcastTo" on KVU. The target shape is a host-memory input, read while the
// graph is built; "Fill" reshapes its value to all ones and broadcasts it, "BroadcastTo" adds
// one "broadcast" node (or an "identity", or nothing when the shape does not change outside a
// range build, whose passes must make the same tensors at every size).
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_FILL_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_FILL_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

// Index = the type of "dims" (int or long).
template <typename Index>
class FillOp : public KaveroKernel {
 public:
  // The broadcast's shape input is patched with each call's shape; an output empty at the
  // range's minimum only has no node there.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit FillOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// Index = the type of "shape" (int or long).
template <typename Index>
class BroadcastToOp : public KaveroKernel {
 public:
  // The broadcast's shape input is patched with each call's shape; an output empty at the
  // range's minimum only has no node there.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit BroadcastToOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_FILL_OP_H_

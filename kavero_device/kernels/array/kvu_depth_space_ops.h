// "DepthToSpace" and "SpaceToDepth" through the batch/space nodes: a "transpose_fwd_" node makes
// the channels the outermost dimension ([C, H, W, N] in either data format), a
// "batch_to_space_" (or "space_to_batch_") node with a square block and no crops (paddings)
// moves them, and a second "transpose_fwd_" restores the op's layout. uint8 data travels as
// float32 through the chain.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_DEPTH_SPACE_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_DEPTH_SPACE_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// true: DepthToSpace; false: SpaceToDepth.
template <bool kDepthToSpace>
class DepthAndSpaceBase : public KaveroKernel {
 public:
  // Batch and channels become the node's depth and batch, which the runtime sizes at every
  // launch; the spatial sizes are compiled.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0, channels_last_ ? 3 : 1}}},
                      "the spatial sizes are compiled into the block layout");
  }
  explicit DepthAndSpaceBase(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t block_size_ = 0;
  bool channels_last_ = true;  // "NHWC"; false: "NCHW"
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_DEPTH_SPACE_OPS_H_

// "KaveroInstanceNorm" and "KaveroInstanceNormGrad": instance normalization of channels-last
// data (NHWC or NDHWC) over the spatial dimensions of every (sample, channel) pair, and its
// gradient, each one "instance_norm_fwd_"/"instance_norm_bwd_" node. NDHWC data is folded to
// [N, D*H, W, C] around the node.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_INSTANCE_NORM_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_INSTANCE_NORM_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class KaveroInstanceNormOp : public KaveroKernel {
 public:
  // The node takes the batch, the spatial size and the channels from the call's shapes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroInstanceNormOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  float epsilon_ = 0.f;
  int32_t axis_ = -1;  // -1 or the input's rank: the channel is the last dimension
};

class KaveroInstanceNormGradOp : public KaveroKernel {
 public:
  // The node takes the batch, the spatial size and the channels from the call's shapes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroInstanceNormGradOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  float epsilon_ = 0.f;
  int32_t axis_ = -1;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_INSTANCE_NORM_OPS_H_

// "AdjustContrastv2": per image and channel, (x - mean) * factor + mean with the mean over the
// image's pixels: a "reshape" folding height and width, "reduce_mean_fwd_", a "reshape" back to
// a broadcastable mean (in a range build: "reduce_mean_fwd_" over the width, then over the
// height), then "sub_", "mult_" and "add_" nodes.
#ifndef KAVERO_DEVICE_KERNELS_IMAGE_KVU_ADJUST_CONTRAST_OP_H_
#define KAVERO_DEVICE_KERNELS_IMAGE_KVU_ADJUST_CONTRAST_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class AdjustContrastv2Op : public KaveroKernel {
 public:
  // The staging tensors take the call's sizes; the records hold only the reduced axes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit AdjustContrastv2Op(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_IMAGE_KVU_ADJUST_CONTRAST_OP_H_

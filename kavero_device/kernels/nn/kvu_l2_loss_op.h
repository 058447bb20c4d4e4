// "L2Loss" on the device: sum(x^2) / 2 as a flattening reshape, a sum-of-squares reduction (in
// float32, also for bfloat16 input) and a product with a constant 0.5. An empty input gives 0.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_L2_LOSS_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_L2_LOSS_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

template <typename T>
class L2LossOp : public KaveroKernel {
 public:
  // A whole-tensor sum of the call's elements.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit L2LossOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_L2_LOSS_OP_H_

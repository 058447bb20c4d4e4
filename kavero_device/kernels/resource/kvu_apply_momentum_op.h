// "ResourceApplyMomentum" as one fused "optimizer_sgd_bwd_f32" node that updates the variable
// and, when momentum is not zero, its accumulator in place.
//
// The momentum lives in host memory and is read while the graph is built: it goes into the
// node's record, so a new momentum value compiles a new recipe (the cluster signature carries
// host-memory input values) while a new learning rate, a device input, does not. With momentum
// 0 the node neither reads nor writes the accumulator.
#ifndef KAVERO_DEVICE_KERNELS_RESOURCE_KVU_APPLY_MOMENTUM_OP_H_
#define KAVERO_DEVICE_KERNELS_RESOURCE_KVU_APPLY_MOMENTUM_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class ApplyMomentumOp : public KaveroKernel {
 public:
  explicit ApplyMomentumOp(tensorflow::OpKernelConstruction* c);
  // The record holds the momentum; the gradient has the variable's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& inputs, const std::vector<int>& output_indices) override;

 private:
  bool use_nesterov_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RESOURCE_KVU_APPLY_MOMENTUM_OP_H_

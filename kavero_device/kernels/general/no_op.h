// Kernel of "NoOp" on KVU: orders control edges; adds nothing to a cluster's graph.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_NO_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_NO_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class NoOp : public KaveroKernel {
 public:
  // No node.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit NoOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext*, corvane_helpers::graph&, KvuTensorRefs&,
                             const std::vector<int>&) override {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_NO_OP_H_

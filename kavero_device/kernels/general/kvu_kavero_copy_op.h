// Kernel of the device's own op "KaveroCopy": an explicit copy inside one device. Always built
// as a memory-copy node (run alone through the single-node cluster road).
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_KAVERO_COPY_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_KAVERO_COPY_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class KaveroCopyOp : public KaveroKernel {
 public:
  // One whole-tensor copy.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroCopyOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  std::string GraphName(tensorflow::OpKernelContext*) const override { return "KaveroCopyOp"; }
  using KaveroKernel::GraphName;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_KAVERO_COPY_OP_H_

// Element counts on KVU: KaveroHostSizeOp<T> serves "Size" with its output in host memory (the
// count is written on the host at once, also inside clusters); KaveroSizeOp serves the device's
// own "KaveroSize", whose output stays in device memory.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_SIZE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_SIZE_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

template <typename T>
class KaveroHostSizeOp : public KaveroKernel {
 public:
  // The size is a host value of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroHostSizeOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  void ComputeSizeOnHost(tensorflow::OpKernelContext* ctx);
};

class KaveroSizeOp : public KaveroKernel {
 public:
  // The runtime counts the elements at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroSizeOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  // A constant node in a static build (or for an empty input); a counting node otherwise.
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_SIZE_OP_H_

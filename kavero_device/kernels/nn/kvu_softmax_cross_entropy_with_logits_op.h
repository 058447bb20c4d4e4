// Softmax cross entropy on the device: "SoftmaxCrossEntropyWithLogits" (dense labels, broadcast
// against the features) and "SparseSoftmaxCrossEntropyWithLogits" (one class index per row).
// One cross-entropy node computes the loss and the backprop from the call's own shapes, so a
// recipe built for a range follows the batch and the class count. A sparse label outside
// [0, classes) gives NaN loss and backprop rows (as TensorFlow's GPU kernel does; the CPU
// raises) and the stand-in counts it; int64 labels are saturated before their int32 cast, so
// none wraps into a class.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_CROSS_ENTROPY_WITH_LOGITS_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_CROSS_ENTROPY_WITH_LOGITS_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class SoftmaxCrossEntropyWithLogits : public KaveroKernel {
 public:
  SoftmaxCrossEntropyWithLogits(tensorflow::OpKernelConstruction* construction, bool sparse)
      : KaveroKernel(construction), sparse_(sparse) {}
  // The node reads the batch and the class count of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  bool sparse_;
};

class DenseSoftmaxCrossEntropyWithLogits : public SoftmaxCrossEntropyWithLogits {
 public:
  explicit DenseSoftmaxCrossEntropyWithLogits(tensorflow::OpKernelConstruction* c)
      : SoftmaxCrossEntropyWithLogits(c, false) {}
};

class SparseSoftmaxCrossEntropyWithLogits : public SoftmaxCrossEntropyWithLogits {
 public:
  explicit SparseSoftmaxCrossEntropyWithLogits(tensorflow::OpKernelConstruction* c)
      : SoftmaxCrossEntropyWithLogits(c, true) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_CROSS_ENTROPY_WITH_LOGITS_OP_H_

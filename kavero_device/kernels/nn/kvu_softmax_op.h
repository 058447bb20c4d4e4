// Softmax and log-softmax on the device: the TensorFlow ops "Softmax" and "LogSoftmax" (last
// axis), the device's "KaveroSoftmax"/"KaveroLogSoftmax" (an "axis" attribute) and the fused
// softmax-then-dropout "_KaveroSoftmaxDropout" (mode SOFTMAX_DROPOUT: outputs the dropped
// softmax, the int8 keep mask and the softmax itself, with the op's "rate" and its int32
// "random_seed" input). The kernel checks the axis, folds tensors of rank above 4 into
// [rows, classes] and hands the node to the helper library's softmax builder.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_OP_H_

#include <vector>

#include "corvane_helpers/softmax_node_builder.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

using SoftmaxMode = corvane_helpers::graph_builder::softmax_node_builder::SoftmaxMode;

// T is the element type of the registration (the node takes its type from the tensors).
template <typename T, SoftmaxMode kMode>
class SoftmaxOp : public KaveroKernel {
 public:
  // The record holds only the axis.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit SoftmaxOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t axis_ = -1;  // TensorFlow's ops have no attribute: the last axis
  float rate_ = 0.1f;  // probability of dropping; read only by the dropout mode
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_SOFTMAX_OP_H_

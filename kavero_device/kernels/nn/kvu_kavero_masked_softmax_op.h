// "KaveroMaskedSoftmax": a softmax along the last axis of "logits", as one node of the helper
// library's softmax builder in its masked mode. Its second input is either
//   - int32 valid counts: each row's softmax over its first valid_count positions (zeros after
//     them). Consecutive rows share a count: the rows of logits are split evenly among the
//     elements of "valid_count" (one per row for [B, N] logits and [B] counts; one per
//     (batch, head) for [B, H, Q, K] logits and [B, H] counts); or
//   - an additive mask of the logits' type: the softmax of logits + mask, the two broadcast
//     against each other as TensorFlow's sum broadcasts them (the output has the broadcast
//     shape). Every row then gets exactly what the sum followed by a softmax gives, whatever
//     the mask holds.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_MASKED_SOFTMAX_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_MASKED_SOFTMAX_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class KaveroMaskedSoftmaxOp : public KaveroKernel {
 public:
  // Rows, row length and counts come from the call's shapes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  using KaveroKernel::KaveroKernel;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_MASKED_SOFTMAX_OP_H_

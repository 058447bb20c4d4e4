// "ReverseSequence" as a "sequence_reverse_fwd_" node between two full transposes: on the tensor
// with its dimensions reversed, the op's batch and sequence axes are the node's runtime axes.
// The axes and the length count are checked on the host as TensorFlow does; the lengths stay in
// device memory (the node clamps and counts lengths beyond their sequence).
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_SEQUENCE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_SEQUENCE_OP_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

template <typename T>
class ReverseSequence : public KaveroKernel {
 public:
  // The record holds the axes; the lengths are a tensor of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ReverseSequence(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t seq_dim_ = 0;
  int32_t batch_dim_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_SEQUENCE_OP_H_

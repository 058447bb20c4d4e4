// "Range": one "range_" node filled from the host-memory scalars start, limit and delta.
// T is int32_t, float or tensorflow::bfloat16; only int32 sequences may change length within a
// dynamic-shape bucket (they also take their values from an int32 [3] host-to-device tensor).
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_RANGE_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_RANGE_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_op_builder.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

template <typename T>
class RangeOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // Its inputs are host values, which the range build patches into the parameters tensor.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_RANGE_OPS_H_

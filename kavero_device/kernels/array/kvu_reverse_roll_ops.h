// "Reverse" and "ReverseV2" as a chain of "reverse_" nodes, one per reversed axis, and "Roll" as
// one "roll" node whose record holds the shift of each axis, taken modulo the sizes of each
// launch. Axes and shifts are read on the host and checked as TensorFlow does before any node
// is added.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_ROLL_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_ROLL_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// 0: "Reverse" (a bool flag per dimension); 1: "ReverseV2" (a list of axes).
enum class ReverseVariant { kDims = 0, kAxes = 1 };

template <ReverseVariant V>
class ReverseOp : public KaveroKernel {
 public:
  // The record holds the axes, not a size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ReverseOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// Tshift and Taxis are int (int32) or long (int64).
template <typename Tshift, typename Taxis>
class RollOp : public KaveroKernel {
 public:
  // The runtime rolls the sizes of each launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit RollOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_REVERSE_ROLL_OPS_H_

// Joining kernels: "ConcatV2" and "Concat" as one "concat" node (or "identity" when at most one
// input holds elements), "ConcatOffset" computed on the host, and "Pack" as a reshape of every
// input followed by one "concat". Every shape and the axis are checked as TensorFlow does before
// any node is added: the node copies whole blocks and must not see mismatched inputs.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_CONCAT_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_CONCAT_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Tidx is int (int32) or long (int64), the type of the "axis" input.
template <typename Tidx>
class ConcatV2Op : public KaveroKernel {
 public:
  // The runtime sums the inputs along the axis at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ConcatV2Op(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int values_start_ = 0;
  int values_stop_ = 0;
};

// "Concat": the axis ("concat_dim") is input 0.
template <typename Tidx>
class ConcatOp : public KaveroKernel {
 public:
  // The runtime sums the inputs along the axis at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ConcatOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// Host-only: the offsets are written while the graph is built; the graph gets placeholders.
class ConcatOffsetOp : public KaveroKernel {
 public:
  // Its offsets are host values of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ConcatOffsetOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void ComputeOffsets(tensorflow::OpKernelContext* ctx);
};

class PackOp : public KaveroKernel {
 public:
  // The runtime sums the inputs along the axis at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit PackOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int axis_ = 0;
  int n_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_CONCAT_OPS_H_

// "Select" and "SelectV2": one "where_fwd_" node over (condition, t, e) that broadcasts them to
// the output. "Select" lines a vector condition up with t's first dimension (reshaped to
// [N, 1, ...]); "SelectV2" broadcasts numpy-style. The node computes in the output's type, so
// int64 needs no narrowing casts. Shapes that do not fit are refused with TensorFlow's errors
// before any node is added.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_SELECT_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_SELECT_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_op_builder.h"

namespace tensorflow_kvu {

void AddSelectNode(KaveroKernel* kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                   const std::vector<int>& output_indices, bool v2);

class SelectOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // Elementwise choice; an empty output builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddSelectNode(this, ctx, graph, outputs, output_indices, false);
  }
};

class SelectV2Op : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  // Elementwise choice; an empty output builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  using KaveroKernelAsKvuOpBuilderFriend::KaveroKernelAsKvuOpBuilderFriend;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddSelectNode(this, ctx, graph, outputs, output_indices, true);
  }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_SELECT_OP_H_

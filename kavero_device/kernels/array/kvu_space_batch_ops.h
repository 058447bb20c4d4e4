// "SpaceToBatchND", "BatchToSpaceND", "SpaceToBatch" and "BatchToSpace" as one
// "space_to_batch_" or "batch_to_space_" node. Block shape and paddings (crops) are host-memory
// inputs: they are checked as TensorFlow checks them and become two int32 constants of the node,
// innermost spatial dimension first. The 4-D ops are the ND ops with a square block.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPACE_BATCH_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPACE_BATCH_OPS_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Adds the node that moves `data` (kernel input 0) between space and batch with `block` (M
// values) and `amounts` (M rows of (before, after) paddings or crops), both in TensorFlow order,
// after TensorFlow's checks of their values against the data's shape.
void AddSpaceBatchNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, bool to_batch,
                       const std::vector<int64_t>& block, const std::vector<int64_t>& amounts);

// Tblock and Tamounts: index types of block_shape and paddings/crops (int32 only).
template <typename Tblock, typename Tamounts>
class SpaceToBatchNDOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0}}}, "the spatial sizes are compiled with the block's amounts");
  }
  explicit SpaceToBatchNDOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

template <typename Tblock, typename Tamounts>
class BatchToSpaceNDOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0}}}, "the spatial sizes are compiled with the block's amounts");
  }
  explicit BatchToSpaceNDOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// The 4-D ops: a `block_size` attribute above 1 for both spatial dimensions.
template <typename Tamounts>
class SpaceToBatchOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0, 3}}},
                      "the spatial sizes are compiled with the block's amounts");
  }
  explicit SpaceToBatchOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t block_size_ = 0;
};

template <typename Tamounts>
class BatchToSpaceOp : public KaveroKernel {
 public:
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOnly(dims, {{0, {0, 3}}},
                      "the spatial sizes are compiled with the block's amounts");
  }
  explicit BatchToSpaceOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t block_size_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPACE_BATCH_OPS_H_

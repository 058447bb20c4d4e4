// Shape-only kernels of KVU: "Reshape", "Squeeze", "ExpandDims" and "EnsureShape". Each works
// out (or checks) its output shape on the host while the graph is built and adds one node
// ("reshape", "expand_dims" or "identity"); an output without elements gets no node.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_RESHAPE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_RESHAPE_OP_H_

#include <unordered_set>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/partial_tensor_shape.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

class ReshapeOp : public KaveroKernel {
 public:
  // The node's shape input is patched with each call's shape.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ReshapeOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  // TensorFlow's reshape rules (one size may be -1); fails `ctx` otherwise.
  void CalculateOutputShape(tensorflow::OpKernelContext* ctx, tensorflow::TensorShape& shape);
};

class SqueezeOp : public KaveroKernel {
 public:
  // The node's shape input is patched with each call's shape. Without listed axes every
  // dimension of 1 goes, so a changing dimension that is 1 in one call changes the rank.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    if (!squeeze_dims_.empty()) return tensorflow::Status::OK();
    return FollowOnly(dims, {}, "without listed axes a dimension of 1 would be squeezed");
  }
  explicit SqueezeOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  void CalculateOutputShape(tensorflow::OpKernelContext* ctx, tensorflow::TensorShape& shape);

 private:
  std::unordered_set<int32_t> squeeze_dims_;  // as listed; negative axes wrapped per call
};

class ExpandDimsOp : public KaveroKernel {
 public:
  // The record holds a position, not a size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ExpandDimsOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class EnsureShapeOp : public KaveroKernel {
 public:
  // Both ends of a range pass the check, and the expected shape leaves what changes open.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit EnsureShapeOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::PartialTensorShape expected_shape_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_RESHAPE_OP_H_

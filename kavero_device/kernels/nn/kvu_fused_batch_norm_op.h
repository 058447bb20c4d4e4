// Fused batch normalization on the device: "FusedBatchNorm", "FusedBatchNormV2",
// "FusedBatchNormV3" and "_FusedBatchNormEx" (side input and ReLU), and their gradients
// "FusedBatchNormGrad", "FusedBatchNormGradV2", "FusedBatchNormGradV3", "_FusedBatchNormGradEx".
//
// The fused batch-norm node builder adds the nodes; the kernels check the inputs with
// TensorFlow's messages (in both layouts), allocate the outputs, bring channels-first data to
// channels-last with a transpose around the nodes and fold 5-D data to 4-D. A side input in
// channels-first layout is transposed like x before it is added.
//
// "KaveroFusedBatchNormV3" is the training-only form without running statistics: its batch
// mean is also the saved mean (one output fewer), so the builder's merged-mean road serves it.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_BATCH_NORM_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_BATCH_NORM_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/kernels/fused_batch_norm_op.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

// dims a and a+1 of `shape` merged into one.
tensorflow::TensorShape MergeAdjacentDims(const tensorflow::TensorShape& shape, int a);

template <bool kTrainingOnly>
class FusedBatchNormOp : public KaveroKernel {
 public:
  // The batch-norm node takes the rows and the channel count from the call's x.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit FusedBatchNormOp(tensorflow::OpKernelConstruction* construction);
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 protected:
  bool RunningStatsUnused() const { return is_training_ && exponential_avg_factor_ == 1.0f; }
  // Outputs 1 .. shapes.size() of an empty batch, without a node: NaN for the batch mean and
  // variance (outputs 1 and 2, as on the CPU), 0 for the others; empty shapes stay empty.
  // False when `ctx` failed.
  bool EmptyBatchStatistics(tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
                            const std::vector<int>& output_indices,
                            const std::vector<tensorflow::TensorShape>& shapes);
  // Output 0 from the node's y: for NCHW data the channels-last `y_node` (4-D for a 5-D x)
  // transposed into the framework's `tf_y`; else `y_out` itself. Null when `ctx` failed.
  corvane_helpers::tensor* FinalY(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                                  tensorflow::Tensor* tf_y, corvane_helpers::tensor* y_out,
                                  corvane_helpers::tensor* y_node,
                                  const tensorflow::TensorShape& x_shape,
                                  const std::vector<int>& output_indices);

  tensorflow::TensorFormat tensor_format_ = tensorflow::FORMAT_NHWC;
  float epsilon_ = 0.0f;
  float exponential_avg_factor_ = 1.0f;
  bool is_training_ = true;
  bool has_side_input_ = false;
  tensorflow::functor::FusedBatchNormActivationMode activation_mode_ =
      tensorflow::functor::FusedBatchNormActivationMode::kIdentity;
};

// "KaveroFusedBatchNormV3": (x, scale, offset) -> (y, batch_mean, batch_variance,
// saved_variance, reserve_space_3); training only.
class KaveroFusedBatchNormOp : public FusedBatchNormOp<false> {
 public:
  using FusedBatchNormOp<false>::FusedBatchNormOp;
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

template <typename T, bool kEx, bool kUnused>
class FusedBatchNormGradOp : public KaveroKernel {
 public:
  // The batch-norm node takes the rows and the channel count from the call's x.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit FusedBatchNormGradOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::TensorFormat tensor_format_ = tensorflow::FORMAT_NHWC;
  float epsilon_ = 0.0f;
  bool is_training_ = true;
  bool has_side_input_ = false;
  tensorflow::functor::FusedBatchNormActivationMode activation_mode_ =
      tensorflow::functor::FusedBatchNormActivationMode::kIdentity;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_BATCH_NORM_OP_H_

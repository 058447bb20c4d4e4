// "_FusedConv2D" and "_FusedConv3D": a convolution followed by a bias add (optionally with a
// side-input add) or an inference batch norm (2-D only), then an optional activation, as one
// chain of nodes: "spatial_convolution"(3d) with the bias as its third input, "add_",
// "batch_norm_inf_", and "relu_fwd_" / "relu6_fwd_" / "elu_fwd_" / "leakyrelu_fwd_". The
// chain runs channels-last; channels-first data is transposed into and out of it.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_OPS_H_

#include <vector>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/conv3d_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/nn/kvu_fused_conv_helpers.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class FusedConv2DOp : public KaveroKernel {
 public:
  explicit FusedConv2DOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {0});
  }

 private:
  Conv2DParameters params_;
  FusedComputationType fused_computation_ = kUndefined;
  FusedComputationArgs fused_computation_args_;
};

class FusedConv3DOp : public KaveroKernel {
 public:
  explicit FusedConv3DOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {0});
  }

 private:
  Conv3DParameters params_;
  FusedComputationType fused_computation_ = kUndefined;
  FusedComputationArgs fused_computation_args_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_FUSED_CONV_OPS_H_

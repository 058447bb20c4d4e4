// "Conv3D" (one "spatial_convolution3d" node) and its gradients "Conv3DBackpropInputV2" (one
// "dedx3d" node) and "Conv3DBackpropFilterV2" (one "dedw3d" node). The nodes work on NDHWC data
// with the filter in TensorFlow's DHWIO layout; NCDHW activations are transposed into and out
// of them, the filter and its gradient never are. An input deeper than the filter is a grouped
// convolution.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_CONV3D_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_CONV3D_OPS_H_

#include <vector>

#include "kavero_device/helpers/graph_builder/conv3d_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class Conv3DOp : public KaveroKernel {
 public:
  explicit Conv3DOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {0});
  }

 private:
  Conv3DParameters params_;
};

class Conv3DBackpropFilterV2Op : public KaveroKernel {
 public:
  explicit Conv3DBackpropFilterV2Op(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {0, 2});
  }

 private:
  Conv3DParameters params_;
};

// `Index` is the element type of "input_sizes" (int32 or int64).
template <typename Index>
class Conv3DBackpropInputV2Op : public KaveroKernel {
 public:
  explicit Conv3DBackpropInputV2Op(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1, and so do the host input_sizes that describe it;
  // the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {input_sizes_index_, filter_index_ + 1});
  }

 private:
  Conv3DParameters params_;
  int32_t input_sizes_index_ = 0;
  int32_t filter_index_ = 1;  // out_backprop is the next input
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_CONV3D_OPS_H_

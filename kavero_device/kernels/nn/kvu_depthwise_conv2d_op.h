// "DepthwiseConv2dNative": the device has no depthwise node, so the op runs as a grouped
// convolution with one group per input channel. The filter [rows, cols, C, M] is viewed through a
// "reshape" as [rows, cols, 1, C * M] and one "spatial_convolution" node with C groups computes
// the NHWC result; NCHW data goes through a "transpose" before and after the node.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_DEPTHWISE_CONV2D_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_DEPTHWISE_CONV2D_OP_H_

#include <string>
#include <vector>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class DepthwiseConv2dNativeOp : public KaveroKernel {
 public:
  explicit DepthwiseConv2dNativeOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    TF_RETURN_IF_ERROR(RefuseValidWindowEmptyAtMinimum(
        dims, 0, ConvWindowExtents(dims, 1, params_.dilations, params_.data_format),
        params_.padding));
    return FollowsWindowedDims(dims, params_.strides, {0});
  }
  // "DepthwiseConv2dNative_<type of input 0>": one compiled graph per data type.
  std::string GraphName(tensorflow::OpKernelContext* ctx) const override;
  using KaveroKernel::GraphName;

 private:
  Conv2DParameters params_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_DEPTHWISE_CONV2D_OP_H_

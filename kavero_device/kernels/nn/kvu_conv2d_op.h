// "Conv2D" and the device's "KaveroConv2DWithPadding" (a Conv2D with a folded Pad as
// "additional_paddings", always built with explicit pads): one "spatial_convolution" node over
// NHWC data; NCHW data is transposed into and out of it. The filter keeps TensorFlow's HWIO
// layout; an input deeper than the filter is a grouped convolution.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_OP_H_

#include <vector>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class Conv2DOp : public KaveroKernel {
 public:
  explicit Conv2DOp(tensorflow::OpKernelConstruction* c);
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

 protected:
  bool enforce_explicit_padding_ = false;
  Conv2DParameters params_;
};

class KaveroConv2DWithPaddingOp : public Conv2DOp {
 public:
  explicit KaveroConv2DWithPaddingOp(tensorflow::OpKernelConstruction* c);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_OP_H_

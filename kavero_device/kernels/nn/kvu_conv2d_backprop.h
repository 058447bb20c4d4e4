// The two gradients of a 2-D convolution: "Conv2DBackpropInput" (one "dedx" node) and
// "Conv2DBackpropFilter" (one "dedw" node), and their padded forms
// "KaveroConv2DWithPaddingBackpropInput" / "...BackpropFilter" (a folded Pad as
// "additional_paddings"). The nodes work on NHWC data; NCHW data is transposed around them.
// The filter and its gradient keep TensorFlow's HWIO layout in both formats.
//
// Before any node is added, out_backprop must agree with the sizes the other inputs give, and
// the requested shapes must be 1-D lists of non-negative sizes (TensorFlow's messages).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_BACKPROP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_BACKPROP_H_

#include <vector>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

// Reads "data_format" (only NHWC and NCHW: `other_format_text` otherwise) and the convolution
// attributes; failures are reported on `c`.
void InitConv2DBackpropParameters(tensorflow::OpKernelConstruction* c,
                                  const char* other_format_text, Conv2DParameters* params);

class Conv2DBackpropInputOp : public KaveroKernel {
 public:
  explicit Conv2DBackpropInputOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1, and so do the host input_sizes that describe it;
  // the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {input_sizes_index_, filter_index_ + 1});
  }

 protected:
  // `depthwise`: the filter [rows, cols, C, M] is the grouped filter [rows, cols, 1, C * M].
  Conv2DBackpropInputOp(tensorflow::OpKernelConstruction* c, const char* other_format_text,
                        bool depthwise);

  Conv2DParameters params_;
  bool depthwise_ = false;
  int32_t input_sizes_index_ = 0;
  int32_t filter_index_ = 1;  // out_backprop is the next input
};

class KaveroConv2DWithPaddingBackpropInputOp : public Conv2DBackpropInputOp {
 public:
  using Conv2DBackpropInputOp::Conv2DBackpropInputOp;
};

class Conv2DBackpropFilter : public KaveroKernel {
 public:
  explicit Conv2DBackpropFilter(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // The data follows where its stride is 1; the filter's window sets the record's pads.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowsWindowedDims(dims, params_.strides, {0, 2});
  }

 protected:
  Conv2DBackpropFilter(tensorflow::OpKernelConstruction* c, const char* other_format_text,
                       bool depthwise);

  Conv2DParameters params_;
  bool depthwise_ = false;
};

class KaveroConv2DWithPaddingBackpropFilterOp : public Conv2DBackpropFilter {
 public:
  using Conv2DBackpropFilter::Conv2DBackpropFilter;
};

// "DepthwiseConv2dNativeBackpropInput" / "...BackpropFilter": the gradients of a grouped
// convolution with C groups, the depthwise filter seen through a "reshape" as
// [rows, cols, 1, C * M].
class DepthwiseConv2dNativeBackpropInputOp : public Conv2DBackpropInputOp {
 public:
  explicit DepthwiseConv2dNativeBackpropInputOp(tensorflow::OpKernelConstruction* c);
};

class DepthwiseConv2dNativeBackpropFilterOp : public Conv2DBackpropFilter {
 public:
  explicit DepthwiseConv2dNativeBackpropFilterOp(tensorflow::OpKernelConstruction* c);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_CONV2D_BACKPROP_H_

// The common base of the 2-D pooling kernels: the shared attributes ("data_format", "ksize",
// "strides", "padding", "explicit_paddings") read and checked at construction, the window
// check for kernels whose window arrives as inputs, the pooling parameters of one build, and
// the channels-last staging of NCHW data around a pooling node.
//
// Pooling nodes work on NHWC data and read ns_SpatialReduction::Params (max pooling) or
// ns_AveragePooling::Params (average pooling); the pads in the record are the ones used, except
// SAME pads of 2-D max pooling, which its nodes compute from each call's size.
#ifndef KAVERO_DEVICE_KERNELS_NN_POOLING_OP_BASE_H_
#define KAVERO_DEVICE_KERNELS_NN_POOLING_OP_BASE_H_

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "corvane/conv_params.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/util/padding.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

struct PoolParameters {
  int64_t depth = 0;
  int32_t batch = 0;
  int32_t tensor_in_rows = 0;
  int32_t tensor_in_cols = 0;
  int32_t window_rows = 0;
  int32_t window_cols = 0;
  int32_t depth_window = 0;
  int32_t row_stride = 0;
  int32_t col_stride = 0;
  int32_t depth_stride = 0;
  int64_t out_height = 0;
  int64_t out_width = 0;
  int32_t out_depth = 0;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int32_t pad_depth = 0;
  tensorflow::TensorFormat data_format = tensorflow::FORMAT_NHWC;
  int32_t padding_convention = 0;  // 2: the pads are the SAME pads of a forward pool
};

// The parameters of pooling `input` (4-D, in `data_format`); TensorFlow's messages on failure.
tensorflow::Status CreatePoolParameters(const std::vector<int32_t>& ksize,
                                        const std::vector<int32_t>& strides,
                                        const std::vector<int32_t>& explicit_paddings,
                                        tensorflow::Padding padding,
                                        tensorflow::TensorFormat data_format,
                                        const tensorflow::TensorShape& input,
                                        PoolParameters* params);

// The pooled shape in the parameters' data format.
// TensorFlow's checks of a window across depth (`depth_window` not 1), in its order and words:
// the window divides the depth and equals the depth stride. OK for a spatial window.
tensorflow::Status CheckDepthWindow(const PoolParameters& p);

tensorflow::TensorShape ForwardOutputShape(const PoolParameters& p);

void FillSpatialReductionParams(const PoolParameters& p, ns_SpatialReduction::Params* record);

std::ostream& operator<<(std::ostream& out, const PoolParameters& p);

struct Pool3DParameters {
  int32_t tensor_in_cols = 0;
  int32_t tensor_in_rows = 0;
  int32_t tensor_in_planes = 0;
  int32_t tensor_in_batch = 0;
  int32_t window_rows = 0;
  int32_t window_cols = 0;
  int32_t window_planes = 0;
  int32_t row_stride = 0;
  int32_t col_stride = 0;
  int32_t plane_stride = 0;
  int64_t out_height = 0;
  int64_t out_width = 0;
  int64_t out_planes = 0;
  int32_t depth = 0;
  int64_t pad_top = 0;
  int64_t pad_bottom = 0;
  int64_t pad_left = 0;
  int64_t pad_right = 0;
  int64_t pad_front = 0;
  int64_t pad_back = 0;
  std::string data_format;  // "NDHWC", anything else is NCDHW
  tensorflow::Padding padding = static_cast<tensorflow::Padding>(0);
};

// The parameters of pooling `input` (5-D, in the layout named by `data_format`); TensorFlow's
// messages on failure. A window or stride over the channels is refused (UNIMPLEMENTED).
tensorflow::Status CreatePool3DParameters(const std::vector<int32_t>& ksize,
                                          const std::vector<int32_t>& strides,
                                          tensorflow::Padding padding,
                                          const std::string& data_format,
                                          const tensorflow::TensorShape& input,
                                          Pool3DParameters* params);

// The pooled shape in the parameters' data format.
tensorflow::TensorShape ForwardOutputShape3D(const Pool3DParameters& p);

void FillSpatialReduction3DParams(const Pool3DParameters& p, ns_SpatialReduction3D::Params* r);

std::ostream& operator<<(std::ostream& out, const Pool3DParameters& p);

// The changing dimensions a windowed node (pooling, convolution and their gradients) follows:
// every dimension of the `data_inputs` whose stride is 1, none of the other inputs (a filter's
// window sets the record's pads). With a stride above 1 the output size is a ceiling or floor
// division of the input size, which a range's linear shape rule does not follow, and SAME pads
// change with the size's remainder. `strides` lists one stride per data dimension, in the data's
// layout; an empty list (strides not read yet) leaves only the batch, dimension 0, followed.
// A host sizes input among `data_inputs` (a gradient's input_sizes) follows the same rule value
// by value; any other sizes input (a filter's sizes) follows nothing.
tensorflow::Status FollowsWindowedDims(const ChangingDims& dims,
                                       const std::vector<int32_t>& strides,
                                       std::initializer_list<int> data_inputs);

// An empty-at-minimum refusal (IsEmptyAtMinimumRefusal) when a VALID window is wider than data
// input `data_input` at the range's minimum but not at its maximum: the output has no elements
// at the minimum only, and its build makes no node there. `window` holds the window's extent per
// data dimension in the data's layout (any other length checks nothing).
tensorflow::Status RefuseValidWindowEmptyAtMinimum(const ChangingDims& dims, int data_input,
                                                   const std::vector<int64_t>& window,
                                                   tensorflow::Padding padding);

// The dilated extent per data dimension of a 2-D convolution's window, from the largest shape
// of its filter input [rows, cols, ...]; empty when the filter is not a device input.
std::vector<int64_t> ConvWindowExtents(const ChangingDims& dims, int filter_input,
                                       const std::vector<int32_t>& dilations,
                                       tensorflow::TensorFormat format);

class PoolingOpBase : public KaveroKernel {
 public:
  // `window_from_attrs`: false for kernels whose window and strides are inputs.
  PoolingOpBase(tensorflow::OpKernelConstruction* c, bool window_from_attrs);

  // The checks of the window and strides made at construction, on their current values.
  void CheckWindow(tensorflow::OpKernelContext* ctx);

  // Every device input of a pooling op is pooled data or of its shape (the forward's input and
  // output, indices, the gradient); the window and shape inputs live on the host.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    TF_RETURN_IF_ERROR(RefuseValidWindowEmptyAtMinimum(
        dims, 0, std::vector<int64_t>(ksize_.begin(), ksize_.end()), padding_));
    return FollowsWindowedDims(dims, stride_, {0, 1, 2, 3, 4});
  }

 protected:
  // Reads inputs `first` and `first + 1` (host int32 lists) as the window and strides.
  tensorflow::Status ReadWindowInputs(tensorflow::OpKernelContext* ctx, int first);

  std::vector<int32_t> ksize_;
  std::vector<int32_t> stride_;
  std::vector<int32_t> explicit_paddings_;
  tensorflow::Padding padding_ = static_cast<tensorflow::Padding>(0);
  tensorflow::TensorFormat data_format_ = tensorflow::FORMAT_NHWC;
};

// Channels-last staging of one kernel build: for NCHW (NCDHW) data, a tensor the kernel reads is
// transposed into a new NHWC tensor, and a tensor it writes is replaced by an NHWC tensor
// transposed back after the node (Finish). For NHWC data both hand the tensor back unchanged.
class ChannelsLastStaging {
 public:
  ChannelsLastStaging(corvane_helpers::graph_builder::graph_build_context& crv,
                      corvane_helpers::graph& graph, bool channels_first)
      : crv_(crv), graph_(graph), channels_first_(channels_first) {}

  // The channels-last form of `t` (TensorFlow shape `shape`, 4-D or 5-D) to read; null when
  // the context failed.
  corvane_helpers::tensor* In(tensorflow::OpKernelContext* ctx, corvane_helpers::tensor& t,
                              const tensorflow::TensorShape& shape);
  // The channels-last tensor to write in place of `t`; null when the context failed.
  corvane_helpers::tensor* Out(tensorflow::OpKernelContext* ctx, corvane_helpers::tensor& t,
                               const tensorflow::TensorShape& shape);
  // Adds the transposes back into the tensors given to Out. False when the context failed.
  bool Finish(tensorflow::OpKernelContext* ctx);
  bool channels_first() const { return channels_first_; }

 private:
  corvane_helpers::graph_builder::graph_build_context& crv_;
  corvane_helpers::graph& graph_;
  bool channels_first_;
  struct Pending {
    corvane_helpers::tensor* staged;
    corvane_helpers::tensor* target;
    int rank;
  };
  std::vector<Pending> pending_;
};

// Adds the one-output pooling node "<stem><type of in>" reading `in` (plus the SHAPE tensor of
// what it writes when `with_shape`) and writing `out`, channels-last staged around it when
// `channels_first`; `record` lives in crv's parameter store. Failures fail ctx.
void AddPoolingNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                    corvane_helpers::graph_builder::graph_build_context& crv, const void* record,
                    size_t record_size, const char* stem, bool channels_first,
                    corvane_helpers::tensor& in_t, const tensorflow::TensorShape& in_shape,
                    corvane_helpers::tensor& out_t, const tensorflow::TensorShape& out_shape,
                    bool with_shape);

// "<stem><suffix of type>"; the op fails (FAILED_PRECONDITION) for a type without a suffix.
absl::optional<std::string> NodeName(tensorflow::OpKernelContext* ctx, const char* stem,
                                     crvDataType type);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_POOLING_OP_BASE_H_

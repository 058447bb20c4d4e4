// The common base of the 2-D pooling kernels: the shared attributes ("data_format", "ksize",
// "strides", "padding", "explicit_paddings") read and checked at construction, the window
// check for kernels whose window arrives as inputs, the pooling parameters of one build, and
// the channels-last staging of NCHW data around a pooling node.
//
// Pooling nodes work on NHWC data and read ns_SpatialReduction::Params (max pooling) or
// ns_AveragePooling::Params (average pooling); the pads in the record are the ones used.
#ifndef KAVERO_DEVICE_KERNELS_POOLING_OP_BASE_H_
#define KAVERO_DEVICE_KERNELS_POOLING_OP_BASE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "corvane/conv_params.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/tensor.h"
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
tensorflow::TensorShape ForwardOutputShape(const PoolParameters& p);

void FillSpatialReductionParams(const PoolParameters& p, ns_SpatialReduction::Params* record);

std::ostream& operator<<(std::ostream& out, const PoolParameters& p);

class PoolingOpBase : public KaveroKernel {
 public:
  // `window_from_attrs`: false for kernels whose window and strides are inputs.
  PoolingOpBase(tensorflow::OpKernelConstruction* c, bool window_from_attrs);

  // The checks of the window and strides made at construction, on their current values.
  void CheckWindow(tensorflow::OpKernelContext* ctx);

 protected:
  // Reads inputs `first` and `first + 1` (host int32 lists) as the window and strides.
  tensorflow::Status ReadWindowInputs(tensorflow::OpKernelContext* ctx, int first);

  std::vector<int32_t> ksize_;
  std::vector<int32_t> stride_;
  std::vector<int32_t> explicit_paddings_;
  tensorflow::Padding padding_ = static_cast<tensorflow::Padding>(0);
  tensorflow::TensorFormat data_format_ = tensorflow::FORMAT_NHWC;
};

// Channels-last staging of one kernel build: for NCHW data, a tensor the kernel reads is
// transposed into a new NHWC tensor, and a tensor it writes is replaced by an NHWC tensor
// transposed back after the node (Finish). For NHWC data both hand the tensor back unchanged.
class ChannelsLastStaging {
 public:
  ChannelsLastStaging(corvane_helpers::graph_builder::graph_build_context& crv,
                      corvane_helpers::graph& graph, bool channels_first)
      : crv_(crv), graph_(graph), channels_first_(channels_first) {}

  // The NHWC form of `t` (TensorFlow shape `shape`) to read; null when the context failed.
  corvane_helpers::tensor* In(tensorflow::OpKernelContext* ctx, corvane_helpers::tensor& t,
                              const tensorflow::TensorShape& shape);
  // The NHWC tensor to write in place of `t`; null when the context failed.
  corvane_helpers::tensor* Out(tensorflow::OpKernelContext* ctx, corvane_helpers::tensor& t,
                               const tensorflow::TensorShape& shape);
  // Adds the transposes back into the tensors given to Out. False when the context failed.
  bool Finish(tensorflow::OpKernelContext* ctx);
  bool channels_first() const { return channels_first_; }

 private:
  corvane_helpers::graph_builder::graph_build_context& crv_;
  corvane_helpers::graph& graph_;
  bool channels_first_;
  std::vector<std::pair<corvane_helpers::tensor*, corvane_helpers::tensor*>> pending_;
};

// "<stem><suffix of type>"; the op fails (FAILED_PRECONDITION) for a type without a suffix.
absl::optional<std::string> NodeName(tensorflow::OpKernelContext* ctx, const char* stem,
                                     crvDataType type);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_POOLING_OP_BASE_H_

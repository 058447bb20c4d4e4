// What every 2-D convolution kernel of the device shares: its attributes read and checked at
// construction (InitConv2DParameters), the sizes and paddings of one build from the input and
// filter shapes (ComputeConv2DDimension), the "spatial_convolution" / "dedx" / "dedw" node
// (conv2d_node_builder), and the channels-last staging around a node for NCHW data.
//
//   Conv2DParameters params;          // constructor:
//   status = InitConv2DParameters(c, &params);
//   Conv2DDimensions dims{};          // graph build:
//   status = ComputeConv2DDimension(params, input, filter, &dims);
//   conv2d_node_builder::add_to_graph(dims, params.padding, graph, {x, f}, {y}, crv, groups,
//                                     false);
//
// Paddings follow TensorFlow (VALID, SAME, EXPLICIT), widened by "additional_paddings", a Pad
// folded into the convolution: the input counts as enlarged by those pairs and the node's pads
// include them. The node records carry the final pads; they are what the node uses.
#ifndef KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CONV2D_HELPERS_H_
#define KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CONV2D_HELPERS_H_

#include <cstdint>
#include <vector>

#include "absl/types/optional.h"
#include "corvane/conv_params.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/util/padding.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

struct Conv2DParameters {
  std::vector<int32_t> dilations;  // 4 values in the data format's order
  std::vector<int32_t> strides;
  tensorflow::Padding padding = static_cast<tensorflow::Padding>(0);
  tensorflow::TensorFormat data_format = tensorflow::FORMAT_NHWC;
  std::vector<int64_t> explicit_paddings;                    // (before, after) per dimension
  absl::optional<std::vector<int64_t>> additional_paddings;  // same layout, 8 values
};

struct Conv2DDimensions {
  int32_t batch;
  int32_t input_rows;
  int32_t input_cols;
  int32_t in_depth;
  int32_t filter_rows;
  int32_t filter_cols;
  int32_t patch_depth;
  int32_t out_depth;
  int32_t stride_rows;
  int32_t stride_cols;
  int32_t dilation_rows;
  int32_t dilation_cols;
  int64_t out_rows;
  int64_t out_cols;
  int64_t pad_rows_before;
  int64_t pad_rows_after;
  int64_t pad_cols_before;
  int64_t pad_cols_after;
};

// Reads "dilations", "strides", "padding", "explicit_paddings" and "additional_paddings" (when
// the node has them) and "data_format", and checks them; INVALID_ARGUMENT on the first fault.
tensorflow::Status InitConv2DParameters(tensorflow::OpKernelConstruction* c,
                                        Conv2DParameters* params);

// The same for "DepthwiseConv2dNative": "dilations" (default all 1) and "data_format" (default
// NHWC) may be absent, "additional_paddings" is never read, and a batch or depth stride or
// dilation is an INVALID_ARGUMENT.
tensorflow::Status InitDepthwiseConv2DNativeParameters(tensorflow::OpKernelConstruction* c,
                                                       Conv2DParameters* params);

// A depthwise filter [rows, cols, C, M] seen as the filter of a convolution with C groups:
// [rows, cols, 1, C * M]. A filter that is not 4-D is returned as it is.
tensorflow::TensorShape GetDepthwiseConv2dNativeNewFilterShape(const tensorflow::Tensor& filter);

// Output size and paddings of one spatial dimension (all INVALID_ARGUMENT).
tensorflow::Status GetWindowedOutputSizeWithAdditionalPadding(
    int64_t input, int64_t filter, int64_t dilation, int64_t stride, tensorflow::Padding padding,
    int64_t* output, int64_t* pad_before, int64_t* pad_after, int64_t additional_before,
    int64_t additional_after);

// Fills `dims` from the input (in the parameters' data format) and the HWIO filter shapes.
// A filter without input depth is refused before anything divides by it.
tensorflow::Status ComputeConv2DDimension(const Conv2DParameters& params,
                                          const tensorflow::Tensor& input,
                                          const tensorflow::Tensor& filter, Conv2DDimensions* dims);
// The same from the two shapes (gradients know the input or filter only as a requested shape).
tensorflow::Status ComputeConv2DDimension(const Conv2DParameters& params,
                                          const tensorflow::TensorShape& input,
                                          const tensorflow::TensorShape& filter,
                                          Conv2DDimensions* dims);

// Checks a gradient's out_backprop against the dimensions computed from the other inputs: 4-D,
// same batch and output depth, and the computed output size (TensorFlow's messages, prefixed by
// `label`).
tensorflow::Status CheckOutBackprop(const char* label, const Conv2DParameters& params,
                                    const Conv2DDimensions& dims,
                                    const tensorflow::TensorShape& out_backprop);

// One spatial dimension of that check: its index in out_backprop and the sizes it came from.
struct OutBackpropAxis {
  int index;
  int64_t computed, input, filter, stride, dilation;
};
// The check for any rank: out_backprop has `rank` dimensions, the batch and output depth at
// their indices, and the computed size in every spatial dimension.
tensorflow::Status CheckOutBackpropDims(const char* label, const tensorflow::TensorShape& dy,
                                        int rank, int batch_index, int64_t batch, int depth_index,
                                        int64_t out_depth,
                                        const std::vector<OutBackpropAxis>& spatial);

// Fails `ctx` in the OP_REQUIRES_OK form (code kept, " from OP_REQUIRES failed at
// <file>:<line>" appended).
void FailConstruction(tensorflow::OpKernelConstruction* ctx, const tensorflow::Status& status,
                      const char* file, int line);
#define KVU_CONSTRUCTION_REQUIRES_OK(ctx, status)                            \
  do {                                                                       \
    const ::tensorflow::Status _kvu_s = (status);                            \
    if (!_kvu_s.ok()) {                                                      \
      ::tensorflow_kvu::FailConstruction((ctx), _kvu_s, __FILE__, __LINE__); \
      return;                                                                \
    }                                                                        \
  } while (0)

// ---- channels-last staging ---------------------------------------------------------------------

// The NHWC form of a 4-D NCHW shape.
tensorflow::TensorShape NchwToNhwcShape(const tensorflow::TensorShape& nchw);

// A non-persistent, unbound runtime tensor of `shape` with the runtime type `type`, stored in
// `crv`; null with `error` set when it cannot be made.
corvane_helpers::tensor* AddStagingTensor(corvane_helpers::graph_builder::graph_build_context& crv,
                                          const tensorflow::TensorShape& shape, uint32_t type,
                                          absl::optional<corvane_helpers::corvane_error>* error);

// The uint32 SHAPE tensor (persistent, unbound) carrying `of`'s maximum shape, for nodes that
// take their output's shape as an input; null with `error` set when it cannot be made.
corvane_helpers::tensor* AddShapeTensor(corvane_helpers::graph_builder::graph_build_context& crv,
                                        const corvane_helpers::tensor& of,
                                        absl::optional<corvane_helpers::corvane_error>* error);

// A "transpose" node between the layouts of a 4-D (5-D with `rank` 5) tensor: channels-first to
// channels-last, or back. The record goes to the context's parameter store.
absl::optional<corvane_helpers::corvane_error> AddLayoutTranspose(
    corvane_helpers::graph_builder::graph_build_context& crv, corvane_helpers::graph& graph,
    corvane_helpers::tensor& in, corvane_helpers::tensor& out, bool to_channels_last, int rank = 4);

}  // namespace tensorflow_kvu

namespace corvane_helpers {
namespace graph_builder {
namespace conv2d_node_builder {

enum ConvGradType : uint32_t { kFilterGradient = 0, kInputGradient = 1 };

// The node record of `dims` (pads cut to 32 bits), padding type 0, no activation.
crvConvolutionParamsV2 set_crv_convolution_params(const tensorflow_kvu::Conv2DDimensions& dims,
                                                  unsigned groups);

// "spatial_convolution" {x, filter[, bias]} -> {y}; SAME marks the record's padding type,
// `relu` its activation.
absl::optional<corvane_error> add_to_graph(const tensorflow_kvu::Conv2DDimensions& dims,
                                           tensorflow::Padding padding, graph& g,
                                           std::vector<internalTensor*>&& inputs,
                                           std::vector<internalTensor*>&& outputs,
                                           graph_build_context& ctx, unsigned groups, bool relu);

// "dedx" {dy, filter, SHAPE(dx)} -> {dx} or "dedw" {dy, x} -> {dw}.
absl::optional<corvane_error> add_grad_to_graph(const tensorflow_kvu::Conv2DDimensions& dims,
                                                graph& g, std::vector<internalTensor*>&& inputs,
                                                std::vector<internalTensor*>&& outputs,
                                                graph_build_context& ctx, ConvGradType type,
                                                unsigned groups);

}  // namespace conv2d_node_builder
}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_GRAPH_BUILDER_CONV2D_HELPERS_H_

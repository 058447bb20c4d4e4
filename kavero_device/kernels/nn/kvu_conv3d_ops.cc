/*
 * Builds the device graphs for the 3-D convolution and its two gradients. Each build checks shapes
 * first, then creates the output, and only then adds nodes, so a shape error leaves no output
 * behind. ChannelsLastStaging wraps the main node: In supplies a channels-last view of an
 * activation, Out a place for the result, and Finish, called after the node, completes the output.
 * The filter gradient needs no Out or Finish because its result has the same layout for both data
 * formats.
 */
#include "kavero_device/kernels/nn/kvu_conv3d_ops.h"

#include <string>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

namespace c3b = corvane_helpers::graph_builder::conv3d_node_builder;
using tensorflow::errors::InvalidArgument;

// The labels of TensorFlow's messages about the gradients' shapes (its CPU kernels' names).
constexpr char kInputLabel[] = "Conv3DBackpropInputOp";
constexpr char kFilterLabel[] = "Conv3DBackpropFilterOp";

// The gradients read "data_format" once more so that an unknown name fails as TensorFlow's
// gradient kernels fail, before the shared parameter checks.
void InitGradientParameters(tensorflow::OpKernelConstruction* c, Conv3DParameters& params) {
  // The parsed format is discarded, since only its validity matters here. On an unknown name
  // OP_REQUIRES records the error and returns from this helper, so the shared parameter setup is
  // not run. A node without the attribute goes straight to that setup.
  std::string format;
  if (c->GetAttr("data_format", &format).ok()) {
    tensorflow::TensorFormat parsed;
    OP_REQUIRES(c, tensorflow::FormatFromString(format, &parsed),
                InvalidArgument("Invalid data format"));
  }
  InitConv3DParameters(c, params);
}

// Dimension 3 of a DHWIO filter is its input depth. With 6 input channels and a filter of shape
// {3, 3, 3, 2, 12} the result is 6 / 2 = 3 groups. The filter's input depth must not be 0.
unsigned Groups(const Conv3DDims& dims, const tensorflow::TensorShape& filter) {
  return static_cast<unsigned>(dims.in_channels) / static_cast<unsigned>(filter.dim_size(3));
}

// TensorFlow parses "NCDHW" to the same enum value as "NCHW", so this comparison covers the 3-D
// name.
bool ChannelsFirst(const Conv3DParameters& p) { return p.data_format == tensorflow::FORMAT_NCHW; }

}  // namespace

Conv3DOp::Conv3DOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  InitConv3DParameters(c, params_);
}

void Conv3DOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& filter = ctx->input(1);
  Conv3DDims dims{};
  tensorflow::Status s = ComputeConv3DDims(params_, x.shape(), filter.shape(), dims);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  const tensorflow::TensorShape y_shape = Conv3DOutputShape(params_, dims);
  SingleOutput y_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, y_shape, {}, &y_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& y_t = *y_out.output;
  outputs.clear();
  outputs.push_back(y_t);
  ChannelsLastStaging staging(crv, graph, ChannelsFirst(params_));
  corvane_helpers::tensor* in = staging.In(ctx, crv.TensorAt(0), x.shape());
  // The staging calls receive ctx, so a null result just ends the build without another report
  // here.
  if (in == nullptr) return;
  corvane_helpers::tensor* out = staging.Out(ctx, y_t, y_shape);
  if (out == nullptr) return;
  if (FailOnGraphError(ctx, c3b::add_to_graph(dims, graph,
                                              {in->get_handle(), crv.TensorAt(1).get_handle()},
                                              {out->get_handle()}, crv,
                                              Groups(dims, filter.shape()), false))) {
    return;
  }
  // Finish comes after the convolution because it reads what that node wrote to out; when the
  // build returns early it is not reached.
  staging.Finish(ctx);
}

Conv3DBackpropFilterV2Op::Conv3DBackpropFilterV2Op(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  InitGradientParameters(c, params_);
}

// Input 1 holds the shape of the filter as values, so the output shape is read from host memory
// while the graph is being built.
void Conv3DBackpropFilterV2Op::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& sizes = ctx->input(1);
  const tensorflow::Tensor& dy = ctx->input(2);
  OP_REQUIRES(ctx, sizes.dims() == 1,
              InvalidArgument("Conv3DBackpropFilterV2Op: filter_sizes must be rank 1, not ",
                              sizes.dims()));
  tensorflow::TensorShape dw_shape;
  const auto values = sizes.vec<int32_t>();
  for (int64_t i = 0; i < values.size(); ++i) {
    // The check precedes AddDim, which aborts the process on a negative size instead of returning
    // a status.
    OP_REQUIRES(ctx, values(i) >= 0,
                InvalidArgument("Dimension ", i, " of filter_sizes must be >= 0"));
    dw_shape.AddDim(values(i));
  }
  // Sizes such as {3, 3, 3, 0, 8} give no elements and skip the dimension checks, which leaves
  // dims all zero; the return further down keeps it from being used. An empty list of sizes is a
  // scalar shape with one element, so it still goes through the checks.
  const bool empty_filter = dw_shape.num_elements() == 0;
  Conv3DDims dims{};
  if (!empty_filter) {
    tensorflow::Status s = ComputeConv3DDims(params_, x.shape(), dw_shape, dims);
    if (s.ok()) s = CheckConv3DOutBackprop(kFilterLabel, params_, dims, dy.shape());
    if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }
  tensorflow::Tensor* dw = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, dw_shape, &dw);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  auto& crv = CrvContext();
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *dw, !output_indices.empty()))) return;
  // The op's three inputs hold indices 0 to 2, the host sizes included, so the output created just
  // above is tensor 3.
  corvane_helpers::tensor& dw_t = crv.TensorAt(3);
  outputs.clear();
  outputs.push_back(dw_t);
  if (empty_filter) return;
  // The gradient sums over batch and positions, and with no elements to sum each filter entry is
  // zero.
  if (x.NumElements() == 0 || dy.NumElements() == 0) {
    FailOnGraphError(ctx, AddZeroFillNode(crv, dw_t));
    return;
  }
  ChannelsLastStaging staging(crv, graph, ChannelsFirst(params_));
  corvane_helpers::tensor* dy_in = staging.In(ctx, crv.TensorAt(2), dy.shape());
  if (dy_in == nullptr) return;
  corvane_helpers::tensor* x_in = staging.In(ctx, crv.TensorAt(0), x.shape());
  if (x_in == nullptr) return;
  // The node takes the output gradient first and the input second, the reverse of the op's own
  // order. It writes dw_t directly, with no staging tensor between.
  FailOnGraphError(ctx, c3b::add_grad_to_graph(dims, graph, {dy_in->get_handle(), x_in->get_handle()},
                                               {dw_t.get_handle()}, crv, c3b::kFilterGradient,
                                               Groups(dims, dw_shape)));
}

template <typename Index>
Conv3DBackpropInputV2Op<Index>::Conv3DBackpropInputV2Op(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  InitGradientParameters(c, params_);
}

// The three inputs are found through filter_index_ and input_sizes_index_; with the defaults the
// sizes are input 0, the filter input 1 and the output gradient input 2.
template <typename Index>
void Conv3DBackpropInputV2Op<Index>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  const tensorflow::Tensor& filter = ctx->input(filter_index_);
  const tensorflow::Tensor& dy = ctx->input(filter_index_ + 1);
  const tensorflow::Tensor& sizes = ctx->input(input_sizes_index_);
  tensorflow::Status s;
  tensorflow::TensorShape dx_shape;
  if (sizes.dims() != 1) {
    LOG(ERROR) << "Conv3DBackpropInput: input_sizes input must be 1-dim, not " << sizes.dims();
    s = InvalidArgument("Conv3DBackpropInput: input_sizes input must be 1-dim");
  } else {
    // Index must match the element type of the sizes tensor, because vec checks the type and
    // aborts on a mismatch. The registration pairs each instance with its "Tshape" type.
    const auto values = sizes.vec<Index>();
    // The loop stops at the first negative entry, so the status names the lowest bad dimension and
    // AddDim sees only values of 0 or more.
    for (int64_t i = 0; i < values.size() && s.ok(); ++i) {
      if (values(i) < 0) {
        LOG(ERROR) << "Dimension " << i << " of input_sizes must be >= 0";
        s = InvalidArgument("Dimension ", i, " of input_sizes must be >= 0");
      } else {
        dx_shape.AddDim(values(i));
      }
    }
  }
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  // The dimensions come from the requested shape alone, so they are checked before dx exists.
  Conv3DDims dims{};
  s = ComputeConv3DDims(params_, dx_shape, filter.shape(), dims);
  if (s.ok()) s = CheckConv3DOutBackprop(kInputLabel, params_, dims, dy.shape());
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  VLOG(10) << "Dimensions set";
  SingleOutput dx_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, dx_shape, {}, &dx_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& dx_t = *dx_out.output;
  outputs.clear();
  outputs.push_back(dx_t);
  // An empty output gradient contributes nothing, so dx keeps its requested shape and is filled
  // with zeros.
  if (dy.NumElements() == 0) {
    FailOnGraphError(ctx, AddZeroFillNode(crv, dx_t));
    return;
  }
  ChannelsLastStaging staging(crv, graph, ChannelsFirst(params_));
  corvane_helpers::tensor* dy_in = staging.In(ctx, crv.TensorAt(filter_index_ + 1), dy.shape());
  if (dy_in == nullptr) return;
  corvane_helpers::tensor* out = staging.Out(ctx, dx_t, dx_shape);
  if (out == nullptr) return;
  // The shape tensor describes the tensor the node writes.
  absl::optional<corvane_helpers::corvane_error> error;
  // For an NCDHW dx of {2, 3, 8, 16, 16} the node writes {2, 8, 16, 16, 3}, so the shape has to be
  // taken from out and not from dx_t.
  corvane_helpers::tensor* shape = AddShapeTensor(crv, *out, &error);
  if (FailOnGraphError(ctx, error)) return;
  if (FailOnGraphError(
          ctx, c3b::add_grad_to_graph(
                   dims, graph,
                   {dy_in->get_handle(), crv.TensorAt(filter_index_).get_handle(),
                    shape->get_handle()},
                   {out->get_handle()}, crv, c3b::kInputGradient, Groups(dims, filter.shape())))) {
    return;
  }
  staging.Finish(ctx);
}

// The member definitions live in this source file, so code elsewhere can link only against the
// instances named here. A further index type needs its own line.
template class Conv3DBackpropInputV2Op<int>;
template class Conv3DBackpropInputV2Op<long>;  // NOLINT: TensorFlow's int64 element type

}  // namespace tensorflow_kvu

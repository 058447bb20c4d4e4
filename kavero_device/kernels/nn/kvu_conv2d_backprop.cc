/*
 * Builds the graph nodes for the gradients of a 2-D convolution with respect to its input and to
 * its filter, plain or depthwise. Each builder turns a host list of sizes into the result's shape,
 * checks it against the other operands, creates the output, and then adds a gradient node. Results
 * and operands without elements leave early, with no node or with a zero fill. The depthwise
 * classes add no building code: they pass a flag and their own message to the shared base, which
 * then works on a grouped view of the filter. NCHW data goes through staging tensors on either
 * side of the node.
 */
#include "kavero_device/kernels/nn/kvu_conv2d_backprop.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

namespace cnb = corvane_helpers::graph_builder::conv2d_node_builder;
using tensorflow::errors::InvalidArgument;

// The labels of TensorFlow's messages about the gradients' shapes (its CPU kernels' names).
constexpr char kInputLabel[] = "Conv2DCustomBackpropInput";
constexpr char kFilterLabel[] = "Conv2DCustomBackpropFilter";
constexpr char kInputFormats[] =
    "Conv2DBackpropInput: Only NHWC or NCHW tensor formats are currently supported.";
constexpr char kFilterFormats[] =
    "Conv2DBackpropFilter: Only NHWC or NCHW tensor formats are currently supported.";

// Given to the depthwise constructors only; the builders' own format check uses the plain texts
// above for both kinds.
constexpr char kDepthwiseFormats[] = "Only NHWC or NCHW are supported.";

// The grouped-convolution view [rows, cols, 1, C * M] of a depthwise filter shape.
tensorflow::TensorShape GroupedFilterShape(const tensorflow::TensorShape& f) {
  // A [3, 3, 8, 2] filter becomes [3, 3, 1, 16]. A shape of another rank passes through unchanged
  // and is left to the dimension checks, since the indexing below needs four dimensions.
  if (f.dims() != 4) return f;
  return tensorflow::TensorShape({f.dim_size(0), f.dim_size(1), 1, f.dim_size(2) * f.dim_size(3)});
}

constexpr char kDepthwiseInputLabel[] = "DepthwiseConv2DBackpropInput";
constexpr char kDepthwiseFilterLabel[] = "DepthwiseConv2DBackpropFilter";

// The grouped view of a depthwise filter divides any input depth; only the filter's own depth
// tells that the two disagree.
tensorflow::Status CheckDepthwiseDepth(const char* label, const Conv2DDimensions& dims,
                                       const tensorflow::TensorShape& filter) {
  // With an input depth of 6 and a filter of [3, 3, 4, 2] the grouped filter is [3, 3, 1, 8]; its
  // depth of 1 divides 6, so the mismatch of 6 and 4 shows up only in this comparison.
  if (dims.in_depth == filter.dim_size(2)) return tensorflow::Status::OK();
  return InvalidArgument(label, ": input and filter must have the same in_depth");
}

bool SupportedFormat(tensorflow::TensorFormat f) {
  return f == tensorflow::FORMAT_NHWC || f == tensorflow::FORMAT_NCHW;
}

// The shape a 1-D int32 sizes input asks for; `name` names it in the messages.
tensorflow::Status SizesToShape(const tensorflow::Tensor& sizes, const char* label,
                                const char* name, tensorflow::TensorShape* shape) {
  // Rank and type are tested before the values are read, because vec<int32_t>() aborts the process
  // on a tensor of another rank or type.
  if (sizes.dims() != 1) {
    return InvalidArgument(label, ": ", name, " input must be 1-dim, not ", sizes.dims());
  }
  if (sizes.dtype() != tensorflow::DT_INT32) {
    return InvalidArgument(label, ": ", name, " must be int32");
  }
  const auto values = sizes.vec<int32_t>();
  // Sizes are appended, so *shape must come in as a scalar shape without dimensions. After an
  // error it may hold the sizes read so far and should not be used. Zero is accepted; the callers
  // deal with empty shapes.
  for (int64_t k = 0; k < values.size(); ++k) {
    if (values(k) < 0) return InvalidArgument("Dimension ", k, " of ", name, " must be >= 0");
    shape->AddDim(values(k));
  }
  return tensorflow::Status::OK();
}

// TensorFlow's reading of a convolution's input_sizes: all four dimensions, or only the rows and
// columns, with the batch taken from out_backprop and the depth from the filter.
tensorflow::Status CompleteInputSizes(tensorflow::TensorFormat format,
                                      const tensorflow::TensorShape& filter,
                                      const tensorflow::TensorShape& dy,
                                      tensorflow::TensorShape* dx_shape) {
  // Four values are taken as they are, in the order of the data format.
  if (dx_shape->dims() == 4) return tensorflow::Status::OK();
  if (dx_shape->dims() != 2) {
    return InvalidArgument(
        "Conv2DBackpropInput requires input_sizes to contain 4 values or 2 values, but got: ",
        dx_shape->dims());
  }
  // Shapes of other ranks fail the dimension checks that follow.
  const int64_t batch = dy.dims() > 0 ? dy.dim_size(0) : 0;
  // With input_sizes {32, 30}, a gradient batch of 8 and a filter of [3, 3, 4, 16], the shape
  // becomes [8, 32, 30, 4] for NHWC and [8, 4, 32, 30] for NCHW. The depth is the filter's own,
  // which amounts to a convolution with one group.
  const int64_t depth = filter.dims() > 2 ? filter.dim_size(2) : 0;
  *dx_shape = tensorflow::ShapeFromFormat(format, batch, dx_shape->dim_size(0),
                                          dx_shape->dim_size(1), depth);
  return tensorflow::Status::OK();
}

}  // namespace

// Checks the format before the general reader runs, so that an unsupported one is reported with
// the caller's text. OP_REQUIRES returns from this function on failure, which leaves that first
// error as the one on c.
void InitConv2DBackpropParameters(tensorflow::OpKernelConstruction* c,
                                  const char* other_format_text, Conv2DParameters* params) {
  std::string format;
  // Without the attribute the format check is skipped, and InitConv2DParameters alone settles the
  // parameters.
  if (c->GetAttr("data_format", &format).ok()) {
    tensorflow::TensorFormat parsed;
    OP_REQUIRES(c, tensorflow::FormatFromString(format, &parsed),
                InvalidArgument("Invalid data format"));
    OP_REQUIRES(c, SupportedFormat(parsed), InvalidArgument(other_format_text));
  }
  KVU_CONSTRUCTION_REQUIRES_OK(c, InitConv2DParameters(c, params));
}

Conv2DBackpropInputOp::Conv2DBackpropInputOp(tensorflow::OpKernelConstruction* c)
    : Conv2DBackpropInputOp(c, kInputFormats, false) {}

// The shared constructor: depthwise_ set here decides later whether the filter is reshaped and
// whether its own depth is checked.
Conv2DBackpropInputOp::Conv2DBackpropInputOp(tensorflow::OpKernelConstruction* c,
                                             const char* other_format_text, bool depthwise)
    : KaveroKernel(c), depthwise_(depthwise) {
  InitConv2DBackpropParameters(c, other_format_text, &params_);
}

Conv2DBackpropFilter::Conv2DBackpropFilter(tensorflow::OpKernelConstruction* c)
    : Conv2DBackpropFilter(c, kFilterFormats, false) {}

// Same arrangement as for the input gradient: the flag and the message are all that tell the two
// kinds of kernel apart.
Conv2DBackpropFilter::Conv2DBackpropFilter(tensorflow::OpKernelConstruction* c,
                                           const char* other_format_text, bool depthwise)
    : KaveroKernel(c), depthwise_(depthwise) {
  InitConv2DBackpropParameters(c, other_format_text, &params_);
}

// The message has to travel through the base constructor, because the attributes are read there,
// before this body runs.
DepthwiseConv2dNativeBackpropInputOp::DepthwiseConv2dNativeBackpropInputOp(
    tensorflow::OpKernelConstruction* c)
    : Conv2DBackpropInputOp(c, kDepthwiseFormats, true) {}

DepthwiseConv2dNativeBackpropFilterOp::DepthwiseConv2dNativeBackpropFilterOp(
    tensorflow::OpKernelConstruction* c)
    : Conv2DBackpropFilter(c, kDepthwiseFormats, true) {}

// Adds the gradient with respect to the input. Shape work on host values comes first; the tensors
// of the context are used only after dx has been set up. For NCHW the chain is transpose of the
// gradient, gradient node into an NHWC staging tensor, transpose into dx.
void Conv2DBackpropInputOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                  corvane_helpers::graph& graph,
                                                  KvuTensorRefs& outputs,
                                                  const std::vector<int>& output_indices) {
  // Repeated at build time, as the constructor tests the format only when the attribute is
  // present.
  OP_REQUIRES(ctx, SupportedFormat(params_.data_format),
              tensorflow::errors::Unimplemented(kInputFormats));
  const tensorflow::Tensor& filter = ctx->input(filter_index_);
  const tensorflow::Tensor& dy = ctx->input(filter_index_ + 1);
  tensorflow::TensorShape dx_shape;
  tensorflow::Status s =
      SizesToShape(ctx->input(input_sizes_index_), "Conv2DBackpropInput", "input_sizes", &dx_shape);
  if (!s.ok()) {
    LOG(ERROR) << s.error_message();
    return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }
  // The two-value form is completed for plain convolutions only. A depthwise request keeps the
  // sizes as given and meets the dimension checks with them.
  if (!depthwise_) {
    s = CompleteInputSizes(params_.data_format, filter.shape(), dy.shape(), &dx_shape);
    if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }
  // The dimensions come from the requested shape alone, so they are checked before dx exists.
  const tensorflow::TensorShape node_filter =
      depthwise_ ? GroupedFilterShape(filter.shape()) : filter.shape();
  Conv2DDimensions dims{};
  // Each check runs only if the one before it passed, as CheckDepthwiseDepth and CheckOutBackprop
  // read the dims filled in here. The first failure is the one reported.
  s = ComputeConv2DDimension(params_, dx_shape, node_filter, &dims);
  if (s.ok() && depthwise_) s = CheckDepthwiseDepth(kDepthwiseInputLabel, dims, filter.shape());
  if (s.ok()) s = CheckOutBackprop(kInputLabel, params_, dims, dy.shape());
  if (!s.ok() && CrvContext().get_compilation_pass() !=
                     corvane_helpers::graph_builder::CompilationPass::static_pass) {
    // A range build takes the ends of the host list input_sizes apart from the ends of the
    // gradient it describes: they may disagree there although every call of the range agrees.
    // No other choice of ends mends that, so the range is refused at once and each shape is
    // compiled on its own, where a call that truly disagrees gets the refusal below.
    s = RefuseRangeBuild(absl::StrCat(type_string(), " (", name(),
                                      ") does not follow its input_sizes in a recipe built for a "
                                      "range of shapes: ", s.error_message()));
  }
  // In a static build s still holds the plain shape error at this point; in other passes it has
  // been replaced by the refusal of the range.
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  VLOG(10) << "Dimensions set";
  // An empty dx (no batch, no rows or no channels) needs no node.
  SingleOutput dx;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, dx_shape, {}, &dx)) return;
  auto& crv = CrvContext();
  // An input depth of 8 with a filter depth of 2 gives 4 groups. The depthwise view has a filter
  // depth of 1, so there the groups equal the input depth.
  const unsigned groups =
      static_cast<unsigned>(dims.in_depth) / static_cast<unsigned>(dims.patch_depth);
  // Held by pointer because the depthwise branch below may replace it with the grouped view; the
  // context's own entry is not what the node then reads.
  corvane_helpers::tensor* f = &crv.TensorAt(filter_index_);
  corvane_helpers::tensor& dy_t = crv.TensorAt(filter_index_ + 1);
  corvane_helpers::tensor& dx_t = *dx.output;
  // Registered before the early exits, so dx is also the kernel's output when it is only filled
  // with zeros.
  outputs.clear();
  outputs.push_back(dx_t);
  // No gradient or no filter element reaches dx: zeros.
  if (dy.NumElements() == 0 || filter.NumElements() == 0) {
    // dx has elements here, so it must be written by some node even though no gradient flows into
    // it.
    FailOnGraphError(ctx, AddZeroFillNode(crv, dx_t));
    return;
  }
  if (depthwise_ &&
      FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_input(crv, f, node_filter))) {
    return;
  }
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* dy_in = &dy_t;
  corvane_helpers::tensor* dx_out = &dx_t;
  const bool nchw = params_.data_format == tensorflow::FORMAT_NCHW;
  // For NHWC dy_in and dx_out stay the op's own tensors and no transpose is added.
  if (nchw) {
    // The second staging tensor is created only if the first one was, so a failure of the first is
    // still in error when it is tested below.
    dy_in = AddStagingTensor(crv, NchwToNhwcShape(dy.shape()), dy_t.data_type(), &error);
    dx_out = dy_in ? AddStagingTensor(crv, NchwToNhwcShape(dx_shape), dx_t.data_type(), &error)
                   : nullptr;
    if (FailOnGraphError(ctx, error)) return;
    if (FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, dy_t, *dy_in, true))) return;
  }
  // The shape tensor describes the tensor the node writes.
  corvane_helpers::tensor* shape = AddShapeTensor(crv, *dx_out, &error);
  if (FailOnGraphError(ctx, error)) return;
  // The operands go in as gradient, filter, shape; the filter keeps its layout in both formats and
  // needs no transpose.
  if (FailOnGraphError(
          ctx, cnb::add_grad_to_graph(dims, graph,
                                      {dy_in->get_handle(), f->get_handle(), shape->get_handle()},
                                      {dx_out->get_handle()}, crv, cnb::kInputGradient, groups))) {
    return;
  }
  // Without this last step an NCHW dx would never be written, since the gradient node filled only
  // the staging tensor.
  if (nchw) FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, *dx_out, dx_t, false));
}

// Adds the gradient with respect to the filter. Input 0 is the data, input 1 the host list of
// filter sizes, input 2 the gradient. The result has the filter's layout, so for NCHW only the two
// operands are transposed and nothing follows the gradient node.
void Conv2DBackpropFilter::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                 corvane_helpers::graph& graph,
                                                 KvuTensorRefs& outputs,
                                                 const std::vector<int>& output_indices) {
  OP_REQUIRES(ctx, SupportedFormat(params_.data_format),
              tensorflow::errors::Unimplemented(kFilterFormats));
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& dy = ctx->input(2);
  tensorflow::TensorShape dw_shape;
  tensorflow::Status s =
      SizesToShape(ctx->input(1), "Conv2DBackpropFilter", "filter_sizes", &dw_shape);
  // Unlike input_sizes there is no short form here: all four filter sizes must be given.
  if (s.ok() && dw_shape.dims() != 4) {
    s = InvalidArgument(kFilterLabel, ": filter must be 4-dimensional");
  }
  OP_REQUIRES_OK(ctx, s);
  // An empty filter skips the dimension checks, and dims then stays zeroed; nothing below may use
  // it before the return for this case.
  const bool empty_filter = dw_shape.num_elements() == 0;
  const tensorflow::TensorShape node_filter = depthwise_ ? GroupedFilterShape(dw_shape) : dw_shape;
  Conv2DDimensions dims{};
  if (!empty_filter) {
    s = ComputeConv2DDimension(params_, x.shape(), node_filter, &dims);
    if (s.ok() && depthwise_) s = CheckDepthwiseDepth(kDepthwiseFilterLabel, dims, dw_shape);
    if (s.ok()) s = CheckOutBackprop(kFilterLabel, params_, dims, dy.shape());
    if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  }
  tensorflow::Tensor* dw = nullptr;
  // The output is allocated after the checks, so a mismatch of shapes fails the op before dw
  // exists.
  s = AllocateOutput(ctx, output_indices, 0, dw_shape, &dw);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  auto& crv = CrvContext();
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *dw, !output_indices.empty()))) return;
  // The op has three inputs at indices 0 to 2, so the output just created is tensor 3.
  corvane_helpers::tensor& dw_t = crv.TensorAt(3);
  outputs.clear();
  outputs.push_back(dw_t);
  // The output exists and is registered, but it has no elements for a node to write.
  if (empty_filter) return;
  // An empty batch, or a gradient without elements, contributes nothing: zeros.
  if (x.NumElements() == 0 || dy.NumElements() == 0) {
    // dw itself is not empty at this point, so its elements need an explicit value.
    FailOnGraphError(ctx, AddZeroFillNode(crv, dw_t));
    return;
  }
  // Placed after the return for an empty filter, whose zeroed dims would make this a division by
  // zero.
  const unsigned groups =
      static_cast<unsigned>(dims.in_depth) / static_cast<unsigned>(dims.patch_depth);
  corvane_helpers::tensor* x_in = &crv.TensorAt(0);
  corvane_helpers::tensor* dy_in = &crv.TensorAt(2);
  corvane_helpers::tensor* dw_out = &dw_t;
  // The node writes the grouped shape while dw keeps the op's shape: for filter sizes {3, 3, 8, 2}
  // it writes a [3, 3, 1, 16] view of dw.
  if (depthwise_ && FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_output(
                                              crv, dw_out, dw_t, node_filter))) {
    return;
  }
  if (params_.data_format == tensorflow::FORMAT_NCHW) {
    absl::optional<corvane_helpers::corvane_error> error;
    corvane_helpers::tensor* dy_nhwc =
        AddStagingTensor(crv, NchwToNhwcShape(dy.shape()), dy_in->data_type(), &error);
    // Skipped when the first staging tensor failed, which keeps that error for the single test
    // below.
    corvane_helpers::tensor* x_nhwc =
        dy_nhwc ? AddStagingTensor(crv, NchwToNhwcShape(x.shape()), x_in->data_type(), &error)
                : nullptr;
    if (FailOnGraphError(ctx, error)) return;
    if (FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, *dy_in, *dy_nhwc, true))) return;
    if (FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, *x_in, *x_nhwc, true))) return;
    // The pointers move to the NHWC copies only after both transposes are in the graph, since the
    // transposes read the tensors they pointed to before.
    dy_in = dy_nhwc;
    x_in = x_nhwc;
  }
  // The order is gradient first, then data. No shape tensor is passed here, in contrast to the
  // input gradient.
  FailOnGraphError(
      ctx, cnb::add_grad_to_graph(dims, graph, {dy_in->get_handle(), x_in->get_handle()},
                                  {dw_out->get_handle()}, crv, cnb::kFilterGradient, groups));
}

}  // namespace tensorflow_kvu

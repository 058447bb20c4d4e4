/*
 * Builds the device graph for a 2-D convolution, with or without a folded pad. The constructor
 * parses the attributes into params_, and each build derives the dimensions and output shape from
 * them and the two input shapes. The output tensor must exist before a node is added. From there a
 * build ends in a zero fill, one convolution for NHWC, or a transpose, convolution and transpose
 * back for NCHW.
 */
#include "kavero_device/kernels/nn/kvu_conv2d_op.h"

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace cnb = corvane_helpers::graph_builder::conv2d_node_builder;

Conv2DOp::Conv2DOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, InitConv2DParameters(c, &params_));
}

KaveroConv2DWithPaddingOp::KaveroConv2DWithPaddingOp(tensorflow::OpKernelConstruction* c)
    : Conv2DOp(c) {
  // Only the padding passed to the node changes: the dimensions are still computed from params_
  // with the padding it was parsed with.
  VLOG(3) << "KaveroConv2DWithPaddingOp ignores padding setting. Fused padding node enforces "
             "EXPLICIT padding.";
  enforce_explicit_padding_ = true;
}

void Conv2DOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                     const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& filter = ctx->input(1);
  Conv2DDimensions dims{};
  tensorflow::Status s = ComputeConv2DDimension(params_, x, filter, &dims);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  const bool nchw = params_.data_format == tensorflow::FORMAT_NCHW;
  OP_REQUIRES(ctx, nchw || params_.data_format == tensorflow::FORMAT_NHWC,
              tensorflow::errors::Unimplemented("Fused conv implementation only supports NHWC "
                                                "or NCHW tensor formats for now."));
  const tensorflow::TensorShape y_shape = tensorflow::ShapeFromFormat(
      params_.data_format, dims.batch, dims.out_rows, dims.out_cols, dims.out_depth);
  // An empty result (batch 0, no output rows) needs no node.
  SingleOutput y_out;
  // False ends the build here, so y_out.output may be dereferenced only below this line.
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, y_shape, {}, &y_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& x_t = crv.TensorAt(0);
  corvane_helpers::tensor& f_t = crv.TensorAt(1);
  corvane_helpers::tensor& y_t = *y_out.output;
  // An input of depth 32 with a filter of input depth 8 gives 32 / 8 = 4 groups; equal depths give
  // 1, the plain convolution.
  const unsigned groups =
      static_cast<unsigned>(dims.in_depth) / static_cast<unsigned>(dims.patch_depth);
  const tensorflow::Padding padding =
      enforce_explicit_padding_ ? tensorflow::Padding::EXPLICIT : params_.padding;
  outputs.clear();
  outputs.push_back(y_t);
  // Explicit padding around an empty input (or an empty filter) gives an output of zeros only.
  if (x.NumElements() == 0 || filter.NumElements() == 0) {
    // The output itself has elements at this point. For example, 0 input rows with one explicit
    // pad row on each side and a 2-row filter still give one output row.
    FailOnGraphError(ctx, AddZeroFillNode(crv, y_t));
    return;
  }
  if (!nchw) {
    FailOnGraphError(ctx,
                     cnb::add_to_graph(dims, padding, graph, {x_t.get_handle(), f_t.get_handle()},
                                       {y_t.get_handle()}, crv, groups, false));
    return;
  }
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* x_nhwc =
      AddStagingTensor(crv, NchwToNhwcShape(x.shape()), x_t.data_type(), &error);
  // The second staging tensor is requested only if the first exists, so error still holds the
  // first failure, and the check below returns before either pointer is dereferenced.
  corvane_helpers::tensor* y_nhwc =
      x_nhwc ? AddStagingTensor(crv, NchwToNhwcShape(y_shape), y_t.data_type(), &error) : nullptr;
  if (FailOnGraphError(ctx, error)) return;
  if (FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, x_t, *x_nhwc, true))) return;
  auto conv = cnb::add_to_graph(dims, padding, graph, {x_nhwc->get_handle(), f_t.get_handle()},
                                {y_nhwc->get_handle()}, crv, groups, false);
  auto back = AddLayoutTranspose(crv, graph, *y_nhwc, y_t, false);
  // The back transpose is added before conv is looked at; its failure is reported first, otherwise
  // the result of the convolution.
  FailOnGraphError(ctx, back && !back->ok() ? back : conv);
}

}  // namespace tensorflow_kvu

/*
 * Builds the graphs for 2-D average pooling and its gradient. Both ops check their inputs, turn
 * the window attributes inherited from PoolingOpBase into PoolParameters, set up the output, store
 * a node record and finish in AddPoolingNode. The parameters always describe the forward input:
 * the forward op takes that shape from its tensor, the gradient op rebuilds it from the values of
 * its first input. Errors are recorded on ctx, so each step that reports failure is followed by a
 * return before a node is added.
 */
#include "kavero_device/kernels/nn/kvu_avgpool_2d_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/nn/kvu_avgpool_grad_output.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// The parameters of pooling `input`; false when ctx failed.
bool Parameters(tensorflow::OpKernelContext* ctx, const std::vector<int32_t>& ksize,
                const std::vector<int32_t>& stride, const std::vector<int32_t>& explicit_paddings,
                tensorflow::Padding padding, tensorflow::TensorFormat format,
                const tensorflow::TensorShape& input, PoolParameters* params) {
  tensorflow::Status s =
      CreatePoolParameters(ksize, stride, explicit_paddings, padding, format, input, params);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return false;
  }
  // Runs before the test for 1 below, so a depth window it rejects is reported with its own error
  // instead of UNIMPLEMENTED.
  s = CheckDepthWindow(*params);
  if (!s.ok()) {
    ctx->CtxFailure(s);
    return false;
  }
  if (params->depth_window != 1) {
    ctx->CtxFailure(tensorflow::errors::Unimplemented("Depthwise pooling is not implemented"));
    return false;
  }
  return true;
}

}  // namespace

void AvgPoolingOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  OP_REQUIRES(ctx, x.dims() == 4, InvalidArgument("tensor_in must be 4-dimensional"));
  PoolParameters params;
  if (!Parameters(ctx, ksize_, stride_, explicit_paddings_, padding_, data_format_, x.shape(),
                  &params)) {
    return;
  }
  auto& crv = CrvContext();
  const tensorflow::TensorShape out_shape = ForwardOutputShape(params);
  SingleOutput y_out;
  // False ends the op with no pooling node, so nothing below may run without a begun output.
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, out_shape, {0}, &y_out)) return;
  corvane_helpers::tensor& y_t = *y_out.output;
  // Leaves exactly one reference in outputs, whatever it held on entry.
  outputs.clear();
  outputs.push_back(y_t);
  ns_AveragePooling::Params record{};
  FillSpatialReductionParams(params, &record.window);
  // The node gets the stored record, not the local one, which dies with this call; sizeof(*stored)
  // is the size of the whole record, not of the pointer or of window alone.
  const auto* stored = crv.StoreParams(record);
  AddPoolingNode(ctx, graph, crv, stored, sizeof(*stored), "avg_pool_2d_fwd_",
                 data_format_ == tensorflow::FORMAT_NCHW, crv.TensorAt(0), x.shape(), y_t,
                 out_shape, false);
}

void AvgPoolingGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                             const std::vector<int>& output_indices) {
  const tensorflow::Tensor& sizes = ctx->input(0);
  const tensorflow::Tensor& grad = ctx->input(1);
  OP_REQUIRES(ctx, sizes.dims() == 1 && sizes.NumElements() == 4,
              InvalidArgument("out_backprop must be 1-dimensional and 4 elements"));
  OP_REQUIRES(ctx, grad.dims() == 4, InvalidArgument("out_backprop must be 4-dimensional"));
  CheckWindow(ctx);
  // CheckWindow returns nothing that is tested here; its failure shows only in the status of ctx.
  if (!ctx->status().ok()) return;
  tensorflow::TensorShape dx_shape;
  const auto values = sizes.vec<int32_t>();
  for (int i = 0; i < 4; ++i) {
    // Must precede AddDim, which aborts the process on a negative size. Zero passes, so [2, 0, 8,
    // 3] gives an empty shape, while a -1 leaves the whole method.
    OP_REQUIRES(ctx, values(i) >= 0,
                InvalidArgument("Dimension ", i, " of orig_input_shape must be >= 0"));
    dx_shape.AddDim(values(i));
  }
  PoolParameters params;
  // The original shape is needed because the gradient's shape does not determine it: with window
  // 2, stride 2 and VALID padding, heights 4 and 5 both pool to 2.
  if (!Parameters(ctx, ksize_, stride_, explicit_paddings_, padding_, data_format_, dx_shape,
                  &params)) {
    return;
  }
  // The gradient must have the pooled shape of orig_input_shape, in the op's data format.
  const tensorflow::TensorShape fwd_shape = ForwardOutputShape(params);
  corvane_helpers::tensor* dx = BeginAvgPoolGradOutput(*this, ctx, outputs, output_indices, grad,
                                                        fwd_shape, dx_shape);
  if (dx == nullptr) return;
  corvane_helpers::tensor& dx_t = *dx;
  auto& crv = CrvContext();
  ns_AveragePooling::Params record{};
  FillSpatialReductionParams(params, &record.window);
  const auto* stored = crv.StoreParams(record);
  // Input 1 is the gradient; input 0 only supplied sizes. The last argument is true here and false
  // in the forward op. Along one axis of size 3 with window 2, stride 2 and SAME padding,
  // gradients 4 and 6 spread to 2, 2, 6, since the second window has one position inside the
  // input.
  AddPoolingNode(ctx, graph, crv, stored, sizeof(*stored), "avg_pool_2d_bwd_",
                 data_format_ == tensorflow::FORMAT_NCHW, crv.TensorAt(1), grad.shape(), dx_t,
                 dx_shape, true);
}

}  // namespace tensorflow_kvu

/*
 * Builds the graphs for 3-D average pooling and its gradient. Record does the shared work, turning
 * the window attributes and the forward input shape into Pool3DParameters and a stored node
 * record; the output is set up only after that succeeds, and AddPoolingNode comes last. The layout
 * is kept in two forms that must agree: the data_format_attr_ string drives the shape arithmetic,
 * and the inherited data_format_ decides whether data is transposed around the node.
 */
#include "kavero_device/kernels/nn/kvu_avgpool_3d_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/nn/kvu_avgpool_grad_output.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// The parameters of pooling `input` and the node record stored in crv; null when ctx failed.
const ns_AveragePooling3D::Params* Record(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph_builder::graph_build_context& crv,
    const std::vector<int32_t>& ksize, const std::vector<int32_t>& stride,
    tensorflow::Padding padding, const std::string& format, const tensorflow::TensorShape& input,
    Pool3DParameters* params) {
  // A null return doubles as the failure signal, with the error already on ctx, so callers need
  // only return. On success params is filled too, and callers derive the pooled shape from it.
  tensorflow::Status s = CreatePool3DParameters(ksize, stride, padding, format, input, params);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  ns_AveragePooling3D::Params record{};
  FillSpatialReduction3DParams(*params, &record);
  // Returns the pointer from the store, since the local record ends with this function.
  return crv.StoreParams(record);
}

std::string FormatAttr(tensorflow::OpKernelConstruction* c) {
  std::string format = "NDHWC";
  // A missing attribute is not an error here: the status is dropped and the format stays NDHWC,
  // unlike a failed read that is reported to the construction context.
  c->GetAttr("data_format", &format).IgnoreError();
  return format;
}

}  // namespace

AvgPooling3DOp::AvgPooling3DOp(tensorflow::OpKernelConstruction* c)
    : PoolingOpBase(c, true), data_format_attr_(FormatAttr(c)) {}

AvgPooling3DGradOp::AvgPooling3DGradOp(tensorflow::OpKernelConstruction* c)
    : PoolingOpBase(c, true), data_format_attr_(FormatAttr(c)) {}

void AvgPooling3DOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                           corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                           const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  OP_REQUIRES(ctx, x.dims() == 5, InvalidArgument("tensor_in must be 5-dimensional"));
  Pool3DParameters params;
  const auto* record = Record(ctx, CrvContext(), ksize_, stride_, padding_, data_format_attr_,
                              x.shape(), &params);
  if (record == nullptr) return;
  // Depth is pooled like height and width: NDHWC input 1x4x4x4x2 with window 2 and stride 2 on
  // those three axes, VALID padding, gives 1x2x2x2x2.
  const tensorflow::TensorShape out_shape = ForwardOutputShape3D(params);
  SingleOutput y_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, out_shape, {0}, &y_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& y_t = *y_out.output;
  outputs.clear();
  outputs.push_back(y_t);
  // TensorFlow parses "NCDHW" to FORMAT_NCHW as well, so this comparison also picks out
  // channels-first 3-D data.
  AddPoolingNode(ctx, graph, crv, record, sizeof(*record), "avg_pool_3d_fwd_",
                 data_format_ == tensorflow::FORMAT_NCHW, crv.TensorAt(0), x.shape(), y_t,
                 out_shape, false);
}

void AvgPooling3DGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                               corvane_helpers::graph& graph,
                                               KvuTensorRefs& outputs,
                                               const std::vector<int>& output_indices) {
  // Holds the original input shape as int32 values in the op's own layout, so under NCDHW the
  // second value is the channel count. The values are read while the graph is built and must be in
  // host memory.
  const tensorflow::Tensor& sizes = ctx->input(0);
  const tensorflow::Tensor& grad = ctx->input(1);
  OP_REQUIRES(ctx, sizes.dims() == 1 && sizes.NumElements() == 5,
              InvalidArgument("tensor_in must be 1-dimensional and 5 elements"));
  OP_REQUIRES(ctx, grad.dims() == 5, InvalidArgument("out_backprop must be 5-dimensional"));
  tensorflow::TensorShape dx_shape;
  const auto values = sizes.vec<int32_t>();
  for (int i = 0; i < 5; ++i) {
    // Rejects a negative size before AddDim can abort on it; with [1, -1, 8, 8, 3] the method
    // returns at dimension 1.
    OP_REQUIRES(ctx, values(i) >= 0,
                InvalidArgument("Dimension ", i, " of orig_input_shape must be >= 0"));
    dx_shape.AddDim(values(i));
  }
  Pool3DParameters params;
  // The window geometry comes from dx_shape, not from the gradient, because several input sizes
  // can pool to the same output size.
  const auto* record = Record(ctx, CrvContext(), ksize_, stride_, padding_, data_format_attr_,
                              dx_shape, &params);
  if (record == nullptr) return;
  // The gradient must have the pooled shape of orig_input_shape, in the op's data format.
  const tensorflow::TensorShape fwd_shape = ForwardOutputShape3D(params);
  // The helper receives the actual gradient and the expected shape together; a null result ends
  // the op before a node is added.
  corvane_helpers::tensor* dx = BeginAvgPoolGradOutput(*this, ctx, outputs, output_indices, grad,
                                                        fwd_shape, dx_shape);
  if (dx == nullptr) return;
  corvane_helpers::tensor& dx_t = *dx;
  auto& crv = CrvContext();
  // The data flows opposite to the forward op: the gradient, input 1, is the source, and the
  // destination has the original input's shape.
  AddPoolingNode(ctx, graph, crv, record, sizeof(*record), "avg_pool_3d_bwd_",
                 data_format_ == tensorflow::FORMAT_NCHW, crv.TensorAt(1), grad.shape(), dx_t,
                 dx_shape, true);
}

}  // namespace tensorflow_kvu

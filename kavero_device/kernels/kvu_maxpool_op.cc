#include "kavero_device/kernels/kvu_maxpool_op.h"

#include <limits>

#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

// The node's index type: uint8 for float data and int16 for bfloat16, widened when the window
// has more positions than the type can number.
uint32_t IndexType(crvDataType data, const PoolParameters& p) {
  const int64_t positions = static_cast<int64_t>(p.window_rows) * p.window_cols;
  if (data != crvDataTypeBf16 && positions <= 256) return crvDataTypeUint8;
  if (positions <= 32768) return crvDataTypeInt16;
  return crvDataTypeInt32;
}

// A temporary of `shape` (TensorFlow order, NHWC) and runtime type `type`; null when ctx failed.
corvane_helpers::tensor* Temporary(tensorflow::OpKernelContext* ctx,
                                   corvane_helpers::graph_builder::graph_build_context& crv,
                                   const tensorflow::TensorShape& shape, uint32_t type) {
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* t = AddStagingTensor(crv, shape, type, &error);
  return FailOnGraphError(ctx, error) ? nullptr : t;
}

tensorflow::TensorShape ChannelsLast(const tensorflow::TensorShape& s, bool channels_first) {
  return channels_first ? NchwToNhwcShape(s) : s;
}

}  // namespace

bool MaxPoolVariant::Prepare(tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& input,
                             int window_input, PoolParameters* params) {
  if (version_ == 2) {
    tensorflow::Status s = ReadWindowInputs(ctx, window_input);
    if (!s.ok()) {
      ctx->CtxFailure(s);
      return false;
    }
  }
  CheckWindow(ctx);
  if (!ctx->status().ok()) return false;
  tensorflow::Status s = CreatePoolParameters(ksize_, stride_, explicit_paddings_, padding_,
                                              data_format_, input, params);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return false;
  }
  if (params->depth_window != 1) {
    ctx->CtxFailure(tensorflow::errors::Unimplemented("Depthwise pooling is not implemented"));
    return false;
  }
  return true;
}

void MaxPoolBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  OP_REQUIRES(ctx, x.dims() == 4, InvalidArgument("Only 4 dim tensor is currently supported."));
  OP_REQUIRES(ctx, x.NumElements() <= std::numeric_limits<uint32_t>::max(),
              InvalidArgument("Requires tensor size <= unsigned max"));
  PoolParameters params;
  if (!Prepare(ctx, x.shape(), 1, &params)) return;
  if (padding_ == tensorflow::Padding::SAME) params.padding_convention = 2;
  VLOG(4) << params;
  const tensorflow::TensorShape out_shape = ForwardOutputShape(params);
  SingleOutput y_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, out_shape, {0}, &y_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& y_t = *y_out.output;
  corvane_helpers::tensor& x_t = crv.TensorAt(0);
  outputs.clear();
  outputs.push_back(y_t);
  const bool channels_first = data_format_ == tensorflow::FORMAT_NCHW;
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = staging.In(ctx, x_t, x.shape());
  if (in == nullptr) return;
  corvane_helpers::tensor* indices = Temporary(ctx, crv, ChannelsLast(out_shape, channels_first),
                                               IndexType(x_t.data_type(), params));
  if (indices == nullptr) return;
  corvane_helpers::tensor* values = staging.Out(ctx, y_t, out_shape);
  if (values == nullptr) return;
  ns_SpatialReduction::Params record{};
  FillSpatialReductionParams(params, &record);
  const auto* stored = crv.StoreParams(record);
  auto name = NodeName(ctx, "maxpool_2d_fwd_", x_t.data_type());
  if (!name) return;
  if (FailOnGraphError(
          ctx, graph.add_node({in->get_handle()}, {indices->get_handle(), values->get_handle()},
                              stored, sizeof(*stored), *name, nullptr))) {
    return;
  }
  staging.Finish(ctx);
}

void MaxPoolGradBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                            corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                            const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& orig_out = ctx->input(1);
  const tensorflow::Tensor& grad = ctx->input(2);
  OP_REQUIRES(ctx, x.dims() == 4, InvalidArgument("tensor_in must be 4-dimensional"));
  OP_REQUIRES(ctx, orig_out.dims() == 4, InvalidArgument("tensor_out must be 4-dimensional"));
  PoolParameters params;
  if (!Prepare(ctx, x.shape(), 3, &params)) return;
  VLOG(4) << params;
  const tensorflow::TensorShape fwd_shape = ForwardOutputShape(params);
  for (int d = 0; d < fwd_shape.dims(); ++d) {
    OP_REQUIRES(ctx, orig_out.dim_size(d) == fwd_shape.dim_size(d),
                InvalidArgument("Expected orig_output shape to be ", fwd_shape.DebugString(),
                                ", but got ", orig_out.shape().DebugString()));
    OP_REQUIRES(ctx, grad.dims() == 4 && grad.dim_size(d) == fwd_shape.dim_size(d),
                InvalidArgument("Expected grad shape to be ", fwd_shape.DebugString(), ", but got ",
                                grad.shape().DebugString()));
  }
  SingleOutput dx_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, x.shape(), {0}, &dx_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& dx_t = *dx_out.output;
  outputs.clear();
  outputs.push_back(dx_t);
  const bool channels_first = data_format_ == tensorflow::FORMAT_NCHW;
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = staging.In(ctx, crv.TensorAt(0), x.shape());
  if (in == nullptr) return;
  corvane_helpers::tensor* dy = staging.In(ctx, crv.TensorAt(2), grad.shape());
  if (dy == nullptr) return;
  corvane_helpers::tensor* out = staging.Out(ctx, dx_t, x.shape());
  if (out == nullptr) return;
  const tensorflow::TensorShape node_shape = ChannelsLast(fwd_shape, channels_first);
  corvane_helpers::tensor* values = Temporary(ctx, crv, node_shape, dy->data_type());
  if (values == nullptr) return;
  corvane_helpers::tensor* indices =
      Temporary(ctx, crv, node_shape, IndexType(dy->data_type(), params));
  if (indices == nullptr) return;
  ns_SpatialReduction::Params record{};
  FillSpatialReductionParams(params, &record);
  const auto* stored = crv.StoreParams(record);
  auto fwd = NodeName(ctx, "maxpool_2d_fwd_", dy->data_type());
  auto bwd = NodeName(ctx, "maxpool_2d_bwd_", dy->data_type());
  if (!fwd || !bwd) return;
  if (FailOnGraphError(
          ctx, graph.add_node({in->get_handle()}, {indices->get_handle(), values->get_handle()},
                              stored, sizeof(*stored), *fwd, nullptr))) {
    return;
  }
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* shape = AddShapeTensor(crv, *out, &error);
  if (FailOnGraphError(ctx, error)) return;
  if (FailOnGraphError(
          ctx, graph.add_node({dy->get_handle(), indices->get_handle(), shape->get_handle()},
                              {out->get_handle()}, stored, sizeof(*stored), *bwd, nullptr))) {
    return;
  }
  staging.Finish(ctx);
}

}  // namespace tensorflow_kvu

#include "kavero_device/kernels/nn/kvu_depthwise_conv2d_op.h"

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace cnb = corvane_helpers::graph_builder::conv2d_node_builder;

DepthwiseConv2dNativeOp::DepthwiseConv2dNativeOp(tensorflow::OpKernelConstruction* c)
    : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, InitDepthwiseConv2DNativeParameters(c, &params_));
}

std::string DepthwiseConv2dNativeOp::GraphName(tensorflow::OpKernelContext* ctx) const {
  const tensorflow::DataType type =
      ctx->input_is_ref(0) ? tensorflow::MakeRefType(ctx->input_dtype(0)) : ctx->input_dtype(0);
  return "DepthwiseConv2dNative_" + tensorflow::DataTypeString(type);
}

void DepthwiseConv2dNativeOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                    corvane_helpers::graph& graph,
                                                    KvuTensorRefs& outputs,
                                                    const std::vector<int>& output_indices) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& filter = ctx->input(1);
  const tensorflow::TensorShape grouped_filter = GetDepthwiseConv2dNativeNewFilterShape(filter);
  // A filter without channels (C or M of 0) gives an empty result, as on the CPU; the shared
  // dimension check refuses empty filters, so it sees one output channel in their place.
  const bool no_channels = filter.dims() == 4 && filter.dim_size(0) > 0 &&
                           filter.dim_size(1) > 0 && grouped_filter.dim_size(3) == 0;
  tensorflow::TensorShape checked_filter = grouped_filter;
  if (no_channels) checked_filter.set_dim(3, 1);
  Conv2DDimensions dims{};
  tensorflow::Status s = ComputeConv2DDimension(params_, x.shape(), checked_filter, &dims);
  if (no_channels) dims.out_depth = 0;
  // The grouped view divides any input depth; only the filter's own depth tells a mismatch.
  if (s.ok() && dims.in_depth != filter.dim_size(2)) {
    s = tensorflow::errors::InvalidArgument("input and filter must have the same depth: ",
                                            dims.in_depth, " vs ", filter.dim_size(2));
  }
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  const bool nchw = params_.data_format == tensorflow::FORMAT_NCHW;
  OP_REQUIRES(ctx, nchw || params_.data_format == tensorflow::FORMAT_NHWC,
              tensorflow::errors::Unimplemented("Fused conv implementation only supports NHWC "
                                                "or NCHW tensor format for now."));
  const tensorflow::TensorShape y_shape = tensorflow::ShapeFromFormat(
      params_.data_format, dims.batch, dims.out_rows, dims.out_cols, dims.out_depth);
  // An empty result (no batch, no output pixels, no channels) needs no node.
  SingleOutput y_out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, y_shape, {}, &y_out)) return;
  auto& crv = CrvContext();
  corvane_helpers::tensor& x_t = crv.TensorAt(0);
  corvane_helpers::tensor* f_t = &crv.TensorAt(1);
  corvane_helpers::tensor& y_t = *y_out.output;
  outputs.clear();
  outputs.push_back(y_t);
  if (FailOnGraphError(ctx, corvane_helpers::graph_builder::reshape_input(crv, f_t,
                                                                          grouped_filter))) {
    return;
  }
  const unsigned groups =
      static_cast<unsigned>(dims.in_depth) / static_cast<unsigned>(dims.patch_depth);
  if (!nchw) {
    FailOnGraphError(ctx, cnb::add_to_graph(dims, params_.padding, graph,
                                            {x_t.get_handle(), f_t->get_handle()},
                                            {y_t.get_handle()}, crv, groups, false));
    return;
  }
  absl::optional<corvane_helpers::corvane_error> error;
  corvane_helpers::tensor* x_nhwc =
      AddStagingTensor(crv, NchwToNhwcShape(x.shape()), x_t.data_type(), &error);
  corvane_helpers::tensor* y_nhwc =
      x_nhwc ? AddStagingTensor(crv, NchwToNhwcShape(y_shape), y_t.data_type(), &error) : nullptr;
  if (FailOnGraphError(ctx, error)) return;
  if (FailOnGraphError(ctx, AddLayoutTranspose(crv, graph, x_t, *x_nhwc, true))) return;
  auto conv = cnb::add_to_graph(dims, params_.padding, graph,
                                {x_nhwc->get_handle(), f_t->get_handle()},
                                {y_nhwc->get_handle()}, crv, groups, false);
  auto back = AddLayoutTranspose(crv, graph, *y_nhwc, y_t, false);
  FailOnGraphError(ctx, back && !back->ok() ? back : conv);
}

namespace {

using registration::kFloatTypes;

KaveroOpRegistrar depthwise_conv2d("DepthwiseConv2dNative", Bf16ConversionGuideline{},
                                   [](KaveroOpRegistrar& r) {
                                     registration::TypeVariants<DepthwiseConv2dNativeOp>(
                                         r, "T", kFloatTypes);
                                   });

}  // namespace
}  // namespace tensorflow_kvu

#include "kavero_device/kernels/nn/kvu_fused_conv_ops.h"

#include <functional>
#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::errors::InvalidArgument;

const std::vector<FusedComputationPattern>& Patterns(bool with_batch_norm) {
  static const auto* const conv2d = new std::vector<FusedComputationPattern>{
      {kBiasAdd, {"BiasAdd"}},
      {kBiasAddWithRelu, {"BiasAdd", "Relu"}},
      {kBiasAddWithRelu6, {"BiasAdd", "Relu6"}},
      {kBiasAddWithElu, {"BiasAdd", "Elu"}},
      {kBiasAddWithLeakyRelu, {"BiasAdd", "LeakyRelu"}},
      {kBiasAddWithAdd, {"BiasAdd", "Add"}},
      {kBiasAddWithAddAndRelu, {"BiasAdd", "Add", "Relu"}},
      {kBiasAddWithAddAndRelu6, {"BiasAdd", "Add", "Relu6"}},
      {kBiasAddWithAddAndElu, {"BiasAdd", "Add", "Elu"}},
      {kBiasAddWithAddAndLeakyRelu, {"BiasAdd", "Add", "LeakyRelu"}},
      {kFusedBatchNorm, {"FusedBatchNorm"}},
      {kFusedBatchNormWithRelu, {"FusedBatchNorm", "Relu"}},
      {kFusedBatchNormWithRelu6, {"FusedBatchNorm", "Relu6"}},
      {kFusedBatchNormWithElu, {"FusedBatchNorm", "Elu"}},
      {kFusedBatchNormWithLeakyRelu, {"FusedBatchNorm", "LeakyRelu"}},
      {kRelu, {"Relu"}},
      {kRelu6, {"Relu6"}},
      {kElu, {"Elu"}},
      {kLeakyRelu, {"LeakyRelu"}},
  };
  // The 3-D table has no batch-norm fusion.
  static const auto* const conv3d = [] {
    auto* table = new std::vector<FusedComputationPattern>();
    for (const auto& p : *conv2d) {
      if (p.kind < kFusedBatchNorm || p.kind > kFusedBatchNormWithLeakyRelu) table->push_back(p);
    }
    return table;
  }();
  return with_batch_norm ? *conv2d : *conv3d;
}

// Adds the convolution node {x, filter[, bias]} -> {y}, with a ReLU when `relu`.
using AddConvolution = std::function<absl::optional<corvane_helpers::corvane_error>(
    std::vector<internalTensor*>&& inputs, internalTensor* y, bool relu)>;

// The node chain shared by both kernels, after the dimensions are known: conv -> [add | batch
// norm] -> [activation] into output 0 of `y_shape`, channels-last staged for channels-first.
void AddFusedChain(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                   const std::vector<int>& output_indices, const tensorflow::TensorShape& y_shape,
                   bool channels_first, FusedComputationType kind,
                   const FusedComputationArgs& args, const AddConvolution& add_convolution) {
  const tensorflow::Tensor& x = ctx->input(0);
  const int64_t channels = y_shape.dim_size(channels_first ? 1 : y_shape.dims() - 1);
  if (args.with_bias) {
    OP_REQUIRES(ctx, ctx->input(2).NumElements() == channels,
                InvalidArgument("Must provide as many biases as the channel dimension of the "
                                "output tensor: ",
                                ctx->input(2).shape().DebugString(), " vs. ", channels));
  }
  if (args.with_add) {
    OP_REQUIRES(ctx, ctx->input(3).shape() == y_shape,
                InvalidArgument("Side input must have the output's shape ", y_shape.DebugString(),
                                ", got ", ctx->input(3).shape().DebugString()));
  }
  if (args.with_batch_norm) {
    const char* names[] = {"scale", "offset", "mean", "variance"};
    for (int i = 0; i < 4; ++i) {
      OP_REQUIRES(ctx, ctx->input(2 + i).NumElements() == channels,
                  InvalidArgument(names[i],
                                  " must have the same number of elements as the channels of x, "
                                  "got ",
                                  ctx->input(2 + i).NumElements(), " and ", channels));
    }
  }
  SingleOutput y_out;
  if (!BeginSingleOutput(kernel, ctx, outputs, output_indices, y_shape, {}, &y_out)) return;
  auto& crv = kernel.CrvContext();
  outputs.clear();
  outputs.push_back(*y_out.output);
  ChannelsLastStaging staging(crv, graph, channels_first);
  corvane_helpers::tensor* in = staging.In(ctx, crv.TensorAt(0), x.shape());
  if (in == nullptr) return;
  corvane_helpers::tensor* res = staging.Out(ctx, *y_out.output, y_shape);
  if (res == nullptr) return;
  const tensorflow::TensorShape node_shape = channels_first ? NchwToNhwcShape(y_shape) : y_shape;
  const uint32_t type = in->data_type();
  const std::string suffix = FusedConvOpsHelper::GetOutputTypeSuffix(res);
  const std::string act = FusedConvOpsHelper::GetActivationKernelName(kind);
  // Each stage writes a temporary, the last one the result.
  const int stages = 1 + (args.with_add || args.with_batch_norm ? 1 : 0) + (act.empty() ? 0 : 1);
  int stage = 0;
  auto destination = [&]() -> corvane_helpers::tensor* {
    if (++stage == stages) return res;
    absl::optional<corvane_helpers::corvane_error> error;
    corvane_helpers::tensor* t = AddStagingTensor(crv, node_shape, type, &error);
    return FailOnGraphError(ctx, error) ? nullptr : t;
  };
  corvane_helpers::tensor* current = destination();
  if (current == nullptr) return;
  std::vector<internalTensor*> conv_inputs = {in->get_handle(), crv.TensorAt(1).get_handle()};
  if (args.with_bias) conv_inputs.push_back(crv.TensorAt(2).get_handle());
  // The convolution node rectifies itself when a ReLU directly follows it; the ReLU node after
  // it then changes nothing.
  const bool relu = act == "relu_fwd_" && !args.with_add && !args.with_batch_norm;
  if (FailOnGraphError(ctx, add_convolution(std::move(conv_inputs), current->get_handle(), relu))) {
    return;
  }
  if (args.with_add) {
    corvane_helpers::tensor* side = staging.In(ctx, crv.TensorAt(3), ctx->input(3).shape());
    if (side == nullptr) return;
    corvane_helpers::tensor* sum = destination();
    if (sum == nullptr) return;
    if (FailOnGraphError(ctx, graph.add_node({current->get_handle(), side->get_handle()},
                                             {sum->get_handle()}, nullptr, 0, "add_" + suffix,
                                             nullptr))) {
      return;
    }
    current = sum;
  }
  if (args.with_batch_norm) {
    corvane_helpers::tensor* normalized = destination();
    if (normalized == nullptr) return;
    ns_BatchNormKernel::ParamsV2 record{};
    record.threshold = 1.0e-7f;
    record.momentum = args.exponential_avg_factor;
    record.epsilon = args.epsilon;
    record.isTraining = false;
    const auto* stored = crv.StoreParams(record);
    // (x, offset, scale, mean, variance): the op's extra inputs are scale, offset, mean, variance.
    if (FailOnGraphError(
            ctx, graph.add_node({current->get_handle(), crv.TensorAt(3).get_handle(),
                                 crv.TensorAt(2).get_handle(), crv.TensorAt(4).get_handle(),
                                 crv.TensorAt(5).get_handle()},
                                {normalized->get_handle()}, stored, sizeof(*stored),
                                "batch_norm_inf_" + suffix, nullptr))) {
      return;
    }
    current = normalized;
  }
  if (!act.empty()) {
    corvane_helpers::tensor* out = destination();
    FusedConvOpsHelper::AddActivationNode(ctx, crv, graph, current, out, act, suffix, nullptr,
                                          tensorflow::DT_INVALID, args.leakyrelu_alpha);
    if (!ctx->status().ok()) return;
  }
  staging.Finish(ctx);
}

}  // namespace

FusedConv2DOp::FusedConv2DOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  KVU_CONSTRUCTION_REQUIRES_OK(c, InitConv2DParameters(c, &params_));
  KVU_CONSTRUCTION_REQUIRES_OK(
      c, InitializeFusedComputation(c, "Conv2D", Patterns(true), &fused_computation_,
                                    &fused_computation_args_));
}

void FusedConv2DOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  const bool nchw = params_.data_format == tensorflow::FORMAT_NCHW;
  OP_REQUIRES(ctx, nchw || params_.data_format == tensorflow::FORMAT_NHWC,
              tensorflow::errors::Unimplemented("Fused conv implementation only supports NHWC "
                                                "or NCHW tensor formats for now."));
  Conv2DDimensions dims{};
  tensorflow::Status s = ComputeConv2DDimension(params_, ctx->input(0), ctx->input(1), &dims);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  const tensorflow::TensorShape y_shape = tensorflow::ShapeFromFormat(
      params_.data_format, dims.batch, dims.out_rows, dims.out_cols, dims.out_depth);
  const unsigned groups =
      static_cast<unsigned>(dims.in_depth) / static_cast<unsigned>(dims.patch_depth);
  auto& crv = CrvContext();
  AddFusedChain(*this, ctx, graph, outputs, output_indices, y_shape, nchw, fused_computation_,
                fused_computation_args_,
                [&](std::vector<internalTensor*>&& inputs, internalTensor* y, bool relu) {
                  return corvane_helpers::graph_builder::conv2d_node_builder::add_to_graph(
                      dims, params_.padding, graph, std::move(inputs), {y}, crv, groups, relu);
                });
}

FusedConv3DOp::FusedConv3DOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
  InitConv3DParameters(c, params_);
  if (!c->status().ok()) return;
  KVU_CONSTRUCTION_REQUIRES_OK(
      c, InitializeFusedComputation(c, "Conv3D", Patterns(false), &fused_computation_,
                                    &fused_computation_args_));
}

void FusedConv3DOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  Conv3DDims dims{};
  tensorflow::Status s =
      ComputeConv3DDims(params_, ctx->input(0).shape(), ctx->input(1).shape(), dims);
  if (!s.ok()) return KVU_FAIL_OP_REQUIRES_OK(ctx, s);
  const tensorflow::TensorShape y_shape = Conv3DOutputShape(params_, dims);
  const unsigned groups = static_cast<unsigned>(dims.in_channels) /
                          static_cast<unsigned>(ctx->input(1).dim_size(3));
  auto& crv = CrvContext();
  AddFusedChain(*this, ctx, graph, outputs, output_indices, y_shape,
                params_.data_format == tensorflow::FORMAT_NCHW, fused_computation_,
                fused_computation_args_,
                [&](std::vector<internalTensor*>&& inputs, internalTensor* y, bool relu) {
                  return corvane_helpers::graph_builder::conv3d_node_builder::add_to_graph(
                      dims, graph, std::move(inputs), {y}, crv, groups, relu);
                });
}

}  // namespace tensorflow_kvu

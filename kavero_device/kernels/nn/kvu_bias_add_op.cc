/*
 * Builds the graph nodes that add a bias along the channel dimension and that reduce a gradient
 * back to one value per channel. Both builders check the host shapes first, then obtain the output
 * tensor, and only then add nodes. The channel position comes from the data format and the rank,
 * so one body serves both layouts. The gradient builder has a folded form for static builds and an
 * unfolded one for the other passes. Errors are left on the op context, and the builder returns at
 * once.
 */
#include "kavero_device/kernels/nn/kvu_bias_add_op.h"

#include <string>

#include "corvane/node_params.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/graph_builder/conv2d_helpers.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/nn/pooling_op_base.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using tensorflow::errors::InvalidArgument;

// The channel dimension of a value of `rank` dimensions.
int ChannelDim(tensorflow::TensorFormat format, int rank) {
  // For rank 5 this gives 1 for NCHW and 4 for any other format. At rank 2 both give 1, so the two
  // layouts coincide.
  return format == tensorflow::FORMAT_NCHW ? 1 : rank - 1;
}

// Fails ctx with a graph error whose status is not success; true when it did.
bool Failed(tensorflow::OpKernelContext* ctx, const corvane_helpers::corvane_error& error) {
  return FailOnGraphError(ctx, error);
}

}  // namespace

void ReadBiasDataFormat(tensorflow::OpKernelConstruction* c, tensorflow::TensorFormat* format) {
  std::string text;
  // A missing attribute is no error: *format keeps the value the caller put there.
  if (!c->GetAttr("data_format", &text).ok()) return;
  OP_REQUIRES(c, tensorflow::FormatFromString(text, format),
              InvalidArgument("Invalid data format"));
}

// Adds one broadcasting node for x + bias. The rank checks come before the size check because
// dim_size(channel) needs x to have that dimension: with at least two dimensions, index 1 exists
// for NCHW.
void AddBiasAddNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                     const std::vector<int>& output_indices, tensorflow::TensorFormat format) {
  const tensorflow::Tensor& x = ctx->input(0);
  const tensorflow::Tensor& bias = ctx->input(1);
  OP_REQUIRES(ctx, x.dims() >= 2,
              InvalidArgument("Input tensor must be at least 2D: ", x.shape().DebugString()));
  OP_REQUIRES(ctx, bias.dims() == 1,
              InvalidArgument("Biases must be 1D: ", bias.shape().DebugString()));
  const int channel = ChannelDim(format, x.dims());
  OP_REQUIRES(ctx, bias.dim_size(0) == x.dim_size(channel),
              InvalidArgument("Must provide as many biases as the last dimension of the "
                              "input tensor: ",
                              bias.shape().DebugString(), " vs. ", x.shape().DebugString()));
  SingleOutput out;
  // A false return means there is no node to add, so the builder stops without touching the
  // outputs again.
  if (!BeginSingleOutput(kernel, ctx, outputs, output_indices, x.shape(), {0}, &out)) return;
  auto& crv = kernel.CrvContext();
  corvane_helpers::tensor* b = &crv.TensorAt(1);
  // Broadcasting lines shapes up from the innermost dimension, so a plain [C] fits only when the
  // channel is last. For NCHW x of [2, 8, 5, 5] the bias [8] becomes [8, 1, 1]. NCHW data of rank
  // 2 skips this, as its channel is already last.
  if (channel != x.dims() - 1) {
    // [C] against NCHW...: the bias as [C, 1, ..., 1] broadcasts over the inner dimensions.
    tensorflow::TensorShape column({bias.dim_size(0)});
    for (int i = channel + 1; i < x.dims(); ++i) column.AddDim(1);
    if (Failed(ctx, gb::reshape_input(crv, b, column))) return;
  }
  auto name = NodeName(ctx, "add_", out.target->data_type());
  if (!name) return;
  // b may by now be the reshaped view, so its handle is taken from the pointer and not from the
  // context again.
  if (FailOnGraphError(ctx,
                       graph.add_node({crv.TensorAt(0).get_handle(), b->get_handle()},
                                      {out.target->get_handle()}, nullptr, 0, *name, nullptr))) {
    return;
  }
  // The node writes out.target, so the output is completed only once that node is in the graph.
  FinishSingleOutput(out, outputs);
}

// Chooses among four outcomes: no channels, an empty gradient, a chain of reductions for a range
// build, or at most two reductions over a folded view. The output is [C] in each of them.
void AddBiasAddGradNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                         const std::vector<int>& output_indices, tensorflow::TensorFormat format) {
  const tensorflow::Tensor& dy = ctx->input(0);
  OP_REQUIRES(ctx, dy.dims() >= 2,
              InvalidArgument("Input tensor must be at least 2D: ", dy.shape().DebugString()));
  const int channel = ChannelDim(format, dy.dims());
  const int64_t channels = dy.dim_size(channel);
  const tensorflow::TensorShape db_shape({channels});
  // With no channels the result itself has no elements, so it is set without any node.
  if (channels == 0) {
    OP_REQUIRES_OK(ctx, kernel.SetEmptyOutputFromInputs(ctx, outputs, db_shape, {}));
    return;
  }
  corvane_helpers::tensor* db = AllocateSingleOutput(kernel, ctx, output_indices, db_shape);
  if (db == nullptr) return;
  outputs.clear();
  outputs.push_back(*db);
  auto& crv = kernel.CrvContext();
  // Here the result has elements although the gradient has none, and a sum over nothing is zero:
  // an NHWC gradient of [0, 5, 3] gives three zeros.
  if (dy.NumElements() == 0) {
    FailOnGraphError(ctx, AddZeroFillNode(crv, *db));
    return;
  }
  auto name = NodeName(ctx, "reduce_sum_fwd_", crv.TensorAt(0).data_type());
  if (!name) return;
  if (crv.get_compilation_pass() != gb::CompilationPass::static_pass) {
    // A range recipe takes each tensor's size from a linear rule of the range's two builds: a
    // fold of some changing sizes into one has none, and the fold's nodes depend on which
    // sizes are 1. The sum runs over each dimension but the channel in turn, innermost first,
    // each node keeping its input's other sizes; then the [C] view.
    corvane_helpers::tensor* current = &crv.TensorAt(0);
    tensorflow::TensorShape work = dy.shape();
    // For an NCHW gradient of [2, 3, 4, 5] the steps are [2, 3, 4, 1], [2, 3, 1, 1] and [1, 3, 1,
    // 1], and the reshape then gives [3]. Dimensions of size 1 are reduced too, so the number of
    // nodes depends on the rank alone.
    for (int d = dy.dims() - 1; d >= 0; --d) {
      if (d == channel) continue;
      work.set_dim(d, 1);
      absl::optional<corvane_helpers::corvane_error> error;
      corvane_helpers::tensor* next = AddStagingTensor(crv, work, current->data_type(), &error);
      if (FailOnGraphError(ctx, error)) return;
      // The runtime counts dimensions from the innermost: at rank 4, d = 3 is axis 0 and d = 0 is
      // axis 3.
      const auto* axis = crv.StoreParams(ns_Reduction::Params{dy.dims() - 1 - d});
      if (FailOnGraphError(ctx, graph.add_node({current->get_handle()}, {next->get_handle()},
                                               axis, sizeof(*axis), *name, nullptr))) {
        return;
      }
      current = next;
    }
    FailOnGraphError(ctx, gb::add_reshape_node(crv, *current, *db));
    return;
  }
  // Folded views: [outer, C, inner]; runtime order (inner, C, outer).
  int64_t outer = 1, inner = 1;
  // An NCHW gradient of [2, 3, 4, 5] gives outer = 2 and inner = 4 * 5 = 20; the same sizes as
  // NHWC give outer = 24 and inner = 1.
  for (int i = 0; i < channel; ++i) outer *= dy.dim_size(i);
  for (int i = channel + 1; i < dy.dims(); ++i) inner *= dy.dim_size(i);
  corvane_helpers::tensor* in = &crv.TensorAt(0);
  if (Failed(ctx, gb::reshape_input(crv, in, tensorflow::TensorShape({outer, channels, inner})))) {
    return;
  }
  corvane_helpers::tensor* sum = db;
  // The reductions keep a size of 1 where they sum, so the last node writes a [1, C, 1] view of
  // the [C] output.
  if (Failed(ctx, gb::reshape_output(crv, sum, *db, tensorflow::TensorShape({1, channels, 1})))) {
    return;
  }
  // Sum over `inner` (runtime dimension 0), then over `outer` (runtime dimension 2); a
  // dimension of one element needs no node.
  corvane_helpers::tensor* partial = in;
  if (inner > 1) {
    partial = sum;
    // Only when a second reduction follows does the first one need a staging tensor; with outer =
    // 1 it writes the final view directly.
    if (outer > 1) {
      absl::optional<corvane_helpers::corvane_error> error;
      partial = AddStagingTensor(crv, tensorflow::TensorShape({outer, channels, 1}),
                                 in->data_type(), &error);
      if (FailOnGraphError(ctx, error)) return;
    }
    const auto* axis = crv.StoreParams(ns_Reduction::Params{0});
    if (FailOnGraphError(ctx, graph.add_node({in->get_handle()}, {partial->get_handle()}, axis,
                                             sizeof(*axis), *name, nullptr))) {
      return;
    }
  }
  // The second test covers outer = inner = 1, for example a gradient of [1, C]: the first
  // reduction was skipped, and without this node nothing would write the output. With inner > 1
  // and outer = 1 the result is already in place.
  if (outer > 1 || inner == 1) {
    const auto* axis = crv.StoreParams(ns_Reduction::Params{2});
    FailOnGraphError(ctx, graph.add_node({partial->get_handle()}, {sum->get_handle()}, axis,
                                         sizeof(*axis), *name, nullptr));
  }
}

}  // namespace tensorflow_kvu

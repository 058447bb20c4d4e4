/*
 * Builds the graph node for instance normalization and the one for its gradient. Both build
 * methods check the call's shapes first, then create the output tensors, fold 5D data to 4D, store
 * a parameter record and add one node. The outputs list is filled last, so a build that fails
 * earlier leaves it as it was. Every error is set on the context by the helper that finds it, so
 * after a false or null result the caller just returns. The forward op's second and third outputs
 * have the [N, C] shape that the gradient op demands of its mean and istd inputs.
 */
#include "kavero_device/kernels/nn/kvu_kavero_instance_norm_ops.h"

#include <algorithm>
#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;

constexpr float kMomentum = 0.9f;  // carried in the record, not an attribute

// Stops at the first attribute that cannot be read, so the construction reports that status and
// not a later one.
void ReadAttributes(tensorflow::OpKernelConstruction* c, float* epsilon, int32_t* axis) {
  tensorflow::Status s = c->GetAttr("epsilon", epsilon);
  if (s.ok()) s = c->GetAttr("axis", axis);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(c, s);
}

// InvalidArgument "<what> must be a <rank>D tensor, but got shape: ..." unless `t` has a rank
// in [low, high].
bool RequireRank(tensorflow::OpKernelContext* ctx, const char* what, const TensorShape& t,
                 int low, int high, const char* ranks) {
  // Both bounds are inclusive. The text in `ranks` is used only for the message and must be kept
  // in step with `low` and `high` by hand.
  if (t.dims() >= low && t.dims() <= high) return true;
  ctx->CtxFailure(tensorflow::errors::InvalidArgument(what, " must be a ", ranks,
                                                      " tensor, but got shape: ", t.DebugString()));
  return false;
}

// Accepts -1 or the rank itself: for a 4D input the values -1 and 4 pass and any other is refused.
// The build methods rely on this when they take the last dimension as the channel count.
bool RequireChannelsLast(tensorflow::OpKernelContext* ctx, const char* op, int32_t axis,
                         int rank) {
  if (axis == -1 || axis == rank) return true;
  ctx->CtxFailure(tensorflow::errors::InvalidArgument(
      op, " supports only NHWC and NDHWC format, but channel dimmension was given at axis: ",
      axis));
  return false;
}

// Allocates output `i` and creates its runtime tensor in `crv`. A null result means the failure is
// already set on `ctx`, so callers add no error of their own. The caller does not free the
// pointer.
tensor* MakeOutput(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                   const std::vector<int>& indices, int i, const TensorShape& shape) {
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, indices, i, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  auto made = CreateTensorFromTf(crv, *out, i, IsRequestedOutput(indices, i));
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

// Needs a rank 5 shape. [2, 3, 4, 5, 6] becomes [2, 12, 5, 6]. Merging two neighbouring spatial
// dimensions keeps the element order and the set of elements that belongs to each (sample,
// channel) pair, so the statistics do not change.
TensorShape Folded(const TensorShape& s) {
  return TensorShape({s.dim_size(0), s.dim_size(1) * s.dim_size(2), s.dim_size(3),
                      s.dim_size(4)});
}

// Returns true on an error, the reverse of the Require helpers above, so that calls can be chained
// with || and stop at the first failure.
bool Fail(tensorflow::OpKernelContext* ctx, const corvane_helpers::corvane_error& e) {
  if (e.status != 0) ctx->CtxFailure(GraphErrorStatus(e));
  return e.status != 0;
}

}  // namespace

KaveroInstanceNormOp::KaveroInstanceNormOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  // The axis is only stored here, because the input's rank, which it is checked against, is known
  // only at each build.
  ReadAttributes(construction, &epsilon_, &axis_);
}

void KaveroInstanceNormOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                 corvane_helpers::graph& graph,
                                                 KvuTensorRefs& outputs,
                                                 const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape& x_shape = ctx->input(0).shape();
  // The chain stops at the first failed check, so one error is set. The rank of x is tested first,
  // which makes the last-dimension lookup below valid.
  if (!RequireRank(ctx, "input", x_shape, 4, 5, "4D or 5D") ||
      !RequireChannelsLast(ctx, "KaveroInstanceNorm", axis_, x_shape.dims()) ||
      !RequireRank(ctx, "beta", ctx->input(1).shape(), 1, 1, "1D") ||
      !RequireRank(ctx, "gamma", ctx->input(2).shape(), 1, 1, "1D")) {
    return;
  }
  const int64_t channels = x_shape.dim_size(x_shape.dims() - 1);
  // The node reads one beta and one gamma value per channel.
  OP_REQUIRES(ctx,
              ctx->input(1).NumElements() == channels && ctx->input(2).NumElements() == channels,
              tensorflow::errors::InvalidArgument(
                  "beta and gamma must hold one value per channel (", channels, "), got ",
                  ctx->input(1).shape().DebugString(), " and ",
                  ctx->input(2).shape().DebugString()));
  // One value per sample and channel: x [2, 8, 8, 16] gives [2, 16]. Beta is 1D and was just
  // checked to hold `channels` elements, so its dimension 0 is the channel count.
  const TensorShape stats({x_shape.dim_size(0), ctx->input(1).dim_size(0)});
  if (x_shape.num_elements() == 0) {
    // No element to normalize: nothing for a node to read.
    outputs.clear();
    tensorflow::Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, x_shape, {}, 0);
    // The loop ends at the first failing status, which is then reported once below.
    for (int i = 1; i <= 2 && s.ok(); ++i) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, stats, {}, i);
    }
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensor* y = MakeOutput(ctx, crv, output_indices, 0, x_shape);
  if (y == nullptr) return;
  tensor* mean = MakeOutput(ctx, crv, output_indices, 1, stats);
  if (mean == nullptr) return;
  tensor* istd = MakeOutput(ctx, crv, output_indices, 2, stats);
  if (istd == nullptr) return;
  tensor* x = &crv.TensorAt(0);
  tensor* beta = &crv.TensorAt(1);
  tensor* gamma = &crv.TensorAt(2);
  // The node name ends in a suffix for y's data type; a type without one fails the build before
  // any node is added.
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  // node_y is what the node writes and y is what the op returns. They are the same tensor for 4D
  // input and differ once the reshape below replaces node_y.
  tensor* node_y = y;
  if (x_shape.dims() == 5) {
    // Only x and y are folded. Mean and istd are [N, C] and hold no spatial dimension, so they fit
    // the folded node as they are.
    const TensorShape folded = Folded(x_shape);
    if (Fail(ctx, gb::reshape_input(crv, x, folded)) ||
        Fail(ctx, gb::reshape_output(crv, node_y, *y, folded))) {
      return;
    }
  }
  // add_node takes the record by pointer and size, so it is placed in the graph context instead of
  // a local variable.
  const auto* record = crv.StoreParams(ns_InstanceNormTrainingKernel::Params{kMomentum, epsilon_});
  if (FailOnGraphError(
          ctx, graph.add_node({x->get_handle(), beta->get_handle(), gamma->get_handle()},
                              {node_y->get_handle(), mean->get_handle(), istd->get_handle()},
                              record, sizeof(*record), "instance_norm_fwd_" + *suffix, nullptr))) {
    return;
  }
  outputs.clear();
  // y goes out here, not node_y, so a 5D input yields a 5D output.
  outputs.push_back(*y);
  outputs.push_back(*mean);
  outputs.push_back(*istd);
}

KaveroInstanceNormGradOp::KaveroInstanceNormGradOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  ReadAttributes(construction, &epsilon_, &axis_);
}

// Beta is not among the inputs, since an added offset does not enter its own gradient; the
// gradient for beta takes its shape from gamma.
void KaveroInstanceNormGradOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                     corvane_helpers::graph& graph,
                                                     KvuTensorRefs& outputs,
                                                     const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape& x_shape = ctx->input(0).shape();
  if (!RequireRank(ctx, "input", x_shape, 4, 5, "4D or 5D") ||
      !RequireRank(ctx, "grad_in", ctx->input(1).shape(), 4, 5, "4D or 5D") ||
      !RequireChannelsLast(ctx, "KaveroInstanceNormGrad", axis_, x_shape.dims()) ||
      !RequireRank(ctx, "mean", ctx->input(2).shape(), 2, 2, "2D") ||
      !RequireRank(ctx, "istd", ctx->input(3).shape(), 2, 2, "2D") ||
      !RequireRank(ctx, "gamma", ctx->input(4).shape(), 1, 1, "1D")) {
    return;
  }
  const int64_t channels = x_shape.dim_size(x_shape.dims() - 1);
  const TensorShape stats({x_shape.dim_size(0), channels});
  // Full shape equality, not just rank, is needed because one node reads all of these tensors
  // together. For x [2, 8, 8, 16], mean and istd must be [2, 16] and gamma must hold 16 elements.
  OP_REQUIRES(ctx,
              ctx->input(1).shape() == x_shape && ctx->input(2).shape() == stats &&
                  ctx->input(3).shape() == stats && ctx->input(4).NumElements() == channels,
              tensorflow::errors::InvalidArgument(
                  "grad_in must have the input's shape ", x_shape.DebugString(),
                  ", mean and istd the shape ", stats.DebugString(), " and gamma ", channels,
                  " elements"));
  const TensorShape& gamma_shape = ctx->input(4).shape();
  // The forward op answers an empty input with early outputs, but here the parameter gradients may
  // still have elements: x [0, 8, 8, 16] would ask for 16 values each for beta and gamma. The call
  // is refused instead.
  OP_REQUIRES(ctx, x_shape.num_elements() > 0,
              tensorflow::errors::Unimplemented("instance norm gradient of an empty input"));
  tensor* grad_out = MakeOutput(ctx, crv, output_indices, 0, x_shape);
  if (grad_out == nullptr) return;
  tensor* grad_beta = MakeOutput(ctx, crv, output_indices, 1, gamma_shape);
  if (grad_beta == nullptr) return;
  tensor* grad_gamma = MakeOutput(ctx, crv, output_indices, 2, gamma_shape);
  if (grad_gamma == nullptr) return;
  tensor* x = &crv.TensorAt(0);
  tensor* grad_in = &crv.TensorAt(1);
  tensor* mean = &crv.TensorAt(2);
  tensor* istd = &crv.TensorAt(3);
  tensor* gamma = &crv.TensorAt(4);
  auto suffix = corvane_helpers::graph::name_suffix_from_type(grad_out->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  tensor* node_out = grad_out;
  if (x_shape.dims() == 5) {
    const TensorShape folded = Folded(x_shape);
    // x and grad_in must be folded alike, because their elements correspond one to one; grad_out
    // is folded through node_out so that the returned tensor keeps x's shape.
    if (Fail(ctx, gb::reshape_input(crv, x, folded)) ||
        Fail(ctx, gb::reshape_input(crv, grad_in, folded)) ||
        Fail(ctx, gb::reshape_output(crv, node_out, *grad_out, folded))) {
      return;
    }
  }
  const auto* record = crv.StoreParams(ns_InstanceNormTrainingKernel::Params{kMomentum, epsilon_});
  if (FailOnGraphError(
          ctx, graph.add_node({x->get_handle(), grad_in->get_handle(), mean->get_handle(),
                               istd->get_handle(), gamma->get_handle()},
                              {node_out->get_handle(), grad_beta->get_handle(),
                               grad_gamma->get_handle()},
                              record, sizeof(*record), "instance_norm_bwd_" + *suffix, nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*grad_out);
  outputs.push_back(*grad_beta);
  outputs.push_back(*grad_gamma);
}

}  // namespace tensorflow_kvu

/*
 * Builds the nodes for layer normalization and its gradient, each in two variants that share one
 * build method in a base class. A variant supplies the axis where normalization starts, either
 * from the "axes" attribute or by matching a parameter's element count against x's trailing sizes.
 * The base class turns that axis into rows (what is normalized separately) and cols (what is
 * normalized together), checks the other inputs against them and reshapes the tensors to a common
 * node layout. The op's own outputs keep their own shapes and are listed only after the node was
 * added. Axis errors travel through the context's status, which has to be tested before the axis
 * is used.
 */
#include "kavero_device/kernels/nn/kvu_kavero_layer_norm_ops.h"

#include <algorithm>
#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/stringprintf.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;

// "epsilon" as a one-element float or bfloat16 tensor.
bool ReadEpsilonTensor(tensorflow::OpKernelConstruction* c, float* epsilon) {
  tensorflow::Tensor t;
  tensorflow::Status s = c->GetAttr("epsilon", &t);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(c, s);
    return false;
  }
  // The type is tested before flat() is called, because Tensor::flat aborts the process when asked
  // for a type other than the tensor's own. The count test makes element 0 exist; the rank is
  // free, so a scalar and a [1] tensor both pass.
  const bool typed = t.dtype() == tensorflow::DT_FLOAT || t.dtype() == tensorflow::DT_BFLOAT16;
  if (!typed || t.NumElements() != 1) {
    c->CtxFailure(tensorflow::errors::InvalidArgument(
        "epsilon must be one float or bfloat16 value, got ",
        tensorflow::DataTypeString(t.dtype()), " ", t.shape().DebugString()));
    return false;
  }
  *epsilon = t.dtype() == tensorflow::DT_FLOAT
                 ? t.flat<float>()(0)
                 : static_cast<float>(t.flat<Eigen::bfloat16>()(0));
  return true;
}

// The first element of "axes", an int32 tensor of at least one element.
bool ReadFirstAxis(tensorflow::OpKernelConstruction* c, int64_t* axis) {
  tensorflow::Tensor t;
  tensorflow::Status s = c->GetAttr("axes", &t);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(c, s);
    return false;
  }
  if (t.dtype() != tensorflow::DT_INT32 || t.NumElements() < 1) {
    c->CtxFailure(tensorflow::errors::InvalidArgument(
        "axes must hold at least one int32 value, got ", tensorflow::DataTypeString(t.dtype()),
        " ", t.shape().DebugString()));
    return false;
  }
  const auto flat = t.flat<int32_t>();
  // Entries after the first are logged but do not affect the result: axes {2, 3} yields 2, and
  // everything from dimension 2 on is normalized.
  for (int64_t i = 0; i < flat.size(); ++i) {
    VLOG(10) << " KaveroLayerNorm: axes[" << i << "] = " << flat(i);
  }
  *axis = flat(0);
  return true;
}

// The first axis of `x` from which the trailing sizes multiply to `count`; the rank when none.
// The products are taken from the back: an empty batch or sequence ahead of the normalized axes
// leaves their count whole (dividing the total, 0, by the leading sizes found no axis).
int64_t AxisOfTrailingCount(const TensorShape& x, int64_t count) {
  if (x.dims() == 0) return 0;
  // Without a match the rank is returned, which gives cols = 1 in NodeShapesOf. A count other than
  // 1 is then refused by the size checks of the build methods, while a count of 1 makes each
  // element its own row.
  int64_t first = x.dims();
  int64_t trailing = 1;
  for (int i = x.dims() - 1; i >= 0; --i) {
    trailing *= x.dim_size(i);
    // The scan goes on after a match, so the frontmost matching axis wins. For x [2, 1, 8] and
    // count 8 the products from the back are 8, 8 and 16, so the result moves from 2 to 1.
    if (trailing == count) first = i;
  }
  return first;
}

// The node layout: x's dimensions before `norm_axis`, then the product of the rest ("data") or
// 1 ("stats"); padded with leading 1s to rank 4.
struct NodeShapes {
  // The two shapes have equal rank and differ only in the last dimension, which is cols in data
  // and 1 in stats.
  TensorShape data, stats;
  // rows is the product of the sizes before the axis and cols of those from it on, so rows * cols
  // is x's element count. A side without dimensions stays 1.
  int64_t rows = 1, cols = 1;
};

// x [2, 5, 8] with norm_axis 2 gives data [1, 2, 5, 8], stats [1, 2, 5, 1], rows 10 and cols 8.
// With norm_axis 1 it gives data [1, 1, 2, 40], stats [1, 1, 2, 1], rows 2 and cols 40.
NodeShapes NodeShapesOf(const TensorShape& x, int64_t norm_axis) {
  NodeShapes s;
  for (int i = 0; i < x.dims(); ++i) {
    if (i < norm_axis) {
      s.data.AddDim(x.dim_size(i));
      s.stats.AddDim(x.dim_size(i));
      s.rows *= x.dim_size(i);
    } else {
      s.cols *= x.dim_size(i);
    }
  }
  // Appended even when norm_axis equals the rank: x [2, 3] with norm_axis 2 becomes data [1, 2, 3,
  // 1].
  s.data.AddDim(s.cols);
  s.stats.AddDim(1);
  // Leading rather than inner padding: with norm_axis 0 the whole tensor stays one row.
  while (s.data.dims() < 4) {
    // Both shapes grow together, so testing the rank of data alone is enough. A layout that
    // already has four or more dimensions is not padded.
    s.data.InsertDim(0, 1);
    s.stats.InsertDim(0, 1);
  }
  return s;
}

// Allocates output `i` of `shape` and creates its runtime tensor; null (ctx failed) on error.
tensor* MakeOutput(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv,
                   const std::vector<int>& indices, int i, const TensorShape& shape) {
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, indices, i, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  // Output 0 is created by a call that hands back an error and not the tensor, so the tensor is
  // fetched as the context's last one. No other tensor may be created in `crv` between the two
  // steps.
  if (i == 0) {
    if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, IsRequestedOutput(indices, 0)))) {
      return nullptr;
    }
    return &crv.LastTensor();
  }
  auto made = CreateTensorFromTf(crv, *out, i, IsRequestedOutput(indices, i));
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

// `t` is a reference to the caller's pointer so that the reshaped tensor can take its place;
// handles for the node must be read after this call. Returns true on success, unlike
// FailOnGraphError.
bool ReshapeIn(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv, tensor*& t,
               const TensorShape& shape) {
  auto e = gb::reshape_input(crv, t, shape);
  if (e.status != 0) ctx->CtxFailure(GraphErrorStatus(e));
  return e.status == 0;
}

// `node_out` becomes the tensor the node writes, while `t` stays the op's output in its own shape.
// Callers start with node_out pointing at `t`, so it is valid even when no reshape is made.
bool ReshapeOut(tensorflow::OpKernelContext* ctx, gb::graph_build_context& crv, tensor*& node_out,
                tensor& t, const TensorShape& shape) {
  auto e = gb::reshape_output(crv, node_out, t, shape);
  if (e.status != 0) ctx->CtxFailure(GraphErrorStatus(e));
  return e.status == 0;
}

}  // namespace

// ---- forward ----------------------------------------------------------------------------------

KaveroLayerNormOpBase::KaveroLayerNormOpBase(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  tensorflow::Status s = construction->GetAttr("T", &type_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(construction, s);
}

KaveroLayerNormOp::KaveroLayerNormOp(tensorflow::OpKernelConstruction* construction)
    : KaveroLayerNormOpBase(construction) {
  // Returning here keeps a bad epsilon from being followed by a second error about the axes.
  if (!ReadEpsilonTensor(construction, &epsilon_)) return;
  ReadFirstAxis(construction, &axis_);
}

// A negative axis counts from the back: for rank 4, -1 becomes 3 and -4 becomes 0, while -5 fails.
// The -1 returned on failure is not an axis; the caller recognises the case by the context's
// status.
int64_t KaveroLayerNormOp::GetNormAxis(tensorflow::OpKernelContext* ctx) {
  const int rank = ctx->input(0).dims();
  if (axis_ < -rank) {
    ctx->CtxFailure(tensorflow::errors::InvalidArgument(
        "axes[0] = ", axis_, " is out of range for an input of rank ", rank));
    return -1;
  }
  return axis_ < 0 ? axis_ + rank : axis_;
}

// Keeps x's rank and sets the normalized dimensions to 1: x [2, 5, 8] with axis 2 gives [2, 5, 1].
// The element count equals that of the node's stats shape, which the later reshape needs.
TensorShape KaveroLayerNormOp::GetStatsShape(tensorflow::OpKernelContext* ctx,
                                             int64_t norm_axis) {
  TensorShape s = ctx->input(0).shape();
  for (int i = static_cast<int>(norm_axis); i < s.dims(); ++i) s.set_dim(i, 1);
  return s;
}

KaveroLayerNormOpV2::KaveroLayerNormOpV2(tensorflow::OpKernelConstruction* construction)
    : KaveroLayerNormOpBase(construction) {
  // Here epsilon is a plain float attribute, not a tensor, and no axis is read, because the axis
  // follows from the size of beta at each build.
  tensorflow::Status s = construction->GetAttr("epsilon", &epsilon_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(construction, s);
}

int64_t KaveroLayerNormOpV2::GetNormAxis(tensorflow::OpKernelContext* ctx) {
  // For x [2, 5, 8], 8 beta elements give axis 2 and 40 give axis 1. With 7 nothing matches, so
  // the result is 3 and the beta check in the build method fails.
  return AxisOfTrailingCount(ctx->input(0).shape(), ctx->input(1).NumElements());
}

// One flat dimension with a value per row: x [2, 5, 8] with axis 2 gives [10], and axis 0 gives
// [1]. The loop stays within x because the axis found is at most the rank.
TensorShape KaveroLayerNormOpV2::GetStatsShape(tensorflow::OpKernelContext* ctx,
                                               int64_t norm_axis) {
  int64_t p = 1;
  for (int i = 0; i < norm_axis; ++i) p *= ctx->input(0).dim_size(i);
  return TensorShape({p});
}

void KaveroLayerNormOpBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                  corvane_helpers::graph& graph,
                                                  KvuTensorRefs& outputs,
                                                  const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const TensorShape& x_shape = ctx->input(0).shape();
  const int64_t norm_axis = GetNormAxis(ctx);
  // Must come before the axis is used: the -1 of a failed lookup would otherwise reach set_dim in
  // GetStatsShape as a dimension index.
  if (!ctx->status().ok()) return;
  const TensorShape stats_shape = GetStatsShape(ctx, norm_axis);
  const NodeShapes node = NodeShapesOf(x_shape, norm_axis);
  // The node reads one beta and one gamma value per normalized element.
  for (int i = 1; i <= 2; ++i) {
    OP_REQUIRES(ctx, ctx->input(i).NumElements() == node.cols,
                tensorflow::errors::InvalidArgument(
                    i == 1 ? "beta" : "gamma", " has ", ctx->input(i).NumElements(),
                    " elements but the normalized axes of x ", x_shape.DebugString(), " hold ",
                    node.cols));
  }
  // Handled after the size checks, so a wrong beta or gamma is reported for an empty x too, and
  // before any output tensor or node is created.
  if (x_shape.num_elements() == 0) {
    outputs.clear();
    tensorflow::Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, x_shape, {0, 1, 2}, 0);
    for (int i = 1; i <= 2 && s.ok(); ++i) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, stats_shape, {0, 1, 2}, i);
    }
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensor* beta = &crv.TensorAt(1);
  tensor* gamma = &crv.TensorAt(2);
  if (ctx->input(1).dims() > 1) {
    // The flat shape is made from beta's count but fits gamma as well, since the checks above made
    // both counts equal to cols.
    const TensorShape flat({ctx->input(1).NumElements()});
    if (!ReshapeIn(ctx, crv, beta, flat) || !ReshapeIn(ctx, crv, gamma, flat)) return;
  }
  tensor* y = MakeOutput(ctx, crv, output_indices, 0, x_shape);
  if (y == nullptr) return;
  tensor* mean = MakeOutput(ctx, crv, output_indices, 1, stats_shape);
  if (mean == nullptr) return;
  tensor* istd = MakeOutput(ctx, crv, output_indices, 2, stats_shape);
  if (istd == nullptr) return;
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  tensor* x = &crv.TensorAt(0);
  // The node_ pointers may be replaced by the reshapes below; y, mean and istd keep pointing at
  // the tensors the op returns.
  tensor *node_y = y, *node_mean = mean, *node_istd = istd;
  // Both variants meet here: stats of shape [2, 5, 1] or [10] are written by the node as [1, 2, 5,
  // 1].
  if (!ReshapeIn(ctx, crv, x, node.data) || !ReshapeOut(ctx, crv, node_y, *y, node.data) ||
      !ReshapeOut(ctx, crv, node_mean, *mean, node.stats) ||
      !ReshapeOut(ctx, crv, node_istd, *istd, node.stats)) {
    return;
  }
  const auto* record = crv.StoreParams(ns_LayerNormKernel::Params{1, epsilon_});
  if (FailOnGraphError(ctx, graph.add_node({x->get_handle(), beta->get_handle(),
                                            gamma->get_handle()},
                                           {node_y->get_handle(), node_mean->get_handle(),
                                            node_istd->get_handle()},
                                           record, sizeof(*record), "layer_norm_fwd_" + *suffix,
                                           nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
  outputs.push_back(*mean);
  outputs.push_back(*istd);
}

// ---- backward ---------------------------------------------------------------------------------

KaveroLayerNormGradOpBase::KaveroLayerNormGradOpBase(
    tensorflow::OpKernelConstruction* construction, bool v2)
    : KaveroKernel(construction), v2_(v2) {}

// Passing false keeps grad_out in the shape of grad_in; the other variant passes true and gets a
// rank 4 shape instead.
KaveroLayerNormGradOp::KaveroLayerNormGradOp(tensorflow::OpKernelConstruction* construction)
    : KaveroLayerNormGradOpBase(construction, false) {
  if (!ReadEpsilonTensor(construction, &epsilon_)) return;
  ReadFirstAxis(construction, &axis_);
}

// The axis implied by the parameters is the rank of x less that of gamma, for example 3 - 1 = 2.
// The attribute is compared as given, without adding the rank, so it has to be counted from the
// front to match.
int64_t KaveroLayerNormGradOp::GetNormAxis(tensorflow::OpKernelContext* ctx) {
  const int64_t params_axis = ctx->input(0).dims() - ctx->input(4).dims();
  if (axis_ != params_axis) {
    // Both values are int64_t, so the casts are needed to match the %d conversions.
    ctx->CtxFailure(tensorflow::errors::Internal(tensorflow::strings::Printf(
        "Unsupported case, normalization axis (%d) is different from parameters axis (%d).",
        static_cast<int>(axis_), static_cast<int>(params_axis))));
    return -1;
  }
  return axis_;
}

KaveroLayerNormGradOpV2::KaveroLayerNormGradOpV2(tensorflow::OpKernelConstruction* construction)
    : KaveroLayerNormGradOpBase(construction, true) {
  tensorflow::Status s = construction->GetAttr("epsilon", &epsilon_);
  if (!s.ok()) KVU_FAIL_CONSTRUCTION(construction, s);
}

int64_t KaveroLayerNormGradOpV2::GetNormAxis(tensorflow::OpKernelContext* ctx) {
  // Counts gamma, input 4, where the forward op counts beta. The forward build requires both to
  // hold cols elements, so the same x and parameters lead to the same axis.
  return AxisOfTrailingCount(ctx->input(0).shape(), ctx->input(4).NumElements());
}

void KaveroLayerNormGradOpBase::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                      corvane_helpers::graph& graph,
                                                      KvuTensorRefs& outputs,
                                                      const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  // Has to precede GetNormAxis, which already reads input 4.
  OP_REQUIRES(ctx, ctx->num_inputs() == 5,
              tensorflow::errors::Internal("Tensor count mismatch. Expected 5 input."));
  const TensorShape& x_shape = ctx->input(0).shape();
  const int64_t norm_axis = GetNormAxis(ctx);
  if (!ctx->status().ok()) return;
  const NodeShapes node = NodeShapesOf(x_shape, norm_axis);
  OP_REQUIRES(ctx, ctx->input(1).shape() == x_shape,
              tensorflow::errors::InvalidArgument("grad_in ", ctx->input(1).shape().DebugString(),
                                                  " differs from x ", x_shape.DebugString()));
  for (int i = 2; i <= 4; ++i) {
    // Mean and istd hold one value per row and gamma one per column: 10, 10 and 8 for x [2, 5, 8]
    // with axis 2. Only counts are compared, so the stats shapes of both forward variants are
    // accepted.
    const int64_t want = i == 4 ? node.cols : node.rows;
    OP_REQUIRES(ctx, ctx->input(i).NumElements() == want,
                tensorflow::errors::InvalidArgument(
                    i == 2 ? "mean" : i == 3 ? "istd" : "gamma", " has ",
                    ctx->input(i).NumElements(), " elements, expected ", want, " for x ",
                    x_shape.DebugString()));
  }
  // With v2_ set the result does not have x's shape: x [2, 5, 8] with axis 2 returns [1, 10, 8,
  // 1].
  const TensorShape grad_out_shape =
      v2_ ? TensorShape({1, node.rows, node.cols, 1}) : ctx->input(1).shape();
  const TensorShape& gamma_shape = ctx->input(4).shape();
  // An empty x with a non-empty gamma, such as [0, 8] with 8 elements, would still need gradient
  // values for beta and gamma, so it is refused. x [4, 0] with an empty gamma passes and takes the
  // branch below, where all three outputs have no elements.
  OP_REQUIRES(ctx, x_shape.num_elements() > 0 || gamma_shape.num_elements() == 0,
              tensorflow::errors::Unimplemented(
                  "layer norm gradient of an empty x with a non-empty gamma"));
  if (x_shape.num_elements() == 0) {
    outputs.clear();
    tensorflow::Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, grad_out_shape, {}, 0);
    for (int i = 1; i <= 2 && s.ok(); ++i) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, gamma_shape, {}, i);
    }
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensor* grad_out = MakeOutput(ctx, crv, output_indices, 0, grad_out_shape);
  if (grad_out == nullptr) return;
  tensor* grad_beta = MakeOutput(ctx, crv, output_indices, 1, gamma_shape);
  if (grad_beta == nullptr) return;
  tensor* grad_gamma = MakeOutput(ctx, crv, output_indices, 2, gamma_shape);
  if (grad_gamma == nullptr) return;
  tensor* gamma = &crv.TensorAt(4);
  tensor *node_beta = grad_beta, *node_gamma = grad_gamma;
  // Both parameter gradients were allocated with gamma's shape, so one flat shape serves all three
  // tensors. For a gamma of at most one dimension the node_ pointers stay on the outputs
  // themselves.
  if (gamma_shape.dims() > 1) {
    const TensorShape flat({gamma_shape.num_elements()});
    if (!ReshapeIn(ctx, crv, gamma, flat) || !ReshapeOut(ctx, crv, node_beta, *grad_beta, flat) ||
        !ReshapeOut(ctx, crv, node_gamma, *grad_gamma, flat)) {
      return;
    }
  }
  auto suffix = corvane_helpers::graph::name_suffix_from_type(grad_out->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  // Always in the node layout, whatever the rank: the node's rows must be those the forward
  // node normalized.
  tensor* x = &crv.TensorAt(0);
  tensor* grad_in = &crv.TensorAt(1);
  tensor* mean = &crv.TensorAt(2);
  tensor* istd = &crv.TensorAt(3);
  tensor* node_out = grad_out;
  // grad_out is viewed in x's node layout whichever shape it was allocated with; [1, 10, 8, 1] and
  // [1, 2, 5, 8] both hold 80 elements, so the reshape is possible.
  if (!ReshapeIn(ctx, crv, x, node.data) || !ReshapeIn(ctx, crv, grad_in, node.data) ||
      !ReshapeIn(ctx, crv, mean, node.stats) || !ReshapeIn(ctx, crv, istd, node.stats) ||
      !ReshapeOut(ctx, crv, node_out, *grad_out, node.data)) {
    return;
  }
  const auto* record = crv.StoreParams(ns_LayerNormKernel::Params{1, epsilon_});
  // The three outputs are passed through their node_ pointers, because each of them may have been
  // reshaped above.
  if (FailOnGraphError(
          ctx, graph.add_node({x->get_handle(), grad_in->get_handle(), mean->get_handle(),
                               istd->get_handle(), gamma->get_handle()},
                              {node_out->get_handle(), node_beta->get_handle(),
                               node_gamma->get_handle()},
                              record, sizeof(*record), "layer_norm_bwd_" + *suffix, nullptr))) {
    return;
  }
  outputs.clear();
  // The tensors in their allocated shapes are returned, not the reshaped ones the node writes.
  outputs.push_back(*grad_out);
  outputs.push_back(*grad_beta);
  outputs.push_back(*grad_gamma);
}

}  // namespace tensorflow_kvu

/*
 * Builds the graph for a three-input elementwise choice in two variants that share one builder and
 * differ only in their shape rules. The input shapes are settled first, giving an output shape and
 * the shape the condition must have; a mismatch fails the context and ends the build. An empty
 * output then ends it without a node, and otherwise the inputs, an optional reshape of the
 * condition, the output and the node are added in that order. The registrars at the end bind each
 * variant to its element types.
 */
#include "kavero_device/kernels/math/kvu_select_op.h"

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {

using tensorflow::TensorShape;
using tensorflow::errors::InvalidArgument;

namespace {

// TensorFlow's CPU checks of "Select"; the shape the condition takes for the node.
bool CheckSelectShapes(tensorflow::OpKernelContext* ctx, const TensorShape& c,
                       const TensorShape& t, const TensorShape& e, TensorShape* cond_for_node) {
  *cond_for_node = c;
  if (t != e) {
    ctx->CtxFailure(InvalidArgument("'then' and 'else' must have the same size.  but are ",
                                    t.DebugString(), " and ", e.DebugString()));
    return false;
  }
  if (c.dims() == 0) return true;
  // A vector condition picks whole rows: c = [3] with t = [3, 4, 5] becomes [3, 1, 1]. Left as
  // [3], broadcasting would line it up with the last dimension, 5.
  if (c.dims() == 1 && t.dims() > 1) {
    if (c.dim_size(0) != t.dim_size(0)) {
      ctx->CtxFailure(InvalidArgument("Number of batches of 'then' must match size of 'cond', "
                                      "but saw: ",
                                      t.dim_size(0), " vs. ", c.num_elements()));
      return false;
    }
    while (cond_for_node->dims() < t.dims()) cond_for_node->AddDim(1);
    return true;
  }
  // Vector against vector also ends here, so c = [1] with t = [4] is refused rather than
  // broadcast.
  if (c != t) {
    ctx->CtxFailure(InvalidArgument("'cond' and 'then' must have the same size.  but are ",
                                    c.DebugString(), " and ", t.DebugString()));
    return false;
  }
  return true;
}

// numpy-style broadcast of three shapes; false (ctx failed) when they do not fit.
bool BroadcastThree(tensorflow::OpKernelContext* ctx, const TensorShape& c, const TensorShape& t,
                    const TensorShape& e, TensorShape* out) {
  // BCast takes two shapes, so the third joins in a second step: t = [4] and e = [2, 1, 1] give
  // [2, 1, 4], and c = [3, 1] then makes it [2, 3, 4].
  tensorflow::BCast then_else(tensorflow::BCast::FromShape(t), tensorflow::BCast::FromShape(e),
                              false);
  bool ok = then_else.IsValid();
  if (ok) {
    tensorflow::BCast with_cond(tensorflow::BCast::FromShape(c),
                                then_else.output_shape(), false);
    ok = with_cond.IsValid();
    if (ok) *out = tensorflow::BCast::ToShape(with_cond.output_shape());
  }
  if (!ok) {
    ctx->CtxFailure(InvalidArgument("condition ", c.DebugString(), ", then ", t.DebugString(),
                                    ", and else ", e.DebugString(),
                                    " must be broadcastable"));
  }
  return ok;
}

}  // namespace

void AddSelectNode(KaveroKernel* kernel, tensorflow::OpKernelContext* ctx,
                   corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                   const std::vector<int>& output_indices, bool v2) {
  const TensorShape c = ctx->input(0).shape(), t = ctx->input(1).shape(),
                    e = ctx->input(2).shape();
  // These defaults hold for "Select", whose output has t's shape; with v2 the condition keeps its
  // own shape and only out_shape is replaced.
  TensorShape cond_shape = c, out_shape = t;
  if (v2) {
    if (!BroadcastThree(ctx, c, t, e, &out_shape)) return;
  } else if (!CheckSelectShapes(ctx, c, t, e, &cond_shape)) {
    return;
  }
  // Comes after the shape checks, so mismatched shapes are still refused when one of them is
  // empty.
  if (EndWithEmptyOutput(*kernel, ctx, outputs, out_shape, {1, 2})) return;
  KvuOpBuilder b(kernel, ctx, &graph, outputs, output_indices);
  KvuOpBuilder::Handle cond = b.AddInput();
  const KvuOpBuilder::Handle then_h = b.AddInput();
  const KvuOpBuilder::Handle else_h = b.AddInput();
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  // True only for a "Select" vector condition with t of rank 2 or more. The handle is replaced, so
  // the node below reads the reshaped tensor.
  if (cond_shape != c) {
    corvane_helpers::tensor* reshaped = b.GetTensor(cond);
    auto error = corvane_helpers::graph_builder::reshape_input(kernel->CrvContext(), reshaped,
                                                               cond_shape);
    OP_REQUIRES(ctx, error.ok(), GraphErrorStatus(error));
    cond = b.AddExistingTemporary(*reshaped);
  }
  const KvuOpBuilder::Handle out = b.AddOutput(out_shape, outputs);
  if (!KVU_OP_BUILDER_OK(ctx, b)) return;
  // The type comes from the output because the first operand is the condition, not the data.
  b.AddNode({cond, then_h, else_h}, {out}, nullptr, 0, "where_fwd_",
            b.GetTensor(out)->data_type());
  KVU_OP_BUILDER_OK(ctx, b);
}

namespace {

void RegisterSelect(KaveroOpRegistrar& r) {
  using namespace registration;  // NOLINT: the type-list names
  TypeVariants<SelectOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
}

void RegisterSelectV2(KaveroOpRegistrar& r) {
  using namespace registration;  // NOLINT: the type-list names
  TypeVariants<SelectV2Op>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_BOOL, DT_INT64});
}

KaveroOpRegistrar select_registrar("Select", Bf16ConversionGuideline{}, &RegisterSelect);
KaveroOpRegistrar select_v2_registrar("SelectV2", Bf16ConversionGuideline{}, &RegisterSelectV2);

}  // namespace
}  // namespace tensorflow_kvu

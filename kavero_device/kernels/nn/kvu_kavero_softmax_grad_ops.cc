/*
 * Builds the single backward node for softmax or log-softmax, with the tag supplying the op's name
 * and the node's stem. The constructor reads the axis as given, and each build resolves it against
 * the rank of the inputs. Up to rank 4 the tensors go to the node as they are; above that they are
 * folded to two dimensions, which is allowed only for the last axis. The caller gets the output in
 * its full shape either way.
 */
#include "kavero_device/kernels/nn/kvu_kavero_softmax_grad_ops.h"

#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

// Checks the node's input count against the op definition registered under Tag::kOp, then reads
// "axis", a tensor attribute that must hold exactly one element of int32 or int64. The dtype is
// checked before the value is read because flat<>() aborts on a mismatched type. The axis is not
// range-checked here, since that needs the rank of an actual input.
template <typename Tag>
GenericSoftmaxGrad<Tag>::GenericSoftmaxGrad(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  const tensorflow::OpDef* def = nullptr;
  tensorflow::Status s = tensorflow::OpRegistry::Global()->LookUpOpDef(Tag::kOp, &def);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(construction, s);
    return;
  }
  OP_REQUIRES(construction, def->input_arg_size() == construction->num_inputs(),
              tensorflow::errors::Internal("Input tensor count mismatch."));
  tensorflow::Tensor axis;
  s = construction->GetAttr("axis", &axis);
  if (!s.ok()) {
    KVU_FAIL_CONSTRUCTION(construction, s);
    return;
  }
  OP_REQUIRES(construction, axis.NumElements() == 1,
              tensorflow::errors::Internal("Improper axis attribute"));
  OP_REQUIRES(construction,
              axis.dtype() == tensorflow::DT_INT32 || axis.dtype() == tensorflow::DT_INT64,
              tensorflow::errors::InvalidArgument("axis must be an int32 or int64 tensor, got ",
                                                  tensorflow::DataTypeString(axis.dtype())));
  axis_ = axis.dtype() == tensorflow::DT_INT32 ? axis.flat<int32_t>()(0)
                                               : static_cast<int32_t>(axis.flat<int64_t>()(0));
}

template <typename Tag>
void GenericSoftmaxGrad<Tag>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                    corvane_helpers::graph& graph,
                                                    KvuTensorRefs& outputs,
                                                    const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  const int r = shape.dims();
  // The shapes must be equal, with no broadcasting, because everything below takes its sizes from
  // input 0 alone.
  OP_REQUIRES(ctx, ctx->input(1).shape() == shape,
              tensorflow::errors::InvalidArgument("y and dzdy must have the same shape, got ",
                                                  shape.DebugString(), " and ",
                                                  ctx->input(1).shape().DebugString()));
  OP_REQUIRES(ctx, axis_ >= -r && axis_ < r,
              tensorflow::errors::InvalidArgument("axis ", axis_, " is out of range for rank ",
                                                  r));
  // Resolved into a local, leaving axis_ untouched, so that a later build with another rank starts
  // from the attribute again: -1 is 2 at rank 3 and 4 at rank 5.
  const int a = axis_ < 0 ? axis_ + r : axis_;
  // Folding to [rows, axis] keeps the rows whole only when the axis is the last one.
  OP_REQUIRES(ctx, r <= 4 || a == r - 1,
              tensorflow::errors::Unimplemented(Tag::kOp, " of rank ", r, " along axis ", axis_,
                                                ": only the last axis above rank 4"));
  // This return must stay ahead of the folding, which divides by the size of the axis.
  if (shape.num_elements() == 0) {
    // Empty tensors may have no device buffer: nothing to compute.
    tensorflow::Status s = SetEmptyOutputFromInputs(ctx, outputs, shape, {});
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, !output_indices.empty()))) return;
  corvane_helpers::tensor& dzdx = crv.LastTensor();
  corvane_helpers::tensor* y = &crv.TensorAt(0);
  corvane_helpers::tensor* dzdy = &crv.TensorAt(1);
  corvane_helpers::tensor* node_out = &dzdx;
  auto suffix = corvane_helpers::graph::name_suffix_from_type(dzdx.data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  // The node numbers axes from the innermost dimension: at rank 4, axis 1 becomes 2 and the last
  // axis becomes 0.
  int32_t runtime_axis = r - 1 - a;
  // For example, [2, 3, 4, 5, 6] along axis 4 has 720 elements and folds to [120, 6], with the
  // softmax axis innermost.
  if (r > 4) {
    const tensorflow::TensorShape folded({shape.num_elements() / shape.dim_size(a),
                                          shape.dim_size(a)});
    // The loop runs over the addresses of the local pointers, so each reshape redirects y and dzdy
    // themselves and the node below picks up the folded tensors.
    for (corvane_helpers::tensor** in : {&y, &dzdy}) {
      auto e = corvane_helpers::graph_builder::reshape_input(crv, *in, folded);
      OP_REQUIRES(ctx, e.status == 0, GraphErrorStatus(e));
    }
    // For the output only node_out is redirected; dzdx keeps the original shape and is filled from
    // the folded tensor.
    auto e = corvane_helpers::graph_builder::reshape_output(crv, node_out, dzdx, folded);
    OP_REQUIRES(ctx, e.status == 0, GraphErrorStatus(e));
    runtime_axis = 0;
  }
  const auto* record = crv.StoreParams(ns_Softmax::Params{runtime_axis});
  if (FailOnGraphError(ctx, graph.add_node({y->get_handle(), dzdy->get_handle()},
                                           {node_out->get_handle()}, record, sizeof(*record),
                                           std::string(Tag::kStem) + *suffix, nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(dzdx);
}

// The member functions are defined in this source file, so each tag needs its explicit
// instantiation here; a new tag without one fails at link time.
template class GenericSoftmaxGrad<KaveroSoftmaxGrad>;
template class GenericSoftmaxGrad<KaveroLogSoftmaxGrad>;

}  // namespace tensorflow_kvu

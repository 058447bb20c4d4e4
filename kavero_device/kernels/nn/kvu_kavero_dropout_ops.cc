#include "kavero_device/kernels/nn/kvu_kavero_dropout_ops.h"

#include <algorithm>
#include <string>

#include "corvane/norm_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/kvu_construction_failure.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/util/bcast.h"

namespace tensorflow_kvu {
namespace {

namespace gb = corvane_helpers::graph_builder;
using corvane_helpers::tensor;
using tensorflow::TensorShape;

// Ranks above 4 are folded into [d0, d1, d2, rest]: the node works element by element.
TensorShape FoldedShape(const TensorShape& s) {
  TensorShape folded({s.dim_size(0), s.dim_size(1), s.dim_size(2), 1});
  for (int i = 3; i < s.dims(); ++i) folded.set_dim(3, folded.dim_size(3) * s.dim_size(i));
  return folded;
}

bool Fail(tensorflow::OpKernelContext* ctx, const corvane_helpers::corvane_error& e) {
  if (e.status != 0) ctx->CtxFailure(GraphErrorStatus(e));
  return e.status != 0;
}

}  // namespace

bool ReadDropoutRatio(tensorflow::OpKernelConstruction* construction, float* ratio) {
  tensorflow::DataType type;
  tensorflow::Status s = construction->GetAttr("T", &type);
  if (s.ok()) {
    tensorflow::Tensor t;
    s = construction->GetAttr("ratio", &t);
    if (s.ok()) {
      if (t.dtype() != tensorflow::DT_FLOAT && t.dtype() != tensorflow::DT_BFLOAT16) {
        construction->CtxFailure(
            tensorflow::errors::Internal("Invalid ratio dtype: expected float or bfloat16, got ",
                                         tensorflow::DataTypeString(t.dtype())));
        return false;
      }
      if (t.NumElements() != 1) {
        construction->CtxFailure(tensorflow::errors::InvalidArgument(
            "ratio must hold one value, got shape ", t.shape().DebugString()));
        return false;
      }
      *ratio = t.dtype() == tensorflow::DT_FLOAT
                   ? t.flat<float>()(0)
                   : static_cast<float>(t.flat<Eigen::bfloat16>()(0));
      return true;
    }
  }
  KVU_FAIL_CONSTRUCTION(construction, s);
  return false;
}

template <typename T, bool kStateful>
KaveroDropoutOp<T, kStateful>::KaveroDropoutOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction), seed_(construction) {
  ReadDropoutRatio(construction, &ratio_);
}

template <typename T, bool kStateful>
void KaveroDropoutOp<T, kStateful>::AddNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  OP_REQUIRES(ctx, ctx->num_inputs() == (kStateful ? 2 : 1),
              tensorflow::errors::Internal(kStateful
                                               ? "Tensor count mismatch. Expected 2 inputs."
                                               : "Tensor count mismatch. Expected 1 input."));
  const TensorShape& shape = ctx->input(0).shape();
  if (shape.num_elements() == 0) {
    // No node: the seed state stays where it is.
    outputs.clear();
    tensorflow::Status s = SetEmptyOutputFromInputsInternal(ctx, outputs, shape, {}, 0);
    if (s.ok()) s = SetEmptyOutputFromInputsInternal(ctx, outputs, shape, {}, 1);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto requested = [&](int i) {
    return std::find(output_indices.begin(), output_indices.end(), i) != output_indices.end();
  };
  tensorflow::Tensor* y_out = nullptr;
  tensorflow::Tensor* mask_out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, shape, &y_out);
  if (s.ok()) s = AllocateOutput(ctx, output_indices, 1, shape, &mask_out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *y_out, requested(0)))) return;
  tensor* y = &crv.LastTensor();
  auto made = CreateTensorFromTf(crv, *mask_out, 1, requested(1));
  OP_REQUIRES(ctx, made.ok(), GraphErrorStatus(made.error()));
  tensor* mask = &made->get();
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  tensor* x = &crv.TensorAt(0);
  tensor *node_y = y, *node_mask = mask;
  if (shape.dims() > 4) {
    const TensorShape folded = FoldedShape(shape);
    if (Fail(ctx, gb::reshape_input(crv, x, folded)) ||
        Fail(ctx, gb::reshape_output(crv, node_y, *y, folded)) ||
        Fail(ctx, gb::reshape_output(crv, node_mask, *mask, folded))) {
      return;
    }
  }
  std::vector<internalTensor*> inputs = {x->get_handle()};
  uint32_t seed = 0;
  if (kStateful) {
    tensor& seed_tensor = crv.TensorAt(1);
    OP_REQUIRES(ctx, seed_tensor.data_type() == crvDataTypeInt32,
                tensorflow::errors::InvalidArgument("Seed tensor must be of type i32"));
    inputs.push_back(seed_tensor.get_handle());
  } else {
    seed = seed_.next();
  }
  const auto* record = crv.StoreParams(ns_DropoutKernel::Params{ratio_, seed});
  if (FailOnGraphError(ctx, graph.add_node(std::move(inputs), {node_y->get_handle(), node_mask->get_handle()},
                                           record, sizeof(*record), "dropout_fwd_" + *suffix,
                                           nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
  outputs.push_back(*mask);
}

template <typename T>
KaveroDropoutGradOp<T>::KaveroDropoutGradOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  ReadDropoutRatio(construction, &ratio_);
}

template <typename T>
void KaveroDropoutGradOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                   corvane_helpers::graph& graph,
                                                   KvuTensorRefs& outputs,
                                                   const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  OP_REQUIRES(ctx, ctx->num_inputs() == 2,
              tensorflow::errors::Internal("Tensor count mismatch. Expected 2 inputs."));
  const TensorShape& x_shape = ctx->input(0).shape();
  const TensorShape& mask_shape = ctx->input(1).shape();
  // The gradient is broadcast to the mask, never the other way round.
  tensorflow::BCast bcast(tensorflow::BCast::FromShape(x_shape),
                          tensorflow::BCast::FromShape(mask_shape), false);
  OP_REQUIRES(ctx,
              bcast.IsValid() && tensorflow::BCast::ToShape(bcast.output_shape()) == mask_shape,
              tensorflow::errors::InvalidArgument("Incompatible shapes: ", x_shape.DebugString(),
                                                  " vs. ", mask_shape.DebugString()));
  if (mask_shape.num_elements() == 0) {
    tensorflow::Status s = SetEmptyOutputFromInputs(ctx, outputs, mask_shape, {});
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, mask_shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, !output_indices.empty()))) return;
  tensor* y = &crv.LastTensor();
  auto suffix = corvane_helpers::graph::name_suffix_from_type(y->data_type());
  OP_REQUIRES(ctx, suffix.ok(), GraphErrorStatus(suffix.error()));
  tensor* x = &crv.TensorAt(0);
  tensor* mask = &crv.TensorAt(1);
  // The broadcast's shape input is patched with each call's shape. A range build widens the
  // gradient whatever its shape, so that its two builds make the same tensors (a [1, C]
  // gradient equals the mask at a minimum of one row).
  if (x_shape != mask_shape ||
      crv.get_compilation_pass() != gb::CompilationPass::static_pass) {
    corvane_helpers::tensor_builder_base desc(x->data_type());
    TensorShapeToDynamicShape(desc, mask_shape);
    auto wide = crv.create_tensor(desc);
    OP_REQUIRES(ctx, wide.ok(), GraphErrorStatus(wide.error()));
    if (FailOnGraphError(ctx, AddBroadcastNode(crv, *x, wide->get()))) return;
    x = &wide->get();
  }
  tensor* node_y = y;
  if (mask_shape.dims() > 4) {
    const TensorShape folded = FoldedShape(mask_shape);
    if (Fail(ctx, gb::reshape_input(crv, x, folded)) ||
        Fail(ctx, gb::reshape_input(crv, mask, folded)) ||
        Fail(ctx, gb::reshape_output(crv, node_y, *y, folded))) {
      return;
    }
  }
  const auto* record = crv.StoreParams(ns_DropoutKernel::Params{ratio_, 0});
  if (FailOnGraphError(ctx, graph.add_node({x->get_handle(), mask->get_handle()},
                                           {node_y->get_handle()}, record, sizeof(*record),
                                           "dropout_bwd_" + *suffix, nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(*y);
}

template class KaveroDropoutOp<float, false>;
template class KaveroDropoutOp<Eigen::bfloat16, false>;
template class KaveroDropoutOp<float, true>;
template class KaveroDropoutOp<Eigen::bfloat16, true>;
template class KaveroDropoutGradOp<float>;
template class KaveroDropoutGradOp<Eigen::bfloat16>;

}  // namespace tensorflow_kvu

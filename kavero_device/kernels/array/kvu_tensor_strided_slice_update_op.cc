/*
 * Replaces the slice-selected elements of a tensor by a value, using the validation and the slice
 * record inherited from the strided-slice base. The value is broadcast to the slice's final shape,
 * reshaped to the processing shape where the two differ, and handed to the node together with the
 * output's shape and the original input. Validation and storing the record come first, since the
 * node reads slice_params_. An empty slice needs none of this and becomes a plain copy of the
 * input.
 */
#include "kavero_device/kernels/array/kvu_tensor_strided_slice_update_op.h"

#include <cstdint>

#include "corvane/node_params.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/array/kvu_layout_tensors.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::tensor;

// A persistent uint32 shape tensor holding the updated tensor's shape, which the launches of a
// range recipe patch with the call's own.
tensor* UpdatedShapeTensor(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                           const tensor& like) {
  // Returns null after reporting the failure on ctx, so the caller only has to return.
  corvane_helpers::tensor_builder_base desc(like.shape().max, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  auto made = kernel.CrvContext().create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

}  // namespace

void TensorStridedSliceUpdateOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                       corvane_helpers::graph& graph,
                                                       KvuTensorRefs& outputs,
                                                       const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(input_index_);
  tensorflow::TensorShape processing, final_shape;
  tensorflow::Status s = Validate(ctx, input.shape(), &processing, &final_shape);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  s = StoreWrittenSlice(ctx, input.dims());
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto& crv = CrvContext();
  tensor* in = &crv.TensorAt(input_index_);
  tensor* value = &crv.TensorAt(value_index_);
  SingleOutput out;
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, input.shape(), {input_index_},
                         &out)) {
    return;
  }
  // A slice such as x[3:3] leaves nothing to write, so the output is the input unchanged.
  if (ctx->input(value_index_).NumElements() == 0 || final_shape.num_elements() == 0) {
    if (!AddLayoutNode(ctx, graph, {in}, {out.target}, nullptr, 0, "identity")) return;
    FinishSingleOutput(out, outputs);
    return;
  }
  // The value broadcast to the slice, in the slice's processing shape, is written over a copy
  // of the input where the slice, resolved against each launch's shape, selects.
  tensor* broadcast = NewTfShapedTensor(*this, ctx, final_shape, input.dtype());
  if (broadcast == nullptr) return;
  // The value is broadcast against the final shape, because its dimensions line up with the slice
  // as the op sees it. For x[:, 0] on [4, 5] a value of shape [4] fits the final shape [4], but
  // would not broadcast to the processing shape [4, 1].
  if (FailOnGraphError(ctx, AddBroadcastNode(crv, *value, *broadcast))) return;
  // The slice record has one entry per input dimension, so shrunk axes must return as 1 and new
  // axes must go before the node reads the value.
  if (!processing.IsSameSize(final_shape)) {
    auto reshaped = corvane_helpers::graph_builder::reshape_input(crv, broadcast, processing);
    if (reshaped.status != 0) {
      ctx->CtxFailure(GraphErrorStatus(reshaped));
      return;
    }
  }
  tensor* shape = UpdatedShapeTensor(*this, ctx, *out.target);
  if (shape == nullptr) return;
  // The input order matters: values, output shape, then the tensor to write over. The third input
  // is what sets this apart from the gradient kernel, which passes only the first two and has no
  // base tensor.
  if (FailOnGraphError(ctx, graph.add_node({broadcast->get_handle(), shape->get_handle(),
                                            in->get_handle()},
                                           {out.target->get_handle()}, slice_params_,
                                           sizeof(*slice_params_), "strided_slice_grad",
                                           nullptr))) {
    return;
  }
  FinishSingleOutput(out, outputs);
}

}  // namespace tensorflow_kvu

/*
 * Turns one logits tensor into one node of the softmax builder, with the template's mode choosing
 * softmax, log-softmax or softmax with dropout. The constructor settles the axis and rate once;
 * each build then checks the axis against the call's rank, handles empty logits without a node,
 * and otherwise creates the output tensors before the node that writes them. Above rank 4 the node
 * works on two-dimensional views of input and output, while the kernel still reports the full-rank
 * output.
 */
#include "kavero_device/kernels/nn/kvu_softmax_op.h"

#include <algorithm>

#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace smb = corvane_helpers::graph_builder::softmax_node_builder;

template <typename T, SoftmaxMode kMode>
SoftmaxOp<T, kMode>::SoftmaxOp(tensorflow::OpKernelConstruction* construction)
    : KaveroKernel(construction) {
  // An op without the attribute, or one whose attribute can't be read as an int32, works on the
  // last axis; neither case fails the construction.
  if (!construction->HasAttr("axis") || !construction->GetAttr("axis", &axis_).ok()) axis_ = -1;
  if (kMode == smb::SOFTMAX_DROPOUT) {
    OP_REQUIRES_OK(construction, construction->GetAttr("rate", &rate_));
  }
}

template <typename T, SoftmaxMode kMode>
void SoftmaxOp<T, kMode>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                corvane_helpers::graph& graph,
                                                KvuTensorRefs& outputs,
                                                const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  const int d = shape.dims();
  OP_REQUIRES(ctx, d >= 1,
              tensorflow::errors::InvalidArgument("logits must have >= 1 dimension, got ",
                                                  shape.DebugString()));
  // Negative axes count from the end: for rank 3, axis -1 gives a = 2, while -4 gives -1 and 3
  // stays 3, and the next check refuses both.
  const int a = axis_ < 0 ? axis_ + d : axis_;
  OP_REQUIRES(ctx, a >= 0 && a < d,
              tensorflow::errors::InvalidArgument("Improper value for sofmax axis: ", axis_));
  // Folding keeps only the last axis meaningful.
  OP_REQUIRES(ctx, d <= 4 || a == d - 1,
              tensorflow::errors::Unimplemented("softmax of rank ", d, " along axis ", axis_,
                                                ": only the last axis above rank 4"));
  constexpr bool kDropout = kMode == smb::SOFTMAX_DROPOUT;
  // Empty logits must leave here, since the folding below divides by the last dimension's size,
  // which may be 0.
  if (shape.num_elements() == 0) {
    tensorflow::Status s = SetEmptyOutputFromInputs(ctx, outputs, shape, {0});
    // The mask and the intermediate are as empty as the output.
    for (int k = 1; kDropout && k <= 2 && s.ok(); ++k) {
      s = SetEmptyOutputFromInputsInternal(ctx, outputs, shape, {}, k);
    }
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, shape, &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  // An output is external only where the graph hands it out; the others live in the graph.
  auto handed_out = [&output_indices](int k) {
    return std::find(output_indices.begin(), output_indices.end(), k) != output_indices.end();
  };
  if (FailOnGraphError(ctx, CreateOutputTensorFromTf(crv, *out, handed_out(0)))) return;
  corvane_helpers::tensor& y = crv.LastTensor();
  corvane_helpers::tensor* in = &crv.TensorAt(0);
  corvane_helpers::tensor* node_out = &y;
  if (d > 4) {
    // Logits of [2, 3, 4, 5, 6] fold to 720 / 6 = 120 rows of 6 classes. Each row is still
    // normalised on its own, so the values are unchanged.
    const tensorflow::TensorShape folded(
        {shape.num_elements() / shape.dim_size(d - 1), shape.dim_size(d - 1)});
    auto e = corvane_helpers::graph_builder::reshape_input(crv, in, folded);
    if (e.status != 0) {
      ctx->CtxFailure(GraphErrorStatus(e));
      return;
    }
    e = corvane_helpers::graph_builder::reshape_output(crv, node_out, y, folded);
    if (e.status != 0) {
      ctx->CtxFailure(GraphErrorStatus(e));
      return;
    }
  }
  smb::Args args;
  args.input = in;
  args.output = node_out;
  // The node counts axes from the innermost: in rank 4, a = 3 becomes 0 and a = 1 becomes 2. A
  // folded tensor has its classes innermost, hence 0.
  args.axis = d > 4 ? 0 : d - a - 1;
  corvane_helpers::tensor* extra[2] = {nullptr, nullptr};  // mask, intermediate
  if (kDropout) {
    // Neither is folded: the node reads them by element, in the logits' order.
    for (int k = 1; k <= 2; ++k) {
      tensorflow::Tensor* t = nullptr;
      s = AllocateOutput(ctx, output_indices, k, shape, &t);
      if (!s.ok()) {
        KVU_FAIL_OP_REQUIRES_OK(ctx, s);
        return;
      }
      auto made = CreateTensorFromTf(crv, *t, k, handed_out(k));
      if (!made.ok()) {
        ctx->CtxFailure(GraphErrorStatus(made.error()));
        return;
      }
      extra[k - 1] = &made->get();
    }
    args.has_seed = true;
    args.seed = &crv.TensorAt(1);
    args.rate = rate_;
    args.has_mask = true;
    args.mask = extra[0];
    args.has_intermediate = true;
    args.intermediate = extra[1];
  }
  if (FailOnGraphError(ctx, smb::add_to_graph<kMode>(graph, crv, args))) return;
  // y is reported even when the node wrote a folded tensor. The order must stay softmax, mask,
  // intermediate to match output indices 0, 1 and 2.
  outputs.push_back(y);
  if (kDropout) {
    outputs.push_back(*extra[0]);
    outputs.push_back(*extra[1]);
  }
}

// The member definitions live in this source file, so other sources can link only the combinations
// listed here; a new type or mode needs its own line.
template class SoftmaxOp<float, smb::SOFTMAX>;
template class SoftmaxOp<Eigen::bfloat16, smb::SOFTMAX>;
template class SoftmaxOp<float, smb::LOG_SOFTMAX>;
template class SoftmaxOp<Eigen::bfloat16, smb::LOG_SOFTMAX>;
template class SoftmaxOp<float, smb::SOFTMAX_DROPOUT>;
template class SoftmaxOp<Eigen::bfloat16, smb::SOFTMAX_DROPOUT>;

}  // namespace tensorflow_kvu

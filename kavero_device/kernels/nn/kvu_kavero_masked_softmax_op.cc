/*
 * Builds one masked softmax node whose second input is read in one of two ways, chosen by its
 * dtype. An additive mask widens the output shape to the broadcast of both inputs, while int32
 * counts leave it as the logits' shape and are only checked against the number of rows. The two
 * paths then meet: an empty result returns without a node, and otherwise the output is allocated,
 * wrapped and joined to both inputs.
 */
#include "kavero_device/kernels/nn/kvu_kavero_masked_softmax_op.h"

#include "corvane_helpers/softmax_node_builder.h"
#include "kavero_device/helpers/graph_builder/graph_build_context.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_binary_broadcast.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

namespace smb = corvane_helpers::graph_builder::softmax_node_builder;

void KaveroMaskedSoftmaxOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                                  corvane_helpers::graph& graph,
                                                  KvuTensorRefs& outputs,
                                                  const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  // The inputs are addressed by position below, logits at 0 and mask or counts at 1, so both must
  // exist before the output tensor is added.
  OP_REQUIRES(ctx, crv.TensorCount() == 2,
              tensorflow::errors::FailedPrecondition(
                  "Expected 2 input tensors to be allocated at this point"));
  const bool additive = ctx->input(1).dtype() != tensorflow::DT_INT32;
  tensorflow::TensorShape shape = ctx->input(0).shape();
  OP_REQUIRES(ctx, shape.dims() >= 1,
              tensorflow::errors::InvalidArgument("logits must have >= 1 dimension, got ",
                                                  shape.DebugString()));
  if (additive) {
    // The softmax of logits + mask, over the shape the two broadcast to, as the sum would.
    OP_REQUIRES(ctx, ctx->input(1).dtype() == ctx->input(0).dtype(),
                tensorflow::errors::InvalidArgument(
                    "An additive mask must have the logits' type; got ",
                    tensorflow::DataTypeString(ctx->input(1).dtype()), " for ",
                    tensorflow::DataTypeString(ctx->input(0).dtype()), " logits"));
    // On success shape becomes the output's shape: logits [2, 1, 5] with a mask [3, 5] give [2, 3,
    // 5].
    if (!BroadcastOfInputs01(ctx, &shape)) return;
  } else {
    const int64_t n = shape.dim_size(shape.dims() - 1);
    // The guard avoids dividing by a zero row length. Logits [2, 3, 4, 5] have 120 / 5 = 24 rows;
    // counts [2, 3] hold 6 elements, so each count covers 24 / 6 = 4 consecutive rows.
    const int64_t rows = n == 0 ? 0 : shape.num_elements() / n;
    const int64_t counts = ctx->input(1).NumElements();
    // Empty logits pass with whatever counts they have; otherwise counts > 0 is tested first,
    // which keeps the modulo from dividing by zero.
    OP_REQUIRES(ctx, shape.num_elements() == 0 || (counts > 0 && rows % counts == 0),
                tensorflow::errors::InvalidArgument(
                    "valid_count ", ctx->input(1).shape().DebugString(),
                    " does not split the rows of logits ", shape.DebugString(), " evenly"));
  }
  if (shape.num_elements() == 0) {
    tensorflow::Status s = SetEmptyOutputFromInputs(
        ctx, outputs, shape, additive ? std::vector<int>{0, 1} : std::vector<int>{0});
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
  corvane_helpers::tensor& y = crv.LastTensor();
  smb::Args args;
  args.input = &crv.TensorAt(0);
  args.output = &y;
  // Axes are numbered from the innermost dimension here, so 0 is TensorFlow's last axis at every
  // rank.
  args.axis = 0;
  args.has_extra_input = true;
  args.extra_input = &crv.TensorAt(1);
  if (FailOnGraphError(ctx, smb::add_to_graph<smb::MASKED_SOFTMAX>(graph, crv, args))) return;
  outputs.clear();
  outputs.push_back(y);
}

}  // namespace tensorflow_kvu

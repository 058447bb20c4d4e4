#include "kavero_device/kernels/kvu_kavero_copy_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"

namespace tensorflow_kvu {

void KaveroCopyOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const tensorflow::Tensor& input = ctx->input(0);
  if (input.NumElements() == 0) {
    tensorflow::Status s = SetEmptyOutputFromInputs(ctx, outputs, input.shape(), {0});
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  auto& crv = CrvContext();
  corvane_helpers::tensor& source = crv.LastTensor();
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = AllocateOutput(ctx, output_indices, 0, input.shape(), &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return;
  }
  // Any error of the creation fails the op, also one that carries the success status.
  auto created = CreateTensorFromTf(crv, *out, 0, !output_indices.empty());
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return;
  }
  corvane_helpers::tensor& destination = created->get();
  auto error = corvane_helpers::graph_builder::add_memcpy_node(graph, source, destination);
  if (error) {
    ctx->CtxFailure(GraphErrorStatus(*error));
    return;
  }
  outputs.clear();
  outputs.push_back(destination);
}

}  // namespace tensorflow_kvu

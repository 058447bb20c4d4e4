/*
 * Adds one memory-copy node from the kernel's input tensor to a new output tensor of the same
 * shape. Whichever step fails ends the call before the outputs are replaced by the destination.
 */
#include "kavero_device/kernels/general/kvu_kavero_copy_op.h"

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"

namespace tensorflow_kvu {

void KaveroCopyOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                         const std::vector<int>& output_indices) {
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  // The source is the last tensor before the output is created (an empty call has none).
  corvane_helpers::tensor* source =
      shape.num_elements() == 0 ? nullptr : &CrvContext().LastTensor();
  SingleOutput prologue;
  // A false return must end the call here: for an empty shape source is null, and it is
  // dereferenced below.
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, shape, {0}, &prologue)) return;
  corvane_helpers::tensor& destination = *prologue.output;
  auto error = AddWholeCopyNode(CrvContext(), graph, *source, destination);
  if (error) {
    ctx->CtxFailure(GraphErrorStatus(*error));
    return;
  }
  // Cleared first so that the destination is the only entry, whatever the list held before.
  outputs.clear();
  outputs.push_back(destination);
}

}  // namespace tensorflow_kvu

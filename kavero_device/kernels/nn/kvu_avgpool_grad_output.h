// The output side shared by the 2-D and 3-D average-pool gradient kernels.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_GRAD_OUTPUT_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_GRAD_OUTPUT_H_

#include <vector>

#include "absl/strings/str_cat.h"
#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

// dx of `dx_shape` for a gradient that must have the pooled shape `fwd_shape` (of
// orig_input_shape, in the op's data format). An empty dx is set without a node and a gradient
// without elements gives a zero dx. Returns dx's runtime tensor when the kernel goes on to add
// its pooling node; null when it is done (or ctx failed).
inline corvane_helpers::tensor* BeginAvgPoolGradOutput(
    KaveroKernel& kernel, tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs,
    const std::vector<int>& output_indices, const tensorflow::Tensor& grad,
    const tensorflow::TensorShape& fwd_shape, const tensorflow::TensorShape& dx_shape) {
  if (grad.shape() != fwd_shape) {
    // A range build takes each end of a host list of sizes (orig_input_shape, handed in by
    // another piece of a split cluster) apart from the ends of the gradient it describes: the
    // two disagree there although every call of the range agrees. No other choice of ends
    // mends that, so the range is refused at once and each shape compiled on its own.
    if (kernel.CrvContext().get_compilation_pass() !=
        corvane_helpers::graph_builder::CompilationPass::static_pass) {
      ctx->CtxFailure(RefuseRangeBuild(absl::StrCat(
          ctx->op_kernel().type_string(), " (", ctx->op_kernel().name(),
          ") does not follow its orig_input_shape in a recipe built for a range of shapes: at "
          "one end of the range it pools to ",
          fwd_shape.DebugString(), " where the gradient is ", grad.shape().DebugString())));
      return nullptr;
    }
    ctx->CtxFailure(tensorflow::errors::InvalidArgument(
        "Expected grad shape to be ", fwd_shape.DebugString(), ", but got ",
        grad.shape().DebugString()));
    return nullptr;
  }
  SingleOutput dx_out;
  if (!BeginSingleOutput(kernel, ctx, outputs, output_indices, dx_shape, {}, &dx_out)) {
    return nullptr;
  }
  corvane_helpers::tensor& dx_t = *dx_out.output;
  outputs.clear();
  outputs.push_back(dx_t);
  if (grad.NumElements() == 0) {
    FailOnGraphError(ctx, AddZeroFillNode(kernel.CrvContext(), dx_t));
    return nullptr;
  }
  return &dx_t;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_GRAD_OUTPUT_H_

#include "kavero_device/kernels/kvu_filled_outputs.h"

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"

namespace tensorflow_kvu {

void SetFilledOutputs(tensorflow::OpKernelContext* ctx,
                      corvane_helpers::graph_builder::graph_build_context& crv,
                      KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                      const std::vector<tensorflow::TensorShape>& shapes, const OutputFill& fill) {
  outputs.clear();
  for (size_t i = 0; i < shapes.size(); ++i) {
    const int index = static_cast<int>(i);
    tensorflow::Tensor* allocated = nullptr;
    OP_REQUIRES_OK(ctx, KaveroKernel::AllocateOutput(ctx, output_indices, index, shapes[i],
                                                     &allocated));
    if (shapes[i].num_elements() == 0) {
      outputs.push_back(AddPlaceholder(crv));
      continue;
    }
    auto created =
        CreateTensorFromTf(crv, *allocated, index, IsRequestedOutput(output_indices, index));
    if (!created.ok()) {
      ctx->CtxFailure(GraphErrorStatus(created.error()));
      return;
    }
    if (FailOnGraphError(ctx, fill(index, created->get()))) return;
    outputs.push_back(created->get());
  }
}

}  // namespace tensorflow_kvu

/*
 * Turns the graph builder's result objects into plain pointers and booleans for the layout
 * kernels. A failure is recorded on the op context at the point where it happens, so a caller that
 * sees null or false just returns.
 */
#include "kavero_device/kernels/array/kvu_layout_tensors.h"

#include <string>
#include <utility>

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"

namespace tensorflow_kvu {

using corvane_helpers::tensor;

namespace {

tensor* Create(tensorflow::OpKernelContext* ctx,
               corvane_helpers::graph_builder::graph_build_context& crv,
               corvane_helpers::tensor_builder_base desc) {
  auto made = crv.create_tensor(desc);
  if (!made.ok()) {
    ctx->CtxFailure(GraphErrorStatus(made.error()));
    return nullptr;
  }
  return &made->get();
}

}  // namespace

tensor* NewTfShapedTensor(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                          const tensorflow::TensorShape& shape, tensorflow::DataType type) {
  return Create(ctx, kernel.CrvContext(), CheckedTensorBuilderFromTf(shape, type));
}

tensor* ConstInt32Tensor(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                         const tensorflow::TensorShape& shape, const std::vector<int>& values) {
  auto& crv = kernel.CrvContext();
  // The descriptor takes a raw data pointer, so it must point at the stored copy; the caller's
  // vector may be a temporary that dies after this call.
  const std::vector<int>* stored = crv.StoreParams(values);
  corvane_helpers::tensor_builder_base desc =
      CheckedTensorBuilderFromTf(shape, tensorflow::DT_INT32);
  desc.data_tensor_host_data() = stored->data();
  return Create(ctx, crv, desc);
}

// Both lists are dereferenced unchecked, so callers test created tensors for null first. List
// order is the node's operand order, and params is handed on as a pointer, not copied here.
bool AddLayoutNode(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                   const std::vector<tensor*>& inputs, const std::vector<tensor*>& outputs,
                   const void* params, uint32_t params_size, const std::string& name) {
  std::vector<internalTensor*> in, out;
  for (tensor* t : inputs) in.push_back(t->get_handle());
  for (tensor* t : outputs) out.push_back(t->get_handle());
  return !FailOnGraphError(
      ctx, graph.add_node(std::move(in), std::move(out), params, params_size, name, nullptr));
}

}  // namespace tensorflow_kvu

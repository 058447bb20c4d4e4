#include "kavero_device/kernels/kvu_device_shape_tensor.h"

#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"

namespace tensorflow_kvu {

corvane_helpers::tensor* AddDeviceShapeTensor(
    corvane_helpers::graph_builder::graph_build_context& crv, tensorflow::OpKernelContext* ctx,
    bool persistent) {
  corvane_helpers::tensor_builder_base desc(crvDataTypeUint32);
  const uint32_t slots = 5;  // the runtime's largest rank
  desc.set_shape(corvane_helpers::tensor::shape_t(1, &slots, 1));
  desc.tensor_type_ = DEVICE_SHAPE_TENSOR;
  desc.persistent_ = persistent;
  auto created = crv.create_tensor(desc);
  if (!created.ok()) {
    ctx->CtxFailure(GraphErrorStatus(created.error()));
    return nullptr;
  }
  return &created->get();
}

}  // namespace tensorflow_kvu

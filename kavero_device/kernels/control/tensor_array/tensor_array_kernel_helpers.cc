/*
 * Resolves the handle in input 0 to a TensorArray, passes the flow scalar along and moves host
 * tensors to the device for the tensor-array kernels. A resource handle is looked up directly,
 * while a string handle is first split into two words whose concatenation is the key in the step
 * container. Lookups and flow handling return a Status, but the copy records its failure on the
 * context.
 */
#include "kavero_device/kernels/control/tensor_array/tensor_array_kernel_helpers.h"

#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/framework/resource_mgr.h"
#include "tensorflow/core/platform/notification.h"

namespace tensorflow_kvu {

using tensorflow::OpKernelContext;
using tensorflow::Status;
using tensorflow::Tensor;
namespace errors = tensorflow::errors;

// The type is checked before flat<tstring>(), which requires string data, and the count before the
// two elements are read. The outputs are untouched when an error is returned.
Status GetHandle(OpKernelContext* ctx, tensorflow::tstring* container, tensorflow::tstring* name) {
  const Tensor handle =
      ctx->input_is_ref(0) ? ctx->mutable_input(0, /*lock_held=*/false) : ctx->input(0);
  if (handle.dtype() != tensorflow::DT_STRING) {
    return errors::InvalidArgument("Tensor array handle must be a string or resource, but had ",
                                   "type: ", tensorflow::DataTypeString(handle.dtype()));
  }
  if (handle.NumElements() != 2) {
    return errors::InvalidArgument("Tensor array handle must be 2-element vector, but had shape: ",
                                   handle.shape().DebugString());
  }
  const auto strings = handle.flat<tensorflow::tstring>();
  *container = strings(0);
  *name = strings(1);
  return Status::OK();
}

// Both routes hand over a reference. For a string handle, container "_tensor_arrays" and name
// "ta_7" give the key "_tensor_arraysta_7", formed just as the creation kernel forms it.
Status GetTensorArray(OpKernelContext* ctx, TensorArray** tensor_array) {
  if (!ctx->input_is_ref(0) && ctx->input_dtype(0) == tensorflow::DT_RESOURCE) {
    return tensorflow::LookupResource(ctx, tensorflow::HandleFromInput(ctx, 0), tensor_array);
  }
  tensorflow::tstring container;
  tensorflow::tstring name;
  TF_RETURN_IF_ERROR(GetHandle(ctx, &container, &name));
  tensorflow::ResourceMgr* rm = ctx->resource_manager();
  if (rm == nullptr) return errors::Internal("No resource manager.");
  return ctx->step_container()->Lookup(rm, std::string(container) + std::string(name),
                                       tensor_array);
}

Status SetupFlowControlInputs(OpKernelContext* ctx, bool set_output) {
  const Tensor* flow = nullptr;
  TF_RETURN_IF_ERROR(ctx->input("flow_in", &flow));
  // The output shares the input's buffer, so the scalar's value is never read.
  if (set_output) return ctx->set_output("flow_out", *flow);
  return Status::OK();
}

// OP_REQUIRES returns from this function alone, not from the calling kernel. Callers should make
// this their last step or check ctx->status() before they use `dst`.
void CopyCPUTensorToKVUDevice(OpKernelContext* ctx, const Tensor& src, Tensor* dst) {
  auto* device = static_cast<tensorflow::Device*>(ctx->device());
  tensorflow::DeviceContext* device_context = ctx->op_device_context();
  if (device_context == nullptr && device->tensorflow_gpu_device_info() != nullptr) {
    device_context = device->tensorflow_gpu_device_info()->default_context;
  }
  OP_REQUIRES(ctx, device_context != nullptr,
              errors::Internal("Unrecognized device type in CPU-to-device Copy"));
  // The KVU device context reports when the transfer is queued, before it returns, and keeps
  // both buffers alive until the transfer is done; the wait only guards a slower context.
  Status status;
  // The callback writes to `status` and `done` on this stack frame, so the function must not
  // return before the callback has run.
  tensorflow::Notification done;
  device_context->CopyCPUTensorToDevice(
      &src, device, dst,
      [&status, &done](const Status& s) {
        status = s;
        done.Notify();
      },
      /*sync_dst_compute=*/true);
  done.WaitForNotification();
  OP_REQUIRES_OK(ctx, status);
}

}  // namespace tensorflow_kvu

#include "kavero_device/runtime/op_context_helpers.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "absl/synchronization/notification.h"
#include "corvane_helpers/mem_handle.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/dma_helper.h"
#include "tensorflow/core/framework/allocation_description.pb.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

std::string BaseName(const char* file) {
  const char* slash = strrchr(file, '/');
  return slash == nullptr ? file : slash + 1;
}

}  // namespace

namespace {
tensorflow::Status WithLocation(const tensorflow::Status& status, const char* file, int line) {
  tensorflow::Status located(status.code(), status.error_message() + " from OP_REQUIRES failed at " +
                                                 BaseName(file) + ":" + std::to_string(line));
  // What callers read from the payloads (e.g. the workspace a refused launch asked for) stays.
  status.ForEachPayload([&located](tensorflow::StringPiece key, tensorflow::StringPiece value) {
    located.SetPayload(key, value);
  });
  return located;
}
}  // namespace

void FailOpRequiresOk(tensorflow::OpKernelContext* ctx, const tensorflow::Status& status,
                      const char* file, int line) {
  ctx->CtxFailure(WithLocation(status, file, line));
}

void FailOpRequiresOk(tensorflow::OpKernelConstruction* ctx, const tensorflow::Status& status,
                      const char* file, int line) {
  ctx->CtxFailure(WithLocation(status, file, line));
}

std::vector<tensorflow::Tensor> GatherOutputTfTensors(tensorflow::OpKernelContext* ctx) {
  VLOG(10) << "Gather output tensors from Op";
  std::vector<tensorflow::Tensor> outputs;
  for (int i = 0; i < ctx->num_outputs(); ++i) {
    const tensorflow::Tensor* t = ctx->mutable_output(i);
    outputs.push_back(t == nullptr ? tensorflow::Tensor() : *t);
  }
  return outputs;
}

bool TensorInHostBuffer(const tensorflow::Tensor& t, tensorflow::DeviceBase* device) {
  if (t.TotalBytes() == 0 || !tensorflow::DataTypeCanUseMemcpy(t.dtype())) return false;
  const tensorflow::TensorBuffer* buffer = tensorflow::DMAHelper::buffer(&t);
  if (buffer == nullptr) return false;
  // A memory-pool handle is device memory: the allocator's name need not be asked (a protocol
  // buffer filled at every call).
  if (corvane_helpers::mem_handle::is_handle(reinterpret_cast<uint64_t>(buffer->data()))) {
    return false;
  }
  tensorflow::AllocationDescription description;
  buffer->FillAllocationDescription(&description);
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  const std::string& name = description.allocator_name();
  // TensorFlow keeps the host scalars it makes itself (an eager int32 argument of a function)
  // in buffers of their own that name no allocator but this.
  return name == device->GetAllocator(on_host)->Name() ||
         name == tensorflow::cpu_allocator()->Name() || name == "HostScalarTensorBuffer";
}

bool DeviceInputInHostBuffer(tensorflow::OpKernelContext* ctx, int index) {
  if (ctx->input_memory_type(index) != tensorflow::DEVICE_MEMORY) return false;
  return TensorInHostBuffer(ctx->input(index), ctx->device());
}

bool HostInputInDeviceBuffer(tensorflow::OpKernelContext* ctx, int index) {
  if (ctx->input_memory_type(index) != tensorflow::HOST_MEMORY) return false;
  const tensorflow::Tensor& t = ctx->input(index);
  if (t.TotalBytes() == 0 || !tensorflow::DataTypeCanUseMemcpy(t.dtype())) return false;
  const tensorflow::TensorBuffer* buffer = tensorflow::DMAHelper::buffer(&t);
  return buffer != nullptr &&
         corvane_helpers::mem_handle::is_handle(reinterpret_cast<uint64_t>(buffer->data()));
}

tensorflow::Status RefuseDeviceValueReadOnHost(tensorflow::OpKernelContext* ctx, int index) {
  if (index >= ctx->num_inputs() || !ctx->has_input(index) || ctx->input_is_ref(index) ||
      !HostInputInDeviceBuffer(ctx, index)) {
    return tensorflow::Status::OK();
  }
  return tensorflow::errors::Unimplemented(
      ctx->op_kernel().type_string(), " node ", ctx->op_kernel().name(), " reads input ", index,
      " on the host, but it was computed in KVU device memory and TensorFlow copied it to no "
      "host buffer (a functional loop or branch body run node by node)");
}

namespace {

// Runs one copy through the op's device context and waits for it.
tensorflow::Status CopyAndWait(
    tensorflow::OpKernelContext* ctx,
    const std::function<void(tensorflow::DeviceContext*, tensorflow::Device*,
                             tensorflow::StatusCallback)>& copy) {
  auto* device = dynamic_cast<tensorflow::Device*>(ctx->device());
  tensorflow::DeviceContext* context = ctx->op_device_context();
  if (device == nullptr || context == nullptr) {
    return tensorflow::errors::Internal("No KVU device context to copy an input of ",
                                        ctx->op_kernel().name());
  }
  tensorflow::Status status;
  absl::Notification done;
  copy(context, device, [&](const tensorflow::Status& s) {
    status = s;
    done.Notify();
  });
  done.WaitForNotification();
  return status;
}

}  // namespace

tensorflow::Status CopyDeviceTensorToHost(tensorflow::OpKernelContext* ctx,
                                          const tensorflow::Tensor& on_device,
                                          tensorflow::Tensor* host) {
  tensorflow::AllocatorAttributes on_host;
  on_host.set_on_host(true);
  TF_RETURN_IF_ERROR(ctx->allocate_temp(on_device.dtype(), on_device.shape(), host, on_host));
  return CopyAndWait(ctx, [&](tensorflow::DeviceContext* context, tensorflow::Device* device,
                              tensorflow::StatusCallback done) {
    context->CopyDeviceTensorToCPU(&on_device, "", device, host, std::move(done));
  });
}

tensorflow::Status CopyHostTensorToDevice(tensorflow::OpKernelContext* ctx,
                                          const tensorflow::Tensor& host,
                                          tensorflow::Tensor* on_device) {
  TF_RETURN_IF_ERROR(ctx->allocate_temp(host.dtype(), host.shape(), on_device));
  return CopyAndWait(ctx, [&](tensorflow::DeviceContext* context, tensorflow::Device* device,
                              tensorflow::StatusCallback done) {
    context->CopyCPUTensorToDevice(&host, device, on_device, std::move(done));
  });
}

}  // namespace tensorflow_kvu

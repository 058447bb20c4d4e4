// Small helpers on a TensorFlow op context that the runtime and the kernels share: failing an op
// in the OP_REQUIRES_OK form, taking copies of its outputs, and moving a device input that
// arrived in a host buffer to the device.
#ifndef KAVERO_DEVICE_RUNTIME_OP_CONTEXT_HELPERS_H_
#define KAVERO_DEVICE_RUNTIME_OP_CONTEXT_HELPERS_H_

#include <vector>

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// Fails `ctx` with `status` in the OP_REQUIRES_OK form: the code is kept and
// " from OP_REQUIRES failed at <file base name>:<line>" is appended to the message.
void FailOpRequiresOk(tensorflow::OpKernelContext* ctx, const tensorflow::Status& status,
                      const char* file, int line);
// The same for a kernel's construction.
void FailOpRequiresOk(tensorflow::OpKernelConstruction* ctx, const tensorflow::Status& status,
                      const char* file, int line);
#define KVU_FAIL_OP_REQUIRES_OK(ctx, status) \
  ::tensorflow_kvu::FailOpRequiresOk((ctx), (status), __FILE__, __LINE__)

// Copies (sharing the buffers) of the op's current output tensors, in output order.
std::vector<tensorflow::Tensor> GatherOutputTfTensors(tensorflow::OpKernelContext* ctx);

// Whether `t` lies in a host buffer of the process (the device's host allocator, TensorFlow's
// CPU allocator or a host scalar of TensorFlow's), rather than in device memory.
bool TensorInHostBuffer(const tensorflow::Tensor& t, tensorflow::DeviceBase* device);

// Whether input `index`, which the kernel takes in device memory, lies in a host buffer.
// TensorFlow's constant folding of a function graph runs after the device's own graph passes and
// replaces a computed tensor by a "Const" node, which on KVU keeps its value in host memory
// (TensorFlow inserts no copies between host and device memory on this device).
bool DeviceInputInHostBuffer(tensorflow::OpKernelContext* ctx, int index);

// Whether input `index`, which the kernel takes in host memory, lies in a device buffer: the
// reverse of DeviceInputInHostBuffer, as when a function body's device-computed int32 value
// reaches its host-memory return value.
bool HostInputInDeviceBuffer(tensorflow::OpKernelContext* ctx, int index);

// UnimplementedError naming the node and input `index` when the kernel reads that input's value
// on the host but it holds a device buffer (HostInputInDeviceBuffer); OK otherwise. In a body
// that TensorFlow runs node by node such a value arrives uncopied, and reading it would end the
// process.
tensorflow::Status RefuseDeviceValueReadOnHost(tensorflow::OpKernelContext* ctx, int index);

// A host copy of the device tensor `on_device`, complete when this returns OK.
tensorflow::Status CopyDeviceTensorToHost(tensorflow::OpKernelContext* ctx,
                                          const tensorflow::Tensor& on_device,
                                          tensorflow::Tensor* host);

// A device copy of the host tensor `host`, complete when this returns OK.
tensorflow::Status CopyHostTensorToDevice(tensorflow::OpKernelContext* ctx,
                                          const tensorflow::Tensor& host,
                                          tensorflow::Tensor* on_device);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_OP_CONTEXT_HELPERS_H_

// Small helpers on a TensorFlow op context that the runtime and the kernels share: failing an op
// in the OP_REQUIRES_OK form and taking copies of its outputs.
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

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_OP_CONTEXT_HELPERS_H_

// What every tensor-array kernel of the KVU device shares: finding its array from the handle in
// input 0, forwarding the flow scalar, and copying a host element into a device output.
#ifndef KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_KERNEL_HELPERS_H_
#define KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_KERNEL_HELPERS_H_

#include "kavero_device/kernels/control/tensor_array/tensor_array.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/tstring.h"

namespace tensorflow {
// The device tag of the writing kernels (their class names carry it).
class KaveroDevice;
}  // namespace tensorflow

namespace tensorflow_kvu {

// Reads the two strings of a string handle in input 0: the container word and the array's name.
tensorflow::Status GetHandle(tensorflow::OpKernelContext* ctx, tensorflow::tstring* container,
                             tensorflow::tstring* name);

// The array that input 0 names (a resource handle or a string handle), with one new reference
// that the caller releases.
tensorflow::Status GetTensorArray(tensorflow::OpKernelContext* ctx, TensorArray** tensor_array);

// Fetches "flow_in" and, when `set_output`, forwards it to "flow_out" unchanged.
tensorflow::Status SetupFlowControlInputs(tensorflow::OpKernelContext* ctx, bool set_output);

// Copies host tensor `src` into the device tensor `dst` of the same size; a failed copy is
// recorded on `ctx`.
void CopyCPUTensorToKVUDevice(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor& src,
                              tensorflow::Tensor* dst);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_KERNEL_HELPERS_H_

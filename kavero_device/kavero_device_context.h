// KVUDeviceContext: how tensor contents move between host memory and a KVU device, and between
// two buffers of the device.
//
// The bytes are moved by the helper library's device object (corvane_helpers::device), which
// queues each transfer on a stream of its own and runs a completion function once the transfer
// has finished. The context decides everything around that call:
//   - a copy where either side holds no bytes is skipped and reported OK;
//   - the destination's byte count is moved, as raw bytes, whatever the element type;
//   - the device says whether the host buffer is already mapped for the accelerator, and the
//     helper library stages an unmapped one;
//   - the completion function holds copies of both tensors (so both buffers stay allocated
//     until the transfer is over) and, for host<->device transfers, one reference on the
//     context;
//   - host-to-device and device-to-device copies report OK as soon as the helper library has
//     accepted them (later device work on the destination is ordered after the transfer);
//     a device-to-host copy reports OK only from its completion function, after the bytes are
//     in host memory;
//   - in compile-only mode (TF_COMPILE_ONLY_MODE) host-to-device copies move nothing and
//     device-to-host copies fill the host tensor with dummy data instead of reading the device.
//
// Thread-safety: the copy operations may be called from any thread at the same time; the
// context holds no state of its own besides its atomic reference count.
#ifndef KAVERO_DEVICE_KAVERO_DEVICE_CONTEXT_H_
#define KAVERO_DEVICE_KAVERO_DEVICE_CONTEXT_H_

#include <string>

#include "tensorflow/core/framework/device_base.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/lib/core/status.h"
#include "tensorflow/core/platform/macros.h"

namespace corvane_helpers {
struct corvane_error;
}  // namespace corvane_helpers

namespace tensorflow {

class Device;
class Tensor;

// The device context of a KVU device. The device creates one and holds a reference to it;
// every accepted host<->device transfer holds one more until it has finished.
class KVUDeviceContext : public DeviceContext {
 public:
  KVUDeviceContext() = default;
  ~KVUDeviceContext() override = default;

  // Queues a copy of `cpu_tensor`'s bytes into `device_tensor`. `done` runs before the call
  // returns, with OK once the transfer is accepted (it may still be running), or with the
  // failure. `sync_dst_compute` is not used: the helper library orders later device work on
  // the destination after the transfer.
  void CopyCPUTensorToDevice(const Tensor* cpu_tensor, Device* device, Tensor* device_tensor,
                             StatusCallback done, bool sync_dst_compute = true) const override;

  // Queues a copy of `input_tensor`'s bytes into `output_tensor`, both on `device`. `done` runs
  // before the call returns, with OK once the transfer is accepted, or with the failure.
  void CopyTensorInSameDevice(const Tensor* input_tensor, Device* device, Tensor* output_tensor,
                              StatusCallback done) const override;

  // Copies `device_tensor`'s bytes into `cpu_tensor`. When the transfer is accepted, `done`
  // runs with OK from the helper library's completion thread after the bytes have arrived in
  // host memory; in every other case (skipped, compile-only, refused, invalid device) it runs
  // before the call returns. `tensor_name` is not used.
  void CopyDeviceTensorToCPU(const Tensor* device_tensor, StringPiece tensor_name, Device* device,
                             Tensor* cpu_tensor, StatusCallback done) override;

 private:
  TF_DISALLOW_COPY_AND_ASSIGN(KVUDeviceContext);
};

// The Status of a transfer that the helper library refused: `code`, no stack trace, and the
// text "<message>. Error details: crvStatus(<error.status>), message: <error.message>."
TF_EXPORT Status CreateErrorStatus(error::Code code, const corvane_helpers::corvane_error& error,
                                   const std::string& message);

}  // namespace tensorflow

namespace tensorflow_kvu {

// True for the floating-point types DT_FLOAT, DT_DOUBLE, DT_COMPLEX64, DT_BFLOAT16,
// DT_COMPLEX128 and DT_HALF; false for every other type.
TF_EXPORT bool IsFloatingPointType(tensorflow::DataType type);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KAVERO_DEVICE_CONTEXT_H_

// "ProbeDeviceAddr": the device address at which its input's buffer lies at the moment of the
// call, as a host uint64 scalar. A tensor's data pointer on KVU is a memory-pool handle; the
// probe locks it in the pool to read the real address and lets the lock go before it returns,
// so a later defragmentation may move the buffer again. A plain kernel that never joins a
// cluster: it adds nothing to a device graph.
#include <cstdint>
#include <memory>

#include "absl/types/span.h"
#include "corvane_helpers/device.h"
#include "corvane_helpers/device_allocator.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

class ProbeDeviceAddrOp : public tensorflow::OpKernel {
 public:
  explicit ProbeDeviceAddrOp(tensorflow::OpKernelConstruction* c) : OpKernel(c) {}

  void Compute(tensorflow::OpKernelContext* ctx) override {
    std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
    OP_REQUIRES(ctx, device != nullptr,
                tensorflow::errors::Aborted("Corvane device not initialized"));
    tensorflow::Tensor addr(tensorflow::cpu_allocator(), tensorflow::DT_UINT64,
                            tensorflow::TensorShape({}));
    const unsigned long handle =  // NOLINT: the allocator's span type
        reinterpret_cast<uintptr_t>(ctx->input(0).tensor_data().data());
    {
      std::unique_ptr<corvane_helpers::device_ptr_lock_interface> lock =
          device->get_device_allocator()->lock_addresses(absl::MakeConstSpan(&handle, 1));
      addr.scalar<uint64_t>()() = lock->at(0);
    }
    ctx->set_output(0, addr);
  }
};

namespace {

void RegisterProbeDeviceAddr(KaveroOpRegistrar& r) {
  // A probe between clustered nodes must stay a node of its own: it reads the address of the
  // moment, outside any recipe.
  r.register_in_marker = false;
  registration::Variant<ProbeDeviceAddrOp>(
      r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("addr"); });
}

REGISTER_OP("ProbeDeviceAddr")
    .Input("tensor: T")
    .Output("addr: uint64")
    .Attr("T: {bfloat16, float, int8, int32, int64}")
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
      // No shape information at all, not even a scalar.
      c->set_output(0, tensorflow::shape_inference::ShapeHandle());
      return tensorflow::Status::OK();
    });

KaveroOpRegistrar probe_registrar("ProbeDeviceAddr", NoBf16Conversion{},
                                  &RegisterProbeDeviceAddr);

}  // namespace
}  // namespace tensorflow_kvu

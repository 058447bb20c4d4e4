/*
 * Returns the runtime's id of the device behind the kernel context as a scalar in host memory, or
 * aborts the op when no device is initialized. Two static registrars hand this kernel and the
 * empty marker kernel to the registration code, both with register_in_marker switched off.
 */
#include "kavero_device/kernels/general/kvu_get_device_id_op.h"

#include <typeinfo>

#include "corvane_helpers/device.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {

void GetDeviceIdOp::Compute(tensorflow::OpKernelContext* ctx) {
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  OP_REQUIRES(ctx, device != nullptr,
              tensorflow::errors::Aborted("Corvane device not initialized"));
  // Allocated on the CPU because the registration declares "device_id" as host memory; the two
  // must stay in step, or consumers would look for the value in the wrong memory.
  tensorflow::Tensor id(tensorflow::cpu_allocator(), tensorflow::DT_UINT32,
                        tensorflow::TensorShape({}));
  id.scalar<uint32_t>()() = device->get_id();
  ctx->set_output(0, id);
}

namespace {

void RegisterGetDeviceId(KaveroOpRegistrar& r) {
  registration::Variant<GetDeviceIdOp>(
      r, [](tensorflow::KernelDefBuilder& b) { b.HostMemory("device_id"); });
  r.register_in_marker = false;
}

void RegisterEagerMsg(KaveroOpRegistrar& r) {
  registration::Untyped<KaveroEagerMsg>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar get_device_id_registrar("GetDeviceId", NoBf16Conversion{}, &RegisterGetDeviceId);
KaveroOpRegistrar eager_msg_registrar("KaveroEagerMsg", NoBf16Conversion{}, &RegisterEagerMsg);

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("GetDeviceId")
    .Output("device_id: uint32")
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
      // A default handle means unknown shape, so graph-time inference does not learn that the
      // result is a scalar.
      c->set_output(0, tensorflow::shape_inference::ShapeHandle());
      return tensorflow::Status::OK();
    });

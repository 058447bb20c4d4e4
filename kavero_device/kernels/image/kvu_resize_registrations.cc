// Registrations of the resize kernels. Nearest-neighbour and bilinear resizing and their
// gradients are registered with TensorFlow when the library loads; the bicubic and area kernels
// are queued until a device is created.
#include "kavero_device/kernels/image/kvu_resize_area_op.h"
#include "kavero_device/kernels/image/kvu_resize_bicubic_op.h"
#include "kavero_device/kernels/image/kvu_resize_bilinear_op.h"
#include "kavero_device/kernels/image/kvu_resize_nearest_neighbor_op.h"
#include "kavero_device/kernels/kvu_registration.h"

namespace tensorflow_kvu {
namespace {

using registration::Create;
using registration::DT_BFLOAT16;
using registration::DT_FLOAT;
using registration::kFloat32Types;
using registration::kFloatTypes;
using registration::RegisterNow;
using tensorflow::KernelDefBuilder;

// Registers one op for one value of its "T" attribute. size_on_host may be true only for an op
// that has an input named "size", since TensorFlow rejects a host-memory argument the op does not
// define.
template <typename Op>
void RegisterResize(const char* op, const char* class_name, tensorflow::DataType type,
                    bool size_on_host) {
  KernelDefBuilder b(op);
  b.Device(tensorflow::DEVICE_KVU).TypeConstraint("T", type);
  // ReadResizeSize reads the values on the CPU while the graph is being built, so the tensor has
  // to be in host memory.
  if (size_on_host) b.HostMemory("size");
  RegisterNow(b, class_name, &Create<Op>);
}

// Its constructor does the work as the static object below is initialised: four ops, each for two
// types, make eight registrations.
struct ResizeKernelsInitializer {
  ResizeKernelsInitializer() {
    for (tensorflow::DataType type : {DT_FLOAT, DT_BFLOAT16}) {
      RegisterResize<ResizeNearestNeighborOp<false>>("ResizeNearestNeighbor",
                                                     "ResizeNearestNeighborOp<false>", type, true);
      RegisterResize<ResizeNearestNeighborOp<true>>("ResizeNearestNeighborGrad",
                                                    "ResizeNearestNeighborOp<true>", type, true);
    }
    for (tensorflow::DataType type : {DT_FLOAT, DT_BFLOAT16}) {
      RegisterResize<ResizeBilinearOp<false>>("ResizeBilinear", "ResizeBilinearOp<false>", type,
                                              true);
      // The second input here is the original image, not a size. The kernel needs only its shape
      // and dtype, so it can stay in device memory.
      RegisterResize<ResizeBilinearOp<true>>("ResizeBilinearGrad", "ResizeBilinearOp<true>", type,
                                             false);
    }
  }
} resize_kernels_initializer;

KaveroOpRegistrar resize_area("ResizeArea", Bf16ConversionGuideline{}, [](KaveroOpRegistrar& r) {
  registration::TypeVariants<ResizeAreaOp>(r, "T", kFloatTypes, {"size"});
});
KaveroOpRegistrar resize_bicubic_grad("ResizeBicubicGrad", Bf16ConversionGuideline{},
                                      [](KaveroOpRegistrar& r) {
                                        // Only the float instantiation exists in the bicubic .cc,
                                        // and its byte limit assumes four-byte elements; adding a
                                        // type here means changing both. No host input is listed
                                        // because the original image is used for its shape alone.
                                        registration::TypeVariants<ResizeBicubicGradOp<float>>(
                                            r, "T", kFloat32Types);
                                      });
KaveroOpRegistrar resize_bicubic("ResizeBicubic", Bf16ConversionGuideline{},
                                 [](KaveroOpRegistrar& r) {
                                   // "size" is listed as a host input because the kernel copies
                                   // its values into the node's record.
                                   registration::TypeVariants<ResizeBicubicOp>(r, "T", kFloatTypes,
                                                                               {"size"});
                                 });

}  // namespace
}  // namespace tensorflow_kvu

// The KVU kernels of "PartitionedCall" and "StatefulPartitionedCall".
//
// A call placed on the device instantiates its function for the device's function library
// runtime (the function's own nodes are then placed, clustered and run like any other graph)
// and runs it as a new step. TensorFlow's own call kernel does exactly that, so the device's
// kernel is that kernel under the device's name; registering it for "KVU" keeps calls on the
// device instead of leaving their placement to a device-default registration.
//
// Both registrations are made at load, before any device exists: a call needs no device
// generation.
#include "kavero_device/kernels/kvu_registration.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/kernels/partitioned_function_ops.h"

namespace tensorflow_kvu {

class PartitionedCallOp : public tensorflow::PartitionedCallOp {
 public:
  explicit PartitionedCallOp(tensorflow::OpKernelConstruction* ctx)
      : tensorflow::PartitionedCallOp(ctx) {}
};

namespace {

TF_ATTRIBUTE_UNUSED const bool kPartitionedCallRegistered = [] {
  for (const char* op : {"PartitionedCall", "StatefulPartitionedCall"}) {
    tensorflow::KernelDefBuilder builder(op);
    builder.Device(tensorflow::DEVICE_KVU);
    registration::RegisterNow(builder, "PartitionedCallOp",
                              &registration::Create<PartitionedCallOp>);
  }
  return true;
}();

}  // namespace

}  // namespace tensorflow_kvu

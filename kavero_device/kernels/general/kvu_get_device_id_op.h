// Two small device ops: "GetDeviceId" (the runtime id of the acquired accelerator, as a host
// uint32 scalar) and "KaveroEagerMsg" (a marker the eager-op rewrites put into graphs built
// from single eager operations; its kernel does nothing, and the op itself is defined with the
// graph passes, graph_passes/kavero_eager_msg_op.cc). Neither is ever clustered.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_GET_DEVICE_ID_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_GET_DEVICE_ID_OP_H_

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class GetDeviceIdOp : public tensorflow::OpKernel {
 public:
  explicit GetDeviceIdOp(tensorflow::OpKernelConstruction* construction) : OpKernel(construction) {}
  void Compute(tensorflow::OpKernelContext* ctx) override;
};

class KaveroEagerMsg : public tensorflow::OpKernel {
 public:
  explicit KaveroEagerMsg(tensorflow::OpKernelConstruction* construction)
      : OpKernel(construction) {}
  void Compute(tensorflow::OpKernelContext*) override {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_GET_DEVICE_ID_OP_H_

// "Bitcast" on KVU: a new device output holding the input's bytes under another type and the
// adjusted shape, copied inside the device. Never taken into a cluster.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_BITCAST_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_BITCAST_OP_H_

#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// The output shape of a bitcast of `input` (type `in`) to `out`, TensorFlow's rule: equal
// sizes keep the shape; a smaller input element needs a last dimension of out/in, which goes;
// a larger one gains a last dimension of in/out (a scalar too).
tensorflow::Status BitcastShape(const tensorflow::TensorShape& input, tensorflow::DataType in,
                                tensorflow::DataType out, tensorflow::TensorShape* shape);

// T only selects the registration: all instances behave alike.
template <typename T>
class BitcastOp : public tensorflow::OpKernel {
 public:
  explicit BitcastOp(tensorflow::OpKernelConstruction* construction);
  void Compute(tensorflow::OpKernelContext* ctx) override;

 private:
  tensorflow::DataType type_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_BITCAST_OP_H_

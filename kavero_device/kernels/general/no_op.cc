/*
 * The compute step just logs the kernel's name at verbosity 4, leaving its context untouched.
 */
#include "kavero_device/kernels/general/no_op.h"

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

void NoOp::ComputeImpl(tensorflow::OpKernelContext*) {
  VLOG(4) << "Performing NoOp on KVU: " << name();
}

}  // namespace tensorflow_kvu

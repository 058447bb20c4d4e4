// The located form of a failure while a kernel is constructed (an attribute that cannot be
// read): the status's code, its message followed by " from OP_REQUIRES failed at <file>:<line>".
#ifndef KAVERO_DEVICE_KERNELS_KVU_CONSTRUCTION_FAILURE_H_
#define KAVERO_DEVICE_KERNELS_KVU_CONSTRUCTION_FAILURE_H_

#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/path.h"
#include "tensorflow/core/platform/strcat.h"

#define KVU_FAIL_CONSTRUCTION(c, status)                                                \
  (c)->CtxFailure(::tensorflow::Status(                                                 \
      (status).code(),                                                                  \
      ::tensorflow::strings::StrCat((status).error_message(), " from OP_REQUIRES failed at ", \
                                    ::tensorflow::io::Basename(__FILE__), ":", __LINE__)))

#endif  // KAVERO_DEVICE_KERNELS_KVU_CONSTRUCTION_FAILURE_H_

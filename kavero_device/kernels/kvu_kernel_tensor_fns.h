// Small shape and tensor functions that kernels of several families share.
//
//   TensorShape nhwc = ToChannelsLastShape(nchw);              // [N,C,H,W] -> [N,H,W,C]
//   Tensor t = MakeSerializedProtoTensor(graph_def);           // scalar DT_STRING
#ifndef KAVERO_DEVICE_KERNELS_KVU_KERNEL_TENSOR_FNS_H_
#define KAVERO_DEVICE_KERNELS_KVU_KERNEL_TENSOR_FNS_H_

#include "google/protobuf/message_lite.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// A channels-first shape (N, C, spatial...) in channels-last order (N, spatial..., C).
// REQUIRES: shape.dims() >= 2.
tensorflow::TensorShape ToChannelsLastShape(const tensorflow::TensorShape& shape);

// A scalar host DT_STRING tensor holding `message`'s wire-format serialization.
tensorflow::Tensor MakeSerializedProtoTensor(const google::protobuf::MessageLite& message);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_KERNEL_TENSOR_FNS_H_

// Small keys of a compilation pass.
//
//   RecognizableTFTensor  a TensorFlow tensor named by its buffer's start address: two tensors
//                         that share a buffer are the same key (hash and equality use the
//                         address alone).
//   TensorLocation        where a runtime tensor was made: the node's position in the pass and
//                         the tensor's position in that node's build context.
#ifndef KAVERO_DEVICE_RUNTIME_TENSOR_LOCATION_H_
#define KAVERO_DEVICE_RUNTIME_TENSOR_LOCATION_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "tensorflow/core/framework/tensor.h"

namespace tensorflow_kvu {

class RecognizableTFTensor {
 public:
  explicit RecognizableTFTensor(const tensorflow::Tensor& tensor) : tensor_(tensor) {}

  // The start of the buffer (of tensor_data(); null for a tensor without one).
  const void* address() const { return tensor_.tensor_data().data(); }
  const tensorflow::Tensor& tensor() const { return tensor_; }

  friend bool operator==(const RecognizableTFTensor& a, const RecognizableTFTensor& b) {
    return a.address() == b.address();
  }

 private:
  tensorflow::Tensor tensor_;  // shares the buffer; keeps it alive while the key lives
};

namespace runtime {

struct TensorLocation {
  int32_t node = 0;    // node position in the pass order
  int32_t tensor = 0;  // position in that node's build context
};

}  // namespace runtime
}  // namespace tensorflow_kvu

namespace std {
template <>
struct hash<tensorflow_kvu::RecognizableTFTensor> {
  size_t operator()(const tensorflow_kvu::RecognizableTFTensor& t) const {
    return std::hash<const void*>()(t.address());
  }
};
}  // namespace std

#endif  // KAVERO_DEVICE_RUNTIME_TENSOR_LOCATION_H_

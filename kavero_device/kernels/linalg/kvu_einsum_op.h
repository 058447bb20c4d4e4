// "Einsum" as one "Einsum" node that carries the equation (crvEinsumParams); an empty operand
// gives zeros and an empty result no node. The equation is parsed once, with TensorFlow's own
// parser, when the kernel is made; each build checks the operands against it with TensorFlow's
// messages and broadcasts the dimensions of an ellipsis across the operands as TensorFlow does.
#ifndef KAVERO_DEVICE_KERNELS_LINALG_KVU_EINSUM_OP_H_
#define KAVERO_DEVICE_KERNELS_LINALG_KVU_EINSUM_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

class EinsumOp : public KaveroKernel {
 public:
  // The record holds the equation; the runtime sizes the operands at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit EinsumOp(tensorflow::OpKernelConstruction* c);
  ~EinsumOp() override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  // The output shape for the op's inputs, or ctx failed.
  bool OutputShape(tensorflow::OpKernelContext* ctx, tensorflow::TensorShape* shape) const;

  std::string equation_;
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_LINALG_KVU_EINSUM_OP_H_

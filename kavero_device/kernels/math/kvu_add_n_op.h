// AddN: the elementwise sum of N tensors of one shape and type. No input is bound unless all N
// agree with input 0, so a mismatch never reaches the graph.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_ADD_N_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_ADD_N_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class AddNOp : public KaveroKernel {
 public:
  // Elementwise sums of equal shapes; an empty sum builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit AddNOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}

  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                       corvane_helpers::tensor& t) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  // Fails `ctx` unless every input has the shape and type of input 0.
  static void VerifyInputs(tensorflow::OpKernelContext* ctx);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_ADD_N_OP_H_

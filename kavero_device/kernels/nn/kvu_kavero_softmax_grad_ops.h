// "KaveroSoftmaxGrad" and "KaveroLogSoftmaxGrad": the gradient of a softmax and of a log-softmax
// along one axis, from the forward output y and dz/dy, in one device node each. The graph
// rewriters create these nodes from the subgraphs that compute the same expressions.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_SOFTMAX_GRAD_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_SOFTMAX_GRAD_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

// Tags: the op a kernel serves and the stem of its node's name.
struct KaveroSoftmaxGrad {
  static constexpr const char* kOp = "KaveroSoftmaxGrad";
  static constexpr const char* kStem = "softmax_bwd_";
};
struct KaveroLogSoftmaxGrad {
  static constexpr const char* kOp = "KaveroLogSoftmaxGrad";
  static constexpr const char* kStem = "logsoftmax_bwd_";
};

template <typename Tag>
class GenericSoftmaxGrad : public KaveroKernel {
 public:
  // The record holds only the axis.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit GenericSoftmaxGrad(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t axis_ = -1;  // the attribute's value, possibly negative
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_SOFTMAX_GRAD_OPS_H_

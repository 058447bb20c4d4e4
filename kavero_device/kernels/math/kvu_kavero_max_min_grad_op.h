// "KaveroMaxGrad" / "KaveroMinGrad": the gradient of max(x, y) / min(x, y) with respect to the
// operand "output_grad_x" selects, summed over "reduction_indices" when "reduce_grad" is set.
// One "max_bwd_"/"min_bwd_" node after reshapes that raise x and y to the rank of their
// broadcast shape; the node's other gradient goes to a temporary.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_MAX_MIN_GRAD_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_MAX_MIN_GRAD_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// IsMax: "KaveroMaxGrad"; Tidx: int (int32) or long (int64) of "reduction_indices".
template <bool IsMax, typename Tidx>
class KaveroMaxMinGradOp : public KaveroKernel {
 public:
  // Elementwise over broadcast operands reshaped by shape tensors.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit KaveroMaxMinGradOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  bool reduce_grad_ = true;
  bool output_grad_x_ = true;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_MAX_MIN_GRAD_OP_H_

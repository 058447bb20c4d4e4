// "ArgMax" and "ArgMin": one "argmax_fwd_" / "argmin_fwd_" node (suffix of the data type) that
// writes the index of the first extreme along the axis, in the output's type, with the axis kept
// as a dimension of size 1, then a reshape that drops it. No state; immutable objects.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_ARGMINMAX_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_ARGMINMAX_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

enum ARGMINMAX_OP { ARGMAX = 0, ARGMIN = 1 };

// The body of both ops; `Tidx`'s width only matters for reading the axis.
void AddArgMinMaxNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, ARGMINMAX_OP op);

template <ARGMINMAX_OP Op, typename Tidx>
class ArgMinMaxOp : public KaveroKernel {
 public:
  // The record holds the axis only; the node's rule takes the sizes from the call.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ArgMinMaxOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddArgMinMaxNodes(*this, ctx, graph, outputs, output_indices, Op);
  }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_ARGMINMAX_OPS_H_

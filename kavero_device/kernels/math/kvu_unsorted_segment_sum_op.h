// "UnsortedSegmentSum": one "unsorted_segment_sum_fwd_" node over (data, int32 ids, a shape
// tensor of the output); data other than float and bfloat16 is summed in float32 between two
// casts. Data above rank 4 is refused. No state; immutable objects.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_UNSORTED_SEGMENT_SUM_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_UNSORTED_SEGMENT_SUM_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

void AddUnsortedSegmentSumNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                               corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                               const std::vector<int>& output_indices);

template <typename Tindices, typename Tnumsegments>
class UnsortedSegmentSumOp : public KaveroKernel {
 public:
  // The record holds the host segment count, no device size; the output's shape is patched.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit UnsortedSegmentSumOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddUnsortedSegmentSumNode(*this, ctx, graph, outputs, output_indices);
  }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_UNSORTED_SEGMENT_SUM_OP_H_

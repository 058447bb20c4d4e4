// "Cumsum" and "Cumprod": one "cumsum_fwd_" / "cumprod_fwd_" node along the axis, with the op's
// exclusive and reverse flags in its record. Objects are immutable after construction.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_CUMULATIVE_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_CUMULATIVE_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

struct CumsumPlan {
  static constexpr const char* kStem = "cumsum_fwd_";
};
struct CumprodPlan {
  static constexpr const char* kStem = "cumprod_fwd_";
};

// Reads "exclusive" then "reverse"; a failed read fails the construction.
void ReadScanFlags(tensorflow::OpKernelConstruction* c, bool* exclusive, bool* reverse);

void AddScanNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                 corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                 const std::vector<int>& output_indices, const char* stem, bool exclusive,
                 bool reverse);

template <typename Plan, typename T, typename Tidx>
class CumulativeOp : public KaveroKernel {
 public:
  // The record holds the axis and flags only; an empty input builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit CumulativeOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    ReadScanFlags(c, &exclusive_, &reverse_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddScanNode(*this, ctx, graph, outputs, output_indices, Plan::kStem, exclusive_, reverse_);
  }

 private:
  bool exclusive_ = false;
  bool reverse_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_CUMULATIVE_OPS_H_

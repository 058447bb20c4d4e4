// The device's clamp ops: "KaveroClampFwd"/"KaveroClampFwdInt" (one "clamp_fwd_" node) and
// "KaveroClampBwd"/"KaveroClampBwdInt" (one "clamp_bwd_" node over (grad_in, input)). The
// integer variants carry int bounds; the bounds reach the node as 32-bit floats for float and
// bfloat16 data and as int32 for int32 data. Immutable after construction.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_CLAMP_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_CLAMP_OP_H_

#include <type_traits>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

// The bounds of either kind, as the node record needs them.
struct ClampBounds {
  bool integer = false;
  float upper_f = 0, lower_f = 0;
  int32_t upper_i = 0, lower_i = 0;
};

void ReadClampAttrs(tensorflow::OpKernelConstruction* c, bool integer, bool backward,
                    ClampBounds* bounds);

void AddClampNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                  const std::vector<int>& output_indices, const ClampBounds& bounds,
                  bool backward);

template <typename Bound, bool Backward>
class KaveroClampOp : public KaveroKernel {
 public:
  // Elementwise; the record holds the bounds only.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit KaveroClampOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    ReadClampAttrs(c, std::is_integral<Bound>::value, Backward, &bounds_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddClampNode(*this, ctx, graph, outputs, output_indices, bounds_, Backward);
  }

 private:
  ClampBounds bounds_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_KAVERO_CLAMP_OP_H_

// Kernel of "Cast" on KVU. A cast to bool (from another type) is built here as the negation of
// a comparison with zero; every other pair goes to the helper library's cast builder, with the
// rounding mode of the node attribute "_kavero_rounding_mode_attr" when it has one.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_CAST_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_CAST_OP_H_

#include <string>
#include <vector>

#include "absl/types/optional.h"
#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class CastOp : public KaveroKernel {
 public:
  // Elementwise; an empty input is forwarded without a node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit CastOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  std::string GraphName(tensorflow::OpKernelContext*) const override { return "CastOp"; }
  using KaveroKernel::GraphName;

  // The rounding-mode code of an attribute text (unknown text: 5, the default mode).
  static _CastF32RoundMode_t RoundingModeFromText(const std::string& text);

 private:
  void AddCastToBoolNodes(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                          corvane_helpers::tensor& y);

  tensorflow::DataType src_ = tensorflow::DT_INVALID;
  tensorflow::DataType dst_ = tensorflow::DT_INVALID;
  absl::optional<_CastF32RoundMode_t> rounding_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_CAST_OP_H_

// Equal and NotEqual: binary comparisons that also honour "incompatible_shape_error" = false,
// where inputs that do not broadcast give a scalar false (Equal) or true (NotEqual).
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_EQUAL_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_EQUAL_OP_H_

#include <string>
#include <vector>

#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "kavero_device/kernels/kvu_base_kernels.h"

namespace tensorflow_kvu {

class EqualOp : public BinaryOpKernel {
 public:
  explicit EqualOp(tensorflow::OpKernelConstruction* c) : BinaryOpKernel(c) {}

  std::string OpName() const override { return "Equal"; }
  op_type OpType() const override { return op_type::EQUAL; }
  // With "incompatible_shape_error" false only the input types must agree.
  void VerifyInputTypes(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  // The strict rule is elementwise. The relaxed rule picks the elementwise node or the scalar
  // answer from the build's sizes, so it follows a changing dimension only where no size of the
  // range can stop the inputs from broadcasting: every other input is 1 there or lacks it.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const;
  // Writes the fixed result of non-broadcastable inputs into the scalar `output`.
  virtual void FillIncompatibleShapeOutput(
      tensorflow::OpKernelContext* ctx, corvane_helpers::graph_builder::graph_build_context& build,
      corvane_helpers::tensor& output);

 protected:
  // False when the node asks for the relaxed shape rule.
  bool IncompatibleShapeIsError() const;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_EQUAL_OP_H_

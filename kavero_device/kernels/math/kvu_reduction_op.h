// The reductions along axes ("Sum", "Prod", "Mean", "Min", "Max", "EuclideanNorm", "All",
// "Any" and the device's own "KaveroSum"): one kernel template, ReductionOp<Plan, T, Tidx>,
// whose plan picks the accelerator node and the value of a reduction over nothing.
//
// The graph: casts where the node lacks the type (bool and int32 products/minima go through
// float32, int8/uint8/int64 maxima through int32), one reduce node per run of adjacent axes (a
// run is first merged into its innermost dimension by a reshape; in a range build only a run
// over every axis is, the others reduce one axis per node), the plan's post-operation
// ("sqrt" for the norm) and a final reshape that drops the reduced dimensions. Reducing only
// size-1 dimensions is one reshape; an empty input fills the output with the plan's identity.
//
// Kernel objects are immutable after construction.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_REDUCTION_OP_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_REDUCTION_OP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

// Plans: empty tags that select the reduction.
struct ReduceSumPlan {};
struct ReduceProdPlan {};
struct ReduceMeanPlan {};
struct ReduceAllPlan {};
struct ReduceAnyPlan {};
struct ReduceMinPlan {};
struct ReduceMaxPlan {};
struct ReduceEuclideanNormPlan {};

using ReductionFill = void (*)(tensorflow::OpKernelContext* ctx,
                               corvane_helpers::graph_builder::graph_build_context& context,
                               corvane_helpers::graph& graph, corvane_helpers::tensor& output);

// Fills of the output of a reduction over an empty axis; a failure fails ctx.
void ReductionAddMemsetNode(tensorflow::OpKernelContext* ctx,
                            corvane_helpers::graph_builder::graph_build_context& context,
                            corvane_helpers::graph& graph, corvane_helpers::tensor& output);
void ReductionFillProdIdentity(tensorflow::OpKernelContext* ctx,
                               corvane_helpers::graph_builder::graph_build_context& context,
                               corvane_helpers::graph& graph, corvane_helpers::tensor& output);
void ReductionFillMeanNaN(tensorflow::OpKernelContext* ctx,
                          corvane_helpers::graph_builder::graph_build_context& context,
                          corvane_helpers::graph& graph, corvane_helpers::tensor& output);
// The output type's maximum (+inf for floats) and lowest value (-inf): what TensorFlow gives.
void ReductionFillMinIdentity(tensorflow::OpKernelContext* ctx,
                              corvane_helpers::graph_builder::graph_build_context& context,
                              corvane_helpers::graph& graph, corvane_helpers::tensor& output);
void ReductionFillMaxIdentity(tensorflow::OpKernelContext* ctx,
                              corvane_helpers::graph_builder::graph_build_context& context,
                              corvane_helpers::graph& graph, corvane_helpers::tensor& output);
// true (value 1.0) for All, false (0.0) for Any, into a bool output.
void ReductionFillBoolValue(tensorflow::OpKernelContext* ctx,
                            corvane_helpers::graph_builder::graph_build_context& context,
                            corvane_helpers::graph& graph, corvane_helpers::tensor& output,
                            float value);

// What a plan fixes.
struct ReductionPlanInfo {
  const char* prefix;   // node kernel name before the type suffix
  const char* post_op;  // a node after the reduction ("sqrt"), or null
  ReductionFill fill;   // the empty-input fill
  // The later reduce nodes of a chain ("reduce_sum_fwd_" after the first sum of squares); null:
  // the prefix again.
  const char* later_prefix = nullptr;
};

template <typename Plan>
ReductionPlanInfo PlanInfo();
template <>
ReductionPlanInfo PlanInfo<ReduceSumPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceProdPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceMeanPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceAllPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceAnyPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceMinPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceMaxPlan>();
template <>
ReductionPlanInfo PlanInfo<ReduceEuclideanNormPlan>();

// The merged sizes of axis runs, innermost first: `dims` is a runtime shape (innermost first)
// and `runtime_axes` the reduced runtime dimensions, strictly descending. A run of adjacent
// axes becomes one dimension of their product; UNIMPLEMENTED when such a product does not fit a
// runtime dimension (32-bit signed), so nothing is built on a wrapped size.
tensorflow::Status CheckMergedAxisRuns(const std::vector<uint64_t>& dims,
                                       const std::vector<int>& runtime_axes);

// The body shared by every instance.
struct ReductionSettings {
  ReductionPlanInfo plan;
  bool keep_dims = false;
  const std::vector<std::string>* int8_via_int32_kernels = nullptr;
  const std::vector<std::string>* int32_kernels = nullptr;
};
void AddReductionNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                       const std::vector<int>& output_indices, const ReductionSettings& settings);

template <typename Plan, typename T, typename Tidx>
class ReductionOp : public KaveroKernel {
 public:
  // The records hold runtime axes only and every node's rule takes its sizes from the call;
  // an empty input builds a fill instead of the chain.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ReductionOp(tensorflow::OpKernelConstruction* ctx);

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    ReductionSettings settings;
    settings.plan = PlanInfo<Plan>();
    settings.keep_dims = keep_dims_;
    settings.int8_via_int32_kernels = &int8_via_int32_kernels_;
    settings.int32_kernels = &int32_kernels_;
    AddReductionNodes(*this, ctx, graph, outputs, output_indices, settings);
  }

 private:
  tensorflow::TensorFormat data_format_ = tensorflow::FORMAT_NHWC;
  bool keep_dims_ = false;
  // Node prefixes whose int8/uint8 data are widened to int32 around the reduction.
  std::vector<std::string> int8_via_int32_kernels_{"reduce_max_fwd_"};
  // Node prefixes with an int32 variant (int64 data narrowed to it); other prefixes reduce
  // int32 data in float32.
  std::vector<std::string> int32_kernels_{"reduce_max_fwd_", "reduce_sum_fwd_"};
};

// Reads the node's attributes; defined for every registered instance in kvu_reduction_op.cc.
void ConstructReduction(tensorflow::OpKernelConstruction* ctx,
                        tensorflow::TensorFormat* data_format, bool* keep_dims);

template <typename Plan, typename T, typename Tidx>
ReductionOp<Plan, T, Tidx>::ReductionOp(tensorflow::OpKernelConstruction* ctx)
    : KaveroKernel(ctx) {
  ConstructReduction(ctx, &data_format_, &keep_dims_);
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_REDUCTION_OP_H_

// The axis grouping of the reductions: runs of adjacent axes merge into one runtime dimension,
// which must fit 32 bits; and what each plan fixes.
#include "kavero_device/kernels/math/kvu_reduction_op.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tensorflow_kvu {
namespace {

TEST(ReductionAxisRuns, AMergedRunAboveTheRuntimeDimensionIsRefused) {
  // TensorFlow shape [65536, 65536, 2]: runtime dimensions (2, 65536, 65536).
  const std::vector<uint64_t> dims = {2, 65536, 65536};
  // Axes 0 and 1 (runtime 2 and 1) merge into 2^32 elements: refused before any node.
  const tensorflow::Status merged = CheckMergedAxisRuns(dims, {2, 1});
  EXPECT_EQ(merged.code(), tensorflow::error::UNIMPLEMENTED) << merged;
  // Each axis alone, or two that are not adjacent, stays within a dimension.
  EXPECT_TRUE(CheckMergedAxisRuns(dims, {2}).ok());
  EXPECT_TRUE(CheckMergedAxisRuns(dims, {2, 0}).ok());
  EXPECT_TRUE(CheckMergedAxisRuns({2, 3, 4}, {2, 1, 0}).ok());
  // The largest run that fits: 2^31 - 1 elements.
  EXPECT_TRUE(CheckMergedAxisRuns({1, 2147483647}, {1, 0}).ok());
  EXPECT_FALSE(CheckMergedAxisRuns({2, 1073741824}, {1, 0}).ok());
}

TEST(ReductionPlans, NodesAndFollowUps) {
  struct Want {
    ReductionPlanInfo info;
    std::string prefix;
    bool post;
  };
  const Want wants[] = {{PlanInfo<ReduceSumPlan>(), "reduce_sum_fwd_", false},
                        {PlanInfo<ReduceProdPlan>(), "reduce_prod_fwd_", false},
                        {PlanInfo<ReduceMeanPlan>(), "reduce_mean_fwd_", false},
                        {PlanInfo<ReduceAllPlan>(), "reduce_min_fwd_", false},
                        {PlanInfo<ReduceAnyPlan>(), "reduce_max_fwd_", false},
                        {PlanInfo<ReduceMinPlan>(), "reduce_min_fwd_", false},
                        {PlanInfo<ReduceMaxPlan>(), "reduce_max_fwd_", false},
                        {PlanInfo<ReduceEuclideanNormPlan>(), "reduce_sum_square_fwd_", true}};
  for (const Want& w : wants) {
    EXPECT_EQ(w.info.prefix, w.prefix);
    EXPECT_EQ(w.info.post_op != nullptr, w.post) << w.prefix;
    EXPECT_NE(w.info.fill, nullptr) << w.prefix;
  }
  // The norm sums the squares once, then sums.
  EXPECT_EQ(std::string(PlanInfo<ReduceEuclideanNormPlan>().later_prefix), "reduce_sum_fwd_");
}

}  // namespace
}  // namespace tensorflow_kvu

// Buckets, their ranges under each policy, and the frequent-bucket split, on tables of shape
// histories.
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::TensorShape;

// One input (index 0) of rank 2: [batch, 4].
BucketShapes Batch(int64_t batch) { return {{0, TensorShape({batch, 4})}}; }

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  using Vars = std::map<std::string, std::string>;
  explicit ScopedEnv(Vars vars) : vars_(std::move(vars)) {
    for (const auto& v : vars_) setenv(v.first.c_str(), v.second.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& v : vars_) unsetenv(v.first.c_str());
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Runs one call through the lookup order of the compiler; returns the bucket id.
uint64_t Call(DynamicBucketInfo& info, const BucketShapes& shapes, const PadShapes& pads = {}) {
  info.CollectDynamicDims(shapes);
  absl::optional<uint64_t> id = info.GetBucketId(shapes);
  return id.has_value() ? *id : info.CreateBucketId(shapes, pads);
}

TEST(DynamicBucketInfoTest, FirstCallMakesTheStaticBucketAndAChangeMakesADimensionDynamic) {
  DynamicBucketInfo info;
  EXPECT_EQ(Call(info, Batch(8)), 0u);
  EXPECT_EQ(info.lookup_count(), 0u);
  EXPECT_TRUE(info.dims_history().empty());
  EXPECT_TRUE(info.buckets()[0].ranges().empty());

  info.CollectDynamicDims(Batch(12));
  ASSERT_EQ(info.dynamic_dims().flat_dd_.size(), 1u);
  EXPECT_EQ(info.dynamic_dims().flat_dd_[0].input_idx, 0);
  EXPECT_EQ(info.dynamic_dims().flat_dd_[0].dim_idx, 0);
  EXPECT_EQ(info.dynamic_dims().flat_dd_[0].first_value, 8);
  ASSERT_EQ(info.dims_history().entries().size(), 1u);
  EXPECT_EQ(info.dims_history().last(), std::vector<int32_t>({12}));
  EXPECT_FALSE(info.GetBucketId(Batch(12)).has_value());
  EXPECT_EQ(info.CreateBucketId(Batch(12), {}), 1u);
  // CALCULATED/CALCULATED: [2, 2 * size].
  EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{2, 24}}));
  const DynamicBucketInfo::ResultShapes shapes = info.CalculateShapes(1);
  EXPECT_TRUE(shapes.is_dynamic);
  EXPECT_EQ(shapes.DebugString(), "0:[2,4,]-[24,4,] ");
  EXPECT_EQ(shapes.dynamic_shapes.at(0).min.rank().value, 2u);
  EXPECT_EQ(shapes.dynamic_shapes.at(0).max[0], 4u);
  EXPECT_EQ(shapes.dynamic_shapes.at(0).max[1], 24u);

  // Sizes inside the range reuse the bucket; the reference size reuses the static bucket.
  EXPECT_EQ(Call(info, Batch(3)), 1u);
  EXPECT_EQ(Call(info, Batch(24)), 1u);
  EXPECT_EQ(Call(info, Batch(8)), 0u);
  EXPECT_EQ(Call(info, Batch(25)), 2u);
  EXPECT_EQ(info.bucket(2).ranges(), DimRanges({{2, 50}}));
  // Both 1 and 2 hold 20: the narrower wins.
  EXPECT_EQ(Call(info, Batch(20)), 1u);
}

TEST(DynamicBucketInfoTest, CandidatesAndTheirOrder) {
  DynamicBucketInfo info;
  Call(info, Batch(5));
  Call(info, Batch(10));  // bucket 1: [2, 20]
  Call(info, Batch(30));  // bucket 2: [2, 60]
  ASSERT_EQ(info.buckets().size(), 3u);
  const struct {
    int64_t batch;
    int64_t expected;
  } cases[] = {{5, 0}, {2, 1}, {20, 1}, {21, 2}, {60, 2}, {61, -1}, {1, -1}};
  for (const auto& c : cases) {
    info.CollectDynamicDims(Batch(c.batch));
    absl::optional<uint64_t> id = info.GetBucketId(Batch(c.batch));
    EXPECT_EQ(id.has_value() ? static_cast<int64_t>(*id) : -1, c.expected) << c.batch;
  }
}

TEST(DynamicBucketInfoTest, UnorderedRangesAndEqualityPatterns) {
  Bucket reversed({{10, 4}}, {}, true, {}, AverageTime());
  for (int32_t v : {4, 6, 10}) EXPECT_TRUE(reversed.IsInRange({v})) << v;
  for (int32_t v : {3, 11}) EXPECT_FALSE(reversed.IsInRange({v})) << v;

  Bucket equal_dims({{2, 20}, {2, 20}}, {}, true, {0, 0}, AverageTime());
  EXPECT_FALSE(equal_dims.ValidateUniqueDimsConfig({0, 1}));
  EXPECT_TRUE(equal_dims.ValidateUniqueDimsConfig({0, 0, 2}));

  DynamicBucketInfo info;
  const BucketShapes square = {{0, TensorShape({3, 3})}};
  Call(info, square);
  info.CollectDynamicDims({{0, TensorShape({5, 5})}});
  EXPECT_EQ(info.ExtractUniqueDynamicDimsConfig({{0, TensorShape({5, 5})}}),
            std::vector<int32_t>({0, 0}));
  Call(info, {{0, TensorShape({6, 6})}});
  // [6, 7] lies in both ranges but breaks the pattern of the bucket made for [6, 6].
  info.CollectDynamicDims({{0, TensorShape({6, 7})}});
  EXPECT_FALSE(info.GetBucketId({{0, TensorShape({6, 7})}}).has_value());
}

TEST(DynamicBucketInfoTest, DimensionsThatBecomeDynamicLaterKeepOldBucketsToTheirFirstValue) {
  DynamicBucketInfo info;
  const auto shapes = [](int64_t a, int64_t b) -> BucketShapes {
    return {{0, TensorShape({a, 4})}, {1, TensorShape({b})}};
  };
  Call(info, shapes(4, 7));
  EXPECT_EQ(Call(info, shapes(6, 7)), 1u);  // dim 0 of input 0 dynamic: [2, 12]
  EXPECT_EQ(Call(info, shapes(6, 9)), 2u);  // input 1 now dynamic too
  EXPECT_EQ(info.bucket(2).ranges(), DimRanges({{2, 12}, {2, 18}}));
  // Bucket 1 serves only calls whose input 1 has its first value, 7.
  EXPECT_EQ(Call(info, shapes(5, 7)), 1u);
  EXPECT_EQ(Call(info, shapes(5, 8)), 2u);
  EXPECT_TRUE(info.IsConsistentDynamicDimsCount());
  EXPECT_EQ(info.GetDynamicInputs(), (std::unordered_set<int32_t>{0, 1}));
}

TEST(DynamicBucketInfoTest, ForcedDimensions) {
  const struct {
    const char* flag;
    DimRanges ranges;  // of the first bucket for shapes {0: [6, 3], 1: [5]}
  } cases[] = {
      {"-1", {{2, 12}, {2, 6}, {2, 10}}},
      {"0:1", {{2, 6}}},
      {"1:-1,0:0", {{2, 12}, {2, 10}}},
      {"1", {{2, 6}}},
      {"x,0:0", {{2, 12}}},  // a malformed entry is skipped
  };
  for (const auto& c : cases) {
    ScopedEnv env(ScopedEnv::Vars{{"TF_FORCE_DYNAMIC_DIMS", c.flag}});
    DynamicBucketInfo info;
    const BucketShapes shapes = {{0, TensorShape({6, 3})}, {1, TensorShape({5})}};
    info.CollectDynamicDims(shapes);
    EXPECT_FALSE(info.GetBucketId(shapes).has_value()) << c.flag;
    // Bucket 0 stands for the family's first shapes compiled on their own (the compiler takes
    // id 0 for that); a first call that is already dynamic gets the next one.
    EXPECT_EQ(info.CreateBucketId(shapes, {}), 1u) << c.flag;
    EXPECT_EQ(info.bucket(1).ranges(), c.ranges) << c.flag;
    EXPECT_EQ(info.GetBucketId(shapes), absl::optional<uint64_t>(1)) << c.flag;
  }
}

// Shapes {0: [n, 4]} whose dimension 0 the device computed, at most `bound` long.
BoundedDimsMap Bounded(int32_t bound) { return {{0, {{0, bound}}}}; }

TEST(DynamicBucketInfoTest, BoundedDimensionsAreCoveredWholeFromTheFirstCall) {
  DynamicBucketInfo info;
  info.CollectDynamicDims(Batch(40), Bounded(64));
  ASSERT_FALSE(info.GetBucketId(Batch(40)).has_value());
  const uint64_t id = info.CreateBucketId(Batch(40), {});
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(info.bucket(id).ranges(), DimRanges({{1, 64}}));
  EXPECT_FALSE(info.bucket(id).refine_candidate());
  // Every later length up to the bound, 1 and the bound itself included, takes that bucket.
  for (int64_t n : {20, 1, 64, 63, 2, 40}) {
    info.CollectDynamicDims(Batch(n), Bounded(64));
    EXPECT_EQ(info.GetBucketId(Batch(n)), absl::optional<uint64_t>(id)) << n;
  }
  // Another policy pair (tried when the whole range fails to compile) ranges as before.
  bool small = false;
  EXPECT_EQ(info.CalculateRanges(Batch(40), {}, HISTORIC, CURRENT, small),
            DimRanges({{1, 40}}));
}

TEST(DynamicBucketInfoTest, ABoundThatGrowsGetsABucketOfTwiceItsBound) {
  // The non-zero rows of a cached past: every row is filled, and the past grows by one a call.
  DynamicBucketInfo info;
  info.CollectDynamicDims(Batch(4), Bounded(4));
  EXPECT_EQ(info.CreateBucketId(Batch(4), {}), 1u);
  EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{1, 4}}));
  std::vector<uint64_t> made;
  for (int64_t n = 5; n <= 20; ++n) {
    info.CollectDynamicDims(Batch(n), Bounded(static_cast<int32_t>(n)));
    if (!info.GetBucketId(Batch(n)).has_value()) {
      made.push_back(static_cast<uint64_t>(n));
      info.CreateBucketId(Batch(n), {});
    }
  }
  // One bucket per doubling, not one per length.
  EXPECT_EQ(made, std::vector<uint64_t>({5, 11}));
  EXPECT_EQ(info.bucket(2).ranges(), DimRanges({{1, 10}}));
  EXPECT_EQ(info.bucket(3).ranges(), DimRanges({{1, 22}}));
  EXPECT_FALSE(info.bucket(3).refine_candidate());
}

// A cached past [1, L, 8] (input 0) and the attention bias over the key, one longer, [1, 1, L + 1]
// (input 1), as a decoder step gets them.
BucketShapes PastAndKey(int64_t past, int64_t key) {
  return {{0, TensorShape({1, past, 8})}, {1, TensorShape({1, 1, key})}};
}

TEST(DynamicBucketInfoTest, SizesThatMoveTogetherKeepTheirOffsetAtBothEndsOfTheRange) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> calls;  // (past, key), the last one the call
    DimRanges ranges;
  } cases[] = {
      // Each range on its own would be [2, 8] and [2, 10]: a [.., 2] past beside a [.., 2] key.
      {"key one longer", {{2, 3}, {3, 4}, {4, 5}}, {{2, 8}, {3, 9}}},
      {"key one shorter", {{3, 2}, {4, 3}, {5, 4}}, {{2, 10}, {1, 9}}},
      {"key much shorter: the past starts where the key is 1",
       {{9, 2}, {10, 3}, {11, 4}},
       {{8, 22}, {1, 15}}},
      // Sizes that moved apart once are not tied.
      {"moved apart", {{2, 3}, {3, 4}, {4, 7}}, {{2, 8}, {2, 14}}},
  };
  for (const auto& c : cases) {
    DynamicBucketInfo info;
    for (const auto& call : c.calls) info.CollectDynamicDims(PastAndKey(call.first, call.second));
    const BucketShapes last = PastAndKey(c.calls.back().first, c.calls.back().second);
    ASSERT_FALSE(info.GetBucketId(last).has_value()) << c.name;
    const uint64_t id = info.CreateBucketId(last, {});
    EXPECT_EQ(info.bucket(id).ranges(), c.ranges) << c.name;
    EXPECT_EQ(info.GetBucketId(last), absl::optional<uint64_t>(id)) << c.name;
  }
}

TEST(DynamicBucketInfoTest, ATiedBucketServesOnlyCallsThatKeepTheOffset) {
  DynamicBucketInfo info;
  EXPECT_EQ(Call(info, PastAndKey(2, 3)), 0u);
  EXPECT_EQ(Call(info, PastAndKey(3, 4)), 1u);
  EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{2, 6}, {3, 7}}));
  // Every later step of the same generation takes it, up to the range's end.
  for (int64_t past : {4, 5, 6, 3}) {
    EXPECT_EQ(Call(info, PastAndKey(past, past + 1)), 1u) << past;
  }
  // Sizes inside both ranges with another offset are shapes the recipe was not built for.
  info.CollectDynamicDims(PastAndKey(4, 6));
  EXPECT_FALSE(info.GetBucketId(PastAndKey(4, 6)).has_value());
  // The history now holds the offset broken: the next bucket is not tied.
  EXPECT_EQ(info.CreateBucketId(PastAndKey(4, 6), {}), 2u);
  EXPECT_EQ(info.bucket(2).ranges(), DimRanges({{2, 8}, {2, 12}}));
  // The first bucket's recipe was built for the offset: a call keeping it still takes it.
  EXPECT_EQ(Call(info, PastAndKey(5, 6)), 1u);
}

TEST(DynamicBucketInfoTest, UnboundedDimensionsKeepTheirRanges) {
  DynamicBucketInfo info;
  // A bound below the call's size is no bound of it.
  info.CollectDynamicDims(Batch(40), Bounded(30));
  EXPECT_EQ(Call(info, Batch(40)), 0u);  // still the static first shapes
  EXPECT_EQ(Call(info, Batch(20)), 1u);
  EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{2, 40}}));
  EXPECT_TRUE(info.bucket(1).refine_candidate());
}

// A family whose one dynamic dimension has the given history; the last value is the call.
DimRanges RangesFor(const std::vector<int64_t>& history, DynamicDimsPolicy min_policy,
                    DynamicDimsPolicy max_policy, bool* small = nullptr) {
  DynamicBucketInfo info;
  info.CollectDynamicDims(Batch(history.front() + 1000));
  for (int64_t v : history) info.CollectDynamicDims(Batch(v));
  bool flag = false;
  DimRanges ranges = info.CalculateRanges(Batch(history.back()), {}, min_policy, max_policy, flag);
  if (small != nullptr) *small = flag;
  return ranges;
}

TEST(DynamicBucketRangesTest, PerPolicy) {
  const struct {
    std::vector<int64_t> history;
    DynamicDimsPolicy min_policy, max_policy;
    DimRange range;
    bool small;
  } cases[] = {
      {{10}, CALCULATED, CALCULATED, {2, 20}, false},
      {{10}, CURRENT, CURRENT, {10, 10}, false},
      {{1}, CALCULATED, CALCULATED, {1, 1}, true},
      {{0}, HISTORIC, FLATTENED, {0, 0}, true},
      {{4, 8, 6}, HISTORIC, HISTORIC, {4, 8}, false},
      // No earlier call is at least as large: the call itself.
      {{4, 3, 9}, HISTORIC, HISTORIC, {3, 9}, false},
      {{1500000000}, CALCULATED, CALCULATED, {2, 2147483647}, false},
      {{7}, FLATTENED, FLATTENED, {2, 14}, false},
  };
  for (const auto& c : cases) {
    bool small = false;
    EXPECT_EQ(RangesFor(c.history, c.min_policy, c.max_policy, &small), DimRanges({c.range}))
        << stringify(c.min_policy) << "/" << stringify(c.max_policy) << " " << c.history.back();
    EXPECT_EQ(small, c.small) << c.history.back();
  }
}

TEST(DynamicBucketRangesTest, FlattenedSpreadsTheStepsOverAnInputsDimensions) {
  DynamicBucketInfo info;
  const BucketShapes first = {{0, TensorShape({1, 1})}, {1, TensorShape({1})}};
  const BucketShapes call = {{0, TensorShape({3, 4})}, {1, TensorShape({6})}};
  info.CollectDynamicDims(first);
  info.CollectDynamicDims(call);
  auto flat = info.CalculateFlattenedMultipliers(call, 2);
  EXPECT_EQ(flat[0][0], std::make_pair(2, 2));
  EXPECT_EQ(flat[0][1], std::make_pair(2, 2));
  EXPECT_EQ(flat[1][0], std::make_pair(4, 4));
  bool small = false;
  EXPECT_EQ(info.CalculateRanges(call, {}, FLATTENED, FLATTENED, small),
            DimRanges({{2, 6}, {2, 8}, {4, 24}}));

  // N = 3 over sizes [1, 7, 9]: minimum values [1, 4, 2].
  DynamicBucketInfo three;
  three.CollectDynamicDims({{0, TensorShape({2, 2, 2})}});
  three.CollectDynamicDims({{0, TensorShape({1, 7, 9})}});
  three.CollectDynamicDims({{0, TensorShape({3, 7, 9})}});
  auto mins = three.CalculateFlattenedMultipliers({{0, TensorShape({3, 7, 9})}}, 2);
  auto one = three.CalculateFlattenedMultipliers({{0, TensorShape({1, 7, 9})}}, 2);
  EXPECT_EQ(one[0][0].first, 1);
  EXPECT_EQ(one[0][1].first, 2);
  EXPECT_EQ(one[0][2].first, 2);
  EXPECT_EQ(mins[0][0].first, 2);
}

TEST(DynamicBucketRangesTest, PadInputsFollowThePadOutput) {
  DynamicBucketInfo info;
  // Input 0: paddings [1, 2] (rank 2 = 2 x the pad's rank 1), dimension 0 dynamic.
  info.CollectDynamicDims({{0, TensorShape({3, 2})}});
  info.CollectDynamicDims({{0, TensorShape({5, 2})}});
  PadShapes pads = {{0, {TensorShape({5}), TensorShape({9})}}};
  EXPECT_EQ(info.GetMaxMultiplier(pads), 1);
  EXPECT_EQ(info.GetMaxMultiplier({{0, {TensorShape({4}), TensorShape({9})}}}), 2);
  bool small = false;
  EXPECT_EQ(info.CalculateRanges({{0, TensorShape({5, 2})}}, pads, CALCULATED, CALCULATED, small),
            DimRanges({{7, 4}}));
}

TEST(DynamicBucketRangesTest, PolicyDefaultsOrdersAndUpdates) {
  using corvane_helpers::graph_builder::CompilationPass;
  EXPECT_EQ(GetDynamicPolicyOrder(CompilationPass::dynamic_min),
            std::vector<DynamicDimsPolicy>({DEFAULT, FLATTENED, HISTORIC}));
  EXPECT_EQ(GetDynamicPolicyOrder(CompilationPass::dynamic_max),
            std::vector<DynamicDimsPolicy>({DEFAULT, FLATTENED, HISTORIC, CURRENT}));
  EXPECT_TRUE(GetDynamicPolicyOrder(CompilationPass::static_pass).empty());
  {
    ScopedEnv env(
        ScopedEnv::Vars{{"TF_DYNAMIC_MIN_POLICY_ORDER", "4,3"}, {"TF_DYNAMIC_MAX_POLICY_ORDER", "5,,2"}});
    EXPECT_EQ(GetDynamicPolicyOrder(CompilationPass::dynamic_min),
              std::vector<DynamicDimsPolicy>({FLATTENED, HISTORIC}));
    // Malformed: the default order.
    EXPECT_EQ(GetDynamicPolicyOrder(CompilationPass::dynamic_max).size(), 4u);
  }
  {
    ScopedEnv env(
        ScopedEnv::Vars{{"TF_DYNAMIC_MAX_POLICY_DEFAULT", "5"}, {"TF_DYNAMIC_MIN_POLICY_DEFAULT", "9"}});
    DynamicBucketInfo info;
    Call(info, Batch(4));
    EXPECT_EQ(Call(info, Batch(10)), 1u);
    EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{2, 10}}));
    EXPECT_EQ(info.min_policy(), CALCULATED);
    EXPECT_EQ(info.max_policy(), CURRENT);
  }
  DynamicBucketInfo info;
  Call(info, Batch(4));
  Call(info, Batch(10));
  DynamicDimsPolicy min_policy = CALCULATED, max_policy = CALCULATED;
  EXPECT_FALSE(info.UpdateBucketingPolicy(1, Batch(10), {}, min_policy, max_policy));
  min_policy = CURRENT;
  max_policy = DEFAULT;
  EXPECT_TRUE(info.UpdateBucketingPolicy(1, Batch(10), {}, min_policy, max_policy));
  EXPECT_EQ(max_policy, CALCULATED);
  EXPECT_EQ(info.bucket(1).ranges(), DimRanges({{10, 20}}));
  EXPECT_EQ(info.min_policy(), CURRENT);
  // The total width stays that of the bucket as made.
  EXPECT_EQ(info.bucket(1).total_width(), 18u);
}

TEST(BucketTimeTest, FirstTimeIsDroppedAndASplitBucketStopsBeingACandidate) {
  Bucket fresh({{2, 20}}, {}, true, {}, AverageTime());
  fresh.UpdateTime(900);
  EXPECT_EQ(fresh.measured_time().count, 0);
  fresh.UpdateTime(1000);
  fresh.UpdateTime(2000);
  EXPECT_FLOAT_EQ(fresh.measured_time().average, 1500);
  EXPECT_TRUE(fresh.refine_candidate());

  const struct {
    float reference;
    uint64_t time;
    bool candidate;
  } cases[] = {{1500.7f, 1499, true}, {1500.7f, 1500, false}, {0, 1000000, true}};
  for (const auto& c : cases) {
    AverageTime reference;
    reference.average = c.reference;
    Bucket child({{2, 7}}, {}, true, {}, reference);
    child.UpdateTime(1);
    child.UpdateTime(c.time);
    EXPECT_EQ(child.refine_candidate(), c.candidate) << c.reference << " " << c.time;
  }
}

TEST(BucketSplitTest, NewRangesFromTheVotesOfTheHistory) {
  const struct {
    std::vector<int32_t> calls;
    DimRanges expected;
  } cases[] = {
      {{12, 13, 14, 15, 16}, {{12, 20}}},
      {{3, 5, 6, 7}, {{2, 7}}},
      {{8, 12, 9, 11}, {{2, 20}}},
  };
  for (const auto& c : cases) {
    Bucket b({{2, 20}}, {}, true, {}, AverageTime());
    DimsHistory history;
    for (int32_t v : c.calls) {
      b.IncStats({v});
      history.Record({v});
    }
    EXPECT_EQ(b.CalculateNewBucketRanges(history), c.expected) << c.calls.front();
    EXPECT_EQ(b.CreateNewBucket(history, true).has_value(), c.expected != b.ranges());
  }
}

TEST(BucketSplitTest, BusiestBucketIsSplitAndSkippedUntilTheSplitEnds) {
  DynamicBucketInfo info;
  Call(info, Batch(100));
  // Bucket 1 = [2, 40]; then ten lookups that mostly land high in it.
  EXPECT_EQ(Call(info, Batch(20)), 1u);
  // The creation counted two lookups: seven more make nine.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Call(info, Batch(30 + i)), 1u);
  EXPECT_EQ(info.lookup_count(), 9u);
  EXPECT_FALSE(info.BeginFrequentBucketSplit().has_value());
  EXPECT_EQ(Call(info, Batch(35)), 1u);
  absl::optional<uint64_t> split = info.BeginFrequentBucketSplit();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(*split, 2u);
  EXPECT_EQ(info.split_bucket_idx(), 2);
  EXPECT_EQ(info.lookup_count(), 0u);
  EXPECT_EQ(info.bucket(1).count(), 0u);
  EXPECT_EQ(info.bucket(2).ranges(), DimRanges({{20, 40}}));
  // Skipped while its recipe is compiled; a second split waits for the first.
  EXPECT_EQ(Call(info, Batch(35)), 1u);
  EXPECT_FALSE(info.BeginFrequentBucketSplit().has_value());
  info.EndFrequentBucketSplit();
  EXPECT_EQ(Call(info, Batch(35)), 2u);
}

TEST(BucketSplitTest, RefinementOffTimesAndSplitsNothing) {
  ScopedEnv env(ScopedEnv::Vars{{"TF_ENABLE_REFINE_BUCKETS_DYNAMIC_SHAPES", "false"}});
  DynamicBucketInfo info;
  Call(info, Batch(100));
  for (int i = 0; i < 12; ++i) Call(info, Batch(30 + i));
  EXPECT_FALSE(info.NeedTimeSlot(1));
  EXPECT_FALSE(info.BeginFrequentBucketSplit().has_value());
}

class FakeSlot : public corvane_helpers::TimeSlotBase {
 public:
  explicit FakeSlot(absl::optional<uint64_t> time) : time_(time) {}
  absl::optional<uint64_t> elapsed_time() override { return time_; }

 private:
  absl::optional<uint64_t> time_;
};

TEST(BucketTimeTest, ExecutionTimeHandlers) {
  DynamicBucketInfo info;
  Call(info, Batch(100));
  Call(info, Batch(10));
  EXPECT_TRUE(info.NeedTimeSlot(1));
  EXPECT_FALSE(info.NeedTimeSlot(7));
  EXPECT_FALSE(info.GetExecutionTimeHandler(nullptr, 1, std::make_shared<FakeSlot>(absl::nullopt))());
  for (uint64_t t : {5u, 100u, 300u}) {
    EXPECT_TRUE(info.GetExecutionTimeHandler(nullptr, 1, std::make_shared<FakeSlot>(t))());
  }
  EXPECT_FLOAT_EQ(info.bucket(1).measured_time().average, 200);
}

}  // namespace
}  // namespace tensorflow_kvu

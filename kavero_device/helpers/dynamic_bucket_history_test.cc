// The history of a family's dynamic dimension values: bounded by the distinct calls, and every
// choice drawn from it equal to the choice over the list of every call.
#include <limits>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kavero_device/helpers/dims_history.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"

namespace tensorflow_kvu {
namespace {

using tensorflow::TensorShape;
using Values = std::vector<int32_t>;

// Input 0 [batch, length]; input 1 [batch, 3] (a static size of 3 in the totals).
BucketShapes BatchLength(int64_t batch, int64_t length) {
  return {{0, TensorShape({batch, length})}, {1, TensorShape({batch, 3})}};
}

// The historic choice as the rule states it, over every call in order: entries shorter than
// the dynamic dimensions are skipped, and so are entries with a 0 or on the wrong side of the
// call in any dimension; size = sum over inputs of the static size times the product of the
// entry's values; a strictly better size wins (ties keep the earlier call); none: the last.
Values HistoricOverEveryCall(const std::vector<Values>& calls,
                             const DynamicBucketInfo::DynamicDimsHelper& dims,
                             const Values& current, bool smallest) {
  int64_t best = smallest ? std::numeric_limits<int64_t>::max() : 0;
  size_t chosen = calls.size() - 1;
  for (size_t e = 0; e < calls.size(); ++e) {
    const Values& entry = calls[e];
    if (entry.size() < dims.flat_dd_.size()) continue;
    int64_t total = 0;
    bool qualifies = true;
    for (const auto& input : dims.dims_by_input_) {
      int64_t w = dims.static_size_.count(input.first) ? dims.static_size_.at(input.first) : 1;
      for (const auto& dim : input.second) {
        const int32_t v = entry[dim.second];
        const int32_t c = current[dim.second];
        if (v == 0 || (smallest ? v > c : v < c)) qualifies = false;
        w *= v;
      }
      total += w;
    }
    if (qualifies && (smallest ? total < best : total > best)) {
      best = total;
      chosen = e;
    }
  }
  return calls[chosen];
}

TEST(DimsHistoryTest, ALongRunOverAFewShapesKeepsEachShapeOnce) {
  DynamicBucketInfo info;
  info.CollectDynamicDims(BatchLength(4, 16));
  // 60,000 calls: the batch changes first, the length too from call 30,000 on (its calls then
  // have two more values than before).
  const std::vector<std::pair<int64_t, int64_t>> early = {{2, 16}, {8, 16}, {4, 16}};
  const std::vector<std::pair<int64_t, int64_t>> late = {{2, 9}, {8, 16}, {4, 31}, {2, 16}};
  const int kCalls = 30000;
  for (int i = 0; i < kCalls; ++i) {
    const auto& s = early[i % early.size()];
    info.CollectDynamicDims(BatchLength(s.first, s.second));
  }
  for (int i = 0; i < kCalls; ++i) {
    const auto& s = late[i % late.size()];
    info.CollectDynamicDims(BatchLength(s.first, s.second));
  }
  // Flat order: batch of input 0, batch of input 1, then the length.
  const std::vector<Values> distinct = {{2, 2},     {8, 8},     {4, 4},    {2, 2, 9},
                                        {8, 8, 16}, {4, 4, 31}, {2, 2, 16}};
  const std::vector<uint64_t> calls = {10000, 10000, 10000, 7500, 7500, 7500, 7500};
  const DimsHistory& history = info.dims_history();
  ASSERT_EQ(history.entries().size(), distinct.size());
  for (size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_EQ(history.entries()[i].values, distinct[i]) << i;
    EXPECT_EQ(history.entries()[i].calls, calls[i]) << i;
  }
  EXPECT_EQ(history.calls(), 2u * kCalls);
  EXPECT_EQ(history.last(), Values({2, 2, 16}));
}

TEST(DimsHistoryTest, HistoricChoiceEqualsTheChoiceOverEveryCall) {
  using Calls = std::vector<std::pair<int64_t, int64_t>>;
  const struct {
    const char* name;
    Calls calls;  // the first makes the reference shapes; the rest are recorded
    int repeat;   // times the recorded calls are made in a row
  } cases[] = {
      {"repeats", {{6, 8}, {4, 8}, {2, 8}, {4, 8}, {6, 8}, {2, 8}, {4, 8}}, 1},
      {"many repeats of three", {{6, 8}, {2, 8}, {5, 8}, {3, 8}}, 500},
      // The length changes only from the fourth call: the first three entries are shorter.
      {"shorter entries first",
       {{4, 8}, {2, 8}, {6, 8}, {3, 8}, {6, 12}, {2, 4}, {6, 8}, {3, 16}, {4, 10}},
       1},
      // batch x (length + 3): (2, 9), (3, 5) and (4, 3) all weigh 24, (4, 5) and (2, 13) 32.
      {"ties, one order", {{3, 5}, {2, 9}, {4, 3}, {2, 9}, {3, 5}, {4, 9}}, 1},
      {"ties, another order", {{4, 3}, {3, 5}, {2, 9}, {4, 3}, {4, 9}}, 1},
      {"ties of the largest", {{3, 3}, {4, 5}, {2, 13}, {4, 5}, {2, 5}}, 1},
      {"ties repeated", {{3, 3}, {2, 9}, {4, 3}, {3, 5}, {4, 9}}, 3},
      // A call of batch 0 has no smaller call: the choice is the last call, which is not the
      // newest of the distinct calls.
      {"nothing qualifies: the last call", {{3, 8}, {0, 8}, {5, 8}, {3, 8}, {0, 8}}, 1},
      {"nothing qualifies after repeats", {{3, 8}, {0, 8}, {5, 8}, {0, 8}}, 4},
  };
  for (const auto& c : cases) {
    DynamicBucketInfo info;
    std::vector<Values> every;
    info.CollectDynamicDims(BatchLength(c.calls[0].first, c.calls[0].second));
    for (int r = 0; r < c.repeat; ++r) {
      for (size_t i = 1; i < c.calls.size(); ++i) {
        const BucketShapes shapes = BatchLength(c.calls[i].first, c.calls[i].second);
        info.CollectDynamicDims(shapes);
        every.push_back(info.ExtractDynamicDimsValue(shapes));
      }
    }
    // Every call made and then some: the shapes of each call in turn, not only the last.
    for (size_t i = 1; i < c.calls.size(); ++i) {
      const BucketShapes shapes = BatchLength(c.calls[i].first, c.calls[i].second);
      const Values current = info.ExtractDynamicDimsValue(shapes);
      EXPECT_EQ(info.CalculateHistoricMin(shapes),
                HistoricOverEveryCall(every, info.dynamic_dims(), current, true))
          << c.name << ", call " << i;
      EXPECT_EQ(info.CalculateHistoricMax(shapes),
                HistoricOverEveryCall(every, info.dynamic_dims(), current, false))
          << c.name << ", call " << i;
    }
  }
}

TEST(DimsHistoryTest, HistoricRangesOfACallWithNothingSmallerComeFromTheLastCall) {
  DynamicBucketInfo info;
  const auto shapes = [](int64_t batch, int64_t length) -> BucketShapes {
    return {{0, TensorShape({batch, length})}};
  };
  info.CollectDynamicDims(shapes(3, 8));
  // (0, 8) is the last call but not the newest of the distinct calls.
  for (const auto& s : std::vector<std::pair<int64_t, int64_t>>{{5, 10}, {0, 8}, {2, 4}, {0, 8}}) {
    info.CollectDynamicDims(shapes(s.first, s.second));
  }
  bool small = false;
  // Batch 0 is below 2: (0, 0). No call is at most (0, 8) without a 0: the length's minimum is
  // the last call's, 8; its maximum the largest call not below it, 10.
  EXPECT_EQ(info.CalculateRanges(shapes(0, 8), {}, HISTORIC, HISTORIC, small),
            DimRanges({{0, 0}, {8, 10}}));
  EXPECT_TRUE(small);
}

// The split as the rule states it, over every call: each call inside the bucket votes +1 per
// dimension above the middle point and -1 otherwise; the threshold is three quarters of all
// the calls, inside the bucket or not.
DimRanges SplitOverEveryCall(const tensorflow_kvu::Bucket& b, const std::vector<Values>& calls) {
  std::vector<int64_t> votes(b.ranges().size(), 0);
  for (const Values& v : calls) {
    if (v.size() != b.middle_point().size() || !b.IsInRange(v)) continue;
    for (size_t j = 0; j < v.size(); ++j) votes[j] += v[j] > b.middle_point()[j] ? 1 : -1;
  }
  const int64_t threshold = static_cast<int64_t>(static_cast<float>(calls.size()) * 0.75f);
  DimRanges ranges = b.ranges();
  for (size_t j = 0; j < ranges.size(); ++j) {
    if (votes[j] >= threshold) ranges[j].first = b.middle_point()[j];
    if (votes[j] <= -threshold) ranges[j].second = b.middle_point()[j];
  }
  return ranges;
}

TEST(DimsHistoryTest, SplitVotesCountEveryCall) {
  const struct {
    std::vector<Values> lookups;  // the calls that chose the bucket (its middle point)
    std::vector<Values> calls;    // every call of the family
  } cases[] = {
      // Once each, the four low calls would not outvote the high ones; counted, they do.
      {{{12}, {3}}, {{12}, {13}, {14}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}, {3}}},
      {{{12}, {3}}, {{3}, {13}, {3}, {14}, {3}, {13}, {3}, {14}, {3}, {13}, {3}}},
      // Calls outside the bucket (30) weigh in the threshold only.
      {{{12}}, {{13}, {14}, {13}, {14}, {30}, {30}, {30}, {30}}},
      {{{12}}, {{13}, {14}, {13}, {14}, {13}, {14}, {30}}},
      // Shorter calls (before a second dimension became dynamic) do not vote.
      {{{12, 5}}, {{13}, {13}, {13}, {13}, {13, 6}, {14, 4}, {13, 6}, {14, 4}, {13, 6}}},
  };
  for (const auto& c : cases) {
    const DimRanges ranges(c.lookups[0].size(), {2, 20});
    tensorflow_kvu::Bucket b(ranges, {}, true, {}, AverageTime());
    for (const Values& v : c.lookups) b.IncStats(v);
    const DimsHistory history(c.calls);
    const DimRanges expected = SplitOverEveryCall(b, c.calls);
    EXPECT_EQ(b.CalculateNewBucketRanges(history), expected) << c.calls.size();
    EXPECT_EQ(b.CreateNewBucket(history, true).has_value(), expected != ranges) << c.calls.size();
  }
}

}  // namespace
}  // namespace tensorflow_kvu

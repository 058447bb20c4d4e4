// Shape buckets of a dynamic cluster family.
//
// A dynamic cluster is compiled once per shape bucket: a range of input shapes served by one
// recipe. DynamicBucketInfo keeps, for one cluster family, which dimensions of which inputs have
// been seen to change (the dynamic dimensions, numbered by a flat index in the order they were
// found), the history of their values (each distinct list once: DimsHistory) and the buckets.
// A bucket holds a [min, max] range per flat dynamic dimension that existed when it was made.
//
// Calling order for one call (DynamicClusterCompiler):
//
//   if (info.IsOutsideBuckets(shapes)) { /* compile the call statically */ }
//   info.CollectDynamicDims(shapes);
//   absl::optional<uint64_t> id = info.GetBucketId(shapes);
//   if (!id) id = info.CreateBucketId(shapes, pad_shapes);
//   ResultShapes bucket = info.CalculateShapes(*id);
//
// The range of a new bucket follows the current minimum and maximum policies (DynamicDimsPolicy);
// the compiler may recompute a bucket's ranges with other policies (UpdateBucketingPolicy) when a
// compilation fails. Buckets that serve most calls are timed and split into narrower ones
// (BeginFrequentBucketSplit / EndFrequentBucketSplit), whose recipes are compiled in the
// background.
//
// ResultShapes is the set of shapes of one bucket, keyed by cluster input index; only inputs with
// a dynamic dimension have an entry. Its Hash enters the cluster signature of a dynamic call, and
// through it the recipe's key in the memory and disk caches. The maps are ordered by input index
// on purpose: Hash and DebugString walk them in iteration order, and the disk cache needs the
// same value in every process.
//
// Dimension sizes and range bounds are 32-bit signed; a framework size is truncated when it is
// recorded. A range may hold min > max (ranges derived from Pad outputs); membership treats every
// range as unordered.
//
// Thread-safety: no lock. The owner serialises the calls (the kernel's mutex), except the split
// marker, which the background refinement clears from its own thread: it is atomic.
#ifndef KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_
#define KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/compilation_pass.h"
#include "corvane_helpers/tensor_shape.h"
#include "corvane_helpers/time_slot.h"
#include "kavero_device/helpers/dims_history.h"
#include "kavero_device/helpers/dynamic_dims_policy.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

class CompilationStatistics;

// A running average of launch times (microseconds).
struct AverageTime {
  float average = 0;
  float count = 0;
};

// Input and output shape of a Pad node whose paddings come from a dynamic cluster input. The
// paddings input has twice the rank of `output`; its dimension d stands for dimension d / 2.
struct InputOutputShapes {
  tensorflow::TensorShape input;
  tensorflow::TensorShape output;
};

using DimRange = std::pair<int32_t, int32_t>;
using DimRanges = std::vector<DimRange>;
// Per flat dynamic dimension k, {j, offset}: dimension k has always been dimension j's size plus
// offset (a key length one longer than the past it was concatenated from); j == k: no tie.
using DimTies = std::vector<std::pair<int32_t, int32_t>>;
// Input index -> dimension index -> flat index.
using DynamicDimsMap = std::map<int32_t, std::map<int32_t, int32_t>>;
using BucketShapes = std::map<int, tensorflow::TensorShape>;
using PadShapes = std::unordered_map<int, InputOutputShapes>;
// Input index -> dimension index -> the longest size the call's data admits there (a length
// the device computed: Unique, Where, a boolean mask; see bounded_length.h).
using BoundedDimsMap = std::map<int32_t, std::map<int32_t, int32_t>>;

class Bucket {
 public:
  Bucket(DimRanges ranges, DynamicDimsMap dims, bool refine_candidate,
         std::vector<int32_t> unique_dims_config, const AverageTime& reference_time);

  // Every value of the bucket's ranges lies in its (unordered) range; values beyond the ranges
  // are not examined. REQUIRES: at least as many values as ranges (fatal otherwise).
  bool IsInRange(const std::vector<int32_t>& values) const;
  // The call's equality pattern agrees with the bucket's on the bucket's dimensions.
  bool ValidateUniqueDimsConfig(const std::vector<int32_t>& config) const;
  // The call's sizes keep the offsets the bucket's ranges were tied by.
  bool KeepsTies(const std::vector<int32_t>& values) const;
  // One more lookup chose this bucket with `values`.
  void IncStats(const std::vector<int32_t>& values);
  void UpdateMiddlePoint(const std::vector<int32_t>& values);
  // Half the width plus one of every range.
  std::vector<int32_t> GetAvgPoint() const;
  void ResetCount() { count_ = 0; }
  // Adds one launch time; the first of every bucket is discarded.
  void UpdateTime(uint64_t elapsed);
  // A narrower bucket around the values seen, or none when the ranges would not change.
  absl::optional<Bucket> CreateNewBucket(const DimsHistory& history, bool refine_candidate) const;
  DimRanges CalculateNewBucketRanges(const DimsHistory& history) const;

  const DimRanges& ranges() const { return ranges_; }
  void set_ranges(DimRanges ranges) { ranges_ = std::move(ranges); }
  const DimTies& ties() const { return ties_; }
  void set_ties(DimTies ties) { ties_ = std::move(ties); }
  const DynamicDimsMap& dims() const { return dims_; }
  uint64_t total_width() const { return static_cast<uint64_t>(total_width_); }
  uint64_t count() const { return count_; }
  bool refine_candidate() const { return refine_candidate_; }
  const AverageTime& measured_time() const { return measured_time_; }
  const std::vector<int32_t>& middle_point() const { return middle_point_dims_; }
  const std::vector<int32_t>& unique_dims_config() const { return unique_dims_config_; }

 private:
  int64_t total_width_ = 0;
  uint64_t count_ = 0;
  DimRanges ranges_;
  DimTies ties_;
  DynamicDimsMap dims_;
  AverageTime measured_time_;
  AverageTime reference_time_;
  std::vector<int32_t> average_point_;
  std::vector<int32_t> middle_point_dims_;
  uint64_t middle_point_distance_ = UINT64_MAX;
  bool refine_candidate_;
  bool skip_next_time_ = true;
  std::vector<int32_t> unique_dims_config_;
};

// The order in which the dynamic compiler tries policies for the minimum (dynamic_min) and the
// maximum (dynamic_max) pass: TF_DYNAMIC_MIN_POLICY_ORDER / TF_DYNAMIC_MAX_POLICY_ORDER, a comma
// list of 1 (DEFAULT) ... 5 (CURRENT); empty for other passes. A malformed list is reported
// and the default order is used.
std::vector<DynamicDimsPolicy> GetDynamicPolicyOrder(
    corvane_helpers::graph_builder::CompilationPass pass);

class DynamicBucketInfo {
 public:
  // The shapes of one bucket.
  struct ResultShapes {
    using dynamic_shape_t = corvane_helpers::shape_types::dynamic_shape_t;

    // Minimum and maximum framework shape of every input with a dynamic dimension.
    std::map<int, tensorflow::TensorShape> min_shapes;
    std::map<int, tensorflow::TensorShape> max_shapes;
    // The runtime's dynamic shape (innermost first) of the same inputs.
    std::map<int, dynamic_shape_t> dynamic_shapes;
    // True when the minimum and the maximum shape differ for at least one input.
    bool is_dynamic = false;

    // Combines the entry count, then per entry of dynamic_shapes its input index, the rank of
    // the maximum shape and, per dimension slot below that rank, the minimum and the maximum
    // size. min_shapes, max_shapes and is_dynamic do not enter it.
    uint64_t Hash() const;

    // "<input>:[<min dims>,]-[<max dims>,] " per pair of min_shapes/max_shapes entries, e.g.
    // "3:[2,4,]-[2,8,] ". REQUIRES: both maps have equally many entries and paired shapes
    // have the same rank (fatal otherwise).
    std::string DebugString() const;
  };

  struct DynamicDimsElement {
    int32_t input_idx;
    int32_t dim_idx;
    int32_t first_value;
  };

  struct DynamicDimsHelper {
    // Records (input, dim) with its first value; null when it is already known.
    DynamicDimsElement* FindOrAdd(int32_t input, int32_t dim, int32_t value);

    DynamicDimsMap dims_by_input_;
    // Per input, the product of its static dimensions of size 2 or more in the latest call.
    std::map<int32_t, int64_t> static_size_;
    std::vector<DynamicDimsElement> flat_dd_;
  };

  // Reads TF_ENABLE_REFINE_BUCKETS_DYNAMIC_SHAPES, TF_FORCE_DYNAMIC_DIMS and the policy defaults.
  DynamicBucketInfo();
  DynamicBucketInfo(const DynamicBucketInfo&) = delete;
  DynamicBucketInfo& operator=(const DynamicBucketInfo&) = delete;

  // ---- buckets ----------------------------------------------------------------------------
  // A bounded dimension is dynamic from its first call, and a bucket made under the default
  // policies covers it from 1 to its bound: a length that changes with the data alone compiles
  // no second recipe.
  void CollectDynamicDims(const BucketShapes& shapes, const BoundedDimsMap& bounded = {});
  std::vector<int32_t> ExtractDynamicDimsValue(const BucketShapes& shapes) const;
  // Element k: the smallest j <= k whose value equals that of k.
  std::vector<int32_t> ExtractUniqueDynamicDimsConfig(const BucketShapes& shapes) const;
  // The narrowest bucket that serves the shapes (counted as a lookup); the first call of a
  // family without dynamic dimensions makes the static bucket 0.
  absl::optional<uint64_t> GetBucketId(const BucketShapes& shapes);
  // Appends a bucket for shapes no bucket serves.
  uint64_t CreateBucketId(const BucketShapes& shapes, const PadShapes& pad_shapes);
  ResultShapes CalculateShapes(uint64_t bucket_id) const;
  // The dimensions that became dynamic after a bucket of `start` ranges was made still have
  // their first values.
  bool IsInRangeStaticDims(const std::vector<int32_t>& values, int32_t start) const;
  std::unordered_set<int32_t> GetDynamicInputs() const;
  bool IsConsistentDynamicDimsCount() const;

  // ---- shapes that leave the buckets -------------------------------------------------------
  // The device refused a bucket recipe for these shapes: their calls are compiled for their own
  // shapes from now on, without a bucket lookup.
  void MarkOutsideBuckets(const BucketShapes& shapes);
  bool IsOutsideBuckets(const BucketShapes& shapes) const;

  // ---- policies ---------------------------------------------------------------------------
  DynamicDimsPolicy GetPolicy(corvane_helpers::graph_builder::CompilationPass pass) const;
  // One range per flat dynamic dimension; sets `small` when a dimension below 2 took part.
  // Dimensions tied by an offset (OffsetTies) get their root's range moved by the offset, so
  // that both ends of the range are shapes a call can have; `ties` receives the ties applied.
  DimRanges CalculateRanges(const BucketShapes& shapes, const PadShapes& pad_shapes,
                            DynamicDimsPolicy min_policy, DynamicDimsPolicy max_policy, bool& small,
                            DimTies* ties = nullptr) const;
  // Per flat dynamic dimension, the smallest earlier one whose difference to it was the same at
  // the family's first call, at every call since and in `values` (the current call): sizes that
  // move together, such as a cached past and the key length one longer. A range drawn for each
  // on its own (2 to twice each size) would give the recipe's smallest and largest builds shapes
  // no call has ([.., 2] past with a [.., 2] key), which the build refuses. Bounded lengths
  // (data-dependent) are never tied.
  DimTies OffsetTies(const std::vector<int32_t>& values) const;
  int32_t GetMaxMultiplier(const PadShapes& pad_shapes) const;
  std::map<int32_t, std::map<int32_t, std::pair<int32_t, int32_t>>> CalculateFlattenedMultipliers(
      const BucketShapes& shapes, int32_t max_multiplier) const;
  std::vector<int32_t> CalculateHistoricMin(const BucketShapes& shapes) const;
  std::vector<int32_t> CalculateHistoricMax(const BucketShapes& shapes) const;
  // Recomputes the bucket's ranges with other policies (DEFAULT: the current one, written back).
  // False, and nothing changed, when the pair is the current pair.
  bool UpdateBucketingPolicy(uint64_t bucket_id, const BucketShapes& shapes,
                             const PadShapes& pad_shapes, DynamicDimsPolicy& min_policy,
                             DynamicDimsPolicy& max_policy);

  // ---- execution times and the frequent-bucket split --------------------------------------
  bool NeedTimeSlot(uint64_t bucket_id) const;
  // Called once on a later call: reads the slot's time into the bucket and logs it. False when
  // the time cannot be read. The handler refers to this object, which must outlive it.
  std::function<bool()> GetExecutionTimeHandler(
      const std::shared_ptr<CompilationStatistics>& statistics, int32_t bucket_id,
      std::shared_ptr<corvane_helpers::TimeSlotBase> time_slot);
  // The id of a new, narrower bucket around the busiest one, or none. Lookups skip it until
  // EndFrequentBucketSplit.
  absl::optional<uint64_t> BeginFrequentBucketSplit();
  void EndFrequentBucketSplit() { split_bucket_idx_.store(-1); }

  // ---- read access (statistics, tests) ----------------------------------------------------
  const std::vector<Bucket>& buckets() const { return buckets_; }
  const Bucket& bucket(uint64_t id) const { return buckets_.at(id); }
  const DynamicDimsHelper& dynamic_dims() const { return dynamic_dims_; }
  const DimsHistory& dims_history() const { return dims_history_; }
  uint64_t lookup_count() const { return lookup_count_; }
  int32_t split_bucket_idx() const { return split_bucket_idx_.load(); }
  DynamicDimsPolicy min_policy() const { return min_policy_; }
  DynamicDimsPolicy max_policy() const { return max_policy_; }

 private:
  void ExtractForceDynamicDimsFlag();
  void ReadDefaultPolicies();
  bool IsForced(int32_t input, int32_t dim);
  DimRange PerSizeRange(int32_t size, size_t k, DynamicDimsPolicy min_policy,
                        DynamicDimsPolicy max_policy, int32_t max_multiplier,
                        const std::map<int32_t, std::map<int32_t, std::pair<int32_t, int32_t>>>& flat,
                        const std::vector<int32_t>& historic_min,
                        const std::vector<int32_t>& historic_max) const;
  template <typename Better>
  std::vector<int32_t> CalculateHistoric(const BucketShapes& shapes, int64_t start,
                                         Better better) const;

  std::vector<Bucket> buckets_;
  // Per shapes outside the buckets: input, rank and dimensions of every input, in input order.
  std::set<std::vector<int64_t>> outside_buckets_;
  uint64_t lookup_count_ = 0;
  BucketShapes shapes_;
  uint64_t policy_dims_count_ = 0;
  DynamicDimsPolicy min_policy_ = CALCULATED;
  DynamicDimsPolicy max_policy_ = CALCULATED;
  DimsHistory dims_history_;
  std::atomic<int32_t> split_bucket_idx_{-1};
  bool refine_enabled_ = true;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> forced_dims_;
  // Flat dynamic dimension -> the largest bound any call gave it.
  std::map<int32_t, int32_t> bounds_;
  // Bounded dimensions whose bound has grown since their first call (the non-zero entries of a
  // cached past that gets longer with every generated token): their buckets reach twice the
  // bound, so that a growing bound compiles once per doubling rather than once per call.
  std::set<int32_t> growing_bounds_;
  // False once bucket 0 is a placeholder (the family's first call was already dynamic).
  bool static_bucket_serves_ = true;
  DynamicDimsPolicy default_min_policy_ = CALCULATED;
  DynamicDimsPolicy default_max_policy_ = CALCULATED;
  DynamicDimsHelper dynamic_dims_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_

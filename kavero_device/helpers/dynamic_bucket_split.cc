// Launch times of shape buckets and the split of a frequently used bucket.
#include "kavero_device/helpers/compilation_statistics.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

// Lookups a bucket must have served since the last split before it can be split.
constexpr uint64_t kMinLookupsForSplit = 10;

void Bucket::UpdateTime(uint64_t elapsed) {
  // The first launch of a recipe includes one-time work (loading, first-touch of memory).
  if (skip_next_time_) {
    skip_next_time_ = false;
    return;
  }
  const float n = measured_time_.count;
  const float t = static_cast<float>(elapsed);
  measured_time_.average = n * measured_time_.average / (n + 1) + t / (n + 1);
  measured_time_.count = n + 1;
  const uint64_t reference = static_cast<uint64_t>(reference_time_.average);
  if (reference != 0) {
    const uint64_t now = static_cast<uint64_t>(measured_time_.average);
    refine_candidate_ = static_cast<float>(reference) > static_cast<float>(now);
  }
}

DimRanges Bucket::CalculateNewBucketRanges(const DimsHistory& history) const {
  KVU_ASSERT(middle_point_dims_.size() == ranges_.size());
  // Every call votes: a list of values votes once for each call that had it. 64 bits, so that
  // a long-lived process's count of calls cannot wrap.
  std::vector<int64_t> votes(ranges_.size(), 0);
  for (const DimsHistory::Entry& e : history.entries()) {
    const std::vector<int32_t>& entry = e.values;
    if (entry.size() != middle_point_dims_.size() || !IsInRange(entry)) continue;
    const int64_t weight = static_cast<int64_t>(e.calls);
    for (size_t j = 0; j < entry.size(); ++j) {
      votes[j] += entry[j] > middle_point_dims_[j] ? weight : -weight;
    }
  }
  const int64_t threshold = static_cast<int64_t>(static_cast<float>(history.calls()) * 0.75f);
  DimRanges ranges = ranges_;
  for (size_t j = 0; j < ranges.size(); ++j) {
    if (votes[j] >= threshold) {
      ranges[j].first = middle_point_dims_[j];
    } else if (votes[j] <= -threshold) {
      ranges[j].second = middle_point_dims_[j];
    }
  }
  return ranges;
}

absl::optional<Bucket> Bucket::CreateNewBucket(const DimsHistory& history,
                                               bool refine_candidate) const {
  DimRanges ranges = CalculateNewBucketRanges(history);
  if (ranges == ranges_) return absl::nullopt;
  Bucket split(std::move(ranges), dims_, refine_candidate, unique_dims_config_, measured_time_);
  split.set_ties(ties_);
  return split;
}

bool DynamicBucketInfo::NeedTimeSlot(uint64_t bucket_id) const {
  return bucket_id < buckets_.size() && buckets_[bucket_id].refine_candidate();
}

std::function<bool()> DynamicBucketInfo::GetExecutionTimeHandler(
    const std::shared_ptr<CompilationStatistics>& statistics, int32_t bucket_id,
    std::shared_ptr<corvane_helpers::TimeSlotBase> time_slot) {
  const uint64_t step = statistics != nullptr ? statistics->GetCurrentStep() : 0;
  return [step, bucket_id, statistics, time_slot = std::move(time_slot), this]() -> bool {
    const absl::optional<uint64_t> elapsed = time_slot->elapsed_time();
    if (!elapsed.has_value()) return false;
    Bucket& b = buckets_.at(bucket_id);
    b.UpdateTime(*elapsed);
    if (statistics != nullptr) {
      statistics->LogLaunch(static_cast<uint64_t>(b.measured_time().average), step);
    }
    return true;
  };
}

absl::optional<uint64_t> DynamicBucketInfo::BeginFrequentBucketSplit() {
  if (split_bucket_idx_.load() != -1 || !refine_enabled_ ||
      lookup_count_ < kMinLookupsForSplit || buckets_.empty()) {
    return absl::nullopt;
  }
  size_t best = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i].refine_candidate() && buckets_[best].count() < buckets_[i].count()) best = i;
  }
  // Bucket 0 is as a rule the static bucket of the family's first shapes: never split.
  if (best == 0 || !buckets_[best].refine_candidate()) return absl::nullopt;
  if (0.5f * static_cast<float>(lookup_count_) > static_cast<float>(buckets_[best].count())) {
    return absl::nullopt;
  }
  const Bucket& busy = buckets_[best];
  // A bucket whose ranges a policy change lengthened has no middle point of the new length.
  if (busy.middle_point().size() != busy.ranges().size()) return absl::nullopt;
  absl::optional<Bucket> split = busy.CreateNewBucket(dims_history_, true);
  if (!split.has_value()) return absl::nullopt;
  VLOG(4) << "Bucket split succesfull, id: " << best;
  for (Bucket& b : buckets_) b.ResetCount();
  lookup_count_ = 0;
  buckets_.push_back(std::move(*split));
  split_bucket_idx_.store(static_cast<int32_t>(buckets_.size() - 1));
  return buckets_.size() - 1;
}

}  // namespace tensorflow_kvu

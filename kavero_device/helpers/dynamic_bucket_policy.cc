// Ranges of new shape buckets and the policies that choose them.
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/helpers/dynamic_bucket_info.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

using corvane_helpers::graph_builder::CompilationPass;
using FlattenedMultipliers = std::map<int32_t, std::map<int32_t, std::pair<int32_t, int32_t>>>;

constexpr int32_t kMaxSize = std::numeric_limits<int32_t>::max();

// size * multiplier, clamped to the largest 32-bit value with a warning.
int32_t Multiply(int32_t size, int32_t multiplier, DynamicDimsPolicy policy) {
  // Dividing first tests for overflow without causing it, as signed overflow is undefined. With
  // multiplier 2 the limit is 1073741823, so a size of 1500000000 is clamped. The zero check
  // guards the division.
  if (multiplier != 0 && kMaxSize / multiplier < size) {
    LOG(WARNING) << "Integer overflow when calculating max dynamic bucket size for size: " << size
                 << " using " << stringify(policy) << " policy. Clamping to " << kMaxSize;
    return kMaxSize;
  }
  return size * multiplier;
}

}  // namespace

// The environment variable lists policies as numbers one above their enum values, so "4,3" gives
// FLATTENED, then HISTORIC. An unset or empty variable gives the fallback order, and a pass other
// than dynamic_min and dynamic_max gives an empty one.
std::vector<DynamicDimsPolicy> GetDynamicPolicyOrder(CompilationPass pass) {
  const char* name = nullptr;
  std::vector<DynamicDimsPolicy> fallback;
  if (pass == CompilationPass::dynamic_min) {
    name = "TF_DYNAMIC_MIN_POLICY_ORDER";
    fallback = {DEFAULT, FLATTENED, HISTORIC};
  } else if (pass == CompilationPass::dynamic_max) {
    name = "TF_DYNAMIC_MAX_POLICY_ORDER";
    fallback = {DEFAULT, FLATTENED, HISTORIC, CURRENT};
  } else {
    return {};
  }
  const std::string text = env_flags::getenv_by_type(name, "").first;
  if (text.empty()) return fallback;
  std::vector<DynamicDimsPolicy> order;
  for (const std::string& piece : std::vector<std::string>(absl::StrSplit(text, ','))) {
    const long value = strtol(piece.c_str(), nullptr, 10) - 1;
    if (piece.empty() || value < DEFAULT || value > CURRENT) {
      LOG(WARNING) << "Malformed dynamic dims policy order " << name << "=\"" << text
                   << "\"; using the default order";
      // One bad piece drops the whole list, including pieces already parsed: "5,,2" yields the
      // fallback, not CURRENT alone.
      return fallback;
    }
    order.push_back(static_cast<DynamicDimsPolicy>(value));
  }
  return order;
}

// Uses the same numbering as the order variables, from 2 up: 5 selects CURRENT, while 9 is logged
// and leaves the member as it was. DEFAULT cannot be chosen here, and PerSizeRange has no case for
// it.
void DynamicBucketInfo::ReadDefaultPolicies() {
  const struct {
    const char* name;
    DynamicDimsPolicy* policy;
  } defaults[] = {{"TF_DYNAMIC_MIN_POLICY_DEFAULT", &default_min_policy_},
                  {"TF_DYNAMIC_MAX_POLICY_DEFAULT", &default_max_policy_}};
  for (const auto& d : defaults) {
    const auto value = env_flags::getenv_by_type<uint32_t>(d.name, 0, 0, UINT32_MAX);
    if (!value.second) continue;
    if (value.first < 2 || value.first > 5) {
      LOG(WARNING) << d.name << "=" << value.first << " is not a policy (2 to 5); keeping "
                   << stringify(*d.policy);
      continue;
    }
    *d.policy = static_cast<DynamicDimsPolicy>(value.first - 1);
  }
}

DynamicDimsPolicy DynamicBucketInfo::GetPolicy(CompilationPass pass) const {
  if (pass == CompilationPass::dynamic_min) return min_policy_;
  if (pass == CompilationPass::dynamic_max) return max_policy_;
  // LOG(FATAL) ends the process, so the return below only gives the function a value on every
  // path.
  LOG(FATAL) << "Incorrect compilation pass";
  return DEFAULT;
}

// Gives 2 unless doubling the Pad's input would pass its output in some dynamic dimension, then 1
// for the whole call. With output size 9, input size 4 keeps 2 (8 fits) and input size 5 gives 1
// (10 does not). Each key of pad_shapes needs an entry in dims_by_input_, since at() throws
// without one.
int32_t DynamicBucketInfo::GetMaxMultiplier(const PadShapes& pad_shapes) const {
  int32_t m = 2;
  for (const auto& entry : pad_shapes) {
    const auto& dims = dynamic_dims_.dims_by_input_.at(entry.first);
    for (const auto& dim : dims) {
      // The incoming tensor has twice the rank of the Pad, which CalculateRanges asserts, so half
      // its dimension index addresses the Pad's shapes.
      const int half = dim.first / 2;
      if (m == 1 || entry.second.input.dim_size(half) * m > entry.second.output.dim_size(half)) {
        m = 1;
        break;
      }
    }
  }
  return m;
}

// Gives each input the same number of growth steps, dealt out in turn over its dynamic dimensions.
// For shapes [3,4] and [6] with multiplier 2, both step counts are 2: the first input gets {2,2}
// on each dimension, and the second takes both steps on its only one, giving {4,4}. In each pair
// the first number is a smallest size, the second a factor for the current size.
std::map<int32_t, std::map<int32_t, std::pair<int32_t, int32_t>>>
DynamicBucketInfo::CalculateFlattenedMultipliers(const BucketShapes& shapes,
                                                 int32_t max_multiplier) const {
  size_t steps_max = 1;  // M
  size_t steps_min = 0;  // N
  for (const auto& input : dynamic_dims_.dims_by_input_) {
    steps_max = std::max(steps_max, input.second.size());
    size_t big = 0;
    for (const auto& dim : input.second) {
      if (shapes.at(input.first).dim_size(dim.first) >= 2) ++big;
    }
    steps_min = std::max(steps_min, big);
  }
  FlattenedMultipliers result;
  for (const auto& input : dynamic_dims_.dims_by_input_) {
    auto& own = result[input.first];
    std::vector<int32_t> dims;
    for (const auto& dim : input.second) {
      own[dim.first] = {1, 1};
      dims.push_back(dim.first);
    }
    if (dims.empty()) continue;
    for (size_t step = 0; step < steps_max; ++step) {
      // Wraps around when an input has fewer dimensions than steps: three steps of 2 over two
      // dimensions give factors 4 and 2.
      own[dims[step % dims.size()]].second *= max_multiplier;
    }
    if (steps_min == 0) continue;
    size_t used = 0;
    bool progress = true;
    // A round that finds no size of 2 or more uses no step, so without the progress flag an input
    // whose sizes are all 0 or 1 would loop forever.
    while (used < steps_min && progress) {
      progress = false;
      for (int32_t d : dims) {
        if (used >= steps_min) break;
        const int64_t size = shapes.at(input.first).dim_size(d);
        if (size < 2) {
          // A size of 0 or 1 is its own minimum and leaves the step to the next dimension: sizes
          // [1,7,9] end with minimums 1, 2 and 2.
          own[d].first = static_cast<int32_t>(size);
          continue;
        }
        own[d].first *= 2;
        ++used;
        progress = true;
      }
    }
  }
  return result;
}

// Picks the recorded call with the best total size among those that are no larger (minimum) or no
// smaller (maximum) than the current call in every dynamic dimension. With history 4, 8, 6 and 6
// as the current size, the minimum is 4 and the maximum 8. start is both the total to beat and the
// mode: 0 means maximum. If no call qualifies, the last one recorded is returned.
template <typename Better>
std::vector<int32_t> DynamicBucketInfo::CalculateHistoric(const BucketShapes& shapes,
                                                          int64_t start, Better better) const {
  KVU_ASSERT(!dims_history_.empty());
  const bool is_min = start != 0;
  const std::vector<int32_t> current = ExtractDynamicDimsValue(shapes);
  int64_t best = start;
  // Repeats of a call are folded into its first (DimsHistory): a repeat ties with it and ties
  // keep the earlier call, so walking the distinct calls chooses what walking all of them would.
  size_t final_idx = dims_history_.last_index();
  for (size_t idx = 0; idx < dims_history_.entries().size(); ++idx) {
    const std::vector<int32_t>& entry = dims_history_[idx];
    // Calls recorded before some dimension became dynamic have fewer values, and entry[k] would
    // read past their end.
    if (entry.size() < dynamic_dims_.flat_dd_.size()) continue;
    int64_t total = 0;
    bool skipped = false;
    for (const auto& input : dynamic_dims_.dims_by_input_) {
      int64_t w = dynamic_dims_.static_size_.count(input.first) > 0
                      ? dynamic_dims_.static_size_.at(input.first)
                      : 1;
      for (const auto& dim : input.second) {
        const int32_t k = dim.second;
        // A zero would make the input's product 0 and so win any search for the smallest total.
        if (entry[k] == 0 || (is_min ? entry[k] > current[k] : entry[k] < current[k])) {
          skipped = true;
          break;
        }
        w *= entry[k];
      }
      if (skipped) break;
      total += w;
    }
    if (!skipped && better(total, best)) {
      best = total;
      final_idx = idx;
    }
  }
  // The fallback index never went through the length check in the loop, so the length is checked
  // here.
  KVU_ASSERT(dims_history_[final_idx].size() == dynamic_dims_.flat_dd_.size());
  return dims_history_[final_idx];
}

std::vector<int32_t> DynamicBucketInfo::CalculateHistoricMin(const BucketShapes& shapes) const {
  return CalculateHistoric(shapes, std::numeric_limits<int64_t>::max(), std::less<int64_t>());
}

std::vector<int32_t> DynamicBucketInfo::CalculateHistoricMax(const BucketShapes& shapes) const {
  return CalculateHistoric(shapes, 0, std::greater<int64_t>());
}

// Range of one dimension of size s, where k indexes flat_dd_ and the historic vectors alike. The
// flattened and historic arguments need to be filled only for the policies that read them. Each
// end follows its own policy, so the two can be mixed: CURRENT with CALCULATED turns 10 into [10,
// 20] at multiplier 2.
DimRange DynamicBucketInfo::PerSizeRange(int32_t s, size_t k, DynamicDimsPolicy min_policy,
                                         DynamicDimsPolicy max_policy, int32_t multiplier,
                                         const FlattenedMultipliers& flat,
                                         const std::vector<int32_t>& historic_min,
                                         const std::vector<int32_t>& historic_max) const {
  const DynamicDimsElement& e = dynamic_dims_.flat_dd_[k];
  auto flattened = [&]() -> const std::pair<int32_t, int32_t>& {
    KVU_ASSERT(flat.count(e.input_idx) > 0);
    KVU_ASSERT(flat.at(e.input_idx).count(e.dim_idx) > 0);
    return flat.at(e.input_idx).at(e.dim_idx);
  };
  DimRange range;
  switch (min_policy) {
    case CALCULATED:
      range.first = 2;
      break;
    case HISTORIC:
      range.first = historic_min.at(k);
      break;
    case FLATTENED:
      // Taken as a size, whereas the maximum below multiplies s: size 6 with the pair {4,4} gives
      // [4, 24].
      range.first = flattened().first;
      break;
    case CURRENT:
      range.first = s;
      break;
    default:
      // DEFAULT ends up here, so callers have to replace it by a real policy first, as
      // UpdateBucketingPolicy does.
      LOG(FATAL) << "Unrecognized condition";
  }
  switch (max_policy) {
    case CALCULATED:
      range.second = Multiply(s, multiplier, CALCULATED);
      break;
    case HISTORIC:
      range.second = historic_max.at(k);
      break;
    case FLATTENED:
      range.second = Multiply(s, flattened().second, FLATTENED);
      break;
    case CURRENT:
      range.second = s;
      break;
    default:
      LOG(FATAL) << "Unrecognized condition";
  }
  return range;
}

// Finds dimensions that have kept a constant distance from an earlier one. ties[k] holds the index
// of that root and the offset from it, or {k, 0} when k stands alone. Calls (2,3), (3,4), (4,5)
// give the second dimension {0, 1}.
DimTies DynamicBucketInfo::OffsetTies(const std::vector<int32_t>& values) const {
  const auto& flat = dynamic_dims_.flat_dd_;
  DimTies ties(values.size());
  for (size_t k = 0; k < values.size(); ++k) ties[k] = {static_cast<int32_t>(k), 0};
  if (values.size() != flat.size()) return ties;
  // A dimension that became dynamic after a call still had its first value in that call.
  auto at = [&](const std::vector<int32_t>& entry, size_t k) -> int64_t {
    return k < entry.size() ? entry[k] : flat[k].first_value;
  };
  auto bounded = [&](size_t k) { return bounds_.count(static_cast<int32_t>(k)) > 0; };
  for (size_t k = 1; k < values.size(); ++k) {
    // A tie would replace the range that CalculateRanges draws from the bound, so bounded
    // dimensions are neither tied nor used as roots.
    if (bounded(k)) continue;
    for (size_t j = 0; j < k; ++j) {
      // Only untied dimensions serve as roots, so a tie never leads to another tie and one lookup
      // reaches the root.
      if (bounded(j) || ties[j].first != static_cast<int32_t>(j)) continue;
      const int64_t offset = static_cast<int64_t>(values[k]) - values[j];
      if (static_cast<int64_t>(flat[k].first_value) - flat[j].first_value != offset) continue;
      // Evidence: the two moved, and by the same amount every time.
      bool kept = true;
      // Without movement a constant offset proves nothing: forced dimensions of sizes 6 and 3 seen
      // in a single call stay independent.
      bool moved = values[j] != flat[j].first_value;
      for (const DimsHistory::Entry& e : dims_history_.entries()) {
        const std::vector<int32_t>& entry = e.values;
        if (at(entry, k) - at(entry, j) != offset) {
          kept = false;
          break;
        }
        moved = moved || at(entry, j) != flat[j].first_value;
      }
      if (kept && moved) {
        ties[k] = {static_cast<int32_t>(j), static_cast<int32_t>(offset)};
        break;
      }
    }
  }
  return ties;
}

// Computes a range for each dynamic dimension by itself, converts those that belong to a Pad, then
// aligns tied dimensions with their roots. small is set when a size below 2 was pinned and is
// never cleared here, so the caller has to initialize it.
DimRanges DynamicBucketInfo::CalculateRanges(const BucketShapes& shapes,
                                             const PadShapes& pad_shapes,
                                             DynamicDimsPolicy min_policy,
                                             DynamicDimsPolicy max_policy, bool& small,
                                             DimTies* ties_out) const {
  const int32_t multiplier = GetMaxMultiplier(pad_shapes);
  FlattenedMultipliers flat;
  if (min_policy == FLATTENED || max_policy == FLATTENED) {
    flat = CalculateFlattenedMultipliers(shapes, multiplier);
  }
  std::vector<int32_t> historic_min;
  std::vector<int32_t> historic_max;
  if (min_policy == HISTORIC) historic_min = CalculateHistoricMin(shapes);
  if (max_policy == HISTORIC) historic_max = CalculateHistoricMax(shapes);

  // The default policies cover a bounded dimension whole: every length from 1 to the bound.
  // Other policies (tried when a compilation fails) range over it as over any other.
  const bool cover_bounds = min_policy == CALCULATED && max_policy == CALCULATED;
  auto range_of = [&](int32_t size, size_t k) -> DimRange {
    auto bound = bounds_.find(static_cast<int32_t>(k));
    // Comes before the test for small sizes, so a bounded size of 1 gets the whole range and
    // leaves small alone. A growing bound is doubled: 11 gives [1, 22].
    if (cover_bounds && size >= 1 && bound != bounds_.end() && bound->second >= size) {
      const bool growing = growing_bounds_.count(static_cast<int32_t>(k)) > 0;
      return {1, growing ? Multiply(bound->second, 2, CALCULATED) : bound->second};
    }
    // Doubling 1 gives the range [2, 2], which would not hold the size itself, so 0 and 1 get a
    // range of just that value.
    if (size < 2) {
      small = true;
      return {size, size};
    }
    return PerSizeRange(size, k, min_policy, max_policy, multiplier, flat, historic_min,
                        historic_max);
  };

  DimRanges ranges;
  const auto& flat_dd = dynamic_dims_.flat_dd_;
  for (size_t k = 0; k < flat_dd.size(); ++k) {
    const int32_t input = flat_dd[k].input_idx;
    const int32_t dim = flat_dd[k].dim_idx;
    const tensorflow::TensorShape& incoming = shapes.at(input);
    DimRange range = range_of(static_cast<int32_t>(incoming.dim_size(dim)), k);
    auto pad = pad_shapes.find(input);
    if (pad != pad_shapes.end()) {
      const InputOutputShapes& p = pad->second;
      KVU_ASSERT(p.output.dims() * 2 == incoming.dims());
      const int32_t o = static_cast<int32_t>(p.output.dim_size(dim / 2));
      const int32_t n = static_cast<int32_t>(p.input.dim_size(dim / 2));
      const DimRange inner = range_of(n, k);
      // The dimension holds what the Pad adds, so its ends are the output size less the ends of
      // the input's range. Output 9 and input 5 with multiplier 1 give an inner range of [2, 5],
      // hence {7, 4}. HISTORIC and CURRENT ends already are sizes of this dimension and stay.
      if (min_policy != HISTORIC && min_policy != CURRENT) range.first = o - inner.first;
      if (max_policy != HISTORIC && max_policy != CURRENT) range.second = o - inner.second;
    }
    ranges.push_back(range);
  }

  // Tied dimensions take their root's range moved by the offset; a root whose smallest size
  // would leave a tied dimension below 1 starts higher. Ranges drawn from a Pad's sizes stay
  // as they are (their ends may be unordered).
  DimTies ties = OffsetTies(ExtractDynamicDimsValue(shapes));
  for (size_t k = 0; k < ties.size() && k < ranges.size(); ++k) {
    const size_t j = static_cast<size_t>(ties[k].first);
    if (j == k) continue;
    if (pad_shapes.count(flat_dd[k].input_idx) > 0 || pad_shapes.count(flat_dd[j].input_idx) > 0) {
      // Clearing the tie, not just skipping it, also keeps it out of ties_out and so out of the
      // bucket's check.
      ties[k] = {static_cast<int32_t>(k), 0};
      continue;
    }
    const int32_t offset = ties[k].second;
    // Past sizes 9, 10, 11 beside key sizes 2, 3, 4 have offset -7, so the root's start rises from
    // 2 to 8 and the key can start at 1. Several dimensions may share a root, so all starts are
    // raised before the next loop copies any range.
    ranges[j].first = std::max(ranges[j].first, 1 - offset);
  }
  for (size_t k = 0; k < ties.size() && k < ranges.size(); ++k) {
    const size_t j = static_cast<size_t>(ties[k].first);
    if (j == k) continue;
    const int32_t offset = ties[k].second;
    auto moved = [offset](int32_t size) {
      // Adding in 64 bits matters because a root's end may already be clamped to kMaxSize, where a
      // positive offset would overflow.
      return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size) + offset, kMaxSize));
    };
    ranges[k] = {moved(ranges[j].first), moved(ranges[j].second)};
  }
  if (ties_out != nullptr) *ties_out = std::move(ties);
  return ranges;
}

// Recomputes an existing bucket's ranges under another pair of policies and returns whether it
// did. DEFAULT stands for the policy now in force and is written back resolved: CURRENT with
// DEFAULT, while CALCULATED is in force, turns size 10 into [10, 20].
bool DynamicBucketInfo::UpdateBucketingPolicy(uint64_t bucket_id, const BucketShapes& shapes,
                                              const PadShapes& pad_shapes,
                                              DynamicDimsPolicy& min_policy,
                                              DynamicDimsPolicy& max_policy) {
  if (min_policy == min_policy_ && max_policy == max_policy_) return false;
  if (min_policy == DEFAULT) min_policy = min_policy_;
  if (max_policy == DEFAULT) max_policy = max_policy_;
  bool small = false;
  DimTies ties;
  buckets_.at(bucket_id).set_ranges(
      CalculateRanges(shapes, pad_shapes, min_policy, max_policy, small, &ties));
  // Ranges and ties come from one calculation and are replaced together, as old ties need not fit
  // the new ranges.
  buckets_.at(bucket_id).set_ties(std::move(ties));
  // If a size was pinned, the bucket still gets its new ranges but the policies in force stay as
  // they were.
  if (!small) {
    min_policy_ = min_policy;
    max_policy_ = max_policy;
  }
  return true;
}

}  // namespace tensorflow_kvu

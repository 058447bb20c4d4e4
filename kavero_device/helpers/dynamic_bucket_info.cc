/*
 * Turns the input shapes of a call into a bucket id, and a bucket id back into the minimum and
 * maximum shapes to compile. CollectDynamicDims compares each call with the first recorded shapes
 * and gives a dimension found to change the next flat index, which orders the value, range and tie
 * lists used here. GetBucketId then filters the buckets by equality pattern, ties and ranges, and
 * CreateBucketId appends one when nothing matches. Flat indices are only appended, so an older
 * bucket covers a prefix of the current list; the dimensions after that prefix must still have
 * their first sizes.
 */
#include "kavero_device/helpers/dynamic_bucket_info.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/lib/hash/hash.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

uint64_t DynamicBucketInfo::ResultShapes::Hash() const {
  // Seeding with the entry count makes an empty map hash to 0.
  uint64_t h = dynamic_shapes.size();
  for (const auto& entry : dynamic_shapes) {
    // Sign extension of the index, as for every signed 32-bit value of a cache key.
    h = tensorflow::Hash64Combine(h, static_cast<uint64_t>(static_cast<int64_t>(entry.first)));
    const dynamic_shape_t& shape = entry.second;
    const uint32_t rank = shape.max.rank().value;
    // The rank marks where one entry's sizes end, so sizes cannot be mistaken for the index of the
    // next input.
    h = tensorflow::Hash64Combine(h, rank);
    for (uint32_t j = 0; j < rank; ++j) {
      h = tensorflow::Hash64Combine(h, shape.min[j]);
      h = tensorflow::Hash64Combine(h, shape.max[j]);
    }
  }
  return h;
}

std::string DynamicBucketInfo::ResultShapes::DebugString() const {
  KVU_ASSERT(min_shapes.size() == max_shapes.size());
  std::string text;
  char number[32];
  auto imin = min_shapes.begin();
  auto imax = max_shapes.begin();
  // The two maps are paired by position and only the index from min_shapes is printed, so both
  // must hold the same inputs.
  for (; imin != min_shapes.end(); ++imin, ++imax) {
    KVU_ASSERT(imin->second.dims() == imax->second.dims());
    snprintf(number, sizeof(number), "%d", imin->first);
    text += number;
    text += ":[";
    for (int d = 0; d < imin->second.dims(); ++d) {
      snprintf(number, sizeof(number), "%ld", static_cast<long>(imin->second.dim_size(d)));
      text += number;
      text += ",";
    }
    text += "]-[";
    for (int d = 0; d < imax->second.dims(); ++d) {
      snprintf(number, sizeof(number), "%ld", static_cast<long>(imax->second.dim_size(d)));
      text += number;
      text += ",";
    }
    text += "] ";
  }
  return text;
}

namespace {

// An input or dimension of -1 in TF_FORCE_DYNAMIC_DIMS becomes this value when it is sign-extended
// to 64 bits, which is how -1 acts as a wildcard in IsForced.
constexpr uint64_t kAll = ~uint64_t{0};

// Sum of max minus min, so [2,8] and [4,4] give 6. The Bucket constructor calls this on its
// parameter before moving it into ranges_, which depends on total_width_ being declared ahead of
// ranges_.
int64_t RangeWidth(const DimRanges& ranges) {
  int64_t width = 0;
  for (const DimRange& r : ranges) width += static_cast<int64_t>(r.second) - r.first;
  return width;
}

std::vector<int32_t> AveragePoint(const DimRanges& ranges) {
  std::vector<int32_t> point;
  point.reserve(ranges.size());
  for (const DimRange& r : ranges) point.push_back((r.second - r.first) / 2 + 1);
  return point;
}

// A decimal number as std::stoi reads it (leading blanks and a sign, stops at the first other
// character); none without digits or beyond 32 bits.
absl::optional<int32_t> ParseInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would reject
  // a good number.
  errno = 0;
  const long value = strtol(begin, &end, 10);
  // The explicit limits matter where long has 64 bits: 3000000000 parses without ERANGE there but
  // does not fit the result.
  if (end == begin || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return absl::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- Bucket -------------------------------------------------------------------------------------

Bucket::Bucket(DimRanges ranges, DynamicDimsMap dims, bool refine_candidate,
               std::vector<int32_t> unique_dims_config, const AverageTime& reference_time)
    : total_width_(RangeWidth(ranges)),
      ranges_(std::move(ranges)),
      dims_(std::move(dims)),
      average_point_(AveragePoint(ranges_)),
      refine_candidate_(refine_candidate),
      unique_dims_config_(std::move(unique_dims_config)) {
  reference_time_.average = reference_time.average;
  reference_time_.count = 0;
}

bool Bucket::IsInRange(const std::vector<int32_t>& values) const {
  KVU_ASSERT(values.size() >= ranges_.size()) << "wrong size of dynamic dims vector";
  for (size_t k = 0; k < ranges_.size(); ++k) {
    const int32_t lo = std::min(ranges_[k].first, ranges_[k].second);
    const int32_t hi = std::max(ranges_[k].first, ranges_[k].second);
    if (values[k] < lo || values[k] > hi) return false;
  }
  return true;
}

// Comparing a prefix is enough because element k of a pattern depends only on values 0 to k, so
// dimensions found later leave the earlier elements unchanged. A bucket with {0,1} accepts {0,1,0}
// but not {0,0,2}. An empty pattern, as in the static bucket, accepts every call.
bool Bucket::ValidateUniqueDimsConfig(const std::vector<int32_t>& config) const {
  if (unique_dims_config_.empty()) return true;
  if (config.size() < unique_dims_config_.size()) return false;
  return std::equal(unique_dims_config_.begin(), unique_dims_config_.end(), config.begin());
}

// With the tie {0, 1} at k = 1, values {5,6} pass and {5,7} fail. An entry that names its own
// index is not a tie and is skipped.
bool Bucket::KeepsTies(const std::vector<int32_t>& values) const {
  for (size_t k = 0; k < ties_.size() && k < values.size(); ++k) {
    const size_t j = static_cast<size_t>(ties_[k].first);
    if (j != k && (j >= values.size() || values[k] - values[j] != ties_[k].second)) return false;
  }
  return true;
}

void Bucket::IncStats(const std::vector<int32_t>& values) {
  ++count_;
  UpdateMiddlePoint(values);
}

void Bucket::UpdateMiddlePoint(const std::vector<int32_t>& values) {
  KVU_ASSERT(values.size() >= ranges_.size()) << "wrong size of dynamic dims vector";
  const size_t n = std::min(ranges_.size(), average_point_.size());
  uint64_t distance = 0;
  for (size_t k = 0; k < n; ++k) {
    // Widening first keeps the square in range: a difference of 100000 squares to 10000000000,
    // beyond 32 bits.
    const int64_t d = static_cast<int64_t>(values[k]) - average_point_[k];
    distance += static_cast<uint64_t>(d * d);
  }
  // The distance starts at UINT64_MAX, so the first values are taken; the strict comparison then
  // keeps the earlier of two equally distant lists.
  if (middle_point_distance_ > distance) {
    middle_point_dims_.assign(values.begin(), values.begin() + n);
    middle_point_distance_ = distance;
  }
}

std::vector<int32_t> Bucket::GetAvgPoint() const { return AveragePoint(ranges_); }

// ---- DynamicBucketInfo: dynamic dimensions and buckets -------------------------------------------

DynamicBucketInfo::DynamicDimsElement* DynamicBucketInfo::DynamicDimsHelper::FindOrAdd(
    int32_t input, int32_t dim, int32_t value) {
  auto& dims = dims_by_input_[input];
  if (dims.count(dim) > 0) return nullptr;
  // The index is read before push_back, so it is the position the new element will have. Bucket
  // ranges are addressed by it, so elements must not be removed or reordered.
  dims[dim] = static_cast<int32_t>(flat_dd_.size());
  flat_dd_.push_back({input, dim, value});
  // The pointer is into a vector and is valid only until the next element is added.
  return &flat_dd_.back();
}

DynamicBucketInfo::DynamicBucketInfo() {
  refine_enabled_ =
      env_flags::getenv_by_type<bool>("TF_ENABLE_REFINE_BUCKETS_DYNAMIC_SHAPES", true).first;
  ExtractForceDynamicDimsFlag();
  ReadDefaultPolicies();
}

// The list "3:1,2,4:-1" forces dimension 1 of input 3, dimension 2 of every input and all
// dimensions of input 4. An entry without a colon keeps the input default of -1.
void DynamicBucketInfo::ExtractForceDynamicDimsFlag() {
  const std::string flag = env_flags::getenv_by_type("TF_FORCE_DYNAMIC_DIMS", "").first;
  // Splitting an empty string still yields one empty piece, which would be logged as malformed.
  if (flag.empty()) return;
  for (const std::string& entry : std::vector<std::string>(absl::StrSplit(flag, ','))) {
    const size_t colon = entry.find(':');
    absl::optional<int32_t> input = -1;
    absl::optional<int32_t> dim;
    if (colon != std::string::npos) {
      input = ParseInt(entry.substr(0, colon));
      dim = ParseInt(entry.substr(colon + 1));
    } else {
      dim = ParseInt(entry);
    }
    if (!input.has_value() || !dim.has_value()) {
      LOG(WARNING) << "TF_FORCE_DYNAMIC_DIMS: ignoring malformed entry \"" << entry << "\"";
      continue;
    }
    forced_dims_[static_cast<uint64_t>(static_cast<int64_t>(*input))].insert(
        static_cast<uint64_t>(static_cast<int64_t>(*dim)));
  }
}

// Not const, because operator[] adds an empty set for an input that has no entry.
bool DynamicBucketInfo::IsForced(int32_t input, int32_t dim) {
  if (forced_dims_.empty()) return false;
  const uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(dim));
  const auto& every = forced_dims_[kAll];
  if (every.count(kAll) > 0 || every.count(d) > 0) return true;
  // This lookup may insert and rehash, but references to unordered_map elements survive that, so
  // the wildcard set above stays valid.
  const auto& own = forced_dims_[static_cast<uint64_t>(static_cast<int64_t>(input))];
  return own.count(kAll) > 0 || own.count(d) > 0;
}

namespace {

// The rank keeps keys unambiguous. Without it, input 0 of shape [1,4] and the pair of a scalar
// input 0 and input 1 of shape [4] would both give 0,1,4.
std::vector<int64_t> ShapesKey(const BucketShapes& shapes) {
  std::vector<int64_t> key;
  for (const auto& input : shapes) {
    key.push_back(input.first);
    key.push_back(input.second.dims());
    for (int d = 0; d < input.second.dims(); ++d) key.push_back(input.second.dim_size(d));
  }
  return key;
}

}  // namespace

void DynamicBucketInfo::MarkOutsideBuckets(const BucketShapes& shapes) {
  outside_buckets_.insert(ShapesKey(shapes));
}

bool DynamicBucketInfo::IsOutsideBuckets(const BucketShapes& shapes) const {
  // The empty test spares ordinary calls the cost of building a key.
  return !outside_buckets_.empty() && outside_buckets_.count(ShapesKey(shapes)) > 0;
}

void DynamicBucketInfo::CollectDynamicDims(const BucketShapes& shapes,
                                           const BoundedDimsMap& bounded) {
  // Kept from the first call and not replaced later, so a dimension counts as changing when it
  // differs from its first size, not from the previous call. Inputs are then paired by position,
  // hence the equal count.
  if (shapes_.empty()) shapes_ = shapes;
  KVU_ASSERT(shapes_.size() == shapes.size());
  auto ref = shapes_.begin();
  for (auto cur = shapes.begin(); cur != shapes.end(); ++cur, ++ref) {
    const int32_t input = ref->first;
    int64_t& static_size = dynamic_dims_.static_size_[input];
    static_size = 1;
    const tensorflow::TensorShape& reference = ref->second;
    auto own_bounds = bounded.find(input);
    for (int i = 0; i < reference.dims(); ++i) {
      const int64_t ref_size = reference.dim_size(i);
      int32_t bound = -1;
      if (own_bounds != bounded.end() && i < cur->second.dims()) {
        auto b = own_bounds->second.find(i);
        // A bound smaller than the size the call already has is ignored; the dimension is then
        // judged by its sizes alone.
        if (b != own_bounds->second.end() && b->second >= cur->second.dim_size(i)) {
          bound = b->second;
        }
      }
      const bool dynamic = IsForced(input, i) || bound >= 0 || i >= cur->second.dims() ||
                           ref_size != cur->second.dim_size(i);
      if (dynamic) {
        // The first size is stored, not the current one, because buckets made before this
        // dimension was found were built with it and IsInRangeStaticDims compares against it. A
        // dimension already known is left as it is.
        dynamic_dims_.FindOrAdd(input, i, static_cast<int32_t>(ref_size));
        if (bound >= 0) {
          const int32_t k = dynamic_dims_.dims_by_input_.at(input).at(i);
          int32_t& known = bounds_[k];
          // A new map entry starts at 0, so the first bound does not count as growth. Bounds 10
          // then 12 mark the dimension as growing; 10 then 8 leave the known bound at 10.
          if (known > 0 && bound > known) growing_bounds_.insert(k);
          known = std::max(known, bound);
        }
      } else if (ref_size >= 2) {
        static_size *= ref_size;
      }
    }
  }
  // Read after the loop so that the list includes dimensions found in this very call.
  std::vector<int32_t> values = ExtractDynamicDimsValue(shapes);
  if (!values.empty()) dims_history_.Record(std::move(values));
}

std::vector<int32_t> DynamicBucketInfo::ExtractDynamicDimsValue(const BucketShapes& shapes) const {
  std::vector<int32_t> values;
  values.reserve(dynamic_dims_.flat_dd_.size());
  for (const DynamicDimsElement& e : dynamic_dims_.flat_dd_) {
    values.push_back(static_cast<int32_t>(shapes.at(e.input_idx).dim_size(e.dim_idx)));
  }
  return values;
}

std::vector<int32_t> DynamicBucketInfo::ExtractUniqueDynamicDimsConfig(
    const BucketShapes& shapes) const {
  const std::vector<int32_t> values = ExtractDynamicDimsValue(shapes);
  std::vector<int32_t> config(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    // The search ends at j = k at the latest. Values {8,3,8} give {0,1,0}.
    size_t j = 0;
    while (values[j] != values[k]) ++j;
    config[k] = static_cast<int32_t>(j);
  }
  return config;
}

// CollectDynamicDims must have run for the same shapes, since the values are read through its flat
// index. A hit also updates the chosen bucket's statistics, so this is not a pure query.
absl::optional<uint64_t> DynamicBucketInfo::GetBucketId(const BucketShapes& shapes) {
  KVU_ASSERT(shapes_.size() == shapes.size());
  // The fully static first call returns before lookup_count_ is raised.
  if (buckets_.empty() && dynamic_dims_.flat_dd_.empty()) {
    buckets_.emplace_back(DimRanges(), DynamicDimsMap(), refine_enabled_, std::vector<int32_t>(),
                          AverageTime());
    return 0;
  }
  ++lookup_count_;
  const std::vector<int32_t> values = ExtractDynamicDimsValue(shapes);
  const std::vector<int32_t> config = ExtractUniqueDynamicDimsConfig(shapes);
  // Loaded once so that the whole scan sees one value even if the background thread clears the
  // marker meanwhile.
  const int32_t split = split_bucket_idx_.load();
  absl::optional<uint64_t> best;
  for (size_t id = 0; id < buckets_.size(); ++id) {
    if (static_cast<int64_t>(id) == split) continue;
    if (id == 0 && !static_bucket_serves_) continue;
    const Bucket& b = buckets_[id];
    // A static bucket has no ranges, so after dynamic dimensions appear it matches only when all
    // of them have their first sizes.
    if (!b.ValidateUniqueDimsConfig(config) || !b.KeepsTies(values) || !b.IsInRange(values) ||
        !IsInRangeStaticDims(values, static_cast<int32_t>(b.ranges().size()))) {
      continue;
    }
    // The strict comparison gives equal widths to the lowest id. Among matches of width 6, 0 and 0
    // at ids 1, 2 and 3, bucket 2 wins.
    if (!best.has_value() || b.total_width() < buckets_[*best].total_width()) best = id;
  }
  if (best.has_value()) buckets_[*best].IncStats(values);
  return best;
}

bool DynamicBucketInfo::IsInRangeStaticDims(const std::vector<int32_t>& values,
                                            int32_t start) const {
  const auto& flat = dynamic_dims_.flat_dd_;
  KVU_ASSERT(values.size() == flat.size()) << "wrong size of dynamic dims vector";
  // For a bucket of two ranges in a family of three dynamic dimensions, only k = 2 is compared.
  // Clamping keeps a negative start from turning into a huge unsigned index.
  for (size_t k = std::max<int32_t>(start, 0); k < flat.size(); ++k) {
    if (values[k] != flat[k].first_value) return false;
  }
  return true;
}

uint64_t DynamicBucketInfo::CreateBucketId(const BucketShapes& shapes,
                                           const PadShapes& pad_shapes) {
  KVU_ASSERT(!GetBucketId(shapes).has_value());
  // Policies in force for a smaller set of dynamic dimensions are dropped once that set has grown,
  // and the new bucket starts from the defaults.
  if (policy_dims_count_ != dynamic_dims_.flat_dd_.size()) {
    min_policy_ = default_min_policy_;
    max_policy_ = default_max_policy_;
    policy_dims_count_ = dynamic_dims_.flat_dd_.size();
  }
  if (buckets_.empty()) {
    // A bounded dimension made the first call dynamic: bucket 0, which stands for the first
    // shapes compiled on their own, is kept for its place and serves no call.
    buckets_.emplace_back(DimRanges(), DynamicDimsMap(), false, std::vector<int32_t>(),
                          AverageTime());
    static_bucket_serves_ = false;
  }
  bool small = false;
  DimTies ties;
  DimRanges ranges = CalculateRanges(shapes, pad_shapes, min_policy_, max_policy_, small, &ties);
  // A bucket that covers a bounded dimension whole already serves every length the data can
  // bring there: a narrower one would only compile again in the middle of training.
  bool covers_bound = false;
  for (const auto& bound : bounds_) {
    const size_t k = static_cast<size_t>(bound.first);
    // With a bound of 100, the range [1,128] covers it and [50,100] does not. This has to be
    // decided before the ranges are moved into the bucket below.
    if (k < ranges.size() && ranges[k].first == 1 && ranges[k].second >= bound.second) {
      covers_bound = true;
    }
  }
  // The bucket takes its own copy of the dimension map, so dimensions found later do not enter it
  // and its flat indices stay within its ranges.
  buckets_.emplace_back(std::move(ranges), dynamic_dims_.dims_by_input_,
                        refine_enabled_ && !covers_bound, ExtractUniqueDynamicDimsConfig(shapes),
                        AverageTime());
  buckets_.back().set_ties(std::move(ties));
  // The lookup that found no bucket counted for none, so the call that creates this one is counted
  // here.
  buckets_.back().IncStats(ExtractDynamicDimsValue(shapes));
  return buckets_.size() - 1;
}

DynamicBucketInfo::ResultShapes DynamicBucketInfo::CalculateShapes(uint64_t bucket_id) const {
  if (bucket_id >= buckets_.size()) LOG(FATAL) << "Wrong bucket index";
  const Bucket& b = buckets_[bucket_id];
  ResultShapes result;
  for (const auto& input : b.dims()) {
    // Both shapes start from the first call's, so dimensions the bucket has no range for keep
    // their first sizes, the same sizes GetBucketId demands of them. For a first shape [2,4] and a
    // range [2,8] on dimension 1, the results are [2,2] and [2,8].
    tensorflow::TensorShape min_shape = shapes_.at(input.first);
    tensorflow::TensorShape max_shape = min_shape;
    for (const auto& dim : input.second) {
      const DimRange& range = b.ranges().at(dim.second);
      min_shape.set_dim(dim.first, range.first);
      max_shape.set_dim(dim.first, range.second);
    }
    if (min_shape != max_shape) result.is_dynamic = true;
    result.min_shapes[input.first] = min_shape;
    result.max_shapes[input.first] = max_shape;
  }
  for (const auto& input : b.dims()) {
    KVU_ASSERT(result.min_shapes.count(input.first) > 0);
    const tensorflow::TensorShape& lo = result.min_shapes[input.first];
    const tensorflow::TensorShape& hi = result.max_shapes[input.first];
    ResultShapes::dynamic_shape_t runtime{corvane_helpers::shape_types::shape_t(0u),
                                          corvane_helpers::shape_types::shape_t(0u)};
    // Inputs with more than five dimensions keep the initial shape_t(0u) pair; their sizes appear
    // only in the framework shapes.
    if (lo.dims() <= 5 && hi.dims() <= 5) {
      const uint32_t rank = static_cast<uint32_t>(lo.dims());
      runtime.min.set_rank(rank);
      runtime.max.set_rank(rank);
      for (uint32_t j = 0; j < rank; ++j) {
        // The framework lists the outermost dimension first and the runtime the innermost, so
        // [2,4,8] is stored as 8, 4, 2.
        runtime.min.set_dim(j, static_cast<uint32_t>(lo.dim_size(rank - 1 - j)));
        runtime.max.set_dim(j, static_cast<uint32_t>(hi.dim_size(rank - 1 - j)));
      }
    }
    result.dynamic_shapes.emplace(input.first, runtime);
  }
  return result;
}

std::unordered_set<int32_t> DynamicBucketInfo::GetDynamicInputs() const {
  std::unordered_set<int32_t> inputs;
  for (const auto& input : dynamic_dims_.dims_by_input_) inputs.insert(input.first);
  return inputs;
}

bool DynamicBucketInfo::IsConsistentDynamicDimsCount() const {
  const std::map<int32_t, int32_t>* previous = nullptr;
  for (const auto& input : dynamic_dims_.dims_by_input_) {
    // Comparing neighbours is enough, as equality carries along the chain; with no input or a
    // single one the result is true.
    if (previous != nullptr && previous->size() != input.second.size()) return false;
    previous = &input.second;
  }
  return true;
}

}  // namespace tensorflow_kvu

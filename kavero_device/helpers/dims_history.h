// The dynamic dimension values of a cluster family's calls, each distinct list kept once.
//
// A serving process answers the same few shapes for as long as it lives; a list per call would
// grow by one vector per call without end (about 57 bytes with the allocator's overhead: some
// 600 MB an hour at a few thousand calls a second) and every HISTORIC range would walk all of
// it. What each reader takes from the calls survives the folding:
// - the smallest or largest qualifying call (CalculateHistoric): a later call equal to an
//   earlier one has the same size and content, so it never changes the choice (a tie keeps the
//   earlier call), and keeping lists in the order of their first call keeps which of two
//   different lists of equal size came first;
// - whether something held at every call or at some call (OffsetTies): the distinct lists;
// - the votes of a split (CalculateNewBucketRanges): each list votes once per call it stands
//   for, against a threshold drawn from the number of calls;
// - the latest call (the choice when no list qualifies): last().
// Memory is then bounded by the distinct lists, not by the calls.
//
// Thread-safety: none; its owner serialises the calls.
#ifndef KAVERO_DEVICE_HELPERS_DIMS_HISTORY_H_
#define KAVERO_DEVICE_HELPERS_DIMS_HISTORY_H_

#include <stdint.h>

#include <vector>

#include "absl/container/flat_hash_map.h"

namespace tensorflow_kvu {

class DimsHistory {
 public:
  struct Entry {
    std::vector<int32_t> values;
    // Calls that had exactly these values.
    uint64_t calls = 0;
  };

  DimsHistory() = default;
  // Test tables: one call per list, in order.
  explicit DimsHistory(const std::vector<std::vector<int32_t>>& calls);

  // One more call with these values (in flat order; as long as the dynamic dimensions at the
  // call).
  void Record(std::vector<int32_t> values);

  // The distinct lists, in the order of their first call.
  const std::vector<Entry>& entries() const { return entries_; }
  // The values of distinct list i (an index into entries()).
  const std::vector<int32_t>& operator[](size_t i) const { return entries_[i].values; }
  // The index in entries() of the latest call's list. REQUIRES: !empty().
  size_t last_index() const { return last_; }
  // The values of the latest call. REQUIRES: !empty().
  const std::vector<int32_t>& last() const;
  // Every call recorded, repeats included.
  uint64_t calls() const { return calls_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::vector<int32_t>, size_t> index_;
  size_t last_ = 0;
  uint64_t calls_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_DIMS_HISTORY_H_

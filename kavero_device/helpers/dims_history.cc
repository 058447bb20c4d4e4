#include "kavero_device/helpers/dims_history.h"

#include <utility>

#include "kavero_device/helpers/kvu_assert.h"

namespace tensorflow_kvu {

DimsHistory::DimsHistory(const std::vector<std::vector<int32_t>>& calls) {
  for (const std::vector<int32_t>& values : calls) Record(values);
}

void DimsHistory::Record(std::vector<int32_t> values) {
  ++calls_;
  // Steady serving repeats the latest shapes: no lookup for them.
  if (!entries_.empty() && entries_[last_].values == values) {
    ++entries_[last_].calls;
    return;
  }
  auto found = index_.find(values);
  if (found != index_.end()) {
    last_ = found->second;
    ++entries_[last_].calls;
    return;
  }
  last_ = entries_.size();
  index_.emplace(values, last_);
  entries_.push_back(Entry{std::move(values), 1});
}

const std::vector<int32_t>& DimsHistory::last() const {
  KVU_ASSERT(!entries_.empty());
  return entries_[last_].values;
}

}  // namespace tensorflow_kvu

#include "kavero_device/helpers/dynamic_bucket_info.h"

#include <stdio.h>

#include "kavero_device/helpers/kvu_assert.h"
#include "tensorflow/core/lib/hash/hash.h"

namespace tensorflow_kvu {

uint64_t DynamicBucketInfo::ResultShapes::Hash() const {
  uint64_t h = dynamic_shapes.size();
  for (const auto& entry : dynamic_shapes) {
    // Sign extension of the index, as for every signed 32-bit value of a cache key.
    h = tensorflow::Hash64Combine(h, static_cast<uint64_t>(static_cast<int64_t>(entry.first)));
    const dynamic_shape_t& shape = entry.second;
    const uint32_t rank = shape.max.rank().value;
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

}  // namespace tensorflow_kvu

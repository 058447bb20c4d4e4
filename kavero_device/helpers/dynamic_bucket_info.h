// Shape buckets of a dynamic cluster family.
//
// A dynamic cluster is compiled once per shape bucket: a range of input shapes served by one
// recipe. ResultShapes is the set of shapes of one bucket, keyed by cluster input index; only
// inputs with a dynamic dimension have an entry. Its Hash enters the cluster signature of a
// dynamic call, and through it the recipe's key in the memory and disk caches.
//
// The maps are ordered by input index on purpose: Hash and DebugString walk them in iteration
// order, and the disk cache needs the same value in every process. Hash maps whose iteration
// order depends on a per-process seed would make equal buckets hash differently after a
// restart.
//
// Thread-safety: plain values.
#ifndef KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_
#define KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_

#include <stdint.h>

#include <map>
#include <string>

#include "corvane_helpers/tensor_shape.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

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
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_DYNAMIC_BUCKET_INFO_H_

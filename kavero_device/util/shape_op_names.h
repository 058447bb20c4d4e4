// The ops that compute nothing but shapes ("Shape", "ShapeN", "Size", "Rank",
// "BroadcastGradientArgs", "DynamicStitch", "ConcatOffset"). Clustering and compilation treat
// their outputs as shape values rather than tensor data.
#ifndef KAVERO_DEVICE_UTIL_SHAPE_OP_NAMES_H_
#define KAVERO_DEVICE_UTIL_SHAPE_OP_NAMES_H_

#include <string>

#include "absl/container/flat_hash_set.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// The process-wide set; never changes.
const absl::flat_hash_set<std::string>& ShapeOpNames();

// Whether `op` ("Shape", "ShapeN", "Size", "Rank") describes the shape of its input, never its
// data: its output is a host value of the input's shape on every device.
bool IsShapeOfInputOp(const std::string& op);

// Whether input `input` of an `op` node gives the dimensions of one of its outputs (Reshape's
// shape, Fill's dims, Tile's multiples, Slice's size, ...): a range recipe follows such a value
// at each call. A begin, index, axis or stride is baked into the recipe instead.
bool ReadsDimensionsAt(const std::string& op, int input);

// Set by the cluster marker on the one-element Range(size, size + 1) through which the device
// reads a size that shape code computed (a causal mask subtracting lengths). Its start is read
// like its limit: a range recipe patches both at each call.
constexpr char kDimensionReadAttr[] = "_kavero_dimension_read";

// ReadsDimensionsAt for `node`, which also counts the start of a kDimensionReadAttr Range.
bool ReadsDimensionsAt(const tensorflow::Node& node, int input);

// Set by the cluster marker on a clustered integer node that computes only from shapes and
// constants (a Shape's StridedSlice, the Pack of a reshape target) with ops monotone in their
// inputs, and whose every consumer is such a node too or reads its value as dimensions
// (ReadsDimensionsAt) in host memory. The segmenter gives the node host-memory
// inputs and outputs, and the cluster compiler evaluates it on the host with TensorFlow's CPU
// kernel in every pass, so that a reshape target worked out from a tensor of the cluster stays in
// the cluster whose range recipe follows the sizes it is computed from.
constexpr char kHostValueAttr[] = "_kavero_host_value";

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_SHAPE_OP_NAMES_H_

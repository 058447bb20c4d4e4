// Shape-function records of dynamic recipes.
//
// A recipe compiled for a shape bucket keeps, per cluster node, a linear-inference record from
// which later calls compute the shapes of the node's outputs without running its kernel again.
// The maximum compilation pass fills the records; each call of the recipe applies them. They
// live in the cluster information (ClusterInfo::node_shape_configs) and only in memory: a
// recipe read back from the disk cache has empty records.
//
// Thread-safety: written by the compiling thread, then read and extended by the kernel's
// thread under the kernel instance's lock.
#ifndef KAVERO_DEVICE_HELPERS_SHAPE_FUNCTION_RECORDS_H_
#define KAVERO_DEVICE_HELPERS_SHAPE_FUNCTION_RECORDS_H_

#include <stdint.h>

#include <functional>
#include <vector>

#include "corvane/corvane.h"
#include "corvane_helpers/tensor_shape.h"

namespace kavero_cache {

// Runtime shape: 25 slots innermost first, slots beyond the rank 1.
using shape_t = corvane_helpers::shape_types::shape_t;

// A shape function: from the current shapes of the inference inputs (index = port) to the
// shape of one output.
using ShapeFunction = std::function<shape_t(std::vector<shape_t>&)>;

// An exact record: from the current shapes of a node's inputs to those of all the runtime
// tensors it makes after them. False when the call's values cannot be evaluated; the node is
// then built for that call, and its kernel reports the error.
using ExactRecord = std::function<bool(const std::vector<shape_t>&, std::vector<shape_t>*)>;

// Whether a shape function's result at a call is the only one the builds allow (see
// ShapeFunctionEntry::settled).
using SettledCheck = std::function<bool(std::vector<shape_t>&)>;

// One dynamic input slot of a node.
struct PortDim {
  int32_t port = 0;  // input index (or of an alternative input)
  int32_t dim = 0;   // slot index, innermost first
};

// The shape function of one output tensor of a node.
struct ShapeFunctionEntry {
  // True when `function` was derived and validated (or the output is static).
  bool valid = false;
  ShapeFunction function;
  // The node's runtime tensor for this output is a host-to-device tensor.
  bool is_host_to_device = false;
  // That runtime tensor's shape in the maximum pass.
  shape_t shape;
  // Set when the node's kernel makes tensors whose sizes are copies of its inputs' (an
  // elementwise op, a transpose, a product) and `function` copies an input slot for each size
  // that changes: true at a call where every other rule that fits both builds gives the same
  // shape, so that no build of the node is needed to tell them apart.
  SettledCheck settled;
  crvDataType data_type = crvDataTypeInvalid;
};

// The linear-inference record of one cluster node.
struct NodeShapeConfig {
  // The node's dynamic input slots; replaced at each maximum pass.
  std::vector<PortDim> dynamic_dims;
  // One equality pattern per maximum pass (and per validated call); appended, never cleared.
  std::vector<std::vector<int32_t>> dims_configs;
  // One per runtime tensor of the node after its inputs, in the kernel's creation order.
  std::vector<ShapeFunctionEntry> shape_functions;
  // Dedicated functions of nodes whose shapes are not linear; replaced at each maximum pass.
  std::vector<ShapeFunction> dedicated_functions;
  // Set for nodes whose shapes follow an exact rule (values evaluated on the host, a gather from
  // a variable): applied instead of the functions above, whatever the call's pattern of equal
  // dimensions; replaced at each maximum pass.
  ExactRecord exact_record;
};

}  // namespace kavero_cache

#endif  // KAVERO_DEVICE_HELPERS_SHAPE_FUNCTION_RECORDS_H_

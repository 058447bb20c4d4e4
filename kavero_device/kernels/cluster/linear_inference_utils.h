// Linear shape functions of dynamic recipes.
//
// After the maximum pass of a bucket compilation, every cluster node gets, per output tensor, a
// function from the current shapes of its inputs to the output's shape (NodeShapeConfig of
// helpers/shape_function_records.h). Each dynamic output slot is a linear rule over dynamic input
// slots, found by fitting the minimum and the maximum pass:
//
//   out = offset + (aggregate(input slots) * multiplier) / divisor     (exact division only)
//
// The aggregate is one slot, the sum or the product of a group of slots; the strategies that
// choose the groups depend on the op. Ops whose shapes are not linear in their inputs (strided
// slice, max pool SAME stride 2, ConcatOffset, a reshape's -1 size) first map their inputs
// through dedicated functions, and the rules are fitted on those. Later calls of the recipe
// evaluate the functions instead of rebuilding the node (DynamicClusterCompiler::
// GetCurrentShapes). A dedicated function that meets values TensorFlow would refuse returns a
// partial shape (is_partial()): the node is then rebuilt for that call, and its kernel reports
// the error.
//
// Shapes are runtime shapes: slots innermost first; shape tensors hold their values.
//
// Thread-safety: functions are immutable values; derivation runs on the compiling thread.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_LINEAR_INFERENCE_UTILS_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_LINEAR_INFERENCE_UTILS_H_

#include <vector>

#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/shape_function_records.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class KaveroKernel;

namespace runtime {
namespace linear_inference_utils {

using shape_t = corvane_helpers::tensor::shape_t;
using dynamic_shape_t = corvane_helpers::tensor::dynamic_shape_t;

// (port, slot) of every input slot whose minimum and maximum differ, by port then slot.
std::vector<kavero_cache::PortDim> GetNodeDynamicDims(const std::vector<dynamic_shape_t>& inputs);
// Per position of `dims`, the first position holding the same value.
std::vector<int> GetDimsConfig(const std::vector<dynamic_shape_t>& inputs,
                               const std::vector<kavero_cache::PortDim>& dims);
std::vector<int> GetDimsConfig(const std::vector<shape_t>& inputs,
                               const std::vector<kavero_cache::PortDim>& dims);
// The equality pattern under which the node's functions are checked and applied: of its dynamic
// input slots, then, for a node with dedicated functions, of every slot those make of `inputs`
// (equal sizes that a slice's strides or a pool's window map apart make another pattern). Empty
// when a dedicated function refuses `inputs`.
std::vector<int> GetInferencePattern(const kavero_cache::NodeShapeConfig& config,
                                     const std::vector<shape_t>& inputs);
// Derives `entry.function` for `output` from `inputs`; `entry.valid` tells whether it holds at
// both passes.
void GetShapeFunction(const std::vector<dynamic_shape_t>& inputs, const dynamic_shape_t& output,
                      const tensorflow::Node* node, kavero_cache::ShapeFunctionEntry& entry);

// Whether the node's kernel makes only tensors whose sizes copy its inputs' (see
// ShapeFunctionEntry::settled).
bool KernelCopiesSizes(const tensorflow::Node* node);

// ---- dedicated shape functions -------------------------------------------------------------
bool IsConv2DFWDNode(const tensorflow::Node* node);
bool IsMaxPoolFWDNode(const tensorflow::Node* node);
// Padding SAME with a stride of 2.
bool IsSpecialMaxPool(const tensorflow::Node* node);
std::vector<kavero_cache::ShapeFunction> GetDedicatedShapeFunctions(
    const tensorflow::Node* node, const std::vector<dynamic_shape_t>& inputs);

}  // namespace linear_inference_utils

namespace dynamic_build_helpers {

// Fills the node's record from its tensors' shapes in the maximum and the minimum pass (inputs
// first, in creation order).
void CollectLinearShapeFunctions(tensorflow::Node* node, KaveroKernel* kernel,
                                 kavero_cache::NodeShapeConfig& config,
                                 std::vector<corvane_helpers::tensor::shape_t>& max_shapes,
                                 std::vector<corvane_helpers::tensor::shape_t>& min_shapes);

}  // namespace dynamic_build_helpers
}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_LINEAR_INFERENCE_UTILS_H_

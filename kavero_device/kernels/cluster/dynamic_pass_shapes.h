// Bookkeeping of the dynamic compilation passes of a cluster.
//
// Every pass records, per cluster node, the shapes of the runtime tensors its kernel created
// (inputs first, in creation order). These helpers turn the records into dynamic-shape facts:
//
//   - while a node is recorded, shape-carrying tensors are recorded by their values
//     (UpdatePlaceholderShapes, UpdateHostToDeviceTensorShapes), so that shape arguments take
//     part in the comparison like dimensions;
//   - in the maximum pass a node whose record differs from the minimum pass's is dynamic
//     (MarkDynamicNode); after the pass the dynamic set is closed over producers and stored as
//     one bit per node in the ClusterInfo (SetDynamicNodesBitmap), which the current pass reads
//     to rebuild only those nodes.
//
// A shape-carrying tensor is an int32/int64 host tensor with fewer than 8 elements; its shape_t
// holds the values innermost first (the framework's last value in slot 0) with rank = count.
//
// Thread-safety: called by the compiling thread on one pass context at a time.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_PASS_SHAPES_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_PASS_SHAPES_H_

#include <memory>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class KaveroKernel;

namespace runtime {

struct CompilationContext;

namespace dynamic_build_helpers {

using shape_t = corvane_helpers::tensor::shape_t;

// Shape-carrying framework tensor: DT_INT32 or DT_INT64 with fewer than 8 elements.
bool IsConvertibleToShapeTensor(const tensorflow::Tensor* tensor);
// Shape-carrying runtime tensor: an int32 host-to-device tensor with fewer than 8 elements.
bool IsConvertibleToShapeTensor(const corvane_helpers::tensor& tensor);
// A constant standing for the value of a host-memory argument ("_host_arg_index").
bool IsConstFromArg(const tensorflow::Node* node);

// The values of an int32/int64 host tensor, outermost value last in slot 0 (innermost first).
shape_t GetShapeFromHostTensor(const tensorflow::Tensor& tensor);
// The int32 values of a host-to-device tensor, in stored order.
shape_t GetShapeFromHostToDeviceTensor(const corvane_helpers::tensor& tensor);
// A framework shape as runtime shape (innermost first).
shape_t ShapeFromTensorShape(const tensorflow::TensorShape& shape);
// The runtime shape as framework shape (outermost first).
tensorflow::TensorShape TensorShapeFromShape(const shape_t& shape);

void UpdateHostToDeviceTensorShapes(std::vector<shape_t>* shapes, KaveroKernel* kernel);
// Puts the values of host-memory shape tensors in place of the shapes of the placeholders (and,
// for a node evaluated on the host, `host_value` being its IsHostValueNode, of its inputs) that
// stand for them.
void UpdatePlaceholderShapes(std::vector<shape_t>* shapes, const tensorflow::Node* node,
                             KaveroKernel* kernel,
                             const absl::InlinedVector<tensorflow::TensorValue, 4>& inputs,
                             const absl::InlinedVector<tensorflow::TensorValue, 4>& outputs,
                             const std::vector<int>& crv_output_ids, bool host_value);

// The ranges of the node's inputs in the maximum pass of a range build (each device input's
// runtime tensor holds its minimum and maximum shape; a host vector of sizes has its values of
// the minimum pass and of this one), for the kernel's declaration of what it follows. The
// kernel's inputs are at positions 0..n-1 of its build context.
ChangingDims InputRanges(const tensorflow::Node& node, tensorflow::OpKernelContext& node_ctx,
                         KaveroKernel* kernel);

// Marks `node` dynamic in the context when `force` is set or a tensor's shape differs between
// the two records. FAILED_PRECONDITION when the passes created different numbers of tensors.
tensorflow::Status MarkDynamicNode(CompilationContext& context, tensorflow::Node* node,
                                   KaveroKernel* kernel, const std::vector<shape_t>* min_shapes,
                                   const std::vector<shape_t>* max_shapes, bool force);
// Closes the context's dynamic nodes over their producers (data and control edges) and stores
// them as one bit per node of `nodes`. Does nothing when no node is dynamic.
void SetDynamicNodesBitmap(CompilationContext& context,
                           const std::vector<tensorflow::Node*>& nodes,
                           std::shared_ptr<kavero_cache::ClusterInfo>& cluster_info);

// Writes the shape's dimensions outermost first into `tensor` (int32 or int64).
template <typename T>
void FillTensorWithShape(tensorflow::Tensor& tensor, const shape_t& shape);
template <typename T>
void FillTensorWithShape(tensorflow::Tensor& tensor, const tensorflow::TensorShape& shape);

}  // namespace dynamic_build_helpers
}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_DYNAMIC_PASS_SHAPES_H_

// The external runtime tensors of a compiled cluster, from the kernels that made them.
//
// After a cluster is compiled, the kernels of its nodes still hold the build contexts of the
// pass; the tensors there that carry the runtime's external flag are the ones whose consumers
// are signalled early. GetTensorToOuputIndexMapping reads them and relates them to the cluster
// outputs they feed (see runtime/output_order.h for the rest of the ordering).
//
// Thread-safety: called on the compiling thread while the pass's kernels are alive.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_EXTERNAL_TENSOR_MAPPING_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_EXTERNAL_TENSOR_MAPPING_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "kavero_device/runtime/output_order.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

using NonCachedKernelPtr = std::unique_ptr<tensorflow::OpKernel, void (*)(tensorflow::OpKernel*)>;

// The device kernel behind `kernel`: itself, or the one a custom kernel holds; null for any
// other kernel.
KaveroKernel* AsKaveroKernel(tensorflow::OpKernel* kernel);

// Runtime id of each external tensor feeding a reorderable cluster output -> that output.
// nodes[k] and kernels[k] belong together; `names` and `ids` are the recipe's tensor names and
// ids. INTERNAL when the lists differ in length or a kernel is not a device kernel.
tensorflow::Status GetTensorToOuputIndexMapping(std::vector<tensorflow::Node*> nodes,
                                                std::vector<NonCachedKernelPtr>& kernels,
                                                const std::vector<const char*>& names,
                                                const std::vector<uint64_t>& ids,
                                                const ReorderableMap& map,
                                                TensorIdToOutputIndexMap& out);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_EXTERNAL_TENSOR_MAPPING_H_

// The device shape tensor of kernels whose output length depends on the data (Unique, Where,
// non-max suppression): their last node writes the shape it produced there, and the launcher
// compacts the output to it.
#ifndef KAVERO_DEVICE_KERNELS_KVU_DEVICE_SHAPE_TENSOR_H_
#define KAVERO_DEVICE_KERNELS_KVU_DEVICE_SHAPE_TENSOR_H_

#include "corvane_helpers/graph_builder/graph_build_context.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// A new uint32 [5] device shape tensor in `crv`, `persistent` when the shape leaves the graph.
// Null when it could not be made (`ctx` failed).
corvane_helpers::tensor* AddDeviceShapeTensor(
    corvane_helpers::graph_builder::graph_build_context& crv, tensorflow::OpKernelContext* ctx,
    bool persistent);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_DEVICE_SHAPE_TENSOR_H_

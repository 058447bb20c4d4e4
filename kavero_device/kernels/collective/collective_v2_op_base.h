// The reduce kernels of the second and third generation share the road through TensorFlow's
// collective executor (chosen with KAVERO_USE_COLLECTIVE_EXECUTOR): parameter completion, then
// execution of the implementation named in the parameters, which is the device reducer
// registered as "NcclReduce".
#ifndef KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_V2_OP_BASE_H_
#define KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_V2_OP_BASE_H_

#include <functional>
#include <memory>
#include <string>

#include "tensorflow/core/framework/collective.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Runs `params` (filled; output 0 allocated) through the context's collective executor and calls
// `done` once when it has finished or failed. `display_name` names the op in errors and logs.
void RunOnCollectiveExecutor(tensorflow::OpKernelContext* ctx,
                             tensorflow::CollectiveParams* params, const std::string& display_name,
                             std::function<void()> done);

// Whether the reduce kernels take the executor road; read once per process and per caller.
bool UseCollectiveExecutor(const char* kernel_label);

// Builds the kernel of a merge or final op for `device_type` over the sub-node `def`; null for an
// empty name or "Id".
std::unique_ptr<tensorflow::OpKernel> BuildSubKernel(tensorflow::OpKernelConstruction* c,
                                                     const std::string& op,
                                                     tensorflow::NodeDef def);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_COLLECTIVE_COLLECTIVE_V2_OP_BASE_H_

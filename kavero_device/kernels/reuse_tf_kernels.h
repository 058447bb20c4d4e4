// TensorFlow kernels that the device borrows, and TensorFlow registrations it takes away.
//
// When the plug-in is loaded, before any device exists, these functions edit TensorFlow's kernel
// registry (through op_registry_backdoor):
// - ReuseDatasetOps and register_reused_ops give "KVU" copies of TensorFlow's own host-side
//   kernels of dataset, iterator, optional, staging, map-staging, tensor-list,
//   stateless-random-key and a few other ops, so that graphs using them can stay on the device.
//   The copies run TensorFlow's implementation; some keep the small tensors they read and write
//   in host memory, others get a raised priority.
// - The Unregister* functions erase TensorFlow's device-default registrations of ops that the
//   plug-in serves with kernels of its own, or that must not land on the device.
// None of this depends on the device generation, so it is done once, at load, in the order
// declared here; the registry keeps the changes until the process exits. An op whose source
// registration the loaded TensorFlow lacks is skipped with a verbose line.
#ifndef KAVERO_DEVICE_KERNELS_REUSE_TF_KERNELS_H_
#define KAVERO_DEVICE_KERNELS_REUSE_TF_KERNELS_H_

#include <set>
#include <string>

namespace tensorflow_kvu {

void ReuseDatasetOps();
void register_reused_ops();
void UnregisterDefaultIdentityOp();
void UnregisterDefaultVarHandleOp();
void UnregisterDefaultTensorListOps();
void UnregisterDefaultGetSessionOps();
void UnregisterDefaultCollectiveOps();
void UnregisterDefaultUniqueOp();
void UnregisterDefaultLinSpaceOp();
void UnregisterDefaultParallelDynamicStitchOp();

// The ops whose KVU kernels are TensorFlow's own, copied by the two functions above.
std::set<std::string> ReusedTensorFlowOps();

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_REUSE_TF_KERNELS_H_

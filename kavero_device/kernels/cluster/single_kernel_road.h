// SingleKernelRoad: the short road of an eager device-kernel call that repeats the kernel's last
// call whose recipe is in the recipe cache.
//
// The general road of a kernel run alone (KaveroKernel::BuildAndLaunchSingleKernelCluster)
// locks the variables, builds the call's ClusterSignature, finds the recipe in the cache and
// hands it to the ClusterLauncher. After each call that took it successfully, the kernel gives
// the road that call's signature and recipe (Remember). A later call takes the road when
//   - nothing that enters the signature differs: the inputs' types and shapes, the values of
//     host-memory inputs, which inputs share a buffer (the kernel has no resource inputs: calls
//     with variables always take the general road);
//   - the recipe is still cached: no entry has left the cache since it was remembered (an
//     eviction or a Drop sends every remembered call through the general road once);
//   - caching is on (KAVERO_CACHING, read as the general road reads it; with caching off every
//     call compiles) and the runtime-trace category is off (its records come from the general
//     road's scopes).
// The road then moves the entry to the front of the cache's recency order, as a hit does,
// prepares the outputs, patches the records and launches, without building the signature,
// hashing it, making per-call lists on the heap or a completion function: when the launch has
// already run on an idle stream, device::finish_launch_here files its outputs as written. A
// launch that has not run yet, or failed, is registered with a completion function that keeps
// its resources, exactly as the general road does, so a failure stays on record for the
// readers of its outputs.
//
// Only recipes of plain form are remembered: a recipe, no variables, no dynamic-shape records,
// device shape tensors or external events, and outputs that are allocated, forwarded from an
// input or another output, or host tensors kept in the cluster information. Other recipes keep
// the general road.
//
// Thread-safety: owned by its kernel and used under the kernel's mutex.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_SINGLE_KERNEL_ROAD_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_SINGLE_KERNEL_ROAD_H_

#include <stdint.h>

#include <memory>

#include "absl/container/inlined_vector.h"
#include "corvane_helpers/device.h"
#include "kavero_device/helpers/kavero_cache.h"
#include "kavero_device/helpers/kavero_cache_cluster_info.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {

class SingleKernelRoad {
 public:
  using RecipeCache = kavero_cache::KaveroKernelLRUCacheMemLimit;

  // Whether calls of the kernel of `ctx` can ever take the road: no reference or resource
  // inputs, and few enough inputs for the buffer-sharing check.
  static bool KernelFits(tensorflow::OpKernelContext* ctx);

  // Runs the call of `ctx` on the road when it repeats the remembered call and returns true;
  // failures are set on ctx then. Returns false, having done nothing, when the call must take
  // the general road.
  bool TryRun(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device);

  // After a call of the general road that succeeded with `info`, found in or added to `cache`
  // under `signature`: remembers the call when its recipe is of plain form and still cached.
  void Remember(tensorflow::OpKernelContext* ctx, const kavero_cache::ClusterSignature& signature,
                const std::shared_ptr<kavero_cache::ClusterInfo>& info, RecipeCache* cache);

  // Forgets the remembered call.
  void Forget();

  bool remembers() const { return info_ != nullptr; }

 private:
  // One launch record of an input: the patching entry and the input it takes its buffer from.
  struct InputRecord {
    int entry = 0;
    int input = 0;
  };
  // How output `index` gets its tensor.
  struct OutputStep {
    enum Kind { kAllocate, kForwardInput, kForkedOutput, kHostTensor } kind = kAllocate;
    int index = 0;
    int from = 0;  // kAllocate: the patching entry; kForwardInput / kForkedOutput: the source
  };
  struct InputKey {
    int index = 0;
    tensorflow::DataType dtype = tensorflow::DT_INVALID;
    tensorflow::TensorShape shape;
  };

  // True when `info` is of the plain form the road launches; fills the steps.
  bool Plan(const kavero_cache::ClusterInfo& info);
  // True when nothing of the call's signature differs from the remembered call's; sets
  // inputs[i] to input i of the call (room for every input of a kernel that fits).
  bool SameCall(tensorflow::OpKernelContext* ctx, const tensorflow::Tensor** inputs) const;
  void Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
              const tensorflow::Tensor* const* inputs);

  std::shared_ptr<kavero_cache::ClusterInfo> info_;  // null: nothing remembered
  RecipeCache* cache_ = nullptr;                     // the cache `entry_` belongs to
  RecipeCache::EntryRef entry_;
  int num_inputs_ = 0;
  absl::InlinedVector<InputKey, 4> device_inputs_;
  absl::InlinedVector<std::pair<int, uint64_t>, 2> host_input_hashes_;
  kavero_cache::TensorAliasInfo aliases_{0, {}};
  absl::InlinedVector<InputRecord, 4> input_records_;
  absl::InlinedVector<OutputStep, 4> outputs_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_SINGLE_KERNEL_ROAD_H_

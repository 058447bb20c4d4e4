// ClusterLauncher: launches the compiled recipe of one call of a cluster or single kernel.
//
// A builder (ClusterBuilderBase) hands over the compute information of a call: the cluster
// information with the recipe and its patching table. The launcher turns the call's tensors into
// the recipe's launch-tensor records, in this order:
//
//   inputs | shape tensors | host-to-device tensors | outputs | device shape tensors | variables
//            (dynamic recipes only)
//
// allocates or forwards the op's outputs, makes the launch stream wait for the producers of the
// inputs and consumed variables, enqueues the recipe, registers the launch as producer of the
// outputs, written variables and device shape tensors, and keeps every resource the device
// still reads or writes alive until the helper library reports completion. Dynamic outputs then
// take the shapes the device computed.
//
// A bucket recipe (dynamic shapes) that the device refuses for the call's shapes before anything
// ran (GetCurrentShapes fails, or the enqueue is refused with crvStatusInvalidShape) does not
// fail the call: the builder compiles the call's own shapes (CompileForCallShapes) and that
// recipe is launched; only its failure is the call's.
//
// Variable locks: the lock holder handed to Launch stays alive until the launch has been
// registered as producer of the written variables, so that any later call on the same variables
// queues its work after this launch. When nothing is launched the holder goes when Launch
// returns.
//
// Failures on the device. A launch the device accepts may still fail when its stream runs it
// (a failing node, a fault); its buffers then hold no result. A launch that writes variables
// (and, for the CPU fallback, every launch) is therefore waited for before the call returns:
// on failure the written variables get their values from before the call back (the snapshot
// keeps them) and the call fails as if the launch had been refused, so that nothing reads a
// variable without a value and the fallback can rescue the call.
//
//   ClusterLauncher launcher(builder);
//   launcher.Launch(ctx, device, compute_info, vars, std::move(locks), host_tensors);
//   if (!ctx->status().ok()) return;
//
// A launcher lives for one call, on the executor thread of the op, under the op's mutex; it
// takes no lock itself.
#ifndef KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_H_
#define KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_H_

#include <stdint.h>

#include <future>
#include <memory>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "corvane/corvane.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace corvane_helpers {
class device;
}  // namespace corvane_helpers

namespace kavero_cache {
class ClusterInfo;
struct ComputeInfo;
}  // namespace kavero_cache

namespace tensorflow_kvu {

class HostTensorsStorage;

// The call's non-resource inputs: the tensors (keeping their buffers alive) and their device
// addresses, index-aligned. The tensors of a usual call are kept inline: the launch's resource
// holder takes them over on every call.
struct InputsInfo {
  absl::InlinedVector<tensorflow::Tensor, 4> tensors;
  std::vector<uint64_t> addresses;
};

namespace runtime {

class ClusterBuilderBase;
class ClusterVarsComputeInfo;
class ClusterVarsLockHolder;
using ClusterVarsComputeInfoPtr = std::shared_ptr<ClusterVarsComputeInfo>;
using ClusterVarsLockHolderPtr = std::unique_ptr<ClusterVarsLockHolder>;

// Current shapes of a dynamic recipe's tensors: per compiled node, its tensors' shapes.
using ClusterTensorShapes = std::vector<std::vector<corvane_helpers::tensor::shape_t>>;

class ClusterLauncher {
 public:
  // One device shape tensor of a launch: the device buffer the recipe writes the output's
  // actual shape into (replaced by its host copy once the copy is requested), the output it
  // describes, and the promise fulfilled when the copy to the host has finished.
  struct DeviceShapeInfo {
    tensorflow::Tensor tensor;
    int32_t output_index = 0;
    // Set once the copy of the shape to the host is over: no error, or why the host holds no
    // shape (the launch that was to write it failed on the device).
    std::shared_ptr<std::promise<corvane_helpers::corvane_error>> copied;
    // False when the copy to the host was refused: the host tensor holds no shape then.
    bool copy_accepted = false;
  };

  // With `await_outcome` every launch is waited for until the device has passed it, so that a
  // failure on the device fails the call (for a caller that rescues failed calls, the CPU
  // fallback); without it only launches that write variables are (see Launch).
  explicit ClusterLauncher(ClusterBuilderBase& builder, bool await_outcome = false)
      : builder_(builder), await_outcome_(await_outcome) {}
  ClusterLauncher(const ClusterLauncher&) = delete;
  ClusterLauncher& operator=(const ClusterLauncher&) = delete;

  // Launches `compute_info` (its cluster information must be set) for the call of `ctx`.
  // Failures are set on `ctx`. A launch that writes variables with a value is waited for: when
  // the device fails it after accepting it, the call fails and every variable it was to write
  // has its value from before the call again. Takes the time slot out of `compute_info` and the
  // updated-address list out of `vars`; `compute_info` holds the recipe that was launched
  // last (the call's own, after a refused bucket recipe).
  void Launch(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
              kavero_cache::ComputeInfo& compute_info, ClusterVarsComputeInfoPtr vars,
              ClusterVarsLockHolderPtr lock_holder,
              std::shared_ptr<HostTensorsStorage> host_tensors);

  // The call's non-resource inputs.
  InputsInfo GenerateInputsInfo(tensorflow::OpKernelContext* ctx);

  // Gives every op output its tensor: allocated (and appended to `records`), or forwarded from
  // an input, another output, a variable, a variable handle or a kept host tensor. Appends the
  // addresses the launch will write to `produced` and, with `use_signaling`, sets the records
  // of external outputs aside in `ext_records`. Failures are set on `ctx`; the remaining
  // outputs are then left unprepared.
  std::vector<uint64_t>& PrepareOutputs(tensorflow::OpKernelContext* ctx,
                                        const kavero_cache::ClusterInfo& info,
                                        std::vector<crvLaunchTensorInfoExt>& records,
                                        std::vector<uint64_t>& produced, bool use_signaling,
                                        std::vector<crvLaunchTensorInfoExt>& ext_records,
                                        ClusterVarsComputeInfo& vars,
                                        const ClusterTensorShapes& current_shapes);

  // Dynamic recipes: one record per shape tensor, sized by the current shapes.
  void PatchShapeTensors(const kavero_cache::ClusterInfo& info,
                         std::vector<crvLaunchTensorInfoExt>& records,
                         const ClusterTensorShapes& current_shapes);
  // Dynamic recipes: one record per host-to-device tensor, pointing at the call's host data.
  void PatchHostToDeviceTensors(const kavero_cache::ClusterInfo& info,
                                std::vector<crvLaunchTensorInfoExt>& records,
                                const std::shared_ptr<HostTensorsStorage>& host_tensors);
  // One record and one produced address per device shape tensor, each in a fresh device
  // buffer; returns them in the order of the cluster information's list.
  std::vector<DeviceShapeInfo> PatchDeviceShapeTensors(tensorflow::OpKernelContext* ctx,
                                                       const kavero_cache::ClusterInfo& info,
                                                       std::vector<crvLaunchTensorInfoExt>& records,
                                                       std::vector<uint64_t>& produced);
  // Reads the device shape tensors back and gives each dynamic output its actual shape,
  // compacting the data of outputs whose inner dimensions shrank. Blocks on the copies.
  void ApplyDynamicShapesToOutput(tensorflow::OpKernelContext* ctx,
                                  std::vector<DeviceShapeInfo>& infos);
  // Gives `output` (laid out at its allocated shape) the shape `new_shape`, whose extents fit
  // inside the allocated ones: the leading box of the data is compacted to the front of the
  // same device buffer. Any element type.
  void ProcessDynamicOutput(tensorflow::OpKernelContext* ctx,
                            const tensorflow::TensorShape& new_shape, tensorflow::Tensor* output);

 private:
  // Drops every output the op context holds.
  static void DropOutputs(tensorflow::OpKernelContext* ctx);
  // One attempt of Launch. Returns, without setting it on `ctx`, the device's refusal of a
  // bucket recipe for the call's shapes; every other failure is set on `ctx` (and OK returned).
  tensorflow::Status LaunchOnce(tensorflow::OpKernelContext* ctx, corvane_helpers::device& device,
                                kavero_cache::ComputeInfo& compute_info,
                                const ClusterVarsComputeInfoPtr& vars,
                                ClusterVarsLockHolderPtr& lock_holder,
                                const std::shared_ptr<HostTensorsStorage>& host_tensors);

  ClusterBuilderBase& builder_;  // not owned
  const bool await_outcome_;
};

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_CLUSTER_LAUNCHER_H_

// KvuRunner: the runner that compiles and launches its cluster on the device, as a launch op
// does, and hands the outputs back in the frame.
//
// The compile and launch runtime works on a kernel and its context, so the runner presents its
// cluster as a "KaveroSubcluster" node: on the first run it builds that node from the cluster
// graph, creates its kernel once per device, and runs every call in a kernel context of its
// own whose inputs are the frame's tensors. A failure therefore lands in that private context,
// never in the cluster op's, and the frame's inputs stay as they were.
//
// With the configuration's error generator on, a deterministic table drawn from
// TF_CPU_FALLBACK_RANDOM_SEED and TF_CPU_FALLBACK_RANDOM_RATE makes chosen runners fail with
// INTERNAL "Random KVU error generator" before they touch anything.
//
// Thread-safety: run by one thread at a time (the cluster op's mutex); nothing here locks.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_KVU_RUNNER_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_KVU_RUNNER_H_

#include <stdint.h>

#include <bitset>
#include <memory>
#include <mutex>

#include "absl/container/inlined_vector.h"
#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/kernels/cluster/cluster_builder_kvlo.h"
#include "kavero_device/runtime/cluster_vars_holder.h"
#include "tensorflow/core/framework/allocator.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {
namespace fallback {

constexpr size_t kFaultTableSize = 600;

// The fault table of `seed` and `rate`: bit k is set when draw k (0 to 100) is below `rate`.
std::bitset<kFaultTableSize> MakeFaultTable(uint32_t seed, uint32_t rate);

class KvuRunner : public Runner {
 public:
  KvuRunner(std::unique_ptr<runtime::ClusterBuilder>&& builder, Runner::Desc desc);
  ~KvuRunner() override;

  tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) override;

  // One compile and launch in `op_ctx`, whose inputs are the frame's.
  tensorflow::Status RunWithOpCtx(tensorflow::OpKernelContext* op_ctx, RuntimeContext* ctx,
                                  Frame* frame, std::shared_ptr<tensorflow::OpKernel> kernel);

  // The "KaveroSubcluster" node that stands for `graph`.
  static tensorflow::Status BuildSubclusterNodeDef(const runtime::ClusterGraph& graph,
                                                   tensorflow::NodeDef* node_def);

 private:
  tensorflow::Status FirstRunSetup(tensorflow::OpKernelContext* op_ctx);
  kavero_cache::ClusterSignature PrepareSignature(tensorflow::OpKernelContext* op_ctx,
                                                  runtime::ClusterVarsComputeInfo* vars);
  tensorflow::Status SetUpNode(const runtime::ClusterGraph& graph);

  std::unique_ptr<runtime::ClusterVarsInfo> vars_info_;
  std::unique_ptr<runtime::ClusterBuilder> builder_;
  tensorflow::NodeDef node_def_;
  std::shared_ptr<const tensorflow::NodeProperties> node_props_;
  std::once_flag setup_once_;
  tensorflow::Status setup_status_;
  tensorflow::DeviceBase* device_served_ = nullptr;  // not owned
  std::shared_ptr<tensorflow::OpKernel> kernel_;
  absl::InlinedVector<tensorflow::AllocatorAttributes, 64> output_attrs_;
};

// A device runner over a clone of `graph`; `runner` keeps what it held on failure.
tensorflow::Status CreateKvuRunner(const GraphOfClustersConfig& config,
                                   const kavero_cache::ClusterDefSignature& signature,
                                   const runtime::ClusterGraph& graph, Runner::Desc desc,
                                   std::unique_ptr<KvuRunner>& runner);

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_KVU_RUNNER_H_

// CPUExecutor: runs one prepared host cluster graph (see cpu_cluster_graph.h and the host
// rewrites) with TensorFlow's local executor, once per call of the cluster's owner.
//
// Every run makes a private rendezvous, creates the host shadows that are missing, copies the
// initialised device variables into their shadows, sends the inputs in (from the accelerator,
// or from the host for host-memory inputs), runs the graph, receives the outputs where the
// owner wants them, and copies the shadows back to the device variables:
//
//   CPUExecutor executor(cpu_device, kvu_device);
//   TF_RETURN_IF_ERROR(executor.Initialize(cpu_graph));
//   TF_RETURN_IF_ERROR(executor.Run(&runtime, inputs, outputs));
//
// Only shadows that hold a value are copied back: a shadow the host graph never assigned, or
// one left unassigned by a failed read, never marks a device variable initialised. A failed
// host run copies nothing back.
//
// The variable copies take no variable lock: the owner locks every device variable that the
// run shadows (VariablesToLock) for the whole run.
//
// Host kernels run on one thread pool shared by all executors of the process, named
// "numa_fallback_<node>", made by the first run that finds none alive and gone with its last
// holder; without a host worker pool they run inline on the calling thread.
//
// Thread-safety: Run may be called from several threads at once when the owner's locks keep
// their variables apart; Initialize must precede every Run.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_EXECUTOR_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_EXECUTOR_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/cpu_cluster_graph.h"
#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/executor.h"
#include "tensorflow/core/framework/rendezvous.h"
#include "tensorflow/core/framework/resource_var.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/refcount.h"
#include "tensorflow/core/platform/threadpool.h"

namespace tensorflow_kvu {

// A scalar DT_RESOURCE tensor whose handle names the tensorflow::Var `name` of `container` on
// `device`.
tensorflow::Tensor MakeTensorFromVariable(const std::string& device, const std::string& container,
                                          const std::string& name);

class CPUExecutor {
 public:
  class DeviceInfo {
   public:
    explicit DeviceInfo(tensorflow::Device* device) : device_(device) {}
    tensorflow::Device* GetDevice() const { return device_; }
    std::string GetName() const { return device_->name(); }
    tensorflow::DeviceAttributes GetAttributes() const { return device_->attributes(); }
    uint64_t GetIncarnation() const { return device_->attributes().incarnation(); }
    // Sets the args' device context to the device's own (null for a device without one).
    tensorflow::Status GetRendezvousArgs(tensorflow::RendezvousInterface::Args* args) const;

   private:
    tensorflow::Device* device_;  // not owned
  };

  // One shadowed variable during one run.
  struct VariableRuntimeInfo {
    std::string kvu_var_name;
    std::string cpu_var_name;
    std::string kvu_container_name;
    std::string cpu_container_name;
    tensorflow::core::RefCountPtr<tensorflow::Var> kvu_var;
    tensorflow::core::RefCountPtr<tensorflow::Var> cpu_var;
  };
  using VariableMap = std::map<std::string, VariableRuntimeInfo>;

  CPUExecutor(tensorflow::Device* cpu_device, tensorflow::Device* kvu_device);
  ~CPUExecutor();

  tensorflow::Status Initialize(fallback::CpuClusterGraph* graph);
  // `inputs` are indexed by the I/O list's input indices; `outputs` grows as needed.
  tensorflow::Status Run(fallback::RuntimeContext* ctx,
                         const std::vector<tensorflow::Tensor>& inputs,
                         std::vector<tensorflow::Tensor>& outputs);

  // The device variables a run with `inputs` copies from or to that exist now: those behind
  // resource inputs (created empty when missing, as the run would) and the named variables
  // found on the device. Each once.
  tensorflow::Status VariablesToLock(
      const std::vector<tensorflow::Tensor>& inputs,
      std::vector<tensorflow::core::RefCountPtr<tensorflow::Var>>* vars);

  static tensorflow::Status Send(const std::string& name, const tensorflow::Tensor& tensor,
                                 DeviceInfo& src, DeviceInfo& dst,
                                 tensorflow::RendezvousInterface& rendezvous);
  static tensorflow::Status Recv(const std::string& name, tensorflow::Tensor* tensor,
                                 DeviceInfo& src, DeviceInfo& dst,
                                 tensorflow::RendezvousInterface& rendezvous);

 private:
  struct ExecutorState;

  void AttachSharedPool(tensorflow::OpKernelContext* ctx);
  tensorflow::Status CreateVariables(const std::vector<tensorflow::Tensor>& inputs,
                                     VariableMap& map);
  tensorflow::Status CreateInputVariables(const std::vector<tensorflow::Tensor>& inputs,
                                          VariableMap& map);
  tensorflow::Status CreateShadowVariables(VariableMap& map);
  // Finds or creates the device variable of `info` and its host shadow, and holds both.
  tensorflow::Status AttachVariables(VariableRuntimeInfo& info);
  tensorflow::Status SyncVariablesBeforeCPURun(VariableMap& map,
                                               tensorflow::RendezvousInterface& rendezvous);
  tensorflow::Status SendInputs(const std::vector<tensorflow::Tensor>& inputs,
                                tensorflow::RendezvousInterface& rendezvous, VariableMap& map);
  tensorflow::Status RecvOutputs(std::vector<tensorflow::Tensor>& outputs,
                                 tensorflow::RendezvousInterface& rendezvous);
  tensorflow::Status SyncVariablesAfterCPURun(std::vector<tensorflow::Tensor>& outputs,
                                              VariableMap& map,
                                              tensorflow::RendezvousInterface& rendezvous);
  tensorflow::Status SyncOutputsVariables(std::vector<tensorflow::Tensor>& outputs,
                                          VariableMap& map,
                                          tensorflow::RendezvousInterface& rendezvous,
                                          absl::flat_hash_set<std::string>& synced);
  tensorflow::Status SyncShadowVariables(VariableMap& map,
                                         tensorflow::RendezvousInterface& rendezvous,
                                         absl::flat_hash_set<std::string>& synced);
  tensorflow::Status SyncVariables(const std::string& name, tensorflow::Var* source,
                                   tensorflow::Var* target, DeviceInfo& source_device,
                                   DeviceInfo& target_device,
                                   tensorflow::RendezvousInterface& rendezvous);
  tensorflow::Status LookupOrCreateVariable(DeviceInfo& device, const std::string& container,
                                            const std::string& name, tensorflow::Var** var);
  tensorflow::Status GetInfoForKnownVariables(const std::string& kvu_name, VariableMap& map,
                                              VariableRuntimeInfo& info);
  tensorflow::Status GetInfoForAnonymousVariables(const std::string& cpu_name,
                                                  const std::string& cpu_container,
                                                  VariableRuntimeInfo& info);

  DeviceInfo cpu_device_;
  DeviceInfo kvu_device_;
  std::unique_ptr<ExecutorState> state_;
  std::once_flag pool_once_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_EXECUTOR_H_

// RewrireForCPUExecTransformation: the last host rewrite of a CPU cluster graph. It turns the
// function body (arguments, return values) into a plain executable graph in TensorFlow's
// send/receive convention: every input of the I/O list arrives through a "_Recv",
// every output leaves through a "_Send", and whatever no output and no side effect needs is
// pruned. Each "_Recv"/"_Send" names the pair of devices between which the host executor
// hands the tensor over in its rendezvous: device-memory tensors come from, or go to, the
// accelerator; host-memory tensors and shadow variables stay on the host.
//
//   RewrireForCPUExecTransformation pass(cpu_graph, cpu_attributes, kvu_attributes);
//   TF_RETURN_IF_ERROR(pass.RunTransformation());
//
// On failure the graph may be partly rewritten; the caller discards it.
// Use once per graph. Thread-safety: none.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_REWRITE_FOR_CPU_EXEC_PASS_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_REWRITE_FOR_CPU_EXEC_PASS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kavero_device/cpu_runtime_fallback/cpu_cluster_graph.h"
#include "tensorflow/core/framework/device_attributes.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class RewrireForCPUExecTransformation {
 public:
  // The sending device, the receiving device and the sender's incarnation of one tensor.
  struct RewriteTensorInfo {
    std::string send_device;
    std::string recv_device;
    uint64_t send_device_incarnation = 0;
  };

  RewrireForCPUExecTransformation(fallback::CpuClusterGraph* graph,
                                  tensorflow::DeviceAttributes cpu_device,
                                  tensorflow::DeviceAttributes kvu_device);

  tensorflow::Status RunTransformation();

  const std::vector<std::string>& targets() const { return targets_; }

 private:
  tensorflow::Status CollectTargetList();
  tensorflow::Status ProcessInputsSpecification();
  tensorflow::Status ProcessOutputsSpecification();
  tensorflow::Status FixRecvs();
  tensorflow::Status FixSends();
  tensorflow::Status FixTransfers(const char* op,
                                  const absl::flat_hash_map<std::string, RewriteTensorInfo>& infos);

  fallback::CpuClusterGraph* cpu_graph_;  // not owned
  tensorflow::Graph* graph_;              // not owned
  std::vector<std::string> targets_;
  std::vector<std::string> fetches_;
  std::vector<std::string> feeds_;
  tensorflow::DeviceAttributes cpu_device_;
  tensorflow::DeviceAttributes kvu_device_;
  absl::flat_hash_map<std::string, RewriteTensorInfo> inputs_;
  absl::flat_hash_map<std::string, RewriteTensorInfo> outputs_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_REWRITE_FOR_CPU_EXEC_PASS_H_

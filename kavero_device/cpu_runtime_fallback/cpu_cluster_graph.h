// CpuClusterGraph: a copy of a cluster graph on its way to the host, with the description of how
// each cluster input, output and named variable crosses between the cluster op's kernel context
// and the host graph (io::InputOutputSpecification).
//
// Plain tensors cross through the host executor's rendezvous under a tensor name; resource
// variables get a host shadow ("<device name>/cpu_fallback") that the executor fills before and
// copies back after each host run. The host runner factory fills this I/O list from the
// graph's _Arg, _Retval and VarHandleOp nodes; the host rewrites read it, and the executor keeps
// a copy that it follows on every run.
//
//   auto cpu = CpuClusterGraph::MakeFromClusterGraphClone(cluster_graph);
//   cpu->io_spec.AddInput(io::InputTensor{false, 0, "x"});
//
// Thread-safety: none; one graph is prepared on one thread.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_CLUSTER_GRAPH_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_CLUSTER_GRAPH_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/types/variant.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {
namespace fallback {
namespace io {

// A cluster input passed as a tensor.
struct InputTensor {
  bool host_memory = false;  // a host-memory input: sent from the host, not the accelerator
  int32_t op_kernel_input_index = 0;
  std::string tensor_name;  // rendezvous name under which the host graph receives it
  std::string ToDebugString() const;
};

// A cluster input holding the handle of an accelerator resource variable.
struct InputShadowVariable {
  int32_t op_kernel_input_index = 0;
  std::string tensor_name;  // the host graph receives the handle of the host shadow under it
  std::string ToDebugString() const;
};

// A host graph tensor that leaves as one or more cluster outputs.
struct OutputTensor {
  bool host_memory = false;  // a host-memory output: received on the host, not the accelerator
  std::string tensor_name;
  std::vector<int32_t> op_kernel_output_indices;
  std::string ToDebugString() const;
};

// A host graph resource handle that leaves as one or more cluster outputs.
struct OutputShadowVariable {
  std::string tensor_name;
  std::vector<int32_t> op_kernel_output_indices;
  std::string ToDebugString() const;
};

// A variable the graph names through a VarHandleOp with a shared name.
struct ShadowVariable {
  std::string kvu_var_name;
  std::string cpu_var_name;  // always GetCPUVariableName(kvu_var_name)
  std::string kvu_container_name;
  std::string cpu_container_name_;
  std::string ToDebugString() const;
};

using InputSpecification = absl::variant<InputTensor, InputShadowVariable>;
using OutputSpecification = absl::variant<OutputTensor, OutputShadowVariable>;
using VariableSpecification = absl::variant<ShadowVariable>;

std::string ToDebugString(const InputSpecification& spec);
std::string ToDebugString(const OutputSpecification& spec);
std::string ToDebugString(const VariableSpecification& spec);

// Entries keep the order in which they were added; nothing is merged here.
struct InputOutputSpecification {
  void AddInput(InputSpecification&& spec) { inputs.push_back(std::move(spec)); }
  void AddOutput(OutputSpecification&& spec) { outputs.push_back(std::move(spec)); }
  void AddVariable(VariableSpecification&& spec) { variables.push_back(std::move(spec)); }
  std::string ToDebugString() const;
  // A header line, then one " - <entry>" line per entry, at verbose level `level`.
  void VLog(int level) const;

  std::vector<InputSpecification> inputs;
  std::vector<OutputSpecification> outputs;
  std::vector<VariableSpecification> variables;
};

// `name` + "/cpu_fallback", always appended.
std::string GetCPUVariableName(const std::string& name);

}  // namespace io

class CpuClusterGraph {
 public:
  static std::unique_ptr<CpuClusterGraph> MakeFromClusterGraph(
      std::unique_ptr<runtime::ClusterGraph>&& graph);
  // Over a deep copy: later edits never reach `graph`.
  static std::unique_ptr<CpuClusterGraph> MakeFromClusterGraphClone(
      const runtime::ClusterGraph& graph);

  // Owned by cluster_graph; edited in place by the host rewrites.
  tensorflow::Graph* GetTensorflowGraph() const { return cluster_graph->graph_.get(); }

  std::unique_ptr<runtime::ClusterGraph> cluster_graph;
  io::InputOutputSpecification io_spec;

 private:
  CpuClusterGraph() = default;
};

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_CLUSTER_GRAPH_H_

// VariableInfoChangeTransformation: points a host graph's variable handles at the host shadows
// of the device variables. Every "VarHandleOp" whose shared name is a device variable listed in
// the graph's I/O list is replaced by a copy naming the shadow's name and container;
// the old node's edges move to the copy. Anonymous variables keep their nodes.
//
//   VariableInfoChangeTransformation pass(cpu_graph);
//   TF_RETURN_IF_ERROR(pass.RunTransformation());
//
// A handle naming a variable the I/O list does not name fails with INTERNAL; nodes
// replaced before the failure stay replaced (the caller discards the graph).
// Use once per graph. Thread-safety: none.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_VARIABLE_INFO_CHANGE_PASS_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_VARIABLE_INFO_CHANGE_PASS_H_

#include <string>
#include <utility>

#include "kavero_device/cpu_runtime_fallback/cpu_cluster_graph.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class VariableInfoChangeTransformation {
 public:
  explicit VariableInfoChangeTransformation(fallback::CpuClusterGraph* graph)
      : cpu_graph_(graph), graph_(graph == nullptr ? nullptr : graph->GetTensorflowGraph()) {}

  tensorflow::Status RunTransformation();

  // The shadow's name and container of device variable `kvu_name`; both empty when unlisted.
  std::pair<std::string, std::string> FindVarInfo(const std::string& kvu_name) const;

 private:
  tensorflow::Status InsertVarHandleOpNode(const tensorflow::Node* old_node,
                                           const std::string& shared_name,
                                           const std::string& container,
                                           tensorflow::Node** new_node);
  tensorflow::Status RewriteEdges(tensorflow::Node* old_node, tensorflow::Node* new_node);

  fallback::CpuClusterGraph* cpu_graph_;  // not owned
  tensorflow::Graph* graph_;              // not owned
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_VARIABLE_INFO_CHANGE_PASS_H_

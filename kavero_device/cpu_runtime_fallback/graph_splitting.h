// Cutting a cluster graph into sub-cluster graphs by a validated SplittingDecision.
//
// Every colour of the decision becomes one cluster graph with _Arg and _Retval nodes of its own;
// the SplittingResult says where each sub-cluster's arguments come from (an argument of the
// cluster that was split, or a return value of another sub-cluster), which sub-clusters must
// finish before it starts, and which sub-cluster produces each output of the split cluster:
//
//   SplittingResult result;
//   TF_RETURN_IF_ERROR(SplitClusterGraph(cluster_graph, decision, result));
//
// A node output consumed in another sub-cluster becomes one return value there and one argument
// in each consuming sub-cluster, shared by all its consumers; constants are copied into every
// sub-cluster that uses them; control edges between sub-clusters become control inputs.
//
// Thread-safety: none; the split is made on one thread.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_GRAPH_SPLITTING_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_GRAPH_SPLITTING_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/splitting_strategy.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace fallback {

struct SplittingResult {
  struct Subcluster {
    std::set<int32_t> control_inputs;  // colours that must finish first
    // Per argument, in index order: (-1, outer argument index) or (colour, its return value).
    std::vector<std::pair<int32_t, int32_t>> inputs;
    std::unique_ptr<runtime::ClusterGraph> cluster_graph;
    RunnerKind runner_kind = KVU;
  };

  std::unordered_map<int32_t, Subcluster> subclusters;
  // Per output of the split cluster: (producing colour, its return value index).
  std::vector<std::pair<int32_t, int32_t>> outputs;
};

tensorflow::Status SplitClusterGraph(const runtime::ClusterGraph& graph,
                                     const SplittingDecision& decision, SplittingResult& result);

// Builds the cluster graph of one sub-cluster from nodes of the graph being split ("foreign"
// nodes), keeping its argument and return-value bookkeeping in step.
class SubclusterGraphBuilder {
 public:
  SubclusterGraphBuilder(const runtime::ClusterGraph* outer, RunnerKind kind);

  // Copies a regular foreign node (without its inputs).
  tensorflow::Status AddMappingForNode(const tensorflow::Node* node);
  // The local copy of a foreign node; a constant is copied on first use.
  tensorflow::Status GetMappedNode(const tensorflow::Node* node, tensorflow::Node** local);
  // The local argument standing for foreign _Arg or _Retval `node` under `key` (-1 for an
  // argument of the outer graph, else the producing colour); made once per (node, key).
  tensorflow::Status MapInput(const tensorflow::Node* node, int32_t key, tensorflow::Node** arg);
  // The local return value handing out output `slot` of local node `local`; made once per
  // (local, slot). `consumer` is the foreign node it serves; when that is an outer return
  // value, this return value becomes that output of the split cluster. `host_memory`: the value
  // leaves its producer's kernel in host memory and so crosses to the next sub-cluster there
  // (MapInput of this return value then takes it in host memory too).
  tensorflow::Status MapOutput(tensorflow::Node* local, const tensorflow::Node* consumer,
                               int32_t key, int32_t slot, tensorflow::Node** retval,
                               bool host_memory = false);

  static tensorflow::NodeDef CreateArgOrRetvalDef(const std::string& op, const std::string& name,
                                                  tensorflow::DataType type, int32_t index,
                                                  const tensorflow::Node* source);
  static tensorflow::Status GetIndexAttr(const tensorflow::Node* node, int32_t* index);

  tensorflow::Graph* graph() { return graph_; }
  std::unique_ptr<runtime::ClusterGraph>& cluster_graph() { return cluster_graph_; }
  std::vector<std::pair<int32_t, int32_t>>& inputs() { return inputs_; }
  const std::vector<std::pair<int32_t, int32_t>>& outputs() const { return outputs_; }
  const std::map<int32_t, int32_t>& outer_outputs() const { return outer_outputs_; }
  std::set<int32_t>& control_inputs() { return control_inputs_; }
  RunnerKind kind() const { return kind_; }

 private:
  // Copies `node` without its inputs into this graph and maps it to the copy.
  tensorflow::Status CopyIntoGraph(const tensorflow::Node* node, tensorflow::Node** copy);
  using Slot = std::pair<const tensorflow::Node*, int32_t>;
  struct SlotHash {
    size_t operator()(const Slot& s) const {
      return std::hash<const void*>()(s.first) * 31 + std::hash<int32_t>()(s.second);
    }
  };

  std::unique_ptr<runtime::ClusterGraph> cluster_graph_;
  tensorflow::Graph* graph_;
  std::unordered_map<const tensorflow::Node*, tensorflow::Node*> node_map_;
  std::unordered_map<Slot, tensorflow::Node*, SlotHash> retvals_;
  std::unordered_map<Slot, int32_t, SlotHash> retval_indices_;
  std::unordered_map<Slot, tensorflow::Node*, SlotHash> args_;
  std::vector<std::pair<int32_t, int32_t>> inputs_;
  std::vector<std::pair<int32_t, int32_t>> outputs_;
  std::map<int32_t, int32_t> outer_outputs_;
  std::set<int32_t> control_inputs_;
  std::set<const tensorflow::Node*> own_nodes_;
  const runtime::ClusterGraph* outer_;
  RunnerKind kind_;
  int32_t next_retval_ = 0;
};

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_GRAPH_SPLITTING_H_

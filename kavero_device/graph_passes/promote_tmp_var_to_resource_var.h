// PromoteTmpVarToResourceVarPass: turns the legacy reference-variable scratch accumulators that
// sit on an accelerator ("TemporaryVariable", "Assign", "AssignAdd", "AssignSub",
// "DestroyTemporaryVariable") into resource-variable ops, which the device runs.
//
// Every temporary variable becomes an anonymous "VarHandleOp"; its assigns become the matching
// resource assigns, chained by control edges in the order they were promoted, and its
// destruction becomes a read followed by "DestroyResourceOp". A handle without a destruction
// gets one after all its users. Consumers outside the chain that took an assign's output (the
// variable right after that assign) read it from a "ReadVariableOp" ordered right after the new
// assign. Nodes whose variable stays elsewhere (a "VariableV2", a temporary variable on the
// CPU) are left as they are.
//
// Thread-safety: the pass keeps no state between runs.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PROMOTE_TMP_VAR_TO_RESOURCE_VAR_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PROMOTE_TMP_VAR_TO_RESOURCE_VAR_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

// What replaces one old node. new_nodes[0] is the node later accesses of the variable wait for.
struct NewNodeDesc {
  tensorflow::Node* resource = nullptr;
  std::vector<tensorflow::Node*> new_nodes;
};

class TmpVarToResourceVarConverter {
 public:
  TmpVarToResourceVarConverter(tensorflow::Graph* graph, const DeviceNames& device_names)
      : graph_(graph), device_names_(device_names) {}

  // Promotes every promotable node on an accelerator, in reverse post order. A node whose
  // variable was not promoted is skipped; any other failure is returned at once, leaving the
  // nodes promoted so far beside the old ones.
  tensorflow::Status Run();

  tensorflow::Status PromoteNode(tensorflow::Node* node, const std::string& op);
  tensorflow::Status PromoteTmpVarNode(tensorflow::Node* node);
  tensorflow::Status PromoteAssignNode(tensorflow::Node* node);
  tensorflow::Status PromoteDestroyTmpVarNode(tensorflow::Node* node);
  // The description of the producer of `node`'s reference input; NOT_FOUND when that producer
  // was not promoted.
  tensorflow::Status GetRefProducerNewNodeDesc(tensorflow::Node* node, NewNodeDesc& desc) const;
  // Gives each outside consumer of a promoted assign's output a read ordered right after the
  // new assign.
  tensorflow::Status AddReadsForAssignConsumers();
  // Gives every handle without a destruction one after all its users.
  tensorflow::Status ResolveDestroyAbsence();
  // Moves the old nodes' control edges (and a destruction's value) to the new nodes and
  // removes the old nodes.
  void RemoveOldNodes();

  static void BuildDestroyResourceOpDef(const tensorflow::Node* node, tensorflow::NodeDef* def);

 private:
  struct ResourceUsers {
    std::vector<tensorflow::Node*> users;  // in creation order; each waits for the one before
    bool has_destroy = false;
  };

  tensorflow::Status AddNode(const tensorflow::NodeDef& def, const std::string& device,
                             tensorflow::Node** node);
  bool IsOldNode(const tensorflow::Node* node) const { return new_node_descs_.contains(node); }

  tensorflow::Graph* graph_;  // not owned
  const DeviceNames& device_names_;
  absl::flat_hash_map<const tensorflow::Node*, NewNodeDesc> new_node_descs_;
  absl::flat_hash_map<const tensorflow::Node*, ResourceUsers> resource_users_;
  std::vector<tensorflow::Node*> resources_;  // the new handles, in creation order
  std::vector<tensorflow::Node*> old_nodes_;  // in promotion order
  // The read that stands for an old assign's output to its outside consumers.
  absl::flat_hash_map<const tensorflow::Node*, tensorflow::Node*> assign_reads_;
};

class PromoteTmpVarToResourceVarPass : public KaveroGraphOptimizationPass {
 public:
  // INTERNAL "options.graph == nullptr" without a graph; OK with nothing done in a session
  // without an accelerator device.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PROMOTE_TMP_VAR_TO_RESOURCE_VAR_H_

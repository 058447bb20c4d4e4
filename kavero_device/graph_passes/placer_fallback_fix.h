// FixPlacerFallbackPass (POST_REWRITE_FOR_EXEC 3): restores write-backs of the placer fallback
// that TensorFlow's placement and rewrites for execution removed.
//
// Every node that PlacerFallbackPass moved to the CPU (attribute "_kavero_placer_fallback")
// works on temporary CPU variables, one per listed input. Each CPU variable must still be read
// and written back into its accelerator variable after the node ("_kavero_placer_fallback_xfer"
// = "out"), or the node's update is lost. Where that write-back is gone, the pass builds the
// "out" side again (CPU read, write-back, destroy, with the same control edges as the first
// rewrite); the accelerator variable is found behind the "in" transfer. The "in" side and the
// CPU variable are never rebuilt.
//
// Errors: FAILED_PRECONDITION "Invalid temporary cpu variable" when a listed input is no longer
// fed by a "VarHandleOp"; NOT_FOUND "Cannot localize KVU DT_RESOURCE associated with operation"
// when no "in" transfer is left. Write-backs restored before the failure stay.
//
// Thread-safety: a transformation belongs to the thread that runs the pass on its graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_FIX_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_FIX_H_

#include <vector>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/common_runtime/optimization_registry.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {

class PlacerFallbackFixTransformation {
 public:
  // A rewritten node whose write-backs must be restored; element k of the vectors belongs to the
  // same input. Only inputs whose write-back is missing are listed.
  struct Info {
    tensorflow::Node* node = nullptr;              // null: nothing to restore
    std::vector<tensorflow::Node*> kvu_resources;  // the accelerator handle behind "in"
    std::vector<int> kvu_resource_outputs;         // the handle's output that "in" read
    std::vector<tensorflow::Node*> cpu_resources;  // the temporary CPU "VarHandleOp"
    std::vector<tensorflow::DataType> dtypes;
  };

  explicit PlacerFallbackFixTransformation(tensorflow::Graph* graph) : graph_(graph) {}

  tensorflow::Status RunTransformation();
  tensorflow::Status AnalyseGraph(std::vector<Info>& infos);
  tensorflow::Status AnalyseNode(tensorflow::Node* node, Info& info);
  tensorflow::Status RewriteGraph(const std::vector<Info>& infos);
  tensorflow::Status RewriteNode(const Info& info);

 private:
  tensorflow::Graph* graph_;
};

class FixPlacerFallbackPass : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACER_FALLBACK_FIX_H_

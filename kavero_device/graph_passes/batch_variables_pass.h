// BatchVariablesPass (experimental, TF_EXPERIMENTAL_BATCH_VARIABLES, read at every run):
// replaces the single-variable handles of the first accelerator that remain outside the device
// clusters by "_VarHandlesOp" nodes, and the reads of those handles that wait for nothing by
// "_ReadVariablesOp" nodes on the accelerator, at most 10240 variables or reads per node.
//
// Only named handles fed by nothing but the graph's source are batched: an anonymous handle
// makes a new variable per run, and a handle with other inputs has an order to keep.
//
// Thread-safety: the name counters are atomic; each run rewrites its own graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BATCH_VARIABLES_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BATCH_VARIABLES_PASS_H_

#include <string>
#include <vector>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/framework/tensor_shape.pb.h"
#include "tensorflow/core/framework/types.pb.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class BatchVariablesPass : public KaveroGraphOptimizationPass {
 public:
  static constexpr size_t kMaxVariablesPerNode = 10240;
  static constexpr size_t kMaxReadsPerNode = 10240;

  struct VarHandleInfo {
    tensorflow::Node* node;
    std::string container;
    std::string shared_name;
    tensorflow::DataType dtype;
    tensorflow::TensorShapeProto shape;
  };
  using HandleChunks = std::vector<std::vector<VarHandleInfo>>;

  // Off: OK, nothing looked at. A session without an accelerator has nothing to batch: OK.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The eligible handles on `device`, by ascending id, in chunks of at most `limit`.
  static tensorflow::Status CollectVarHandles(tensorflow::Graph* graph, const std::string& device,
                                              size_t limit, HandleChunks* chunks);
  // Adds the "_VarHandlesOp" of one chunk, assigned to `device`.
  static tensorflow::Status AddVarHandlesNode(tensorflow::Graph* graph, const std::string& device,
                                              const std::vector<VarHandleInfo>& chunk,
                                              tensorflow::Node** node);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BATCH_VARIABLES_PASS_H_

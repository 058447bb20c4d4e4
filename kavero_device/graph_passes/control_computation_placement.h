// ControlComputationPlacement: moves to the CPU the small accelerator subgraphs that compute a
// switch's predicate (or branch index) from tensors made off the accelerator. A predicate read
// on the host after a round trip through the device costs two transfers and a launch for a few
// scalar ops; computed on the host it costs one transfer at most.
//
// For every switch whose input 1 comes from the accelerator, a breadth-first walk backwards
// over data edges collects that value's control computation: accelerator nodes up to four
// producer levels deep, stopping at control-flow nodes, arguments, resource-variable ops and
// nodes on other devices (its boundary). A computation of at most 10 nodes with at least one
// boundary on another device moves to the CPU as a whole (assigned devices only; nothing is
// added, removed or rewired for a switch), unless one of its nodes has no CPU kernel (a fused device op): it
// then stays. TF_CONTROL_PLACEMENT=false switches the pass off.
//
// An assertion's condition (input 0 of "Assert", as `tf.debugging.assert_*` builds it) is walked
// the same way, up to eleven levels and 32 nodes (it may reach its inputs through shape code),
// but moves only when every boundary lies off the accelerator or is the output of a shape op
// ("Shape", "ShapeN", "Size", "Rank"), whose value lives in host memory whatever device made
// the tensor it describes: a check of a function's host inputs (token ids against the
// vocabulary) then runs on the host beside them, and so does a check of the shapes of device
// tensors (a layer's `assert_equal(tf.shape(weights), ...)`), whose shape ops stay on the
// device with the work. Left on the device the condition is a cluster of its own: a function's
// outputs wait for its assertions, so the condition cannot join the cluster that makes the
// outputs without closing a cycle through the assertion; that costs a launch per call and a
// compilation per new shape. A node
// of such a condition that other nodes read too (a shared constant, reshaped ids that an
// embedding gathers) is copied to the CPU for the condition and stays where it was for them.
//
// Thread-safety: the pass keeps no state between runs.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_CONTROL_COMPUTATION_PLACEMENT_H_
#define KAVERO_DEVICE_GRAPH_PASSES_CONTROL_COMPUTATION_PLACEMENT_H_

#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/util/graph_utils.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// The accelerator subgraph that computes one predicate.
struct ControlComputation {
  // Where the walk stopped, in the order met; a tensor may repeat.
  std::vector<tensorflow::OutputTensor> inputs;
  // The nodes of the computation, all on the accelerator.
  absl::flat_hash_set<tensorflow::Node*> nodes;
  // The switch's input 1, where the walk started.
  tensorflow::OutputTensor predicate;
  // Some boundary tensor is produced off the accelerator.
  bool has_off_device_input = false;
  // Some boundary tensor is produced on the accelerator (for an assertion: other than by a
  // shape op, which is counted below).
  bool has_device_input = false;
  // For an assertion: some boundary is the output of a shape op on the accelerator.
  bool has_device_shape_input = false;
  // The assertion whose condition this is, and its graph (where shared constants are copied);
  // null for a switch's predicate.
  const tensorflow::Node* assertion = nullptr;
  tensorflow::Graph* graph = nullptr;
};

// Keyed by the predicate's producer, by ascending node id.
using ControlComputations = std::map<const tensorflow::Node*, ControlComputation, TF_NaturalOrder>;

class ControlComputationSearchAlgorithm {
 public:
  // Finds the computation of every switch predicate made on `kvu_device`; on success they
  // replace `*computations`, on failure `*computations` is left alone.
  static tensorflow::Status Run(tensorflow::Graph* graph, int depth_limit,
                                const std::string& kvu_device, ControlComputations* computations);

  ControlComputationSearchAlgorithm(tensorflow::Graph* graph, int depth_limit,
                                    const std::string& kvu_device)
      : graph_(graph), depth_limit_(depth_limit), kvu_device_(kvu_device) {}

  tensorflow::Status Search();
  tensorflow::Status AnalyzeSwitch(tensorflow::Node* switch_node);
  tensorflow::Status AnalyzeAssert(tensorflow::Node* assert_node);
  ControlComputations& Output() { return output_; }

 private:
  // Walks back from input `index` of `consumer`.
  tensorflow::Status Analyze(tensorflow::Node* consumer, int index, int depth_limit,
                             bool assertion);

  tensorflow::Graph* graph_;  // not owned
  ControlComputations output_;
  int depth_limit_;
  const std::string& kvu_device_;  // not owned; outlives the search
};

// Moves every computation of at most `size_limit` nodes that reads a tensor from off the
// accelerator to `cpu_device` (an assertion's: every tensor it reads is off the accelerator).
// Always OK.
tensorflow::Status SelectAndMoveComputationsToCpu(const ControlComputations& computations,
                                                  const std::string& cpu_device,
                                                  unsigned long size_limit);  // NOLINT

class ControlComputationPlacement : public KaveroGraphOptimizationPass {
 public:
  // A session without an accelerator device: OK, nothing to move.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_CONTROL_COMPUTATION_PLACEMENT_H_

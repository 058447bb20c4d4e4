// PlacementOptimizerBeforeRava: after placement and before the device's nodes are grouped into
// clusters, corrects placements that would cost transfers for little device work. Only assigned
// devices change, and only of nodes without a requested device, in three steps:
//
//   1. shape-like lightweight ops fed from the CPU follow their producer to the CPU (repeated
//      until nothing moves, so chains follow whatever their node order);
//   2. lonely accelerator nodes, all of whose producers and consumers are on the CPU, move to
//      the CPU when a CPU kernel exists;
//   3. constants move to the device where all of their consumers run;
//   4. in a function's graph, an int32 argument that TensorFlow pinned to the host CPU (int32
//      function inputs live in host memory) moves to the accelerator when every node it feeds
//      or controls runs there, or nothing reads it: the accelerator's argument kernel keeps
//      int32 in host memory, so
//      the value stays where it is, and the function runs as one part on the accelerator instead
//      of a host part that only sends the value and an accelerator part that receives it (two
//      executors and their thread hand-offs per call).
//
// Nodes on other devices (a second accelerator, a remote task) count as on neither device. Step
// 4 moves an argument although TensorFlow requested its device: that request is the input's
// device, which the value keeps (in host memory) on the accelerator too.
//
// Thread-safety: the pass keeps no state between runs.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_

#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PlacementOptimizerBeforeRava : public KaveroGraphOptimizationPass {
 public:
  // A session without an accelerator device: OK, nothing to correct.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The three steps, in order; the first failure ends the run.
  static tensorflow::Status Optimize(tensorflow::Graph* graph, const std::string& kvu,
                                     const std::string& cpu);

  static tensorflow::Status PlaceLightweightOpsWithCpuProducer(tensorflow::Graph* graph,
                                                               const std::string& kvu,
                                                               const std::string& cpu);
  static tensorflow::Status PlaceLonelyOpsOnCpu(tensorflow::Graph* graph, const std::string& kvu,
                                                const std::string& cpu);
  static tensorflow::Status PlaceConstsWithTheirConsumers(tensorflow::Graph* graph,
                                                          const std::string& kvu,
                                                          const std::string& cpu);
  // Step 4; RunPass takes it for a function's graph only.
  static tensorflow::Status PlaceHostArgsWithTheirConsumers(tensorflow::Graph* graph,
                                                            const std::string& kvu,
                                                            const std::string& cpu);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_

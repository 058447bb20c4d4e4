// BarrierPlacerPass: in every accelerator partition, turns a control edge between two nodes
// whose work goes to different device streams into a "KaveroBarrier" node. TensorFlow's executor
// orders the two nodes, but the device would not: clusters run on the compute stream, variable
// reads and writes on the variables stream, transfers on the two copy streams and collectives
// on the collective stream. The barrier records an event on the streams of the work before the
// edge and makes the streams of the work after it wait.
//
// A node's streams come from its op type; nodes without device work (constants, identities,
// no-ops, ...) are looked through, backwards from the edge's source and forwards from its
// destination, to the nearest nodes that have some. Edges whose two sides run on one same
// stream, edges the runtime already orders (a cluster and its variable reads and writes, a
// transfer and its host half) and edges from asserts stay as they are.
// TF_ENABLE_BARRIER_PLACER_PASS=true switches the pass on; it is off by default.
//
// Thread-safety: the pass keeps no state between runs; the op tables are built once, safely.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BARRIER_PLACER_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BARRIER_PLACER_PASS_H_

#include <set>
#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class BarrierPlacerPass : public KaveroGraphOptimizationPass {
 public:
  // Stream flavours (corvane_helpers::stream_flavor values 0 to 4).
  using Streams = std::set<int>;

  static bool IsDisabled();

  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // Inserts the barriers of one accelerator partition assigned to `device`.
  static tensorflow::Status PlaceBarriers(tensorflow::Graph* graph, const std::string& device);

  // The streams `node`'s work runs on; `waiting` for the side after the edge, which also waits
  // for the variables its work reads. Unknown op types are logged and get every stream.
  static Streams GetStreamsForNode(const tensorflow::Node& node, bool waiting);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BARRIER_PLACER_PASS_H_

// SelectNodesForOrdering: when the cluster launch ops signal their outputs
// (TF_USE_SIGNALING_FROM_ENCAP_OP), gives every collective, Horovod allreduce/allgather and
// host node fed by a device cluster a process-wide order id, registered with the helper
// library's node-order store together with its position among the selected nodes of the graph
// (reverse post-order). Each selected node carries "_order_id" and "_group_order_ids"; each
// cluster node feeding selected nodes carries "_reorderable_outputs", pairs of (its output index,
// the order id of the node it feeds; -1 for a control edge), which its launch op reads.
//
// Thread-safety: the order-id counter is one process-wide atomic; the rest is per run.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SELECT_NODES_FOR_ORDERING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SELECT_NODES_FOR_ORDERING_H_

#include <cstdint>
#include <ostream>
#include <utility>

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

enum class ReorderableType : int {
  Invalid = -1,
  Collective = 0,
  HorovodAllreduce = 1,
  HorovodAllgather = 2,
  Device2Host = 3,
};
std::ostream& operator<<(std::ostream& os, ReorderableType type);

// The first in-edge (data or control) of `node` whose source is a cluster node, as (cluster node,
// its output index, -1 for a control edge); (null, -1) when there is none.
std::pair<tensorflow::Node*, int64_t> GetUpstreamCluster(tensorflow::Node* node);

class SelectNodesForOrdering : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_SELECT_NODES_FOR_ORDERING_H_

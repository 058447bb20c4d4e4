// Builders of the graph-of-clusters structures of a cluster op.
//
//   CreateMainClusterNode   the cluster op's top node: its cluster graph with a device runner,
//                           or a host runner when the fallback is forced
//   CreateGraphOfClusters   that node between a source and a sink, wired to the op's inputs and
//                           outputs
//   CreateGraphOfClustersFromSplittingResult
//                           one node per sub-cluster of a split, each with the runner its kind
//                           asks for (every one a host runner when the fallback is forced),
//                           wired by the sub-clusters' data and control dependencies
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_BUILDER_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_BUILDER_H_

#include <memory>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/graph_splitting.h"
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace fallback {

// Puts a fresh node into `node` and gives it a runner with the desc {0, 0}. On success the node
// owns `cluster_graph`; on failure the graph stays with the caller and the node has no runner.
tensorflow::Status CreateMainClusterNode(RuntimeContext* ctx, const GraphOfClustersConfig& config,
                                         std::unique_ptr<runtime::ClusterGraph>&& cluster_graph,
                                         const kavero_cache::ClusterDefSignature& signature,
                                         std::unique_ptr<ClusterNode>& node);

// Source -> main node (node 2, one input per input of the op's call) -> sink (one input per
// output of the call). `graph` is left unchanged on failure.
tensorflow::Status CreateGraphOfClusters(RuntimeContext* ctx, const GraphOfClustersConfig& config,
                                         std::unique_ptr<runtime::ClusterGraph>&& cluster_graph,
                                         const kavero_cache::ClusterDefSignature& signature,
                                         std::unique_ptr<GraphOfClusters>& graph);

// Node ids 2, 3, ... follow the result's iteration order; desc ids count positions in it. The
// result's cluster graphs are moved into the nodes. `graph` is left unchanged on failure.
tensorflow::Status CreateGraphOfClustersFromSplittingResult(
    RuntimeContext* ctx, const GraphOfClustersConfig& config, int depth, SplittingResult& result,
    std::unique_ptr<GraphOfClusters>& graph);

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_BUILDER_H_

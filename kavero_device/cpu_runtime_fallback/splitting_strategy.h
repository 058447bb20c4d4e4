// Splitting strategies: how a cluster that failed on the device is cut into sub-clusters.
//
// A strategy looks at the cluster graph and the nesting depth of its node and either declines
// (no decision: the cluster is promoted to the host whole) or colours every regular node (all
// but the source, the sink, _Arg and _Retval nodes) with a sub-cluster number from 0 and names
// the runner kind of every colour:
//
//   StrategyFn strategy = SplittingStrategies::MakeStrategyFromConfig(config);
//   if (strategy) {
//     absl::optional<SplittingDecision> decision = strategy(depth, cluster_graph);
//     if (decision && decision->Validate(cluster_graph).ok()) ... split ...
//   }
//
// Strategies: simple reverse post order (consecutive runs of at most max_nodes nodes) and
// longest path (chains along the graph's longest path with their ancestors). Both decline above
// their maximum depth and below their minimum node count. Validate rejects a decision that
// leaves a node uncoloured, uses a colour without a runner, or makes the sub-clusters depend on
// each other in a cycle.
//
// Thread-safety: strategies and decisions hold no shared state.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SPLITTING_STRATEGY_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SPLITTING_STRATEGY_H_

#include <stdint.h>

#include <functional>

#include "absl/container/flat_hash_map.h"
#include "absl/types/optional.h"
#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace fallback {

struct SplittingDecision {
  // OK, or INTERNAL naming the first violation.
  tensorflow::Status Validate(const runtime::ClusterGraph& graph) const;

  absl::flat_hash_map<int32_t, int32_t> colors;      // node id -> colour (>= 0)
  absl::flat_hash_map<int32_t, RunnerKind> runners;  // colour -> runner kind
};

// Takes the depth of the cluster node and its graph; no value declines.
using StrategyFn =
    std::function<absl::optional<SplittingDecision>(uint64_t, const runtime::ClusterGraph&)>;

// The colour of a special node inside validation and splitting: -(id + 1), always negative.
inline int32_t PseudoColor(int32_t node_id) { return ~node_id; }

class SplittingStrategies {
 public:
  // max_nodes per sub-cluster is (live node count) * percentage / 100, at least 1; percentage
  // must be above 0.
  static StrategyFn MakeSimpleRPOStrategy(uint64_t max_depth, uint64_t min_nodes,
                                          uint64_t percentage);
  static StrategyFn MakeLongestPathStrategy(uint64_t max_depth, uint64_t min_nodes,
                                            uint64_t percentage);
  // Longest path with 5, 10, 25.
  static StrategyFn MakeDefaultStrategy();
  // An empty function: never split, promote.
  static StrategyFn MakeFallbackEverythingStrategy();
  // By config.splitting_strategy: 0 default, 1 everything, 2 simple RPO, 3 longest path (the
  // last two with 5, 10, 25).
  static StrategyFn MakeStrategyFromConfig(const GraphOfClustersConfig& config);
};

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_SPLITTING_STRATEGY_H_

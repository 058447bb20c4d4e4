// NestedRunner: the runner that stands for a split cluster. It owns the graph of clusters made
// from the split (one node per sub-cluster, each with a device or host runner of its own) and
// runs it as if it were the one cluster it replaced, with that cluster's frame. A sub-cluster
// that fails again can be split again, one level deeper.
//
//   std::unique_ptr<Runner> runner = ...;  // the failed node's runner
//   TF_RETURN_IF_ERROR(CreateNestedRunner(ctx, config, depth + 1, result, {depth + 1, id},
//                                         runner));
//
// Thread-safety: as the graph of clusters it runs: one run at a time (the cluster op's mutex).
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_NESTED_RUNNER_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_NESTED_RUNNER_H_

#include <memory>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/graph_splitting.h"

namespace tensorflow_kvu {
namespace fallback {

class NestedRunner : public Runner {
 public:
  NestedRunner(std::unique_ptr<GraphOfClusters>&& graph, Runner::Desc desc)
      : Runner(NESTED, desc), graph_(std::move(graph)) {}

  tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) override;

  const GraphOfClusters* graph() const { return graph_.get(); }
  GraphOfClusters* mutable_graph() { return graph_.get(); }

 private:
  std::unique_ptr<GraphOfClusters> graph_;
};

// Builds the graph of clusters of `result` at `depth` (its cluster graphs are moved out) and
// puts a NestedRunner over it into `runner`, destroying the runner held before. On failure
// `runner` is unchanged.
tensorflow::Status CreateNestedRunner(RuntimeContext* ctx, const GraphOfClustersConfig& config,
                                      int depth, SplittingResult& result, Runner::Desc desc,
                                      std::unique_ptr<Runner>& runner);

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_NESTED_RUNNER_H_

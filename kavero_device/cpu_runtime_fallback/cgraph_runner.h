// GraphOfClustersRunner: runs a graph of clusters once, node by node, and runs one cluster node
// with the failure policy of the runtime.
//
// A run starts at the source with the caller's frame, runs every node whose predecessors have
// all finished (the smallest id first, so the order is deterministic), hands each node's output
// tensors to the inputs of its successors and ends with the sink's outputs in the caller's
// frame. A node's tensors are released once it has passed them on.
//
// Failure policy (Invoke): in fallback mode "allow" a device cluster that fails with any code but
// ABORTED is split by the configured strategy into sub-clusters that run as a nested graph of
// clusters (each of which may fail and be split again, one level deeper), or, when the strategy
// declines or its decision does not hold, promoted to the host whole. The replacement runner is
// run at once and stays for later calls. Every other failure (modes "off" and "force", host and
// nested runners, ABORTED) is the call's failure. With TF_DUMP_GRAPH_PREFIX set and verbose
// level 1 on for this file, every split's sub-cluster graphs are dumped to
// "<prefix>/graph_splitting".
//
// Thread-safety: one run on one thread; the owning op's mutex serialises runs.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_RUNNER_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_RUNNER_H_

#include <stdint.h>

#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/graph_splitting.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace fallback {

class GraphOfClustersRunner {
 public:
  // The bookkeeping of one node in one run.
  struct NodeDescription {
    int32_t missing_tokens = 0;  // predecessors not finished yet
    Runner::Frame frame;
  };

  explicit GraphOfClustersRunner(const GraphOfClusters* graph) : graph_(graph) {}
  GraphOfClustersRunner(const GraphOfClustersRunner&) = delete;
  GraphOfClustersRunner& operator=(const GraphOfClustersRunner&) = delete;

  // Runs `node`'s runner on `desc`'s frame; `id` names the node in logs.
  static tensorflow::Status Invoke(RuntimeContext* ctx, ClusterNode* node, NodeDescription* desc,
                                   int id);
  // Runs the node's current runner once; a failure is logged with the cluster's name and the
  // input shapes, once per runner kind and shapes.
  static tensorflow::Status RunClusterNodeWithRunner(RuntimeContext* ctx, ClusterNode* node,
                                                     NodeDescription* desc, int id);
  // Replaces the node's runner by a host runner of ctx->cluster_graph and records the fallback
  // (with the input shapes of the call that failed) in the logs and the event log; the node
  // keeps its runner on failure.
  static tensorflow::Status PromoteToCpu(RuntimeContext* ctx, ClusterNode* node, int depth, int id,
                                         const std::string& shapes);
  static void DumpGraphs(RuntimeContext* ctx, const SplittingResult& result, int depth);

  // Runs the whole graph: the frame's inputs feed the source, the sink's outputs fill the
  // frame's outputs. Stops at the first failure.
  tensorflow::Status Run(RuntimeContext* ctx, Runner::Frame* frame);

 private:
  tensorflow::Status InitiateComputation(const Runner::Frame* frame);
  tensorflow::Status RunNode(RuntimeContext* ctx, Runner::Frame* frame, int32_t id);
  tensorflow::Status PassTensorsFromSourceToSuccessor(int32_t from, int32_t to);
  tensorflow::Status SendActivationToken(int32_t from, int32_t to);

  const GraphOfClusters* graph_;  // not owned
  absl::flat_hash_map<int32_t, NodeDescription> states_;
  std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>> ready_;
};

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_RUNNER_H_

#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"

#include <utility>

#include "kavero_device/cpu_runtime_fallback/cpu_runner_factory.h"
#include "kavero_device/cpu_runtime_fallback/kvu_runner.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace fallback {

using tensorflow::Status;

Status CreateMainClusterNode(RuntimeContext* ctx, const GraphOfClustersConfig& config,
                             std::unique_ptr<runtime::ClusterGraph>&& cluster_graph,
                             const kavero_cache::ClusterDefSignature& signature,
                             std::unique_ptr<ClusterNode>& node) {
  node = std::make_unique<ClusterNode>();
  if (config.fallback_mode == 2) {
    std::unique_ptr<CpuRunner> runner;
    TF_RETURN_IF_ERROR(CreateCpuRunner(*cluster_graph, ctx, config.cluster_name, {0, 0}, runner));
    node->runner = std::move(runner);
  } else {
    std::unique_ptr<KvuRunner> runner;
    TF_RETURN_IF_ERROR(CreateKvuRunner(config, signature, *cluster_graph, {0, 0}, runner));
    node->runner = std::move(runner);
  }
  node->cluster_graph = std::move(cluster_graph);
  return Status::OK();
}

Status CreateGraphOfClusters(RuntimeContext* ctx, const GraphOfClustersConfig& config,
                             std::unique_ptr<runtime::ClusterGraph>&& cluster_graph,
                             const kavero_cache::ClusterDefSignature& signature,
                             std::unique_ptr<GraphOfClusters>& graph) {
  auto built = std::make_unique<GraphOfClusters>();
  std::unique_ptr<ClusterNode> node;
  TF_RETURN_IF_ERROR(CreateMainClusterNode(ctx, config, std::move(cluster_graph), signature, node));
  for (int i = 0; i < ctx->context->num_inputs(); ++i) {
    node->inputs.emplace_back(built->source_id, i);
  }
  const int32_t id = built->AddClusterNode(std::move(node));
  built->Connect(built->source_id, id);
  built->Connect(id, built->sink_id);
  ClusterNode& sink = *built->nodes[built->sink_id];
  for (int i = 0; i < ctx->context->num_outputs(); ++i) sink.inputs.emplace_back(id, i);
  graph = std::move(built);
  return Status::OK();
}

}  // namespace fallback
}  // namespace tensorflow_kvu

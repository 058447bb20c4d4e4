#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"

#include <map>
#include <string>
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

Status CreateGraphOfClustersFromSplittingResult(RuntimeContext* ctx,
                                                const GraphOfClustersConfig& config, int depth,
                                                SplittingResult& result,
                                                std::unique_ptr<GraphOfClusters>& graph) {
  auto built = std::make_unique<GraphOfClusters>();
  std::map<int32_t, int32_t> node_of;
  int32_t position = 0;
  for (auto& entry : result.subclusters) {
    SplittingResult::Subcluster& sub = entry.second;
    auto node = std::make_unique<ClusterNode>();
    const RunnerKind kind = config.fallback_mode == 2 ? CPU : sub.runner_kind;
    const Runner::Desc desc{depth, position++};
    if (kind == KVU) {
      std::string fingerprint;
      TF_RETURN_IF_ERROR(sub.cluster_graph->CreateNamelessFingerprint(fingerprint));
      kavero_cache::ClusterDefSignature signature(static_cast<int>(sub.inputs.size()),
                                                  config.cluster_name, fingerprint);
      std::unique_ptr<KvuRunner> runner;
      TF_RETURN_IF_ERROR(CreateKvuRunner(config, signature, *sub.cluster_graph, desc, runner));
      node->runner = std::move(runner);
    } else if (kind == CPU) {
      std::unique_ptr<CpuRunner> runner;
      TF_RETURN_IF_ERROR(
          CreateCpuRunner(*sub.cluster_graph, ctx, config.cluster_name, desc, runner));
      node->runner = std::move(runner);
    } else {
      return tensorflow::errors::Internal("Unknown RunnerKind");
    }
    node->cluster_graph = std::move(sub.cluster_graph);
    node->depth = depth;
    node_of[entry.first] = built->AddClusterNode(std::move(node));
  }
  auto producer = [&](int32_t color) { return color == -1 ? built->source_id : node_of.at(color); };
  for (const auto& entry : result.subclusters) {
    const int32_t id = node_of.at(entry.first);
    ClusterNode& node = *built->nodes[id];
    for (const auto& input : entry.second.inputs) {
      const int32_t from = producer(input.first);
      built->Connect(from, id);
      node.inputs.emplace_back(from, input.second);
    }
    if (entry.second.inputs.empty()) built->Connect(built->source_id, id);
    for (int32_t color : entry.second.control_inputs) built->Connect(producer(color), id);
  }
  ClusterNode& sink = *built->nodes[built->sink_id];
  if (result.subclusters.empty()) {
    built->Connect(built->source_id, built->sink_id);
  } else if (result.outputs.empty()) {
    for (const auto& entry : result.subclusters) {
      built->Connect(node_of.at(entry.first), built->sink_id);
    }
  } else {
    for (const auto& output : result.outputs) {
      const int32_t from = producer(output.first);
      sink.inputs.emplace_back(from, output.second);
      built->Connect(from, built->sink_id);
    }
  }
  graph = std::move(built);
  return Status::OK();
}

}  // namespace fallback
}  // namespace tensorflow_kvu

#include "kavero_device/graph_passes/rava/segmenter_pass.h"

#include <memory>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/rava/segmenter.h"
#include "kavero_device/graph_passes/util/graph_idx_helper.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

tensorflow::Status SegmenterPass::RunPass(
    const tensorflow::GraphOptimizationPassOptions& options) {
  if (env_flags::getenv_by_type<bool>("TF_DISABLE_VORUDE", false).first) {
    VLOG(3) << "Vorude is disabled -- NOT doing any of its optimizations";
    return tensorflow::Status::OK();
  }
  if (options.graph == nullptr) {
    return tensorflow::errors::Internal("SegmenterPass: options.graph == nullptr");
  }
  if (*options.graph == nullptr) return tensorflow::errors::Internal("graph should be available.");
  return createSegments(options);
}

tensorflow::Status SegmenterPass::createSegments(
    const tensorflow::GraphOptimizationPassOptions& options) {
  std::unique_ptr<tensorflow::Graph>& graph = *options.graph;
  std::unique_ptr<tensorflow::Graph> output;
  {
    // The segment graphs look ops up through the old graph: they go first.
    Segmenter segmenter(graph.get());
    int num_segments = 0;
    tensorflow::Status status = segmenter.SplitIntoSegments(num_segments);
    if (status.ok()) status = segmenter.ClearCustomAttributes();
    TF_RETURN_IF_ERROR(status);
    if (num_segments == 0) return tensorflow::Status::OK();
    // The call nodes name the segment functions as their ops; without a library there is
    // nowhere to put them.
    if (options.flib_def == nullptr) {
      return tensorflow::errors::Internal("SegmenterPass: options.flib_def == nullptr");
    }
    TF_RETURN_IF_ERROR(segmenter.BuildFunctionsForSegments(options.flib_def));
    output = std::make_unique<tensorflow::Graph>(options.flib_def);
    output->set_versions(graph->versions());
    // The launch nodes and the later passes read the graph index from the graph's source node.
    graph_idx_helper::UpdateGraphIdx(output.get(), graph_idx_helper::GetGraphIdx(graph.get()));
    TF_RETURN_IF_ERROR(segmenter.BuildOutputGraph(output.get()));
  }
  graph = std::move(output);
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu

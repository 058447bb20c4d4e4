#include "kavero_device/cpu_runtime_fallback/nested_runner.h"

#include <utility>

#include "kavero_device/cpu_runtime_fallback/cgraph_builder.h"
#include "kavero_device/cpu_runtime_fallback/cgraph_runner.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace fallback {

using tensorflow::Status;

Status NestedRunner::Run(RuntimeContext* ctx, Frame* frame) {
  if (graph_ == nullptr) {
    return tensorflow::errors::Internal(
        "NestedRunner: GraphOfClusters was not initialized correctly");
  }
  VLOG(4) << "Executing nested runner";
  GraphOfClustersRunner runner(graph_.get());
  TF_RETURN_IF_ERROR(runner.Run(ctx, frame));
  VLOG(4) << "Nested runner executed";
  return Status::OK();
}

Status CreateNestedRunner(RuntimeContext* ctx, const GraphOfClustersConfig& config, int depth,
                          SplittingResult& result, Runner::Desc desc,
                          std::unique_ptr<Runner>& runner) {
  std::unique_ptr<GraphOfClusters> graph;
  TF_RETURN_IF_ERROR(CreateGraphOfClustersFromSplittingResult(ctx, config, depth, result, graph));
  runner = std::make_unique<NestedRunner>(std::move(graph), desc);
  return Status::OK();
}

}  // namespace fallback
}  // namespace tensorflow_kvu

// CreateCpuRunner: prepares a cluster graph for the host and wraps it in a CpuRunner.
//
// On a clone of the graph it records the cluster's I/O list (arguments, return values
// and named variables), then applies the host rewrites in a fixed order: the device's fused ops
// back to standard ops, bfloat16 computation to float, device variable handles to their host
// shadows, and the feed/fetch rewrite for the executor's rendezvous; it then builds the
// CPUExecutor. With TF_DUMP_GRAPH_PREFIX set and verbose level 1 on for this file, the graph of
// every stage is dumped to "<prefix>/<cluster name>_cpu/NN_<stage>" (the cluster name made into
// one safe path component).
//
//   std::unique_ptr<CpuRunner> runner;
//   TF_RETURN_IF_ERROR(CreateCpuRunner(graph, &runtime, cluster_name, {0, 0}, runner));
//
// A failure names the cluster and leaves `runner` as it was.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_FACTORY_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_FACTORY_H_

#include <memory>
#include <string>

#include "kavero_device/cpu_runtime_fallback/cgraph.h"
#include "kavero_device/cpu_runtime_fallback/cpu_runner.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace fallback {

// Only ctx->context is read; it supplies the accelerator device and, through its function
// library's device manager, the host device "/device:CPU:0".
tensorflow::Status CreateCpuRunner(const runtime::ClusterGraph& graph, RuntimeContext* ctx,
                                   std::string name, Runner::Desc desc,
                                   std::unique_ptr<CpuRunner>& runner);

// Replaces `graph` by a graph rebuilt from its GraphDef, which gives every node fresh, consistent
// edge slots after the in-place rewrites. On failure `graph` stays as it was.
tensorflow::Status FixEdgesInProtobufGraph(std::unique_ptr<tensorflow::Graph>& graph);

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CPU_RUNNER_FACTORY_H_

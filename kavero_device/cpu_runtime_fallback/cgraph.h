// The vocabulary of the fallback runtime: runners, the frame of tensors a runner consumes and
// produces, the per-call context, a cluster op's fallback settings, and the graph of clusters
// that connects cluster nodes between a source and a sink.
//
// A cluster op owns one top ClusterNode. Every call fills a frame from the op's inputs, runs the
// node through GraphOfClustersRunner::Invoke and copies the frame's outputs back:
//
//   GraphOfClustersRunner::NodeDescription desc;
//   TF_RETURN_IF_ERROR(desc.frame.CopyInputsFromContext(ctx));
//   TF_RETURN_IF_ERROR(GraphOfClustersRunner::Invoke(&runtime, node.get(), &desc, 0));
//   TF_RETURN_IF_ERROR(desc.frame.CopyOutputsToContext(ctx));
//
// Tensors move between frames as tensor objects sharing their buffers; no data is copied.
//
// Thread-safety: none of these types locks. A cluster op holds its own mutex for the whole call,
// so a graph of clusters is used by one thread at a time.
#ifndef KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_H_
#define KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "kavero_device/runtime/cluster_graph_factory.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/status.h"

namespace corvane_helpers {
class device;
}  // namespace corvane_helpers

namespace tensorflow_kvu {
namespace fallback {

enum RunnerKind : int32_t { KVU = 0, CPU = 1, NESTED = 2, SOURCE = 3, SINK = 4 };

// "KVU", "CPU", "NESTED", "SOURCE", "SINK"; "<unknown RunnerKind>" for any other value.
absl::string_view RunnerKindToString(RunnerKind kind);

// A cluster op's fallback settings, fixed when the op is constructed.
struct GraphOfClustersConfig {
  bool dynamic_shapes = false;
  int32_t fallback_mode = 0;       // 0 off, 1 allow, 2 force
  int32_t splitting_strategy = 0;  // 0 default, 1 everything, 2 simple RPO, 3 longest path
  bool generate_errors = false;    // the device runner's fault injection
  std::string cluster_name;        // the cluster op's node name; labels logs and cache keys
};

// What every runner of one cluster op call shares.
struct RuntimeContext {
  tensorflow::OpKernelContext* context = nullptr;  // the cluster op's call; not owned
  corvane_helpers::device* device = nullptr;       // not owned
  const GraphOfClustersConfig* config = nullptr;   // not owned
  // The cluster graph of the node being invoked; set by each invocation.
  const runtime::ClusterGraph* cluster_graph = nullptr;
  // Set once the call's failed launch is in the fallback log: the parts a split tries after it
  // fail for the same cause, and a line per depth would only repeat it.
  bool launch_failure_recorded = false;
};

class Runner {
 public:
  struct Desc {
    int32_t depth = 0;  // nesting depth of the runner's graph of clusters
    int32_t id = 0;     // the cluster's number as known to the runner's creator
  };

  // The tensors of one run: inputs in input order, outputs in output order.
  struct Frame {
    // Appends a copy (sharing the buffer) of each input of `ctx`.
    tensorflow::Status CopyInputsFromContext(tensorflow::OpKernelContext* ctx);
    // Sets every output of `ctx`; INTERNAL when the counts differ, and then sets none.
    tensorflow::Status CopyOutputsToContext(tensorflow::OpKernelContext* ctx);

    std::vector<tensorflow::Tensor> inputs;
    std::vector<tensorflow::Tensor> outputs;
  };

  virtual ~Runner() = default;
  virtual tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) = 0;

  const RunnerKind kind;
  const Desc desc;

 protected:
  Runner(RunnerKind kind, Desc desc) : kind(kind), desc(desc) {}
};

// Passes its inputs on as its outputs.
class SourceRunner : public Runner {
 public:
  SourceRunner() : Runner(SOURCE, {0, 0}) {}
  tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) override;
};

// Passes its inputs on as its outputs.
class SinkRunner : public Runner {
 public:
  SinkRunner() : Runner(SINK, {0, 0}) {}
  tensorflow::Status Run(RuntimeContext* ctx, Frame* frame) override;
};

// One node of a graph of clusters. Input i of the node's frame is output inputs[i].second of
// node inputs[i].first.
struct ClusterNode {
  std::unique_ptr<runtime::ClusterGraph> cluster_graph;  // null for source and sink
  std::unique_ptr<Runner> runner;
  int32_t depth = 0;
  std::set<int32_t> predecessors;
  std::set<int32_t> successors;
  std::vector<std::pair<int32_t, int32_t>> inputs;
  // "<runner kind> <input shapes>" of the failures already logged.
  std::set<std::string> reported_failures;
  // The workspace its cluster's launch asked for when that refusal split it out of a larger
  // cluster (inherited by deeper splits); 0 when no workspace refusal split it.
  uint64_t split_for_workspace = 0;
};

// A directed acyclic graph of cluster nodes between the source (id 0) and the sink (id 1).
// Ids are dense in order of addition; every node but the source has a predecessor; the sink's
// inputs list one pair per output of the whole graph.
class GraphOfClusters {
 public:
  GraphOfClusters();

  // Returns the id given to `node`.
  int32_t AddClusterNode(std::unique_ptr<ClusterNode>&& node);
  // Adds the edge; adding it again changes nothing. Both ids must exist.
  void Connect(int32_t from, int32_t to);

  absl::flat_hash_map<int32_t, std::unique_ptr<ClusterNode>> nodes;
  int32_t next_id = 0;
  int32_t source_id = 0;
  int32_t sink_id = 1;
};

}  // namespace fallback
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_CPU_RUNTIME_FALLBACK_CGRAPH_H_

// Splitting accelerator constants by the memory their consumers read them from.
//
// A "Const" on the accelerator keeps its value in host memory. Consumers whose kernel reads the
// input in host memory (shape, axis and size operands) take it from there; consumers that read it
// in device memory would need a copy on every run. ConstSpecializer moves those consumers to a new
// node of the device's own op "KaveroDevConst", which carries the same value and holds it in device
// memory (compiled into the recipe as a device constant inside a cluster). The "Const" stays for
// its host consumers and goes when none is left.
//
// A constant stays whenever removing it would lose something: a consumer whose kernel cannot be
// looked up (a function call, an unplaced node) is counted as a host consumer, and a constant
// without data consumers stays while it orders other nodes through control edges (inside a lowered
// cond such an edge carries a node's branch membership).
//
// The rewrite runs as the graph pass ConstSpecializationPass when TF_CONST_HANDLING_MODE is 1, and
// inside the cluster compile step, after runtime constant folding, when it is 0.
//
// Which memory a consumer reads an input from is a property of its kernel: a cluster, whose
// compilation passes specialize a fresh copy of one graph each, answers it from a
// ConsumerMemoryTypes kept with the cluster instead of asking the kernel registry for every edge of
// every pass.
//
// Thread-safety: ConstSpecializer keeps no state of its own; the graph and the shape map belong to
// the caller for the duration of a call. ConsumerMemoryTypes is safe to share between threads.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_CONST_SPECIALIZATION_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_CONST_SPECIALIZATION_PASS_H_

#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "kavero_device/graph_passes/runtime_constant_folding.h"
#include "kavero_device/graph_passes/util/kvu_device_utils.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

// The memory each input of a node's kernel reads, looked up once per node properties and device.
// The copies of a graph share their nodes' properties (NodeDef, OpDef, types) unless a copy
// changed a node, which gives that node properties of its own; the answer follows from the
// properties and the device alone. Only properties of the nodes of the graph it was made for are
// kept (held, so that their addresses name no other properties while it lives): others are looked
// up each time.
class ConsumerMemoryTypes {
 public:
  // `graph` need not outlive this.
  explicit ConsumerMemoryTypes(const tensorflow::Graph& graph);
  ConsumerMemoryTypes(const ConsumerMemoryTypes&) = delete;
  ConsumerMemoryTypes& operator=(const ConsumerMemoryTypes&) = delete;

  // Whether the consumer of `edge` (a node of `graph`) reads that input in host memory.
  tensorflow::Status ReadsInHostMemory(const tensorflow::Graph& graph,
                                       const tensorflow::Edge& edge, bool* host);

  struct Reads {
    std::string device;    // the consumer's assigned device
    bool all_host = true;  // every input in host memory (a host value, no kernel found)
    tensorflow::MemoryTypeVector inputs;
  };

 private:
  absl::flat_hash_map<const tensorflow::NodeProperties*,
                      std::shared_ptr<const tensorflow::NodeProperties>>
      kept_;
  tensorflow::mutex mu_;
  absl::flat_hash_map<const tensorflow::NodeProperties*, Reads> reads_ TF_GUARDED_BY(mu_);
};

class ConstSpecializer {
 public:
  // `memory_types`, when given, answers for the consumers and must outlive the specializer.
  explicit ConstSpecializer(ConsumerMemoryTypes* memory_types = nullptr)
      : memory_types_(memory_types) {}
  virtual ~ConstSpecializer() = default;

  // Run with a shape map of its own, discarded afterwards.
  tensorflow::Status Run(tensorflow::Graph* graph, const DeviceNames& device_names);

  // Rewrites the constants placed on one of the accelerator devices of `device_names`, and adds to
  // `shape_map` the shapes of each new node, copied from its constant's entry. On failure the first
  // failing status is returned; a failure before the first change leaves everything as it was.
  tensorflow::Status Run(tensorflow::Graph* graph, const DeviceNames& device_names,
                         TensorShapeMap& shape_map);

 private:
  ConsumerMemoryTypes* memory_types_;
};

class ConstSpecializationPass : public KaveroGraphOptimizationPassWithRunOnGraph {
 public:
  ConstSpecializationPass()
      : KaveroGraphOptimizationPassWithRunOnGraph("Const Specialization", "const_specialization") {}
  ~ConstSpecializationPass() override = default;

  using KaveroGraphOptimizationPassWithRunOnGraph::RunOnGraph;
  tensorflow::Status RunOnGraph(tensorflow::Graph* graph, const DeviceNames& device_names) override;
  // TF_CONST_HANDLING_MODE is 1, read at every call.
  bool IsEnabled() override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_CONST_SPECIALIZATION_PASS_H_

// PlaceHighRanksOnCpu: before TensorFlow's placer, assigns to the host CPU every node that would
// produce or consume a tensor of rank 6 or more that its device kernel cannot take. Shapes are
// inferred over the whole graph from what its inputs declare (placeholders, iterators,
// constants, arguments with "_output_shapes").
//
// Device kernels handle tensors up to rank 5, except the op types of the high-rank ready list,
// which take ranks up to the accelerator's maximum; the kernels' own rank check reads the same
// list. A node takes the CPU when one of its outputs has rank 6 or more and its op type is not
// on the list or the rank exceeds the accelerator's maximum, or when it consumes such a tensor
// and is not on the list or the rank exceeds the accelerator's maximum. A rank counts once inference knows it, unknown dimensions or not: a
// rank-6 tensor of unknown batch size is still beyond the device's kernels. Argument,
// return-value (only as a producer), legacy variable and variant-typed nodes, and nodes that
// already have a device, are left alone.
// TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES=false switches the pass off.
//
// Thread-safety: the pass keeps no state between runs; the list is built once, safely.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACE_HIGH_RANKS_ON_CPU_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACE_HIGH_RANKS_ON_CPU_H_

#include <string>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PlaceHighRanksOnCpu : public KaveroGraphOptimizationPass {
 public:
  // Always OK: a graph whose shapes cannot be inferred is left as it was.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The pass on `graph`, with `max_dims` the accelerator's highest rank.
  static void Place(tensorflow::Graph* graph, const std::string& cpu, int max_dims);

  // The high-rank ready op types: built once on first use (thread-safe), read-only afterwards,
  // alive until process exit.
  static const absl::flat_hash_set<std::string>& GetHighRankReadyOpsList();
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACE_HIGH_RANKS_ON_CPU_H_

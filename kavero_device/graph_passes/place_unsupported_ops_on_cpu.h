// PlaceUnsupportedOpsOnCpu: before TensorFlow's placer, asks for the host CPU for the nodes the
// accelerator should not run, by setting their requested device (the placer then honours it):
//
//   - nodes named in TF_PLACE_ON_CPU, a comma-separated list of op types and node names
//     (compared exactly, blanks included), or every node when the list holds "all_nodes";
//   - constants of a higher rank than the accelerator supports;
//   - "Identity" of int64 and "Merge" of variant without a requested device;
//   - the "Identity" behind a "_ParallelConcatStart", whose assigned device is set instead.
//
// The device's own ops (DeviceOnlyOps) are never moved: they have no CPU kernel.
//
// Thread-safety: the pass keeps no state between runs; the op table is built once, safely.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACE_UNSUPPORTED_OPS_ON_CPU_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACE_UNSUPPORTED_OPS_ON_CPU_H_

#include <string>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PlaceUnsupportedOpsOnCpu : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The pass on `graph`: `cpu_list` is the split TF_PLACE_ON_CPU, `max_dims` the accelerator's
  // highest rank.
  static tensorflow::Status Place(tensorflow::Graph* graph,
                                  const absl::flat_hash_set<std::string>& cpu_list,
                                  const std::string& cpu, int max_dims);

  // Op types that exist only on the accelerator.
  static const absl::flat_hash_set<std::string>& DeviceOnlyOps();
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACE_UNSUPPORTED_OPS_ON_CPU_H_

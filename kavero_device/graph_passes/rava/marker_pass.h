// MarkerPass: the first step of the device's clustering pipeline. It reads the marker's
// settings from the environment and lets one Marker group the graph's device nodes into
// clusters (node attribute "kavero_cluster_attr"); the segmenter and the encapsulator turn the
// clusters into launch nodes.
//
// Settings (read on every run unless noted):
//   TF_DISABLE_VORUDE                    bool, default false: skip the whole pipeline
//   TF_SLICE_CLUSTER_WITH_OP_NAMES       comma-separated name substrings to cut out of one
//                                        cluster; a "!" prefix excludes
//   TF_ENABLE_DYNAMIC_MASKRCNN_WA        bool: clusters of at most 50 nodes
//   TF_ENABLE_WIDE_AND_DEEP_WA           bool: clusters of at most 20 nodes
//   TF_MAX_CLUSTER_SIZE                  u64 >= 1: cluster size limit (overrides both above)
//   TF_DONT_CLUSTER                      ECMAScript regex on node names and op types
//   TF_MAX_CONST_SIZE_IN_CLUSTER         u64, default 16 MiB, read once per process
//   TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS bool, default true
//
// Thread-safety: the pass keeps no state of its own; the constant size limit is read with
// thread-safe one-time initialization.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_PASS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

// The marker's settings as one run sees them.
struct MarkerSettings {
  bool disabled = false;
  uint64_t max_cluster_size = UINT64_MAX;
  uint64_t max_const_size = 0;
  std::string dont_cluster_regex;
  bool allow_control_edges = true;
  bool custom_slicing = false;
  std::vector<std::string> slice_name_patterns;
  std::vector<std::string> slice_exclude_patterns;
};

class MarkerPass : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The settings from the environment now (the constant size limit as first read).
  static MarkerSettings ReadSettings();
  // TF_MAX_CONST_SIZE_IN_CLUSTER as read at the first call in the process.
  static uint64_t ConstSizeLimit();
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_MARKER_PASS_H_

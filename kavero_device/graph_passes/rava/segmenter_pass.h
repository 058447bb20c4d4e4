// SegmenterPass: the middle pass of the cluster pipeline (marker, segmenter, encapsulator). It
// turns every cluster that the marker recorded into a function of the options' library and
// replaces the graph by one in which each cluster is a single call node (see segmenter.h).
//
// TF_DISABLE_VORUDE (read at every run) switches the pass off, as it does the marker and the
// encapsulator. The graph is replaced only when every step succeeded; a graph without clusters
// stays in place, but loses its "kavero_dynamic_dims" attributes.
//
// Thread-safety: no state; each run works on its own graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_PASS_H_

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

class SegmenterPass : public KaveroGraphOptimizationPass {
 public:
  // Off: OK, nothing looked at. INTERNAL without a graph; else what createSegments returns.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // The work, once RunPass has checked the options.
  tensorflow::Status createSegments(const tensorflow::GraphOptimizationPassOptions& options);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_SEGMENTER_PASS_H_

// VariableRewriterPass: runs the VariableRewriter (variable_rewriter.h) on each placed graph when
// TF_REWRITE_VARIABLES is on. The setting is read once per process, on the first run, because
// the device's assignment kernels read it once too and both must agree.
//
// With graph dumping on (TF_DUMP_GRAPH_PREFIX), the graph is dumped as
// "kavero_rewrite_variables_before" and, after a successful rewrite,
// "kavero_rewrite_variables_after".
//
// Thread-safety: the setting is read under a one-time initialization; each run rewrites its own
// graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_VARIABLE_REWRITER_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_VARIABLE_REWRITER_PASS_H_

#include "absl/types/optional.h"
#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

class VariableRewriterPass : public KaveroGraphOptimizationPass {
 public:
  VariableRewriterPass() = default;
  // Switched on or off regardless of the environment (tests).
  explicit VariableRewriterPass(bool enabled) : enabled_(enabled) {}

  // Off: OK without looking at the options. On: INVALID_ARGUMENT "Cannot optimize null graph"
  // without a graph, else the rewrite's status.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

 private:
  absl::optional<bool> enabled_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_VARIABLE_REWRITER_PASS_H_

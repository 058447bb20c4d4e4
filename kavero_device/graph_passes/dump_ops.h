// DumpOpsPass: with TF_DUMP_OPS naming a directory, writes per graph the op types of the nodes
// placed on the CPU and how many of each, so a user can see what did not land on the
// accelerator. The file is <dir>/ops_stats_<graph index>.txt, so the pass runs after the graph
// is numbered; it changes nothing in the graph and never fails the optimization.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_DUMP_OPS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_DUMP_OPS_H_

#include <cstdint>
#include <map>
#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

class DumpOpsPass : public KaveroGraphOptimizationPass {
 public:
  // Op type to number of nodes on the CPU, by op type in byte order.
  using OpStats = std::map<std::string, uint64_t>;

  // Always OK: a directory or file that cannot be written is only logged.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  static OpStats Analyse(const tensorflow::Graph& graph);
  // The file's text for `stats`.
  static std::string Format(const OpStats& stats);
  static void RunGraph(const tensorflow::Graph& graph, const std::string& path);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_DUMP_OPS_H_

// EncapsulatorPass: the last step of device clustering. The segmenter leaves one call node per
// cluster (a node whose op is the cluster's function and which carries "kavero_cluster_attr");
// this pass replaces each by one launch node of the same name, of op "KaveroCluster" or, with
// TF_USE_CLUSTER_OP off, "KaveroLaunch", which the cluster launch ops run as one recipe.
//
// The launch node takes the call node's producers and consumers and these attributes:
//   argsN, resN        input and output types (an output that feeds nothing is DT_INT32: the
//                      leading dummy outputs of a cluster with host-memory results)
//   function           the cluster's function
//   _input_hostmem, _output_hostmem     only when not empty
//   kavero_dynamic_inputs, kavero_dynamic_outputs   copied from the call node
//   graph_time_id      the graph index
// When a cluster has host-memory results, its function's real outputs sit behind as many int32
// dummies as it has arguments, while the call node's out-edges still count from 0: the
// launch node's consumers are moved up by the number of arguments.
//
// An int32 argument that only launch nodes read as data is then labelled to hand them its host
// buffer (LabelArgsReadByLaunches): no host-to-device copy node of its own.
//
// Every launch node goes to the session's first accelerator device: the device serves one
// accelerator per process. TF_DISABLE_VORUDE switches the pass off.
//
// Thread-safety: no state; each run rewrites its own graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_ENCAPSULATOR_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_ENCAPSULATOR_PASS_H_

#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class EncapsulatorPass : public KaveroGraphOptimizationPass {
 public:
  // Off: OK, nothing looked at. Otherwise INTERNAL without a graph, else encapsulateSegments.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // Replaces every call node, with tensor dumps when the process has a dump directory.
  tensorflow::Status encapsulateSegments(const tensorflow::GraphOptimizationPassOptions& options);

  // The same with the dump directory given (empty: no dumps). The first failure ends the run:
  // call nodes already replaced stay replaced.
  static tensorflow::Status EncapsulateSegments(
      const tensorflow::GraphOptimizationPassOptions& options, const std::string& dump_dir);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_ENCAPSULATOR_PASS_H_

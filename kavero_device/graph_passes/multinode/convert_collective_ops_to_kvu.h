// ConvertCollectiveOpsToKVU: gives TensorFlow's collective nodes that the placer put on a KVU
// device the device's own op, whose kernel reaches the device's world communicator.
//
// Only the op name inside the node's own definition changes; inputs, edges, attributes and
// devices stay. The later multi-node passes know collectives by these converted names.
//
// Thread-safety: no state; the conversion table is built once and only read.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CONVERT_COLLECTIVE_OPS_TO_KVU_H_
#define KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CONVERT_COLLECTIVE_OPS_TO_KVU_H_

#include <string>
#include <unordered_map>

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

// TensorFlow op name -> device op name.
const std::unordered_map<std::string, std::string>& CollectiveConversionTable();

class ConvertCollectiveOpsToKVU : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CONVERT_COLLECTIVE_OPS_TO_KVU_H_

// CheckSupportedDistributionStrategyUsed: the last device pass of POST_REWRITE_FOR_EXEC. Warns
// once when a graph distributes its work with TensorFlow collectives that stay off the device
// although the device has a kernel for them, and uses none of the device's own collective
// machinery (handshake ops, device collectives, Horovod ops). Never changes the graph.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CHECK_DISTRIBUTION_STRATEGY_H_
#define KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CHECK_DISTRIBUTION_STRATEGY_H_

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

// A handshake op, a device collective or a Horovod op.
bool IsKVUCollective(const tensorflow::Node* node);
// A collective off the device for which the device has a matching kernel.
bool CouldBeRunByKVU(const tensorflow::Node* node);

class CheckSupportedDistributionStrategyUsed : public KaveroGraphOptimizationPass {
 public:
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_MULTINODE_CHECK_DISTRIBUTION_STRATEGY_H_

// Re-pairs the index type of the device's max-pool ops with their data type once the
// mixed-precision passes have settled the data types: float data goes with uint8 indices,
// bfloat16 data with int16 indices. An index is a position in the pooling window, so a float
// pool whose window has more than 256 positions (or whose window is an input) takes int16.
//
// Every "KaveroMaxPool" is re-paired by its own "T". Every "KaveroMaxPoolGrad" then takes the
// type of the indices it reads, so both ends of each index edge agree even when one graph holds
// float and bfloat16 pairs. Other readers of re-typed indices (a fetch, an identity) get a "Cast"
// back to the type they were built for.
//
// Thread-safety: no state; each run changes only the graph of its options.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_FIX_MAX_POOL_INDICES_DTYPE_PASS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_FIX_MAX_POOL_INDICES_DTYPE_PASS_H_

#include "kavero_device/graph_passes/kavero_graph_pass.h"

namespace tensorflow_kvu {

class FixKaveroMaxPoolIndicesDtypePass : public KaveroGraphOptimizationPass {
 public:
  // INTERNAL "Graph should be available." without a graph; a max-pool node without a "T" or
  // "Tidx" type, or a replacement TensorFlow refuses: that status (nodes fixed before stay fixed,
  // and the graph fails).
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_BF16_CONVERSION_FIX_MAX_POOL_INDICES_DTYPE_PASS_H_

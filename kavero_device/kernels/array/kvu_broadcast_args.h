// "BroadcastArgs" and "BroadcastGradientArgs" on KVU: shape arithmetic on host-memory inputs
// and outputs, computed on the host with TensorFlow's BCast. In a cluster each output stands as
// a placeholder and the TensorFlow outputs already hold the values.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_BROADCAST_ARGS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_BROADCAST_ARGS_H_

#include <vector>

#include "absl/container/inlined_vector.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

template <typename T>
class BCastArgsOp : public KaveroKernel {
 public:
  // Its inputs and outputs are host values of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit BCastArgsOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  void ComputeOnHost(tensorflow::OpKernelContext* ctx);
};

template <typename T>
class BCastGradArgsOp : public KaveroKernel {
 public:
  // Its inputs and outputs are host values of each call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit BCastGradArgsOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
  void ComputeOnHost(tensorflow::OpKernelContext* ctx);
};

// Cluster-marker test of "BroadcastGradientArgs": clusterable only when both inputs come from
// nodes that move no data between host and device.
bool BroadcastGradientArgsMayBeClustered(const tensorflow::Node& node);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_BROADCAST_ARGS_H_

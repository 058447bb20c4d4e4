// Kernels that pass their inputs through: IdentityOp ("Identity", "StopGradient",
// "PreventGradient", "DeepCopy", "PlaceholderWithDefault") and IdentityNOp ("IdentityN").
// Run alone they only forward TensorFlow tensors; in a cluster they hand the input's runtime
// tensor on and add an "identity" node only where the output must exist on its own.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_IDENTITY_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_IDENTITY_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

class IdentityOp : public KaveroKernel {
 public:
  // Forwards or copies whole tensors.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit IdentityOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  // An empty input becomes a placeholder; others as the base does.
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class IdentityNOp : public KaveroKernel {
 public:
  // Forwards or copies whole tensors.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit IdentityNOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// "Identity" of a list (variant) handle. A loop carries its lists through "Identity" nodes (the
// body's inputs and outputs); passing the handle on keeps a list that lives on the device there
// from one list kernel to the next, where a host kernel would move it to the host and back,
// element by element, every iteration. The output shares the list: list kernels copy a list
// before they change it.
class ListHandleIdentityOp : public tensorflow::OpKernel {
 public:
  explicit ListHandleIdentityOp(tensorflow::OpKernelConstruction* construction)
      : tensorflow::OpKernel(construction) {}
  void Compute(tensorflow::OpKernelContext* ctx) override { ctx->set_output(0, ctx->input(0)); }
  bool IsExpensive() override { return false; }
};

// Cluster-marker tests: an "Identity" of a resource or variant and an "IdentityN" whose types
// include resource, variant, double or half stay out of clusters.
bool IdentityMayBeClustered(const tensorflow::Node& node);
bool IdentityNMayBeClustered(const tensorflow::Node& node);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_IDENTITY_OP_H_

// Device utility kernels that keep graphs whole on KVU: "Shape" and "ShapeN" (answered on the
// host into host-memory outputs; in a cluster they hand out placeholders) and "Snapshot" (a
// copy that later writes to the source cannot change). Registrations of these, of the argument
// and return-value kernels, of "NoOp" and of "KaveroCopy" live in kvu_device_ops.cc.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_DEVICE_OPS_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_DEVICE_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

template <typename OutType>
class ShapeOp : public KaveroKernel {
 public:
  // Host values of the call's shapes, which the range build records per call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ShapeOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void ComputeOnHost(tensorflow::OpKernelContext* ctx);
};

template <typename OutType>
class ShapeNOp : public KaveroKernel {
 public:
  // Host values of the call's shapes, which the range build records per call.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ShapeNOp(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {}
  bool IsExpensive() override { return false; }
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void ComputeOnHost(tensorflow::OpKernelContext* ctx);
};

// T only selects the registered type; every instance behaves alike.
template <typename T>
class SnapshotOp : public KaveroKernel {
 public:
  // One whole-tensor copy.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit SnapshotOp(tensorflow::OpKernelConstruction* construction)
      : KaveroKernel(construction) {}
  bool IsExpensive() override { return true; }
  // Forwards the input when TensorFlow allows it; otherwise copies on the device and returns
  // once the copy is readable.
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  // One memory-copy node from the input's runtime tensor to a new output tensor.
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_DEVICE_OPS_H_

// Constants on KVU.
//
// ConstantOp serves "Const" with its output in host memory: the value stays a host tensor that
// host-reading consumers take directly; in a cluster it stands as a placeholder.
// KaveroDevConstantOp<T> serves the device's own "KaveroDevConst", whose value must be in device
// memory: run alone it moves the value to the device once and then hands out that device
// tensor; in a cluster the value becomes a constant tensor of the graph.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_CONST_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_CONST_OP_H_

#include <memory>
#include <mutex>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/tensor.h"

namespace tensorflow_kvu {

class ConstantOp : public KaveroKernel {
 public:
  // Its value has no input to change.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit ConstantOp(tensorflow::OpKernelConstruction* construction);
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::Tensor value_;
};

template <typename T>
class KaveroDevConstantOp : public KaveroKernel {
 public:
  // Its value has no input to change.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroDevConstantOp(tensorflow::OpKernelConstruction* construction);
  // Concurrent first runs wait for the one transfer; it is never retried.
  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void Transfer(tensorflow::OpKernelContext* ctx);

  std::unique_ptr<tensorflow::Tensor> host_value_;    // until it reached the device or graph
  std::unique_ptr<tensorflow::Tensor> device_value_;  // set by the first run
  std::once_flag transfer_once_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_CONST_OP_H_

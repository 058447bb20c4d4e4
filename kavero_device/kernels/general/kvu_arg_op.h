// Kernels of "_Arg"/"_DeviceArg" and "_Retval"/"_DeviceRetval" on KVU: they bind values and add
// no node. Run by the executor they use the call frame, as TensorFlow's own kernels do; run by
// the cluster compiler (no call frame) the argument takes input `index_` of its context (the
// cluster's inputs) and the return value places its input as output `index_`.
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_ARG_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_ARG_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class ArgOp : public KaveroKernel {
 public:
  explicit ArgOp(tensorflow::OpKernelConstruction* construction);

  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                       corvane_helpers::tensor& t) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  void Bind(tensorflow::OpKernelContext* ctx);

  int32_t index_ = 0;
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_ARG_OP_H_

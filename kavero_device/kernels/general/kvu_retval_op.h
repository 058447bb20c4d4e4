// Kernel of "_Retval"/"_DeviceRetval" on KVU (see kvu_arg_op.h for the two settings).
#ifndef KAVERO_DEVICE_KERNELS_GENERAL_KVU_RETVAL_OP_H_
#define KAVERO_DEVICE_KERNELS_GENERAL_KVU_RETVAL_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class RetvalOp : public KaveroKernel {
 public:
  // Hands its input on: it follows what its producer follows.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit RetvalOp(tensorflow::OpKernelConstruction* construction);

  void ComputeImpl(tensorflow::OpKernelContext* ctx) override;
  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  // Records the runtime tensor of the single input; the cluster compiler maps it to the
  // cluster output of this return value.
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

#endif  // KAVERO_DEVICE_KERNELS_GENERAL_KVU_RETVAL_OP_H_

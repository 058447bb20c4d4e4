// "Pad", "PadV2", "MirrorPad" as one "pad_fwd_" node and "MirrorPadGrad" as one "pad_bwd_"
// node over rank-5 views of input and output; the amounts travel in the record and as two shape
// tensors. Paddings and the constant are read on the host and checked as TensorFlow does.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_PAD_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_PAD_OPS_H_

#include <utility>
#include <vector>

#include "corvane/layout_params.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Tpaddings is int (int32) or long (int64).
template <typename Tpaddings>
class PadOp : public KaveroKernel {
 public:
  explicit PadOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 protected:
  int32_t mode_ = 0;  // 0 constant, 1 reflect, 3 symmetric
};

// "PadV2": the same kernel; the constant input tells it apart.
template <typename Tpaddings>
class PadOpV2 : public PadOp<Tpaddings> {
 public:
  explicit PadOpV2(tensorflow::OpKernelConstruction* c) : PadOp<Tpaddings>(c) {}
};

template <typename Tpaddings>
class MirrorPadGradOp : public KaveroKernel {
 public:
  explicit MirrorPadGradOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t mode_ = 1;
};

// The BEFORE and AFTER shape tensors of a filled record whose amounts are still in TensorFlow
// order (entry i of a rank-5 view), created in the kernel's build context.
tensorflow::Status MakePadShapeTensors(
    KaveroKernel& kernel, const ns_PadKernelEx::Params& record,
    std::pair<corvane_helpers::tensor*, corvane_helpers::tensor*>* tensors);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_PAD_OPS_H_

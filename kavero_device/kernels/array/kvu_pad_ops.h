// "Pad", "PadV2", "MirrorPad" as one "pad_fwd_" node and "MirrorPadGrad" as one "pad_bwd_"
// node over rank-5 views of input and output; the amounts travel in the record and as two shape
// tensors. Paddings and the constant are read on the host and checked as TensorFlow does.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_PAD_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_PAD_OPS_H_

#include <utility>
#include <vector>

#include "corvane/layout_params.h"
#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// The pads follow any one changing dimension of the data. When two change together, a range
// whose ends are both square fits the padded sizes to the wrong input dimension, so the data
// then compiles for each shape.
inline tensorflow::Status FollowOneChangingDim(const ChangingDims& dims) {
  int changing = 0;
  for (int a = 0; a < dims.rank(0); ++a) {
    if (dims.Changes(0, a) && ++changing > 1) {
      return RefuseChangingDim(dims, 0, a,
                               "the padded sizes of two changing dimensions are not told apart");
    }
  }
  return tensorflow::Status::OK();
}

// Tpaddings is int (int32) or long (int64).
template <typename Tpaddings>
class PadOp : public KaveroKernel {
 public:
  // The runtime pads the input's current shape by the recorded amounts.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOneChangingDim(dims);
  }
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
  // The runtime folds the current shape back by the recorded amounts.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowOneChangingDim(dims);
  }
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

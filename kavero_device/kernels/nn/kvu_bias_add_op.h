// "BiasAdd": one "add_" node of the value and the bias, broadcast along the channel dimension
// (the bias seen as [C, 1, ..., 1] for NCHW data). "BiasAddGrad": the sum of the gradient over
// every dimension but the channel, with "reduce_sum_fwd_" nodes: NHWC data folded to [M, C],
// NCHW data to [N, C, rest] (any rank up to 8); in a range build one node per dimension, no
// fold. Both are registered when the plug-in loads.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_BIAS_ADD_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_BIAS_ADD_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/util/tensor_format.h"

namespace tensorflow_kvu {

// Reads "data_format" (NHWC when absent); failures are reported on `c`.
void ReadBiasDataFormat(tensorflow::OpKernelConstruction* c, tensorflow::TensorFormat* format);

void AddBiasAddNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                     corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                     const std::vector<int>& output_indices, tensorflow::TensorFormat format);
void AddBiasAddGradNodes(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                         corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                         const std::vector<int>& output_indices, tensorflow::TensorFormat format);

template <typename T>
class BiasAddOp : public KaveroKernel {
 public:
  // The bias's broadcast and the sum take every size from the call's shapes.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit BiasAddOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    ReadBiasDataFormat(c, &data_format_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddBiasAddNodes(*this, ctx, graph, outputs, output_indices, data_format_);
  }

 private:
  tensorflow::TensorFormat data_format_ = tensorflow::FORMAT_NHWC;
};

template <typename T>
class BiasAddGradOp : public KaveroKernel {
 public:
  // The reduction to the channels takes every size from the call's shapes; an empty
  // gradient builds a fill instead.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit BiasAddGradOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {
    ReadBiasDataFormat(c, &data_format_);
  }
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override {
    AddBiasAddGradNodes(*this, ctx, graph, outputs, output_indices, data_format_);
  }

 private:
  tensorflow::TensorFormat data_format_ = tensorflow::FORMAT_NHWC;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_BIAS_ADD_OP_H_

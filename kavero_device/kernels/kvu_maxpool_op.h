// Max pooling: "MaxPool" / "MaxPoolV2" (window as attributes / as host inputs) add one
// "maxpool_2d_fwd_" node writing the pooled values and the window index of each maximum (into
// a temporary); "MaxPoolGrad" / "MaxPoolGradV2" add that forward node again on orig_input and a
// "maxpool_2d_bwd_" node that routes each gradient to its maximum. Padding never wins a window.
// NCHW data is transposed to NHWC around the nodes. Pooling over depth is refused
// (UNIMPLEMENTED): the nodes pool over rows and columns only.
#ifndef KAVERO_DEVICE_KERNELS_KVU_MAXPOOL_OP_H_
#define KAVERO_DEVICE_KERNELS_KVU_MAXPOOL_OP_H_

#include <vector>

#include "kavero_device/kernels/pooling_op_base.h"

namespace tensorflow_kvu {

class MaxPoolVariant : public PoolingOpBase {
 public:
  MaxPoolVariant(tensorflow::OpKernelConstruction* c, int version)
      : PoolingOpBase(c, version == 1), version_(version) {}

 protected:
  // Reads the V2 window, checks it and makes the parameters of pooling `input`; false when ctx
  // failed.
  bool Prepare(tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& input,
               int window_input, PoolParameters* params);

  int version_;
};

class MaxPoolBase : public MaxPoolVariant {
 public:
  using MaxPoolVariant::MaxPoolVariant;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class MaxPoolGradBase : public MaxPoolVariant {
 public:
  using MaxPoolVariant::MaxPoolVariant;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class MaxPoolOp : public MaxPoolBase {
 public:
  explicit MaxPoolOp(tensorflow::OpKernelConstruction* c) : MaxPoolBase(c, 1) {}
};
class MaxPoolV2Op : public MaxPoolBase {
 public:
  explicit MaxPoolV2Op(tensorflow::OpKernelConstruction* c) : MaxPoolBase(c, 2) {}
};
class MaxPoolGradOp : public MaxPoolGradBase {
 public:
  explicit MaxPoolGradOp(tensorflow::OpKernelConstruction* c) : MaxPoolGradBase(c, 1) {}
};
class MaxPoolGradV2Op : public MaxPoolGradBase {
 public:
  explicit MaxPoolGradV2Op(tensorflow::OpKernelConstruction* c) : MaxPoolGradBase(c, 2) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_MAXPOOL_OP_H_

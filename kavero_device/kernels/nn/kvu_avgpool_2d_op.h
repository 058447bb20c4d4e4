// Average pooling: "AvgPool" adds one "avg_pool_2d_fwd_" node, "AvgPoolGrad" one
// "avg_pool_2d_bwd_" node that spreads each gradient over its window; both divide by the number
// of window positions inside the input, as TensorFlow does. NCHW data is transposed to NHWC
// around the node. Pooling over depth is refused (UNIMPLEMENTED).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_2D_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_2D_OP_H_

#include <vector>

#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class AvgPoolingOp : public PoolingOpBase {
 public:
  explicit AvgPoolingOp(tensorflow::OpKernelConstruction* c) : PoolingOpBase(c, true) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class AvgPoolingGradOp : public PoolingOpBase {
 public:
  explicit AvgPoolingGradOp(tensorflow::OpKernelConstruction* c) : PoolingOpBase(c, true) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_2D_OP_H_

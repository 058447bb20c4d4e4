// 3-D average pooling: "AvgPool3D" adds one "avg_pool_3d_fwd_" node, "AvgPool3DGrad" one
// "avg_pool_3d_bwd_" node that spreads each gradient over its window; both divide by the number
// of window positions inside the input, as TensorFlow does. NCDHW data is transposed to NDHWC
// around the node, in both directions.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_3D_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_3D_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class AvgPooling3DOp : public PoolingOpBase {
 public:
  explicit AvgPooling3DOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  std::string data_format_attr_;
};

class AvgPooling3DGradOp : public PoolingOpBase {
 public:
  explicit AvgPooling3DGradOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  std::string data_format_attr_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_AVGPOOL_3D_OP_H_

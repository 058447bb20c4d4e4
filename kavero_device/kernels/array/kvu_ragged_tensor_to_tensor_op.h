// "RaggedTensorToTensor": the requested shape and the row partitions are host memory, so all
// index work happens while the graph is built (RaggedTensorHelper). The device broadcasts the
// default value to the output shape and writes the values at their coordinates with one
// "scatter_nd_update_fwd_"; when values fell outside the output (and were sent to the origin),
// a second one-row scatter writes the origin again with the first value or the default.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_RAGGED_TENSOR_TO_TENSOR_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_RAGGED_TENSOR_TO_TENSOR_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_op_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/util/ragged_to_dense_util_common.h"

namespace tensorflow_kvu {

class RaggedTensorToTensorOp : public KaveroKernelAsKvuOpBuilderFriend {
 public:
  explicit RaggedTensorToTensorOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int32_t numRowPartitionTensors = 0;
  std::vector<tensorflow::RowPartitionType> rowPartitionTypes;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_RAGGED_TENSOR_TO_TENSOR_OP_H_

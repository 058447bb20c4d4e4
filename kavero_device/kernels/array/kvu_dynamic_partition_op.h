// "DynamicPartition": the partitions (host memory) are read while the graph is built, so the
// device runs a fixed chain for their values: the data flattened to [N, ...] by a "reshape",
// one "gather_fwd_" that puts the rows of partition 0 first, then those of partition 1, ...
// (in input order within each), and one "slice" per non-empty partition.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_DYNAMIC_PARTITION_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_DYNAMIC_PARTITION_OP_H_

#include <cstdint>
#include <vector>

#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class DynamicPartitionOp : public KaveroKernel {
 public:
  explicit DynamicPartitionOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  // Appends output `i` of `shape` without elements (no node writes it).
  bool AppendEmptyOutput(tensorflow::OpKernelContext* ctx, KvuTensorRefs& outputs, int i,
                         const tensorflow::TensorShape& shape);

  int32_t numPartitions = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_DYNAMIC_PARTITION_OP_H_

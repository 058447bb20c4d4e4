// Splitting kernels: "Split" and "SplitV" as one "split" node, and "Unpack" as one "split" into
// pieces that keep a dimension of 1, each reshaped into its output. Sizes and the split
// dimension are read on the host and checked as TensorFlow does before any node is added.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPLIT_OPS_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPLIT_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// T is float or Eigen::bfloat16; both instances behave alike.
template <typename T>
class SplitOp : public KaveroKernel {
 public:
  // The runtime divides the axis into equal parts at every launch.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit SplitOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

// Tlen is int (int32) or long (int64), the type of "size_splits".
template <typename Tlen>
class SplitVOp : public KaveroKernel {
 public:
  // The runtime gives the inferred part what the others leave at every launch; the sizes
  // given travel as compiled, and TensorFlow fixes them.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit SplitVOp(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class UnpackOp : public KaveroKernel {
 public:
  // Each piece keeps a size of 1 along the axis; the runtime takes the rest from the input.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit UnpackOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  int axis_ = 0;
  int num_ = 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_SPLIT_OPS_H_

// "DataFormatVecPermute": a vector of per-dimension values (or a [k, 2] matrix of pairs) moved
// from the dimension order of one layout string to another's. The permutation is worked out
// while the graph is built and applied by one "gather_fwd_i32" node with a constant index.
#ifndef KAVERO_DEVICE_KERNELS_ARRAY_KVU_DATA_FORMAT_VEC_PERMUTE_OP_H_
#define KAVERO_DEVICE_KERNELS_ARRAY_KVU_DATA_FORMAT_VEC_PERMUTE_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

class DataFormatVecPermuteOp : public KaveroKernel {
 public:
  // The permutation does not depend on a size.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit DataFormatVecPermuteOp(tensorflow::OpKernelConstruction* c);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  std::string src_format_;
  std::string dst_format_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_ARRAY_KVU_DATA_FORMAT_VEC_PERMUTE_OP_H_

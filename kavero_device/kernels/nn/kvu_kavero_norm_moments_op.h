// "KaveroNormMoments": mean and population variance of x over a set of axes in one
// "norm_moments_fwd_" node, which keeps the reduced axes as size-1 dimensions; an output asked
// for without kept dimensions is written through a reshape. The axes are normalised against
// each input's rank on every build, so one kernel serves inputs of different ranks.
//
// Thread-safety: as every KaveroKernel (the framework serialises builds of one kernel).
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_NORM_MOMENTS_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_NORM_MOMENTS_OP_H_

#include <vector>

#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"

namespace tensorflow_kvu {

class KaveroNormMomentsOp : public KaveroKernel {
 public:
  // The record holds only which axes are reduced.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit KaveroNormMomentsOp(tensorflow::OpKernelConstruction* construction);
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

 private:
  tensorflow::DataType type_ = tensorflow::DT_INVALID;
  std::vector<int32_t> axes_;  // as given: never rewritten after construction
  bool keep_dims_mean_ = false;
  bool keep_dims_var_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_KAVERO_NORM_MOMENTS_OP_H_
